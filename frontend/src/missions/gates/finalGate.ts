// The Final Gate: ten checks over all the evidence the panel holds, standing between the
// workers' results and a human merge. It decides nothing by itself and merges nothing.

import type { CleanupPlan } from '../cleanup/cleanupPlan';
import type { ExpectedResult } from '../dispatch';
import type { RunnerReceipt } from '../panelModel';
import type { MainWorktreeStatus, StateDoctorReport } from '../types';
import type { ChecklistStatus } from '../verification/checklist';
import type { CompletionGate } from './completionGate';
import type { MergeQueue } from './mergeQueue';
import type { Lang } from '../../i18n/dictionary';
import { msgOf, type Msg } from '../msg';

export type CheckStatus = 'pass' | 'review' | 'block';
export type FinalGateStatus = 'blocked' | 'needs-review' | 'ready-for-human-merge';

export interface FinalGateCheck {
  id: string;
  label: string;
  status: CheckStatus;
  detail: string;
  // Shown in the checklist but held out of every count and rule.
  informational?: true;
}

export interface FinalGate {
  status: FinalGateStatus;
  summary: string;
  checks: FinalGateCheck[];
  blockingChecks: number;
  reviewChecks: number;
  checklist: string;
}

export interface FinalGateInputs {
  main: MainWorktreeStatus | null;
  expected: readonly ExpectedResult[];
  completionGate: CompletionGate;
  verificationStatus: ChecklistStatus;
  runnerReceipt: RunnerReceipt | null;
  fullVerifyReceipt: RunnerReceipt | null;
  fullVerifyRequiredAfter: { atMs: number; label: string } | null;
  stateDoctor: StateDoctorReport | null;
  cleanupPlan: CleanupPlan | null;
  mergeQueue: MergeQueue;
}

// The checks whose status counts: the manual-merge policy line is information. Counted, it
// would hold the gate at "needs-review" for ever, and neither the merge button nor the merge
// itself (which wants a decision made on "ready-for-human-merge") could ever be reached.
export function countedChecks(checks: readonly FinalGateCheck[]): FinalGateCheck[] {
  return checks.filter((c) => !c.informational);
}

const exitTextOf = (m: Msg) => (code: number | null) => (code === null ? m('mview.fg.none') : String(code));
const messageTextOf = (m: Msg) => (text: string | null | undefined) => (text ? text : m('mview.noMessage'));
const savedOf = (m: Msg) => (r: RunnerReceipt) => (r.fromThisSession ? '' : m('mview.fg.fromSaved'));

function mainCheck(main: MainWorktreeStatus | null, m: Msg): FinalGateCheck {
  const dirty = main !== null && (main.dirty || main.diverged);
  return {
    id: 'main-clean',
    label: m('mview.fg.main'),
    status: dirty ? 'block' : 'pass',
    detail: dirty ? m('mview.fg.mainDirty') : m('mview.fg.mainClean'),
  };
}

function expectedCheck(expected: readonly ExpectedResult[], m: Msg): FinalGateCheck {
  const c = { id: 'expected-results', label: m('mview.fg.expected') };
  if (expected.length === 0)
    return { ...c, status: 'review', detail: m('mview.fg.expectedNone') };
  const bad = expected.filter((e) => e.status === 'missing' || e.status === 'blocked').length;
  if (bad > 0) return { ...c, status: 'block', detail: m('mview.fg.expectedBad', { n: bad }) };
  const review = expected.filter((e) => e.status === 'needs-review').length;
  if (review > 0) return { ...c, status: 'review', detail: m('mview.fg.expectedReview', { n: review }) };
  return { ...c, status: 'pass', detail: m('mview.fg.expectedPass') };
}

function receiptCheck(r: RunnerReceipt | null, m: Msg): FinalGateCheck {
  const exitText = exitTextOf(m), messageText = messageTextOf(m), saved = savedOf(m);
  const c = { id: 'real-exit-code-receipt', label: m('mview.fg.receipt') };
  if (!r) return { ...c, status: 'review', detail: m('mview.fg.receiptNone') };
  const { run } = r;
  if (run.status === 'failed')
    return { ...c, status: 'block', detail: m('mview.fg.receiptFailed', { command: run.command, code: exitText(run.exit_code), message: messageText(r.message) }) };
  if (run.id) return { ...c, status: 'pass', detail: m('mview.fg.receiptPassed', { command: run.command, id: run.id, saved: saved(r) }) };
  return { ...c, status: 'review', detail: m('mview.fg.receiptNoId', { command: run.command }) };
}

function fullVerifyCheck(r: RunnerReceipt | null, after: { atMs: number; label: string } | null, m: Msg): FinalGateCheck {
  const exitText = exitTextOf(m), messageText = messageTextOf(m), saved = savedOf(m);
  const c = { id: 'full-verify-receipt', label: m('mview.fg.full') };
  if (!r)
    return {
      ...c,
      status: 'block',
      detail: m('mview.fg.fullNone'),
    };
  const { run } = r;
  if (run.status === 'failed')
    return { ...c, status: 'block', detail: m('mview.fg.fullFailed', { code: exitText(run.exit_code), message: messageText(r.message) }) };
  if (after && run.created_at_ms < after.atMs)
    return {
      ...c,
      status: 'block',
      detail: m('mview.fg.fullStale', { id: run.id || m('mview.fg.unknown'), label: after.label ? `: ${after.label}` : '' }),
    };
  if (run.id) return { ...c, status: 'pass', detail: m('mview.fg.fullPassed', { id: run.id, saved: saved(r) }) };
  return { ...c, status: 'review', detail: m('mview.fg.fullNoId') };
}

function doctorCheck(report: StateDoctorReport | null, m: Msg): FinalGateCheck {
  const c = { id: 'state-doctor', label: m('mview.fg.doctor') };
  if (!report) return { ...c, status: 'review', detail: m('mview.fg.doctorNone') };
  const block = report.checks.filter((k) => k.status === 'block').length;
  if (block > 0) return { ...c, status: 'block', detail: m('mview.fg.doctorBlock', { n: block }) };
  const review = report.checks.filter((k) => k.status === 'review').length;
  if (review > 0) return { ...c, status: 'review', detail: m('mview.fg.doctorReview', { n: review }) };
  return { ...c, status: 'pass', detail: m('mview.fg.doctorPass') };
}

function cleanupCheck(plan: CleanupPlan | null, m: Msg): FinalGateCheck {
  const c = { id: 'worktree-cleanup', label: m('mview.fg.cleanup') };
  if (!plan) return { ...c, status: 'review', detail: m('mview.fg.cleanupNone') };
  if (plan.status === 'blocked') return { ...c, status: 'block', detail: plan.summary };
  if (plan.status === 'review') return { ...c, status: 'review', detail: plan.summary };
  return { ...c, status: 'pass', detail: m('mview.fg.cleanupPass') };
}

function mergeRiskCheck(q: MergeQueue, m: Msg): FinalGateCheck {
  const c = { id: 'merge-risk', label: m('mview.fg.risk') };
  if (q.blockedCount > 0 || q.risks.sameFile.present)
    return { ...c, status: 'block', detail: m('mview.fg.riskBlock') };
  if (q.risks.sharedHub.present || q.risks.captainNote.required)
    return { ...c, status: 'review', detail: m('mview.fg.riskReview') };
  return { ...c, status: 'pass', detail: m('mview.fg.riskPass') };
}

export function finalGate(inp: FinalGateInputs, lang: Lang = 'en'): FinalGate {
  const m = msgOf(lang);
  const cg = inp.completionGate;
  const checks: FinalGateCheck[] = [
    mainCheck(inp.main, m),
    expectedCheck(inp.expected, m),
    {
      id: 'completion-gate',
      label: 'Completion Gate',
      status: cg.status === 'passed' ? 'pass' : cg.status === 'needs-review' ? 'review' : 'block',
      detail: cg.summary,
    },
    {
      id: 'verification',
      label: m('mview.fg.verification'),
      ...(inp.verificationStatus === 'pass'
        ? { status: 'pass' as const, detail: m('mview.fg.verifyPass') }
        : inp.verificationStatus === 'fail'
          ? { status: 'block' as const, detail: m('mview.fg.verifyFail') }
          : { status: 'review' as const, detail: m('mview.fg.verifyReview') }),
    },
    receiptCheck(inp.runnerReceipt, m),
    fullVerifyCheck(inp.fullVerifyReceipt, inp.fullVerifyRequiredAfter, m),
    doctorCheck(inp.stateDoctor, m),
    cleanupCheck(inp.cleanupPlan, m),
    mergeRiskCheck(inp.mergeQueue, m),
    {
      id: 'manual-merge',
      label: m('mview.fg.policy'),
      status: 'review',
      detail: m('mview.fg.policyDetail'),
      informational: true,
    },
  ];
  const counted = countedChecks(checks);
  const blockingChecks = counted.filter((c) => c.status === 'block').length;
  const reviewChecks = counted.filter((c) => c.status === 'review').length;
  const status: FinalGateStatus = blockingChecks > 0 ? 'blocked' : reviewChecks > 0 ? 'needs-review' : 'ready-for-human-merge';
  const summary =
    status === 'blocked'
      ? m('mview.fg.blocked', { n: blockingChecks })
      : status === 'needs-review'
        ? m('mview.fg.review', { n: reviewChecks })
        : m('mview.fg.ready');
  const checklist = [
    'DAVEDAZ UDEDIZO FINAL GATE',
    `Status: ${status}`,
    summary,
    '',
    'Checks:',
    ...checks.map((c) => `- ${c.status.toUpperCase()} ${c.label}: ${c.detail}`),
    '',
    'Policy:',
    '- No auto-merge.',
    '- Review final diff and run integration verification before pushing.',
  ].join('\n');
  return { status, summary, checks, blockingChecks, reviewChecks, checklist };
}
