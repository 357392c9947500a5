// The runtime log panel's logic: loading the tail of the runtime log and colouring its levels.

export interface LogLine {
  level: string;
  text: string;
}

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type LogState =
  | { status: 'loading' }
  | { status: 'ready'; lines: LogLine[] }
  | { status: 'failed'; error: string };

export const TAIL_LIMIT = 200;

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

function isLogLine(v: unknown): v is LogLine {
  if (typeof v !== 'object' || v === null) return false;
  const o = v as Record<string, unknown>;
  return typeof o.level === 'string' && typeof o.text === 'string';
}

// The newest lines first, as the back end returns them; a rejected call becomes the error text.
export async function loadRuntimeLog(invoke: InvokeFn): Promise<LogState> {
  try {
    const result = await invoke<unknown>('runtime_log_tail', {
      source: 'runtime',
      onlyProblems: false,
      limit: TAIL_LIMIT,
    });
    if (!Array.isArray(result)) return { status: 'failed', error: 'unexpected log reply' };
    return { status: 'ready', lines: result.filter(isLogLine) };
  } catch (e) {
    return { status: 'failed', error: e instanceof Error ? e.message : String(e) };
  }
}
