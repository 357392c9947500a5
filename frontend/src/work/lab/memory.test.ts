import { describe, expect, it } from 'vitest';
import { receiptsOf, scoreboard, shortStamp, trendReps, trendSummary } from './evaluation';
import { learnedNotes, missedOf, reviewerLevel } from './memory';

const card = (score: number, missed = '없음', verdict = 'ACCEPT', rationale = `r${score}-${missed}`) =>
  `평결: ${verdict}\n점수 ${score}/100 — 커버리지 100% · 캐치 50% · 정밀 100% · 말투 75% · 예측 ${score}%\n놓친 차원: ${missed}\n근거: ${rationale}\n놓침 반성: (없음)`;

describe('reviewer level', () => {
  it('is hidden without scored reps', () => {
    expect(reviewerLevel([{ body: '점수 없음' }, { body: 42 }, {}])).toBeNull();
  });

  it('reads the missed dimensions of a scorecard', () => {
    expect(missedOf(card(1, ' tests, , 없음,perf '))).toEqual(['tests', 'perf']);
    expect(missedOf('no line')).toEqual([]);
  });

  it('averages the newest ten, counts every rep once and names the most missed dimension', () => {
    const scores = [90, 80, 70, 60, 50, 40, 30, 20, 10, 0, 100, 100];
    const nodes = scores.map((s, i) => ({ body: card(s, i < 3 ? 'tests, perf' : i < 5 ? 'perf' : i === 5 ? 'security' : '없음', 'ACCEPT', `rep ${i}`), created_at: `t${i}` }));
    // the same rep's scorecard stored again as its seal artifact
    const withCopies = [nodes[0]!, { ...nodes[0]!, node_id: 'artifact' }, ...nodes.slice(1)];
    expect(reviewerLevel(withCopies)).toEqual({ reps: 12, recent: 10, average: 45, blindSpot: { dimension: 'perf', share: 42 } });
  });

  it('breaks a blind-spot tie for the dimension reached first', () => {
    expect(reviewerLevel([{ body: card(50, 'scope, tests') }, { body: card(60, 'tests, scope') }])?.blindSpot).toEqual({ dimension: 'scope', share: 100 });
    // "점수 N / 100" with spaces still counts; a missed list with only "없음" gives no blind spot
    expect(reviewerLevel([{ body: '점수  77 /  100' }])).toEqual({ reps: 1, recent: 1, average: 77, blindSpot: null });
  });
});

describe('learned notes', () => {
  it('keeps titled, non-blank notes, newest first, at most twelve, cut to 220 characters', () => {
    const nodes = [
      { node_id: 'old', title: '📓 배운 것', body: 'old note', created_at: '2026-01-01T00:00:00Z' },
      { node_id: 'blank', title: '📓 배운 것', body: '  ', created_at: '2026-12-01T00:00:00Z' },
      { node_id: 'other', title: '점수', body: 'not a note', created_at: '2026-12-01T00:00:00Z' },
      { node_id: 'long', title: '📓 배운 것', body: 'ㄱ'.repeat(300), created_at: '2026-06-01T00:00:00Z' },
      ...Array.from({ length: 12 }, (_, i) => ({ node_id: `n${i}`, title: 'x 배운 것', body: `n${i}`, created_at: `2026-02-${String(i + 10)}T00:00:00Z` })),
    ];
    const notes = learnedNotes(nodes);
    expect(notes).toHaveLength(12);
    expect(notes[0]!.id).toBe('long');
    expect([...notes[0]!.body]).toHaveLength(221);
    expect(notes[0]!.body.endsWith('…')).toBe(true);
    expect(notes.map((n) => n.id)).not.toContain('old');
    expect(notes.map((n) => n.id)).not.toContain('blank');
  });
});

describe('evaluation trend', () => {
  it('reads sealed scorecards in time order with their verdict and axes', () => {
    const reps = trendReps([
      { artifact_type: 'lab_scorecard', body: card(80, '없음', 'REJECT'), created_at: '2026-03-02T10:00:00Z' },
      { artifact_type: 'input_evidence', body: card(10), created_at: '2026-03-01T10:00:00Z' },
      { artifact_type: 'lab_scorecard', body: 'no score here', created_at: '2026-03-01T10:00:00Z' },
      { artifact_type: 'lab_scorecard', body: card(60), created_at: '2026-03-01T10:00:00Z' },
    ]);
    expect(reps.map((r) => [r.score, r.verdict, r.axes.predict, r.axes.tone])).toEqual([
      [60, 'ACCEPT', 60, 75],
      [80, 'REJECT', 80, 75],
    ]);
    expect(trendSummary(reps)).toEqual({ count: 2, average: 70, delta: null });
  });

  it('shows the delta of the last five against the earlier reps only from the sixth rep on', () => {
    const at = (scores: number[]) => trendReps(scores.map((s, i) => ({ artifact_type: 'lab_scorecard', body: card(s), created_at: `2026-01-0${i + 1}` })));
    expect(trendSummary(at([50, 60, 60, 60, 60])).delta).toBeNull();
    expect(trendSummary(at([90, 60, 60, 60, 60, 61]))).toEqual({ count: 6, average: 65, delta: -30 });
    expect(trendSummary(at([10, 20, 60, 60, 60, 60, 61])).delta).toBe(45);
  });

  it('writes month-day hour:minute', () => {
    const d = new Date(2026, 2, 4, 5, 6);
    expect(shortStamp(d.toISOString())).toBe('03-04 05:06');
    expect(shortStamp('later')).toBe('later');
  });
});

describe('verification scoreboard', () => {
  const r = (claim: string | undefined, status: string | undefined, exit: number | null, at: string, cmd = 'npm test') => ({
    node_type: 'verification_receipt',
    created_at: at,
    evidence: { claim_id: claim, status, actual_exit: exit, verify_cmd: cmd },
  });

  it('counts statuses largest first, lists environment failures, flipped claims and the latest refusals', () => {
    const receipts = receiptsOf([
      r('c1', 'failed', 127, '2026-01-02'),
      r('c1', 'verified', 0, '2026-01-03'),
      r('c2', 'unsafe', null, '2026-01-01', 'rm -rf /'),
      r('c2', 'verified', 0, '2026-01-05'),
      r('c3', 'verified', 0, '2026-01-04'),
      r('c3', 'failed', 1, '2026-01-06'),
      r(undefined, undefined, null, '2026-01-07'),
      ...Array.from({ length: 9 }, (_, i) => r(`u${i}`, 'unsafe', null, `2026-02-0${i + 1}`)),
    ]);
    const b = scoreboard(receipts);
    expect(b.total).toBe(16);
    expect(b.chips).toEqual([
      { status: 'unsafe', count: 10, share: 63 },
      { status: 'verified', count: 3, share: 19 },
      { status: 'failed', count: 2, share: 13 },
      { status: '?', count: 1, share: 6 },
    ]);
    expect(b.envFailures.map((x) => x.claim)).toEqual(['c1']);
    expect(b.flipped).toEqual([
      { claim: 'c2', sequence: 'unsafe → verified(0)' },
      { claim: 'c1', sequence: 'failed(127) → verified(0)' },
    ]);
    expect(b.unsafe.map((x) => x.claim)).toEqual(['u8', 'u7', 'u6', 'u5', 'u4', 'u3', 'u2', 'u1']);
    expect(scoreboard([])).toEqual({ total: 0, chips: [], envFailures: [], flipped: [], unsafe: [] });
  });
});
