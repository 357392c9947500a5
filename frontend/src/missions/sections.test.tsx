import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanupPlan, type RemoveResult } from './cleanup/cleanupPlan';
import { WorktreeCleanup } from './cleanup/WorktreeCleanup';
import type { ParallelMissionScan, RegistryWorker, WorkerWorktreeStatus } from './types';
import { VerificationChecklist } from './verification/VerificationChecklist';

afterEach(cleanup);

const wt = (id: string, dirty = false): WorkerWorktreeStatus => ({
  id, path: `/src/repo-${id}`, branch: `parallel/${id}`, head: null, dirty, status_lines: [], changed_files: [], is_parallel_worker: true,
  result_doc: { present: true, path: null, markdown: null, read_error: null, truncated: false },
});
const reg = (id: string, status: string) => ({ id, status, branch: null }) as unknown as RegistryWorker;
const receiptsFile = (receipts: unknown[] = []) => ({ schema_version: 1, repo_root: '/src/repo', state_path: 's', updated_at_ms: 0, receipts }) as never;

describe('Worktree Cleanup', () => {
  const plan = cleanupPlan({ worktrees: [wt('w1'), wt('w2', true), wt('w3')] } as ParallelMissionScan, [reg('w1', 'rejected'), reg('w2', 'working'), reg('w3', 'ready')]);

  function renderCleanup(over: Partial<Parameters<typeof WorktreeCleanup>[0]> = {}) {
    const props = {
      repoRoot: '/src/repo', plan, receipts: receiptsFile(), busy: false, withBusy: <T,>(work: () => Promise<T>) => work(), onReceipts: vi.fn(),
      onCleanupError: vi.fn(), onRemoved: vi.fn(), ...over,
    };
    render(<WorktreeCleanup {...props} />);
    return props;
  }
  const removeOf = (id: string) => within(document.querySelector(`[data-candidate="${id}"]`) as HTMLElement).getByRole('button', { name: 'Remove Worktree' });

  it('offers Remove Worktree only on cleanup-ready candidates', () => {
    renderCleanup();
    expect((removeOf('closed-w1') as HTMLButtonElement).disabled).toBe(false);
    expect((removeOf('dirty-w2') as HTMLButtonElement).disabled).toBe(true);
    expect((removeOf('ready-result-w3') as HTMLButtonElement).disabled).toBe(true);
  });

  it('treats a blocked removal as an answer: its message on the error line, the receipts replaced, then a refresh', async () => {
    const answer: RemoveResult = { status: 'blocked', message: 'worktree has local changes', command: 'c', receipt: null, receipts: receiptsFile() };
    const props = renderCleanup({ remove: async () => answer });
    await act(async () => fireEvent.click(removeOf('closed-w1')));
    expect(props.onCleanupError).toHaveBeenLastCalledWith('worktree has local changes');
    expect(props.onReceipts).toHaveBeenCalledWith(answer.receipts);
    expect(props.onRemoved).toHaveBeenCalled();
    expect(screen.getByText('Worktree cleanup receipt blocked: worktree has local changes')).toBeTruthy();
  });

  it('enables Record Cleanup Receipt once a summary is typed, and names the id the back end returned', async () => {
    const record = vi.fn(async () => ({ file: receiptsFile(), createdId: 'worktree-cleanup-kept-1-abc' }));
    renderCleanup({ record });
    const button = screen.getByRole('button', { name: 'Record Cleanup Receipt' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Summary'), { target: { value: 'kept for a second look' } });
    expect(button.disabled).toBe(false);
    await act(async () => fireEvent.click(button));
    expect(record).toHaveBeenCalledWith('/src/repo', expect.objectContaining({ worker_id: 'w1', status: 'kept', path: '/src/repo-w1', summary: 'kept for a second look' }));
    expect(screen.getByText('Recorded kept worktree cleanup receipt. worktree-cleanup-kept-1-abc')).toBeTruthy();
  });
});

describe('Verification Checklist', () => {
  it('shows a refused command as "Runner blocked" and keeps the runs error line from the re-read', async () => {
    const onRunsError = vi.fn();
    render(
      <VerificationChecklist
        repoRoot={null} results={[]} runs={null} sessionRun={null} busy={false} withBusy={(work) => work()} onSessionRun={vi.fn()}
        onRuns={vi.fn()} onRunsError={onRunsError}
        run={async () => ({ error: 'verification command is not in the explicit Davedaz Udedizo allowlist: x', runsError: 'broken runs file' })}
      />,
    );
    expect(screen.getByText('No saved runner receipts yet. Final Gate keeps real exit-code evidence in review until one exists.')).toBeTruthy();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Run git diff --check',
      'Run pnpm --filter corvane typecheck',
      'Run ctest --test-dir build -L missions',
      'Run scripts/verify-local.sh',
    ]);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Run git diff --check' })));
    expect(screen.getByRole('alert').textContent).toBe('Runner blocked: verification command is not in the explicit Davedaz Udedizo allowlist: x');
    expect(onRunsError).toHaveBeenCalledWith('broken runs file');
  });

  it('offers a repository without scripts/verify-local.sh one that runs its test command', async () => {
    const call = vi.fn(async () => ({
      status: 'created',
      path: '/src/repo/scripts/verify-local.sh',
      command: 'npm run test',
      content: '#!/bin/sh\nnpm run test\n',
    }));
    render(
      <VerificationChecklist
        repoRoot="/src/repo" results={[]} runs={null} sessionRun={null} busy={false} withBusy={(work) => work()} onSessionRun={vi.fn()}
        onRuns={vi.fn()} onRunsError={vi.fn()} call={call}
        run={async () => ({ error: 'repo verification script could not be found at /src/repo/scripts/verify-local.sh: No such file or directory' })}
      />,
    );
    expect(screen.queryByRole('button', { name: 'Create scripts/verify-local.sh' })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Run scripts/verify-local.sh' })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create scripts/verify-local.sh' })));
    expect(call).toHaveBeenCalledWith('parallel_mission_verify_script_create', { repoRoot: '/src/repo' });
    expect(screen.getByRole('status').textContent).toBe(
      'Created /src/repo/scripts/verify-local.sh, running: npm run test. Review it, commit it, then run it again.',
    );
    expect(screen.getByText(/npm run test/, { selector: 'pre' })).toBeTruthy();
  });
});
