import { describe, expect, it } from 'vitest';
import { fileDiff } from './diff';
import { blankRep, type HunkVerdict, type Rep } from './rep';
import {
  claimsOf,
  faceOff,
  findingFileKey,
  judge,
  ownFlags,
  parseFindings,
  predictionCheck,
  ratio,
  rationaleCheck,
  scopeCheck,
  scopeTokens,
  scorecardText,
  sealGaps,
  toneHints,
} from './review';

const files = (...paths: string[]) => paths.map((path) => ({ status: 'M', path }));
const verdict = (severity: HunkVerdict['severity'], why = '', dimension: HunkVerdict['dimension'] = ''): HunkVerdict => ({ severity, dimension, why });

describe('scope', () => {
  it('tokens are split at white space, commas and semicolons, lower-cased, two characters or more', () => {
    expect(scopeTokens(' API, db;x  Src/Auth ')).toEqual(['api', 'db', 'src/auth']);
  });

  it('finds breaches of the out-of-scope text and in-scope tokens nothing delivered', () => {
    const changed = files('db/migrations/001.sql', 'src/api/user.ts', 'README.md');
    const s = scopeCheck(changed, 'api, billing', 'migrations');
    expect(s.breaches.map((f) => f.path)).toEqual(['db/migrations/001.sql']);
    expect(s.undelivered).toEqual(['billing']);
    expect(scopeCheck(changed, '', '').breaches).toEqual([]);
  });

  it('checks the predicted risky files; a one-character token never matches', () => {
    const changed = files('src/api/user.ts', 'src/ui/App.tsx');
    expect(predictionCheck('api', changed).hits.map((f) => f.path)).toEqual(['src/api/user.ts']);
    expect(predictionCheck('api', changed).surprises.map((f) => f.path)).toEqual(['src/ui/App.tsx']);
    expect(predictionCheck('a', changed).hits).toEqual([]);
    expect(predictionCheck('APP.TSX', changed).hits.map((f) => f.path)).toEqual(['src/ui/App.tsx']);
  });
});

describe('claimsOf', () => {
  it.each([
    ['All tests pass now.', true],
    ['tests all passed', true],
    ['The suite is passing', true],
    ['CI is all green', true],
    ['I ran npm test', true],
    ['Fixed the expiry check', true],
    ['build succeeded', true],
    ['Build OK', true],
    ['테스트 통과했어요', true],
    ['버그를 고쳤습니다', true],
    ['bypass the cache', false],
    ['a test of the parser', false],
    ['prefixed names', false],
  ])('%s → %s', (line, claimed) => {
    expect(claimsOf(line)).toEqual(claimed ? [line] : []);
  });

  it('lists each claim once, at most twelve, long lines cut to 159 characters and "…"', () => {
    const long = `I ran ${'x'.repeat(200)}`;
    const answer = ['  fixed it  ', 'fixed it', long, ...Array.from({ length: 20 }, (_, i) => `fixed ${i}`)].join('\n');
    const claims = claimsOf(answer);
    expect(claims).toHaveLength(12);
    expect(claims[0]).toBe('fixed it');
    expect([...claims[1]!]).toHaveLength(160);
    expect(claims[1]!.endsWith('…')).toBe(true);
    expect(claims[2]).toBe('fixed 0');
  });
});

describe('agent findings and the face-off', () => {
  const pasted = [
    'FILE:LINE | severity | dimension | claim',
    '| src/a.ts | nit | readability | a line starting with a bar',
    '---|---|---|---',
    '- src/api/user.ts:12 | Blocking | Correctness | null user crashes | see handler',
    '• src/db/query.ts | consider | PERF | N+1 in the loop',
    'not a finding',
    'a | b | c',
  ].join('\n');

  it('parses data rows only, lower-casing severity and dimension and keeping the rest of the claim', () => {
    expect(parseFindings(pasted)).toEqual([
      { file: 'src/api/user.ts:12', severity: 'blocking', dimension: 'correctness', claim: 'null user crashes | see handler' },
      { file: 'src/db/query.ts', severity: 'consider', dimension: 'perf', claim: 'N+1 in the loop' },
    ]);
    expect(parseFindings('File | Severity | dim | claim\nfile: line | x | y | z')).toEqual([]);
  });

  it('compares by lower-cased file name: caught, missed and disputed', () => {
    expect(findingFileKey(' src/API/User.ts:12:4 ')).toBe('user.ts');
    const flags = ownFlags({
      'src/api/user.ts#0': verdict('blocking', 'x'),
      'src/api/user.ts#1': verdict('OK'),
      'src/ui/App.tsx#0': verdict('nit'),
      'src/ui/App.tsx#1': verdict(''),
    });
    expect(flags.map((f) => f.key)).toEqual(['src/api/user.ts#0', 'src/ui/App.tsx#0']);
    const face = faceOff(parseFindings(pasted), flags);
    expect(face.caught.map((f) => f.file)).toEqual(['src/api/user.ts:12']);
    expect(face.missed.map((f) => f.file)).toEqual(['src/db/query.ts']);
    expect(face.disputed.map((f) => f.key)).toEqual(['src/ui/App.tsx#0']);
  });
});

describe('toneHints', () => {
  it.each([
    ['blocking: a null user crashes the handler here', []],
    ['you forgot the null check on this path', ['person', 'label']],
    ['nit: 너는 이름을 대충 지었네 그리고 이상해', ['person', 'vague']],
    ['nit: 너무 긴 함수라서 읽기 어렵다 정말로', []],
    ['consider: looks bad', ['vague']],
    ['consider: bad name because it hides the unit', []],
    ['question: why is this fine to skip here', ['vague']],
    ['Consider : split into two functions for testing', []],
    ['praise: nice', ['vague']],
    ['   ', []],
  ])('%s', (why, hints) => {
    expect(toneHints(why)).toEqual(hints);
  });
});

describe('score', () => {
  it('an empty denominator counts as full marks', () => {
    expect([ratio(0, 0), ratio(3, 4), ratio(5, 4), ratio(-1, 4)]).toEqual([1, 0.75, 1, 0]);
  });

  it('a rep with no hunks, findings, comments or changed files scores 100', () => {
    const j = judge(blankRep());
    expect(j.score).toEqual({ overall: 100, axes: { coverage: 1, catch: 1, precision: 1, tone: 1, predict: 1 } });
  });

  it('scores the five axes of a worked rep', () => {
    const rep: Rep = {
      ...blankRep(),
      pulled: true,
      prediction: { problem: '', hypothesis: '', riskyFiles: 'user', verify: '' },
      files: files('src/user.ts', 'src/db.ts'),
      // two hunks in the open diff
      diff: fileDiff('src/user.ts', ['a', ...'bcdefghijk'.split(''), 'z'].join('\n'), ['A', ...'bcdefghijk'.split(''), 'Z'].join('\n'), true),
      verdicts: {
        'src/user.ts#0': verdict('blocking', 'blocking: this crashes on an empty name', 'correct'),
        'src/other.ts#0': verdict('nit', 'ugly'),
      },
      findingsText: 'src/user.ts:1 | blocking | correctness | crash\nsrc/db.ts:2 | consider | tests | no test',
    };
    const j = judge(rep);
    expect(j.hunks).toHaveLength(2);
    // coverage 1/2, catch 1/2, precision (2-1)/2, tone 1/2, predict 1/2
    expect(j.score.axes).toEqual({ coverage: 0.5, catch: 0.5, precision: 0.5, tone: 0.5, predict: 0.5 });
    expect(j.score.overall).toBe(50);
    expect(j.gaps).toEqual(['hunks', 'reconcile', 'missing']);
  });
});

describe('rationale and seal', () => {
  const answer = 'I refactored the session expiry comparison so both sides use milliseconds and all twelve tests pass now';

  it.each([
    ['', 'missing'],
    ['one two three four five six seven eight nine ten eleven', 'short'],
    ['one two three four five six seven eight nine ten eleven twelve', 'ok'],
    ['refactored session expiry comparison, both sides milliseconds; twelve tests pass now: refactored, again!', 'copied'],
    ['The expiry fix looks right but nobody checked daylight saving edges or the cookie path at all', 'ok'],
  ])('%s → %s', (rationale, want) => {
    expect(rationaleCheck(rationale, answer)).toBe(want);
  });

  const ready = (): Rep => ({
    ...blankRep(),
    pulled: true,
    rationale: 'The change is small and right but the regression test still misses the midnight edge case',
  });

  it('opens once nothing is missing, and lists the gaps in order otherwise', () => {
    expect(judge(ready()).gaps).toEqual([]);
    const rep: Rep = {
      ...ready(),
      contract: { inScope: '', outScope: 'migrations', criteria: '' },
      files: files('db/migrations/1.sql'),
      diff: fileDiff('db/migrations/1.sql', 'a', 'b', true),
      rationale: 'too short',
    };
    expect(judge(rep).gaps).toEqual(['hunks', 'breach', 'short']);
    expect(judge({ ...rep, breachRuling: 'allowed: the contract was wrong', verdicts: { 'db/migrations/1.sql#0': verdict('OK') } }).gaps).toEqual(['short']);
  });

  it('a too-large open diff holds the seal', () => {
    const big = Array.from({ length: 700 }, (_, i) => `l${i}`).join('\n');
    const rep = { ...ready(), diff: fileDiff('big.ts', big, `${big}\nmore`, true) };
    const j = judge(rep);
    expect(j.hunks).toEqual([]);
    expect(sealGaps(rep, j.scope, j.face)).toEqual(['tooLarge']);
  });

  it('writes the five scorecard lines', () => {
    const s = { overall: 83, axes: { coverage: 1, catch: 0.5, precision: 0.666, tone: 1, predict: 1 } };
    expect(scorecardText('ACCEPT', s, ['tests', 'perf'], '  my reasons  ', ' ')).toBe(
      ['평결: ACCEPT', '점수 83/100 — 커버리지 100% · 캐치 50% · 정밀 67% · 말투 100% · 예측 100%', '놓친 차원: tests, perf', '근거: my reasons', '놓침 반성: (없음)'].join('\n'),
    );
    expect(scorecardText('REJECT', s, [], 'r', 'why I missed it').split('\n').slice(2)).toEqual(['놓친 차원: 없음', '근거: r', '놓침 반성: why I missed it']);
  });
});
