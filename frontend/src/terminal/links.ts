// What in a terminal line can be clicked: file locations (path:line[:column]) and runs of
// coloured words. Both work on one buffer line's cells, which the caller reads from the emulator;
// link ranges are in cell columns, which run ahead of the text after a wide character.

export interface FileLocation {
  path: string;
  line: number;
  column?: number;
  text: string;
  // Index in the line of the first character of the link text.
  start: number;
}

const LOCATION =
  /(?<=^|[\s([{<"'`])((?:\.\.?\/|\/|~\/|[\w.@-]+\/)[^\s"'`<>:]*):(\d+)(?::(\d+))?(?=$|[\s)\]},.;"'`])/g;
const NAMED = new Set(['Dockerfile', 'Makefile', 'Rakefile', 'Gemfile', 'Procfile', 'Justfile', 'Brewfile']);

function acceptablePath(p: string): boolean {
  if (!p.includes('/') || p.startsWith('//') || p.includes('://') || p.includes('\\') || p.includes('\0')) return false;
  const last = p.slice(p.lastIndexOf('/') + 1);
  if (last === '' || last === '.' || last === '..') return false;
  return last.includes('.') || NAMED.has(last);
}

export function findFileLocations(line: string): FileLocation[] {
  const out: FileLocation[] = [];
  for (const m of line.matchAll(LOCATION)) {
    const path = m[1]!;
    const ln = Number(m[2]);
    const col = m[3] === undefined ? undefined : Number(m[3]);
    if (!acceptablePath(path)) continue;
    if (!(ln >= 1 && ln <= 1_000_000)) continue;
    if (col !== undefined && !(col >= 1 && col <= 100_000)) continue;
    const text = `${path}:${ln}${col === undefined ? '' : `:${col}`}`;
    const loc: FileLocation = { path, line: ln, text, start: m.index! };
    if (col !== undefined) loc.column = col;
    out.push(loc);
  }
  return out;
}

export interface Cell {
  ch: string;
  // The cell's foreground is the terminal's default colour.
  plain: boolean;
  // The cell's first column (0-based) and its width in columns; by default its index and 1.
  col?: number;
  width?: number;
}

const colOf = (cells: Cell[], i: number) => cells[i]?.col ?? i;
const endOf = (cells: Cell[], i: number) => colOf(cells, i) + (cells[i]?.width ?? 1);

export interface LineText {
  text: string;
  // The columns covered by the text from `from` to `to` (exclusive): the first (0-based) and
  // the one after the last.
  columns: (from: number, to: number) => { start: number; end: number };
}

// The text of a line's cells (an empty cell reads as a space) and the way back from a text
// index to the cells: a wide character is one UTF-16 unit in two columns, an emoji two units.
export function lineText(cells: Cell[]): LineText {
  let text = '';
  const cellAt: number[] = [];
  cells.forEach((c, i) => {
    const ch = c.ch === '' ? ' ' : c.ch;
    text += ch;
    for (let k = 0; k < ch.length; k++) cellAt.push(i);
  });
  return {
    text,
    columns: (from, to) => ({ start: colOf(cells, cellAt[from]!), end: endOf(cells, cellAt[to - 1]!) }),
  };
}

export interface ColouredRun {
  text: string;
  start: number; // first column, 0-based
  end: number; // exclusive
}

const isBlank = (ch: string) => ch === '' || /^\s$/.test(ch);

export function colouredRuns(cells: Cell[]): ColouredRun[] {
  const runs: ColouredRun[] = [];
  let cur: { text: string; start: number; end: number } | null = null;
  let pendingSpaces = 0;
  const finish = () => {
    if (cur) runs.push(cur);
    cur = null;
    pendingSpaces = 0;
  };
  cells.forEach((c, i) => {
    if (isBlank(c.ch)) {
      if (cur) pendingSpaces += 1;
      return;
    }
    if (!c.plain) {
      if (cur) {
        cur.text += ' '.repeat(pendingSpaces) + c.ch;
        cur.end = endOf(cells, i);
      } else cur = { text: c.ch, start: colOf(cells, i), end: endOf(cells, i) };
      pendingSpaces = 0;
      return;
    }
    finish();
  });
  finish();
  return runs.filter((r) => {
    const t = r.text.trim();
    if (t.length < 2 || !/[\p{L}\p{N}]/u.test(t) || /[\u2500-\u259F]/.test(t)) return false;
    return findFileLocations(t).length === 0;
  });
}
