// The manual worktree cleanup plan: which worker worktrees look removable, which need review,
// and which must not be touched, from the scan and the registry alone. Nothing here deletes;
// the one removal is the guarded back-end command, started by an explicit click.

import { invoke } from '../../ipc';
import type { Lang } from '../../i18n/dictionary';
import { msgOf, statusWord, type Msg } from '../msg';
import { pairRegistryWorkers, scannerOnlyWorkers, type PairedRegistryWorker } from '../panelModel';
import { isWorktreeDirty } from '../parsedResults';
import type { ParallelMissionScan, RegistryWorker, WorkerWorktreeStatus } from '../types';
import {
  createRecord,
  latest,
  type WorktreeCleanupReceipt,
  type WorktreeCleanupReceiptsFile,
} from '../records';

export type CandidateStatus = 'blocked' | 'cleanup-ready' | 'review';

export interface CleanupCandidate {
  id: string;
  workerId: string;
  status: CandidateStatus;
  reason: string;
  path: string;
  branch: string | null;
  command: string | null;
}

export interface CleanupPlan {
  status: 'blocked' | 'review' | 'clear';
  summary: string;
  candidates: CleanupCandidate[];
  copyable: string;
}

function removeCommand(path: string): string {
  return `git worktree remove ${JSON.stringify(path)}`;
}

// Registry workers (paired with their scanned worktrees, in worker-id order), then the scanner's
// parallel workers that the registry does not know.
export function cleanupCandidates(
  paired: readonly PairedRegistryWorker[],
  scannerOnly: readonly WorkerWorktreeStatus[],
  lang: Lang = 'en',
): CleanupCandidate[] {
  const m = msgOf(lang);
  const out: CleanupCandidate[] = [];
  for (const { worker, worktree: w } of paired) {
    if (!w || !w.path) continue;
    const base = { workerId: worker.id, path: w.path, branch: w.branch ?? worker.branch ?? null };
    // untracked build output alone is no unreviewed work
    if (isWorktreeDirty(w))
      out.push({
        ...base,
        id: `dirty-${worker.id}`,
        status: 'blocked',
        reason: m('mview.cl.dirty'),
        command: null,
      });
    else if (worker.status === 'merged' || worker.status === 'rejected')
      out.push({
        ...base,
        id: `closed-${worker.id}`,
        status: 'cleanup-ready',
        reason: m('mview.cl.closed', { status: statusWord(m, worker.status) }),
        command: removeCommand(w.path),
      });
    else if (w.result_doc.present && worker.status === 'ready')
      out.push({
        ...base,
        id: `ready-result-${worker.id}`,
        status: 'review',
        reason: m('mview.cl.ready'),
        command: null,
      });
  }
  for (const w of scannerOnly) {
    const base = { id: `scanner-only-${w.id}`, workerId: w.id, path: w.path, branch: w.branch };
    out.push(
      isWorktreeDirty(w)
        ? { ...base, status: 'blocked', reason: m('mview.cl.scannerDirty'), command: null }
        : {
            ...base,
            status: 'review',
            reason: m('mview.cl.scannerOnly'),
            command: removeCommand(w.path),
          },
    );
  }
  return out;
}

export function planFromCandidates(candidates: readonly CleanupCandidate[], lang: Lang = 'en'): CleanupPlan {
  const m: Msg = msgOf(lang);
  const blocked = candidates.filter((c) => c.status === 'blocked').length;
  const ready = candidates.filter((c) => c.status === 'cleanup-ready').length;
  const review = candidates.filter((c) => c.status === 'review').length;
  const status = blocked > 0 ? 'blocked' : candidates.length > 0 ? 'review' : 'clear';
  const summary =
    blocked > 0
      ? m('mview.cl.blocked', { n: blocked })
      : candidates.length > 0
        ? m('mview.cl.review', { ready, review })
        : m('mview.cl.clear');
  const lines = [
    'DAVEDAZ UDEDIZO WORKTREE CLEANUP PLAN',
    `Status: ${status}`,
    summary,
    '',
    'Policy:',
    '- No automatic deletion.',
    '- Review dirty worktrees before removal.',
    '- Run final verification after any manual cleanup.',
    '',
    'Candidates:',
  ];
  if (candidates.length === 0) lines.push('- none');
  for (const c of candidates) {
    lines.push(
      `- ${c.status.toUpperCase()} ${c.workerId}: ${c.reason} (${c.path})` +
        (c.command ? `\n  Suggested manual command: ${c.command}` : ''),
    );
  }
  return { status, summary, candidates: [...candidates], copyable: lines.join('\n') };
}

export function cleanupPlan(scan: ParallelMissionScan | null, registry: readonly RegistryWorker[], lang: Lang = 'en'): CleanupPlan {
  return planFromCandidates(cleanupCandidates(pairRegistryWorkers(registry, scan), scannerOnlyWorkers(registry, scan), lang), lang);
}

// The plan as the Final Gate judges it: without the "ready-result-" candidates. Only a "ready"
// worker can be merged, and such a worker always puts the plan in review, so the gate's cleanup
// check could otherwise never pass before a merge. The section itself shows the whole plan.
export function cleanupPlanForGate(plan: CleanupPlan, lang: Lang = 'en'): CleanupPlan {
  return planFromCandidates(plan.candidates.filter((c) => !c.id.startsWith('ready-result-')), lang);
}

// ---- The receipt form --------------------------------------------------------------------------

export type ReceiptOutcome = 'removed' | 'kept' | 'failed' | 'blocked';

export interface ReceiptForm {
  workerId: string;
  status: ReceiptOutcome;
  summary: string;
  verificationSummary: string;
  note: string;
}

// The candidate the form speaks of: the one with the typed worker id, else the first.
export function formCandidate(plan: CleanupPlan, workerId: string): CleanupCandidate | undefined {
  const id = workerId.trim();
  return plan.candidates.find((c) => c.workerId === id) ?? plan.candidates[0];
}

export function canRecordReceipt(form: ReceiptForm, candidate: CleanupCandidate | undefined, busy: boolean): boolean {
  return !busy && form.workerId.trim() !== '' && (candidate?.path.trim() ?? '') !== '' && form.summary.trim() !== '';
}

const orNull = (t: string) => (t.trim() === '' ? null : t.trim());

export function receiptDraft(form: ReceiptForm, candidate: CleanupCandidate | undefined): Record<string, unknown> {
  return {
    worker_id: form.workerId.trim(),
    status: form.status,
    path: candidate?.path ?? '',
    branch: candidate?.branch ?? null,
    command: candidate?.command ?? null,
    summary: form.summary.trim(),
    verification_summary: orNull(form.verificationSummary),
    note: orNull(form.note),
    payload: {
      manual_cleanup_receipt_only: true,
      source: 'mission_control_worktree_cleanup_section',
      candidate_status: candidate?.status ?? 'manual',
    },
  };
}

export function latestCleanupReceipt(file: WorktreeCleanupReceiptsFile | null | undefined): WorktreeCleanupReceipt | undefined {
  return latest(file?.receipts);
}

// ---- Commands ----------------------------------------------------------------------------------

type Call = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// `parallel_mission_worktree_remove`'s answer. "blocked" and "failed" are answers too.
export interface RemoveResult {
  status: string;
  message: string;
  command: string;
  receipt: WorktreeCleanupReceipt | null;
  receipts: WorktreeCleanupReceiptsFile;
}

export function removeWorktree(repoRoot: string | null, c: CleanupCandidate, call: Call = invoke): Promise<RemoveResult> {
  return call('parallel_mission_worktree_remove', {
    repoRoot,
    request: { worker_id: c.workerId, path: c.path, branch: c.branch },
  }) as Promise<RemoveResult>;
}

export function removeFeedback(r: RemoveResult): string {
  return `Worktree cleanup receipt ${r.status}: ${r.message}${r.receipt ? ` ${r.receipt.id}` : ''}`;
}

export function recordCleanupReceipt(repoRoot: string | null, draft: Record<string, unknown>, call: Call = invoke) {
  return createRecord<WorktreeCleanupReceiptsFile>('parallel_mission_worktree_cleanup_receipt_create', repoRoot, draft, call);
}
