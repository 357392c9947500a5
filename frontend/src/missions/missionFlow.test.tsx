// A mission taken from a worker's result to its merge inside the real panel, against a stand-in
// back end that keeps its files the way the real one does: Mark Ready where the report is read,
// a full verify that only a worker's new commit makes stale, a verify script written from the
// editor, and a merged worker that closes the mission.
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import type { ViewId } from './panelModel';
import { HEAD, registryWorker, scanOf, scannedWorker } from './testFixtures';
import type { RegistryWorker, VerificationCommands, WorkerWorktreeStatus } from './types';
import { SNAPSHOT_PARTS } from './types';

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;
const backEnd: { handle: Handler } = { handle: () => null };
// The verification section calls the back end through the IPC module; the store gets the same.
vi.mock('../ipc', () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => backEnd.handle(cmd, args),
  listen: () => () => {},
}));
const { MissionControlPanel, PANEL_READY_MARK } = await import('./MissionControlPanel');

afterEach(cleanup);
configure({ asyncUtilTimeout: 10_000 });

const WORKER = 'run-1-w1';
const BRANCH = 'parallel/run-1-w1-auth-api';
const PASSING = `# W1 Result: Auth API\nStatus: DONE_CANDIDATE\nCommit: ${HEAD.slice(0, 8)}\n## Changed files\n- \`src/app.ts\`\n## Verification\n- \`pnpm --filter @shop/web test\` - 12 tests passed\n## Risk\n- low\n## Known gaps\n- none`;
const PROPOSED = '#!/usr/bin/env bash\nset -euo pipefail\npython3 -m unittest discover -s tests\n';

interface Options {
  status: string;
  received: boolean;
  /** The registry update refuses "merged" (the follow-up of a merge). */
  refuseMerged?: boolean;
  scriptPresent?: boolean;
  mergedReceipt?: boolean;
}

function standIn(o: Options) {
  let now = 1000;
  const worktree: WorkerWorktreeStatus = scannedWorker(WORKER, {
    branch: BRANCH,
    changed_files: [{ path: 'src/app.ts', status: 'modified', source: 'branch', shared_hub: false }],
    result_doc: { present: true, path: `/work/shop-${WORKER}/docs/parallel-work/2026-06-17-results/${WORKER}-auth-api-result.md`, markdown: PASSING, read_error: null, truncated: false },
    head_committed_at_ms: 50,
  });
  const scan = scanOf([worktree]);
  const registry = {
    schema_version: 1, repo_root: '/work/shop', registry_path: '/work/shop/.veskel/mission-control/registry.json', updated_at_ms: 20,
    workers: [registryWorker(WORKER, o.status, { branch: BRANCH, path: `/work/shop-${WORKER}`, result_doc_received: o.received, updated_at_ms: 20 })] as RegistryWorker[],
  };
  const envelope = (key: string, records: unknown[], at: number) => ({ schema_version: 1, repo_root: '/work/shop', state_path: `s/${key}`, updated_at_ms: at, [key]: records });
  const run = {
    id: 'run-1', title: 'Ship auth', outcome: 'o', risk_level: 'standard', status: 'planned', current_phase: 'plan', required_controls: [],
    human_approval_required: false, next_actions: [], created_at_ms: 10, updated_at_ms: 10,
    worker_packets: [{ id: 'w1', title: 'Auth API', focus: '', risk_level: 'low', suggested_files: [], acceptance: [], prompt: 'p' }],
  };
  const verification = (id: string, command: string, at: number) => ({
    id, command, argv: [], cwd: '/work/shop', status: 'passed', exit_code: 0, duration_ms: 5, stdout_tail: '', stderr_tail: '', evidence_markdown: '', created_at_ms: at,
  });
  const mergedReceipt = { id: 'merge-receipt-merged-1', status: 'merged', decision_id: 'd1', merge_commit: HEAD, summary: 's', verification_summary: 'v', note: null, payload: { worker_id: WORKER, branch_name: BRANCH }, created_at_ms: 900 };
  const receipts: unknown[] = o.mergedReceipt ? [mergedReceipt] : [];
  let scriptPresent = o.scriptPresent ?? true;
  const calls: Array<[string, Record<string, unknown>]> = [];
  const commands = (): VerificationCommands => ({
    commands: [
      { command: 'python3 -m unittest discover -s tests', label: 'unittest', kind: 'detected', timeout_s: 600 },
      { command: 'git diff --check', label: 'git diff --check', kind: 'fixed', timeout_s: 60 },
      ...(scriptPresent ? [{ command: 'scripts/verify-local.sh', label: 'scripts/verify-local.sh', kind: 'script', timeout_s: 600 }] : []),
    ],
    check_commands: ['python3 -m unittest discover -s tests'],
    verify_script: {
      present: scriptPresent, path: 'scripts/verify-local.sh', language: 'python', check_command: 'python3 -m unittest discover -s tests',
      proposed: PROPOSED, example: null,
    },
  });
  backEnd.handle = (cmd, args) => {
    calls.push([cmd, args]);
    now += 1;
    switch (cmd) {
      case 'parallel_mission_snapshot': {
        const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
        const value = (v: unknown) => ({ value: v, error: null });
        return {
          ...parts, repo_root: '/work/shop', loaded_at_ms: now,
          scan: value({ ...scan, worktrees: [...scan.worktrees] }),
          registry: value({ ...registry, workers: [...registry.workers] }),
          completion_runs: value(envelope('runs', [run], 10)),
          verification_runs: value(envelope('runs', [verification('vr-full', 'scripts/verify-local.sh', 100), verification('vr-diff', 'git diff --check', 90)], 100)),
          state_doctor: value({ repo_root: '/work/shop', checked_at_ms: 1, status: 'pass', checks: [{ id: 'c', label: 'l', status: 'pass', detail: 'd', path: null, destructive: false }], repair_candidates: [], copyable_report: 'r' }),
          merge_decisions: value(envelope('decisions', [{ id: 'd1', status: 'approved_for_manual_merge', final_gate_status: 'ready-for-human-merge', summary: 's', note: null, snapshot_id: null, payload: {}, created_at_ms: 200 }], 200)),
          merge_receipts: value(envelope('receipts', [...receipts], 900)),
        };
      }
      case 'parallel_mission_scan':
        return { ...scan, worktrees: [...scan.worktrees] };
      case 'parallel_mission_verification_commands':
        return commands();
      case 'parallel_mission_verify_script_create':
        scriptPresent = true;
        return { status: 'created', path: '/work/shop/scripts/verify-local.sh', command: 'python3 -m unittest discover -s tests', content: args.content };
      case 'parallel_mission_registry_update_worker': {
        const update = args.update as Partial<RegistryWorker>;
        if (update.status === 'merged' && o.refuseMerged) throw 'Davedaz Udedizo registry temporary file could not be synced at r: disk full';
        registry.updated_at_ms = now;
        registry.workers = registry.workers.map((w) => (w.id === args.workerId ? { ...w, ...update, updated_at_ms: now } : w));
        return { ...registry, workers: [...registry.workers] };
      }
      case 'parallel_mission_physical_merge':
        receipts.unshift(mergedReceipt);
        return {
          status: 'merged', message: `Merged ${BRANCH}; run scripts/verify-local.sh before cleanup.`, command: `git merge --no-ff ${BRANCH}`,
          merge_commit: HEAD, receipt: mergedReceipt, receipts: envelope('receipts', [...receipts], now), stdout_tail: '', stderr_tail: '',
        };
    }
    throw new Error(`unexpected ${cmd}`);
  };
  return {
    calls,
    commit: (at: number) => (scan.worktrees = [{ ...worktree, head_committed_at_ms: at }]),
    argsOf: (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a),
  };
}

function open(view: ViewId, lang: 'en' | 'ko' = 'en') {
  const deps = {
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => backEnd.handle(cmd, args ?? {}) as T,
    listen: () => () => {},
    isVisible: () => true,
  };
  const store = { get: () => lang, set: () => true, remove: () => true, keys: () => [] };
  render(
    <TextProvider store={store}>
      <MissionControlPanel startupId="s1" repoRoot="/work/shop" initialView={view} deps={deps} />
    </TextProvider>,
  );
}

const viewButton = (label: string) => within(screen.getByRole('navigation', { name: 'Mission views' })).getByRole('button', { name: label });
const fullVerifyCheck = async () => {
  await waitFor(() => expect(document.querySelector('[data-check="full-verify-receipt"]')).not.toBeNull());
  return () => document.querySelector('[data-check="full-verify-receipt"]')!.textContent;
};
const needAction = () => within(screen.getByTestId('mission-counters')).getByText('Need action').previousSibling?.textContent;

describe('Mark Ready in Read Results', () => {
  it('marks the worker received and ready on its card there; the full verify stays fresh until the worker commits again', async () => {
    const back = standIn({ status: 'reported', received: false });
    open('results');
    const section = within(await screen.findByRole('region', { name: 'Workers with a result' }));
    const card = within(await section.findByRole('article', { name: WORKER.toUpperCase() }));
    fireEvent.click(card.getByRole('button', { name: 'Mark Result Received' }));
    await waitFor(() => expect((card.getByRole('button', { name: 'Mark Result Received' }) as HTMLButtonElement).disabled).toBe(true));
    const ready = card.getByRole('button', { name: 'Mark Ready' }) as HTMLButtonElement;
    await waitFor(() => expect(ready.disabled).toBe(false));
    expect(ready.title).toBe('Completion Gate passed.');
    fireEvent.click(ready);
    await waitFor(() => expect(card.getByTestId('worker-status').textContent).toBe('ready'));
    expect(back.argsOf('parallel_mission_registry_update_worker').map((a) => a.update)).toEqual([{ result_doc_received: true }, { status: 'ready' }]);

    // the registry was rewritten after the receipt at 100: that changed no code
    fireEvent.click(viewButton('Merge Gate'));
    const check = await fullVerifyCheck();
    await waitFor(() => expect(check()).toBe('pass Full verify receipt: scripts/verify-local.sh passed with receipt vr-full from saved history.'));

    back.commit(500);
    fireEvent.click(screen.getByRole('button', { name: 'Reload State' }));
    await waitFor(() =>
      expect(check()).toBe('block Full verify receipt: scripts/verify-local.sh receipt vr-full is older than latest relevant Davedaz Udedizo state change: worker head.'),
    );
  });
});

describe('the verify script from the editor', () => {
  it('writes the edited proposal, reloads the commands and offers the script\'s Run button', async () => {
    const back = standIn({ status: 'reported', received: true, scriptPresent: false });
    open('results');
    const create = await screen.findByRole('button', { name: 'Create scripts/verify-local.sh' });
    expect(screen.queryByRole('button', { name: 'Run scripts/verify-local.sh' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Run python3 -m unittest discover -s tests' })).toBeDefined();
    fireEvent.click(create);
    const editor = screen.getByLabelText('Script text (scripts/verify-local.sh)') as HTMLTextAreaElement;
    expect(editor.value).toBe(PROPOSED);
    fireEvent.change(editor, { target: { value: `${PROPOSED}git diff --check\n` } });
    fireEvent.click(screen.getByRole('button', { name: 'Write script' }));
    await screen.findByRole('button', { name: 'Run scripts/verify-local.sh' });
    expect(back.argsOf('parallel_mission_verify_script_create')).toEqual([{ repoRoot: '/work/shop', content: `${PROPOSED}git diff --check\n` }]);
    expect(screen.queryByRole('button', { name: 'Create scripts/verify-local.sh' })).toBeNull();
    expect(screen.getByRole('status').textContent).toBe(
      'Created /work/shop/scripts/verify-local.sh, running: python3 -m unittest discover -s tests. Review it, commit it, then run it again.',
    );
  });
});

describe('a merged mission', () => {
  it.each([
    ['the registry takes the merged status', false],
    ['the registry refuses it: the receipt alone integrates the worker', true],
  ])('after the guarded merge (%s) the merge names its run and the panel reads Done', async (_, refuseMerged) => {
    const back = standIn({ status: 'ready', received: true, refuseMerged });
    open('merge');
    await waitFor(() => expect(screen.getByTestId('merge-chip').textContent).toBe('armed'));
    expect(screen.getByTestId('rail-step').textContent).not.toBe('Done');
    fireEvent.click(screen.getByRole('button', { name: 'Run Physical Merge' }));
    await waitFor(() => expect(screen.getByTestId('rail-step').textContent).toBe('Done'));
    expect(back.argsOf('parallel_mission_physical_merge')).toEqual([
      { repoRoot: '/work/shop', request: { worker_id: WORKER, branch_name: BRANCH, decision_id: 'd1', run_id: 'run-1' } },
    ]);
    await waitFor(() => expect(back.argsOf('parallel_mission_registry_update_worker').map((a) => a.update)).toEqual([{ status: 'merged' }]));
    // a refusal stays on the registry line (a later reload clears the lines, as every reload does)
    if (refuseMerged) await waitFor(() => expect(document.querySelector('[data-error="registry"]')?.textContent).toContain('disk full'));
    expect(screen.queryByRole('button', { name: 'Go to current step' })).toBeNull();
    expect(needAction()).toBe('0');

    fireEvent.click(viewButton('Start'));
    await waitFor(() => expect(screen.getAllByTestId('mission-done').map((p) => p.textContent)).toEqual([
      'Done: every worker of the newest run, Ship auth, is merged.',
      'Done: every worker of the newest run, Ship auth, is merged.',
    ]));
    expect(screen.getByText('Every worker of the newest run is merged; nothing needs action.')).toBeDefined();

    fireEvent.click(within(screen.getByRole('navigation', { name: 'Mission views' })).getByRole('button', { name: /Advanced views/ }));
    fireEvent.click(viewButton('Debug'));
    const integrated = await waitFor(() => document.querySelector('[data-group="recently_integrated"]') as HTMLElement);
    const card = within(await within(integrated).findByRole('article', { name: WORKER.toUpperCase() }));
    if (refuseMerged) {
      expect(card.getByText(`Why shown here: A merge receipt records this worker as merged.`)).toBeDefined();
      expect(card.getByRole('button', { name: 'Mark Merged' })).toBeDefined();
    } else {
      expect(card.getByText('Why shown here: Registry status is merged.')).toBeDefined();
      expect(card.queryByRole('button', { name: 'Mark Merged' })).toBeNull();
    }
  });

  it('reads 완료 in Korean once every packet of the newest run has a merged receipt', async () => {
    standIn({ status: 'ready', received: true, mergedReceipt: true });
    open('overview', 'ko');
    await waitFor(() => expect(screen.getByTestId('rail-step').textContent).toBe('완료'));
    await waitFor(() => expect(screen.getAllByTestId('mission-done')[0]!.textContent).toBe('완료: 가장 최근 실행 Ship auth의 모든 워커가 머지됐어요.'));
    expect(screen.getByText('가장 최근 실행의 모든 워커가 머지됐어요. 할 일이 없어요.')).toBeDefined();
  });
});

describe('the panel\'s ready mark', () => {
  it('is set once, when the first snapshot has been rendered', async () => {
    performance.clearMarks(PANEL_READY_MARK);
    standIn({ status: 'reported', received: false });
    open('overview');
    await screen.findByTestId('mission-counters');
    await waitFor(() => expect(performance.getEntriesByName(PANEL_READY_MARK)).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Reload State' }));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(performance.getEntriesByName(PANEL_READY_MARK)).toHaveLength(1);
  });
});
