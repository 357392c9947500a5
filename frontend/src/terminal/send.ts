// Text the program types into panes: the send-to-agent and palette roads to a workspace pane,
// and the headless zone-agent panes other screens hand work to. Program-initiated text goes only
// to a pane in which a known agent runs, and has its control characters removed before the one
// return or line feed added here.
import { invoke as ipcInvoke } from '../ipc';
import { paneId as newPaneId } from '../state/ids';
import { readJson, storage, writeJson, type KeyValueStore } from '../state/storage';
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
  reason?: 'send_failed' | 'agent_not_ready' | 'no_agent';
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

// ---- zone agents -------------------------------------------------------------------------------

const started = new Set<string>();
const lastAttempt = new Map<string, number>();

function readRoles(s: KeyValueStore, startupId: string): Record<string, string> {
  const v = readJson(s, rolesKey(startupId));
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, string>) : {};
}

export function zoneAgentKind(startupId: string, zone: string, s: KeyValueStore = storage): AgentKind {
  const v = readJson(s, zoneKindKey(startupId));
  const k = v && typeof v === 'object' ? (v as Record<string, unknown>)[zone] : undefined;
  return k === 'codex' ? 'codex' : 'claude';
}

export function zonePaneId(startupId: string, zone: string, s: KeyValueStore = storage): string | null {
  const roles = readRoles(s, startupId);
  return Object.keys(roles).find((id) => roles[id] === zone) ?? null;
}

export interface ZoneDeps {
  invoke?: InvokeFn;
  store?: KeyValueStore;
  now?: () => number;
  wait?: (ms: number) => Promise<void>;
}

// Types the zone's agent name into the pane's shell when no agent runs there; at most once every
// 5 s. This is the agent's own start, so it is exempt from the known-agent rule.
async function ensureAgentRuns(paneId: string, kind: AgentKind, d: Required<ZoneDeps>): Promise<void> {
  if ((await agentIn(d.invoke, paneId)) !== null) return;
  const last = lastAttempt.get(paneId);
  if (last !== undefined && d.now() - last < 5000) return;
  lastAttempt.set(paneId, d.now());
  await d.wait(1400);
  if ((await agentIn(d.invoke, paneId)) !== null) return;
  await d.invoke('pty_write', { id: paneId, input: `${kind}\n` }).catch(() => {});
}

const withDefaults = (d: ZoneDeps): Required<ZoneDeps> => ({
  invoke: d.invoke ?? ipcInvoke,
  store: d.store ?? storage,
  now: d.now ?? Date.now,
  wait: d.wait ?? sleep,
});

export async function ensureZonePane(startupId: string, zone: string, cwd: string | null, deps: ZoneDeps = {}): Promise<string> {
  const d = withDefaults(deps);
  let paneId = zonePaneId(startupId, zone, d.store);
  if (paneId === null) {
    paneId = newPaneId();
    writeJson(d.store, rolesKey(startupId), { ...readRoles(d.store, startupId), [paneId]: zone });
  }
  if (!started.has(paneId)) {
    started.add(paneId);
    const args: Record<string, unknown> = { id: paneId, cols: 160, rows: 40 };
    if (cwd) args.cwd = cwd;
    try {
      await d.invoke('pty_spawn', args);
    } catch {
      started.delete(paneId);
    }
  }
  await d.invoke('register_pane_startup', { paneId, startupId }).catch(() => {});
  await ensureAgentRuns(paneId, zoneAgentKind(startupId, zone, d.store), d);
  return paneId;
}

export async function dispatchToZone(
  startupId: string,
  zone: string,
  text: string,
  cwd: string | null,
  opts: ZoneDeps & { timeoutMs?: number } = {},
): Promise<SendResult> {
  const d = withDefaults(opts);
  const limit = opts.timeoutMs ?? 30000;
  const begin = d.now();
  const kind = zoneAgentKind(startupId, zone, d.store);
  const paneId = await ensureZonePane(startupId, zone, cwd, d);
  for (;;) {
    if ((await agentIn(d.invoke, paneId)) === kind) break;
    if (d.now() - begin >= limit) {
      return { delivered: false, paneId, status: sessionStatus.get(paneId), reason: 'agent_not_ready' };
    }
    await ensureAgentRuns(paneId, kind, d);
    await d.wait(600);
  }
  try {
    await d.invoke('pty_write', { id: paneId, input: stripControls(text).trimEnd() });
    await d.wait(250);
    await d.invoke('pty_write', { id: paneId, input: '\r' });
    return { delivered: true, paneId, status: sessionStatus.get(paneId) };
  } catch {
    return { delivered: false, paneId, status: sessionStatus.get(paneId), reason: 'send_failed' };
  }
}

// For tests: forget which zone panes this window started.
export function resetZoneState(): void {
  started.clear();
  lastAttempt.clear();
}
