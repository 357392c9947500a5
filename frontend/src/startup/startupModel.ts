// Pure rules of the startup console: event times, the values derived for the Engines view, the
// sender of an inquiry, the bracketed citations of a memory answer, load scheduling and the
// approval receipt of a send. Nodes are outside data: a missing time, a title that is not text
// or evidence that is not an object must break nothing here.
import { clusterCounts, type ClusterCounts } from '../areas/areas';
import { timeMs } from '../home/duration';

export type GraphNode = Record<string, unknown>;

export const DAY_MS = 86_400_000;
export const INBOX_LIMIT = 12;
export const TIMELINE_START = 60;

export const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): GraphNode | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as GraphNode) : null);

export function eventTime(n: GraphNode): number {
  return timeMs(obj(n.evidence)?.occurred_at) || timeMs(n.created_at);
}

export function localMidnight(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function recordsToday(nodes: readonly GraphNode[], now: number): number {
  const since = localMidnight(now);
  let n = 0;
  for (const node of nodes) if (eventTime(node) >= since) n += 1;
  return n;
}

// Matched on the lower-cased title, body and type; the case-insensitive form gives the same
// answers for these ASCII and Hangul words without building a lower-cased copy of every record.
export const MARKETING_PATTERN =
  /marketing|campaign|content|launch|lead|outreach|social|instagram|linkedin|twitter|\bx\b|reddit|hackernews|producthunt|utm|testimonial|홍보|마케팅|콘텐츠|리드/i;

const isMarketing = (n: GraphNode) => MARKETING_PATTERN.test(text(n.title)) || MARKETING_PATTERN.test(text(n.body)) || MARKETING_PATTERN.test(text(n.node_type));

export interface MainDerived {
  counts: ClusterCounts;
  // every node by event time, newest first (the timeline shows the first `limit`)
  sorted: GraphNode[];
  inbox: GraphNode[];
  marketingSignals: number;
}

// What depends on the nodes only, so the 5 s clock does not redo the sort.
export function deriveMain(nodes: readonly GraphNode[]): MainDerived {
  const times = new Float64Array(nodes.length);
  const order: number[] = new Array<number>(nodes.length);
  let marketingSignals = 0;
  for (let i = 0; i < nodes.length; i += 1) {
    const n = nodes[i]!;
    times[i] = eventTime(n);
    order[i] = i;
    if (isMarketing(n)) marketingSignals += 1;
  }
  // stable: equal times keep the stored order
  order.sort((a, b) => times[b]! - times[a]!);
  const sorted = new Array<GraphNode>(nodes.length);
  const inbox: GraphNode[] = [];
  for (let i = 0; i < order.length; i += 1) {
    const n = nodes[order[i]!]!;
    sorted[i] = n;
    if (inbox.length < INBOX_LIMIT && text(n.node_id).includes('/gmail')) inbox.push(n);
  }
  return { counts: clusterCounts(nodes), sorted, inbox, marketingSignals };
}

// Issues created in the 14 days before `now`, in stored order.
export function recentIssues(nodes: readonly GraphNode[], now: number): GraphNode[] {
  const since = now - 14 * DAY_MS;
  return nodes.filter((n) => {
    if (n.node_type !== 'issue') return false;
    const t = timeMs(n.created_at);
    return t > 0 && t >= since;
  });
}

// The address of the first "From:" header of a mail body: inside angle brackets when it has
// them, else its first blank-free word holding an "@"; empty when there is none.
export function senderAddress(body: unknown): string {
  const b = text(body);
  const m = /^[ \t]*from:(.*)$/im.exec(b);
  if (!m) return '';
  const line = m[1]!;
  const angle = /<([^>]*)>/.exec(line);
  if (angle) return angle[1]!.trim();
  return line.split(/\s+/).find((w) => w.includes('@')) ?? '';
}

// The cited id a bracketed token names: its last "/" segment starts with the token, the token
// starts with that segment, the id equals it or ends with it. First match wins.
export function matchCited(token: string, cited: readonly string[]): string | null {
  const inner = token.trim();
  if (inner === '') return null;
  for (const id of cited) {
    const seg = id.slice(id.lastIndexOf('/') + 1);
    if ((seg !== '' && (seg.startsWith(inner) || inner.startsWith(seg))) || id === inner || id.endsWith(inner)) return id;
  }
  return null;
}

export type AnswerPiece = { text: string } | { text: string; id: string };

// The answer cut at every bracketed token; a token matching a cited id becomes a link piece.
export function answerPieces(answer: string, cited: readonly string[]): AnswerPiece[] {
  const out: AnswerPiece[] = [];
  const re = /\[([^\]\n]+)\]/g;
  let at = 0;
  for (let m = re.exec(answer); m; m = re.exec(answer)) {
    if (m.index > at) out.push({ text: answer.slice(at, m.index) });
    const id = matchCited(m[1]!, cited);
    out.push(id ? { text: m[0], id } : { text: m[0] });
    at = m.index + m[0].length;
  }
  if (at < answer.length) out.push({ text: answer.slice(at) });
  return out;
}

// A cited node's chip: its title when loaded (as text), else the first eight characters of the
// id's last segment; longer than 26 characters is cut with "…".
export function citedChipLabel(id: string, node: GraphNode | undefined): string {
  const title = node ? text(node.title) : '';
  const label = title !== '' ? title : id.slice(id.lastIndexOf('/') + 1).slice(0, 8);
  const chars = [...label];
  return chars.length > 26 ? `${chars.slice(0, 26).join('')}…` : label;
}

export type ViewName = 'map' | 'main' | 'console' | 'marketing' | 'customers' | 'workitems' | 'mission' | 'ownerManual';
export type View = ViewName | { zone: string } | { agent: string };

export const viewKey = (v: View): string => (typeof v === 'string' ? v : 'zone' in v ? `zone:${v.zone}` : `agent:${v.agent}`);

// When a load is scheduled on entering `view`: none in "mission" and "ownerManual".
export function loadPlan(view: View, loadedBefore: boolean): { delayMs: number; background: boolean } | null {
  if (view === 'mission' || view === 'ownerManual') return null;
  if (view === 'main') return { delayMs: 0, background: loadedBefore };
  if (view === 'console') return { delayMs: 650, background: true };
  return loadedBefore ? { delayMs: 350, background: true } : { delayMs: 120, background: false };
}

export const clockStops = (view: View) => view === 'mission' || view === 'ownerManual';

// The node ids of a memory answer, defensively: only text ids.
export const textList = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

// One area chip of the Engines view. Its progress is the area's essentials checklist (done/total);
// the chip is dimmed only while nothing is recorded in the area and its checklist is still open,
// so a finished checklist never looks idle.
export interface AreaChipModel {
  progress: string;
  complete: boolean;
  dim: boolean;
  title: string;
}

export function areaChip(label: string, count: number, checklist: { done: number; total: number }): AreaChipModel {
  const complete = checklist.total > 0 && checklist.done === checklist.total;
  const progress = `${checklist.done}/${checklist.total}`;
  return { progress, complete, dim: count === 0 && !complete, title: [label, String(count), progress].join(' · ') };
}
