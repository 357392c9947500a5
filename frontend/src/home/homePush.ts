// The home push: every 120 s the active startup's status goes to a "master" endpoint another
// machine watches. The page may only reach its own origin, so the back end's `home_push` makes
// the request; the page builds the payload. The setting is visible and editable (the URL under
// "veskel.masterUrl", an optional bearer secret in the vault), and the last outcome is kept in a
// small store the home view shows.
import { useEffect, useSyncExternalStore } from 'react';
import { sessionStatus as defaultStatus, type SessionStatusStore } from '../sessions/sessionStatus';
import { KEYS, readActiveStartupId, readStartups, type Startup } from '../state/store';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { blockedQueue, buildPaneIndex, buildPushPayload, type PushPayload } from './needsYou';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const MASTER_URL_KEY = KEYS.masterUrl;
export const PUSH_SECRET_NAME = 'HOME_PUSH_SECRET';
export const FIRST_PUSH_MS = 5000;
export const PUSH_EVERY_MS = 120000;

export interface PushOutcome {
  at: number;
  ok: boolean;
  // the back end's error text, or the HTTP answer's meaning
  detail: string;
}

// ---- the outcome store --------------------------------------------------------------------

let last: PushOutcome | null = null;
const listeners = new Set<() => void>();

export const pushOutcome = {
  get: (): PushOutcome | null => last,
  set(o: PushOutcome | null) {
    last = o;
    for (const l of [...listeners]) l();
  },
  subscribe(l: () => void): () => void {
    listeners.add(l);
    return () => listeners.delete(l);
  },
};

export function usePushOutcome(): PushOutcome | null {
  return useSyncExternalStore(pushOutcome.subscribe, pushOutcome.get, () => null);
}

// ---- the setting --------------------------------------------------------------------------

export function readMasterUrl(s: KeyValueStore = defaultStorage): string {
  return (s.get(MASTER_URL_KEY) ?? '').trim();
}

const LOOPBACK = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i;

// The same rule the back end enforces, so the dialog can say it before saving: https, or http
// to this machine only. Answers an error text or null.
export function masterUrlProblem(url: string): string | null {
  const u = url.trim();
  if (u === '') return null;
  let parsed: URL;
  try {
    parsed = new URL(u);
  } catch {
    return 'not a URL';
  }
  if (parsed.username || parsed.password) return 'credentials in the URL are not allowed';
  if (parsed.search || parsed.hash) return 'the URL may not carry a query or fragment';
  if (parsed.protocol === 'https:') return null;
  if (parsed.protocol === 'http:' && LOOPBACK.test(parsed.hostname)) return null;
  return 'only https (or http to a loopback address) is allowed';
}

export function writeMasterUrl(url: string, s: KeyValueStore = defaultStorage): void {
  const u = url.trim();
  if (u === '') s.remove(MASTER_URL_KEY);
  else s.set(MASTER_URL_KEY, u);
}

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// ---- one push -----------------------------------------------------------------------------

// Sends the payload through the back end; true when the master answered 2xx. The outcome is
// recorded either way.
export async function pushHome(invoke: InvokeFn, baseUrl: string, payload: PushPayload, now: () => number = Date.now): Promise<boolean> {
  try {
    // as JSON text, so the master gets the keys in the payload's own order
    const ok = (await invoke<unknown>('home_push', { url: baseUrl, payload: JSON.stringify(payload) })) === true;
    pushOutcome.set({ at: now(), ok, detail: ok ? 'delivered' : 'the master answered with an error status' });
    return ok;
  } catch (e) {
    pushOutcome.set({ at: now(), ok: false, detail: typeof e === 'string' ? e : e instanceof Error ? e.message : String(e) });
    return false;
  }
}

export interface PushDeps {
  invoke: InvokeFn;
  store?: KeyValueStore;
  status?: SessionStatusStore;
  now?: () => number;
  alive?: () => boolean;
}

// The startup whose status goes out: the stored active one, else the first stored one.
export function statusStartup(s: KeyValueStore = defaultStorage): Startup | undefined {
  const startups = readStartups(s);
  const activeId = readActiveStartupId(s);
  return startups.find((x) => x.id === activeId) ?? startups[0];
}

// The startup's graph records as the back end previews them; a failure gives none.
export async function previewNodes(invoke: InvokeFn, startupId: string): Promise<Record<string, unknown>[]> {
  try {
    const answer = await invoke<unknown>('graph_cloud_sync_preview', { startupId });
    if (Array.isArray(answer)) return answer.filter((n) => n && typeof n === 'object') as Record<string, unknown>[];
  } catch {
    // no records this time
  }
  return [];
}

export async function pushOnce(d: PushDeps): Promise<boolean> {
  const s = d.store ?? defaultStorage;
  const status = d.status ?? defaultStatus;
  const now = d.now ?? Date.now;
  const url = readMasterUrl(s);
  if (url === '') return false;
  const startup = statusStartup(s);
  if (!startup) return false;
  const nodes = await previewNodes(d.invoke, startup.id);
  const index = buildPaneIndex(s);
  const queue = blockedQueue(index, (id) => status.get(id), now());
  const mine = index.find((e) => e.startup.id === startup.id)?.paneIds ?? [];
  const working = mine.filter((id) => {
    const st = status.get(id).state;
    return st === 'thinking' || st === 'tool-call';
  }).length;
  const payload = buildPushPayload(startup, nodes, queue, mine.length, working);
  if (d.alive && !d.alive()) return false;
  return pushHome(d.invoke, url, payload, now);
}

// Pushes at 5 s and then every 120 s counted from the start (5 s, 120 s, 240 s, …). The URL is
// read at every tick, so a URL set in the dialog is used from the next tick on; without one
// nothing is asked of the back end. Answers the cancel function (both timers).
export function startHomePush(d: PushDeps): () => void {
  let alive = true;
  const tick = () => void pushOnce({ ...d, alive: () => alive }).catch(() => {});
  const first = setTimeout(tick, FIRST_PUSH_MS);
  const every = setInterval(tick, PUSH_EVERY_MS);
  return () => {
    alive = false;
    clearTimeout(first);
    clearInterval(every);
  };
}

// The shell's timer: mounted once with the shell, cancelled when it unmounts.
export function useHomePush(invoke: InvokeFn): void {
  useEffect(() => startHomePush({ invoke }), [invoke]);
}
