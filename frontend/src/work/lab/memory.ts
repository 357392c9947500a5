// What earlier reps left in the graph, read back for the drawer: the reviewer-level banner and
// the learned notes.
import { cutChars } from './review';

export interface MemoryNode {
  node_id?: unknown;
  title?: unknown;
  body?: unknown;
  created_at?: unknown;
  artifact_type?: unknown;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export const SCORE_PATTERN = /점수\s+(\d+)\s*\/\s*100/;

/** The dimensions after "놓친 차원:" on its line; blank values and "없음" left out. */
export function missedOf(body: string): string[] {
  const m = /놓친 차원:([^\n]*)/.exec(body);
  if (!m) return [];
  return m[1]!
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '' && s !== '없음');
}

export interface ReviewerLevel {
  reps: number;
  recent: number;
  average: number;
  blindSpot: { dimension: string; share: number } | null;
}

/**
 * The level over the scored nodes of a "점수" query (newest first). A sealed rep stores its
 * scorecard twice (as evidence and as the seal's artifact), so a body seen before is the same
 * rep and is not counted again.
 */
export function reviewerLevel(nodes: readonly MemoryNode[]): ReviewerLevel | null {
  const seen = new Set<string>();
  const reps: { score: number; missed: string[] }[] = [];
  for (const n of nodes) {
    const body = text(n.body);
    const m = SCORE_PATTERN.exec(body);
    if (!m || seen.has(body)) continue;
    seen.add(body);
    reps.push({ score: Number(m[1]), missed: [...new Set(missedOf(body))] });
  }
  if (reps.length === 0) return null;
  const recent = reps.slice(0, 10);
  const average = Math.round(recent.reduce((s, r) => s + r.score, 0) / recent.length);
  const counts = new Map<string, number>();
  for (const r of reps) for (const d of r.missed) counts.set(d, (counts.get(d) ?? 0) + 1);
  let blindSpot: ReviewerLevel['blindSpot'] = null;
  for (const [dimension, count] of counts) {
    if (!blindSpot || count > blindSpot.share) blindSpot = { dimension, share: count };
  }
  if (blindSpot) blindSpot = { dimension: blindSpot.dimension, share: Math.round((blindSpot.share / reps.length) * 100) };
  return { reps: reps.length, recent: recent.length, average, blindSpot };
}

export interface LearnedNote {
  id: string;
  body: string;
  createdAt: string;
}

export const LEARNED_MARK = '배운 것';
export const MAX_NOTES = 12;
const NOTE_CHARS = 220;

export function learnedNotes(nodes: readonly MemoryNode[]): LearnedNote[] {
  return nodes
    .filter((n) => text(n.title).includes(LEARNED_MARK) && text(n.body).trim() !== '')
    .map((n) => ({ id: text(n.node_id), body: cutChars(text(n.body), NOTE_CHARS), createdAt: text(n.created_at) }))
    .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0))
    .slice(0, MAX_NOTES);
}
