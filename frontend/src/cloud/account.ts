// The cloud account as the page sees it: the build's cloud settings (asked of the back end once
// at start), the signed-in user, and whether that user is the owner. The back end holds the
// session and its tokens; the page only learns who is signed in.
//
// When the build's cloud is not enabled, `cloudCall` refuses every call without reaching the
// back end, so no cloud command but `cloud_config` is ever sent.
import { useSyncExternalStore } from 'react';
import { errorMessage } from '../i18n/backendErrors';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface CloudConfig {
  enabled: boolean;
  ownerEmails: string[];
  webAppUrl: string;
}

export interface CloudUser {
  id: string;
  email: string;
}

export interface CloudState {
  // null until the back end has answered (or failed to): treated as not enabled
  config: CloudConfig | null;
  user: CloudUser | null;
  // set when a session ran out and could not be refreshed; cleared by the next sign-in
  expired: boolean;
}

export const SESSION_EXPIRED = 'cloud: session expired';
export const NOT_CONFIGURED = 'cloud: not configured';

const INITIAL: CloudState = { config: null, user: null, expired: false };

let state: CloudState = INITIAL;
let boundInvoke: InvokeFn | null = null;
const listeners = new Set<() => void>();

function setState(patch: Partial<CloudState>): void {
  state = { ...state, ...patch };
  for (const l of [...listeners]) l();
}

export const cloudState = {
  get: (): CloudState => state,
  subscribe(l: () => void): () => void {
    listeners.add(l);
    return () => listeners.delete(l);
  },
};

export function parseConfig(v: unknown): CloudConfig {
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  const emails = Array.isArray(o.ownerEmails) ? o.ownerEmails.filter((e): e is string => typeof e === 'string') : [];
  return {
    enabled: o.enabled === true,
    ownerEmails: emails.map((e) => e.trim().toLowerCase()).filter((e) => e !== ''),
    webAppUrl: typeof o.webAppUrl === 'string' ? o.webAppUrl.trim() : '',
  };
}

export function parseUser(v: unknown): CloudUser | null {
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  const u = o.user;
  if (typeof u !== 'object' || u === null) return null;
  const { id, email } = u as Record<string, unknown>;
  if ((typeof id !== 'string' && typeof id !== 'number') || String(id) === '') return null;
  return { id: String(id), email: typeof email === 'string' ? email : '' };
}

export const isEnabled = (s: CloudState = state): boolean => s.config?.enabled === true;

export function isOwner(s: CloudState = state): boolean {
  if (!isEnabled(s) || !s.user || s.user.email === '') return false;
  return s.config!.ownerEmails.includes(s.user.email.toLowerCase());
}

export const isSessionExpired = (e: unknown): boolean => errorMessage(e).trim() === SESSION_EXPIRED;

// A cloud command through the back end. A refused refresh signs the page out (the back end has
// already forgotten the session); the error still reaches the caller.
export async function cloudCall<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const invoke = boundInvoke;
  if (!invoke || !isEnabled()) throw NOT_CONFIGURED;
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    if (isSessionExpired(e) && state.user) setState({ user: null, expired: true });
    throw e;
  }
}

let started: { invoke: InvokeFn; answer: Promise<CloudConfig> } | null = null;

// Asks for the settings once, then (only when enabled) for the stored session. Answers the
// settings; a failure counts as not enabled. A second start with the same bridge (a re-mounted
// shell) asks nothing again.
export function startCloud(invoke: InvokeFn): Promise<CloudConfig> {
  if (started?.invoke === invoke) return started.answer;
  started = { invoke, answer: load(invoke) };
  return started.answer;
}

async function load(invoke: InvokeFn): Promise<CloudConfig> {
  boundInvoke = invoke;
  let config: CloudConfig;
  try {
    config = parseConfig(await invoke<unknown>('cloud_config'));
  } catch {
    config = { enabled: false, ownerEmails: [], webAppUrl: '' };
  }
  if (boundInvoke !== invoke) return config;
  setState({ config, user: null, expired: false });
  if (!config.enabled) return config;
  try {
    const user = parseUser(await cloudCall<unknown>('cloud_session'));
    if (boundInvoke === invoke) setState({ user });
  } catch (e) {
    if (boundInvoke === invoke && isSessionExpired(e)) setState({ user: null, expired: true });
  }
  return config;
}

export async function signIn(email: string, password: string): Promise<CloudUser> {
  const user = parseUser(await cloudCall<unknown>('cloud_sign_in', { email, password }));
  if (!user) throw 'cloud: no user in the answer';
  setState({ user, expired: false });
  return user;
}

// The back end forgets the session whatever the server says, so the page does too.
export async function signOut(): Promise<void> {
  try {
    await cloudCall('cloud_sign_out');
  } catch {
    // signed out locally all the same
  }
  setState({ user: null, expired: false });
}

export function useCloud(): CloudState {
  return useSyncExternalStore(cloudState.subscribe, cloudState.get, () => INITIAL);
}

export const useCloudEnabled = (): boolean => isEnabled(useCloud());
export const useOwnerAccount = (): boolean => isOwner(useCloud());

// What the owner's buttons (remote access, billing, backup) follow: the owner account when the
// build's cloud is enabled, else the owner tools as before.
export function useOwnerGate(ownerTools: boolean, ownerAccount?: boolean): boolean {
  const s = useCloud();
  const owner = ownerAccount ?? isOwner(s);
  return isEnabled(s) ? owner : owner || ownerTools;
}

// ---- remote-access publication -------------------------------------------------------------

export interface Endpoints {
  remote_url: string | null;
  local_url: string | null;
}

// After a start the addresses are upserted for the signed-in user, after a stop the row goes.
// Without an enabled cloud or a signed-in user nothing is sent; failures are ignored.
export async function publishEndpoints(status: Endpoints | null, now: () => number = Date.now): Promise<void> {
  const user = state.user;
  if (!isEnabled() || !user) return;
  try {
    if (status) {
      await cloudCall('cloud_upsert', {
        table: 'cockpit_endpoints',
        rows: [{ user_id: user.id, remote_url: status.remote_url, local_url: status.local_url, updated_at: now() }],
        onConflict: 'user_id',
      });
    } else {
      await cloudCall('cloud_delete', { table: 'cockpit_endpoints', eq: { user_id: user.id } });
    }
  } catch {
    // the addresses are shown locally in any case
  }
}

// For tests: forget everything, as a fresh window would.
export function resetCloudForTests(): void {
  boundInvoke = null;
  started = null;
  state = INITIAL;
  for (const l of [...listeners]) l();
}
