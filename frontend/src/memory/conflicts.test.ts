import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import {
  clusterKey,
  flaggedPairs,
  keepCluster,
  keptKey,
  nodeFromDraft,
  parseClusters,
  parseScan,
  parseVerdict,
  readKept,
  recordIndex,
  shownClusters,
  splitAddResult,
  supersedePlan,
} from './conflicts';

const cluster = (ids: string[], sim = 0.95, titles: string[] = ids.map((i) => `t-${i}`)) => ({
  node_ids: ids,
  titles,
  domain: 'product',
  max_similarity: sim,
  note: `${ids.length}개 기록이 거의 같은 내용`,
});
const rec = (id: string, created_at: unknown, extra: Record<string, unknown> = {}) => ({ node_id: id, created_at, title: `stored ${id}`, ...extra });

describe('parseClusters', () => {
  it('keeps only clusters of two or more string ids and reads missing fields as empty', () => {
    const raw = [
      cluster(['a', 'b']),
      { node_ids: ['a'], max_similarity: 1 },
      { node_ids: ['a', 7, ''], max_similarity: 1 },
      { node_ids: ['c', 'd'], max_similarity: 'high' },
      null,
      'x',
    ];
    expect(parseClusters(raw)).toEqual([
      { node_ids: ['a', 'b'], titles: ['t-a', 't-b'], domain: 'product', max_similarity: 0.95, note: '2개 기록이 거의 같은 내용' },
      { node_ids: ['c', 'd'], titles: [], domain: '', max_similarity: 0, note: '' },
    ]);
    expect(parseClusters({ error: 'x' })).toEqual([]);
  });
});

describe('parseScan', () => {
  it.each([
    ['the mode asked for: keyword', { clusters: [cluster(['a', 'b'])], mode: 'keyword' }, 1, true],
    ['the mode asked for: keyword, no cluster', { clusters: [], mode: 'keyword' }, 0, true],
    ['the mode asked for: semantic', { clusters: [cluster(['a', 'b'])], mode: 'semantic' }, 1, false],
    ['an unknown mode is not keyword', { clusters: [], mode: 'words?' }, 0, false],
    ['a plain list marked by its clusters', [{ ...cluster(['a', 'b']), recall: 'keyword' }], 1, true],
    ['a plain list without marks', [cluster(['a', 'b'])], 1, false],
    ['no answer', null, 0, false],
  ])('%s', (_, raw, n, keyword) => {
    const scan = parseScan(raw);
    expect(scan.clusters).toHaveLength(n);
    expect(scan.keyword).toBe(keyword);
  });
});

describe('shownClusters', () => {
  it.each([
    ['dated members come out oldest first', ['n', 'o'], { n: '2026-03-02T00:00:00Z', o: '2026-03-01T00:00:00Z' }, ['o', 'n']],
    // text order would put "2026-03-01T09:00:00+09:00" after "2026-03-01T01:00:00Z"; in time it is earlier
    ['times in another offset compare in time, not as text', ['z', 'k'], { z: '2026-03-01T01:00:00Z', k: '2026-03-01T09:00:00+09:00' }, ['k', 'z']],
    ['a member without a date is never the newer one', ['a', 'b'], { a: '2026-03-01T00:00:00Z', b: 'soon' }, ['b', 'a']],
    ['equal times keep the scan order, so the later line is newer', ['p', 'q'], { p: '2026-03-01T00:00:00Z', q: '2026-03-01T00:00:00Z' }, ['p', 'q']],
  ])('%s', (_name, ids, times, order) => {
    const records = recordIndex(Object.entries(times).map(([id, t]) => rec(id, t)));
    const [shown] = shownClusters([cluster(ids)], records, new Set());
    expect(shown!.members.map((m) => m.nodeId)).toEqual(order);
  });

  it('hides kept clusters whatever order the scan lists the ids in, and shows one that grew', () => {
    const kept = new Set([clusterKey(['b', 'a'])]);
    const shown = shownClusters([cluster(['a', 'b']), cluster(['a', 'b', 'c'], 0.99), cluster(['x', 'y'], 0.9)], new Map(), kept);
    expect(shown.map((c) => c.members.map((m) => m.nodeId).sort().join(','))).toEqual(['a,b,c', 'x,y']);
  });

  it('joins the stored record (the last line of an id) and falls back to the scan title', () => {
    const records = recordIndex([
      rec('a', '2026-01-01T00:00:00Z', { provenance: 'hypothesis' }),
      rec('a', '2026-01-02T00:00:00Z', { provenance: 'confirmed', body: 'b', domain: 'ops', node_type: 'decision', evidence: { source: 'user' } }),
      'junk',
    ]);
    const [c] = shownClusters([cluster(['a', 'gone'])], records, new Set());
    expect(c!.members).toEqual([
      { nodeId: 'gone', title: 't-gone', body: '', nodeType: '', provenance: '', domain: '', createdAt: '', source: '' },
      { nodeId: 'a', title: 'stored a', body: 'b', nodeType: 'decision', provenance: 'confirmed', domain: 'ops', createdAt: '2026-01-02T00:00:00Z', source: 'user' },
    ]);
  });
});

describe('flaggedPairs', () => {
  const edge = (from: string, to: string, extra: Record<string, unknown> = {}) => ({
    kind: 'conflicts_with',
    startup_id: 's',
    from,
    to,
    evidence: { source: 'agent', detail: 'write-time flag: possible contradiction (sim 0.85)' },
    ...extra,
  });
  const active = recordIndex(['a', 'b', 'c', 'd'].map((id) => rec(id, '2026-01-01T00:00:00Z')));
  it.each([
    ['a flagged pair of active nodes, the stored one first, its similarity from the detail', [edge('b', 'a')], [[['a', 'b'], 0.85]]],
    ['a pair the scan already holds in one cluster is not repeated', [edge('d', 'c')], []],
    ['an end that is superseded (not active) drops the pair', [edge('b', 'gone')], []],
    ['other kinds, other startups and self links are no flags', [edge('b', 'a', { kind: 'supersedes' }), edge('b', 'a', { startup_id: 't' }), edge('a', 'a')], []],
    ['the same pair flagged twice shows once', [edge('b', 'a'), edge('a', 'b')], [[['a', 'b'], 0.85]]],
    ['a detail without a similarity reads as 0', [edge('b', 'a', { evidence: {} })], [[['a', 'b'], 0]]],
  ])('%s', (_name, edges, expected) => {
    const scanned = [cluster(['c', 'd', 'x'])];
    expect(flaggedPairs(edges, 's', active, scanned).map((c) => [c.node_ids, c.max_similarity])).toEqual(expected);
  });
});

describe('supersedePlan', () => {
  const records = recordIndex([rec('a', '2026-01-01T00:00:00Z'), rec('b', '2026-01-03T00:00:00Z'), rec('c', '2026-01-02T00:00:00Z')]);
  const [c] = shownClusters([cluster(['a', 'b', 'c'])], records, new Set());
  it.each([
    ['the newest replaces every other member', undefined, [['a', 'b'], ['c', 'b']]],
    ['a judged current member replaces the others', 'c', [['a', 'c'], ['b', 'c']]],
    ['an id outside the cluster falls back to the newest', 'elsewhere', [['a', 'b'], ['c', 'b']]],
  ])('%s', (_name, current, steps) => {
    expect(supersedePlan(c!, current).map((s) => [s.oldNodeId, s.newNodeId])).toEqual(steps);
  });
});

describe('kept clusters', () => {
  it('are stored per startup and survive a reread; an unreadable value reads as none kept', () => {
    const s = memoryStore({ [keptKey('beta')]: '{not json' });
    keepCluster(s, 'alpha', clusterKey(['a', 'b']));
    keepCluster(s, 'alpha', clusterKey(['c', 'd']));
    expect([...readKept(s, 'alpha')].sort()).toEqual([clusterKey(['a', 'b']), clusterKey(['c', 'd'])].sort());
    expect(readKept(s, 'beta').size).toBe(0);
    expect(readKept(s, 'gamma').size).toBe(0);
  });
});

describe('parseVerdict', () => {
  const ids = ['s/decision/old', 's/decision/new'];
  it.each([
    [
      'a full verdict, the current one named by its short tail',
      { verdict: 'real_conflict', kind: 'reversal', conflicting_ids: ['s/decision/old', 'new'], current_id: 'new', reason: 'r' },
      { verdict: 'real_conflict', kind: 'reversal', conflictingIds: ['s/decision/old', 's/decision/new'], currentId: 's/decision/new', reason: 'r' },
    ],
    [
      'an unknown verdict is unclear; ids outside the cluster and "unknown" are dropped',
      { verdict: 'maybe', conflicting_ids: ['other', 3], current_id: 'unknown' },
      { verdict: 'unclear', kind: '', conflictingIds: [], currentId: null, reason: '' },
    ],
    ['not an object', ['real_conflict'], { verdict: 'unclear', kind: '', conflictingIds: [], currentId: null, reason: '' }],
  ])('%s', (_name, raw, expected) => {
    expect(parseVerdict(raw, ids)).toEqual(expected);
  });
});

describe('nodeFromDraft', () => {
  const base = { nodeType: 'decision', title: ' Ship Fridays ', body: '', domain: '', provenance: 'confirmed' };
  it.each([
    ['trims and leaves out empty optional fields', base, { ok: true, node: { startup_id: 's', node_type: 'decision', title: 'Ship Fridays', provenance: 'confirmed' } }],
    [
      'keeps body and domain when given',
      { ...base, body: ' why ', domain: ' ops ' },
      { ok: true, node: { startup_id: 's', node_type: 'decision', title: 'Ship Fridays', provenance: 'confirmed', body: 'why', domain: 'ops' } },
    ],
    ['a blank title', { ...base, title: '  ' }, { ok: false, problem: 'title' }],
    // 14 Hangul syllables are 42 bytes: over the store's 40-byte limit though only 14 characters
    ['a domain over 40 bytes', { ...base, domain: '가'.repeat(14) }, { ok: false, problem: 'domain' }],
  ])('%s', (_name, draft, expected) => {
    expect(nodeFromDraft('s', draft)).toEqual(expected);
  });
});

describe('splitAddResult', () => {
  it('separates the new id from the write-time conflict notice', () => {
    expect(splitAddResult('s/manual/1')).toEqual({ nodeId: 's/manual/1', notice: null });
    expect(splitAddResult('s/manual/1  ·  ⚠️ write-time conflict: similarity 0.95 vs existing [s/x] → superseded')).toEqual({
      nodeId: 's/manual/1',
      notice: '⚠️ write-time conflict: similarity 0.95 vs existing [s/x] → superseded',
    });
  });
});
