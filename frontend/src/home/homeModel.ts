// The portfolio home's derived values: ranked rows, the waiting queue, the counts and the mail
// strip, from the pane index, the pane statuses, the graph records and the weekly pulse. Nodes
// are grouped by startup in one pass, so the cost stays linear in the number of records.
import { startupsOfEntity, type Startup } from '../state/store';
import { timeMs } from './duration';
import {
  attentionCompare,
  blockedQueue,
  latestNode,
  recentIssueCount,
  startupSignal,
  type AttentionRank,
  type NeedsYouEntry,
  type PaneIndexEntry,
  type Signal,
  type StatusLookup,
} from './needsYou';

type GraphNode = Record<string, unknown>;

export interface PulseRow {
  startup_id: string;
  tool_errors_week: number;
  blocks_week: number;
  days_since_active: number;
}

export interface HomeRow {
  startup: Startup;
  signal: Signal;
  waiting: NeedsYouEntry[];
  issues: number;
  last: GraphNode | null;
  rank: AttentionRank;
  pulse: PulseRow | null;
}

export interface HomeModel {
  queue: NeedsYouEntry[];
  rows: HomeRow[];
  counts: Record<Signal, number>;
  agentsOnline: number;
  mail: GraphNode[];
}

export const MAIL_LIMIT = 8;
const DAY_MS = 86_400_000;

export function parsePulse(v: unknown): Map<string, PulseRow> {
  const out = new Map<string, PulseRow>();
  const wrapped = v && typeof v === 'object' ? (v as Record<string, unknown>).startups : undefined;
  const list = Array.isArray(v) ? v : Array.isArray(wrapped) ? wrapped : [];
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  for (const r of list) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    if (typeof o.startup_id !== 'string') continue;
    out.set(o.startup_id, { startup_id: o.startup_id, tool_errors_week: num(o.tool_errors_week), blocks_week: num(o.blocks_week), days_since_active: num(o.days_since_active) });
  }
  return out;
}

export interface GroupedNodes {
  byStartup: Map<string, GraphNode[]>;
  mail: GraphNode[];
}

// The records of known startups by startup, and the newest mail items: what depends on the
// records alone, so the 5 s clock does not redo it.
export function groupNodes(nodes: readonly GraphNode[], index: readonly PaneIndexEntry[]): GroupedNodes {
  const known = new Set(index.map((e) => e.startup.id));
  const byStartup = new Map<string, GraphNode[]>();
  const mailAll: GraphNode[] = [];
  for (const n of nodes) {
    if (!n || typeof n !== 'object') continue;
    const sid = n.startup_id;
    if (typeof sid !== 'string' || !known.has(sid)) continue;
    let list = byStartup.get(sid);
    if (!list) byStartup.set(sid, (list = []));
    list.push(n);
    if (typeof n.node_id === 'string' && n.node_id.includes('/gmail')) mailAll.push(n);
  }
  const mail = mailAll
    .map((n) => [n, timeMs(n.created_at)] as const)
    .sort((a, b) => b[1] - a[1])
    .slice(0, MAIL_LIMIT)
    .map(([n]) => n);
  return { byStartup, mail };
}

export function deriveHome(input: {
  index: readonly PaneIndexEntry[];
  status: StatusLookup;
  nodes: readonly GraphNode[];
  grouped?: GroupedNodes;
  pulse: ReadonlyMap<string, PulseRow>;
  now: number;
  entityId: string | null;
}): HomeModel {
  const { index, status, now } = input;
  const queue = blockedQueue(index, status, now);
  const { byStartup, mail } = input.grouped ?? groupNodes(input.nodes, index);
  const listed = new Set(startupsOfEntity(index.map((e) => e.startup), input.entityId).map((s) => s.id));
  const rows: HomeRow[] = [];
  for (const { startup, paneIds } of index) {
    if (!listed.has(startup.id)) continue;
    const mine = byStartup.get(startup.id) ?? [];
    const waiting = queue.filter((q) => q.startupId === startup.id);
    const issues = recentIssueCount(mine, startup.id, 14, now);
    const last = latestNode(mine, startup.id);
    const lastT = last ? timeMs(last.created_at) : 0;
    const signal = startupSignal(paneIds, status);
    rows.push({
      startup,
      signal,
      waiting,
      issues,
      last,
      pulse: input.pulse.get(startup.id) ?? null,
      rank: { signal, longestWaitMs: waiting[0]?.waitMs ?? 0, issues, daysQuiet: last ? (now - lastT) / DAY_MS : 9999 },
    });
  }
  // stable: equal ranks keep the stored order
  rows.sort((a, b) => attentionCompare(a.rank, b.rank));
  const counts: Record<Signal, number> = { blocked: 0, working: 0, quiet: 0, none: 0 };
  for (const r of rows) counts[r.signal] += 1;
  let agentsOnline = 0;
  for (const e of index)
    for (const id of e.paneIds) {
      const st = status(id);
      if (st.updatedAt > 0 && (st.state === 'thinking' || st.state === 'tool-call' || st.state === 'blocked')) agentsOnline += 1;
    }
  return { queue, rows, counts, agentsOnline, mail };
}

// The home view's greeting for the hour, as a dictionary key.
export function greeting(hour: number): 'home.greetDawn' | 'home.greetMorning' | 'home.greetAfternoon' | 'home.greetEvening' | 'home.greetLate' {
  if (hour < 5) return 'home.greetDawn';
  if (hour < 12) return 'home.greetMorning';
  if (hour < 18) return 'home.greetAfternoon';
  if (hour < 22) return 'home.greetEvening';
  return 'home.greetLate';
}

// The selected row after the rows changed: kept when it still exists, else the last row.
export const clampSelection = (selected: number, rowCount: number) => (rowCount === 0 ? 0 : Math.min(Math.max(0, selected), rowCount - 1));

// Ring arcs: one per row, equal shares of the circumference less a gap, from the top round.
export function ringArcs(count: number, radius = 64): { offset: number; length: number; circumference: number }[] {
  if (count === 0) return [];
  const circumference = 2 * Math.PI * radius;
  const share = circumference / count;
  const gap = Math.min(4, share * 0.18);
  return Array.from({ length: count }, (_, i) => ({ offset: i * share, length: share - gap, circumference }));
}
