import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';

import { keepEmptyLineMaps } from './lineReuse';

interface Internals {
  _combined: object;
  _extendedAttrs: object;
}
const internals = (term: Terminal, y: number) =>
  (term.buffer.active.getLine(y) as unknown as { _line: Internals })._line;
const write = (term: Terminal, text: string) => new Promise<void>((done) => term.write(text, done));
const lines = (term: Terminal) =>
  Array.from({ length: term.buffer.active.length }, (_, y) => term.buffer.active.getLine(y)!.translateToString(true));

describe('lines reused by a full scrollback', () => {
  it('keep their empty maps, and show just what was written, accents and colours included', async () => {
    const term = new Terminal({ cols: 12, rows: 3, scrollback: 4, allowProposedApi: true });
    keepEmptyLineMaps(internals(term, 0));
    // fills the scrollback: from here each new line reuses the oldest
    await write(term, Array.from({ length: 10 }, (_, i) => `plain ${i}`).join('\r\n'));
    const oldest = [internals(term, 0), internals(term, 1)];
    const maps = oldest.map((line) => [line._combined, line._extendedAttrs]);
    await write(term, '\r\nplain 10\r\nplain 11');
    // the two oldest lines came back as the newest, with the (empty) maps they had
    expect([internals(term, 5), internals(term, 6)]).toEqual(oldest);
    expect(oldest.map((line) => [line._combined, line._extendedAttrs])).toEqual(maps);
    oldest.forEach((line, i) => {
      expect(line._combined).toBe(maps[i]![0]);
      expect(line._extendedAttrs).toBe(maps[i]![1]);
    });
    // a combining accent and an underline colour (extended attributes) go through the same lines
    // in both directions: into a reused plain line, and out of it again
    await write(term, '\r\ncafe\u0301 \x1b[4:3m\x1b[58;5;1mX\x1b[0m');
    for (let i = 0; i < 3; i++) await write(term, `\r\nafter ${i}`);
    await write(term, '\r\ncafe\u0301 2');
    for (let i = 3; i < 10; i++) await write(term, `\r\nafter ${i}`);
    expect(lines(term)).toEqual(['after 3', 'after 4', 'after 5', 'after 6', 'after 7', 'after 8', 'after 9']);
    expect(lines(term).join('')).not.toContain('\u0301');
    for (let y = 0; y < term.buffer.active.length; y++) {
      expect(Object.keys(internals(term, y)._combined)).toEqual([]);
      expect(Object.keys(internals(term, y)._extendedAttrs)).toEqual([]);
    }
    term.dispose();
  });

  it('keep an accent written into them while it is on screen', async () => {
    const term = new Terminal({ cols: 12, rows: 3, scrollback: 2, allowProposedApi: true });
    keepEmptyLineMaps(internals(term, 0));
    await write(term, Array.from({ length: 8 }, (_, i) => `plain ${i}`).join('\r\n'));
    await write(term, '\r\ncafe\u0301\r\nx');
    expect(lines(term).slice(-2)).toEqual(['cafe\u0301', 'x']);
    term.dispose();
  });

  it('leave a line of another shape alone', () => {
    class Line {
      copyFrom() {}
    }
    const copyFrom = Line.prototype.copyFrom;
    keepEmptyLineMaps(new Line());
    expect(Line.prototype.copyFrom).toBe(copyFrom);
    keepEmptyLineMaps(null);
    keepEmptyLineMaps('text');
  });
});
