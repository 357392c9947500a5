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

function runnerDetail(r: RunnerReceipt | null): string {
  if (!r) return 'No explicit runner receipt is visible in this UI session.';
  const { run } = r;
  if (run.status === 'failed') return `${run.command} failed with exit ${run.exit_code === null ? 'none' : run.exit_code}.`;
  if (run.id) return `${run.command} passed with receipt ${run.id}.`;
  return `${run.command} passed without a visible receipt id.`;
}

export function hardeningChecklist(inp: GuidanceInputs): Hardening {
  const state = doctorStatus(inp.doctor);
  const cleanup: ScenarioStatus = !inp.cleanupPlan ? 'review' : inp.cleanupPlan.status === 'blocked' ? 'block' : inp.cleanupPlan.status === 'review' ? 'review' : 'pass';
  const runner = runnerStatus(inp.runnerReceipt);
  const completion: ScenarioStatus = inp.missingStages > 0 || inp.completionGate.status !== 'passed' ? 'review' : 'pass';
  const d = inp.doctor;
  const blocks = d ? d.checks.filter((c) => c.status === 'block').length : 0;
  const reviews = d ? d.checks.filter((c) => c.status === 'review').length : 0;
  const scenarios: Scenario[] = [
    {
      id: 'state-locking', label: '1. Local state write residue', status: state,
      detail: !d ? 'State Doctor has not checked `.lock`/`.tmp` residue in this UI session.' : state === 'pass' ? 'State Doctor reports no blocking Davedaz Udedizo state residue.' : `${blocks} block and ${reviews} review state check(s) remain.`,
      nextAction: 'Run State Doctor and resolve lock/tmp residue before manual merge review.',
    },
    {
      id: 'state-divergence', label: '2. State divergence', status: state,
      detail: !d
        ? 'Registry, saved packets, result docs, and GraphStore projection have not been reconciled in this UI session.'
        : state === 'pass' ? 'State Doctor did not find blocking registry/result-doc/GraphStore divergence.' : 'State Doctor found state health findings that need manual reconciliation.',
      nextAction: 'Copy the State Doctor report and reconcile any mismatched local state before merge.',
    },
    {
      id: 'worktree-gc', label: '3. Worktree cleanup', status: cleanup,
      detail: inp.cleanupPlan?.summary ?? 'Worktree cleanup plan is not available.',
      nextAction: 'Review Worktree Cleanup. Dirty worktrees must be inspected; clean closed worktrees need manual cleanup receipt later.',
    },
    {
      id: 'orphan-process', label: '4. Orphan process cleanup', status: 'review',
      detail: 'Davedaz Udedizo does not yet prove every worker process is stopped after app crash or forced quit.',
      nextAction: 'Keep process cleanup as an explicit follow-up before adding automatic dispatch.',
    },
    {
      id: 'physical-exit-code', label: '5. Physical exit-code verification', status: runner,
      detail: runnerDetail(inp.runnerReceipt),
      nextAction: 'Run an allowlisted verification command and keep the persisted receipt.',
    },
    {
      id: 'fake-completion', label: '6. Fake completion pressure', status: completion,
      detail: inp.missingStages > 0 ? `${inp.missingStages} completion-control stage(s) are still missing.` : 'Completion-control stages are visible for current model evidence.',
      nextAction: 'Use Completion Gate, review findings, and Final Gate before accepting worker output.',
    },
    {
      id: 'underimplementation', label: '7. Underimplementation', status: inp.completionGate.status === 'blocked' ? 'block' : 'review',
      detail: inp.completionGate.summary,
      nextAction: 'Treat open gaps, scope signals, and blocked result docs as reissue material.',
    },
    {
      id: 'prompt-literalism', label: '8. Prompt literalism', status: completion,
      detail: 'Davedaz Udedizo drafts source request, outcome, constraints, non-goals, acceptance, risk, and worker packets; semantic reviewer runtime is still future work.',
      nextAction: 'Keep source/intent separation in packets and record review findings when output mimics wording but misses outcome.',
    },
    {
      id: 'token-budget', label: '9. Token/cost budget', status: 'review',
      detail: 'No provider dispatch budget, backoff, or token cap is enforced because automatic dispatch is still disabled.',
      nextAction: 'Add budget caps before enabling automatic provider dispatch.',
    },
    {
      id: 'sandbox-escape', label: '10. Sandbox escape', status: 'review',
      detail: 'Verification runner is allowlisted and repo-bounded, but future provider dispatch and external execution still need sandbox policy.',
      nextAction: 'Keep auto-dispatch disabled until provider execution has explicit permission and sandbox gates.',
    },
    {
      id: 'secret-leakage', label: '11. Secret leakage', status: runner === 'block' ? 'block' : 'review',
      detail: 'Verification output is scrubbed before local/GraphStore persistence, but this is not a license to print secrets and not a full connector scrub policy.',
      nextAction: 'Keep secret scrub checks on runner receipts and extend redaction before cloud/provider boundaries.',
    },
    {
      id: 'rate-limit', label: '12. Rate limit/backoff', status: 'review',
      detail: 'Automatic LLM/provider dispatch is not enabled, so 429 backoff is not yet implemented in Davedaz Udedizo.',
      nextAction: 'Add retry/backoff/cancel policy before provider dispatch.',
    },
    {
      id: 'network-partition', label: '13. Network partition', status: 'review',
      detail: 'Davedaz Udedizo is local-first, but provider/network pause and resume semantics still need a product path before future dispatch.',
      nextAction: 'Add graceful pause/resume policy before networked provider execution.',
    },
    {
      id: 'schema-skew', label: '14. Schema/version skew', status: state === 'block' ? 'block' : 'review',
      detail: 'State Doctor reads current schemas, but migration/repair for older `.veskel` files is still future work.',
      nextAction: 'Add versioned migrations and backup/repair flow before claiming state recovery complete.',
    },
  ];
  const nBlock = scenarios.filter((s) => s.status === 'block').length;
  const nReview = scenarios.filter((s) => s.status === 'review').length;
  const status: ScenarioStatus = nBlock > 0 ? 'block' : nReview > 0 ? 'review' : 'pass';
  const summary =
    status === 'block'
      ? `${nBlock} hardening scenario(s) block manual merge confidence.`
      : status === 'review'
        ? `${nReview} hardening scenario(s) still require captain review.`
        : 'All hardening scenarios with current evidence pass.';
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

export function nextActions(inp: GuidanceInputs, hardening: Hardening): NextActions {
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
    add('draft-controlled-run', 'now', 'Enter and save a controlled run', 'No saved completion-control run exists, so packets cannot survive refresh yet.',
      'Enter the raw request in RE Rud Evuv EZ, draft the plan, then Save Controlled Run.', 'completion-runs');
  if (packets > 0 && inp.registryWorkers === 0)
    add('create-worker-worktrees', 'now', 'Create worker worktrees or copy dispatch packets', `${packets} saved packet(s) exist, but no registry worker is tracked.`,
      'Use Create Worktree on saved packets, or copy packet+dispatch into manual worker sessions.', 'dispatch-planner');
  if (open > 0)
    add('request-worker-results', 'now', 'Send result requests or fix packets', `${open} expected worker result(s) are missing or blocked.`,
      'Use Copy Open Result Requests or Copy Fix Packet, then record the reissue event.', 'expected-results');
  if (review > 0)
    add('review-worker-results', 'review', 'Review worker DONE_CANDIDATE output', `${review} worker result(s) need captain review.`,
      'Inspect result docs, record findings, and only mark Ready after evidence is acceptable.', 'completion-gate');
  if (inp.evidenceBundle && inp.evidenceBundle.blockers.length > 0)
    add('resolve-evidence-blockers', 'now', 'Resolve evidence bundle blockers', inp.evidenceBundle.summary,
      'Fix or reissue the blocked worker/action before recording acceptance or merge decisions.', 'evidence-bundle');
  if (!d)
    add('run-state-doctor', 'review', 'Run State Doctor before merge review', 'Davedaz Udedizo state health has not been checked in this UI session.',
      'Click Run State Doctor, then resolve or record any state health findings.', 'state-doctor');
  else if (doctorBlocks > 0)
    add('resolve-state-doctor-blockers', 'now', 'Resolve State Doctor blockers', `${doctorBlocks} state health blocker(s) remain.`,
      'Copy the State Doctor report, repair or reissue manually, then rerun State Doctor before merge review.', 'state-doctor');
  else if (doctorReviews > 0)
    add('review-state-doctor-findings', 'review', 'Review State Doctor findings', `${doctorReviews} state health review item(s) remain.`,
      'Copy the State Doctor report and decide whether to fix, document, or accept each review item.', 'state-doctor');
  if (highRisk > 0)
    add('close-high-risk-findings', 'now', 'Close high-risk review findings', `${highRisk} open high-risk finding(s) remain.`,
      'Create a fix packet or new controlled run that directly addresses each open P0/P1 finding.', 'review-findings');
  if (inp.cleanupPlan?.status === 'blocked')
    add('review-worktree-cleanup-blockers', 'now', 'Review worktree cleanup blockers', inp.cleanupPlan.summary,
      'Do not delete worktrees. Inspect dirty cleanup candidates and resolve or record why they stay.', 'worktree-cleanup');
  else if (inp.cleanupPlan?.status === 'review')
    add('review-worktree-cleanup-plan', 'review', 'Review worktree cleanup plan', inp.cleanupPlan.summary,
      'Copy the cleanup plan and manually decide whether each stale worktree should be removed.', 'worktree-cleanup');
  if (!runner)
    add('run-real-exit-code-verification', 'review', 'Run real exit-code verification', 'No explicit verification runner receipt is visible in this Davedaz Udedizo session.',
      'Click Run scripts/verify-local.sh or another allowlisted verification command.', 'verification-runner');
  else if (runner.run.status === 'failed')
    add('fix-real-exit-code-verification', 'now', 'Fix failed real verification', `${runner.run.command} failed with exit ${runner.run.exit_code === null ? 'none' : runner.run.exit_code}.`,
      'Fix the failure, rerun the allowlisted verification command, and keep the receipt.', 'verification-runner');
  else if (!runner.run.id)
    add('persist-real-exit-code-receipt', 'review', 'Persist real verification receipt', `${runner.run.command} passed but no receipt id is visible.`,
      'Rerun the command through Davedaz Udedizo so the receipt is persisted.', 'verification-runner');
  const after = inp.fullVerifyRequiredAfter;
  if (!full)
    add('run-full-verify-receipt', 'now', 'Run full local verification', 'No saved scripts/verify-local.sh receipt exists for final merge readiness.',
      'In Verification Checklist, explicitly click Run scripts/verify-local.sh and keep the receipt.', 'verification-runner');
  else if (full.run.status === 'failed')
    add('fix-full-verify-receipt', 'now', 'Fix full local verification', `scripts/verify-local.sh failed: ${full.message || 'no message'}`,
      'Fix the failure, rerun scripts/verify-local.sh, and keep the new receipt.', 'verification-runner');
  else if (after && full.run.created_at_ms > 0 && full.run.created_at_ms < after.atMs)
    add('rerun-stale-full-verify-receipt', 'now', 'Rerun stale full verification',
      `The saved scripts/verify-local.sh receipt is older than ${after.label || 'the latest relevant Davedaz Udedizo state change'}.`,
      'Rerun scripts/verify-local.sh after the latest worker/result state is settled.', 'verification-runner');
  if (hardening.status === 'block')
    add('resolve-hardening-blockers', 'now', 'Resolve hardening blockers', hardening.summary,
      'Copy the hardening checklist and address the blocking physical-system scenario before manual merge.', 'hardening-checklist');
  else if (hardening.status === 'review')
    add('review-hardening-checklist', 'review', 'Review hardening checklist', hardening.summary,
      'Copy the hardening checklist and decide which review items are acceptable for this release.', 'hardening-checklist');
  if (inp.learningCandidates > 0)
    add('record-learning', 'review', 'Record reusable learning', `${inp.learningCandidates} learning candidate(s) were derived from current evidence.`,
      'Use Draft in Learning Ledger for reusable postmortem/decision/pattern/risk lessons.', 'learning-ledger');
  if (inp.finalGate?.status === 'blocked')
    add('save-blocked-final-gate', 'now', 'Save blocked Final Gate evidence', inp.finalGate.summary,
      'Click Save Final Gate Snapshot and Record Gate Finding before continuing.', 'final-gate');
  else if (inp.finalGate?.status === 'needs-review')
    add('review-final-gate', 'review', 'Review Final Gate', inp.finalGate.summary,
      'Copy Final Gate, review the checklist, then record the human decision.', 'final-gate');
  if (!acceptance)
    add('record-human-acceptance', 'review', 'Record human acceptance after smoke review', 'No owner acceptance receipt exists for this Davedaz Udedizo flow.',
      'Run the UI smoke procedure, then record Accepted, Needs changes, or Rejected with evidence.', 'human-acceptance');
  else if (acceptance.status !== 'accepted')
    add('address-human-acceptance', acceptance.status === 'rejected' ? 'now' : 'review', 'Address human acceptance result', acceptance.summary,
      'Open a follow-up controlled run or fix packet before trying to accept the flow again.', 'human-acceptance');
  if (acceptance?.status === 'accepted' && !decision)
    add('record-merge-decision', 'review', 'Record manual merge decision', 'Owner acceptance exists, but no captain merge decision is recorded.',
      'Record Approve manual merge, Block merge, or Needs changes before any manual merge.', 'merge-decision');
  if (decision?.status === 'approved_for_manual_merge' && inp.mergeReceipts.length === 0)
    add('record-merge-receipt', 'review', 'Record manual merge receipt', 'Manual merge was approved, but no merge attempt receipt is recorded.',
      'After manually merging outside Davedaz Udedizo, record the merge receipt and verification.', 'merge-receipt');

  const actions = [...out.filter((a) => a.severity === 'now'), ...out.filter((a) => a.severity !== 'now')];
  const now = actions.filter((a) => a.severity === 'now').length;
  const status = now > 0 ? 'action-required' : actions.length > 0 ? 'review' : 'clear';
  const summary =
    status === 'action-required'
      ? `${now} immediate action(s) need captain attention.`
      : status === 'review'
        ? `${actions.length} review action(s) remain before claiming this flow complete.`
        : 'No immediate Davedaz Udedizo next action is derived from current evidence.';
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

export function smokeChecklist(inp: GuidanceInputs, queue: NextActions | null): Smoke {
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
      id: 'request-intake', label: 'Request drafted', status: runs > 0 ? 'done' : 'current',
      detail: runs > 0 ? `${runs} controlled run(s) saved.` : 'No saved controlled run yet.',
      nextAction: runs > 0 ? 'Continue to worker handoff.' : 'Click Use Smoke Request, Draft Plan From Request, then Save Controlled Run.',
    },
    {
      id: 'packet-handoff', label: 'Worker packets ready', status: packets > 0 ? 'done' : runs > 0 ? 'current' : 'locked',
      detail: packets > 0 ? `${packets} saved packet(s) are available after refresh.` : 'No saved worker packets yet.',
      nextAction: packets > 0 ? 'Create worker worktrees or copy packet+dispatch prompts.' : 'Save a controlled run that includes worker packets.',
    },
    {
      id: 'worker-handoff', label: 'Worker handoff started', status: workers > 0 ? 'done' : packets > 0 ? 'current' : 'locked',
      detail: `${inp.registryWorkers} registry worker(s), ${inp.parallelWorkers} scanned parallel worker(s).`,
      nextAction: workers > 0 ? 'Read result docs in Result Inbox; paste only when a worker cannot write one.' : 'Use Create Worktree or copy dispatch prompts into manual worker sessions.',
    },
    {
      id: 'result-evidence', label: 'Worker results checked',
      status: !expected || expected.length === 0 ? 'locked' : missing + blockedResults > 0 ? 'blocked' : reviewResults > 0 ? 'current' : 'done',
      detail: !expected || expected.length === 0
        ? 'No expected worker result checklist exists yet.'
        : `${expected.length} expected result(s): ${missing} missing, ${blockedResults} blocked, ${reviewResults} review.`,
      nextAction: !expected || expected.length === 0
        ? 'Save worker packets first.'
        : missing + blockedResults > 0
          ? 'Copy result requests or fix packets and record reissue events.'
          : reviewResults > 0 ? 'Review result evidence and record findings if needed.' : 'Continue to Final Gate.',
    },
    {
      id: 'final-gate', label: 'Final Gate reviewed',
      status: !gate ? 'locked' : gate.status === 'blocked' ? 'blocked' : gate.status === 'needs-review' ? 'current' : 'done',
      detail: gate?.summary ?? 'Final Gate is not available yet.',
      nextAction: !gate
        ? 'Load scanner and expected worker results.'
        : gate.status === 'blocked'
          ? 'Save Final Gate snapshot and resolve blockers.'
          : gate.status === 'needs-review' ? 'Review Final Gate and record a human decision.' : 'Record owner acceptance after manual smoke review.',
    },
    {
      id: 'evidence-bundle', label: 'Evidence bundle copied', status: !bundle ? 'locked' : bundle.status === 'blocked' ? 'blocked' : 'done',
      detail: bundle?.summary ?? 'No evidence bundle is built yet.',
      nextAction: !bundle ? 'Reach Final Gate first.' : bundle.status === 'blocked' ? 'Resolve evidence blockers before acceptance.' : 'Copy Evidence Bundle for final review.',
    },
    {
      id: 'human-acceptance', label: 'Human acceptance recorded',
      status: !acceptance ? (readyForAcceptance ? 'current' : 'locked') : acceptance.status === 'accepted' ? 'done' : acceptance.status === 'rejected' ? 'blocked' : 'current',
      detail: acceptance ? `${acceptance.status}: ${acceptance.summary}` : 'No human acceptance record yet.',
      nextAction: !acceptance
        ? 'Record Accepted, Needs changes, or Rejected with evidence after smoke review.'
        : acceptance.status === 'accepted'
          ? 'Continue to manual merge decision only if the release scope is ready.'
          : 'Open a follow-up controlled run or fix packet before accepting.',
    },
    {
      id: 'next-actions', label: 'Next actions understood',
      status: !queue ? 'locked' : queue.status === 'action-required' ? 'current' : 'done',
      detail: queue?.summary ?? 'No next-action queue is available yet.',
      nextAction: queue && queue.status === 'clear' ? 'No derived next action remains.' : 'Use Captain Next Actions before claiming the smoke flow complete.',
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
    accepted: 'Davedaz Udedizo smoke flow has owner acceptance recorded.',
    blocked: `Davedaz Udedizo smoke flow is blocked by ${blocked} step(s).`,
    'ready-for-acceptance': 'Davedaz Udedizo smoke flow is ready for owner acceptance review.',
    'not-started': 'Davedaz Udedizo smoke flow has not started.',
    'in-progress': `Davedaz Udedizo smoke flow is in progress: ${done}/${steps.length} step(s) complete.`,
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
export function guidance(inp: GuidanceInputs): { hardening: Hardening; next: NextActions; smoke: Smoke } {
  const hardening = hardeningChecklist(inp);
  const next = nextActions(inp, hardening);
  return { hardening, next, smoke: smokeChecklist(inp, next) };
}
