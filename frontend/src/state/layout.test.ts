import { describe, expect, it } from 'vitest';
import {
  addPage,
  closePage,
  leaves,
  removeLeaf,
  replaceLeaf,
  switchPage,
  type LayoutTree,
  type PagedLayout,
} from './layout';
import * as ops from './paneOps';

const row = (first: LayoutTree, second: LayoutTree, extra: Record<string, unknown> = {}): LayoutTree => ({
  direction: 'row',
  first,
  second,
  ...extra,
});
const col = (first: LayoutTree, second: LayoutTree): LayoutTree => ({ direction: 'column', first, second });

describe('tree operations', () => {
  it('walks leaves first side first', () => {
    expect(leaves(row('a', col('b', row('c', 'd'))))).toEqual(['a', 'b', 'c', 'd']);
    expect(leaves(null)).toEqual([]);
    expect(leaves('solo')).toEqual(['solo']);
  });

  it.each<[string, LayoutTree | null, string, LayoutTree | null]>([
    ['a side that empties is replaced by the other', row('a', col('b', 'c')), 'b', row('a', 'c')],
    ['the only pane leaves an empty page', 'a', 'a', null],
    ['both sides empty give an empty result', row('a', 'a'), 'a', null],
    ['an absent pane changes nothing', row('a', 'b'), 'z', row('a', 'b')],
  ])('remove leaf: %s', (_, tree, target, expected) => {
    expect(removeLeaf(tree, target)).toEqual(expected);
  });

  it('replace leaf keeps the split nodes extra fields', () => {
    const tree = row('a', 'b', { splitPercentage: 30 });
    expect(replaceLeaf(tree, 'b', col('b', 'n'))).toEqual(row('a', col('b', 'n'), { splitPercentage: 30 }));
    expect(removeLeaf(row(row('a', 'b', { splitPercentage: 70 }), 'c', { splitPercentage: 30 }), 'c')).toEqual(
      row('a', 'b', { splitPercentage: 70 }),
    );
  });
});

describe('page operations', () => {
  const three: PagedLayout = { pages: ['a', 'b', 'c'], active: 2 };

  it.each<[string, PagedLayout, number, PagedLayout]>([
    ['closing page 0 of three with page 2 active keeps page "c" active', three, 0, { pages: ['b', 'c'], active: 1 }],
    ['closing the active last page moves to the new last', three, 2, { pages: ['a', 'b'], active: 1 }],
    ['closing a page after the active one keeps the index', { pages: ['a', 'b', 'c'], active: 0 }, 1, { pages: ['a', 'c'], active: 0 }],
    ['the only page cannot be closed', { pages: ['a'], active: 0 }, 0, { pages: ['a'], active: 0 }],
    ['an index out of range is refused', three, 5, three],
  ])('close: %s', (_, layout, n, expected) => {
    expect(closePage(layout, n)).toEqual(expected);
  });

  it('switch clamps, add appends and activates', () => {
    expect(switchPage(three, -4).active).toBe(0);
    expect(switchPage(three, 9).active).toBe(2);
    expect(addPage({ pages: ['a'], active: 0 }, 'n')).toEqual({ pages: ['a', 'n'], active: 1 });
  });
});

describe('work view steps', () => {
  const ids = () => {
    let n = 0;
    return () => `new${++n}`;
  };

  it('splits the focused pane, or the single pane of the page, and focuses the new one', () => {
    const focused = ops.split({ pages: { pages: [row('a', 'b')], active: 0 }, focused: 'b' }, 'column', ids());
    expect(focused.pages!.pages[0]).toEqual(row('a', col('b', 'new1')));
    expect(focused.focused).toBe('new1');

    const single = ops.split({ pages: { pages: ['a'], active: 0 }, focused: null }, 'row', ids());
    expect(single.pages!.pages[0]).toEqual(row('a', 'new1'));

    // no target on a page of two: the page becomes one new pane
    const noTarget = ops.split({ pages: { pages: [row('a', 'b')], active: 0 }, focused: 'elsewhere' }, 'row', ids());
    expect(noTarget.pages!.pages[0]).toBe('new1');
    expect(ops.split({ pages: null, focused: null }, 'row', ids()).pages).toEqual({ pages: ['new1'], active: 0 });
  });

  it('closing the focused pane destroys it and focuses the first remaining one', () => {
    const step = ops.closeFocused({ pages: { pages: [row('a', col('b', 'c'))], active: 0 }, focused: 'b' }, ids());
    expect(step.destroyed).toEqual(['b']);
    expect(step.pages!.pages[0]).toEqual(row('a', 'c'));
    expect(step.focused).toBe('a');

    const last = ops.closeFocused({ pages: { pages: ['a'], active: 0 }, focused: 'a' }, ids());
    expect(last).toMatchObject({ destroyed: ['a'], focused: 'new1', pages: { pages: ['new1'] } });

    const unfocused = { pages: { pages: ['a'], active: 0 }, focused: null };
    expect(ops.closeFocused(unfocused, ids())).toEqual({ ...unfocused, destroyed: [] });
  });

  it('reset destroys only the current page; closing a page destroys its panes and clears the focus', () => {
    const layout: PagedLayout = { pages: [row('a', 'b'), 'c'], active: 0 };
    const reset = ops.resetPage({ pages: layout, focused: 'a' }, true, ids());
    expect(reset.destroyed).toEqual(['a', 'b']);
    expect(reset.pages).toEqual({ pages: ['new1', 'c'], active: 0 });
    expect(ops.resetPage({ pages: layout, focused: 'a' }, false, ids()).destroyed).toEqual([]);
    const empty = ops.resetPage({ pages: { pages: ['c', null], active: 1 }, focused: null }, true, ids());
    expect(empty).toEqual({ pages: { pages: ['c', 'new1'], active: 1 }, focused: 'new1', destroyed: [] });

    const closed = ops.closePageStep({ pages: layout, focused: 'a' }, 0);
    expect(closed).toEqual({ pages: { pages: ['c'], active: 0 }, focused: null, destroyed: ['a', 'b'] });
    expect(ops.closePageStep({ pages: { pages: ['c'], active: 0 }, focused: 'c' }, 0).destroyed).toEqual([]);
  });

  it('a cleared focus settles on the first pane of the page', () => {
    expect(ops.settleFocus({ pages: { pages: ['x', row('a', 'b')], active: 1 }, focused: null })).toBe('a');
    expect(ops.settleFocus({ pages: { pages: [null], active: 0 }, focused: null })).toBeNull();
  });
});
