import { describe, expect, it } from 'vitest';
import { colouredRuns, findFileLocations, lineText, type Cell } from './links';

describe('file location links', () => {
  it.each([
    ['src/app/main.ts:12:5 error', 'src/app/main.ts:12:5', 'src/app/main.ts', 12],
    ['at (./lib/x.js:3)', './lib/x.js:3', './lib/x.js', 3],
    ['see "~/notes/a.md:9".', '~/notes/a.md:9', '~/notes/a.md', 9],
    ['/etc/docker/Dockerfile:2', '/etc/docker/Dockerfile:2', '/etc/docker/Dockerfile', 2],
    ['@scope/pkg/index.d.ts:1,', '@scope/pkg/index.d.ts:1', '@scope/pkg/index.d.ts', 1],
  ])('%s', (line, text, path, ln) => {
    const [loc] = findFileLocations(line);
    expect(loc).toMatchObject({ text, path, line: ln });
    expect(line.slice(loc!.start, loc!.start + text.length)).toBe(text);
  });

  it.each([
    ['a URL', 'https://example.com/a.ts:3'],
    ['a bare word', 'main:2'],
    ['a last segment without a dot', 'src/bin/tool:4'],
    ['a line of 0', 'src/a.ts:0'],
    ['a column too large', 'src/a.ts:1:100001'],
    ['glued to a word', 'xsrc/a.ts:1'.replace('x', 'x=')],
    ['a double slash', '//net/a.ts:1'],
  ])('no link for %s', (_, line) => expect(findFileLocations(line)).toEqual([]));
});

const cells = (text: string, colouredMask: string): Cell[] =>
  [...text].map((ch, i) => ({ ch, plain: colouredMask[i] !== '#' }));

describe('coloured word links', () => {
  it('joins coloured cells across blanks and ends at a plain visible cell', () => {
    const runs = colouredRuns(cells('ok feat add  x y', '   ########    #'));
    expect(runs.map((r) => [r.text, r.start, r.end])).toEqual([['feat add', 3, 11]]);
    // blanks between coloured cells join the run
    expect(colouredRuns(cells('ab   cd', '##   ##')).map((r) => r.text)).toEqual(['ab   cd']);
  });

  it.each([
    ['too short', cells('a', '#')],
    ['no letter or digit', cells('-- ==', '#####')],
    ['box drawing', cells('─ab', '###')],
    ['a file location', cells('src/a.ts:3', '##########')],
  ])('drops a run that is %s', (_, c) => expect(colouredRuns(c)).toEqual([]));
});

// Cells as the emulator lays them out: CJK and emoji fill two columns.
const laidOut = (text: string, colouredMask = ''): Cell[] => {
  let col = 0;
  return [...text].map((ch, i) => {
    const width = /[\u1100-\u11ff\u3000-\ud7af]|\p{Extended_Pictographic}/u.test(ch) ? 2 : 1;
    const cell = { ch, plain: colouredMask[i] !== '#', col, width };
    col += width;
    return cell;
  });
};

describe('link columns after wide characters', () => {
  it.each([
    ['Hangul before the path', '수정 src/a.ts:3', 5],
    ['an emoji (two text units) before the path', '🔥 src/a.ts:3', 3],
    ['nothing wide', 'at src/a.ts:3', 3],
  ])('file location after %s', (_, line, startCol) => {
    const { text, columns } = lineText(laidOut(line));
    const [loc] = findFileLocations(text);
    expect(loc!.text).toBe('src/a.ts:3');
    expect(columns(loc!.start, loc!.start + loc!.text.length)).toEqual({ start: startCol, end: startCol + 10 });
  });

  it('coloured run over wide characters', () => {
    const runs = colouredRuns(laidOut('x 에러 나옴 y', '  ##### '));
    expect(runs.map((r) => [r.text, r.start, r.end])).toEqual([['에러 나옴', 2, 11]]);
  });
});
