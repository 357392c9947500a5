// What the conflicts screen shows and decides: the near-duplicate clusters of a startup's memory
// joined with the stored records (provenance, dates), the clusters the user chose to keep as they
// are, which member is the newer one, and the judge's verdict read defensively (it is whatever
// JSON the agent wrote).
import { readJson, writeJson, type KeyValueStore } from '../state/storage';
import { keywordScan } from './recallMark';

export interface ConflictCluster {
  node_ids: string[];
  titles: string[];
  domain: string;
  max_similarity: number;
  note: string;
  // a pair the write-time check flagged, not found by the scan
  flagged?: boolean;
}

export interface Member {
  nodeId: string;
  title: string;
  body: string;
  nodeType: string;
  provenance: string;
  domain: string;
  createdAt: string;
  source: string;
}

export interface ShownCluster {
  key: string;
  similarity: number;
  domain: string;
  note: string;
  flagged: boolean;
  // oldest first, so the newest is last
  members: Member[];
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Answers of `memory_conflicts`, keeping only well-formed clusters of two or more ids.
export function parseClusters(raw: unknown): ConflictCluster[] {
  if (!Array.isArray(raw)) return [];
  const out: ConflictCluster[] = [];
  for (const c of raw) {
    if (!isObject(c) || !Array.isArray(c.node_ids)) continue;
    const ids = c.node_ids.filter((x): x is string => typeof x === 'string' && x !== '');
    if (ids.length < 2) continue;
    const titles = Array.isArray(c.titles) ? c.titles.map(str) : [];
    const sim = typeof c.max_similarity === 'number' && Number.isFinite(c.max_similarity) ? c.max_similarity : 0;
    out.push({ node_ids: ids, titles, domain: str(c.domain), max_similarity: sim, note: str(c.note) });
  }
  return out;
}

// The answer of `memory_conflicts` asked with `withMode`: {clusters, mode}, where mode "keyword"
// says the scan compared words because the embedding model is not loaded. A plain list (the
// answer without `withMode`) is read too, its clusters' own "keyword" mark standing for the mode.
export function parseScan(raw: unknown): { clusters: ConflictCluster[]; keyword: boolean } {
  if (isObject(raw) && 'clusters' in raw) return { clusters: parseClusters(raw.clusters), keyword: raw.mode === 'keyword' };
  return { clusters: parseClusters(raw), keyword: keywordScan(raw) };
}

// The order-free identity of a cluster: the same members make the same key whatever order the
// scan lists them in, and a new member makes a new key (so a kept cluster that grows shows again).
export const clusterKey = (ids: readonly string[]): string => [...new Set(ids)].sort().join('\n');

// The stored records by id; of several lines with one id the last counts, as in the store.
export function recordIndex(nodes: unknown): Map<string, Record<string, unknown>> {
  const map = new Map<string, Record<string, unknown>>();
  if (!Array.isArray(nodes)) return map;
  for (const n of nodes) if (isObject(n) && typeof n.node_id === 'string') map.set(n.node_id, n);
  return map;
}

function member(id: string, fallbackTitle: string, rec: Record<string, unknown> | undefined): Member {
  const ev = rec && isObject(rec.evidence) ? rec.evidence : {};
  return {
    nodeId: id,
    title: str(rec?.title) || fallbackTitle,
    body: str(rec?.body),
    nodeType: str(rec?.node_type),
    provenance: str(rec?.provenance),
    domain: str(rec?.domain),
    createdAt: str(rec?.created_at),
    source: str(ev.source),
  };
}

// RFC 3339 times compare as text only in one form; parse them, and put an unknown time first so
// a member without a date is never taken for the newer one.
const timeOf = (m: Member): number => {
  const t = Date.parse(m.createdAt);
  return Number.isFinite(t) ? t : Number.NEGATIVE_INFINITY;
};

export function orderOldestFirst(members: Member[]): Member[] {
  // a stable sort keeps the scan's order (store order) between equal times: the later line is newer
  return members.map((m, i) => ({ m, i })).sort((a, b) => timeOf(a.m) - timeOf(b.m) || a.i - b.i).map((x) => x.m);
}

// Pairs the write-time check flagged as a possible contradiction ("conflicts_with" edges), for
// the startup's active nodes, that the scan did not already put together: they are close, but
// can be under the scan's threshold. The similarity is read from the edge's detail.
export function flaggedPairs(edges: unknown, startupId: string, active: ReadonlyMap<string, unknown>, clusters: readonly ConflictCluster[]): ConflictCluster[] {
  if (!Array.isArray(edges)) return [];
  const together = (a: string, b: string) => clusters.some((c) => c.node_ids.includes(a) && c.node_ids.includes(b));
  const seen = new Set<string>();
  const out: ConflictCluster[] = [];
  for (const e of edges) {
    if (!isObject(e) || e.kind !== 'conflicts_with' || e.startup_id !== startupId) continue;
    const from = str(e.from);
    const to = str(e.to);
    if (from === '' || to === '' || from === to || !active.has(from) || !active.has(to) || together(from, to)) continue;
    const key = clusterKey([from, to]);
    if (seen.has(key)) continue;
    seen.add(key);
    const detail = isObject(e.evidence) ? str(e.evidence.detail) : '';
    const sim = Number(/sim (\d+(?:\.\d+)?)/.exec(detail)?.[1] ?? 0);
    // older (the stored node) first, as the scan lists store order
    out.push({ node_ids: [to, from], titles: [], domain: '', max_similarity: Number.isFinite(sim) ? sim : 0, note: detail, flagged: true });
  }
  return out;
}

// The clusters to show: those the user has not kept, most similar first, members oldest first.
export function shownClusters(
  clusters: ConflictCluster[],
  records: Map<string, Record<string, unknown>>,
  kept: ReadonlySet<string>,
): ShownCluster[] {
  return clusters
    .map((c) => ({
      key: clusterKey(c.node_ids),
      similarity: c.max_similarity,
      domain: c.domain,
      note: c.note,
      flagged: c.flagged === true,
      members: orderOldestFirst(c.node_ids.map((id, i) => member(id, c.titles[i] ?? '', records.get(id)))),
    }))
    .filter((c) => !kept.has(c.key))
    .sort((a, b) => b.similarity - a.similarity);
}

// The supersede steps that replace every other member by `newest` (default: the newest member).
export function supersedePlan(c: ShownCluster, newestId?: string): { oldNodeId: string; newNodeId: string }[] {
  const newest = newestId && c.members.some((m) => m.nodeId === newestId) ? newestId : c.members[c.members.length - 1]?.nodeId;
  if (!newest) return [];
  return c.members.filter((m) => m.nodeId !== newest).map((m) => ({ oldNodeId: m.nodeId, newNodeId: newest }));
}

// ---- kept clusters -----------------------------------------------------------------------
// "Keep both" is the user's word that these memories may stand side by side. It changes nothing
// in the graph (the store only grows, and a "conflicts_with" edge would read as the opposite),
// so it is kept in this window's local storage, per startup.

export const keptKey = (startupId: string) => `veskel.conflictsKept.${startupId}.v1`;

export function readKept(s: KeyValueStore, startupId: string): Set<string> {
  const v = readJson(s, keptKey(startupId));
  return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
}

export function keepCluster(s: KeyValueStore, startupId: string, key: string): Set<string> {
  const kept = readKept(s, startupId);
  kept.add(key);
  writeJson(s, keptKey(startupId), [...kept]);
  return kept;
}

// ---- the judge's verdict ------------------------------------------------------------------

export type VerdictKind = 'real_conflict' | 'not_conflict' | 'unclear';

export interface Verdict {
  verdict: VerdictKind;
  kind: string;
  conflictingIds: string[];
  // one of the cluster's members, or null when the judge named none of them
  currentId: string | null;
  reason: string;
}

export function parseVerdict(raw: unknown, memberIds: readonly string[]): Verdict {
  const o = isObject(raw) ? raw : {};
  const v = o.verdict === 'real_conflict' || o.verdict === 'not_conflict' ? o.verdict : 'unclear';
  const inCluster = (id: unknown): string | null => {
    if (typeof id !== 'string' || id === '') return null;
    // the judge may cite a node by the short tail of its id
    return memberIds.find((m) => m === id || m.endsWith(`/${id}`)) ?? null;
  };
  const conflicting = Array.isArray(o.conflicting_ids)
    ? o.conflicting_ids.map(inCluster).filter((x): x is string => x !== null)
    : [];
  return { verdict: v, kind: str(o.kind), conflictingIds: [...new Set(conflicting)], currentId: inCluster(o.current_id), reason: str(o.reason) };
}

// ---- adding a memory by hand --------------------------------------------------------------

// The node types a person writes by hand; the recorded kinds (changes, receipts, turns …) are
// the program's own.
export const HAND_TYPES = ['decision', 'learning', 'issue', 'metric', 'policy', 'customer', 'identity', 'structure', 'flow', 'event', 'record', 'demand_signal'] as const;
export const PROVENANCES = ['confirmed', 'inferred', 'hypothesis'] as const;

export interface Draft {
  nodeType: string;
  title: string;
  body: string;
  domain: string;
  provenance: string;
}

export type DraftCheck = { ok: true; node: Record<string, string> } | { ok: false; problem: 'title' | 'domain' };

const utf8Length = (s: string) => new TextEncoder().encode(s).length;

// The `memory_add_node` argument, or what is wrong with the draft. The domain limit is the
// store's (40 bytes), checked here so the user sees it before a round trip.
export function nodeFromDraft(startupId: string, d: Draft): DraftCheck {
  const title = d.title.trim();
  if (title === '') return { ok: false, problem: 'title' };
  const domain = d.domain.trim();
  if (utf8Length(domain) > 40) return { ok: false, problem: 'domain' };
  const node: Record<string, string> = { startup_id: startupId, node_type: d.nodeType, title, provenance: d.provenance };
  const body = d.body.trim();
  if (body !== '') node.body = body;
  if (domain !== '') node.domain = domain;
  return { ok: true, node };
}

// `memory_add_node` answers the id, then possibly "  ·  ⚠️ write-time conflict: …".
export function splitAddResult(text: string): { nodeId: string; notice: string | null } {
  const at = text.indexOf('  ·  ');
  return at < 0 ? { nodeId: text, notice: null } : { nodeId: text.slice(0, at), notice: text.slice(at + 5) };
}
