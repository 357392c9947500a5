// The graph overlay's pure logic: records read from `graph_list` / `graph_edges` turned into
// the nodes and edges the views draw, the 3D and 2D layouts, colours and sizes, the level of
// detail of the live view, the neighbourhood of one node, day buckets of the activity view and
// the node list's filters. No DOM, no three.js: everything here runs under Vitest.

export type Json = Record<string, unknown>;

export interface GNode {
  id: string;
  startupId: string;
  type: string;
  title: string;
  body: string;
  domain: string;
  provenance: string;
  status: string;
  createdAt: string;
  invalidAt: string;
  evidence: Json | null;
  raw: Json;
}

export interface GEdge {
  id: string;
  startupId: string;
  from: string;
  to: string;
  kind: string;
  provenance: string;
  createdAt: string;
}

const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function toNode(v: unknown): GNode | null {
  if (!isObject(v)) return null;
  const id = str(v.node_id);
  if (id === '' || str(v.title).trim() === '') return null;
  return {
    id,
    startupId: str(v.startup_id),
    type: str(v.node_type),
    title: str(v.title),
    body: str(v.body),
    domain: str(v.domain),
    provenance: str(v.provenance),
    status: str(v.status),
    createdAt: str(v.created_at),
    invalidAt: str(v.invalid_at),
    evidence: isObject(v.evidence) ? v.evidence : null,
    raw: v,
  };
}

export function toEdge(v: unknown): GEdge | null {
  if (!isObject(v)) return null;
  const from = str(v.from);
  const to = str(v.to);
  const kind = str(v.kind);
  if (from === '' || to === '' || kind === '') return null;
  const ev = isObject(v.evidence) ? v.evidence : {};
  return {
    id: str(v.edge_id) || `${from}__${kind}__${to}`,
    startupId: str(v.startup_id),
    from,
    to,
    kind,
    provenance: str(v.provenance),
    createdAt: str(v.created_at) || str(ev.occurred_at),
  };
}

export interface Graph {
  nodes: GNode[];
  edges: GEdge[];
}

// The records of one startup (or of all, for a null scope). A node id stored twice keeps its
// last record; an edge belongs to the scope by its own startup id or, when it has none, by an
// endpoint in the scope. Edges stored twice are kept once.
export function scopeGraph(rawNodes: readonly unknown[], rawEdges: readonly unknown[], scope: string | null): Graph {
  const byId = new Map<string, GNode>();
  for (const r of rawNodes) {
    const n = toNode(r);
    if (!n || (scope !== null && n.startupId !== scope)) continue;
    byId.delete(n.id); // a later record moves to the end, as appended
    byId.set(n.id, n);
  }
  const edges: GEdge[] = [];
  const seen = new Set<string>();
  for (const r of rawEdges) {
    const e = toEdge(r);
    if (!e || seen.has(e.id)) continue;
    if (scope !== null) {
      const mine = e.startupId !== '' ? e.startupId === scope : byId.has(e.from) || byId.has(e.to);
      if (!mine) continue;
    }
    seen.add(e.id);
    edges.push(e);
  }
  return { nodes: [...byId.values()], edges };
}

// A re-read costs with the graph's size (a 10,000-node listing is megabytes of JSON), so a
// large graph is read less often; "work:new", Refresh and Capture now read it at once.
export const POLL_MS = 4000;
export const POLL_MAX_MS = 20_000;
export function pollDelay(nodeCount: number): number {
  return Math.min(POLL_MAX_MS, Math.max(POLL_MS, Math.round((POLL_MS * nodeCount) / 2000)));
}

// A cheap fingerprint of a listing, so a poll that brings nothing new does not redraw.
export function signature(rawNodes: readonly unknown[], rawEdges: readonly unknown[]): string {
  const last = (a: readonly unknown[], key: string) => (a.length > 0 && isObject(a[a.length - 1]) ? str((a[a.length - 1] as Json)[key]) : '');
  return `${rawNodes.length}|${last(rawNodes, 'node_id')}|${rawEdges.length}|${last(rawEdges, 'edge_id')}`;
}

// Edges touching each node (an edge whose two ends are the same node counts once).
export function degrees(nodes: readonly GNode[], edges: readonly GEdge[]): Map<string, number> {
  const d = new Map<string, number>();
  for (const n of nodes) d.set(n.id, 0);
  for (const e of edges) {
    if (d.has(e.from)) d.set(e.from, d.get(e.from)! + 1);
    if (e.to !== e.from && d.has(e.to)) d.set(e.to, d.get(e.to)! + 1);
  }
  return d;
}

// The 25 node types, each a colour of its own; families share a hue (receipts green, people
// and demand warm, decisions and policies violet) so a glance reads the graph's make-up.
export const NODE_TYPE_COLOURS: Readonly<Record<string, string>> = {
  identity: '#94a3b8',
  structure: '#64748b',
  issue: '#ef4444',
  flow: '#06b6d4',
  metric: '#eab308',
  change: '#3b82f6',
  work_item: '#f97316',
  action: '#f59e0b',
  artifact: '#a855f7',
  evidence: '#14b8a6',
  approval: '#ec4899',
  execution_receipt: '#22c55e',
  verification_receipt: '#16a34a',
  learning: '#84cc16',
  human_acceptance: '#10b981',
  decision: '#8b5cf6',
  policy: '#7c3aed',
  customer: '#fb7185',
  demand_signal: '#f472b6',
  event: '#0ea5e9',
  record: '#a3a3a3',
  proposed_action: '#fbbf24',
  action_receipt: '#4ade80',
  assistant_turn: '#c084fc',
  document: '#60a5fa',
};
export const NODE_TYPES: readonly string[] = Object.keys(NODE_TYPE_COLOURS);

export function hash32(s: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return h >>> 0;
}

// A type outside the known 25 still gets a stable colour of its own.
export function colourOf(type: string): string {
  const known = NODE_TYPE_COLOURS[type];
  if (known) return known;
  return `hsl(${hash32(type) % 360}, 55%, 60%)`;
}

// Size grows with the logarithm of the degree, so hubs stand out without swallowing the view.
export function sizeOf(degree: number): number {
  return Math.min(4, 1 + Math.log2(1 + Math.max(0, degree)) * 0.5);
}

// ---- the live view's layout -----------------------------------------------------------------

export interface Placed {
  x: number;
  y: number;
  z: number;
}

// Evenly spread directions on a sphere (the Fibonacci lattice).
function sphereDirection(i: number, n: number): Placed {
  if (n <= 1) return { x: 0, y: 0, z: 0 };
  const y = 1 - (2 * (i + 0.5)) / n;
  const r = Math.sqrt(1 - y * y);
  const phi = i * Math.PI * (3 - Math.sqrt(5));
  return { x: Math.cos(phi) * r, y, z: Math.sin(phi) * r };
}

// Each node type is a cloud around its own centre; inside it a node's place comes from its id,
// so appending a record never moves the others beyond the cloud's slow growth.
export function layout3d(nodes: readonly GNode[]): { positions: Map<string, Placed>; centres: Map<string, Placed> } {
  const counts = new Map<string, number>();
  for (const n of nodes) counts.set(n.type, (counts.get(n.type) ?? 0) + 1);
  const types = [...counts.keys()].sort((a, b) => NODE_TYPES.indexOf(a) - NODE_TYPES.indexOf(b) || a.localeCompare(b));
  const spread = 40 + 12 * Math.cbrt(nodes.length);
  const centres = new Map<string, Placed>();
  types.forEach((t, i) => {
    const d = sphereDirection(i, types.length);
    centres.set(t, { x: d.x * spread, y: d.y * spread, z: d.z * spread });
  });
  const positions = new Map<string, Placed>();
  for (const n of nodes) {
    const c = centres.get(n.type)!;
    const radius = 6 + 3 * Math.cbrt(counts.get(n.type)!);
    const h = hash32(n.id);
    const h2 = hash32(`${n.id}#`);
    const u = (h & 0xffff) / 0xffff;
    const v = (h >>> 16) / 0xffff;
    const w = Math.cbrt((h2 & 0xffff) / 0xffff);
    const theta = 2 * Math.PI * u;
    const cosPhi = 2 * v - 1;
    const sinPhi = Math.sqrt(1 - cosPhi * cosPhi);
    positions.set(n.id, {
      x: c.x + radius * w * sinPhi * Math.cos(theta),
      y: c.y + radius * w * cosPhi,
      z: c.z + radius * w * sinPhi * Math.sin(theta),
    });
  }
  return { positions, centres };
}

// ---- level of detail --------------------------------------------------------------------

export const SHOWN_CAP = 10_000;

export interface Folded {
  type: string;
  count: number;
}

// Up to `cap` nodes are drawn one by one: the best connected first, then the newest. The rest
// are folded into one marker per node type, counted.
export function levelOfDetail(
  nodes: readonly GNode[],
  deg: ReadonlyMap<string, number>,
  cap: number = SHOWN_CAP,
): { shown: GNode[]; folded: Folded[] } {
  if (nodes.length <= cap) return { shown: [...nodes], folded: [] };
  const ranked = [...nodes].sort(
    (a, b) => (deg.get(b.id) ?? 0) - (deg.get(a.id) ?? 0) || (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0),
  );
  const shown = ranked.slice(0, cap);
  const rest = new Map<string, number>();
  for (const n of ranked.slice(cap)) rest.set(n.type, (rest.get(n.type) ?? 0) + 1);
  const folded = [...rest.entries()].map(([type, count]) => ({ type, count })).sort((a, b) => b.count - a.count || a.type.localeCompare(b.type));
  return { shown, folded };
}

// ---- one node's neighbourhood ------------------------------------------------------------

// Which end of an edge is the cause: "a caused_by b" has b before a, "a produced b" has a
// before b. Symmetric kinds relate without an order.
const CAUSE_IS_TO = new Set([
  'caused_by',
  'blocked_by',
  'derived_from',
  'created_from',
  'depends',
  'belongs_to',
  'verifies',
  'supersedes',
  'mentions',
  'requires_approval',
]);
const CAUSE_IS_FROM = new Set(['triggers', 'produced', 'resulted_in', 'fixed_by', 'answered_by', 'blocks']);

export function causeEnd(kind: string): 'from' | 'to' | null {
  if (CAUSE_IS_TO.has(kind)) return 'to';
  if (CAUSE_IS_FROM.has(kind)) return 'from';
  return null;
}

export type Side = 'cause' | 'effect' | 'related';

export interface Reached {
  id: string;
  depth: number;
  side: Side; // of the edge that first reached it, seen from the node it came from
  via: string; // that edge's kind
}

// Breadth first from the root along edges in both directions, up to `depth` steps (1 to 3).
// Every edge between two reached nodes is kept.
export function neighbourhood(rootId: string, edges: readonly GEdge[], depth: number): { reached: Reached[]; edges: GEdge[] } {
  const max = Math.max(1, Math.min(3, Math.floor(depth)));
  const adj = new Map<string, GEdge[]>();
  for (const e of edges) {
    for (const end of [e.from, e.to]) {
      let list = adj.get(end);
      if (!list) adj.set(end, (list = []));
      list.push(e);
    }
  }
  const reached = new Map<string, Reached>([[rootId, { id: rootId, depth: 0, side: 'related', via: '' }]]);
  let frontier = [rootId];
  for (let d = 1; d <= max && frontier.length > 0; d++) {
    const next: string[] = [];
    for (const id of frontier) {
      const parent = reached.get(id)!;
      for (const e of adj.get(id) ?? []) {
        const other = e.from === id ? e.to : e.from;
        if (reached.has(other)) continue;
        const cause = causeEnd(e.kind);
        let side: Side = cause === null ? 'related' : (cause === 'from') === (e.from === other) ? 'cause' : 'effect';
        // beyond the first step, a node keeps the direction of the branch it hangs from
        if (parent.side !== 'related' && side !== parent.side) side = 'related';
        reached.set(other, { id: other, depth: d, side, via: e.kind });
        next.push(other);
      }
    }
    frontier = next;
  }
  const kept = edges.filter((e) => reached.has(e.from) && reached.has(e.to));
  return { reached: [...reached.values()], edges: kept };
}

export const COLUMN_GAP = 280;
export const ROW_GAP = 70;

// Causes to the left of the root, effects to the right, one column per step; unordered
// relations below the root. Inside a column, rows are grouped by the edge kind that reached
// them, then ordered by title.
export function layoutNeighbourhood(reached: readonly Reached[], titleOf: (id: string) => string): Map<string, { x: number; y: number }> {
  const columns = new Map<string, Reached[]>();
  for (const r of reached) {
    const key = r.depth === 0 ? 'root' : `${r.side}:${r.depth}`;
    let col = columns.get(key);
    if (!col) columns.set(key, (col = []));
    col.push(r);
  }
  const out = new Map<string, { x: number; y: number }>();
  for (const [key, col] of columns) {
    col.sort((a, b) => a.via.localeCompare(b.via) || titleOf(a.id).localeCompare(titleOf(b.id)) || a.id.localeCompare(b.id));
    const first = col[0]!;
    const x = key === 'root' ? 0 : first.side === 'cause' ? -first.depth * COLUMN_GAP : first.side === 'effect' ? first.depth * COLUMN_GAP : (first.depth - 1) * COLUMN_GAP * 0.6;
    const top = key === 'root' ? 0 : first.side === 'related' ? ROW_GAP * 2 : -((col.length - 1) * ROW_GAP) / 2;
    col.forEach((r, i) => out.set(r.id, { x, y: top + i * ROW_GAP }));
  }
  return out;
}

// ---- activity ------------------------------------------------------------------------------

const pad = (n: number) => String(n).padStart(2, '0');

// The calendar day (local time) of a record's creation, "YYYY-MM-DD"; the text's own date part
// when it does not parse, or "" when it has none.
export function dayOf(createdAt: string): string {
  const t = Date.parse(createdAt);
  if (Number.isFinite(t)) {
    const d = new Date(t);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  }
  return /^\d{4}-\d{2}-\d{2}/.test(createdAt) ? createdAt.slice(0, 10) : '';
}

export interface NodeFilter {
  types?: readonly string[]; // empty or absent: every type
  domain?: string; // "" or absent: every domain
  provenance?: string;
  startupId?: string;
}

export function matchesFilter(n: GNode, f: NodeFilter): boolean {
  if (f.types && f.types.length > 0 && !f.types.includes(n.type)) return false;
  if (f.domain && n.domain !== f.domain) return false;
  if (f.provenance && n.provenance !== f.provenance) return false;
  if (f.startupId && n.startupId !== f.startupId) return false;
  return true;
}

export interface DayBucket {
  day: string;
  total: number;
  byDomain: Map<string, number>;
  byType: Map<string, number>;
}

// Records per day, newest day first; records without a readable date are left out.
export function bucketByDay(nodes: readonly GNode[], f: NodeFilter = {}): DayBucket[] {
  const days = new Map<string, DayBucket>();
  for (const n of nodes) {
    if (!matchesFilter(n, f)) continue;
    const day = dayOf(n.createdAt);
    if (day === '') continue;
    let b = days.get(day);
    if (!b) days.set(day, (b = { day, total: 0, byDomain: new Map(), byType: new Map() }));
    b.total += 1;
    const dom = n.domain || '';
    b.byDomain.set(dom, (b.byDomain.get(dom) ?? 0) + 1);
    b.byType.set(n.type, (b.byType.get(n.type) ?? 0) + 1);
  }
  return [...days.values()].sort((a, b) => (a.day < b.day ? 1 : a.day > b.day ? -1 : 0));
}

export function recordsOfDay(nodes: readonly GNode[], day: string, f: NodeFilter = {}): GNode[] {
  return sortByTime(nodes.filter((n) => dayOf(n.createdAt) === day && matchesFilter(n, f)), 'newest');
}

// The distinct values of a field, most frequent first, for the filters' choices.
export function facetValues(nodes: readonly GNode[], field: 'type' | 'domain' | 'provenance'): string[] {
  const c = new Map<string, number>();
  for (const n of nodes) {
    const v = n[field];
    if (v !== '') c.set(v, (c.get(v) ?? 0) + 1);
  }
  return [...c.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([v]) => v);
}

// Newest or oldest first by creation time; records with an unreadable time go last either way.
export function sortByTime(nodes: readonly GNode[], order: 'newest' | 'oldest'): GNode[] {
  const key = (n: GNode) => {
    const t = Date.parse(n.createdAt);
    return Number.isFinite(t) ? t : null;
  };
  const keyed = nodes.map((n) => [key(n), n] as const);
  keyed.sort(([a], [b]) => {
    if (a === null || b === null) return a === null ? (b === null ? 0 : 1) : -1;
    return order === 'newest' ? b - a : a - b;
  });
  return keyed.map(([, n]) => n);
}

// ---- the detail -----------------------------------------------------------------------------

export interface NodeEdgeRow {
  edge: GEdge;
  direction: 'out' | 'in';
  otherId: string;
}

export function edgesOf(id: string, edges: readonly GEdge[]): NodeEdgeRow[] {
  const rows: NodeEdgeRow[] = [];
  for (const e of edges) {
    if (e.from === id) rows.push({ edge: e, direction: 'out', otherId: e.to });
    else if (e.to === id) rows.push({ edge: e, direction: 'in', otherId: e.from });
  }
  return rows;
}

// The work item a record belongs to: its `parent_work_item_id`, else the work item at the
// other end of one of its edges.
export function workItemOf(n: GNode, edges: readonly GEdge[], byId: ReadonlyMap<string, GNode>): string | null {
  if (n.type === 'work_item') return null;
  const parent = str(n.raw.parent_work_item_id) || str(n.raw.work_item_id);
  if (parent !== '') return parent;
  for (const row of edgesOf(n.id, edges)) {
    if (byId.get(row.otherId)?.type === 'work_item') return row.otherId;
  }
  return null;
}

// The texts of a record that may name a source location: title, body and the evidence's
// string members.
export function locationTexts(n: GNode): string[] {
  const out = [n.title, n.body];
  if (n.evidence) for (const v of Object.values(n.evidence)) if (typeof v === 'string') out.push(v);
  for (const key of ['uri', 'path', 'file']) if (typeof n.raw[key] === 'string') out.push(n.raw[key] as string);
  return out.filter((s) => s !== '');
}
