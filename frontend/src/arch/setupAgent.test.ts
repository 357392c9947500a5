import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryStore } from '../state/storage';
import { resetZoneState, rolesKey, type InvokeFn } from '../terminal/send';
import { SETUP_ZONE, setupViaAgent } from './setupAgent';

const listen = (() => () => {}) as unknown as typeof import('../ipc').listen;

// A back end whose pane runs `agent()`; every call is kept with its time.
function backend(agent: () => string | null) {
  const calls: { cmd: string; args?: Record<string, unknown>; at: number }[] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args, at: Date.now() });
    return cmd === 'pane_agent_provider' ? agent() : null;
  }) as InvokeFn;
  const writes = () => calls.filter((c) => c.cmd === 'pty_write');
  return { calls, invoke, writes };
}

async function settle<T>(p: Promise<T>, ms = 90_000): Promise<T> {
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

describe('set-up via agent', () => {
  beforeEach(() => {
    resetZoneState();
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it('answers no_startup without an active startup and touches no pane', async () => {
    const be = backend(() => 'claude');
    expect(await setupViaAgent(null, 'p', { invoke: be.invoke, listen, store: memoryStore(), grant: '/w' })).toEqual({ delivered: false, reason: 'no_startup' });
    expect(be.calls).toEqual([]);
  });

  it('pastes the prompt into the arch-setup agent and sends one more return 1300 ms later', async () => {
    const store = memoryStore();
    const be = backend(() => 'claude');
    const answer = await settle(setupViaAgent('s1', 'Map the code', { invoke: be.invoke, listen, store, grant: '/w' }));
    expect(answer).toEqual({ delivered: true });
    const roles = JSON.parse(store.get(rolesKey('s1'))!) as Record<string, string>;
    const [paneId] = Object.keys(roles);
    expect(roles[paneId!]).toBe(SETUP_ZONE);
    const before = be.writes().map((c) => c.args!.input);
    expect(before).toEqual(['\x1b[200~Map the code\x1b[201~', '\r']);
    const delivered = be.writes()[1]!.at;
    await vi.advanceTimersByTimeAsync(1299);
    expect(be.writes()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    const extra = be.writes()[2]!;
    expect(extra.args).toEqual({ id: paneId, input: '\r' });
    expect(extra.at - delivered).toBe(1300);
  });

  it('passes a failed delivery on with its reason and sends no return', async () => {
    const be = backend(() => null);
    const answer = await settle(setupViaAgent('s1', 'Map', { invoke: be.invoke, listen, store: memoryStore(), grant: '/w' }));
    expect(answer).toEqual({ delivered: false, reason: 'agent_not_ready' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(be.writes().every((c) => c.args!.input === 'claude\n')).toBe(true);
    // gave up after the 60 s the map allows, not the shorter default
    expect(be.calls.at(-1)!.at - 1_000_000).toBeGreaterThanOrEqual(60_000);
  });
});
