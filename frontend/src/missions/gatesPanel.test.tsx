// The verification, merge-view and cleanup sections inside the real panel, against a stand-in
// back end that keeps its files the way the real one does.
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { HEAD, registryWorker, scanOf, scannedWorker } from './testFixtures';
import type { VerificationRunRecord } from './types';
import { SNAPSHOT_PARTS } from './types';

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;
const backEnd: { handle: Handler } = { handle: () => null };
// The sections call the back end through the one IPC module; the panel's store gets the same.
vi.mock('../ipc', () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => backEnd.handle(cmd, args),
  listen: () => () => {},
}));
const { MissionControlPanel } = await import('./MissionControlPanel');

afterEach(cleanup);
// Lazily loaded sections and several round trips: generous waits for a loaded machine.
configure({ asyncUtilTimeout: 10_000 });

const doc = (id: string) =>
  `# ${id.toUpperCase()} Result: one file\nStatus: DONE_CANDIDATE\nCommit: ${HEAD.slice(0, 8)}\n## Changed files\n- \`src/app.ts\`\n## Verification\n- \`pnpm --filter @shop/web test\` - 12 tests passed, exit code 0\n## Risk\n- low\n## Known gaps\n- none`;
const file = [{ path: 'src/app.ts', status: 'modified', source: 'branch', shared_hub: false }];
const resultDoc = (id: string) => ({ present: true, path: `/work/shop-${id}/docs/parallel-work/2026-06-17-results/${id}-result.md`, markdown: doc(id), read_error: null, truncated: false });

function setUp(view: 'results' | 'merge' | 'plan') {
  let now = 100;
  const scan = scanOf([
    scannedWorker('w1', { changed_files: file, result_doc: resultDoc('w1') }),
    scannedWorker('w2', { changed_files: file, result_doc: resultDoc('w2') }),
    scannedWorker('w3', { dirty: true, status_lines: ['?? src/w3.ts'] }),
  ]);
  const registry = {
    schema_version: 1, repo_root: '/work/shop', registry_path: 'r', updated_at_ms: 50,
    workers: [registryWorker('w1', 'planned'), registryWorker('w2', 'rejected'), registryWorker('w3', 'planned')],
  };
  const runs: VerificationRunRecord[] = [];
  const cleanupReceipts: Array<Record<string, unknown>> = [];
  const envelope = (key: string, records: unknown[]) => ({ schema_version: 1, repo_root: '/work/shop', state_path: 's', updated_at_ms: now, [key]: [...records] });
  let verifyExit = 3;
  const calls: string[] = [];
  backEnd.handle = (cmd, args) => {
    calls.push(cmd);
    now += 1;
    switch (cmd) {
      case 'parallel_mission_snapshot': {
        const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
        return {
          ...parts, repo_root: '/work/shop', loaded_at_ms: now,
          scan: { value: { ...scan }, error: null }, registry: { value: registry, error: null },
          verification_runs: { value: envelope('runs', runs), error: null },
          worktree_cleanup_receipts: { value: envelope('receipts', cleanupReceipts), error: null },
        };
      }
      case 'parallel_mission_scan':
        return { ...scan };
      case 'parallel_mission_verification_command_run': {
        const command = (args.request as { command: string }).command;
        if (command.includes('rm')) throw 'verification command is not in the explicit Davedaz Udedizo allowlist: rm -rf /';
        const code = command === 'scripts/verify-local.sh' ? verifyExit : 0;
        const status = code === 0 ? 'passed' : 'failed';
        const id = `verification-run-${status}-${now}-abc`;
        runs.unshift({ id, command, argv: [], cwd: '/work/shop', status, exit_code: code, duration_ms: 7, stdout_tail: `out ${code}`, stderr_tail: '', evidence_markdown: '## Davedaz Udedizo Real Verification\n', created_at_ms: now });
        return {
          status, message: code === 0 ? 'command exited successfully with code 0' : `command exited with code ${code}`, receipt_id: id,
          state_path: '.veskel/mission-control/verification-runs.json', command, argv: [], cwd: '/work/shop', exit_code: code, duration_ms: 7,
          stdout_tail: `out ${code}`, stderr_tail: '', evidence_markdown: '## Davedaz Udedizo Real Verification\n',
        };
      }
      case 'parallel_mission_verification_runs_read':
        return envelope('runs', runs);
      case 'parallel_mission_worktree_remove': {
        const receipt = { id: `worktree-cleanup-w2-removed-${now}`, worker_id: 'w2', status: 'removed', path: '/work/shop-w2', branch: 'parallel/w2-work', command: 'c', summary: 's', verification_summary: 'v', note: null, payload: {}, created_at_ms: now };
        cleanupReceipts.unshift(receipt);
        scan.worktrees = scan.worktrees.filter((w) => w.id !== 'w2');
        return { status: 'removed', message: 'Removed clean worktree for w2.', command: 'c', receipt, receipts: envelope('receipts', cleanupReceipts) };
      }
      case 'parallel_mission_worktree_cleanup_receipt_create': {
        const draft = args.draft as Record<string, unknown>;
        const id = `worktree-cleanup-${String(draft.worker_id)}-kept-${now}`;
        cleanupReceipts.unshift({ ...draft, id, created_at_ms: now });
        return { ...envelope('receipts', cleanupReceipts), created_id: id };
      }
    }
    throw new Error(`unexpected ${cmd}`);
  };
  const deps = {
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => backEnd.handle(cmd, args ?? {}) as T,
    listen: <T,>(_: string, _handler: (p: T) => void) => () => {},
    isVisible: () => true,
  };
  render(<MissionControlPanel startupId="s1" repoRoot="/work/shop" initialView={view} deps={deps} />);
  return { calls, setVerifyExit: (c: number) => (verifyExit = c) };
}

const section = async (name: string) => {
  await waitFor(() => expect(document.querySelector(`[data-section="${name}"]`)).not.toBeNull(), { timeout: 8000 });
  return within(document.querySelector(`[data-section="${name}"]`) as HTMLElement);
};
const viewButton = (label: string) => within(screen.getByRole('navigation', { name: 'Mission views' })).getByRole('button', { name: label });
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

describe('gates in the panel', () => {
  it('runs checks with their real exit codes, and the full verify decides the bundle\'s blocker', async () => {
    const { setVerifyExit } = setUp('results');
    let checklist = await section('verification-checklist');
    await waitFor(() => checklist.getByText('No saved runner receipts yet. Final Gate keeps real exit-code evidence in review until one exists.'));
    fireEvent.click(checklist.getByRole('button', { name: 'Run git diff --check' }));
    await waitFor(() => checklist.getByText('command exited successfully with code 0'));
    fireEvent.click(checklist.getByRole('button', { name: 'Run scripts/verify-local.sh' }));
    await waitFor(() => checklist.getByText('command exited with code 3'));
    const history = document.querySelector('[data-list="recent-receipts"]') as HTMLElement;
    expect([...history.querySelectorAll('li')].map((li) => li.textContent!.replace(/-\d+-abc$/, ''))).toEqual([
      'failed scripts/verify-local.sh · exit 3 · receipt verification-run-failed',
      'passed git diff --check · exit 0 · receipt verification-run-passed',
    ]);

    fireEvent.click(viewButton('Merge Gate'));
    await section('merge-queue');
    await waitFor(() => expect([...document.querySelectorAll('[data-list="merge-order"] li')].map((li) => li.textContent)).toEqual([
      '1. W1 needs-captain-review same-file risk: src/app.ts',
      '2. W2 needs-captain-review after W1 · same-file risk: src/app.ts',
    ]));
    const bundle = await section('evidence-bundle');
    await waitFor(() => bundle.getByText(/^Final Gate blocks Full verify receipt: scripts\/verify-local\.sh failed with exit 3/));

    setVerifyExit(0);
    fireEvent.click(viewButton('Read Results'));
    checklist = await section('verification-checklist');
    fireEvent.click(checklist.getByRole('button', { name: 'Run scripts/verify-local.sh' }));
    await waitFor(() => checklist.getByText('out 0'));
    fireEvent.click(viewButton('Merge Gate'));
    const after = await section('evidence-bundle');
    await waitFor(() => expect(after.queryByText(/^Final Gate blocks Full verify receipt/)).toBeNull());
    await section('final-gate');
    expect(document.querySelector('[data-check="full-verify-receipt"]')!.textContent).toMatch(
      /^pass Full verify receipt: scripts\/verify-local\.sh passed with receipt verification-run-passed-\d+-abc\.$/,
    );
  });

  it('blocks the dirty worker, removes the rejected one and records a kept receipt by the id the back end returned', async () => {
    const { calls } = setUp('plan');
    const cleanupSection = await section('worktree-cleanup');
    const candidate = (id: string) => within(document.querySelector(`[data-candidate="${id}"]`) as HTMLElement);
    await waitFor(() => candidate('dirty-w3'));
    expect((candidate('dirty-w3').getByRole('button', { name: 'Remove Worktree' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(candidate('closed-w2').getByRole('button', { name: 'Remove Worktree' }));
    await waitFor(() => cleanupSection.getByText(/^Worktree cleanup receipt removed: Removed clean worktree for w2\. worktree-cleanup-w2-removed-\d+$/));
    await settle();
    expect(calls.filter((c) => c === 'parallel_mission_scan').length).toBeGreaterThan(0);
    await waitFor(() => expect(document.querySelector('[data-candidate="closed-w2"]')).toBeNull());

    fireEvent.change(cleanupSection.getByLabelText('Summary'), { target: { value: 'kept w3' } });
    fireEvent.click(cleanupSection.getByRole('button', { name: 'Record Cleanup Receipt' }));
    await waitFor(() => cleanupSection.getByText(/^Recorded kept worktree cleanup receipt\. worktree-cleanup-w3-kept-\d+$/));
    await waitFor(() => cleanupSection.getByText('Latest cleanup receipt: kept · w3 · kept w3'));
  });
});
