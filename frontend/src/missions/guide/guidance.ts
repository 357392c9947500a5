// The captain's guidance of the "guide" view: the Hardening Checklist, the Guided Smoke Checklist
// and Captain Next Actions, derived from what the panel holds. Pure and copy-only: none of it
// changes anything.

import type { CleanupPlan } from '../cleanup/cleanupPlan';
import type { ExpectedResult } from '../dispatch';
import type { CompletionGate } from '../gates/completionGate';
import type { EvidenceBundle } from '../gates/evidenceBundle';
import type { FinalGate } from '../gates/finalGate';
import type { RunnerReceipt } from '../panelModel';
import { latest, type HumanAcceptance, type MergeDecision, type MergeReceipt, type ReviewFinding } from '../records';
import type { StateDoctorReport } from '../types';
import type { Lang } from '../../i18n/dictionary';
import { msgOf, statusWord, type Msg } from '../msg';

export type ScenarioStatus = 'pass' | 'review' | 'block';
export type SmokeStatus = 'done' | 'current' | 'blocked' | 'locked';
export type Severity = 'now' | 'review';

export interface GuidanceInputs {
  /** The State Doctor report of this panel session, or null. */
  doctor: StateDoctorReport | null;
  cleanupPlan: CleanupPlan | null;
  runnerReceipt: RunnerReceipt | null;
  fullVerifyReceipt: RunnerReceipt | null;
  fullVerifyRequiredAfter: { atMs: number; label: string } | null;
  completionGate: CompletionGate;
  finalGate: FinalGate | null;
  evidenceBundle: EvidenceBundle | null;
  expected: readonly ExpectedResult[] | null;
  /** Stages the completion-control model still misses. */
  missingStages: number;
  learningCandidates: number;
  runs: ReadonlyArray<{ worker_packets: readonly unknown[] }>;
  registryWorkers: number;
  parallelWorkers: number;
  findings: readonly ReviewFinding[];
  acceptances: readonly HumanAcceptance[];
  decisions: readonly MergeDecision[];
  mergeReceipts: readonly MergeReceipt[];
}

// ---- Hardening Checklist -------------------------------------------------------------------------

export interface Scenario {
  id: string;
  label: string;
  status: ScenarioStatus;
  detail: string;
  nextAction: string;
}

export interface Hardening {
  status: ScenarioStatus;
  summary: string;
  scenarios: Scenario[];
  copyable: string;
}

function doctorStatus(doctor: StateDoctorReport | null): ScenarioStatus {
  if (!doctor) return 'review';
  if (doctor.checks.some((c) => c.status === 'block')) return 'block';
  if (doctor.checks.some((c) => c.status === 'review')) return 'review';
  return 'pass';
}

function runnerStatus(r: RunnerReceipt | null): ScenarioStatus {
  if (!r) return 'review';
  if (r.run.status === 'failed') return 'block';
  return r.run.id ? 'pass' : 'review';
}

function runnerDetail(r: RunnerReceipt | null, m: Msg): string {
  if (!r) return m('mview.hard.runnerNone');
  const { run } = r;
  if (run.status === 'failed') return m('mview.hard.runnerFailed', { command: run.command, code: run.exit_code === null ? 'none' : run.exit_code });
  if (run.id) return m('mview.hard.runnerPassed', { command: run.command, id: run.id });
  return m('mview.hard.runnerNoId', { command: run.command });
}

export function hardeningChecklist(inp: GuidanceInputs, lang: Lang = 'en'): Hardening {
  const m = msgOf(lang);
  // A scenario whose detail is fixed text: label, detail and next step under its number.
  const scenario = (id: string, n: number, status: ScenarioStatus): Scenario => ({
    id, label: m(`mview.hard.s${n}.label`), status,
    detail: m(`mview.hard.s${n}.detail`), nextAction: m(`mview.hard.s${n}.next`),
  });
  const state = doctorStatus(inp.doctor);
  const cleanup: ScenarioStatus = !inp.cleanupPlan ? 'review' : inp.cleanupPlan.status === 'blocked' ? 'block' : inp.cleanupPlan.status === 'review' ? 'review' : 'pass';
  const runner = runnerStatus(inp.runnerReceipt);
  const completion: ScenarioStatus = inp.missingStages > 0 || inp.completionGate.status !== 'passed' ? 'review' : 'pass';
  const d = inp.doctor;
  const blocks = d ? d.checks.filter((c) => c.status === 'block').length : 0;
  const reviews = d ? d.checks.filter((c) => c.status === 'review').length : 0;
  const scenarios: Scenario[] = [
    {
      id: 'state-locking', label: m('mview.hard.s1.label'), status: state,
      detail: !d ? m('mview.hard.s1.none') : state === 'pass' ? m('mview.hard.s1.pass') : m('mview.hard.s1.left', { blocks, reviews }),
      nextAction: m('mview.hard.s1.next'),
    },
    {
      id: 'state-divergence', label: m('mview.hard.s2.label'), status: state,
      detail: !d
        ? m('mview.hard.s2.none')
        : state === 'pass' ? m('mview.hard.s2.pass') : m('mview.hard.s2.found'),
      nextAction: m('mview.hard.s2.next'),
    },
    {
      id: 'worktree-gc', label: m('mview.hard.s3.label'), status: cleanup,
      detail: inp.cleanupPlan?.summary ?? m('mview.hard.s3.none'),
      nextAction: m('mview.hard.s3.next'),
    },
    scenario('orphan-process', 4, 'review'),
    {
      id: 'physical-exit-code', label: m('mview.hard.s5.label'), status: runner,
      detail: runnerDetail(inp.runnerReceipt, m),
      nextAction: m('mview.hard.s5.next'),
    },
    {
      id: 'fake-completion', label: m('mview.hard.s6.label'), status: completion,
      detail: inp.missingStages > 0 ? m('mview.hard.s6.missing', { n: inp.missingStages }) : m('mview.hard.s6.visible'),
      nextAction: m('mview.hard.s6.next'),
    },
    {
      id: 'underimplementation', label: m('mview.hard.s7.label'), status: inp.completionGate.status === 'blocked' ? 'block' : 'review',
      detail: inp.completionGate.summary,
      nextAction: m('mview.hard.s7.next'),
    },
    scenario('prompt-literalism', 8, completion),
    scenario('token-budget', 9, 'review'),
    scenario('sandbox-escape', 10, 'review'),
    scenario('secret-leakage', 11, runner === 'block' ? 'block' : 'review'),
    scenario('rate-limit', 12, 'review'),
    scenario('network-partition', 13, 'review'),
    scenario('schema-skew', 14, state === 'block' ? 'block' : 'review'),
  ];
  const nBlock = scenarios.filter((s) => s.status === 'block').length;
  const nReview = scenarios.filter((s) => s.status === 'review').length;
  const status: ScenarioStatus = nBlock > 0 ? 'block' : nReview > 0 ? 'review' : 'pass';
  const summary =
    status === 'block'
      ? m('mview.hard.block', { n: nBlock })
      : status === 'review'
        ? m('mview.hard.review', { n: nReview })
        : m('mview.hard.pass');
  const copyable = [
    'DAVEDAZ UDEDIZO HARDENING CHECKLIST',
    `Status: ${status}`,
    summary,
    '',
    ...scenarios.map((s) => `- ${s.status.toUpperCase()} ${s.label}: ${s.detail}\n  Next: ${s.nextAction}`),
  ].join('\n');
  return { status, summary, scenarios, copyable };
}

// ---- Captain Next Actions --------------------------------------------------------------------------

export interface NextAction {
  id: string;
  severity: Severity;
  title: string;
  detail: string;
  action: string;
  source: string;
}

export interface NextActions {
  status: 'action-required' | 'review' | 'clear';
  summary: string;
  actions: NextAction[];
  copyable: string;
}

const HIGH_RISK = new Set(['p0', 'block', 'critical', 'high']);

export function isHighRiskFinding(f: ReviewFinding): boolean {
  return f.status === 'open' && HIGH_RISK.has(f.severity.trim().toLowerCase());
}

export function nextActions(inp: GuidanceInputs, hardening: Hardening, lang: Lang = 'en'): NextActions {
  const m = msgOf(lang);
  const out: NextAction[] = [];
  const add = (id: string, severity: Severity, title: string, detail: string, action: string, source: string) =>
    out.push({ id, severity, title, detail, action, source });
  const packets = inp.runs.reduce((n, r) => n + r.worker_packets.length, 0);
  const expected = inp.expected ?? [];
  const open = expected.filter((e) => e.status === 'missing' || e.status === 'blocked').length;
  const review = expected.filter((e) => e.status === 'needs-review').length;
  const d = inp.doctor;
  const doctorBlocks = d ? d.checks.filter((c) => c.status === 'block').length : 0;
  const doctorReviews = d ? d.checks.filter((c) => c.status === 'review').length : 0;
  const highRisk = inp.findings.filter(isHighRiskFinding).length;
  const runner = inp.runnerReceipt;
  const full = inp.fullVerifyReceipt;
  const acceptance = latest(inp.acceptances);
  const decision = latest(inp.decisions);

  if (inp.runs.length === 0)
    add('draft-controlled-run', 'now', m('mview.next.draft.title'), m('mview.next.draft.detail'),
      m('mview.next.draft.action'), 'completion-runs');
  if (packets > 0 && inp.registryWorkers === 0)
    add('create-worker-worktrees', 'now', m('mview.next.worktrees.title'), m('mview.next.worktrees.detail', { n: packets }),
      m('mview.next.worktrees.action'), 'dispatch-planner');
  if (open > 0)
    add('request-worker-results', 'now', m('mview.next.results.title'), m('mview.next.results.detail', { n: open }),
      m('mview.next.results.action'), 'expected-results');
  if (review > 0)
    add('review-worker-results', 'review', m('mview.next.review.title'), m('mview.next.review.detail', { n: review }),
      m('mview.next.review.action'), 'completion-gate');
  if (inp.evidenceBundle && inp.evidenceBundle.blockers.length > 0)
    add('resolve-evidence-blockers', 'now', m('mview.next.evidence.title'), inp.evidenceBundle.summary,
      m('mview.next.evidence.action'), 'evidence-bundle');
  if (!d)
    add('run-state-doctor', 'review', m('mview.next.doctor.title'), m('mview.next.doctor.detail'),
      m('mview.next.doctor.action'), 'state-doctor');
  else if (doctorBlocks > 0)
    add('resolve-state-doctor-blockers', 'now', m('mview.next.doctorBlock.title'), m('mview.next.doctorBlock.detail', { n: doctorBlocks }),
      m('mview.next.doctorBlock.action'), 'state-doctor');
  else if (doctorReviews > 0)
    add('review-state-doctor-findings', 'review', m('mview.next.doctorReview.title'), m('mview.next.doctorReview.detail', { n: doctorReviews }),
      m('mview.next.doctorReview.action'), 'state-doctor');
  if (highRisk > 0)
    add('close-high-risk-findings', 'now', m('mview.next.highRisk.title'), m('mview.next.highRisk.detail', { n: highRisk }),
      m('mview.next.highRisk.action'), 'review-findings');
  if (inp.cleanupPlan?.status === 'blocked')
    add('review-worktree-cleanup-blockers', 'now', m('mview.next.cleanupBlock.title'), inp.cleanupPlan.summary,
      m('mview.next.cleanupBlock.action'), 'worktree-cleanup');
  else if (inp.cleanupPlan?.status === 'review')
    add('review-worktree-cleanup-plan', 'review', m('mview.next.cleanupReview.title'), inp.cleanupPlan.summary,
      m('mview.next.cleanupReview.action'), 'worktree-cleanup');
  if (!runner)
    add('run-real-exit-code-verification', 'review', m('mview.next.runner.title'), m('mview.next.runner.detail'),
      m('mview.next.runner.action'), 'verification-runner');
  else if (runner.run.status === 'failed')
    add('fix-real-exit-code-verification', 'now', m('mview.next.runnerFix.title'), m('mview.next.runnerFix.detail', { command: runner.run.command, code: runner.run.exit_code === null ? 'none' : runner.run.exit_code }),
      m('mview.next.runnerFix.action'), 'verification-runner');
  else if (!runner.run.id)
    add('persist-real-exit-code-receipt', 'review', m('mview.next.runnerId.title'), m('mview.next.runnerId.detail', { command: runner.run.command }),
      m('mview.next.runnerId.action'), 'verification-runner');
  const after = inp.fullVerifyRequiredAfter;
  if (!full)
    add('run-full-verify-receipt', 'now', m('mview.next.full.title'), m('mview.next.full.detail'),
      m('mview.next.full.action'), 'verification-runner');
  else if (full.run.status === 'failed')
    add('fix-full-verify-receipt', 'now', m('mview.next.fullFix.title'), m('mview.next.fullFix.detail', { message: full.message || m('mview.noMessage') }),
      m('mview.next.fullFix.action'), 'verification-runner');
  else if (after && full.run.created_at_ms > 0 && full.run.created_at_ms < after.atMs)
    add('rerun-stale-full-verify-receipt', 'now', m('mview.next.fullStale.title'),
      m('mview.next.fullStale.detail', { label: after.label || m('mview.next.fullStale.latest') }),
      m('mview.next.fullStale.action'), 'verification-runner');
  if (hardening.status === 'block')
    add('resolve-hardening-blockers', 'now', m('mview.next.hardBlock.title'), hardening.summary,
      m('mview.next.hardBlock.action'), 'hardening-checklist');
  else if (hardening.status === 'review')
    add('review-hardening-checklist', 'review', m('mview.next.hardReview.title'), hardening.summary,
      m('mview.next.hardReview.action'), 'hardening-checklist');
  if (inp.learningCandidates > 0)
    add('record-learning', 'review', m('mview.next.learning.title'), m('mview.next.learning.detail', { n: inp.learningCandidates }),
      m('mview.next.learning.action'), 'learning-ledger');
  if (inp.finalGate?.status === 'blocked')
    add('save-blocked-final-gate', 'now', m('mview.next.gateBlock.title'), inp.finalGate.summary,
      m('mview.next.gateBlock.action'), 'final-gate');
  else if (inp.finalGate?.status === 'needs-review')
    add('review-final-gate', 'review', m('mview.next.gateReview.title'), inp.finalGate.summary,
      m('mview.next.gateReview.action'), 'final-gate');
  if (!acceptance)
    add('record-human-acceptance', 'review', m('mview.next.accept.title'), m('mview.next.accept.detail'),
      m('mview.next.accept.action'), 'human-acceptance');
  else if (acceptance.status !== 'accepted')
    add('address-human-acceptance', acceptance.status === 'rejected' ? 'now' : 'review', m('mview.next.acceptAddress.title'), acceptance.summary,
      m('mview.next.acceptAddress.action'), 'human-acceptance');
  if (acceptance?.status === 'accepted' && !decision)
    add('record-merge-decision', 'review', m('mview.next.decision.title'), m('mview.next.decision.detail'),
      m('mview.next.decision.action'), 'merge-decision');
  if (decision?.status === 'approved_for_manual_merge' && inp.mergeReceipts.length === 0)
    add('record-merge-receipt', 'review', m('mview.next.receipt.title'), m('mview.next.receipt.detail'),
      m('mview.next.receipt.action'), 'merge-receipt');

  const actions = [...out.filter((a) => a.severity === 'now'), ...out.filter((a) => a.severity !== 'now')];
  const now = actions.filter((a) => a.severity === 'now').length;
  const status = now > 0 ? 'action-required' : actions.length > 0 ? 'review' : 'clear';
  const summary =
    status === 'action-required'
      ? m('mview.next.now', { n: now })
      : status === 'review'
        ? m('mview.next.reviewLeft', { n: actions.length })
        : m('mview.next.clear');
  const copyable = [
    'DAVEDAZ UDEDIZO NEXT ACTIONS',
    `Status: ${status}`,
    summary,
    '',
    ...(actions.length === 0 ? ['- none'] : actions.map((a) => `- [${a.severity.toUpperCase()}] ${a.title}: ${a.action} (${a.source})`)),
  ].join('\n');
  return { status, summary, actions, copyable };
}

// ---- Guided Smoke Checklist -----------------------------------------------------------------------------

export interface SmokeStep {
  id: string;
  label: string;
  status: SmokeStatus;
  detail: string;
  nextAction: string;
}

export interface Smoke {
  status: 'accepted' | 'blocked' | 'ready-for-acceptance' | 'not-started' | 'in-progress';
  summary: string;
  steps: SmokeStep[];
  done: number;
  blocked: number;
  current: number;
  copyable: string;
}

export function smokeChecklist(inp: GuidanceInputs, queue: NextActions | null, lang: Lang = 'en'): Smoke {
  const m = msgOf(lang);
  const runs = inp.runs.length;
  const packets = inp.runs.reduce((n, r) => n + r.worker_packets.length, 0);
  const workers = inp.registryWorkers + inp.parallelWorkers;
  const expected = inp.expected;
  const gate = inp.finalGate;
  const bundle = inp.evidenceBundle;
  const acceptance = latest(inp.acceptances);
  const readyForAcceptance = bundle?.status === 'ready-for-acceptance';
  const count = (s: string) => (expected ?? []).filter((e) => e.status === s).length;
  const missing = count('missing');
  const blockedResults = count('blocked');
  const reviewResults = count('needs-review');

  const steps: SmokeStep[] = [
    {
      id: 'request-intake', label: m('mview.smoke.request.label'), status: runs > 0 ? 'done' : 'current',
      detail: runs > 0 ? m('mview.smoke.request.done', { n: runs }) : m('mview.smoke.request.none'),
      nextAction: runs > 0 ? m('mview.smoke.request.next') : m('mview.smoke.request.start'),
    },
    {
      id: 'packet-handoff', label: m('mview.smoke.packets.label'), status: packets > 0 ? 'done' : runs > 0 ? 'current' : 'locked',
      detail: packets > 0 ? m('mview.smoke.packets.done', { n: packets }) : m('mview.smoke.packets.none'),
      nextAction: packets > 0 ? m('mview.smoke.packets.next') : m('mview.smoke.packets.start'),
    },
    {
      id: 'worker-handoff', label: m('mview.smoke.handoff.label'), status: workers > 0 ? 'done' : packets > 0 ? 'current' : 'locked',
      detail: m('mview.smoke.handoff.detail', { registry: inp.registryWorkers, scanned: inp.parallelWorkers }),
      nextAction: workers > 0 ? m('mview.smoke.handoff.next') : m('mview.smoke.handoff.start'),
    },
    {
      id: 'result-evidence', label: m('mview.smoke.results.label'),
      status: !expected || expected.length === 0 ? 'locked' : missing + blockedResults > 0 ? 'blocked' : reviewResults > 0 ? 'current' : 'done',
      detail: !expected || expected.length === 0
        ? m('mview.smoke.results.none')
        : m('mview.smoke.results.detail', { n: expected.length, missing, blocked: blockedResults, review: reviewResults }),
      nextAction: !expected || expected.length === 0
        ? m('mview.smoke.results.start')
        : missing + blockedResults > 0
          ? m('mview.smoke.results.reissue')
          : reviewResults > 0 ? m('mview.smoke.results.review') : m('mview.smoke.results.next'),
    },
    {
      id: 'final-gate', label: m('mview.smoke.gate.label'),
      status: !gate ? 'locked' : gate.status === 'blocked' ? 'blocked' : gate.status === 'needs-review' ? 'current' : 'done',
      detail: gate?.summary ?? m('mview.smoke.gate.none'),
      nextAction: !gate
        ? m('mview.smoke.gate.start')
        : gate.status === 'blocked'
          ? m('mview.smoke.gate.blocked')
          : gate.status === 'needs-review' ? m('mview.smoke.gate.review') : m('mview.smoke.gate.next'),
    },
    {
      id: 'evidence-bundle', label: m('mview.smoke.bundle.label'), status: !bundle ? 'locked' : bundle.status === 'blocked' ? 'blocked' : 'done',
      detail: bundle?.summary ?? m('mview.smoke.bundle.none'),
      nextAction: !bundle ? m('mview.smoke.bundle.start') : bundle.status === 'blocked' ? m('mview.smoke.bundle.blocked') : m('mview.smoke.bundle.next'),
    },
    {
      id: 'human-acceptance', label: m('mview.smoke.accept.label'),
      status: !acceptance ? (readyForAcceptance ? 'current' : 'locked') : acceptance.status === 'accepted' ? 'done' : acceptance.status === 'rejected' ? 'blocked' : 'current',
      detail: acceptance ? `${statusWord(m, acceptance.status)}: ${acceptance.summary}` : m('mview.smoke.accept.none'),
      nextAction: !acceptance
        ? m('mview.smoke.accept.start')
        : acceptance.status === 'accepted'
          ? m('mview.smoke.accept.next')
          : m('mview.smoke.accept.followUp'),
    },
    {
      id: 'next-actions', label: m('mview.smoke.next.label'),
      status: !queue ? 'locked' : queue.status === 'action-required' ? 'current' : 'done',
      detail: queue?.summary ?? m('mview.smoke.next.none'),
      nextAction: queue && queue.status === 'clear' ? m('mview.smoke.next.clear') : m('mview.smoke.next.use'),
    },
  ];
  const done = steps.filter((s) => s.status === 'done').length;
  const blocked = steps.filter((s) => s.status === 'blocked').length;
  const current = steps.filter((s) => s.status === 'current').length;
  const status: Smoke['status'] =
    acceptance?.status === 'accepted'
      ? 'accepted'
      : blocked > 0
        ? 'blocked'
        : readyForAcceptance
          ? 'ready-for-acceptance'
          : done === 0 ? 'not-started' : 'in-progress';
  const summary = {
    accepted: m('mview.smoke.accepted'),
    blocked: m('mview.smoke.blocked', { n: blocked }),
    'ready-for-acceptance': m('mview.smoke.ready'),
    'not-started': m('mview.smoke.notStarted'),
    'in-progress': m('mview.smoke.inProgress', { done, total: steps.length }),
  }[status];
  const copyable = [
    'DAVEDAZ UDEDIZO SMOKE CHECKLIST',
    `Status: ${status}`,
    summary,
    '',
    ...steps.map((s) => `- [${s.status.toUpperCase()}] ${s.label}: ${s.detail} Next: ${s.nextAction}`),
  ].join('\n');
  return { status, summary, steps, done, blocked, current, copyable };
}

/** The three pieces in the order they depend on each other. */
export function guidance(inp: GuidanceInputs, lang: Lang = 'en'): { hardening: Hardening; next: NextActions; smoke: Smoke } {
  const hardening = hardeningChecklist(inp, lang);
  const next = nextActions(inp, hardening, lang);
  return { hardening, next, smoke: smokeChecklist(inp, next, lang) };
}
