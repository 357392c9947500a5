// What the pulse cards make of the `usage_pulse` result: scoping, the rows of each card and the
// figures they show.

export interface PulseDay {
  day: string;
  active: boolean;
  output?: number;
  turns?: number;
  commits?: number;
  blocks?: number;
}

export interface PulseStartup {
  startup_id: string;
  output_week: number;
  active_days_14: number;
  days_since_active: number | null;
  steps_recent: number;
  steps_baseline: number;
  tool_explore: number;
  tool_produce: number;
  tool_other?: number;
  blocks_week: number;
  tool_errors_week: number;
  turns_week: number;
  commits_week: number;
  daily: PulseDay[];
}

export interface PulseResult {
  generated_day: string;
  block_history_since: string | null;
  startups: PulseStartup[];
}

export interface NamedStartup {
  id: string;
  emoji: string;
  name: string;
}

type T = (key: string) => string;

export function compactNumber(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return String(n);
}

// The startup rows in scope: the one scoped startup (none when the result lacks it), else all
// in the order the command answered.
export function scopeRows(result: PulseResult, startupId?: string | null): PulseStartup[] {
  const all = Array.isArray(result.startups) ? result.startups : [];
  if (startupId) return all.filter((s) => s.startup_id === startupId).slice(0, 1);
  return all;
}

export function displayName(id: string, startups: readonly NamedStartup[], t: T): { emoji: string; name: string } {
  if (id === 'unassigned') return { emoji: '•', name: t('pulse.unassigned') };
  const known = startups.find((s) => s.id === id);
  if (known) return { emoji: known.emoji, name: known.name };
  return { emoji: '•', name: id.slice(-6) };
}

export function recency(daysSince: number | null, activeDays14: number, t: T): { text: string; warn: boolean } {
  const text = daysSince === null ? t('pulse.never') : daysSince === 0 ? t('pulse.today') : `${daysSince}${t('pulse.daysAgo')}`;
  const warn = (daysSince ?? 99) >= 7 || activeDays14 === 0;
  return { text: warn ? `⚠️ ${text}` : text, warn };
}

export const isRising = (recent: number, baseline: number): boolean => recent > baseline * 1.25;

// The explore share in whole per cent.
export const exploreShare = (explore: number, produce: number): number => Math.round((explore / (explore + produce)) * 100);

export const isThrash = (turns: number, commits: number): boolean => turns > 0 && commits === 0;

// Never-active startups (null) sort first, then the longest idle.
const idleDays = (s: PulseStartup) => s.days_since_active ?? 999;

export interface CardRows {
  effort: PulseStartup[];
  effortMax: number;
  momentum: PulseStartup[];
  fanout: PulseStartup[];
  mix: PulseStartup[];
  friction: PulseStartup[];
  shipped: PulseStartup[];
}

export function cardRows(rows: readonly PulseStartup[]): CardRows {
  const effort = rows.filter((s) => s.output_week > 0);
  return {
    effort,
    effortMax: Math.max(1, ...effort.map((s) => s.output_week)),
    momentum: [...rows].sort((a, b) => idleDays(b) - idleDays(a)),
    fanout: rows.filter((s) => s.steps_baseline > 0),
    mix: rows.filter((s) => s.tool_explore + s.tool_produce > 0),
    friction: rows.filter((s) => s.blocks_week > 0 || s.tool_errors_week > 0),
    shipped: rows.filter((s) => s.turns_week > 0 || s.commits_week > 0),
  };
}

export const PULSE_COLOURS = {
  good: '#22c55e',
  warn: '#f59e0b',
  error: '#f87171',
  effort: '#60a5fa',
  idle: '#1e293b',
} as const;
