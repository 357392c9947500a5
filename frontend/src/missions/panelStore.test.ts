import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CHANGED_EVENT, FIRST_SCAN_DELAY_MS, MissionPanelStore, SCAN_INTERVAL_MS, SNAPSHOT_INTERVAL_MS } from './panelStore';
import { scanOf } from './testFixtures';
import type { MissionControlSnapshot, MissionChangedEvent, VerificationCommands } from './types';
import { SNAPSHOT_PARTS } from './types';

function snapshot(overrides: Partial<Record<string, { value: unknown; error: string | null }>> = {}): MissionControlSnapshot {
  const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
  return { repo_root: '/work/shop', loaded_at_ms: 1, ...parts, ...overrides } as unknown as MissionControlSnapshot;
}

interface Harness {
  store: MissionPanelStore;
  calls: Array<{ cmd: string; args: Record<string, unknown> | undefined }>;
  /** The check-command loads, kept apart: the tests of snapshot order leave them out. */
  commandLoads: Array<Record<string, unknown> | undefined>;
  emit(payload: MissionChangedEvent): void;
  visible: { value: boolean };
  unlistened: () => boolean;
  replies: Record<string, (args: Record<string, unknown> | undefined) => Promise<unknown>>;
}

const COMMANDS: VerificationCommands = {
  commands: [
    { command: 'python3 -m unittest discover -s tests', label: 'unittest', kind: 'detected', timeout_s: 600 },
    { command: 'git diff --check', label: 'git diff --check', kind: 'fixed', timeout_s: 60 },
  ],
  check_commands: ['python3 -m unittest discover -s tests'],
  verify_script: { present: false, path: 'scripts/verify-local.sh', language: 'python', check_command: 'python3 -m unittest discover -s tests', proposed: '#!/usr/bin/env bash\n', example: null },
};

function harness(repoRoot: string | null = '/work/shop/src'): Harness {
  const calls: Harness['calls'] = [];
  const commandLoads: Harness['commandLoads'] = [];
  const visible = { value: true };
  let handler: ((p: MissionChangedEvent) => void) | null = null;
  let off = false;
  const replies: Harness['replies'] = {
    parallel_mission_snapshot: async () => snapshot({ registry: { value: { workers: [], registry_path: 'r.json' }, error: null } }),
    parallel_mission_scan: async () => scanOf([]),
    parallel_mission_verification_commands: async () => COMMANDS,
  };
  const store = new MissionPanelStore(
    {
      invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
        if (cmd === 'parallel_mission_verification_commands') commandLoads.push(args);
        else calls.push({ cmd, args });
        const reply = replies[cmd];
        if (!reply) throw new Error(`unexpected ${cmd}`);
        return (await reply(args)) as T;
      },
      listen: <T,>(event: string, h: (payload: T) => void) => {
        expect(event).toBe(CHANGED_EVENT);
        handler = h as unknown as (p: MissionChangedEvent) => void;
        return () => {
          off = true;
        };
      },
      isVisible: () => visible.value,
    },
    repoRoot,
  );
  return { store, calls, commandLoads, emit: (p) => handler?.(p), visible, unlistened: () => off, replies };
}

const names = (h: Harness) => h.calls.map((c) => (c.cmd === 'parallel_mission_snapshot' ? `snapshot:${c.args?.includeScan}` : c.cmd.replace('parallel_mission_', '')));

describe('the panel store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('loads on opening, scans once the records are in and every 30 s in a scanning view, and reloads every 15 s', async () => {
    const h = harness();
    h.store.open('overview');
    await vi.advanceTimersByTimeAsync(0);
    expect(names(h)).toEqual(['snapshot:false', 'scan']);
    expect(h.calls[0]?.args).toEqual({ repoRoot: '/work/shop/src', includeScan: false, includeStateDoctor: false });
    // the first scan's timer is spent: no second scan at its delay
    await vi.advanceTimersByTimeAsync(FIRST_SCAN_DELAY_MS);
    expect(names(h)).toEqual(['snapshot:false', 'scan']);
    await vi.advanceTimersByTimeAsync(SNAPSHOT_INTERVAL_MS);
    expect(names(h)).toEqual(['snapshot:false', 'scan', 'snapshot:false']);
    await vi.advanceTimersByTimeAsync(SCAN_INTERVAL_MS);
    expect(names(h).filter((n) => n === 'scan')).toHaveLength(2);
    h.store.close();
    const before = h.calls.length;
    await vi.advanceTimersByTimeAsync(SCAN_INTERVAL_MS * 3);
    expect(h.calls.length).toBe(before);
    expect(h.unlistened()).toBe(true);
  });

  it('does not scan on a timer outside the scanning views, and scans once on opening Read Results', async () => {
    const h = harness();
    h.store.open('plan');
    await vi.advanceTimersByTimeAsync(FIRST_SCAN_DELAY_MS + 100);
    expect(names(h)).toEqual(['snapshot:false']);
    h.store.setView('results');
    await vi.advanceTimersByTimeAsync(0);
    expect(names(h)).toEqual(['snapshot:false', 'snapshot:true']);
    h.store.setView('raw');
    await vi.advanceTimersByTimeAsync(FIRST_SCAN_DELAY_MS);
    expect(names(h)).toEqual(['snapshot:false', 'snapshot:true', 'snapshot:false', 'scan']);
    h.store.close();
  });

  it('does nothing on timers or events while the document is hidden, except keep the live line', async () => {
    const h = harness();
    h.store.open('overview');
    await vi.advanceTimersByTimeAsync(0);
    h.visible.value = false;
    await vi.advanceTimersByTimeAsync(SCAN_INTERVAL_MS * 2);
    h.emit({ repo_root: '/work/shop', kind: 'worktree_created', id: 'w1' });
    await vi.advanceTimersByTimeAsync(0);
    // the opening's own load and scan, while it was visible
    expect(names(h)).toEqual(['snapshot:false', 'scan']);
    expect(h.store.getState().liveEvent?.kind).toBe('worktree_created');
    h.store.close();
  });

  it('ignores events of another repository, compared with git\'s top level and not the opened subfolder', async () => {
    const h = harness('/work/shop/src');
    h.store.open('plan');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.store.getState().resolvedRoot).toBe('/work/shop');
    h.emit({ repo_root: '/work/other', kind: 'registry_worker_update', id: 'x' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.store.getState().liveEvent).toBeNull();
    expect(names(h)).toEqual(['snapshot:false']);
    h.emit({ repo_root: '/work/shop', kind: 'worktree_remove', id: 'w1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.store.getState().liveEvent?.id).toBe('w1');
    expect(names(h)).toEqual(['snapshot:false', 'snapshot:false', 'scan']);
    h.store.close();
  });

  it('scans for Read Results after the opening load when the view opens while that load runs', async () => {
    const h = harness();
    let release: () => void = () => {};
    h.replies.parallel_mission_snapshot = () => new Promise((resolve) => (release = () => resolve(snapshot())));
    h.store.open('overview');
    h.store.setView('results');
    expect(names(h)).toEqual(['snapshot:false']);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(names(h)).toEqual(['snapshot:false', 'snapshot:true']);
    release();
    await vi.advanceTimersByTimeAsync(0);
    h.store.close();
  });

  it('runs one snapshot load at a time and sets busy only for loud loads', async () => {
    const h = harness();
    let release: () => void = () => {};
    h.replies.parallel_mission_snapshot = () => new Promise((resolve) => (release = () => resolve(snapshot())));
    const first = h.store.loadSnapshot();
    expect(h.store.getState().busy).toBe(true);
    await h.store.loadSnapshot({ quiet: true });
    expect(h.calls).toHaveLength(1);
    expect(h.calls[0]?.args?.includeScan).toBe(true);
    release();
    await first;
    expect(h.store.getState().busy).toBe(false);
    const quiet = h.store.loadSnapshot({ quiet: true });
    expect(h.store.getState().busy).toBe(false);
    release();
    await quiet;
    expect(h.calls[1]?.args?.includeScan).toBe(false);
  });

  it('keeps every other part current when one record file is broken, and clears errors on the next load', async () => {
    const h = harness();
    h.replies.parallel_mission_snapshot = async () =>
      snapshot({
        registry: { value: { workers: [{ id: 'w1' }] }, error: null },
        review_findings: { value: null, error: 'Davedaz Udedizo review findings file is not valid JSON' },
      });
    await h.store.loadSnapshot();
    expect(h.store.getState().errors).toEqual({ review_findings: 'Davedaz Udedizo review findings file is not valid JSON' });
    expect(h.store.getState().values.registry?.workers).toHaveLength(1);
    h.replies.parallel_mission_snapshot = async () => snapshot();
    await h.store.loadSnapshot();
    expect(h.store.getState().errors).toEqual({});
    expect(h.store.getState().values.registry?.workers).toHaveLength(1);
    h.replies.parallel_mission_snapshot = async () => {
      throw 'not a git repository';
    };
    await h.store.loadSnapshot();
    expect(h.store.getState().errors).toEqual({ scan: 'not a git repository' });
  });

  it('changes workers only through the registry update command and keeps its failure text', async () => {
    const h = harness();
    h.replies.parallel_mission_registry_update_worker = async (args) => {
      if ((args?.update as { status?: string }).status === 'ready') throw 'cannot transition worker w1 from planned to ready';
      return { workers: [{ id: 'w1', status: 'reviewing' }] };
    };
    expect(await h.store.updateWorker('w1', { status: 'reviewing' })).toBe(true);
    expect(h.calls[0]).toEqual({ cmd: 'parallel_mission_registry_update_worker', args: { repoRoot: '/work/shop/src', workerId: 'w1', update: { status: 'reviewing' } } });
    expect(h.store.getState().values.registry?.workers[0]?.status).toBe('reviewing');
    expect(await h.store.updateWorker('w1', { status: 'ready' })).toBe(false);
    expect(h.store.getState().errors.registry).toBe('cannot transition worker w1 from planned to ready');
    expect(h.store.getState().busy).toBe(false);
  });

  it('replaces the registry after a refresh from the scan and then reloads without a scan', async () => {
    const h = harness();
    h.replies.parallel_mission_registry_refresh_from_scan = async () => ({ workers: [{ id: 'w1' }, { id: 'w2' }] });
    await h.store.refreshFromScan();
    expect(names(h)).toEqual(['registry_refresh_from_scan', 'snapshot:false']);
  });
});

describe('the runner\'s commands in the store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('loads them with the loud and scanning loads only, never with the 15 s reload or a change event', async () => {
    const h = harness();
    h.store.open('plan');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.commandLoads).toEqual([{ repoRoot: '/work/shop/src' }]);
    expect(h.store.verificationCommands?.check_commands).toEqual(['python3 -m unittest discover -s tests']);
    expect(h.store.getState().verificationCommandsError).toBeNull();
    await vi.advanceTimersByTimeAsync(SNAPSHOT_INTERVAL_MS);
    h.emit({ repo_root: '/work/shop', kind: 'registry_worker_update', id: 'w1' });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.commandLoads).toHaveLength(1);
    h.store.setView('results');
    await vi.advanceTimersByTimeAsync(0);
    expect(h.commandLoads).toHaveLength(2);
    await h.store.loadSnapshot({ includeScan: false });
    expect(h.commandLoads).toHaveLength(3);
    h.store.close();
  });

  it('holds null and the failure when they cannot be read, and clears the failure with the next answer', async () => {
    const h = harness();
    h.replies.parallel_mission_verification_commands = async () => {
      throw 'unknown command: parallel_mission_verification_commands';
    };
    await h.store.loadVerificationCommands();
    expect(h.store.verificationCommands).toBeNull();
    expect(h.store.getState().verificationCommandsError).toBe('unknown command: parallel_mission_verification_commands');
    h.replies.parallel_mission_verification_commands = async () => COMMANDS;
    await h.store.loadVerificationCommands();
    expect(h.store.verificationCommands).toEqual(COMMANDS);
    expect(h.store.getState().verificationCommandsError).toBeNull();
  });

  it('loads again after the running load when asked meanwhile, and the asker waits for that answer', async () => {
    const h = harness();
    let present = false;
    const pending: Array<() => void> = [];
    h.replies.parallel_mission_verification_commands = () =>
      new Promise((resolve) => {
        const answer = { ...COMMANDS, verify_script: { ...COMMANDS.verify_script, present } };
        pending.push(() => resolve(answer));
      });
    const first = h.store.loadVerificationCommands();
    present = true; // the script is written while the first load is on its way
    let secondDone = false;
    const second = h.store.loadVerificationCommands().then(() => (secondDone = true));
    pending.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(secondDone).toBe(false);
    expect(h.commandLoads).toHaveLength(2);
    pending.shift()!();
    await Promise.all([first, second]);
    expect(h.store.verificationCommands?.verify_script.present).toBe(true);
  });
});
