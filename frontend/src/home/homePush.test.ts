import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import { masterUrlProblem, pushOutcome, startHomePush, type InvokeFn } from './homePush';

function setup(url: string | null) {
  const store = memoryStore({
    'veskel.startups.v1': JSON.stringify([
      { id: 'a', name: 'Acme', emoji: '🚀', createdAt: 1 },
      { id: 'b', name: 'Beta', emoji: '🧪', createdAt: 2 },
    ]),
    'veskel.activeStartupId.v1': 'b',
    'veskel.pages.b.v1': JSON.stringify({ pages: [{ direction: 'row', first: 'pane-1-aaaa', second: 'pane-2-bbbb' }], active: 0 }),
    ...(url === null ? {} : { 'veskel.masterUrl': url }),
  });
  const status = createSessionStatusStore(memoryStore(), () => Date.now());
  const calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === 'graph_cloud_sync_preview') return [{ node_id: 'b/issue/1', startup_id: 'b', node_type: 'issue', title: 'Checkout broken', domain: 'ops', created_at: '2026-01-01T00:00:00Z' }];
    if (cmd === 'home_push') return true;
    throw new Error(`unexpected ${cmd}`);
  }) as InvokeFn;
  return { store, status, calls, invoke };
}

describe('home push timer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse('2026-03-10T12:00:00Z'));
    pushOutcome.set(null);
  });
  afterEach(() => vi.useRealTimers());

  it('pushes the active startup at 5 s and every 120 s from mount, and stops on cancel', async () => {
    const { store, status, calls, invoke } = setup('http://127.0.0.1:9999/');
    status.applyHookRecord(JSON.stringify({ pane: 'pane-1-aaaa', event: 'Notification', ts: Date.now() / 1000 - 30 }));
    status.applyHookRecord(JSON.stringify({ pane: 'pane-2-bbbb', event: 'PreToolUse', tool: 'Edit', ts: Date.now() / 1000 }));
    const cancel = startHomePush({ invoke, store, status });
    await vi.advanceTimersByTimeAsync(4999);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => c.cmd)).toEqual(['graph_cloud_sync_preview', 'home_push']);
    expect(calls[0]!.args).toEqual({ startupId: 'b' });
    const push = calls[1]!.args as { url: string; payload: string };
    expect(push.url).toBe('http://127.0.0.1:9999/');
    const payload = JSON.parse(push.payload) as Record<string, unknown>;
    expect(Object.keys(payload)).toEqual(['startupId', 'startupName', 'emoji', 'panes', 'working', 'records', 'needsYou']);
    expect(payload).toMatchObject({ startupId: 'b', startupName: 'Beta', panes: 2, working: 1 });
    expect(payload.needsYou).toEqual([{ id: 'pane-1-aaaa', startupId: 'b', paneLabel: 'pane aaaa', reason: 'Waiting for input', waitingSinceMs: 35000 }]); // 30 s before mount + 5 s
    expect(pushOutcome.get()).toMatchObject({ ok: true });

    await vi.advanceTimersByTimeAsync(120000 - 5000 - 1);
    expect(calls.filter((c) => c.cmd === 'home_push')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1); // 120 s from mount, not from the first push
    expect(calls.filter((c) => c.cmd === 'home_push')).toHaveLength(2);
    cancel();
    await vi.advanceTimersByTimeAsync(600000);
    expect(calls.filter((c) => c.cmd === 'home_push')).toHaveLength(2);
  });

  it('asks nothing of the back end without a master URL, and a cancel before 5 s sends nothing', async () => {
    const none = setup(null);
    const c1 = startHomePush({ invoke: none.invoke, store: none.store, status: none.status });
    await vi.advanceTimersByTimeAsync(250000);
    expect(none.calls).toEqual([]);
    c1();
    const early = setup('https://master.example.com');
    const c2 = startHomePush({ invoke: early.invoke, store: early.store, status: early.status });
    await vi.advanceTimersByTimeAsync(4000);
    c2();
    await vi.advanceTimersByTimeAsync(250000);
    expect(early.calls).toEqual([]);
  });

  it('records a refused push as the failure the setting shows, and a preview failure still pushes', async () => {
    const { store, status } = setup('http://example.com');
    const calls: string[] = [];
    const invoke = (async (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'graph_cloud_sync_preview') throw 'graph unreadable';
      throw 'home push: only https (or http to a loopback address) is allowed: http://example.com';
    }) as InvokeFn;
    const cancel = startHomePush({ invoke, store, status });
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toEqual(['graph_cloud_sync_preview', 'home_push']);
    expect(pushOutcome.get()).toMatchObject({ ok: false, detail: expect.stringContaining('only https') });
    cancel();
  });
});

describe('master URL rule', () => {
  it.each([
    ['https://m.example.com', null],
    ['http://127.0.0.1:8080', null],
    ['http://localhost:3000/x', null],
    ['http://[::1]:1', null],
    ['', null],
    ['http://m.example.com', 'only https (or http to a loopback address) is allowed'],
    ['http://127.0.0.1.nip.io', 'only https (or http to a loopback address) is allowed'],
    ['ftp://127.0.0.1', 'only https (or http to a loopback address) is allowed'],
    ['https://u:p@m.example.com', 'credentials in the URL are not allowed'],
    ['https://m.example.com/?t=1', 'the URL may not carry a query or fragment'],
    ['nonsense', 'not a URL'],
  ])('%j → %j', (url, problem) => {
    expect(masterUrlProblem(url)).toBe(problem);
  });
});
