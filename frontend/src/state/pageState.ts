// The back end's copy of the page's local storage. A page's storage belongs to its origin, and
// the headless shell is a new origin at every start (a new port), another browser has its own,
// and the window keeps its web view's: so the keys under "veskel.", "veskel_", "tv." and
// "plorin." are also kept by the back end, in one file of the application folder.
//
// - Start: the copy is loaded before the first render and put into local storage; it is
//   authoritative over what this page last had from it, so tracked keys it lacks are removed.
//   Local storage records, per key, the revision and a digest of the value it last had from the
//   copy: a value changed since outside this page's writes (while the back end was out of reach,
//   or by hand) is written to the copy like any change instead of being overwritten. With no copy
//   yet (the first start of this version, or a damaged copy set aside), or local storage that
//   holds the page's keys but was never in step with any copy (a web view's storage from before
//   this version), what local storage holds is written to the copy.
// - Changes: the page's own changes of one task are sent in one write (a microtask), so they are
//   stored before the change's next frame; one write is in flight at a time, the next carries
//   whatever changed meanwhile. When the page hides, what is unsent goes at once, in a request
//   that outlives the page.
// - Two pages: each key has a revision; a write based on an older one is refused with what is
//   stored. The key's resolver then decides (by default the stored value is taken); what it
//   decides is put into local storage, and screens holding the key are told.
// - Failures are kept as notices for the banner and never lose a change: it stays pending and
//   goes again with the next change or when the page hides.

import type { GuardedStorage } from './storage';

const PREFIXES = ['veskel.', 'veskel_', 'tv.', 'plorin.'] as const;
// The ipc token lives in session storage, for one window's life; never stored anywhere else.
const TOKEN_KEY = 'plorin.ipcToken';

export const isTracked = (key: string): boolean => key !== TOKEN_KEY && PREFIXES.some((p) => key.startsWith(p) && key.length > p.length);

// Outside the tracked prefixes: key -> [revision, digest of the value] as last in step with the copy.
export const SYNC_KEY = 'page-state.synced';
type SyncRecord = Record<string, [number, string]>;

// 32-bit FNV-1a over the text's code units: tells a changed value from the one recorded.
function digest(value: string | null): string {
  if (value === null) return '-';
  let h = 0x811c9dc5;
  for (let i = 0; i < value.length; i += 1) {
    h ^= value.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return `${value.length}:${(h >>> 0).toString(16)}`;
}

function readSync(storage: GuardedStorage): SyncRecord | null {
  const raw = storage.get(SYNC_KEY);
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw) as unknown;
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
    const out: SyncRecord = {};
    for (const [k, e] of Object.entries(v as Record<string, unknown>))
      if (Array.isArray(e) && typeof e[0] === 'number' && typeof e[1] === 'string') out[k] = [e[0], e[1]];
    return out;
  } catch {
    return null;
  }
}

export type PageStateNotice =
  | { kind: 'unreachable'; error: string }
  | { kind: 'damaged'; file: string }
  | { kind: 'writeFailed'; error: string };

export interface PageStateTransport {
  // `hide`: the page is going away; the call must outlive it where the transport can do that.
  invoke<T>(cmd: string, args: Record<string, unknown>, options?: { hide?: boolean }): Promise<T>;
}

// Given this page's value, the stored one and the value this page's change was based on (null:
// absent), answers what to keep. Answering `theirs` drops this page's change.
export type Resolver = (mine: string | null, theirs: string | null, base: string | null) => string | null;

export interface ResolverRule {
  match: (key: string) => boolean;
  resolve: Resolver;
}

export interface HideEvents {
  addEventListener(type: 'pagehide' | 'visibilitychange', listener: () => void): void;
  visibilityState(): string;
}

export interface PageStateMirror {
  // Loads the copy into local storage; never rejects (a failure becomes a notice).
  start(): Promise<void>;
  notices(): readonly PageStateNotice[];
  onNotice(listener: () => void): () => void;
  // Sends what is unsent now, as when the page hides.
  flushOnHide(): void;
  // Resolves once no write is in flight and nothing is waiting to go (or waiting after a failure).
  idle(): Promise<void>;
}

interface Stored {
  value: string | null;
  rev: number;
}

interface LoadReply {
  exists: boolean;
  keys: Record<string, Stored>;
  damaged: string | null;
}

interface WriteReply {
  accepted: Record<string, number>;
  refused: Record<string, Stored>;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isStored = (v: unknown): v is Stored =>
  isObj(v) && typeof v.rev === 'number' && (typeof v.value === 'string' || v.value === null);
const isLoadReply = (v: unknown): v is LoadReply =>
  isObj(v) && typeof v.exists === 'boolean' && isObj(v.keys) && Object.values(v.keys).every(isStored) && (v.damaged === null || typeof v.damaged === 'string');
const isWriteReply = (v: unknown): v is WriteReply =>
  isObj(v) && isObj(v.accepted) && Object.values(v.accepted).every((r) => typeof r === 'number') && isObj(v.refused) && Object.values(v.refused).every(isStored);

const errorText = (e: unknown): string => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

// A write stays well inside the back end's request cap even when its text is escaped.
const BATCH_CHARS = 4 * 1024 * 1024;
const LOAD_TIMEOUT_MS = 10_000;

export const takeTheirs: Resolver = (_mine, theirs) => theirs;

export function createPageStateMirror(deps: {
  storage: GuardedStorage;
  transport: PageStateTransport;
  events?: HideEvents;
  resolvers?: readonly ResolverRule[];
  loadTimeoutMs?: number;
}): PageStateMirror {
  const { storage, transport } = deps;
  const resolvers = deps.resolvers ?? [];
  // What the back end holds, as far as this page knows: the base of its next write.
  const known = new Map<string, Stored>();
  // This page's changes not sent yet, in the order made.
  const pending = new Map<string, string | null>();
  let inflight: Map<string, { value: string | null; baseRev: number }> | null = null;
  let online = false;
  let scheduled = false;
  // After a failed write nothing goes until the next change or hide.
  let held = false;
  let notices: PageStateNotice[] = [];
  const noticeListeners = new Set<() => void>();
  let idleWaiters: (() => void)[] = [];
  const synced: SyncRecord = {};
  const inStep = (key: string, stored: Stored) => {
    synced[key] = [stored.rev, digest(stored.value)];
  };
  const saveSync = () => storage.set(SYNC_KEY, JSON.stringify(synced));

  const tellNotices = () => {
    for (const l of [...noticeListeners]) l();
  };
  const setNotice = (kind: PageStateNotice['kind'], notice: PageStateNotice | null) => {
    const current = notices.find((n) => n.kind === kind);
    // The same failure again keeps its notice, so a dismissed banner stays dismissed.
    if (notice && current && JSON.stringify(current) === JSON.stringify(notice)) return;
    if (!notice && !current) return;
    notices = notices.filter((n) => n.kind !== kind);
    if (notice) notices.push(notice);
    tellNotices();
  };
  const settleIdle = () => {
    if (inflight || (pending.size > 0 && online && !held)) return;
    const waiting = idleWaiters;
    idleWaiters = [];
    for (const w of waiting) w();
  };

  const resolverFor = (key: string): Resolver => resolvers.find((r) => r.match(key))?.resolve ?? takeTheirs;

  const schedule = () => {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(() => {
      scheduled = false;
      flush(false);
    });
  };

  storage.onLocalChange((key, value) => {
    if (!isTracked(key)) return;
    // Written again as it is stored (a startup's pages on every visit): nothing to send.
    if (!pending.has(key) && !inflight?.has(key) && known.has(key) && known.get(key)!.value === value) return;
    pending.set(key, value);
    held = false;
    if (online) schedule();
  });

  // The next batch: what is pending, in order, up to BATCH_CHARS (at least one key).
  const takeBatch = () => {
    const batch = new Map<string, { value: string | null; baseRev: number }>();
    let chars = 0;
    for (const [key, value] of pending) {
      const size = key.length + (value?.length ?? 0);
      if (batch.size > 0 && chars + size > BATCH_CHARS) break;
      batch.set(key, { value, baseRev: known.get(key)?.rev ?? 0 });
      chars += size;
    }
    for (const key of batch.keys()) pending.delete(key);
    return batch;
  };

  const asChanges = (batch: Map<string, { value: string | null; baseRev: number }>) =>
    [...batch].map(([key, c]) => ({ key, value: c.value, baseRev: c.baseRev }));

  const onReply = (batch: Map<string, { value: string | null; baseRev: number }>, reply: WriteReply) => {
    const external = new Map<string, string | null>();
    for (const [key, sent] of batch) {
      const rev = reply.accepted[key];
      if (typeof rev === 'number') {
        known.set(key, { value: sent.value, rev });
        inStep(key, { value: sent.value, rev });
        continue;
      }
      const theirs = reply.refused[key];
      if (!theirs) {
        // Neither accepted nor refused: sent again with the next write.
        if (!pending.has(key)) pending.set(key, sent.value);
        continue;
      }
      const base = known.get(key)?.value ?? null;
      known.set(key, theirs);
      inStep(key, theirs);
      const mine = pending.has(key) ? pending.get(key)! : sent.value;
      let keep: string | null;
      try {
        keep = resolverFor(key)(mine, theirs.value, base);
      } catch (e) {
        console.error(`[pageState] resolving ${key} failed:`, e);
        keep = theirs.value;
      }
      if (keep === theirs.value) {
        pending.delete(key);
        external.set(key, theirs.value);
      } else {
        pending.set(key, keep);
        if (keep !== mine) external.set(key, keep);
      }
    }
    setNotice('writeFailed', null);
    if (external.size > 0) storage.applyExternal(external);
    saveSync();
  };

  const flush = (hide: boolean) => {
    if (!online || pending.size === 0) return;
    if (inflight) {
      if (hide) sendBehind();
      return;
    }
    held = false;
    const batch = takeBatch();
    inflight = batch;
    transport
      .invoke<unknown>('page_state_write', { changes: asChanges(batch) }, hide ? { hide: true } : undefined)
      .then(
        (reply) => {
          if (!isWriteReply(reply)) throw 'malformed reply from the back end';
          onReply(batch, reply);
        },
      )
      .catch((e: unknown) => {
        // Nothing of the batch is lost: back in line, behind nothing newer of the same key.
        const back = new Map<string, string | null>();
        for (const [key, c] of batch) if (!pending.has(key)) back.set(key, c.value);
        for (const [key, v] of pending) back.set(key, v);
        pending.clear();
        for (const [key, v] of back) pending.set(key, v);
        held = true;
        setNotice('writeFailed', { kind: 'writeFailed', error: errorText(e) });
      })
      .finally(() => {
        inflight = null;
        if (!held && pending.size > 0) flush(false);
        settleIdle();
      });
  };

  // The page hides while a write is in flight: what is pending goes too, based on the revisions
  // the write in flight is about to give. Kept pending all the same: should the page stay, it is
  // sent again in turn, and a value the store holds already is accepted as it is.
  const sendBehind = () => {
    const changes = [...pending].map(([key, value]) => {
      const sent = inflight?.get(key);
      const k = known.get(key);
      const rev = k?.rev ?? 0;
      const baseRev = sent && sent.value !== (k?.value ?? null) ? rev + 1 : rev;
      return { key, value, baseRev };
    });
    transport.invoke('page_state_write', { changes }, { hide: true }).catch(() => {});
  };

  const load = async (): Promise<unknown> => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject('no answer from the back end'), deps.loadTimeoutMs ?? LOAD_TIMEOUT_MS);
    });
    try {
      return await Promise.race([transport.invoke<unknown>('page_state_load', {}), timeout]);
    } finally {
      clearTimeout(timer);
    }
  };

  return {
    async start() {
      let reply: unknown;
      try {
        reply = await load();
        if (!isLoadReply(reply)) throw 'malformed reply from the back end';
      } catch (e) {
        // The page runs from local storage alone, and nothing is written: a copy this page
        // could not read is not overwritten on a guess.
        setNotice('unreachable', { kind: 'unreachable', error: errorText(e) });
        settleIdle();
        return;
      }
      if (reply.damaged !== null) setNotice('damaged', { kind: 'damaged', file: reply.damaged });
      const record = readSync(storage);
      const localKeys = storage.keys().filter(isTracked);
      const copy = new Map(Object.entries(reply.keys).filter(([key]) => isTracked(key)));
      if (reply.exists && (record !== null || localKeys.length === 0)) {
        // In step before: the copy's value wherever this page's has not changed since.
        const changes = new Map<string, string | null>();
        for (const key of new Set([...copy.keys(), ...localKeys])) {
          if (pending.has(key)) continue;
          const stored = copy.get(key) ?? { value: null, rev: 0 };
          const local = storage.get(key);
          const was = record?.[key];
          const changedHere = was ? digest(local) !== was[1] : local !== null;
          if (!changedHere || local === stored.value) {
            known.set(key, stored);
            if (copy.has(key)) inStep(key, stored);
            changes.set(key, stored.value);
          } else {
            // Written in turn, on the revision it was based on: a copy moved on since refuses it.
            known.set(key, { value: null, rev: was?.[0] ?? 0 });
            if (was) synced[key] = was;
            pending.set(key, local);
          }
        }
        storage.applyExternal(changes);
      } else {
        // Never in step with this copy (or no copy): what this page holds becomes the copy.
        for (const [key, stored] of copy) {
          known.set(key, stored);
          if (stored.value !== null && !localKeys.includes(key) && !pending.has(key)) pending.set(key, null);
        }
        for (const key of localKeys) {
          if (pending.has(key)) continue;
          const value = storage.get(key);
          if (value !== null) pending.set(key, value);
        }
      }
      saveSync();
      online = true;
      const onHide = () => flush(true);
      deps.events?.addEventListener('pagehide', onHide);
      deps.events?.addEventListener('visibilitychange', () => {
        if (deps.events?.visibilityState() === 'hidden') onHide();
      });
      flush(false);
      settleIdle();
    },
    notices: () => notices,
    onNotice(listener) {
      noticeListeners.add(listener);
      return () => noticeListeners.delete(listener);
    },
    flushOnHide: () => flush(true),
    idle() {
      return new Promise<void>((resolve) => {
        idleWaiters.push(resolve);
        settleIdle();
      });
    },
  };
}
