import { describe, expect, it, vi } from 'vitest';
import {
  TOKEN_STORAGE_KEY,
  createHttpTransport,
  createWindowTransport,
  selectTransport,
  type EventSourceLike,
  type HttpDeps,
  type PlorinBridge,
} from './ipc';

type Listener = (ev: MessageEvent) => void;

class FakeEventSource implements EventSourceLike {
  readonly listeners = new Map<string, Set<Listener>>();
  constructor(readonly url: string) {}
  addEventListener(type: string, l: Listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(l);
  }
  removeEventListener(type: string, l: Listener) {
    this.listeners.get(type)?.delete(l);
  }
  emit(type: string, data: string) {
    for (const l of [...(this.listeners.get(type) ?? [])]) l(new MessageEvent(type, { data }));
  }
}

function jsonResponse(status: number, body: unknown): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

function httpHarness(href: string, opts: { storage?: ReturnType<typeof memoryStorage> } = {}) {
  const storage = opts.storage ?? memoryStorage();
  const sources: FakeEventSource[] = [];
  const replaced: string[] = [];
  const requests: { url: string; init: RequestInit }[] = [];
  let reply: () => Promise<Response> = async () => jsonResponse(200, { ok: null });
  const deps: HttpDeps = {
    fetch: (url, init) => {
      requests.push({ url, init });
      return reply();
    },
    createEventSource: (url) => {
      const s = new FakeEventSource(url);
      sources.push(s);
      return s;
    },
    storage,
    location: { href },
    history: {
      state: { kept: true },
      replaceState: (_state: unknown, _unused: string, url?: string | URL | null) => {
        replaced.push(String(url));
      },
    },
    randomId: () => 'page-1234',
  };
  const transport = createHttpTransport(deps);
  return {
    transport,
    storage,
    sources,
    replaced,
    requests,
    setReply: (f: () => Promise<Response>) => {
      reply = f;
    },
    body: (i: number) => JSON.parse(String(requests[i]!.init.body)),
    header: (i: number, name: string) => (requests[i]!.init.headers as Record<string, string>)[name],
  };
}

const TOKEN = 'ab'.repeat(32);

describe('HTTP transport', () => {
  it('takes the token from the URL, keeps it and removes it from the address bar', async () => {
    const h = httpHarness(`http://127.0.0.1:5000/work/items?tab=2&token=${TOKEN}&x=y#frag`);
    expect(h.storage.data.get(TOKEN_STORAGE_KEY)).toBe(TOKEN);
    expect(h.replaced).toEqual(['/work/items?tab=2&x=y#frag']);

    await h.transport.invoke('ping');
    expect(h.requests[0]!.url).toBe('/ipc/invoke');
    expect(h.requests[0]!.init.method).toBe('POST');
    expect(h.header(0, 'X-Plorin-Token')).toBe(TOKEN);
  });

  it('falls back to the stored token after a reload and leaves the address bar alone', async () => {
    const h = httpHarness('http://127.0.0.1:5000/', {
      storage: memoryStorage({ [TOKEN_STORAGE_KEY]: TOKEN }),
    });
    expect(h.replaced).toEqual([]);
    await h.transport.invoke('ping');
    expect(h.header(0, 'X-Plorin-Token')).toBe(TOKEN);
  });

  it('numbers calls in call order under one page id', async () => {
    const h = httpHarness(`http://127.0.0.1:5000/?token=${TOKEN}`);
    const calls = [
      h.transport.invoke('a', { n: 1 }),
      h.transport.invoke('b'),
      h.transport.invoke('c', { text: 'x' }),
    ];
    await Promise.all(calls);
    expect([0, 1, 2].map(h.body)).toEqual([
      { cmd: 'a', args: { n: 1 }, page: 'page-1234', seq: 1 },
      { cmd: 'b', args: {}, page: 'page-1234', seq: 2 },
      { cmd: 'c', args: { text: 'x' }, page: 'page-1234', seq: 3 },
    ]);
  });

  it.each([
    ['ok result', 200, { ok: { lines: 3 } }, { value: { lines: 3 } }],
    ['ok null', 200, { ok: null }, { value: null }],
    ['command error', 200, { err: 'no such startup' }, { error: 'no such startup' }],
    ['bad request with err', 400, { err: 'args must be an object' }, { error: 'args must be an object' }],
    ['unauthorised without body', 401, '', { error: 'back end answered HTTP 401' }],
    ['too large, not JSON', 413, 'Payload Too Large', { error: 'back end answered HTTP 413' }],
    ['200 without ok or err', 200, { result: 1 }, { error: 'malformed reply from the back end' }],
  ] as const)('%s', async (_name, status, body, expected) => {
    const h = httpHarness(`http://127.0.0.1:5000/?token=${TOKEN}`);
    h.setReply(async () => jsonResponse(status, body));
    const outcome = await h.transport.invoke('cmd').then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    expect(outcome).toEqual(expected);
  });

  it('a call made as the page hides outlives it, within the browser\'s limit for such requests', async () => {
    const h = httpHarness(`http://127.0.0.1:5000/?token=${TOKEN}`);
    await h.transport.invoke('page_state_write', { changes: [] }, { hide: true });
    await h.transport.invoke('page_state_write', { changes: [] });
    // too large to go as keepalive: sent as usual, in its turn
    await h.transport.invoke('page_state_write', { text: 'x'.repeat(70_000) }, { hide: true });
    expect(h.requests.map((r) => r.init.keepalive === true)).toEqual([true, false, false]);
    expect(h.header(0, 'X-Plorin-Token')).toBe(TOKEN);
    expect([0, 1, 2].map((i) => h.body(i).seq)).toEqual([1, 2, 3]);
  });

  it('rejects with a short text when the back end cannot be reached', async () => {
    const h = httpHarness(`http://127.0.0.1:5000/?token=${TOKEN}`);
    h.setReply(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(h.transport.invoke('cmd')).rejects.toBe('back end unreachable: Failed to fetch');
  });

  it('shares one event stream, dispatches parsed payloads and unlistens', () => {
    const h = httpHarness(`http://127.0.0.1:5000/?token=${TOKEN}`);
    expect(h.sources).toHaveLength(0);

    const a: unknown[] = [];
    const b: unknown[] = [];
    const other: unknown[] = [];
    const offA = h.transport.listen('pane-output', (p) => a.push(p));
    const offB = h.transport.listen('pane-output', (p) => b.push(p));
    h.transport.listen('work-item-changed', (p) => other.push(p));

    expect(h.sources).toHaveLength(1);
    const source = h.sources[0]!;
    expect(source.url).toBe(`/ipc/events?token=${TOKEN}`);

    source.emit('pane-output', '{"id":"p1","data":"hi"}');
    source.emit('work-item-changed', '[1,2]');
    offA();
    offA(); // a second call is harmless
    source.emit('pane-output', '"second"');
    offB();
    source.emit('pane-output', '"third"');

    expect(a).toEqual([{ id: 'p1', data: 'hi' }]);
    expect(b).toEqual([{ id: 'p1', data: 'hi' }, 'second']);
    expect(other).toEqual([[1, 2]]);
    // The last handler gone, the stream listener is detached too.
    expect(source.listeners.get('pane-output')?.size ?? 0).toBe(0);
  });

  // The shell subscribes the page before the stream opens: an event a call causes at once (a
  // pane's first screen) would reach no one before that.
  it.each(['open', 'error'])('a call made while the event stream connects waits for it to %s, and calls keep their order', async (outcome) => {
    const h = httpHarness(`http://127.0.0.1:5000/?token=${TOKEN}`);
    await h.transport.invoke('before');
    h.transport.listen('pty-output', () => {});
    const calls = [h.transport.invoke('pty_spawn', { id: 'p1' }), h.transport.invoke('pty_write', { id: 'p1' })];
    await new Promise((r) => setTimeout(r, 0));
    expect(h.requests.map((_, i) => h.body(i).cmd)).toEqual(['before']);
    h.sources[0]!.emit(outcome, '');
    await Promise.all(calls);
    expect(h.requests.map((_, i) => [h.body(i).cmd, h.body(i).seq])).toEqual([['before', 1], ['pty_spawn', 2], ['pty_write', 3]]);
    // once settled, later calls go at once, also after the stream drops
    h.sources[0]!.emit('error', '');
    await h.transport.invoke('after');
    expect(h.requests).toHaveLength(4);
  });

  it('skips event data that is not JSON without breaking the stream', () => {
    const h = httpHarness(`http://127.0.0.1:5000/?token=${TOKEN}`);
    const got: unknown[] = [];
    h.transport.listen('tick', (p) => got.push(p));
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    h.sources[0]!.emit('tick', 'not json');
    h.sources[0]!.emit('tick', '7');
    spy.mockRestore();
    expect(got).toEqual([7]);
  });
});

describe('window transport', () => {
  function windowHarness() {
    const posted: { id: number; cmd: string; args: unknown }[] = [];
    const host: { __plorinBridge?: PlorinBridge } = {};
    const transport = createWindowTransport(
      { postMessage: (m: string) => void posted.push(JSON.parse(m)) },
      host,
    );
    return { transport, posted, bridge: () => host.__plorinBridge! };
  }

  it('posts {id, cmd, args} and settles each call by its id', async () => {
    const w = windowHarness();
    const first = w.transport.invoke('runtime_log_tail', { limit: 5 });
    const second = w.transport.invoke('broken');
    const third = w.transport.invoke('odd');
    expect(w.posted).toEqual([
      { id: 1, cmd: 'runtime_log_tail', args: { limit: 5 } },
      { id: 2, cmd: 'broken', args: {} },
      { id: 3, cmd: 'odd', args: {} },
    ]);

    // Answers may arrive out of order; an unknown id is ignored.
    w.bridge().resolve(2, { err: 'it broke' });
    w.bridge().resolve(99, { ok: 'nobody' });
    w.bridge().resolve(1, { ok: [{ level: 'INFO', text: 'x' }] });
    w.bridge().resolve(3, {} as never);

    await expect(first).resolves.toEqual([{ level: 'INFO', text: 'x' }]);
    await expect(second).rejects.toBe('it broke');
    await expect(third).rejects.toBe('malformed reply from the back end');
  });

  it('delivers bridge events to listeners until they unlisten', () => {
    const w = windowHarness();
    const got: unknown[] = [];
    const off = w.transport.listen('pulse', (p) => got.push(p));
    w.bridge().event('pulse', { n: 1 });
    w.bridge().event('other', { n: 2 });
    off();
    w.bridge().event('pulse', { n: 3 });
    expect(got).toEqual([{ n: 1 }]);
  });

  it('is chosen when the web view exposes the message handler', async () => {
    const posted: string[] = [];
    const fakeWindow = {
      webkit: { messageHandlers: { plorinInvoke: { postMessage: (m: string) => posted.push(m) } } },
    } as unknown as Window;
    const transport = selectTransport(fakeWindow);
    const call = transport.invoke('ping');
    expect(JSON.parse(posted[0]!)).toEqual({ id: 1, cmd: 'ping', args: {} });
    fakeWindow.__plorinBridge!.resolve(1, { ok: 'pong' });
    await expect(call).resolves.toBe('pong');
  });
});
