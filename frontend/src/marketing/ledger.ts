// The ledger CSV reader and what the marketing and customer ledgers share: the validation frame,
// ledger dates, local storage of the ledger texts and the graph signals of a startup.
//
// The reader follows RFC 4180 for quoting: a quoted cell may hold commas, doubled quotes and
// line breaks, so a spreadsheet export with a multi-line notes cell stays one row. Blank lines
// outside quotes are dropped and every cell is trimmed.
import { eventTime, text, type GraphNode } from '../startup/startupModel';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';

/** The rows of a ledger text, each a list of trimmed cells; blank records are dropped. */
export function parseMarketingCsv(input: string): string[][] {
  const src = input.trim();
  const rows: string[][] = [];
  let cells: string[] = [];
  let cell = '';
  let quoted = false;
  let filled = false; // the record has something other than blanks
  const endCell = () => {
    cells.push(cell.trim());
    cell = '';
  };
  const endRecord = () => {
    endCell();
    if (filled) rows.push(cells);
    cells = [];
    filled = false;
  };
  for (let i = 0; i < src.length; i += 1) {
    const ch = src[i]!;
    if (quoted) {
      if (ch === '"') {
        if (src[i + 1] === '"') {
          cell += '"';
          i += 1;
        } else quoted = false;
      } else if (ch === '\r' && src[i + 1] === '\n') {
        cell += '\n';
        i += 1;
      } else cell += ch;
      continue;
    }
    if (ch === '"') {
      quoted = true;
      filled = true;
    } else if (ch === ',') {
      filled = true;
      endCell();
    } else if (ch === '\n' || (ch === '\r' && src[i + 1] === '\n')) {
      if (ch === '\r') i += 1;
      endRecord();
    } else {
      if (!/\s/.test(ch)) filled = true;
      cell += ch;
    }
  }
  endRecord();
  return rows;
}

/** The cells of one line (a line break inside quotes stays in its cell). */
export function parseMarketingCsvLine(line: string): string[] {
  return parseMarketingCsv(line)[0] ?? [''];
}

export type LedgerRow = Record<string, string>;

export interface LedgerIssue {
  severity: 'error' | 'warning';
  row?: number;
  field?: string;
  message: string;
}

export interface LedgerResult {
  ok: boolean;
  rows: LedgerRow[];
  issues: LedgerIssue[];
}

/**
 * Reads a ledger text against its required columns. Every data row is keyed by the columns,
 * taking each cell from its column's position in the header (missing cells and missing columns
 * read empty); `check` reports the row's issues and normalises its cells in place. Issue rows
 * are the CSV line numbers: data row index + 2.
 */
export function validateLedger(
  csv: string,
  headers: readonly string[],
  check: (row: LedgerRow, issue: (severity: LedgerIssue['severity'], field: string, message: string) => void) => void,
): LedgerResult {
  if (csv.trim() === '') return { ok: true, rows: [], issues: [] };
  const [head = [], ...data] = parseMarketingCsv(csv);
  const issues: LedgerIssue[] = [];
  const position = new Map<string, number>();
  head.forEach((name, i) => {
    if (!position.has(name)) position.set(name, i);
  });
  for (const column of headers)
    if (!position.has(column)) issues.push({ severity: 'error', field: column, message: `Missing required CSV header: ${column}` });
  const rows = data.map((cells, index) => {
    const row: LedgerRow = {};
    for (const column of headers) {
      const at = position.get(column);
      row[column] = at === undefined ? '' : (cells[at] ?? '');
    }
    check(row, (severity, field, message) => issues.push({ severity, row: index + 2, field, message }));
    return row;
  });
  return { ok: !issues.some((i) => i.severity === 'error'), rows, issues };
}

export const errorIssues = (...results: LedgerResult[]): LedgerIssue[] => results.flatMap((r) => r.issues.filter((i) => i.severity === 'error'));

// ---- dates -------------------------------------------------------------------------------

const DAY_PREFIX = /^(\d{4})-(\d{2})-(\d{2})/;
const PLAIN_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A cell is a date when it starts with YYYY-MM-DD or parses as a date and time. */
export function isLedgerDate(cell: string): boolean {
  const t = cell.trim();
  return DAY_PREFIX.test(t) || !Number.isNaN(Date.parse(t));
}

/**
 * The time of a date cell in milliseconds, or null. A plain YYYY-MM-DD is local midnight of that
 * calendar day (the built-in parser would take it as UTC midnight and shift the day west of
 * Greenwich); a date-time without an offset is local time, one with an offset is that instant.
 */
export function ledgerTime(cell: string): number | null {
  const t = cell.trim();
  if (!t) return null;
  const plain = PLAIN_DAY.exec(t);
  if (plain) return new Date(Number(plain[1]), Number(plain[2]) - 1, Number(plain[3])).getTime();
  const ms = Date.parse(t);
  if (!Number.isNaN(ms)) return ms;
  const prefix = DAY_PREFIX.exec(t);
  return prefix ? new Date(Number(prefix[1]), Number(prefix[2]) - 1, Number(prefix[3])).getTime() : null;
}

export function localDayKey(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The calendar day a date cell names: a plain date is that day, a date-time its local day. */
export function ledgerDay(cell: string): string | null {
  const t = cell.trim();
  if (PLAIN_DAY.test(t)) return t;
  const ms = ledgerTime(t);
  return ms === null ? null : localDayKey(ms);
}

// ---- storage -----------------------------------------------------------------------------

/** The stored ledger text; "" when the key is absent or storage cannot be read. */
export function readLedgerText(key: string, store: KeyValueStore = defaultStorage): string {
  return store.get(key) ?? '';
}

export function saveLedgerText(key: string, value: string, store: KeyValueStore = defaultStorage): boolean {
  return store.set(key, value);
}

// ---- graph signals -----------------------------------------------------------------------

/** The startup's nodes whose joined fields match, newest event first (stable), at most `limit`. */
export function graphSignals(
  nodes: readonly GraphNode[],
  startupId: string,
  fields: readonly string[],
  pattern: RegExp,
  limit = 8,
): GraphNode[] {
  const hits = nodes.filter((n) => {
    const owner = text(n.startup_id);
    if (owner && owner !== startupId) return false;
    const joined = fields.map((f) => fieldText(n[f])).join(' ').toLowerCase();
    return pattern.test(joined);
  });
  return hits
    .map((n, i) => ({ n, i, t: eventTime(n) || 0 }))
    .sort((a, b) => b.t - a.t || a.i - b.i)
    .slice(0, limit)
    .map((x) => x.n);
}

function fieldText(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (v && typeof v === 'object') {
    try {
      return JSON.stringify(v);
    } catch {
      return '';
    }
  }
  return '';
}

/** A value set's normalised form: a blank or unknown cell becomes the default. */
export const normalised = (value: string, values: readonly string[], fallback: string) => (values.includes(value) ? value : fallback);
