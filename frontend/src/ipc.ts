// The one module that talks to the back end. The page does not know which shell hosts it: in the
// desktop window calls go through the web view's script message handler, in the headless shell
// through HTTP on the page's own origin. Both transports share the same API and reply shape.
//
// `invoke` resolves with the command's result and rejects with the plain error string, so a
// caller can show it as it is.

export type Reply = { ok: unknown } | { err: string };
export type Unlisten = () => void;

// `hide`: the call is made as the page goes away (closed, reloaded, hidden) and should reach the
// back end even if the page is gone before the answer comes.
export interface InvokeOptions {
  hide?: boolean;
}

export interface Transport {
  invoke<T>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Unlisten;
}

type Handler = (payload: unknown) => void;

// Handlers per event name; `onFirst`/`onLast` let a transport attach its own listener only
// while someone listens.
class Listeners {
  private readonly byName = new Map<string, Set<Handler>>();
  constructor(
    private readonly onFirst: (name: string) => void = () => {},
    private readonly onLast: (name: string) => void = () => {},
  ) {}

  add(name: string, handler: Handler): Unlisten {
    let set = this.byName.get(name);
    if (!set) {
      set = new Set();
      this.byName.set(name, set);
      this.onFirst(name);
    }
    // Wrapped so the same function listening twice unlistens one registration at a time.
    const entry: Handler = (payload) => handler(payload);
    set.add(entry);
    let active = true;
    return () => {
      if (!active) return;
      active = false;
      const current = this.byName.get(name);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) {
        this.byName.delete(name);
        this.onLast(name);
      }
    };
  }

  dispatch(name: string, payload: unknown): void {
    const set = this.byName.get(name);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`[ipc] listener for "${name}" failed:`, e);
      }
    }
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// The result of an `{ok}` / `{err}` reply; throws the error string (or a protocol-fault text).
function unwrap(reply: unknown): unknown {
  if (isObject(reply) && 'ok' in reply) return reply.ok;
  if (isObject(reply) && typeof reply.err === 'string') throw reply.err;
  throw 'malformed reply from the back end';
}

// ---------------------------------------------------------------------------------------------
// HTTP transport (headless shell)

export const TOKEN_STORAGE_KEY = 'plorin.ipcToken';
// Chromium refuses keepalive requests whose bodies in flight pass 64 KiB; the headers stay under
// the rest.
const KEEPALIVE_MAX_BYTES = 60_000;

export interface EventSourceLike {
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  removeEventListener(type: string, listener: (ev: MessageEvent) => void): void;
}

export interface HttpDeps {
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  createEventSource: (url: string) => EventSourceLike;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  location: { href: string };
  history: Pick<History, 'replaceState' | 'state'>;
  randomId: () => string;
}

// Takes the token from the address bar (keeping it for reloads in session storage) and removes
// it from the visible URL, so it does not end up in bookmarks, screenshots or shared links.
function takeToken(deps: HttpDeps): string {
  const url = new URL(deps.location.href);
  const fromUrl = url.searchParams.get('token');
  if (fromUrl !== null) {
    try {
      deps.storage?.setItem(TOKEN_STORAGE_KEY, fromUrl);
    } catch {
      // Storage may be disabled; the token still lives in memory for this load.
    }
    url.searchParams.delete('token');
    deps.history.replaceState(deps.history.state, '', url.pathname + url.search + url.hash);
    return fromUrl;
  }
  try {
    return deps.storage?.getItem(TOKEN_STORAGE_KEY) ?? '';
  } catch {
    return '';
  }
}

// The key-to-screen benchmark's hook, told of each event as it comes in and once its handlers
// have run. Unset in normal use.
type EventProbe = (name: string, ev: MessageEvent, at: 'in' | 'out') => void;
const eventProbe = (): EventProbe | undefined =>
  (globalThis as { __plorinEventProbe?: EventProbe }).__plorinEventProbe;

export function createHttpTransport(deps: HttpDeps): Transport {
  const token = takeToken(deps);
  // The shell delivers one page's calls in `seq` order, so calls made in a row (keystrokes)
  // never overtake each other on parallel connections.
  const page = deps.randomId();
  let seq = 0;

  let source: EventSourceLike | null = null;
  // Settled once the stream has opened (the shell subscribes the page before it answers) or has
  // failed. An event sent before then reaches no one: a call made while the stream connects
  // waits for it, or the output a command starts at once, such as a pane's first screen, is lost
  // for good.
  let streamOpen: Promise<void> = Promise.resolve();
  const sourceListeners = new Map<string, (ev: MessageEvent) => void>();
  const eventSource = (): EventSourceLike => {
    if (source === null) {
      const created = deps.createEventSource(`/ipc/events?token=${encodeURIComponent(token)}`);
      source = created;
      streamOpen = new Promise((resolve) => {
        const settled = () => {
          created.removeEventListener('open', settled);
          created.removeEventListener('error', settled);
          resolve();
        };
        created.addEventListener('open', settled);
        created.addEventListener('error', settled);
      });
    }
    return source;
  };
  const listeners = new Listeners(
    (name) => {
      const onMessage = (ev: MessageEvent) => {
        const probe = eventProbe();
        probe?.(name, ev, 'in');
        let payload: unknown;
        try {
          payload = JSON.parse(String(ev.data));
        } catch {
          console.error(`[ipc] event "${name}" carried data that is not JSON`);
          return;
        }
        listeners.dispatch(name, payload);
        probe?.(name, ev, 'out');
      };
      sourceListeners.set(name, onMessage);
      eventSource().addEventListener(name, onMessage);
    },
    (name) => {
      const onMessage = sourceListeners.get(name);
      sourceListeners.delete(name);
      if (onMessage && source) source.removeEventListener(name, onMessage);
    },
  );

  return {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
      // Numbered before the first await, so `seq` follows call order.
      seq += 1;
      const body = JSON.stringify({ cmd, args, page, seq });
      // Every call waiting here goes on in call order.
      await streamOpen;
      // A keepalive request outlives the page, within the browser's 64 KiB for such requests; a
      // larger one goes as usual and reaches the back end if the page lasts long enough.
      const keepalive = options?.hide === true && new TextEncoder().encode(body).length <= KEEPALIVE_MAX_BYTES;
      let res: Response;
      try {
        res = await deps.fetch('/ipc/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Plorin-Token': token },
          body,
          ...(keepalive ? { keepalive: true } : {}),
        });
      } catch (e) {
        throw `back end unreachable: ${errorText(e)}`;
      }
      let reply: unknown;
      try {
        reply = await res.json();
      } catch {
        reply = undefined;
      }
      if (res.ok) return unwrap(reply) as T;
      if (isObject(reply) && typeof reply.err === 'string') throw reply.err;
      throw `back end answered HTTP ${res.status}`;
    },
    listen<T>(event: string, handler: (payload: T) => void): Unlisten {
      return listeners.add(event, handler as Handler);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Window transport (desktop web view)

export interface PlorinBridge {
  resolve(id: number, reply: Reply): void;
  event(name: string, payload: unknown): void;
}

export interface MessageHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { plorinInvoke?: MessageHandler } };
    __plorinBridge?: PlorinBridge;
  }
}

// Posts `{id, cmd, args}` to the web view; the back end answers through
// `__plorinBridge.resolve(id, reply)` and pushes events through `__plorinBridge.event`.
export function createWindowTransport(
  handler: MessageHandler,
  host: { __plorinBridge?: PlorinBridge },
): Transport {
  let nextId = 0;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: string) => void }>();
  const listeners = new Listeners();

  host.__plorinBridge = {
    resolve(id, reply) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      let value: unknown;
      try {
        value = unwrap(reply);
      } catch (e) {
        call.reject(e as string);
        return;
      }
      call.resolve(value);
    },
    event(name, payload) {
      listeners.dispatch(name, payload);
    },
  };

  return {
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      nextId += 1;
      const id = nextId;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
        try {
          handler.postMessage(JSON.stringify({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          reject(`back end unreachable: ${errorText(e)}`);
        }
      });
    },
    listen<T>(event: string, h: (payload: T) => void): Unlisten {
      return listeners.add(event, h as Handler);
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Selection and the module API

function randomHex(bytes: number): string {
  const buf = new Uint8Array(bytes);
  crypto.getRandomValues(buf);
  return Array.from(buf, (b) => b.toString(16).padStart(2, '0')).join('');
}

function safeSessionStorage(win: Window): Storage | null {
  try {
    return win.sessionStorage;
  } catch {
    return null;
  }
}

export function selectTransport(win: Window): Transport {
  const handler = win.webkit?.messageHandlers?.plorinInvoke;
  if (handler) return createWindowTransport(handler, win);
  return createHttpTransport({
    fetch: (url, init) => win.fetch(url, init),
    createEventSource: (url) => new EventSource(url),
    storage: safeSessionStorage(win),
    location: win.location,
    history: win.history,
    randomId: () => randomHex(16),
  });
}

// Chosen at load, so the token leaves the address bar before anything renders.
const transport: Transport = selectTransport(window);

export function invoke<T>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  return transport.invoke<T>(cmd, args, options);
}

export function listen<T>(event: string, handler: (payload: T) => void): Unlisten {
  return transport.listen<T>(event, handler);
}
