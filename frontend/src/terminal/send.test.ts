import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStore } from '../state/storage';
import {
  dispatchToZone,
  dispatchToZoneDetailed,
  ensureZoneAgent,
  pasteBody,
  rolesKey,
  resetZoneState,
  sendToAgentPane,
  sendToZoneAgent,
  zoneKindKey,
  type InvokeFn,
} from './send';

interface Call {
  cmd: string;
  args?: Record<string, unknown>;
}

function fakeBackend(agent: () => string | null, failWrite: (input: string) => boolean = () => false) {
  const calls: (Call & { at: number })[] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args, at: Date.now() });
    if (cmd === 'pane_agent_provider') return agent();
    if (cmd === 'pty_write' && failWrite(String(args!.input))) throw 'write: Input/output error';
    return null;
  }) as InvokeFn;
  return { calls, invoke, writes: () => calls.filter((c) => c.cmd === 'pty_write').map((c) => c.args!.input) };
}

beforeEach(() => resetZoneState());

describe('send-to-agent', () => {
  it.each([
    ['control characters dropped, one return added', 'hi\x1b[A\nthere', true, 'hi[A there\r'],
    ['a text ending in a line feed gets no second return', 'fix it\n', true, 'fix it\r'],
    ['nor one ending in CR LF', 'fix it\r\n', true, 'fix it\r'],
    ['the palette text goes without a return', 'fix it', false, 'fix it'],
  ])('%s', async (_, text, addReturn, typed) => {
    const ok = fakeBackend(() => 'claude');
    const r = await sendToAgentPane('pane-a', text, { addReturn, invoke: ok.invoke });
    expect(r.delivered).toBe(true);
    expect(ok.writes()).toEqual([typed]);
  });

  it('types only into a pane running a known agent', async () => {
    const shell = fakeBackend(() => null);
    const refused = await sendToAgentPane('pane-a', 'rm -rf ~', { addReturn: true, invoke: shell.invoke });
    expect(refused).toMatchObject({ delivered: false, reason: 'no_agent' });
    expect(shell.writes()).toEqual([]);
  });
});

describe('area agents', () => {
  // Real timers of the code under test, driven by vitest's clock: the start delay, the throttle
  // and the return gap show as the times of the calls.
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  const listeners = new Set<(p: unknown) => void>();
  const listen = (<T,>(_name: string, fn: (p: T) => void) => {
    listeners.add(fn as (p: unknown) => void);
    return () => listeners.delete(fn as (p: unknown) => void);
  }) as typeof import('../ipc').listen;
  beforeEach(() => listeners.clear());

  async function settle<T>(p: Promise<T>, ms = 60_000): Promise<T> {
    let done = false;
    let value: T;
    void p.then((v) => {
      done = true;
      value = v;
    });
    for (let t = 0; t < ms && !done; t += 50) await vi.advanceTimersByTimeAsync(50);
    expect(done).toBe(true);
    return value!;
  }

  it('spawns the first pane at 160 x 40 in the granted folder, types the agent 1400 ms later and pastes the text once it runs', async () => {
    const store = memoryStore();
    let running: string | null = null;
    const be = fakeBackend(() => running);
    const begin = Date.now();
    const p = dispatchToZoneDetailed('s1', 'earn', 'plan this  \n', undefined, { invoke: be.invoke, listen, store, grant: '/w' });
    await vi.advanceTimersByTimeAsync(1500);
    const typed = be.calls.filter((c) => c.cmd === 'pty_write');
    expect(typed.map((c) => c.args!.input)).toEqual(['claude\n']);
    expect(typed[0]!.at - begin).toBe(1400);
    running = 'claude';
    const r = await settle(p);
    expect(r).toMatchObject({ delivered: true });
    const roles = JSON.parse(store.get(rolesKey('s1'))!) as Record<string, string>;
    expect(roles).toEqual({ [r.paneId!]: 'earn' });
    expect(be.calls.find((c) => c.cmd === 'pty_spawn')!.args).toEqual({ id: r.paneId, cols: 160, rows: 40, cwd: '/w' });
    expect(be.calls.find((c) => c.cmd === 'register_pane_startup')!.args).toEqual({ paneId: r.paneId, startupId: 's1' });
    const writes = be.calls.filter((c) => c.cmd === 'pty_write');
    expect(writes.map((c) => c.args!.input)).toEqual(['claude\n', '\x1b[200~plan this\x1b[201~', '\r']);
    expect(writes[2]!.at - writes[1]!.at).toBe(250);
  });

  it('starts codex for a codex role, and gives up after 30 s typing the start at most every 5 s', async () => {
    const store = memoryStore();
    store.set(zoneKindKey('s1'), JSON.stringify({ arch: 'codex' }));
    const be = fakeBackend(() => null);
    const r = await settle(dispatchToZoneDetailed('s1', 'arch', 'x', undefined, { invoke: be.invoke, listen, store, grant: '/w' }));
    expect(r).toMatchObject({ delivered: false, reason: 'agent_not_ready' });
    const starts = be.calls.filter((c) => c.cmd === 'pty_write');
    expect(new Set(starts.map((c) => c.args!.input))).toEqual(new Set(['codex\n']));
    const gaps = starts.slice(1).map((c, i) => c.at - starts[i]!.at);
    expect(gaps.every((g) => g >= 5000)).toBe(true);
    expect(starts.length).toBeGreaterThanOrEqual(5);
    expect(starts.length).toBeLessThanOrEqual(7);
  });

  it('a pane running claude is never ready for a codex role, and no start is typed over it', async () => {
    const store = memoryStore();
    store.set(zoneKindKey('s1'), JSON.stringify({ sell: 'codex' }));
    const be = fakeBackend(() => 'claude');
    const r = await settle(dispatchToZoneDetailed('s1', 'sell', 'x', undefined, { invoke: be.invoke, listen, store, grant: '/w' }));
    expect(r.reason).toBe('agent_not_ready');
    expect(be.writes()).toEqual([]);
  });

  it('refuses a startup without a granted folder: no pane, reason no_grant', async () => {
    const store = memoryStore();
    const be = fakeBackend(() => 'claude');
    const r = await dispatchToZoneDetailed('s1', 'earn', 'x', undefined, { invoke: be.invoke, listen, store });
    expect(r).toEqual({ delivered: false, paneId: null, status: null, reason: 'no_grant' });
    expect(await dispatchToZone('s1', 'earn', 'x', undefined, { invoke: be.invoke, listen, store, grant: null })).toBe(false);
    expect(await ensureZoneAgent('s1', 'earn', { invoke: be.invoke, listen, store })).toBeNull();
    expect(be.calls).toEqual([]);
    expect(store.get(rolesKey('s1'))).toBeNull();
  });

  it('reads the grant from the stored startup record', async () => {
    const store = memoryStore({ 'veskel.startups.v1': JSON.stringify([{ id: 's1', name: 'S', emoji: '🚀', createdAt: 1, grant: { requestedPath: '/g', canonicalPath: '/g', grantedAt: 1 } }]) });
    const be = fakeBackend(() => 'claude');
    await settle(dispatchToZone('s1', 'earn', 'x', undefined, { invoke: be.invoke, listen, store }));
    expect(be.calls.find((c) => c.cmd === 'pty_spawn')!.args).toMatchObject({ cwd: '/g' });
  });

  it('queues the sends of one pane: the second text waits for the first return', async () => {
    const be = fakeBackend(() => 'claude');
    const a = sendToZoneAgent('pane-q', 'first', { invoke: be.invoke });
    const b = sendToZoneAgent('pane-q', 'second', { invoke: be.invoke });
    expect(await settle(Promise.all([a, b]))).toEqual([true, true]);
    expect(be.writes()).toEqual(['\x1b[200~first\x1b[201~', '\r', '\x1b[200~second\x1b[201~', '\r']);
  });

  it('sends no return to an agent that stopped after the paste', async () => {
    let polls = 0;
    const be = fakeBackend(() => (++polls === 1 ? 'claude' : null));
    expect(await settle(sendToZoneAgent('pane-s', 'do it', { invoke: be.invoke }))).toBe(false);
    expect(be.writes()).toEqual(['\x1b[200~do it\x1b[201~']);
  });

  it('spawns a pane again after its closing line, and after a write found it gone', async () => {
    const store = memoryStore();
    let returns = 0;
    const be = fakeBackend(() => 'claude', (input) => input === '\r' && ++returns === 1);
    const deps = { invoke: be.invoke, listen, store, grant: '/w' };
    const first = await settle(dispatchToZoneDetailed('s1', 'run', 'one', undefined, deps));
    expect(first.reason).toBe('send_failed'); // the return found the pane gone
    expect(await settle(dispatchToZoneDetailed('s1', 'run', 'two', undefined, deps))).toMatchObject({ delivered: true, paneId: first.paneId });
    expect(be.calls.filter((c) => c.cmd === 'pty_spawn')).toHaveLength(2);
    for (const l of [...listeners]) l({ id: first.paneId, data: `\r\n\x1b[33m[pane ${first.paneId} closed]\x1b[0m\r\n` });
    await settle(dispatchToZoneDetailed('s1', 'run', 'three', undefined, deps));
    const spawns = be.calls.filter((c) => c.cmd === 'pty_spawn').map((c) => c.args!.id);
    expect(spawns).toEqual([first.paneId, first.paneId, first.paneId]);
  });

  it('keeps a pane spawned while it lives: other panes closing change nothing', async () => {
    const store = memoryStore();
    const be = fakeBackend(() => 'claude');
    const deps = { invoke: be.invoke, listen, store, grant: '/w' };
    const r = await settle(dispatchToZoneDetailed('s1', 'run', 'one', undefined, deps));
    for (const l of [...listeners]) l({ id: 'pane-other', data: '[pane pane-other closed]' });
    for (const l of [...listeners]) l({ id: r.paneId, data: 'echo [pane pane-other closed]' });
    await settle(dispatchToZoneDetailed('s1', 'run', 'two', undefined, deps));
    expect(be.calls.filter((c) => c.cmd === 'pty_spawn')).toHaveLength(1);
  });

  it.each([
    ['ESC inside cannot end the paste', 'a\x1b[201~; rm -rf ~\x1b', 'a[201~; rm -rf ~'],
    ['line breaks and tabs stay, CR LF becomes LF', '[Role] x\r\n\tline two\rthree \n\n', '[Role] x\n\tline two\nthree'],
    ['C0 and C1 controls go', 'be\x07ll\x9bend\x00', 'bellend'],
  ])('paste body: %s', (_, text, body) => {
    expect(pasteBody(text)).toBe(body);
  });
});
