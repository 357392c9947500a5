// The line diff of one changed file and its hunks, as the Lab's review step shows them.

export type DiffKind = 'ctx' | 'add' | 'del';

export interface DiffLine {
  kind: DiffKind;
  text: string;
}

export interface Hunk {
  index: number;
  /** Inclusive range of diff line indexes shown, context included. */
  start: number;
  end: number;
  /** Indexes of the changed lines in the hunk. */
  changed: number[];
}

/** Above this many lines (both sides together) the file is not diffed in the drawer. */
export const DIFF_LINE_LIMIT = 1200;
/** A changed line further than this after the previous one starts a new hunk. */
export const HUNK_GAP = 6;
export const HUNK_CONTEXT = 3;

export const splitLines = (text: string): string[] => (text === '' ? [] : text.replace(/\r\n/g, '\n').replace(/\n$/, '').split('\n'));

/**
 * The longest-common-subsequence diff of two line lists. Walking both from the start: equal
 * lines are context; otherwise the base line goes as removed when dropping it keeps at least as
 * long a common subsequence, else the modified line comes as added; leftovers are removed, then
 * added.
 */
export function lineDiff(base: readonly string[], modified: readonly string[]): DiffLine[] {
  const n = base.length;
  const m = modified.length;
  const w = m + 1;
  // lcs[i * w + j]: the longest common subsequence of base[i..] and modified[j..].
  const lcs = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i * w + j] = base[i] === modified[j] ? lcs[(i + 1) * w + j + 1]! + 1 : Math.max(lcs[(i + 1) * w + j]!, lcs[i * w + j + 1]!);
    }
  }
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (base[i] === modified[j]) {
      out.push({ kind: 'ctx', text: base[i]! });
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j]! >= lcs[i * w + j + 1]!) {
      out.push({ kind: 'del', text: base[i]! });
      i++;
    } else {
      out.push({ kind: 'add', text: modified[j]! });
      j++;
    }
  }
  for (; i < n; i++) out.push({ kind: 'del', text: base[i]! });
  for (; j < m; j++) out.push({ kind: 'add', text: modified[j]! });
  return out;
}

export type FileDiff =
  | { path: string; tracked: boolean; tooLarge: false; lines: DiffLine[] }
  | { path: string; tracked: boolean; tooLarge: true; lines: []; lineCount: number };

/**
 * The diff of a `code_git_diff` answer. A file whose two sides pass the limit is marked too
 * large and gets no lines: showing it as unchanged context would leave nothing to judge while
 * counting the file as fully reviewed.
 */
export function fileDiff(path: string, original: string, modified: string, tracked: boolean): FileDiff {
  const a = splitLines(original);
  const b = splitLines(modified);
  if (a.length + b.length > DIFF_LINE_LIMIT) return { path, tracked, tooLarge: true, lines: [], lineCount: a.length + b.length };
  return { path, tracked, tooLarge: false, lines: lineDiff(a, b) };
}

/** The changed lines grouped into hunks, each with its context on both sides. */
export function hunksOf(lines: readonly DiffLine[]): Hunk[] {
  const hunks: Hunk[] = [];
  let cur: number[] = [];
  const close = () => {
    if (cur.length === 0) return;
    hunks.push({
      index: hunks.length,
      start: Math.max(0, cur[0]! - HUNK_CONTEXT),
      end: Math.min(lines.length - 1, cur[cur.length - 1]! + HUNK_CONTEXT),
      changed: cur,
    });
    cur = [];
  };
  lines.forEach((l, idx) => {
    if (l.kind === 'ctx') return;
    if (cur.length > 0 && idx - cur[cur.length - 1]! > HUNK_GAP) close();
    cur.push(idx);
  });
  close();
  return hunks;
}

export const hunkKey = (path: string, index: number) => `${path}#${index}`;

/** The file part of a verdict key ("{path}#{index}"). */
export const pathOfKey = (key: string) => {
  const at = key.lastIndexOf('#');
  return at < 0 ? key : key.slice(0, at);
};
