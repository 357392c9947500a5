// Which agents wait for the founder, read from the stored pages and the session-status store:
// the pane index, the needs-you queue, each startup's attention signal and rank, and the
// home-push payload built from them. Nothing here keeps state; every call reads afresh.
import type { PaneStatus } from '../sessions/sessionStatus';
import { readStartups, storedPanes, type Startup } from '../state/store';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { timeMs } from './duration';

export interface PaneIndexEntry {
  startup: Startup;
  paneIds: string[];
}

export interface NeedsYouEntry {
  startupId: string;
  startupName: string;
  emoji: string;
  paneId: string;
  waitMs: number;
  lastTool?: string;
}

export type Signal = 'blocked' | 'working' | 'quiet' | 'none';

export interface AttentionRank {
  signal: Signal;
  longestWaitMs: number;
  issues: number;
  daysQuiet: number;
}

export type StatusLookup = (paneId: string) => Pick<PaneStatus, 'state' | 'updatedAt' | 'lastTool'>;
type GraphNode = Record<string, unknown>;

const DAY_MS = 86_400_000;

export function buildPaneIndex(s: KeyValueStore = defaultStorage): PaneIndexEntry[] {
  return readStartups(s).map((startup) => ({ startup, paneIds: storedPanes(startup.id, s) }));
}

export function blockedQueue(index: readonly PaneIndexEntry[], status: StatusLookup, now: number): NeedsYouEntry[] {
  const out: NeedsYouEntry[] = [];
  for (const { startup, paneIds } of index) {
    for (const paneId of paneIds) {
      const st = status(paneId);
      if (st.state !== 'blocked' || !(st.updatedAt > 0)) continue;
      const e: NeedsYouEntry = { startupId: startup.id, startupName: startup.name, emoji: startup.emoji, paneId, waitMs: now - st.updatedAt };
      if (st.lastTool) e.lastTool = st.lastTool;
      out.push(e);
    }
  }
  return out.sort((a, b) => b.waitMs - a.waitMs);
}

export function startupSignal(paneIds: readonly string[], status: StatusLookup): Signal {
  let seen = false;
  let working = false;
  for (const id of paneIds) {
    const st = status(id);
    if (!(st.updatedAt > 0)) continue;
    seen = true;
    if (st.state === 'blocked') return 'blocked';
    if (st.state === 'thinking' || st.state === 'tool-call') working = true;
  }
  return working ? 'working' : seen ? 'quiet' : 'none';
}

export function recentIssueCount(nodes: readonly GraphNode[], startupId: string, days: number, now: number): number {
  const since = now - days * DAY_MS;
  let n = 0;
  for (const node of nodes) {
    if (node.startup_id !== startupId || node.node_type !== 'issue') continue;
    const t = timeMs(node.created_at);
    if (t > 0 && t >= since) n += 1;
  }
  return n;
}

export function latestNode(nodes: readonly GraphNode[], startupId: string): GraphNode | null {
  let best: GraphNode | null = null;
  let bestT = -Infinity;
  for (const node of nodes) {
    if (node.startup_id !== startupId) continue;
    const t = timeMs(node.created_at);
    if (t > bestT) {
      best = node;
      bestT = t;
    }
  }
  return best;
}

export function attentionCompare(a: AttentionRank, b: AttentionRank): number {
  const ab = a.signal === 'blocked';
  const bb = b.signal === 'blocked';
  if (ab !== bb) return ab ? -1 : 1;
  if (ab && bb && a.longestWaitMs !== b.longestWaitMs) return b.longestWaitMs - a.longestWaitMs;
  if (a.issues !== b.issues) return b.issues - a.issues;
  return b.daysQuiet - a.daysQuiet;
}

// ---- the home-push payload ---------------------------------------------------------------

export interface PushRecord {
  id: string;
  startupId: string;
  kind: string;
  title: string;
  domain: string;
  ts: number;
}

export interface PushNeedsYou {
  id: string;
  startupId: string;
  paneLabel: string;
  reason: string;
  waitingSinceMs: number;
}

export interface PushPayload {
  startupId: string;
  startupName: string;
  emoji: string;
  panes: number;
  working: number;
  records: PushRecord[];
  needsYou: PushNeedsYou[];
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function nodesToRecords(nodes: readonly GraphNode[], startupId: string): PushRecord[] {
  const out: PushRecord[] = [];
  for (const n of nodes) {
    if (!n || typeof n !== 'object') continue;
    const sid = str(n.startup_id);
    if (sid !== startupId) continue;
    out.push({ id: str(n.node_id), startupId: sid, kind: str(n.node_type), title: str(n.title), domain: str(n.domain), ts: timeMs(n.created_at) });
  }
  return out;
}

export function blockedToNeedsYou(queue: readonly NeedsYouEntry[], startupId: string): PushNeedsYou[] {
  return queue
    .filter((e) => e.startupId === startupId)
    .map((e) => ({
      id: e.paneId,
      startupId: e.startupId,
      paneLabel: `pane ${e.paneId.slice(-4)}`,
      reason: e.lastTool ? `Waiting on ${e.lastTool}` : 'Waiting for input',
      // a duration, not a point in time
      waitingSinceMs: e.waitMs,
    }));
}

export function buildPushPayload(
  startup: { id: string; name: string; emoji: string },
  nodes: readonly GraphNode[],
  queue: readonly NeedsYouEntry[],
  paneCount: number,
  workingCount: number,
): PushPayload {
  return {
    startupId: startup.id,
    startupName: startup.name,
    emoji: startup.emoji,
    panes: paneCount,
    working: workingCount,
    records: nodesToRecords(nodes, startup.id),
    needsYou: blockedToNeedsYou(queue, startup.id),
  };
}
