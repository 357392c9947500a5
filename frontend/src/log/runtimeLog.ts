// The runtime-logs dialog's logic: loading a log's tail, counting and filtering its lines.
import { chromeEn } from '../i18n/chrome';

export interface LogLine {
  level: string;
  text: string;
}

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type LogSource = 'runtime' | 'brain_err';

export type LogState =
  | { status: 'loading' }
  | { status: 'ready'; lines: LogLine[]; at: number }
  | { status: 'failed'; error: string };

export const TAIL_LIMIT = 1500;
export const REFRESH_MS = 4000;

const LEVEL_COLOURS: Record<string, string> = {
  ERROR: '#f87171',
  WARN: '#f59e0b',
  INFO: '#9ca3af',
  DEBUG: '#6b7280',
  TRACE: '#4b5563',
};

export function levelColour(level: string): string {
  return LEVEL_COLOURS[level.toUpperCase()] ?? LEVEL_COLOURS.INFO!;
}

export const isProblem = (level: string) => {
  const l = level.toUpperCase();
  return l === 'ERROR' || l === 'WARN';
};

function isLogLine(v: unknown): v is LogLine {
  if (typeof v !== 'object' || v === null) return false;
  const o = v as Record<string, unknown>;
  return typeof o.level === 'string' && typeof o.text === 'string';
}

// Newest lines first, as the back end answers them; a rejected call becomes the error text.
export async function loadLog(
  invoke: InvokeFn,
  source: LogSource,
  onlyProblems: boolean,
  now: () => number = Date.now,
): Promise<LogState> {
  try {
    const result = await invoke<unknown>('runtime_log_tail', { source, onlyProblems, limit: TAIL_LIMIT });
    if (!Array.isArray(result)) return { status: 'failed', error: 'unexpected log reply' };
    return { status: 'ready', lines: result.filter(isLogLine), at: now() };
  } catch (e) {
    return { status: 'failed', error: e instanceof Error ? e.message : String(e) };
  }
}

export function countLevels(lines: readonly LogLine[]): { errors: number; warnings: number } {
  let errors = 0;
  let warnings = 0;
  for (const l of lines) {
    const level = l.level.toUpperCase();
    if (level === 'ERROR') errors += 1;
    else if (level === 'WARN') warnings += 1;
  }
  return { errors, warnings };
}

export function filterLines(lines: readonly LogLine[], filter: string): LogLine[] {
  const needle = filter.trim().toLowerCase();
  if (!needle) return lines.slice();
  return lines.filter((l) => l.text.toLowerCase().includes(needle));
}

export function emptyText(
  filter: string,
  onlyProblems: boolean,
  t: (key: 'logs.noMatchPrefix' | 'logs.noMatchSuffix' | 'logs.noProblems' | 'logs.empty') => string = (k) => chromeEn[k],
): string {
  if (filter.trim()) return `${t('logs.noMatchPrefix')}${filter.trim()}${t('logs.noMatchSuffix')}`;
  if (onlyProblems) return t('logs.noProblems');
  return t('logs.empty');
}
