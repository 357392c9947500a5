// What the usage gauges show of the `ai_usage` overview: the providers in display order, the
// most used window of each, colours, window and reset labels and token counts.

export type ProviderKey = 'codex' | 'claude' | 'antigravity';

export interface UsageWindow {
  used_percent?: unknown;
  window_minutes?: unknown;
  resets_at?: unknown;
  tokens?: unknown;
}

export interface ProviderEntry {
  plan?: unknown;
  estimate?: unknown;
  primary?: UsageWindow | null;
  secondary?: UsageWindow | null;
  note?: unknown;
  real_error?: unknown;
  as_of?: unknown;
}

export type Overview = Partial<Record<ProviderKey, ProviderEntry | null>>;

export interface UsageRow {
  name: string;
  tokens: number;
}

export interface Breakdown {
  window_days?: number;
  projects?: UsageRow[];
  models?: UsageRow[];
}

export interface Provider {
  key: ProviderKey;
  label: string;
  short: string;
  // dictionary key of the badge shown when the overview has no entry
  source: 'usage.source.codex' | 'usage.source.claude' | 'usage.source.antigravity';
}

export const PROVIDERS: readonly Provider[] = [
  { key: 'codex', label: 'Codex', short: 'CX', source: 'usage.source.codex' },
  { key: 'claude', label: 'Claude', short: 'CL', source: 'usage.source.claude' },
  { key: 'antigravity', label: 'Antigravity', short: 'AG', source: 'usage.source.antigravity' },
];

export const POLL_MS = 60_000;

export const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

const asWindow = (v: unknown): UsageWindow | null => (typeof v === 'object' && v !== null && !Array.isArray(v) ? v : null);

// The windows of an entry, primary then secondary, without the missing ones.
export function windowsOf(entry: ProviderEntry | null | undefined): UsageWindow[] {
  if (!entry) return [];
  return [asWindow(entry.primary), asWindow(entry.secondary)].filter((w): w is UsageWindow => w !== null);
}

export function worstPercent(entry: ProviderEntry | null | undefined): number | null {
  const used = windowsOf(entry)
    .map((w) => w.used_percent)
    .filter(isNumber);
  return used.length === 0 ? null : Math.max(...used);
}

export function gaugeColor(percent: number | null): string {
  if (percent === null) return '#475569';
  if (percent >= 90) return '#ef4444';
  if (percent >= 70) return '#f59e0b';
  return '#22c55e';
}

// An estimate (the Claude entry read from local transcripts when the plan could not be asked)
// is measured against an assumed limit, so its percentage says nothing a threshold colour could
// stand for: it is drawn in this neutral colour and marked "~".
export const ESTIMATE_COLOR = '#94a3b8';

export const isEstimate = (entry: ProviderEntry | null | undefined): boolean => entry?.estimate === true;

// The colour of a percentage: the thresholds' for a measured value, neutral for an estimate.
export function valueColor(percent: number | null, estimate: boolean): string {
  return estimate && percent !== null ? ESTIMATE_COLOR : gaugeColor(percent);
}

export function percentText(percent: number | null, estimate: boolean): string {
  if (percent === null) return '—';
  return `${estimate ? '~' : ''}${Math.round(percent)}%`;
}

type T = (key: string) => string;

const fillIn = (text: string, values: Record<string, number | string>) =>
  text.replace(/\{(\w+)\}/g, (hole, name: string) => (name in values ? String(values[name]) : hole));

export function windowLabel(minutes: unknown, t: T): string {
  if (!isNumber(minutes)) return '';
  if (minutes === 300) return '5h';
  if (minutes === 10080) return t('usage.weekly');
  return `${minutes}m`;
}

// `nowS` is the current time in seconds (fractions allowed).
export function resetLabel(resetsAt: unknown, nowS: number, t: T): string {
  if (!isNumber(resetsAt)) return '—';
  const d = resetsAt - Math.floor(nowS);
  if (d <= 0) return t('usage.reset.past');
  const days = Math.floor(d / 86400);
  const hours = Math.floor((d % 86400) / 3600);
  const minutes = Math.floor((d % 3600) / 60);
  if (days > 0) return fillIn(t('usage.reset.days'), { d: days, h: hours });
  if (hours > 0) return fillIn(t('usage.reset.hours'), { h: hours, m: minutes });
  return fillIn(t('usage.reset.minutes'), { m: minutes });
}

export function formatTokens(n: unknown): string {
  if (!isNumber(n)) return '—';
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return String(n);
}

export function snapshotTime(asOf: unknown, locale?: string): string {
  if (typeof asOf !== 'string' || asOf === '') return '—';
  const ms = Date.parse(asOf);
  if (Number.isNaN(ms)) return '—';
  return new Date(ms).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

// The right-hand parts of a window's line, joined with " · " by the card.
export function windowParts(w: UsageWindow, estimate: boolean, nowS: number, t: T): string[] {
  const parts: string[] = [];
  if (isNumber(w.used_percent)) parts.push(percentText(w.used_percent, estimate));
  if (isNumber(w.tokens)) parts.push(`${formatTokens(w.tokens)} tok`);
  if (isNumber(w.resets_at)) parts.push(fillIn(t('usage.resets'), { when: resetLabel(w.resets_at, nowS, t) }));
  else if (estimate) parts.push(t('usage.estimated'));
  return parts;
}

// A plan worth naming: present and not null, "", false or 0.
export function planText(plan: unknown): string | null {
  if (plan === undefined || plan === null || plan === '' || plan === false || plan === 0) return null;
  return String(plan);
}

// Share of the largest entry of the list, the divisor at least 1.
export function shareOf(rows: readonly UsageRow[]): (tokens: number) => number {
  const max = Math.max(1, ...rows.map((r) => (isNumber(r.tokens) ? r.tokens : 0)));
  return (tokens) => (isNumber(tokens) ? tokens / max : 0);
}
