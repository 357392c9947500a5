import { beforeEach, describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { dispatchToZone, rolesKey, resetZoneState, sendToAgentPane, zoneKindKey, type InvokeFn } from './send';

interface Call {
  cmd: string;
  args?: Record<string, unknown>;
}

function fakeBackend(agent: () => string | null) {
  const calls: Call[] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === 'pane_agent_provider') return agent();
    return null;
  }) as InvokeFn;
  return { calls, invoke, writes: () => calls.filter((c) => c.cmd === 'pty_write').map((c) => c.args!.input) };
}

// A clock that moves only when the code waits.
function fakeTime() {
  let t = 1_000_000;
  return { now: () => t, wait: async (ms: number) => void (t += ms) };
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

describe('zone agents', () => {
  it('starts the zone pane, types the agent name once and delivers when it runs', async () => {
    const store = memoryStore();
    store.set(zoneKindKey('s1'), JSON.stringify({ arch: 'codex' }));
    let polls = 0;
    const be = fakeBackend(() => (++polls > 3 ? 'codex' : null));
    const r = await dispatchToZone('s1', 'arch', 'plan this  \n', '/w', { invoke: be.invoke, store, ...fakeTime() });
    expect(r.delivered).toBe(true);
    const roles = JSON.parse(store.get(rolesKey('s1'))!) as Record<string, string>;
    expect(Object.values(roles)).toEqual(['arch']);
    expect(be.calls.find((c) => c.cmd === 'pty_spawn')!.args).toMatchObject({ cols: 160, rows: 40, cwd: '/w' });
    expect(be.writes()).toEqual(['codex\n', 'plan this', '\r']);
  });

  it('answers agent_not_ready after the time limit, typing the name at most every 5 s', async () => {
    const store = memoryStore();
    const be = fakeBackend(() => null);
    const r = await dispatchToZone('s1', 'main', 'x', null, { invoke: be.invoke, store, ...fakeTime() });
    expect(r).toMatchObject({ delivered: false, reason: 'agent_not_ready' });
    const names = be.writes();
    expect(names.every((w) => w === 'claude\n')).toBe(true);
    expect(names.length).toBeGreaterThan(1);
    expect(names.length).toBeLessThanOrEqual(Math.ceil(30000 / 5000));
    expect(be.calls.find((c) => c.cmd === 'pty_spawn')!.args).not.toHaveProperty('cwd');
  });
});
