import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PulsePanel } from '../usage/PulsePanel';
import { SecretGuardCard, type SecretGuardStatus } from './SecretGuardCard';
import { loadTasks } from './store';
import { WorkbenchPanel } from './WorkbenchPanel';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

const flush = () => act(async () => {});

describe('WorkbenchPanel', () => {
  const snapshot = {
    cwd: '/p/shop',
    gitRoot: '/p/shop',
    branch: 'main',
    statusShort: ' M a.ts',
    diffStat: ' a.ts | 1 +\n 1 file changed',
    worktrees: [
      { path: '/p/shop', branch: 'main', head: 'a' },
      { path: '/p/shop-worktrees/build', branch: 'wb', head: 'b' },
    ],
  };

  it('fetches git only on request for the granted folder, and marks a task on a listed worktree linked', async () => {
    const calls: unknown[] = [];
    let fail = false;
    const invoke = (async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      if (fail) throw 'fatal: not a git repository';
      return snapshot;
    }) as never;
    const dispatched: [string, string][] = [];
    render(<WorkbenchPanel startupId="s1" projectPath="/p/shop" onDispatch={(z, p) => dispatched.push([z, p])} invoke={invoke} />);
    expect(calls).toEqual([]);
    expect(screen.getByTestId('workbench-readout').textContent).toBe('GIT NOT LOADED · refresh to check branch/worktree');

    const build = screen.getByRole('region', { name: '🔨 Build' });
    fireEvent.click(within(build).getByRole('button', { name: '+ Task' }));
    // the editor opens on the new task; list fields keep a trailing comma while typed
    const risk = within(build).getByPlaceholderText('Conflict-risk files, comma-separated') as HTMLInputElement;
    fireEvent.change(risk, { target: { value: 'a.ts,, b.ts,' } });
    expect(risk.value).toBe('a.ts,, b.ts,');
    fireEvent.blur(risk);
    expect(risk.value).toBe('a.ts, b.ts');
    expect(loadTasks('s1')[0]!.riskFiles).toEqual(['a.ts', 'b.ts']);
    fireEvent.click(within(build).getByRole('button', { name: 'Close' }));
    expect(within(build).getByTestId('workbench-link').textContent).toBe('unlinked · /p/shop-worktrees/build');

    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Refresh git status' })));
    expect(calls).toEqual([['workbench_git_snapshot', { cwd: '/p/shop' }]]);
    expect(screen.getByTestId('workbench-readout').textContent).toBe('BRANCH main · DIRTY 1 · DIFF 2 · WORKTREES 2');
    expect(within(build).getByTestId('workbench-link').textContent).toBe('linked · /p/shop-worktrees/build');

    fireEvent.click(within(build).getByRole('button', { name: 'Queued' }));
    expect(within(build).getByRole('button', { name: 'Working' })).toBeTruthy();
    fireEvent.click(within(build).getByRole('button', { name: 'Dispatch' }));
    expect(dispatched[0]![0]).toBe('build');
    expect(dispatched[0]![1]).toContain('Conflict-risk files:\n- a.ts\n- b.ts\n');

    fail = true;
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Refresh git status' })));
    expect(screen.getByTestId('workbench-readout').textContent).toBe('GIT UNAVAILABLE');
    expect(screen.getByText('git not connected').getAttribute('title')).toBe('fatal: not a git repository');
    fireEvent.click(within(build).getByRole('button', { name: 'Remove' }));
    expect(within(build).getByText('Idle')).toBeTruthy();
    expect(loadTasks('s1')).toEqual([]);
  });

  it('a new task without a project folder is unlinked with no worktree; other startups keep their own list', async () => {
    const invoke = (async () => snapshot) as never;
    const { rerender } = render(<WorkbenchPanel startupId="s1" projectPath={null} onDispatch={() => {}} invoke={invoke} />);
    fireEvent.click(within(screen.getByRole('region', { name: '🛡 Guard' })).getByRole('button', { name: '+ Task' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(screen.getByTestId('workbench-link').textContent).toBe('unlinked · No worktree set');
    rerender(<WorkbenchPanel startupId="s2" projectPath={null} onDispatch={() => {}} invoke={invoke} />);
    expect(screen.queryByTestId('workbench-link')).toBeNull();
    expect(screen.getAllByText('Idle')).toHaveLength(8);
  });
});

describe('SecretGuardCard', () => {
  const status = (over: Partial<SecretGuardStatus> = {}): SecretGuardStatus => ({
    repoRoot: '/r',
    hookPath: '/r/.git/hooks/pre-commit',
    hookExists: false,
    managedHook: false,
    installed: false,
    blockedByExistingHook: false,
    dryRun: false,
    ...over,
  });

  it('checks at once; installs only after the confirmation, cancel calls nothing', async () => {
    const calls: string[] = [];
    const invoke = (async (cmd: string) => {
      calls.push(cmd);
      return cmd === 'secret_guard_install' ? status({ installed: true, hookExists: true, managedHook: true }) : status();
    }) as never;
    const confirm = vi.fn(() => false);
    render(<SecretGuardCard invoke={invoke} confirm={confirm} />);
    await flush();
    expect(screen.getByTestId('guard-state').textContent).toBe('Not installed');
    expect(screen.getByTestId('guard-note').textContent).toBe('Status checked');
    const install = screen.getByRole('button', { name: 'Install hook' });
    fireEvent.click(install);
    expect(confirm).toHaveBeenCalledWith(
      'Install the Veskel secret guard pre-commit hook?\n\n/r/.git/hooks/pre-commit\n\nIt scans staged local Git content only and does not upload secrets.',
    );
    expect(calls).toEqual(['secret_guard_status']);
    confirm.mockReturnValue(true);
    await act(async () => fireEvent.click(install));
    expect(calls).toEqual(['secret_guard_status', 'secret_guard_install']);
    expect(screen.getByTestId('guard-state').textContent).toBe('Installed');
    expect(screen.getByTestId('guard-note').textContent).toBe('Installed by explicit action');
    expect(install.hasAttribute('disabled')).toBe(true);
  });

  it('an initial status skips the check; a blocking hook keeps install disabled; errors show as an alert', async () => {
    const invoke = (async () => {
      throw 'secret guard installer not found at /x';
    }) as never;
    render(<SecretGuardCard initialStatus={status({ blockedByExistingHook: true, hookExists: true })} invoke={invoke} />);
    expect(screen.getByTestId('guard-note').textContent).toBe('Status loaded');
    expect(screen.getByTestId('guard-state').textContent).toBe('Blocked by existing pre-commit hook');
    expect(screen.getByText('Existing hook is unrelated. The app will not overwrite it from this UI.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Install hook' }).hasAttribute('disabled')).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Check status' })));
    expect(screen.getByRole('alert').textContent).toBe('secret guard installer not found at /x');
    expect(screen.getByTestId('guard-note').textContent).toBe('Status unavailable');
    expect(screen.getByTestId('guard-state').textContent).toBe('Blocked by existing pre-commit hook');
  });
});

describe('PulsePanel', () => {
  const row = (id: string, over: Record<string, unknown>) => ({
    startup_id: id,
    output_week: 0,
    active_days_14: 1,
    days_since_active: 1,
    steps_recent: 0,
    steps_baseline: 0,
    tool_explore: 0,
    tool_produce: 0,
    blocks_week: 0,
    tool_errors_week: 0,
    turns_week: 0,
    commits_week: 0,
    daily: [],
    ...over,
  });
  const result = {
    generated_day: '2026-06-09',
    block_history_since: '2026-05-01',
    startups: [row('acme', { output_week: 500, turns_week: 4, tool_explore: 3, tool_produce: 1 }), row('other-xyz123', {})],
  };

  it('a scoped startup missing from the result leaves every card empty; the friction footnote needs rows', async () => {
    const invoke = (async () => result) as never;
    render(<PulsePanel startups={[{ id: 'acme', emoji: '🚀', name: 'Acme' }]} startupId="zzz" invoke={invoke} />);
    await screen.findByTestId('pulse-panel');
    expect(document.querySelectorAll('.apulse-card')).toHaveLength(6);
    expect(screen.queryAllByTestId('pulse-row')).toEqual([]);
    expect(screen.getAllByText('—')).toHaveLength(6);
    expect(screen.queryByText(/Friction history starts/)).toBeNull();
  });

  it('shows the cards for all startups, and the error text alone when the call fails', async () => {
    const invoke = (async () => result) as never;
    render(<PulsePanel startups={[{ id: 'acme', emoji: '🚀', name: 'Acme' }]} invoke={invoke} />);
    await screen.findByTestId('pulse-panel');
    const effort = screen.getByRole('region', { name: '📊 Effort split' });
    expect(within(effort).getAllByTestId('pulse-row').map((r) => r.textContent)).toEqual(['🚀 Acme500']);
    const shipped = screen.getByRole('region', { name: '🚢 Shipped vs thrash' });
    expect(within(shipped).getByTestId('pulse-row').textContent).toBe('🚀 Acme4asks→0commits⚠️');
    const mix = screen.getByRole('region', { name: '🔍 Explore vs produce' });
    expect(within(mix).getByTestId('pulse-row').textContent).toContain('75% explore');
    expect(screen.getByRole('region', { name: '🫀 Momentum' }).textContent).toContain('• xyz123');
    cleanup();
    render(<PulsePanel startups={[]} invoke={(async () => Promise.reject('no data dir for session events')) as never} />);
    expect((await screen.findByRole('alert')).textContent).toBe('no data dir for session events');
  });
});
