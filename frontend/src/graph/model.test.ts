import { describe, expect, it } from 'vitest';
import {
  bucketByDay,
  causeEnd,
  colourOf,
  dayOf,
  degrees,
  layout3d,
  layoutNeighbourhood,
  levelOfDetail,
  pollDelay,
  POLL_MAX_MS,
  POLL_MS,
  locationTexts,
  NODE_TYPE_COLOURS,
  neighbourhood,
  recordsOfDay,
  scopeGraph,
  signature,
  sizeOf,
  sortByTime,
  toNode,
  workItemOf,
  type GEdge,
  type GNode,
} from './model';

const node = (id: string, over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  node_id: id,
  startup_id: 'acme',
  node_type: 'work_item',
  provenance: 'confirmed',
  title: `title ${id}`,
  created_at: '2026-06-01T10:00:00Z',
  evidence: { source: 'veskel' },
  ...over,
});
const edge = (from: string, kind: string, to: string, over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  edge_id: `${from}__${kind}__${to}`,
  startup_id: 'acme',
  from,
  to,
  kind,
  provenance: 'confirmed',
  ...over,
});
const nodes = (...raw: unknown[]) => raw.map((r) => toNode(r)!);

describe('records to the drawn graph', () => {
  it('keeps the scope, the last record of a repeated id, and edges by startup or by an endpoint', () => {
    const g = scopeGraph(
      [
        node('a'),
        node('b', { startup_id: 'other' }),
        node('a', { title: 'renamed' }),
        node('c'),
        { node_id: 'blank', title: '   ' },
        'not a record',
      ],
      [
        edge('a', 'produced', 'c'),
        edge('a', 'produced', 'c'), // stored twice
        edge('b', 'mentions', 'b', { startup_id: 'other' }),
        edge('x', 'relates', 'a', { startup_id: null }), // no startup: by its endpoint
        edge('x', 'relates', 'y', { startup_id: null }), // neither end in scope
        { from: 'a', to: '', kind: 'relates' },
      ],
      'acme',
    );
    expect(g.nodes.map((n) => [n.id, n.title])).toEqual([
      ['a', 'renamed'],
      ['c', 'title c'],
    ]);
    expect(g.edges.map((e) => e.id)).toEqual(['a__produced__c', 'x__relates__a']);
    expect(scopeGraph([node('a'), node('b', { startup_id: 'other' })], [], null).nodes).toHaveLength(2);
  });

  it('changes its signature when a node or an edge is appended, not on a re-read', () => {
    const n = [node('a'), node('b')];
    const e = [edge('a', 'produced', 'b')];
    const sig = signature(n, e);
    expect(signature([...n], [...e])).toBe(sig);
    expect(signature([...n, node('c')], e)).not.toBe(sig);
    expect(signature(n, [...e, edge('b', 'relates', 'a')])).not.toBe(sig);
  });

  it.each([
    [0, POLL_MS],
    [2000, POLL_MS],
    [5000, 10_000],
    [10_000, POLL_MAX_MS],
    [1_000_000, POLL_MAX_MS],
  ])('re-reads a graph of %i nodes every %i ms', (n, ms) => {
    expect(pollDelay(n)).toBe(ms);
  });

  it('counts degrees once per edge end, a loop once, and only for nodes it draws', () => {
    const ns = nodes(node('a'), node('b'), node('c'));
    const es: GEdge[] = [
      { id: '1', startupId: 'acme', from: 'a', to: 'b', kind: 'relates', provenance: '', createdAt: '' },
      { id: '2', startupId: 'acme', from: 'a', to: 'a', kind: 'relates', provenance: '', createdAt: '' },
      { id: '3', startupId: 'acme', from: 'a', to: 'gone', kind: 'relates', provenance: '', createdAt: '' },
    ];
    expect(Object.fromEntries(degrees(ns, es))).toEqual({ a: 3, b: 1, c: 0 });
  });

  it('gives each of the 25 node types its own colour and any other type a stable one', () => {
    expect(new Set(Object.values(NODE_TYPE_COLOURS)).size).toBe(Object.keys(NODE_TYPE_COLOURS).length);
    expect(colourOf('work_item')).toBe(NODE_TYPE_COLOURS.work_item);
    expect(colourOf('something_new')).toBe(colourOf('something_new'));
    expect(colourOf('something_new')).not.toBe(colourOf('another_new'));
  });

  it('sizes grow with degree and stay bounded', () => {
    const sizes = [0, 1, 3, 10, 100, 1e6].map(sizeOf);
    expect(sizes[0]).toBe(1);
    for (let i = 1; i < sizes.length; i++) expect(sizes[i]!).toBeGreaterThanOrEqual(sizes[i - 1]!);
    expect(sizes[sizes.length - 1]).toBeLessThanOrEqual(4);
    expect(sizeOf(-5)).toBe(1);
  });
});

describe('the live view', () => {
  it('places a node by its id, so appending others of another type leaves it nearly in place', () => {
    const before = layout3d(nodes(node('a'), node('b')));
    const after = layout3d(nodes(node('a'), node('b'), node('z', { node_type: 'change' })));
    const p = before.positions.get('a')!;
    const q = after.positions.get('a')!;
    expect(Number.isFinite(p.x + p.y + p.z)).toBe(true);
    // the clouds move apart as types are added, but a node stays inside its type's cloud
    const c = after.centres.get('work_item')!;
    expect(Math.hypot(q.x - c.x, q.y - c.y, q.z - c.z)).toBeLessThan(6 + 3 * Math.cbrt(2) + 1e-9);
    // the same listing always lays out the same
    expect(layout3d(nodes(node('a'), node('b'))).positions.get('a')).toEqual(p);
  });

  it('separates the clouds of different types', () => {
    const ns = nodes(...Array.from({ length: 40 }, (_, i) => node(`n${i}`, { node_type: i % 2 ? 'change' : 'issue' })));
    const { centres } = layout3d(ns);
    const a = centres.get('change')!;
    const b = centres.get('issue')!;
    expect(Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z)).toBeGreaterThan(2 * (6 + 3 * Math.cbrt(20)));
  });

  it('draws everything up to the cap and folds the least connected, oldest rest per type', () => {
    const ns = nodes(
      node('hub', { created_at: '2020-01-01T00:00:00Z' }),
      node('new', { created_at: '2026-01-03T00:00:00Z', node_type: 'change' }),
      node('mid', { created_at: '2026-01-02T00:00:00Z', node_type: 'change' }),
      node('old', { created_at: '2026-01-01T00:00:00Z', node_type: 'issue' }),
    );
    const deg = new Map([
      ['hub', 5],
      ['new', 0],
      ['mid', 0],
      ['old', 0],
    ]);
    expect(levelOfDetail(ns, deg, 4)).toEqual({ shown: ns, folded: [] });
    const lod = levelOfDetail(ns, deg, 2);
    expect(lod.shown.map((n) => n.id)).toEqual(['hub', 'new']);
    expect(lod.folded).toEqual([
      { type: 'change', count: 1 },
      { type: 'issue', count: 1 },
    ]);
  });
});

describe('a node neighbourhood', () => {
  const es = (rows: [string, string, string][]): GEdge[] =>
    rows.map(([from, kind, to]) => ({ id: `${from}__${kind}__${to}`, startupId: 'acme', from, to, kind, provenance: 'confirmed', createdAt: '' }));

  it.each([
    ['caused_by', 'to'],
    ['derived_from', 'to'],
    ['supersedes', 'to'],
    ['produced', 'from'],
    ['triggers', 'from'],
    ['fixed_by', 'from'],
    ['relates_to', null],
    ['conflicts_with', null],
  ])('%s has its cause at %s', (kind, end) => {
    expect(causeEnd(kind)).toBe(end);
  });

  it('walks both directions up to the depth, with causes and effects told apart', () => {
    // issue caused_by change; work produced artifact; decision -> work via triggers
    const edges = es([
      ['work', 'caused_by', 'issue'],
      ['work', 'produced', 'artifact'],
      ['decision', 'triggers', 'work'],
      ['artifact', 'verifies', 'x'], // x is the artifact's cause: the effect branch turns
      ['artifact', 'resulted_in', 'far'],
      ['far', 'resulted_in', 'farther'],
      ['work', 'relates_to', 'peer'],
    ]);
    const one = neighbourhood('work', edges, 1);
    const sides = (r: typeof one) => Object.fromEntries(r.reached.map((x) => [x.id, `${x.side}:${x.depth}`]));
    expect(sides(one)).toEqual({ work: 'related:0', issue: 'cause:1', artifact: 'effect:1', decision: 'cause:1', peer: 'related:1' });
    expect(one.edges).toHaveLength(4);
    const three = neighbourhood('work', edges, 3);
    expect(sides(three)).toMatchObject({ x: 'related:2', far: 'effect:2', farther: 'effect:3' });
    // depth is held to 1..3
    expect(neighbourhood('work', edges, 9).reached).toHaveLength(three.reached.length);
    expect(neighbourhood('work', edges, 0).reached).toHaveLength(one.reached.length);
    expect(neighbourhood('alone', edges, 3).reached.map((r) => r.id)).toEqual(['alone']);
  });

  it('lays causes left, effects right and relations below, grouped by kind', () => {
    const edges = es([
      ['work', 'caused_by', 'i2'],
      ['work', 'blocked_by', 'i1'],
      ['work', 'produced', 'a'],
      ['work', 'relates', 'p'],
    ]);
    const hood = neighbourhood('work', edges, 1);
    const at = layoutNeighbourhood(hood.reached, (id) => id);
    expect(at.get('work')).toEqual({ x: 0, y: 0 });
    expect(at.get('i1')!.x).toBeLessThan(0);
    expect(at.get('i2')!.x).toBe(at.get('i1')!.x);
    // grouped by kind: blocked_by before caused_by
    expect(at.get('i1')!.y).toBeLessThan(at.get('i2')!.y);
    expect(at.get('a')!.x).toBeGreaterThan(0);
    expect(at.get('p')!.y).toBeGreaterThan(0);
    const ys = [...at.values()].map((p) => `${p.x},${p.y}`);
    expect(new Set(ys).size).toBe(ys.length); // no two nodes on one spot
  });
});

describe('activity and the node list', () => {
  const local = (y: number, m: number, d: number, h: number) => new Date(y, m - 1, d, h).toISOString();
  const ns = nodes(
    node('a', { created_at: local(2026, 6, 1, 9), domain: 'code' }),
    node('b', { created_at: local(2026, 6, 1, 23), domain: 'sales', node_type: 'customer' }),
    node('c', { created_at: local(2026, 6, 3, 0), domain: 'code', node_type: 'change' }),
    node('d', { created_at: 'not a time' }),
    node('e', { created_at: '2026-06-02 garbled', provenance: 'inferred' }),
  );

  it('buckets by the local calendar day, newest day first, by domain and by type', () => {
    const days = bucketByDay(ns);
    expect(days.map((d) => [d.day, d.total])).toEqual([
      ['2026-06-03', 1],
      ['2026-06-02', 1],
      ['2026-06-01', 2],
    ]);
    expect(Object.fromEntries(days[2]!.byDomain)).toEqual({ code: 1, sales: 1 });
    expect(Object.fromEntries(days[2]!.byType)).toEqual({ work_item: 1, customer: 1 });
    expect(dayOf('nonsense')).toBe('');
  });

  it.each([
    [{ domain: 'code' }, ['2026-06-03', '2026-06-01']],
    [{ types: ['customer'] }, ['2026-06-01']],
    [{ provenance: 'inferred' }, ['2026-06-02']],
    [{ types: [], domain: '' }, ['2026-06-03', '2026-06-02', '2026-06-01']],
  ])('filter %j keeps the days %j', (f, want) => {
    expect(bucketByDay(ns, f).map((d) => d.day)).toEqual(want);
  });

  it('lists the day records newest first', () => {
    expect(recordsOfDay(ns, '2026-06-01').map((n) => n.id)).toEqual(['b', 'a']);
  });

  it('sorts by time either way, unreadable times last', () => {
    expect(sortByTime(ns, 'newest').map((n) => n.id)).toEqual(['c', 'b', 'a', 'd', 'e']);
    expect(sortByTime(ns, 'oldest').map((n) => n.id)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
});

describe('the detail links', () => {
  it('finds the work item by parent id, else by an edge to one', () => {
    const ns = nodes(node('w'), node('act', { node_type: 'action', parent_work_item_id: 'w9' }), node('art', { node_type: 'artifact' }));
    const byId = new Map<string, GNode>(ns.map((n) => [n.id, n]));
    const e: GEdge[] = [{ id: '1', startupId: 'acme', from: 'w', to: 'art', kind: 'produced', provenance: '', createdAt: '' }];
    expect(workItemOf(byId.get('act')!, e, byId)).toBe('w9');
    expect(workItemOf(byId.get('art')!, e, byId)).toBe('w');
    expect(workItemOf(byId.get('w')!, e, byId)).toBeNull();
  });

  it('looks for source locations in the title, body, evidence strings and path fields', () => {
    const n = toNode(node('x', { body: 'see src/app.ts:12', evidence: { source: 'git', detail: 'lib/a.py:3', n: 4 }, uri: 'docs/x.md:1' }))!;
    expect(locationTexts(n)).toEqual(['title x', 'see src/app.ts:12', 'git', 'lib/a.py:3', 'docs/x.md:1']);
  });
});
