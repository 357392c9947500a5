// The live cards of an area page and its record list, computed from the startup's graph nodes.
import { readJson, storage as defaultStorage, writeJson, type KeyValueStore } from '../state/storage';
import { clusterOf } from './areas';

export type CardKind = 'count' | 'list' | 'friction' | 'identity' | 'connect';

export interface AreaCardSpec {
  kind: CardKind;
  title: string;
  // the title's dictionary key, for the default cards
  titleKey?: string;
  type?: string;
  domain?: string;
  cluster?: string;
  days?: number;
  limit?: number;
  note?: string;
  noteKey?: string;
  itemId?: string;
}

const card = (kind: CardKind, titleKey: string, title: string, extra: Partial<AreaCardSpec> = {}): AreaCardSpec => ({ kind, title, titleKey, ...extra });

export const DEFAULT_AREA_CARDS: Readonly<Record<string, readonly AreaCardSpec[]>> = {
  build: [
    card('count', 'zone.card.changesToday', 'Changes today', { type: 'change', days: 1 }),
    card('count', 'zone.card.changesWeek', 'Changes this week', { type: 'change', days: 7 }),
    card('list', 'zone.card.recentWork', 'Recent work', { cluster: 'build', limit: 5 }),
  ],
  lab: [],
  run: [
    card('list', 'zone.card.recentIssues', 'Recent issues', { type: 'issue', limit: 5 }),
    card('friction', 'zone.card.friction', 'Friction this week'),
    card('connect', 'zone.card.uptime', 'Uptime', { note: 'Live once a monitor is connected', noteKey: 'zone.card.uptimeNote', itemId: 'run-alert' }),
  ],
  reach: [
    card('list', 'zone.card.recentOutreach', 'Recent outreach', { cluster: 'reach', limit: 5 }),
    card('connect', 'zone.card.reachClicks', 'Reach/clicks', { note: 'Live once a channel is connected', noteKey: 'zone.card.reachNote', itemId: 'reach-channel' }),
  ],
  sell: [
    card('list', 'zone.card.recentReviews', 'Recent reviews/mentions', { cluster: 'sell', limit: 5 }),
    card('connect', 'zone.card.ratingTrend', 'Rating trend', { note: 'After connecting a store/review source', noteKey: 'zone.card.ratingNote', itemId: 'sell-reviews' }),
  ],
  earn: [
    card('list', 'zone.card.revenueRecords', 'Revenue/cost records', { cluster: 'earn', limit: 5 }),
    card('connect', 'zone.card.mrr', 'MRR · revenue', { note: 'Live once Stripe is connected', noteKey: 'zone.card.mrrNote', itemId: 'earn-payment' }),
  ],
  guard: [
    card('list', 'zone.card.securityRecords', 'Security/legal records', { cluster: 'guard', limit: 5 }),
    card('connect', 'zone.card.backup', 'Backup status', { note: 'Recorded once backups are automated', noteKey: 'zone.card.backupNote', itemId: 'run-backup' }),
  ],
  steer: [],
};

// ---- custom cards ---------------------------------------------------------------------------

export const customCardsKey = (startupId: string, area: string) => `veskel.zoneops.${startupId}.${area}.v1`;

const KINDS: readonly string[] = ['count', 'list', 'friction', 'identity', 'connect'];

export function readCustomCards(startupId: string, area: string, s: KeyValueStore = defaultStorage): AreaCardSpec[] {
  const v = readJson(s, customCardsKey(startupId, area));
  if (!Array.isArray(v)) return [];
  return v.filter((c): c is AreaCardSpec => !!c && typeof c === 'object' && KINDS.includes((c as AreaCardSpec).kind) && typeof (c as AreaCardSpec).title === 'string');
}

export function addCustomCard(startupId: string, area: string, kind: 'list' | 'count', title: string, s: KeyValueStore = defaultStorage): AreaCardSpec[] | null {
  const name = title.trim();
  if (!name) return null;
  const spec: AreaCardSpec = kind === 'list' ? { kind: 'list', title: name, cluster: area, limit: 5 } : { kind: 'count', title: name, cluster: area, days: 7 };
  const next = [...readCustomCards(startupId, area, s), spec];
  writeJson(s, customCardsKey(startupId, area), next);
  return next;
}

// By its position among the custom cards.
export function removeCustomCard(startupId: string, area: string, index: number, s: KeyValueStore = defaultStorage): AreaCardSpec[] {
  const next = readCustomCards(startupId, area, s).filter((_, i) => i !== index);
  writeJson(s, customCardsKey(startupId, area), next);
  return next;
}

// ---- values ---------------------------------------------------------------------------------

export type GraphNode = Record<string, unknown>;

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const DAY_MS = 86_400_000;

export function matchesCard(node: GraphNode, spec: AreaCardSpec): boolean {
  if (spec.type !== undefined && str(node.node_type) !== spec.type) return false;
  if (spec.domain !== undefined && str(node.domain) !== spec.domain) return false;
  if (spec.cluster !== undefined && clusterOf(node) !== spec.cluster) return false;
  return true;
}

const createdMs = (n: GraphNode) => {
  const t = Date.parse(str(n.created_at));
  return Number.isFinite(t) ? t : NaN;
};

export function cardCount(nodes: readonly GraphNode[], spec: AreaCardSpec, now: number): number {
  const since = now - (spec.days ?? 0) * DAY_MS;
  return nodes.filter((n) => matchesCard(n, spec) && createdMs(n) >= since).length;
}

const byNewest = (a: GraphNode, b: GraphNode) => {
  const x = str(a.created_at);
  const y = str(b.created_at);
  return x < y ? 1 : x > y ? -1 : 0;
};

export function cardList(nodes: readonly GraphNode[], spec: AreaCardSpec): GraphNode[] {
  return nodes.filter((n) => matchesCard(n, spec)).sort(byNewest).slice(0, spec.limit ?? 5);
}

export function newestIdentity(nodes: readonly GraphNode[]): GraphNode | undefined {
  return nodes.filter((n) => str(n.node_type) === 'identity').sort(byNewest)[0];
}

// The area's records: newest first, at most 40.
export function areaRecords(nodes: readonly GraphNode[], area: string): GraphNode[] {
  return nodes.filter((n) => clusterOf(n) === area).sort(byNewest).slice(0, 40);
}

export function ageText(node: GraphNode, now: number): string {
  const t = createdMs(node);
  const s = Number.isFinite(t) ? Math.max(0, Math.floor((now - t) / 1000)) : 0;
  if (s < 3600) return `${Math.max(1, Math.floor(s / 60))}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86_400)}d`;
}

export const PROVENANCE_COLOR: Readonly<Record<string, string>> = { confirmed: '#3fb950', inferred: '#d29922' };
export const provenanceColor = (p: unknown) => PROVENANCE_COLOR[str(p)] ?? '#6e7681';

// The friction figure of a startup from the pulse answer, or none.
export function frictionOf(pulse: unknown, startupId: string): number | null {
  const rows = pulse && typeof pulse === 'object' ? (pulse as { startups?: unknown }).startups : undefined;
  if (!Array.isArray(rows)) return null;
  const row = rows.find((r) => r && typeof r === 'object' && (r as GraphNode).startup_id === startupId) as GraphNode | undefined;
  if (!row) return null;
  const a = Number(row.tool_errors_week);
  const b = Number(row.blocks_week);
  return Number.isFinite(a) && Number.isFinite(b) ? a + b : null;
}
