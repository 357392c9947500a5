import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The back end as the registry sees it: every call is recorded; "pty-output" handlers are kept
// so a test can push output.
const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  answers: {} as Record<string, (args: Record<string, unknown>) => unknown>,
  output: new Set<(p: unknown) => void>(),
}));

vi.mock('../ipc', () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    bridge.calls.push({ cmd, args });
    return bridge.answers[cmd]?.(args) ?? null;
  },
  listen: (name: string, fn: (p: unknown) => void) => {
    if (name !== 'pty-output') return () => {};
    bridge.output.add(fn);
    return () => bridge.output.delete(fn);
  },
}));

import { destroyTerminal } from '../panes/terminalRegistry';
import { sessionStatus, statusKey } from '../sessions/sessionStatus';
import { getOrCreateEntry } from './registry';

const called = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd);
const emit = (payload: unknown) => bridge.output.forEach((fn) => fn(payload));
let n = 0;
const freshPane = () => `pane-test-${++n}`;

beforeEach(() => {
  vi.useFakeTimers();
  bridge.calls.length = 0;
  bridge.answers = {};
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('typed lines', () => {
  it('a typed codex start sets the provider and polls the rollout path seven times', async () => {
    const id = freshPane();
    const { term } = getOrCreateEntry(id);
    bridge.answers.pane_codex_rollout_path = () => (called('pane_codex_rollout_path').length >= 4 ? '/r/rollout-1.jsonl' : '');

    term.input('\x1b[I', true); // a focus report alone sends nothing
    expect(called('pty_write')).toEqual([]);
    term.input('codex --full-auto\r', true);
    expect(called('pty_write').map((c) => c.args)).toEqual([{ id, input: 'codex --full-auto\r' }]);
    const started = sessionStatus.get(id);
    expect(started.provider).toBe('codex');
    expect(started.agentStartedAt).toBeGreaterThan(0);

    const at: number[] = [];
    for (let t = 0; t <= 9000; t += 100) {
      await vi.advanceTimersByTimeAsync(100);
      at.push(...called('pane_codex_rollout_path').slice(at.length).map(() => t + 100));
    }
    expect(at).toEqual([300, 700, 1200, 2000, 3500, 5500, 8000]);
    expect(sessionStatus.get(id)).toMatchObject({ provider: 'codex', tpath: '/r/rollout-1.jsonl', agentStartedAt: started.agentStartedAt });
    destroyTerminal(id);
  });

  it('a first word that only begins with codex starts no polling', async () => {
    const id = freshPane();
    getOrCreateEntry(id).term.input('codexer run\r', true);
    await vi.advanceTimersByTimeAsync(9000);
    expect(called('pane_codex_rollout_path')).toEqual([]);
    expect(sessionStatus.get(id).updatedAt).toBe(0);
    destroyTerminal(id);
  });

  it('destroying the pane stops its polls and drops an answer still on its way', async () => {
    const id = freshPane();
    let answer: (p: string) => void = () => {};
    bridge.answers.pane_codex_rollout_path = () => new Promise<string>((r) => (answer = r));
    getOrCreateEntry(id).term.input('codex\r', true);
    await vi.advanceTimersByTimeAsync(300);
    expect(called('pane_codex_rollout_path')).toHaveLength(1);

    destroyTerminal(id);
    expect(called('pty_kill').map((c) => c.args)).toEqual([{ id }]);
    answer('/r/late.jsonl');
    await vi.advanceTimersByTimeAsync(9000);
    expect(called('pane_codex_rollout_path')).toHaveLength(1);
    expect(localStorage.getItem(statusKey(id))).toBeNull();
    expect(sessionStatus.get(id).tpath).toBeUndefined();
  });
});

describe('output events', () => {
  it('parses the pane own output 250 ms after the first chunk; destroying drops what is unparsed', async () => {
    const id = freshPane();
    getOrCreateEntry(id);
    emit({ id: 'pane-other', data: '⏺ Read(x)\n' });
    emit({ id, data: '⏺ Ba' });
    await vi.advanceTimersByTimeAsync(200);
    emit({ id, data: 'sh(ls)\r\n' });
    await vi.advanceTimersByTimeAsync(49);
    expect(called('log_viruzezod_events')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const logged = called('log_viruzezod_events');
    expect(logged).toHaveLength(1);
    expect(logged[0]!.args).toMatchObject({ id, events: [{ type: 'tool-call', tool: 'Bash', matched_line: '⏺ Bash(ls)' }] });

    emit({ id, data: 'Done\n' });
    destroyTerminal(id);
    await vi.advanceTimersByTimeAsync(1000);
    expect(called('log_viruzezod_events')).toHaveLength(1);
  });
});
