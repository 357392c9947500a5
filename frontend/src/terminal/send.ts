// Text the program types into panes: the send-to-agent and palette roads to a workspace pane,
// and the area-agent panes other screens hand work to. Program-initiated text goes only to a
// pane in which a known agent runs. The single-line roads have their control characters removed
// before the one return or line feed added here; an area agent gets its text as one bracketed
// paste, so a multi-line prompt is submitted once and never runs line by line in a shell.
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc';
import { paneId as newPaneId } from '../state/ids';
import { readJson, storage, writeJson, type KeyValueStore } from '../state/storage';
import { readStartups } from '../state/store';
import { sessionStatus, type PaneStatus } from '../sessions/sessionStatus';
import { isKnownAgent, stripControls } from './typedLine';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const rolesKey = (startupId: string) => `veskel.paneRoles.${startupId}.v1`;
export const zoneKindKey = (startupId: string) => `veskel.zoneAgentKind.${startupId}.v1`;

export type AgentKind = 'claude' | 'codex';

export interface SendResult {
  delivered: boolean;
  paneId: string | null;
  status: PaneStatus | null;
  reason?: 'send_failed' | 'agent_not_ready' | 'no_agent' | 'no_grant';
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function agentIn(invoke: InvokeFn, paneId: string): Promise<string | null> {
  try {
    const p = await invoke<unknown>('pane_agent_provider', { id: paneId });
    return typeof p === 'string' && p !== '' ? p : null;
  } catch {
    return null;
  }
}

// The assistant's send-to-agent (`addReturn`) and the palette's dispatch into a workspace pane.
// With `addReturn` a text that already ends in a line break is not given a second one: its own
// break (which the control filter would turn into a space) is the return.
export async function sendToAgentPane(
  paneId: string | null,
  text: string,
  opts: { addReturn: boolean; invoke?: InvokeFn } = { addReturn: true },
): Promise<SendResult> {
  const invoke = opts.invoke ?? ipcInvoke;
  if (paneId === null) return { delivered: false, paneId: null, status: null, reason: 'send_failed' };
  const status = sessionStatus.get(paneId);
  if (!isKnownAgent(await agentIn(invoke, paneId))) return { delivered: false, paneId, status, reason: 'no_agent' };
  const body = stripControls(opts.addReturn ? text.replace(/[\r\n]+$/, '') : text);
  try {
    await invoke('pty_write', { id: paneId, input: opts.addReturn ? `${body}\r` : body });
    return { delivered: true, paneId, status };
  } catch {
    return { delivered: false, paneId, status, reason: 'send_failed' };
  }
}

// ---- area agents -------------------------------------------------------------------------------
//
// One pane per startup and role (an area key, "workitems", a hired agent's key), spawned on demand
// in the startup's granted folder and reused for the life of the pane. What is kept in memory for
// the window: the panes spawned since it loaded (so concurrent calls spawn once), the last time an
// agent start was typed into each, and one send queue per pane.

type ListenFn = typeof ipcListen;

const spawned = new Set<string>();
const lastAttempt = new Map<string, number>();
const queues = new Map<string, Promise<unknown>>();
let watching = new WeakSet<ListenFn>();

export const START_THROTTLE_MS = 5000;
export const START_DELAY_MS = 1400;
export const RETURN_DELAY_MS = 250;
export const READY_POLL_MS = 600;
export const DISPATCH_WAIT_MS = 30000;

export const PASTE_START = '\x1b[200~';
export const PASTE_END = '\x1b[201~';

function readRoles(s: KeyValueStore, startupId: string): Record<string, string> {
  const v = readJson(s, rolesKey(startupId));
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
  const out: Record<string, string> = {};
  for (const [k, r] of Object.entries(v as Record<string, unknown>)) if (typeof r === 'string') out[k] = r;
  return out;
}

export function zoneAgentKind(startupId: string, role: string, s: KeyValueStore = storage): AgentKind {
  const v = readJson(s, zoneKindKey(startupId));
  const k = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>)[role] : undefined;
  return k === 'codex' ? 'codex' : 'claude';
}

export function zonePaneId(startupId: string, role: string, s: KeyValueStore = storage): string | null {
  const roles = readRoles(s, startupId);
  return Object.keys(roles).find((id) => roles[id] === role) ?? null;
}

/** The area or role whose dedicated agent runs in this pane, if it is one. */
export function zoneRoleOf(startupId: string, paneId: string, s: KeyValueStore = storage): string | null {
  return readRoles(s, startupId)[paneId] ?? null;
}

// The startup record's granted folder, or none.
export function grantedFolder(startupId: string, s: KeyValueStore = storage): string | null {
  const p = readStartups(s).find((x) => x.id === startupId)?.grant?.canonicalPath;
  return typeof p === 'string' && p !== '' ? p : null;
}

export interface ZoneDeps {
  invoke?: InvokeFn;
  listen?: ListenFn;
  store?: KeyValueStore;
  now?: () => number;
  wait?: (ms: number) => Promise<void>;
  // The startup's granted folder when the caller already holds its record; otherwise it is read
  // from the stored startups.
  grant?: string | null;
}

type Resolved = Required<Omit<ZoneDeps, 'grant'>> & { grant: string | undefined | null };

const resolve = (d: ZoneDeps): Resolved => ({
  invoke: d.invoke ?? ipcInvoke,
  listen: d.listen ?? ipcListen,
  store: d.store ?? storage,
  now: d.now ?? Date.now,
  wait: d.wait ?? sleep,
  grant: d.grant,
});

const grantOf = (startupId: string, d: Resolved) => (d.grant === undefined ? grantedFolder(startupId, d.store) : d.grant || null);

// A closed pane leaves the spawned set, so the next call spawns it again under the same id
// instead of waiting for an agent that cannot come.
export function forgetZonePane(paneId: string): void {
  spawned.delete(paneId);
  lastAttempt.delete(paneId);
}

export const isZonePaneSpawned = (paneId: string) => spawned.has(paneId);

const closingMark = (paneId: string) => `[pane ${paneId} closed]`;

function watchClosures(listen: ListenFn): void {
  if (watching.has(listen)) return;
  watching.add(listen);
  try {
    listen<{ id?: unknown; data?: unknown }>('pty-output', (p) => {
      if (!p || typeof p.id !== 'string' || typeof p.data !== 'string' || !spawned.has(p.id)) return;
      if (p.data.includes(closingMark(p.id))) forgetZonePane(p.id);
    });
  } catch {
    watching.delete(listen);
  }
}

async function write(d: Resolved, paneId: string, input: string): Promise<boolean> {
  try {
    await d.invoke('pty_write', { id: paneId, input });
    return true;
  } catch {
    forgetZonePane(paneId);
    return false;
  }
}

// Types the role's agent command into the pane's shell when no agent runs there, at most once
// every 5 s per pane. The attempt is recorded before anything is awaited, so overlapping callers
// cannot both pass the throttle. This is the agent's own start, exempt from the known-agent rule.
async function startAgent(paneId: string, kind: AgentKind, d: Resolved): Promise<void> {
  const last = lastAttempt.get(paneId);
  if (last !== undefined && d.now() - last < START_THROTTLE_MS) return;
  lastAttempt.set(paneId, d.now());
  if ((await agentIn(d.invoke, paneId)) !== null) return;
  await d.wait(START_DELAY_MS);
  if ((await agentIn(d.invoke, paneId)) !== null) return;
  await write(d, paneId, `${kind}\n`);
}

// The pane of a startup's role, spawned if this window has not spawned it yet, with its agent
// being started. None when the startup has no granted folder: a pane outside it would start in
// the home folder.
export async function ensureZoneAgent(startupId: string, role: string, deps: ZoneDeps = {}): Promise<string | null> {
  const d = resolve(deps);
  const cwd = grantOf(startupId, d);
  if (cwd === null) return null;
  watchClosures(d.listen);
  let paneId = zonePaneId(startupId, role, d.store);
  if (paneId === null) {
    paneId = newPaneId();
    writeJson(d.store, rolesKey(startupId), { ...readRoles(d.store, startupId), [paneId]: role });
  }
  if (!spawned.has(paneId)) {
    spawned.add(paneId);
    try {
      await d.invoke('pty_spawn', { id: paneId, cols: 160, rows: 40, cwd });
      void d.invoke('register_pane_startup', { paneId, startupId }).catch(() => {});
    } catch {
      spawned.delete(paneId);
    }
  }
  void startAgent(paneId, zoneAgentKind(startupId, role, d.store), d);
  return paneId;
}

// The text an area agent receives: trailing white space removed, line breaks made "\n", and every
// other control character (ESC among them) dropped, so nothing inside can end the paste early.
export function pasteBody(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.trimEnd().replace(/\r\n?/g, '\n').replace(/[\x00-\x08\x0b-\x1f\x7f-\x9f]/g, '');
}

// Pastes the text into the pane and, 250 ms later, submits it with one return. Sends to one pane
// are queued: the next text waits for the previous return. Nothing is written unless an agent runs
// in the pane, and no return is sent to an agent that stopped meanwhile. Answers whether the text
// was submitted.
export function sendToZoneAgent(paneId: string, text: string, deps: ZoneDeps = {}): Promise<boolean> {
  const d = resolve(deps);
  const run = async (): Promise<boolean> => {
    const body = pasteBody(text);
    if (body === '') return false;
    if (!isKnownAgent(await agentIn(d.invoke, paneId))) return false;
    if (!(await write(d, paneId, `${PASTE_START}${body}${PASTE_END}`))) return false;
    await d.wait(RETURN_DELAY_MS);
    if (!isKnownAgent(await agentIn(d.invoke, paneId))) return false;
    return write(d, paneId, '\r');
  };
  const prev = queues.get(paneId) ?? Promise.resolve();
  const next = prev.then(run, run);
  const tail = next.catch(() => false);
  queues.set(paneId, tail);
  void tail.then(() => {
    if (queues.get(paneId) === tail) queues.delete(paneId);
  });
  return next;
}

export async function dispatchToZoneDetailed(
  startupId: string,
  role: string,
  text: string,
  waitMs: number = DISPATCH_WAIT_MS,
  deps: ZoneDeps = {},
): Promise<SendResult> {
  const d = resolve(deps);
  const paneId = await ensureZoneAgent(startupId, role, d);
  if (paneId === null) return { delivered: false, paneId: null, status: null, reason: 'no_grant' };
  const kind = zoneAgentKind(startupId, role, d.store);
  const begin = d.now();
  for (;;) {
    // closed while we waited: spawned again under the same id
    if (!spawned.has(paneId)) await ensureZoneAgent(startupId, role, d);
    if ((await agentIn(d.invoke, paneId)) === kind) {
      const ok = await sendToZoneAgent(paneId, text, d);
      return ok
        ? { delivered: true, paneId, status: sessionStatus.get(paneId) }
        : { delivered: false, paneId, status: sessionStatus.get(paneId), reason: 'send_failed' };
    }
    void startAgent(paneId, kind, d);
    if (d.now() - begin > waitMs) {
      return { delivered: false, paneId, status: sessionStatus.get(paneId), reason: 'agent_not_ready' };
    }
    await d.wait(READY_POLL_MS);
  }
}

/** The user's own "start an agent here and send": types the agent's command into a workspace
 * pane's shell, waits for the agent (as an area dispatch does) and sends the text the way the
 * palette does, without a return. */
export async function startAgentThenSend(
  paneId: string,
  text: string,
  kind: AgentKind = 'claude',
  waitMs: number = DISPATCH_WAIT_MS,
  deps: ZoneDeps = {},
): Promise<SendResult> {
  const d = resolve(deps);
  const begin = d.now();
  for (;;) {
    if (isKnownAgent(await agentIn(d.invoke, paneId))) return sendToAgentPane(paneId, text, { addReturn: false, invoke: d.invoke });
    void startAgent(paneId, kind, d);
    if (d.now() - begin > waitMs) return { delivered: false, paneId, status: sessionStatus.get(paneId), reason: 'agent_not_ready' };
    await d.wait(READY_POLL_MS);
  }
}

export async function dispatchToZone(startupId: string, role: string, text: string, waitMs?: number, deps: ZoneDeps = {}): Promise<boolean> {
  return (await dispatchToZoneDetailed(startupId, role, text, waitMs, deps)).delivered;
}

// For tests: forget which area panes this window started, and their queues.
export function resetZoneState(): void {
  spawned.clear();
  lastAttempt.clear();
  queues.clear();
  watching = new WeakSet();
}
