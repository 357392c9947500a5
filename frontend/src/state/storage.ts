// Guarded access to the web view's local storage. Every read falls back to "absent" and every
// write is dropped when storage throws (disabled, full, gone), so the shell keeps working from
// memory. The first failure of the window is kept and announced to subscribers, so the shell can
// tell the user once that changes will not survive a restart.
//
// The page's own changes are told to observers as they are made (the back end keeps a copy of
// them, see pageState.ts); values that changed elsewhere come in through `applyExternal`, which
// writes them without taking them for the page's own and then tells subscribers which keys moved,
// so screens that hold a key in memory can read it again.

export interface StorageFailure {
  op: 'read' | 'write' | 'remove' | 'list';
  key: string;
  error: string;
}

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): boolean;
  remove(key: string): boolean;
  keys(): string[];
}

type Backend = Pick<Storage, 'getItem' | 'setItem' | 'removeItem' | 'key' | 'length'>;

export interface GuardedStorage extends KeyValueStore {
  firstFailure(): StorageFailure | null;
  onFailure(listener: (failure: StorageFailure) => void): () => void;
  // Each set or remove the page makes (value null: removed), whether or not local storage took it.
  onLocalChange(listener: (key: string, value: string | null) => void): () => void;
  // For a writer that must see local storage's own failures and so writes it directly: its
  // change, once local storage took it.
  noteLocalChange(key: string, value: string | null): void;
  // Values that changed outside this page (value null: removed). Written without being told to
  // the local-change observers; then the keys that differed are told to subscribers.
  applyExternal(changes: ReadonlyMap<string, string | null>): void;
  onExternalChange(listener: (keys: readonly string[]) => void): () => void;
}

// DOMException is not an Error everywhere; anything with a message is read the same way.
function errorText(e: unknown): string {
  if (typeof e === 'object' && e !== null && 'message' in e) {
    const { message, name } = e as { message?: unknown; name?: unknown };
    if (typeof message === 'string' && message) return message;
    if (typeof name === 'string' && name) return name;
  }
  return String(e);
}

// `backend` is called on every access: reaching `window.localStorage` itself may throw (a
// sandboxed or privacy-restricted web view), and that counts as a failure like any other.
export function createGuardedStorage(backend: () => Backend): GuardedStorage {
  let first: StorageFailure | null = null;
  const listeners = new Set<(failure: StorageFailure) => void>();
  const localListeners = new Set<(key: string, value: string | null) => void>();
  const externalListeners = new Set<(keys: readonly string[]) => void>();
  // Every observer is told, whatever an earlier one throws.
  const tell = <A extends unknown[]>(set: Set<(...args: A) => void>, what: string, ...args: A) => {
    for (const l of [...set]) {
      try {
        l(...args);
      } catch (e) {
        console.error(`[storage] ${what} failed:`, e);
      }
    }
  };
  const tellLocal = (key: string, value: string | null) => tell(localListeners, 'change observer', key, value);

  const fail = (op: StorageFailure['op'], key: string, e: unknown) => {
    if (first) return;
    first = { op, key, error: errorText(e) };
    console.warn(`[storage] ${op} of "${key}" failed:`, e);
    for (const l of [...listeners]) l(first);
  };

  return {
    get(key) {
      try {
        return backend().getItem(key);
      } catch (e) {
        fail('read', key, e);
        return null;
      }
    },
    set(key, value) {
      let ok = true;
      try {
        backend().setItem(key, value);
      } catch (e) {
        fail('write', key, e);
        ok = false;
      }
      tellLocal(key, value);
      return ok;
    },
    remove(key) {
      let ok = true;
      try {
        backend().removeItem(key);
      } catch (e) {
        fail('remove', key, e);
        ok = false;
      }
      tellLocal(key, null);
      return ok;
    },
    keys() {
      try {
        const b = backend();
        const out: string[] = [];
        for (let i = 0; i < b.length; i += 1) {
          const k = b.key(i);
          if (k !== null) out.push(k);
        }
        return out;
      } catch (e) {
        fail('list', '*', e);
        return [];
      }
    },
    firstFailure: () => first,
    onFailure(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    onLocalChange(listener) {
      localListeners.add(listener);
      return () => localListeners.delete(listener);
    },
    noteLocalChange: tellLocal,
    applyExternal(changes) {
      const moved: string[] = [];
      for (const [key, value] of changes) {
        try {
          const b = backend();
          if (b.getItem(key) === value) continue;
          if (value === null) b.removeItem(key);
          else b.setItem(key, value);
          moved.push(key);
        } catch (e) {
          fail(value === null ? 'remove' : 'write', key, e);
        }
      }
      if (moved.length > 0) tell(externalListeners, 'external-change subscriber', moved);
    },
    onExternalChange(listener) {
      externalListeners.add(listener);
      return () => externalListeners.delete(listener);
    },
  };
}

// The window's local storage, shared by every store of the front end.
export const storage: GuardedStorage = createGuardedStorage(() => window.localStorage);

// JSON helpers: a missing key, unreadable storage or text that does not parse all give `undefined`.
export function readJson(store: KeyValueStore, key: string): unknown {
  const raw = store.get(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

export function writeJson(store: KeyValueStore, key: string, value: unknown): boolean {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return false;
  }
  return store.set(key, text);
}

// An in-memory store for tests and for callers that must not touch the window's storage.
export function memoryStore(initial: Record<string, string> = {}): KeyValueStore & {
  data: Map<string, string>;
} {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (k) => data.get(k) ?? null,
    set: (k, v) => {
      data.set(k, v);
      return true;
    },
    remove: (k) => {
      data.delete(k);
      return true;
    },
    keys: () => [...data.keys()],
  };
}
