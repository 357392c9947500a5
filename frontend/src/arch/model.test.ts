import { describe, expect, it } from 'vitest';
import {
  FLOW_COLOURS,
  areaFiles,
  barWidth,
  containersOf,
  deriveAreas,
  describe as describeArea,
  feedFiles,
  flowColour,
  isHot,
  needsSetup,
  parseCursor,
  referenceMax,
  stepParts,
  type ArchFile,
  type ArchModel,
} from './model';

const file = (id: string, comp: string, over: Partial<ArchFile> = {}): ArchFile => ({ id, label: id, comp, ...over });

describe('architecture areas', () => {
  const model: ArchModel = {
    files: [
      file('a1', 'api', { churn: 4, doc: 'ai summary', dsrc: 'agent', deg: 9 }),
      file('a2', 'api', { churn: 6, doc: 'from the README', dsrc: 'doc', deg: 1 }),
      file('u1', 'ui', { churn: 1, nsym: 3 }),
      file('u2', 'ui', { nsym: 8 }),
      file('x1', 'scripts', { doc: '' }),
    ],
    components: [
      { id: 'api', container: 'Server' },
      { id: 'ui', container: 'Web' },
    ],
  };

  it('groups files by component, sums churn, finds the container or "Other" and the description', () => {
    const areas = deriveAreas(model);
    expect(areas.map((a) => [a.id, a.files.length, a.churn, a.container, a.description])).toEqual([
      ['api', 2, 10, 'Server', 'from the README'],
      ['ui', 2, 1, 'Web', null],
      ['scripts', 1, 0, 'Other', null],
    ]);
  });

  it('the description prefers document-sourced files, then higher degree, skipping empty docs', () => {
    expect(describeArea([file('a', 'c', { doc: 'low', deg: 1 }), file('b', 'c', { doc: 'high', deg: 5 })])).toBe('high');
    expect(describeArea([file('a', 'c', { doc: '', dsrc: 'doc', deg: 9 }), file('b', 'c', { doc: 'x' })])).toBe('x');
  });

  it('ranks containers and areas by churn, and files by churn then symbols', () => {
    const areas = deriveAreas(model);
    expect(containersOf(areas).map((c) => [c.name, c.churn, c.areas.map((a) => a.id)])).toEqual([
      ['Server', 10, ['api']],
      ['Web', 1, ['ui']],
      ['Other', 0, ['scripts']],
    ]);
    expect(areaFiles(areas[1]!).map((f) => f.id)).toEqual(['u1', 'u2']);
    expect(areaFiles({ ...areas[1]!, files: [file('p', 'ui', { nsym: 1 }), file('q', 'ui', { nsym: 8 })] }).map((f) => f.id)).toEqual(['q', 'p']);
  });

  it.each([
    [[], 1],
    [[0, 0], 1],
    [[3, 10], 10],
  ])('the reference maximum of %j is %s', (churns, max) => {
    expect(referenceMax(churns.map((churn, i) => ({ id: String(i), files: [], churn, container: 'x', description: null })))).toBe(max);
  });

  it.each([
    [55, 100, 0.55, true],
    [54.9, 100, 0.55, false],
    [45, 100, 0.45, true],
    [44, 100, 0.45, false],
    [0, 1, 0.55, false],
  ])('churn %s of %s hot at %s: %s', (churn, max, at, hot) => expect(isHot(churn, max, at)).toBe(hot));

  it.each([
    [0, 1, 6],
    [10, 10, 98],
    [5, 10, 52],
    [1, 3, 37],
  ])('bar width of %s / %s is %s%%', (churn, max, width) => expect(barWidth(churn, max)).toBe(width));

  it('the feed lists changed files first, then by churn, stale ones after', () => {
    const feed = feedFiles({
      files: [
        file('s', 'a', { stale: true, churn: 9 }),
        file('c1', 'a', { changed: true, churn: 1 }),
        file('n', 'a', { churn: 50 }),
        file('c2', 'a', { changed: true, stale: true, churn: 3 }),
      ],
    });
    expect(feed.map((f) => f.id)).toEqual(['c2', 'c1', 's']);
  });

  it('needs setup when coverage is 0 or absent', () => {
    expect(needsSetup({})).toBe(true);
    expect(needsSetup({ coverage: 0 })).toBe(true);
    expect(needsSetup({ coverage: 12 })).toBe(false);
  });
});

describe('flow steps and editor links', () => {
  it.each([
    ['User: opens the app', 'User', 'opens the app'],
    ['Browser → API gateway → auth service: checks the token', 'Browser → API gateway → auth service', 'checks the token'],
    ['The background sync job: pulls new mail', null, 'The background sync job: pulls new mail'],
    ['0123456789012345678901: x', null, '0123456789012345678901: x'],
    ['012345678901234567890: x', '012345678901234567890', 'x'],
    [': starts with a colon', null, ': starts with a colon'],
    ['   : blank actor', null, '   : blank actor'],
    ['no colon at all', null, 'no colon at all'],
  ])('step %j', (step, actor, action) => {
    expect(stepParts(step)).toEqual({ actor, action });
  });

  it.each([
    ['cursor://file//home/me/shop/src/a.ts:12', { path: '/home/me/shop/src/a.ts', line: 12 }],
    ['cursor://file/home/me/shop/src/a.ts:3', { path: '/home/me/shop/src/a.ts', line: 3 }],
    ['cursor://file//C:/x/a.ts:7', { path: '/C:/x/a.ts', line: 7 }],
    ['cursor://file//home/a.ts:0', { path: '/home/a.ts', line: 1 }],
    ['cursor://file//home/a.ts', null],
    ['cursor://file//home/a.ts:12a', null],
    ['cursor://file//home/a.ts:-3', null],
    ['vscode://file//home/a.ts:12', null],
    [undefined, null],
  ])('cursor %j', (cursor, want) => {
    expect(parseCursor(cursor)).toEqual(want);
  });

  it('flows take the five colours in turn', () => {
    expect([0, 1, 2, 3, 4, 5, 6].map(flowColour)).toEqual([...FLOW_COLOURS, FLOW_COLOURS[0], FLOW_COLOURS[1]]);
    expect(FLOW_COLOURS).toEqual(['#38bdf8', '#4ade80', '#fbbf24', '#c084fc', '#fb7185']);
  });
});
