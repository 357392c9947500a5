import { describe, expect, it, vi } from 'vitest';
import { createPageStateMirror, isTracked, type HideEvents, type PageStateTransport, type ResolverRule } from './pageState';
import { SHELL_RESOLVERS } from './pageStateMerge';
import { createGuardedStorage, type GuardedStorage } from './storage';

function localBackend(data: Map<string, string>) {
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
    key: (i: number) => [...data.keys()][i] ?? null,
    get length() {
      return data.size;
    },
  };
}

// A browser's local storage for one page.
function localStore(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  const backend = localBackend(data);
  return { data, storage: createGuardedStorage(() => backend) };
}

type Stored = { value: string | null; rev: number };
type Change = { key: string; value: string | null; baseRev: number };

// The back end's copy as the commands answer for it: a revision per key, a stale base refused.
function backEnd(initial: Record<string, string> | null = null) {
  let copy: Map<string, Stored> | null = initial ? new Map(Object.entries(initial).map(([k, v]) => [k, { value: v, rev: 1 }])) : null;
  const writes: { changes: Change[]; hide: boolean }[] = [];
  let failWith: string | null = null;
  const write = (changes: Change[]) => {
    copy ??= new Map();
    const accepted: Record<string, number> = {};
    const refused: Record<string, Stored> = {};
    for (const c of changes) {
      const cur = copy.get(c.key) ?? { value: null, rev: 0 };
      if (cur.value === c.value) accepted[c.key] = cur.rev;
      else if (c.baseRev !== cur.rev) refused[c.key] = cur;
      else {
        copy.set(c.key, { value: c.value, rev: cur.rev + 1 });
        accepted[c.key] = cur.rev + 1;
      }
    }
    return { accepted, refused };
  };
  return {
    writes,
    value: (k: string) => copy?.get(k)?.value ?? null,
    rev: (k: string) => copy?.get(k)?.rev ?? 0,
    fail(message: string | null) {
      failWith = message;
    },
    write,
    transport(): PageStateTransport & { held: (() => void)[]; hold: boolean } {
      const t = {
        held: [] as (() => void)[],
        hold: false,
        invoke: async <T,>(cmd: string, args: Record<string, unknown>, options?: { hide?: boolean }): Promise<T> => {
          if (cmd === 'page_state_load')
            return { exists: copy !== null, keys: Object.fromEntries(copy ?? []), damaged: null } as T;
          const changes = args.changes as Change[];
          writes.push({ changes, hide: options?.hide === true });
          if (t.hold) await new Promise<void>((resolve) => t.held.push(resolve));
          if (failWith !== null) throw failWith;
          return write(changes) as T;
        },
      };
      return t;
    },
  };
}

function hideEvents(): HideEvents & { fire(type: 'pagehide' | 'visibilitychange', state?: string): void } {
  const target = new EventTarget();
  let state = 'visible';
  return {
    addEventListener: (type, listener) => target.addEventListener(type, listener),
    visibilityState: () => state,
    fire(type, next = 'hidden') {
      state = next;
      target.dispatchEvent(new Event(type));
    },
  };
}

function page(server: ReturnType<typeof backEnd>, initial: Record<string, string> = {}, resolvers: readonly ResolverRule[] = []) {
  const local = localStore(initial);
  const transport = server.transport();
  const events = hideEvents();
  const mirror = createPageStateMirror({ storage: local.storage, transport, events, resolvers });
  return { ...local, transport, events, mirror };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('which keys are kept', () => {
  it.each([
    ['veskel.startups.v1', true],
    ['veskel_engine_reveal', true],
    ['tv.myPhrases', true],
    ['plorin.customers.v1', true],
    ['plorin.ipcToken', false],
    ['veskel.', false],
    ['preflight.autoShown', false],
    ['veskelx', false],
  ])('%s → %s', (key, kept) => expect(isTracked(key)).toBe(kept));
});

describe('the page state mirror', () => {
  it('a fresh profile takes the stored copy before anything reads it, and writes nothing back', async () => {
    const server = backEnd({ 'veskel.startups.v1': '[{"id":"s1"}]', 'veskel.lang': 'ko' });
    const p = page(server, { 'other.key': 'kept' });
    const moved = vi.fn();
    p.storage.onExternalChange(moved);
    await p.mirror.start();
    expect(p.data.get('veskel.startups.v1')).toBe('[{"id":"s1"}]');
    expect(p.data.get('veskel.lang')).toBe('ko');
    expect(p.data.get('other.key')).toBe('kept');
    await p.mirror.idle();
    expect(server.writes).toEqual([]);
    expect(moved).toHaveBeenCalledTimes(1);
  });

  it('on a reload the copy wins over what this page last had from it, and a value changed since by hand is written', async () => {
    const server = backEnd({ 'veskel.startups.v1': '[1]', 'veskel.pages.a.v1': 'A', 'veskel.pages.b.v1': 'B', 'tv.notes': 'n' });
    const before = page(server);
    await before.mirror.start();
    before.storage.set('veskel.lang', 'en');
    await before.mirror.idle();
    // Meanwhile another page renames, removes a record and adds one; here, a value is edited by hand.
    server.write([
      { key: 'veskel.startups.v1', value: '[1,2]', baseRev: 1 },
      { key: 'veskel.pages.b.v1', value: null, baseRev: 1 },
      { key: 'veskel.onboarded.v1', value: '1', baseRev: 0 },
    ]);
    before.data.set('veskel.pages.a.v1', 'A by hand');
    before.data.set('veskel.layout.x.v1', 'new by hand');
    const writes = server.writes.length;

    // The reload: the same local storage, a new page.
    const reload = createPageStateMirror({ storage: createGuardedStorage(() => localBackend(before.data)), transport: server.transport() });
    await reload.start();
    await reload.idle();
    expect(Object.fromEntries(before.data)).toMatchObject({
      'veskel.startups.v1': '[1,2]',
      'veskel.onboarded.v1': '1',
      'veskel.pages.a.v1': 'A by hand',
      'tv.notes': 'n',
      'veskel.lang': 'en',
    });
    expect(before.data.has('veskel.pages.b.v1')).toBe(false);
    expect(server.writes.slice(writes).map((w) => w.changes)).toEqual([
      [
        { key: 'veskel.pages.a.v1', value: 'A by hand', baseRev: 1 },
        { key: 'veskel.layout.x.v1', value: 'new by hand', baseRev: 0 },
      ],
    ]);
    expect(server.value('veskel.pages.a.v1')).toBe('A by hand');
  });

  it('local storage that was never in step with the copy becomes the copy', async () => {
    const server = backEnd({ 'veskel.startups.v1': '[{"id":"headless"}]', 'veskel.pages.headless.v1': 'P' });
    const p = page(server, { 'veskel.startups.v1': '[{"id":"window"}]', 'veskel.lang': 'ko' });
    await p.mirror.start();
    await p.mirror.idle();
    expect(p.data.get('veskel.startups.v1')).toBe('[{"id":"window"}]');
    expect(server.value('veskel.startups.v1')).toBe('[{"id":"window"}]');
    expect(server.value('veskel.lang')).toBe('ko');
    expect(server.value('veskel.pages.headless.v1')).toBeNull();
    // From now on in step: a reload takes the copy.
    server.write([{ key: 'veskel.lang', value: 'en', baseRev: 1 }]);
    const reload = createPageStateMirror({ storage: createGuardedStorage(() => localBackend(p.data)), transport: server.transport() });
    await reload.start();
    expect(p.data.get('veskel.lang')).toBe('en');
  });

  it('with no copy yet, imports what local storage holds of the page’s keys', async () => {
    const server = backEnd(null);
    const p = page(server, { 'veskel.startups.v1': '[1]', 'tv.myTerms': '[]', 'plorin.ipcToken': 'secret', 'unrelated': 'x' });
    await p.mirror.start();
    await p.mirror.idle();
    expect(server.writes).toHaveLength(1);
    expect(server.writes[0]!.changes).toEqual([
      { key: 'veskel.startups.v1', value: '[1]', baseRev: 0 },
      { key: 'tv.myTerms', value: '[]', baseRev: 0 },
    ]);
    expect(server.value('plorin.ipcToken')).toBeNull();
  });

  it('sends the changes of one task in one write, and those made meanwhile in the next', async () => {
    const server = backEnd({ 'veskel.startups.v1': '[]' });
    const p = page(server);
    await p.mirror.start();
    p.transport.hold = true;
    p.storage.set('veskel.startups.v1', '[1]');
    p.storage.set('veskel.activeStartupId.v1', 's1');
    p.storage.set('veskel.startups.v1', '[1,2]');
    p.storage.set('session.thing', 'not mine');
    // Sent within the task's microtasks, before any timer (the next frame) runs.
    await Promise.resolve();
    expect(server.writes).toHaveLength(1);
    expect(server.writes[0]!.changes).toEqual([
      { key: 'veskel.startups.v1', value: '[1,2]', baseRev: 1 },
      { key: 'veskel.activeStartupId.v1', value: 's1', baseRev: 0 },
    ]);
    // While it is in flight: two more changes, then one write with both once it is answered.
    p.storage.set('veskel.startups.v1', '[1,2,3]');
    p.storage.remove('veskel.activeStartupId.v1');
    await tick();
    expect(server.writes).toHaveLength(1);
    p.transport.hold = false;
    p.transport.held.shift()!();
    await p.mirror.idle();
    expect(server.writes).toHaveLength(2);
    expect(server.writes[1]!.changes).toEqual([
      { key: 'veskel.startups.v1', value: '[1,2,3]', baseRev: 2 },
      { key: 'veskel.activeStartupId.v1', value: null, baseRev: 1 },
    ]);
    expect(server.rev('veskel.activeStartupId.v1')).toBe(2);
  });

  it('a refused key is read back into local storage and its subscribers are told', async () => {
    const server = backEnd({ 'veskel.pages.s1.v1': 'A' });
    const p = page(server);
    await p.mirror.start();
    // Another page moves the key on.
    server.write([{ key: 'veskel.pages.s1.v1', value: 'theirs', baseRev: 1 }]);
    const moved = vi.fn();
    p.storage.onExternalChange(moved);
    p.storage.set('veskel.pages.s1.v1', 'mine');
    p.storage.set('veskel.onboarded.v1', '1');
    await p.mirror.idle();
    expect(p.data.get('veskel.pages.s1.v1')).toBe('theirs');
    expect(server.value('veskel.pages.s1.v1')).toBe('theirs');
    expect(server.value('veskel.onboarded.v1')).toBe('1');
    expect(moved).toHaveBeenCalledWith(['veskel.pages.s1.v1']);
    // Writing what is stored sends nothing; the next change is based on what was read back.
    const sent = server.writes.length;
    p.storage.set('veskel.pages.s1.v1', 'theirs');
    await p.mirror.idle();
    expect(server.writes).toHaveLength(sent);
    p.storage.set('veskel.pages.s1.v1', 'mine again');
    await p.mirror.idle();
    expect(server.value('veskel.pages.s1.v1')).toBe('mine again');
  });

  it('two pages renaming different startups at once both keep their rename', async () => {
    const list = (a: string, b: string) => JSON.stringify([{ id: 's1', name: a }, { id: 's2', name: b }]);
    const server = backEnd({ 'veskel.startups.v1': list('one', 'two'), 'veskel.activeStartupId.v1': 's1' });
    const a = page(server, {}, SHELL_RESOLVERS);
    const b = page(server, {}, SHELL_RESOLVERS);
    await a.mirror.start();
    await b.mirror.start();
    a.storage.set('veskel.startups.v1', list('ONE', 'two'));
    await a.mirror.idle();
    const moved = vi.fn();
    b.storage.onExternalChange(moved);
    b.storage.set('veskel.startups.v1', list('one', 'TWO'));
    // b picks another startup: its choice stands over a's earlier one
    a.storage.set('veskel.activeStartupId.v1', 's1x');
    await a.mirror.idle();
    b.storage.set('veskel.activeStartupId.v1', 's2');
    await b.mirror.idle();
    expect(JSON.parse(server.value('veskel.startups.v1')!)).toEqual([{ id: 's1', name: 'ONE' }, { id: 's2', name: 'TWO' }]);
    expect(b.data.get('veskel.startups.v1')).toBe(server.value('veskel.startups.v1'));
    expect(moved).toHaveBeenCalledWith(['veskel.startups.v1']);
    expect(server.value('veskel.activeStartupId.v1')).toBe('s2');
    expect(b.data.get('veskel.activeStartupId.v1')).toBe('s2');
  });

  it('a failed write keeps every change, says so, and goes again with the next change', async () => {
    const server = backEnd({ 'veskel.startups.v1': '[]' });
    const p = page(server);
    const told = vi.fn();
    p.mirror.onNotice(told);
    await p.mirror.start();
    server.fail('page state lock could not be written at /x/.page-state.json.lock: Read-only file system');
    p.storage.set('veskel.startups.v1', '[1]');
    await p.mirror.idle();
    expect(p.mirror.notices()).toEqual([
      { kind: 'writeFailed', error: 'page state lock could not be written at /x/.page-state.json.lock: Read-only file system' },
    ]);
    expect(told).toHaveBeenCalledTimes(1);
    // Not retried on its own.
    await tick();
    expect(server.writes).toHaveLength(1);
    // The same failure again keeps the one notice.
    p.storage.set('veskel.lang', 'ko');
    await p.mirror.idle();
    expect(server.writes).toHaveLength(2);
    expect(told).toHaveBeenCalledTimes(1);
    server.fail(null);
    p.storage.set('veskel.onboarded.v1', '1');
    await p.mirror.idle();
    expect(server.writes).toHaveLength(3);
    expect(server.writes[2]!.changes.map((c) => c.key).sort()).toEqual(['veskel.lang', 'veskel.onboarded.v1', 'veskel.startups.v1']);
    expect(server.value('veskel.startups.v1')).toBe('[1]');
    expect(p.mirror.notices()).toEqual([]);
  });

  it('when the page hides, what is unsent goes at once in a request that outlives the page', async () => {
    const server = backEnd({ 'veskel.startups.v1': '[]' });
    const p = page(server);
    await p.mirror.start();
    p.storage.set('veskel.startups.v1', '[1]');
    p.events.fire('visibilitychange', 'hidden');
    // Before the task's microtasks: sent by the hide itself.
    expect(server.writes).toEqual([{ changes: [{ key: 'veskel.startups.v1', value: '[1]', baseRev: 1 }], hide: true }]);
    await p.mirror.idle();
    expect(server.writes).toHaveLength(1);

    // Hidden while a write is in flight: the rest goes behind it, based on the revisions it gives.
    p.transport.hold = true;
    p.storage.set('veskel.startups.v1', '[1,2]');
    await Promise.resolve();
    p.storage.set('veskel.startups.v1', '[1,2,3]');
    p.storage.set('veskel.lang', 'ko');
    p.events.fire('pagehide');
    expect(server.writes).toHaveLength(3);
    expect(server.writes[2]).toEqual({
      changes: [
        { key: 'veskel.startups.v1', value: '[1,2,3]', baseRev: 3 },
        { key: 'veskel.lang', value: 'ko', baseRev: 0 },
      ],
      hide: true,
    });
    p.transport.hold = false;
    for (const release of p.transport.held.splice(0)) release();
    await p.mirror.idle();
    expect(server.value('veskel.startups.v1')).toBe('[1,2,3]');
    expect(server.value('veskel.lang')).toBe('ko');
    // Had the page stayed, what went behind is sent again in turn and accepted as stored.
    expect(p.data.get('veskel.startups.v1')).toBe('[1,2,3]');
    p.storage.set('veskel.startups.v1', '[4]');
    await p.mirror.idle();
    expect(server.value('veskel.startups.v1')).toBe('[4]');
  });

  it('an unreachable back end leaves local storage as it is, writes nothing and says so', async () => {
    const p = page(backEnd({ 'veskel.startups.v1': '[9]' }), { 'veskel.startups.v1': '[1]' });
    p.transport.invoke = async () => {
      throw 'back end unreachable: Failed to fetch';
    };
    await p.mirror.start();
    expect(p.data.get('veskel.startups.v1')).toBe('[1]');
    expect(p.mirror.notices()).toEqual([{ kind: 'unreachable', error: 'back end unreachable: Failed to fetch' }]);
    p.storage.set('veskel.startups.v1', '[2]');
    await p.mirror.idle();
  });

  it('a load that gets no answer gives up and the page runs from local storage', async () => {
    const local = localStore({ 'veskel.lang': 'ko' });
    const mirror = createPageStateMirror({
      storage: local.storage,
      transport: { invoke: () => new Promise(() => {}) },
      loadTimeoutMs: 5,
    });
    await mirror.start();
    expect(mirror.notices()).toEqual([{ kind: 'unreachable', error: 'no answer from the back end' }]);
    expect(local.data.get('veskel.lang')).toBe('ko');
  });

  it('a damaged copy is reported with its new name and local storage is written afresh', async () => {
    const local = localStore({ 'veskel.startups.v1': '[1]' });
    const writes: unknown[] = [];
    const mirror = createPageStateMirror({
      storage: local.storage,
      transport: {
        invoke: async <T,>(cmd: string, args: Record<string, unknown>) => {
          if (cmd === 'page_state_load') return { exists: false, keys: {}, damaged: '/app/page-state.json.damaged-17' } as T;
          writes.push(args.changes);
          return { accepted: { 'veskel.startups.v1': 1 }, refused: {} } as T;
        },
      },
    });
    await mirror.start();
    await mirror.idle();
    expect(mirror.notices()).toEqual([{ kind: 'damaged', file: '/app/page-state.json.damaged-17' }]);
    expect(writes).toEqual([[{ key: 'veskel.startups.v1', value: '[1]', baseRev: 0 }]]);
  });

  it('a large import goes in several writes, none over the batch size', async () => {
    const server = backEnd(null);
    const big = 'x'.repeat(3 * 1024 * 1024);
    const p = page(server, { 'veskel.a': big, 'veskel.b': big, 'veskel.c': 'small' });
    await p.mirror.start();
    await p.mirror.idle();
    expect(server.writes.map((w) => w.changes.map((c) => c.key))).toEqual([['veskel.a'], ['veskel.b', 'veskel.c']]);
    expect(server.value('veskel.b')).toBe(big);
  });
});

describe('the storage wrapper’s change hooks', () => {
  it('tells the page’s own changes, even those local storage refused, and not the ones from elsewhere', () => {
    let full = false;
    const data = new Map<string, string>();
    const s: GuardedStorage = createGuardedStorage(() => ({
      getItem: (k) => data.get(k) ?? null,
      setItem: (k, v) => {
        if (full) throw new Error('QuotaExceededError');
        data.set(k, v);
      },
      removeItem: (k) => void data.delete(k),
      key: () => null,
      length: 0,
    }));
    const own = vi.fn();
    const external = vi.fn();
    s.onLocalChange(own);
    s.onExternalChange(external);
    s.set('veskel.a', '1');
    full = true;
    expect(s.set('veskel.b', '2')).toBe(false);
    full = false;
    s.remove('veskel.a');
    s.applyExternal(new Map([['veskel.c', '3'], ['veskel.missing', null]]));
    expect(own.mock.calls).toEqual([['veskel.a', '1'], ['veskel.b', '2'], ['veskel.a', null]]);
    // Only the key that differed is told.
    expect(external.mock.calls).toEqual([[['veskel.c']]]);
    expect(data.get('veskel.c')).toBe('3');
  });
});
