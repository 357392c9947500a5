// The data and arithmetic of the built-in widgets: lists kept under keys built from the unit's
// scope id, entries of the wrong shape dropped, and the month, category and trade figures.
import type { ZoneStore } from '../areas/zoneStore';

export const checklistDataKey = (scopeId: string) => `veskel.widget.checklist.${scopeId}.v1`;
export const moneyDataKey = (scopeId: string) => `veskel.widget.money.${scopeId}.v1`;
export const tradingDataKey = (scopeId: string) => `veskel.widget.trading.${scopeId}.v1`;

export interface TodoEntry {
  id: string;
  text: string;
  done: boolean;
}

export interface MoneyEntry {
  id: string;
  amount: number;
  cat: string;
  memo: string;
  ts: number;
}

export type Side = 'long' | 'short';

export interface Trade {
  id: string;
  ticker: string;
  side: Side;
  entry: number;
  exit: number;
  qty: number;
  ts: number;
  note: string;
}

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const str = (v: unknown): v is string => typeof v === 'string';

export const isTodo = (e: unknown): e is TodoEntry => isRec(e) && str(e.id) && str(e.text) && typeof e.done === 'boolean';
export const isMoney = (e: unknown): e is MoneyEntry => isRec(e) && str(e.id) && num(e.amount) && str(e.cat) && str(e.memo) && num(e.ts);
export const isTrade = (e: unknown): e is Trade =>
  isRec(e) && str(e.id) && str(e.ticker) && (e.side === 'long' || e.side === 'short') && num(e.entry) && num(e.exit) && num(e.qty) && num(e.ts) && str(e.note);

export function readList<T>(store: ZoneStore, key: string, valid: (e: unknown) => e is T): T[] {
  try {
    const raw = store.get(key);
    if (raw === null) return [];
    const v = JSON.parse(raw) as unknown;
    return Array.isArray(v) ? v.filter(valid) : [];
  } catch {
    return [];
  }
}

export function writeList(store: ZoneStore, key: string, list: readonly unknown[]): void {
  try {
    store.set(key, JSON.stringify(list));
  } catch {
    // the list stays changed on screen
  }
}

const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';
export const entryId = (prefix: string, now: number = Date.now()) =>
  `${prefix}-${now.toString(36)}-${Array.from({ length: 3 }, () => ALPHABET[Math.floor(Math.random() * 36)]).join('')}`;

const grouped = (n: number) => Math.round(n).toLocaleString('en-US');

// ---- Money Out --------------------------------------------------------------------------------

export interface Category {
  key: string;
  label: string;
  color: string;
}

export const CATEGORIES: readonly Category[] = [
  { key: 'food', label: 'Food', color: '#e08a5a' },
  { key: 'transit', label: 'Transit', color: '#5aa9e0' },
  { key: 'home', label: 'Housing', color: '#a98be0' },
  { key: 'shopping', label: 'Shopping', color: '#e05a9a' },
  { key: 'subs', label: 'Subscriptions', color: '#5ae0b0' },
  { key: 'health', label: 'Health', color: '#e0c95a' },
  { key: 'etc', label: 'Other', color: '#8d99a8' },
];

export const categoryOf = (key: string) => CATEGORIES.find((c) => c.key === key);

export const won = (n: number) => `₩${grouped(n)}`;

// Commas and blanks removed, rounded; none unless a finite number above 0.
export function parseAmount(text: string): number | null {
  const cleaned = text.replace(/[,\s]/g, '');
  if (cleaned === '') return null;
  const n = Math.round(Number(cleaned));
  return Number.isFinite(n) && n > 0 ? n : null;
}

export interface MoneyMonth {
  entries: MoneyEntry[];
  total: number;
  breakdown: { cat: string; sum: number }[];
  average: number;
}

// The entries of the current calendar month in local time.
export function moneyMonth(all: readonly MoneyEntry[], now: number): MoneyMonth {
  const d = new Date(now);
  const entries = all.filter((e) => {
    const t = new Date(e.ts);
    return t.getFullYear() === d.getFullYear() && t.getMonth() === d.getMonth();
  });
  const sums = new Map<string, number>();
  for (const e of entries) sums.set(e.cat, (sums.get(e.cat) ?? 0) + e.amount);
  const total = entries.reduce((a, e) => a + e.amount, 0);
  const breakdown = [...sums].map(([cat, sum]) => ({ cat, sum })).sort((a, b) => b.sum - a.sum);
  return { entries, total, breakdown, average: entries.length ? total / entries.length : 0 };
}

export const newestFirst = <T extends { ts: number }>(list: readonly T[]) => [...list].sort((a, b) => b.ts - a.ts);

// ---- Trading Journal --------------------------------------------------------------------------

export const profitOf = (t: Pick<Trade, 'entry' | 'exit' | 'qty' | 'side'>) => {
  const p = (t.exit - t.entry) * t.qty;
  return t.side === 'short' ? -p : p;
};

export const usd = (n: number) => `${n < 0 ? '−' : '+'}$${grouped(Math.abs(n))}`;

export interface TradeStats {
  total: number;
  count: number;
  winRate: number;
  avgWin: number;
  avgLoss: number;
}

export function tradeStats(trades: readonly Trade[]): TradeStats {
  const profits = trades.map(profitOf);
  const wins = profits.filter((p) => p > 0);
  const losses = profits.filter((p) => p < 0);
  const mean = (xs: number[]) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : 0);
  return {
    total: profits.reduce((a, b) => a + b, 0),
    count: trades.length,
    winRate: trades.length ? Math.round((wins.length / trades.length) * 100) : 0,
    avgWin: mean(wins),
    avgLoss: mean(losses),
  };
}

export const parseNumber = (text: string) => Number(text.replace(/[,\s]/g, ''));

// A trade only with a ticker, finite prices and a quantity above 0.
export function makeTrade(form: { ticker: string; side: Side; entry: string; exit: string; qty: string; note: string }, now: number): Trade | null {
  const ticker = form.ticker.trim().toUpperCase();
  const entry = form.entry.trim() === '' ? NaN : parseNumber(form.entry);
  const exit = form.exit.trim() === '' ? NaN : parseNumber(form.exit);
  const qty = form.qty.trim() === '' ? NaN : parseNumber(form.qty);
  if (!ticker || !Number.isFinite(entry) || !Number.isFinite(exit) || !(qty > 0)) return null;
  return { id: entryId('t', now), ticker, side: form.side, entry, exit, qty, ts: now, note: form.note.trim() };
}
