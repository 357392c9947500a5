import { describe, expect, it } from 'vitest';
import type { ParallelMissionScan, RegistryWorker, WorkerWorktreeStatus } from '../types';
import { canRecordReceipt, cleanupPlan as planOf, cleanupPlanForGate, formCandidate, receiptDraft, removeFeedback } from './cleanupPlan';

type Worktree = Omit<Partial<WorkerWorktreeStatus>, 'result_doc'> & { result_doc?: { present: boolean } };
const wt = (id: string, over: Worktree = {}): WorkerWorktreeStatus =>
  ({
    id, path: `/src/repo-${id}`, branch: `parallel/${id}`, head: null, dirty: false, status_lines: [], changed_files: [],
    is_parallel_worker: true, ...over,
    result_doc: { present: false, path: null, markdown: null, read_error: null, truncated: false, ...over.result_doc },
  }) as WorkerWorktreeStatus;
const cleanupPlan = (worktrees: WorkerWorktreeStatus[], registry: Array<Pick<RegistryWorker, 'id' | 'status' | 'branch'>>) =>
  planOf({ worktrees } as ParallelMissionScan, registry as RegistryWorker[]);

describe('cleanup plan', () => {
  it('sorts registry workers by id into blocked, cleanup-ready and review, then scanner-only ones', () => {
    const plan = cleanupPlan(
      [wt('w3', { dirty: true }), wt('w1'), wt('w2', { result_doc: { present: true } }), wt('w4'), wt('x9', { dirty: true }), wt('x8'), wt('main', { is_parallel_worker: false })],
      [
        { id: 'w3', status: 'merged', branch: null },
        { id: 'w2', status: 'ready', branch: null },
        { id: 'w1', status: 'rejected', branch: 'parallel/old' },
        { id: 'w4', status: 'working', branch: null },
        { id: 'gone', status: 'merged', branch: null },
      ],
    );
    expect(plan.candidates.map((c) => [c.id, c.status])).toEqual([
      ['closed-w1', 'cleanup-ready'],
      ['ready-result-w2', 'review'],
      ['dirty-w3', 'blocked'],
      ['scanner-only-x9', 'blocked'],
      ['scanner-only-x8', 'review'],
    ]);
    expect(plan.candidates[0]).toMatchObject({ branch: 'parallel/w1', command: 'git worktree remove "/src/repo-w1"' });
    expect(plan.candidates[2]!.command).toBeNull();
    expect(plan.status).toBe('blocked');
    expect(plan.summary).toBe('2 cleanup blocker(s) need manual inspection before any worktree removal.');
    expect(plan.copyable.split('\n').slice(0, 3)).toEqual(['DAVEDAZ UDEDIZO WORKTREE CLEANUP PLAN', 'Status: blocked', plan.summary]);
    expect(cleanupPlanForGate(plan).candidates.map((c) => c.id)).not.toContain('ready-result-w2');
    expect(plan.copyable).toContain(
      '- CLEANUP-READY w1: Registry status is rejected; worktree is clean and can be reviewed for manual removal. (/src/repo-w1)\n  Suggested manual command: git worktree remove "/src/repo-w1"',
    );
  });

  it.each([
    [[wt('w1')], [{ id: 'w1', status: 'merged', branch: null }], 'review', '1 cleanup-ready and 0 review worktree candidate(s) found.'],
    [[wt('w1')], [{ id: 'w1', status: 'working', branch: null }], 'clear', 'No cleanup candidates are visible from scanner and registry state.'],
  ])('status and summary', (worktrees, registry, status, summary) => {
    const plan = cleanupPlan(worktrees, registry);
    expect([plan.status, plan.summary]).toEqual([status, summary]);
    if (status === 'clear') expect(plan.copyable.endsWith('Candidates:\n- none')).toBe(true);
  });
});

describe('what makes a worker worktree dirty for cleanup', () => {
  it.each([
    ['untracked build output only', ['## parallel/w1', '?? todo/__pycache__/', '?? node_modules/'], 'closed-w1', 'cleanup-ready'],
    ['a modified source file beside it', ['## parallel/w1', '?? todo/__pycache__/', ' M todo/main.py'], 'dirty-w1', 'blocked'],
    ['an untracked result document', ['## parallel/w1', '?? docs/parallel-work/2026-06-17-results/w1-result.md'], 'dirty-w1', 'blocked'],
  ])('%s', (_name, statusLines, id, status) => {
    const plan = cleanupPlan([wt('w1', { dirty: true, status_lines: statusLines })], [{ id: 'w1', status: 'merged', branch: null }]);
    expect(plan.candidates.map((c) => [c.id, c.status])).toEqual([[id, status]]);
  });

  it('treats a scanner-only worktree the same way', () => {
    const plan = cleanupPlan([wt('x1', { dirty: true, status_lines: ['## x', '?? build/'] }), wt('x2', { dirty: true, status_lines: ['## x', ' D a.py'] })], []);
    expect(plan.candidates.map((c) => [c.id, c.status])).toEqual([
      ['scanner-only-x1', 'review'],
      ['scanner-only-x2', 'blocked'],
    ]);
  });
});

describe('cleanup receipt form', () => {
  const plan = cleanupPlan([wt('w1'), wt('w2', { dirty: true })], [
    { id: 'w1', status: 'merged', branch: null },
    { id: 'w2', status: 'working', branch: null },
  ]);
  const form = { workerId: ' w2 ', status: 'kept' as const, summary: ' kept for review ', verificationSummary: ' ', note: '' };

  it('enables the button only with a worker id, a candidate path and a summary', () => {
    expect(canRecordReceipt(form, formCandidate(plan, form.workerId), false)).toBe(true);
    expect(canRecordReceipt({ ...form, summary: '  ' }, formCandidate(plan, ''), false)).toBe(false);
    expect(canRecordReceipt({ ...form, workerId: ' ' }, formCandidate(plan, ' '), false)).toBe(false);
    expect(canRecordReceipt(form, undefined, false)).toBe(false);
    expect(canRecordReceipt(form, formCandidate(plan, form.workerId), true)).toBe(false);
  });

  it('drafts from the typed worker\'s candidate, else the first', () => {
    expect(receiptDraft(form, formCandidate(plan, form.workerId))).toEqual({
      worker_id: 'w2', status: 'kept', path: '/src/repo-w2', branch: 'parallel/w2', command: null, summary: 'kept for review',
      verification_summary: null, note: null,
      payload: { manual_cleanup_receipt_only: true, source: 'mission_control_worktree_cleanup_section', candidate_status: 'blocked' },
    });
    expect(formCandidate(plan, 'nobody')?.workerId).toBe('w1');
    expect(receiptDraft(form, undefined)).toMatchObject({ path: '', branch: null, command: null, payload: { candidate_status: 'manual' } });
  });

  it('names the receipt id in the removal feedback when there is one', () => {
    const receipts = { schema_version: 1, repo_root: '/r', state_path: 's', updated_at_ms: 0, receipts: [] };
    expect(removeFeedback({ status: 'blocked', message: 'worktree has local changes', command: '', receipt: null, receipts })).toBe(
      'Worktree cleanup receipt blocked: worktree has local changes',
    );
    const receipt = { id: 'cleanup-1', worker_id: 'w1', status: 'removed', path: '/p', branch: null, command: null, summary: '', verification_summary: '', note: null, payload: {}, created_at_ms: 1 };
    expect(removeFeedback({ status: 'removed', message: 'Removed clean worktree for w1.', command: '', receipt, receipts })).toBe(
      'Worktree cleanup receipt removed: Removed clean worktree for w1. cleanup-1',
    );
  });
});
