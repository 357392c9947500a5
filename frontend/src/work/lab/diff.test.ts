import { describe, expect, it } from 'vitest';
import { fileDiff, hunksOf, lineDiff, pathOfKey, splitLines, type DiffLine } from './diff';

const show = (lines: DiffLine[]) => lines.map((l) => `${l.kind === 'add' ? '+' : l.kind === 'del' ? '-' : ' '}${l.text}`);
const ctx = (n: number, prefix = 'l') => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

describe('lineDiff', () => {
  it.each([
    ['identical', ['a', 'b'], ['a', 'b'], [' a', ' b']],
    ['lines added at the end', ['a'], ['a', 'b', 'c'], [' a', '+b', '+c']],
    ['lines removed at the start', ['a', 'b', 'c'], ['c'], ['-a', '-b', ' c']],
    ['a line replaced: removed before added', ['a', 'x', 'c'], ['a', 'y', 'c'], [' a', '-x', '+y', ' c']],
    // a tie takes the base line as removed first
    ['two lines swapped', ['a', 'b'], ['b', 'a'], ['-a', ' b', '+a']],
    ['empty base', [], ['n'], ['+n']],
    ['both empty', [], [], []],
  ])('%s', (_, base, modified, want) => {
    expect(show(lineDiff(base, modified))).toEqual(want);
  });

  it('keeps the longest common subsequence as context', () => {
    const out = lineDiff(['a', 'b', 'c', 'd', 'e'], ['a', 'c', 'x', 'e', 'f']);
    expect(out.filter((l) => l.kind === 'ctx').map((l) => l.text)).toEqual(['a', 'c', 'e']);
    expect(show(out)).toEqual([' a', '-b', ' c', '-d', '+x', ' e', '+f']);
  });
});

describe('fileDiff', () => {
  it('splits texts into lines without a phantom last line, CRLF included', () => {
    expect(splitLines('a\r\nb\n')).toEqual(['a', 'b']);
    expect(splitLines('')).toEqual([]);
  });

  it('diffs up to 1200 lines in all and marks a larger file too large, with no lines to judge', () => {
    const at = fileDiff('a.ts', ctx(600).join('\n'), [...ctx(599), 'changed'].join('\n'), true);
    expect(at.tooLarge).toBe(false);
    expect(hunksOf(at.lines)).toHaveLength(1);
    const over = fileDiff('a.ts', ctx(600).join('\n'), ctx(601).join('\n'), true);
    expect(over).toMatchObject({ tooLarge: true, lines: [], lineCount: 1201 });
  });
});

describe('hunksOf', () => {
  // twenty context lines with changes at the given indexes
  const withChanges = (at: number[]): DiffLine[] => ctx(20).map((text, i) => ({ kind: at.includes(i) ? 'add' : 'ctx', text }));

  it.each([
    ['a gap of 6 keeps one hunk', [5, 11], [[2, 14]]],
    ['a gap of 7 starts a new hunk', [5, 12], [[2, 8], [9, 15]]],
    ['context is cut at both ends of the file', [0, 19], [[0, 3], [16, 19]]],
    ['adjacent changes are one hunk', [8, 9, 10], [[5, 13]]],
  ])('%s', (_, at, ranges) => {
    const hunks = hunksOf(withChanges(at));
    expect(hunks.map((h) => [h.start, h.end])).toEqual(ranges);
    expect(hunks.map((h) => h.index)).toEqual(ranges.map((_, i) => i));
    expect(hunks.flatMap((h) => h.changed)).toEqual(at);
  });

  it('finds none in an unchanged file', () => {
    expect(hunksOf(withChanges([]))).toEqual([]);
  });

  it('reads the path back from a verdict key, a "#" in the path included', () => {
    expect(pathOfKey('src/a#b.ts#3')).toBe('src/a#b.ts');
  });
});
