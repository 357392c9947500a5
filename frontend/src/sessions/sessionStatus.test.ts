import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { createSessionStatusStore, statusKey } from './sessionStatus';

const rec = (fields: Record<string, unknown>) => JSON.stringify({ pane: 'p1', ...fields });

function setup(now = 5_000_000) {
  const storage = memoryStore();
  const clock = { t: now };
  const store = createSessionStatusStore(storage, () => clock.t);
  return { storage, clock, store };
}

describe('SessionStatusStore', () => {
  it.each([
    ['UserPromptSubmit', 'thinking'],
    ['PreToolUse', 'tool-call'],
    ['PostToolUse', 'tool-call'],
    ['Notification', 'blocked'],
    ['Stop', 'completed'],
  ])('maps %s to %s', (event, state) => {
    const { store } = setup();
    store.applyHookRecord(rec({ event }));
    expect(store.get('p1').state).toBe(state);
  });

  it.each([
    ['text that is not JSON', '{"pane":'],
    ['a record without a pane', JSON.stringify({ event: 'Stop' })],
    ['a record without an event', rec({})],
    ['an event outside the mapping', rec({ event: 'SessionStart' })],
    ['a JSON list', '["Stop"]'],
  ])('ignores %s', (_, raw) => {
    const { store } = setup();
    let calls = 0;
    store.subscribe(() => calls++);
    store.applyHookRecord(raw);
    expect(store.get('p1')).toEqual({ state: 'idle', provider: 'claude', updatedAt: 0 });
    expect(calls).toBe(0);
  });

  it('takes the time from ts (a number or its text), else the clock', () => {
    const { store } = setup(42);
    store.applyHookRecord(rec({ event: 'Notification', ts: '1700000000' }));
    expect(store.get('p1')).toMatchObject({ state: 'blocked', updatedAt: 1_700_000_000_000 });
    store.applyHookRecord(rec({ event: 'Stop', ts: 0 }));
    expect(store.get('p1').updatedAt).toBe(42);
  });

  it('keeps the last tool through tool events without one and drops it otherwise', () => {
    const { store } = setup();
    store.applyHookRecord(rec({ event: 'PreToolUse', tool: 'Bash', ts: 10 }));
    store.applyHookRecord(rec({ event: 'PostToolUse', ts: 11 }));
    expect(store.get('p1')).toMatchObject({ state: 'tool-call', lastTool: 'Bash', updatedAt: 11_000 });
    store.applyHookRecord(rec({ event: 'Stop', ts: 12 }));
    expect(store.get('p1').lastTool).toBeUndefined();
  });

  it('drops a record from the agent that ran before the current one', () => {
    const { store } = setup();
    const T = 1_700_000_000_000;
    store.setProvider('p1', 'codex', T);
    // Claude record (derived from its tpath) from before Codex started: stale
    store.applyHookRecord(rec({ event: 'Stop', tpath: '/t.jsonl', ts: T / 1000 - 5 }));
    expect(store.get('p1')).toMatchObject({ provider: 'codex', state: 'idle', agentStartedAt: T });
    // without a usable time it is stale too
    store.applyHookRecord(rec({ event: 'Stop', tpath: '/t.jsonl' }));
    expect(store.get('p1').provider).toBe('codex');
    // the same record without a transcript is the current agent's, old or not
    store.applyHookRecord(rec({ event: 'Stop', ts: T / 1000 - 5 }));
    expect(store.get('p1')).toMatchObject({ provider: 'codex', state: 'completed', agentStartedAt: T });
    // after the start it is the pane's new agent
    store.applyHookRecord(rec({ event: 'Stop', tpath: '/t.jsonl', ts: T / 1000 + 5 }));
    const st = store.get('p1');
    expect(st).toMatchObject({ provider: 'claude', state: 'completed', tpath: '/t.jsonl' });
    expect(st.agentStartedAt).toBeUndefined();
  });

  it('persists only provider, start time and transcript, and restores them idle after a reload', () => {
    const { storage, store } = setup();
    store.setProvider('p1', 'codex', 1000);
    store.setProviderAndTranscript('p1', 'codex', '/rollout.jsonl');
    store.applyHookRecord(rec({ event: 'UserPromptSubmit', provider: 'codex', ts: 3 }));
    expect(JSON.parse(storage.get(statusKey('p1'))!)).toEqual({
      provider: 'codex',
      agentStartedAt: 1000,
      tpath: '/rollout.jsonl',
    });

    const reloaded = createSessionStatusStore(storage, () => 0);
    expect(reloaded.get('p1')).toEqual({
      state: 'idle',
      provider: 'codex',
      updatedAt: 0,
      agentStartedAt: 1000,
      tpath: '/rollout.jsonl',
    });
  });

  it('removes the key of a plain Claude status and on clear', () => {
    const { storage, store } = setup();
    storage.set(statusKey('p1'), JSON.stringify({ provider: 'codex' }));
    store.setProvider('p1', 'claude', null);
    expect(storage.get(statusKey('p1'))).toBeNull();

    store.setProvider('p2', 'antigravity');
    expect(storage.get(statusKey('p2'))).not.toBeNull();
    let calls = 0;
    store.subscribe(() => calls++);
    store.clear('p2');
    expect(storage.get(statusKey('p2'))).toBeNull();
    expect(store.get('p2').provider).toBe('claude');
    expect(calls).toBe(1);
  });

  it('an explicit null start keeps start and transcript; a real start clears the transcript', () => {
    const { store } = setup(7);
    store.setProviderAndTranscript('p1', 'codex', '/r.jsonl');
    store.setProvider('p1', 'codex', 500);
    expect(store.get('p1')).toMatchObject({ agentStartedAt: 500 });
    expect(store.get('p1').tpath).toBeUndefined();
    store.setProviderAndTranscript('p1', 'codex', '/r2.jsonl');
    store.setProvider('p1', 'antigravity', null);
    expect(store.get('p1')).toMatchObject({ provider: 'antigravity', agentStartedAt: 500, tpath: '/r2.jsonl' });
    store.setProvider('p1', 'gemini');
    expect(store.get('p1')).toMatchObject({ provider: 'gemini', agentStartedAt: 7 });
  });

  it('ignores a stored status naming an unknown provider', () => {
    const { storage, store } = setup();
    storage.set(statusKey('p1'), JSON.stringify({ provider: 'cursor', agentStartedAt: 3 }));
    expect(store.get('p1')).toEqual({ state: 'idle', provider: 'claude', updatedAt: 0 });
  });
});
