import { describe, expect, it } from 'vitest';
import { mergeById, mergeRecordLists } from './pageStateMerge';

const r = (id: string, name = id, extra: Record<string, unknown> = {}) => ({ id, name, ...extra });
const names = (list: { id: string; name?: unknown }[]) => list.map((x) => `${x.id}:${String(x.name)}`);

describe('merging two pages’ record lists', () => {
  const base = [r('a'), r('b'), r('c')];
  it.each([
    {
      what: 'each renamed another record',
      mine: [r('a', 'A'), r('b'), r('c')],
      theirs: [r('a'), r('b', 'B'), r('c')],
      want: ['a:A', 'b:B', 'c:c'],
    },
    {
      what: 'both renamed the same record: this page’s name stands',
      mine: [r('a', 'mine'), r('b'), r('c')],
      theirs: [r('a', 'theirs'), r('b'), r('c')],
      want: ['a:mine', 'b:b', 'c:c'],
    },
    {
      what: 'one added a record, the other renamed one',
      mine: [r('a'), r('n'), r('b'), r('c')],
      theirs: [r('a'), r('b', 'B'), r('c')],
      want: ['a:a', 'n:n', 'b:B', 'c:c'],
    },
    {
      what: 'both added records',
      mine: [r('a'), r('b'), r('c'), r('m')],
      theirs: [r('a'), r('b'), r('c'), r('t')],
      want: ['a:a', 'b:b', 'c:c', 'm:m', 't:t'],
    },
    {
      what: 'this page removed one the other left alone',
      mine: [r('a'), r('c')],
      theirs: [r('a'), r('b'), r('c', 'C')],
      want: ['a:a', 'c:C'],
    },
    {
      what: 'the other removed one this page left alone',
      mine: [r('a', 'A'), r('b'), r('c')],
      theirs: [r('a'), r('c')],
      want: ['a:A', 'c:c'],
    },
    {
      what: 'this page removed one the other changed: the change is kept',
      mine: [r('a'), r('c')],
      theirs: [r('a'), r('b', 'B'), r('c')],
      want: ['a:a', 'b:B', 'c:c'],
    },
    {
      what: 'the other removed one this page changed: the change is kept',
      mine: [r('a'), r('b', 'B'), r('c')],
      theirs: [r('a'), r('c')],
      want: ['a:a', 'b:B', 'c:c'],
    },
    {
      what: 'only this page reordered: its order',
      mine: [r('c'), r('a'), r('b')],
      theirs: [r('a'), r('b', 'B'), r('c')],
      want: ['c:c', 'a:a', 'b:B'],
    },
    {
      what: 'both reordered: the stored order',
      mine: [r('c'), r('a'), r('b')],
      theirs: [r('b'), r('a'), r('c')],
      want: ['b:b', 'a:a', 'c:c'],
    },
  ])('$what', ({ mine, theirs, want }) => {
    expect(names(mergeRecordLists(base, mine, theirs))).toEqual(want);
  });

  it('merges field by field: a grant here and a rename there both stand', () => {
    const grant = { requestedPath: '/p', canonicalPath: '/p', grantedAt: 1 };
    const merged = mergeRecordLists([r('a')], [r('a', 'a', { grant })], [r('a', 'renamed', { emoji: '🔥' })]);
    expect(merged).toEqual([{ id: 'a', name: 'renamed', emoji: '🔥', grant }]);
    // a field removed here is removed
    expect(mergeRecordLists([r('a', 'a', { grant })], [r('a')], [r('a', 'x', { grant })])).toEqual([r('a', 'x')]);
  });

  it('keeps the stored text when what is stored is not a list of records, or nothing changed', () => {
    expect(mergeById('[{"id":"a"}]', '{"not":"a list"}', '[]')).toBe('{"not":"a list"}');
    expect(mergeById('not json', '[]', '[]')).toBe('[]');
    expect(mergeById(null, '[{"id":"a"}]', '[]')).toBe('[{"id":"a"}]');
    expect(mergeById('[{"id":"a"}]', '[{"id":"a"}]', null)).toBe('[{"id":"a"}]');
    // an absent stored list: this page's records are kept
    expect(JSON.parse(mergeById('[{"id":"a"}]', null, null)!)).toEqual([{ id: 'a' }]);
  });
});
