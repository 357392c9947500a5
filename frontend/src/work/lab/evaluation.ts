// The evaluation panel's two readings of the graph: the trend of sealed Lab scorecards and the
// scoreboard of the verifier's receipts.
import { SCORE_PATTERN, type MemoryNode } from './memory';

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const mean = (xs: readonly number[]) => (xs.length === 0 ? 0 : xs.reduce((s, x) => s + x, 0) / xs.length);
const byTime = <T extends { at: string }>(a: T, b: T) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0);

export interface TrendRep {
  at: string;
  score: number;
  verdict: string;
  axes: { coverage: number | null; catch: number | null; precision: number | null; tone: number | null; predict: number | null };
}

const AXIS_LABELS = { coverage: '커버리지', catch: '캐치', precision: '정밀', tone: '말투', predict: '예측' } as const;

function axis(body: string, label: string): number | null {
  const m = new RegExp(`${label}\\s*(\\d+)%`).exec(body);
  return m ? Number(m[1]) : null;
}

export function trendReps(artifacts: readonly MemoryNode[]): TrendRep[] {
  const reps: TrendRep[] = [];
  for (const n of artifacts) {
    if (n.artifact_type !== 'lab_scorecard') continue;
    const body = text(n.body);
    const m = SCORE_PATTERN.exec(body);
    if (!m) continue;
    const verdict = /평결:([^\n]*)/.exec(body)?.[1]?.trim() ?? '';
    reps.push({
      at: text(n.created_at),
      score: Number(m[1]),
      verdict,
      axes: {
        coverage: axis(body, AXIS_LABELS.coverage),
        catch: axis(body, AXIS_LABELS.catch),
        precision: axis(body, AXIS_LABELS.precision),
        tone: axis(body, AXIS_LABELS.tone),
        predict: axis(body, AXIS_LABELS.predict),
      },
    });
  }
  return reps.sort(byTime);
}

export interface TrendSummary {
  count: number;
  average: number;
  /** The last five against the earlier ones; only from the sixth rep on. */
  delta: number | null;
}

export function trendSummary(reps: readonly TrendRep[]): TrendSummary {
  const scores = reps.map((r) => r.score);
  return {
    count: reps.length,
    average: Math.round(mean(scores)),
    delta: reps.length > 5 ? Math.round(mean(scores.slice(-5)) - mean(scores.slice(0, -5))) : null,
  };
}

/** "MM-DD HH:mm" of an RFC 3339 time, in local time; the text itself when it does not parse. */
export function shortStamp(at: string): string {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export interface Receipt {
  claim: string;
  status: string;
  exit: number | null;
  command: string;
  at: string;
}

export function receiptsOf(nodes: readonly MemoryNode[]): Receipt[] {
  return nodes
    .map((n) => {
      const ev = isObject((n as Record<string, unknown>).evidence) ? ((n as Record<string, unknown>).evidence as Record<string, unknown>) : {};
      const claim = text(ev.claim_id);
      const status = text(ev.status);
      return {
        claim: claim === '' ? '?' : claim,
        status: status === '' ? '?' : status,
        exit: typeof ev.actual_exit === 'number' ? ev.actual_exit : null,
        command: text(ev.verify_cmd),
        at: text(n.created_at),
      };
    })
    .sort(byTime);
}

export interface Scoreboard {
  total: number;
  chips: { status: string; count: number; share: number }[];
  envFailures: Receipt[];
  flipped: { claim: string; sequence: string }[];
  unsafe: Receipt[];
}

const BAD = new Set(['failed', 'unsafe']);
const step = (r: Receipt) => (r.exit === null ? r.status : `${r.status}(${r.exit})`);

export function scoreboard(receipts: readonly Receipt[]): Scoreboard {
  const counts = new Map<string, number>();
  for (const r of receipts) counts.set(r.status, (counts.get(r.status) ?? 0) + 1);
  // Sorting is stable, so equal counts keep the order of first appearance.
  const chips = [...counts]
    .map(([status, count]) => ({ status, count, share: Math.round((count / receipts.length) * 100) }))
    .sort((a, b) => b.count - a.count);

  const byClaim = new Map<string, Receipt[]>();
  for (const r of receipts) byClaim.set(r.claim, [...(byClaim.get(r.claim) ?? []), r]);
  const flipped: Scoreboard['flipped'] = [];
  for (const [claim, seq] of byClaim) {
    const firstBad = seq.findIndex((r) => BAD.has(r.status));
    if (firstBad >= 0 && seq.slice(firstBad + 1).some((r) => r.status === 'verified')) {
      flipped.push({ claim, sequence: seq.map(step).join(' → ') });
    }
  }
  return {
    total: receipts.length,
    chips,
    envFailures: receipts.filter((r) => r.status === 'failed' && (r.exit === 127 || r.exit === 126)).slice(0, 5),
    flipped: flipped.slice(0, 6),
    unsafe: receipts
      .filter((r) => r.status === 'unsafe')
      .slice(-8)
      .reverse(),
  };
}
