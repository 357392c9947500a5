// The Final Gate: ten checks over all the evidence the panel holds, standing between the
// workers' results and a human merge. It decides nothing by itself and merges nothing.

import type { CleanupPlan } from '../cleanup/cleanupPlan';
import type { ExpectedResult } from '../dispatch';
import type { RunnerReceipt } from '../panelModel';
import type { MainWorktreeStatus, StateDoctorReport } from '../types';
import type { ChecklistStatus } from '../verification/checklist';
import type { CompletionGate } from './completionGate';
import type { MergeQueue } from './mergeQueue';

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

const exitText = (code: number | null) => (code === null ? 'none' : String(code));
const messageText = (m: string | null | undefined) => (m ? m : 'no message');
const saved = (r: RunnerReceipt) => (r.fromThisSession ? '' : ' from saved history');

function mainCheck(main: MainWorktreeStatus | null): FinalGateCheck {
  const dirty = main !== null && (main.dirty || main.diverged);
  return {
    id: 'main-clean',
    label: 'Canonical main',
    status: dirty ? 'block' : 'pass',
    detail: dirty ? 'Main worktree is dirty or diverged; do not merge worker output yet.' : 'Main worktree is clean enough for review.',
  };
}

function expectedCheck(expected: readonly ExpectedResult[]): FinalGateCheck {
  const c = { id: 'expected-results', label: 'Expected worker results' };
  if (expected.length === 0)
    return { ...c, status: 'review', detail: 'No saved dispatch packet checklist is available; use scanner/result docs manually.' };
  const bad = expected.filter((e) => e.status === 'missing' || e.status === 'blocked').length;
  if (bad > 0) return { ...c, status: 'block', detail: `${bad} expected worker result(s) are missing or blocked.` };
  const review = expected.filter((e) => e.status === 'needs-review').length;
  if (review > 0) return { ...c, status: 'review', detail: `${review} expected worker result(s) need captain review.` };
  return { ...c, status: 'pass', detail: 'Every expected worker result has passed the completion gate.' };
}

function receiptCheck(r: RunnerReceipt | null): FinalGateCheck {
  const c = { id: 'real-exit-code-receipt', label: 'Real exit-code receipt' };
  if (!r) return { ...c, status: 'review', detail: 'No explicit verification runner receipt is visible in this UI session.' };
  const { run } = r;
  if (run.status === 'failed')
    return { ...c, status: 'block', detail: `${run.command} failed with exit ${exitText(run.exit_code)}: ${messageText(r.message)}` };
  if (run.id) return { ...c, status: 'pass', detail: `${run.command} passed with receipt ${run.id}${saved(r)}.` };
  return { ...c, status: 'review', detail: `${run.command} passed, but no persisted receipt id is visible.` };
}

function fullVerifyCheck(r: RunnerReceipt | null, after: { atMs: number; label: string } | null): FinalGateCheck {
  const c = { id: 'full-verify-receipt', label: 'Full verify receipt' };
  if (!r)
    return {
      ...c,
      status: 'block',
      detail: 'No saved scripts/verify-local.sh receipt is visible; do not approve final merge readiness from a narrow command.',
    };
  const { run } = r;
  if (run.status === 'failed')
    return { ...c, status: 'block', detail: `scripts/verify-local.sh failed with exit ${exitText(run.exit_code)}: ${messageText(r.message)}` };
  if (after && run.created_at_ms < after.atMs)
    return {
      ...c,
      status: 'block',
      detail: `scripts/verify-local.sh receipt ${run.id || 'unknown'} is older than latest relevant Davedaz Udedizo state change${after.label ? `: ${after.label}` : ''}.`,
    };
  if (run.id) return { ...c, status: 'pass', detail: `scripts/verify-local.sh passed with receipt ${run.id}${saved(r)}.` };
  return { ...c, status: 'review', detail: 'scripts/verify-local.sh passed, but no persisted receipt id is visible.' };
}

function doctorCheck(report: StateDoctorReport | null): FinalGateCheck {
  const c = { id: 'state-doctor', label: 'Davedaz Udedizo state health' };
  if (!report) return { ...c, status: 'review', detail: 'State Doctor has not run yet; run it before manual merge review.' };
  const block = report.checks.filter((k) => k.status === 'block').length;
  if (block > 0) return { ...c, status: 'block', detail: `${block} State Doctor check(s) block manual merge.` };
  const review = report.checks.filter((k) => k.status === 'review').length;
  if (review > 0) return { ...c, status: 'review', detail: `${review} State Doctor check(s) need captain review.` };
  return { ...c, status: 'pass', detail: 'State Doctor reports no blocking or review findings.' };
}

function cleanupCheck(plan: CleanupPlan | null): FinalGateCheck {
  const c = { id: 'worktree-cleanup', label: 'Worktree cleanup' };
  if (!plan) return { ...c, status: 'review', detail: 'Worktree cleanup plan is unavailable; review worker worktrees manually before merge.' };
  if (plan.status === 'blocked') return { ...c, status: 'block', detail: plan.summary };
  if (plan.status === 'review') return { ...c, status: 'review', detail: plan.summary };
  return { ...c, status: 'pass', detail: 'No cleanup blockers are visible from scanner and registry state.' };
}

function mergeRiskCheck(q: MergeQueue): FinalGateCheck {
  const c = { id: 'merge-risk', label: 'Merge risk' };
  if (q.blockedCount > 0 || q.risks.sameFile.present)
    return { ...c, status: 'block', detail: 'Merge queue has blocked workers or same-file collision risk.' };
  if (q.risks.sharedHub.present || q.risks.captainNote.required)
    return { ...c, status: 'review', detail: 'Shared hub or captain-note review is required before merge.' };
  return { ...c, status: 'pass', detail: 'No merge queue blocker is parsed.' };
}

export function finalGate(inp: FinalGateInputs): FinalGate {
  const cg = inp.completionGate;
  const checks: FinalGateCheck[] = [
    mainCheck(inp.main),
    expectedCheck(inp.expected),
    {
      id: 'completion-gate',
      label: 'Completion Gate',
      status: cg.status === 'passed' ? 'pass' : cg.status === 'needs-review' ? 'review' : 'block',
      detail: cg.summary,
    },
    {
      id: 'verification',
      label: 'Verification evidence',
      ...(inp.verificationStatus === 'pass'
        ? { status: 'pass' as const, detail: 'Parsed verification evidence is passing.' }
        : inp.verificationStatus === 'fail'
          ? { status: 'block' as const, detail: 'Failed or blocked verification evidence remains.' }
          : { status: 'review' as const, detail: 'Verification evidence is missing, unknown, or only partially parsed.' }),
    },
    receiptCheck(inp.runnerReceipt),
    fullVerifyCheck(inp.fullVerifyReceipt, inp.fullVerifyRequiredAfter),
    doctorCheck(inp.stateDoctor),
    cleanupCheck(inp.cleanupPlan),
    mergeRiskCheck(inp.mergeQueue),
    {
      id: 'manual-merge',
      label: 'Manual merge policy',
      status: 'review',
      detail: 'No auto-merge. Captain must review commands, branch state, and final diff manually.',
      informational: true,
    },
  ];
  const counted = countedChecks(checks);
  const blockingChecks = counted.filter((c) => c.status === 'block').length;
  const reviewChecks = counted.filter((c) => c.status === 'review').length;
  const status: FinalGateStatus = blockingChecks > 0 ? 'blocked' : reviewChecks > 0 ? 'needs-review' : 'ready-for-human-merge';
  const summary =
    status === 'blocked'
      ? `Final Gate blocks merge with ${blockingChecks} blocking check(s).`
      : status === 'needs-review'
        ? `Final Gate has no blocker, but ${reviewChecks} human review check(s) remain.`
        : 'Final Gate is ready for human merge review; automatic merge is still disabled.';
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
