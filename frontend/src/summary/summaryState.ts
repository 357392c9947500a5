// Which agent runs in a pane and where its transcript lies, and the two requests built on that:
// the summary of the pane's last turn (a small state machine: loading → done | error) and the
// conversation-log request the log view loads. Pure logic behind a tiny store; the views bind to
// it with `useSummaryState` / `useLogRequest`.
import { useSyncExternalStore } from 'react';
import type { PaneStatus, Provider, SessionStatusStore } from '../sessions/sessionStatus';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface UsageCounts {
  input: number;
  output: number;
  cache_read: number;
  cache_creation: number;
  messages: number;
}
export interface Usage {
  session: UsageCounts;
  turn: UsageCounts;
}

export interface SummaryState {
  paneId: string;
  state: 'loading' | 'done' | 'error';
  payload?: unknown;
  usage?: Usage;
  error?: string;
}

export interface ResolvedSource {
  provider: Provider;
  tpath?: string;
  sinceMs?: number;
  allowLatest: boolean;
}

export interface LogRequest extends ResolvedSource {
  paneId: string;
  cwd?: string;
}

export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export interface Cell<T> {
  get(): T;
  set(v: T): void;
  subscribe(l: () => void): () => void;
}

export function cell<T>(initial: T): Cell<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(v) {
      value = v;
      for (const l of [...listeners]) l();
    },
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}

const OTHER_PROVIDERS: readonly string[] = ['codex', 'gemini', 'antigravity'];

async function lookup(invoke: InvokeFn, cmd: string, id: string): Promise<string | null> {
  try {
    const v = await invoke<unknown>(cmd, { id });
    return typeof v === 'string' && v !== '' ? v : null;
  } catch {
    // a failed lookup counts as "not found"
    return null;
  }
}

// The newest transcript of the pane's agent may stand in when the pane gives no clue of its own
// (no transcript path, no start time), except for Claude Code and Gemini.
export const mayTakeLatest = (st: Pick<PaneStatus, 'tpath' | 'agentStartedAt' | 'provider'>): boolean =>
  st.tpath === undefined && st.agentStartedAt === undefined && st.provider !== 'claude' && st.provider !== 'gemini';

export function createSummaryController(deps: { invoke: InvokeFn; status: SessionStatusStore }) {
  const { invoke, status } = deps;
  const summary = cell<SummaryState | null>(null);
  const log = cell<LogRequest | null>(null);
  // Each load carries a ticket; an answer for an older ticket (a newer request, or the popup was
  // closed meanwhile) is dropped.
  let ticket = 0;

  const setSummary = (v: SummaryState | null) => {
    ticket += 1;
    summary.set(v);
  };

  async function codexPath(paneId: string, src: ResolvedSource): Promise<ResolvedSource> {
    const found = await lookup(invoke, 'pane_codex_rollout_path', paneId);
    if (found === null) return src;
    status.setProviderAndTranscript(paneId, 'codex', found);
    return { provider: 'codex', tpath: found, allowLatest: false };
  }

  async function resolveSource(paneId: string): Promise<ResolvedSource> {
    const st = status.get(paneId);
    let src: ResolvedSource = {
      provider: st.provider,
      allowLatest: mayTakeLatest(st),
    };
    if (st.tpath !== undefined) src.tpath = st.tpath;
    if (st.agentStartedAt !== undefined) src.sinceMs = st.agentStartedAt;

    if (src.provider === 'codex') src = await codexPath(paneId, src);
    if (src.tpath === undefined && src.provider === 'claude') {
      const named = await lookup(invoke, 'pane_agent_provider', paneId);
      if (named !== null && named !== 'claude' && OTHER_PROVIDERS.includes(named)) {
        const provider = named as Provider;
        status.setProvider(paneId, provider, null);
        src = { provider, allowLatest: true };
        if (provider === 'codex') src = await codexPath(paneId, src);
      }
    }
    return src;
  }

  async function loadSummary(
    paneId: string,
    noneText: string,
    cwd: string | null,
    provider: Provider,
    allowLatest: boolean,
    sinceMs?: number | null,
  ): Promise<void> {
    const st = status.get(paneId);
    // Absent: the pane's own start time. Null: the resolved source dropped it on purpose (the
    // pane's rollout is known, so a resumed session's earlier turns and card count too).
    const since = sinceMs === undefined ? (st.agentStartedAt ?? null) : sinceMs;
    const tpath = st.tpath ?? null;
    if (tpath === null && provider !== 'codex' && provider !== 'antigravity') {
      setSummary({ paneId, state: 'error', error: noneText });
      return;
    }
    setSummary({ paneId, state: 'loading' });
    const mine = ticket;
    const put = (v: SummaryState) => {
      if (mine === ticket) setSummary(v);
    };

    if (provider === 'codex') {
      const args = { path: tpath, cwd, sinceMs: since, allowLatest };
      try {
        put({ paneId, state: 'done', payload: await invoke('read_codex_inline_summary', args) });
      } catch (first) {
        try {
          put({ paneId, state: 'done', payload: await invoke('summarize_codex_last_response', args) });
        } catch (second) {
          put({
            paneId,
            state: 'error',
            error: `${errorText(second)} (inline summary fallback also failed: ${errorText(first)})`,
          });
        }
      }
      return;
    }
    if (provider === 'antigravity') {
      try {
        const payload = await invoke('read_antigravity_inline_summary', { path: tpath, sinceMs: since, allowLatest });
        put({ paneId, state: 'done', payload });
      } catch (e) {
        put({ paneId, state: 'error', error: errorText(e) });
      }
      return;
    }
    let usage: Usage | undefined;
    try {
      const u = await invoke<unknown>('session_usage', { transcriptPath: tpath });
      if (isUsage(u)) usage = u;
    } catch {
      // no usage rows
    }
    if (mine !== ticket) return;
    try {
      const payload = await invoke('read_inline_summary', { transcriptPath: tpath });
      put(usage ? { paneId, state: 'done', payload, usage } : { paneId, state: 'done', payload });
    } catch (e) {
      put(usage ? { paneId, state: 'done', usage, error: errorText(e) } : { paneId, state: 'error', error: errorText(e) });
    }
  }

  async function requestSummary(paneId: string, noneText: string, cwd: string | null): Promise<void> {
    // claim the popup at once, so the toggle key sees it open while the source resolves
    setSummary({ paneId, state: 'loading' });
    const mine = ticket;
    const src = await resolveSource(paneId);
    if (mine !== ticket) return;
    await loadSummary(paneId, noneText, cwd, src.provider, src.allowLatest, src.sinceMs ?? null);
  }

  // The pane's own status-line button: the pane already knows its agent, so no lookup runs.
  function summarizeKnown(paneId: string, noneText: string, cwd: string | null): Promise<void> {
    const st = status.get(paneId);
    return loadSummary(paneId, noneText, cwd, st.provider, mayTakeLatest(st));
  }

  async function openLog(paneId: string, cwd: string | null): Promise<void> {
    const src = await resolveSource(paneId);
    const req: LogRequest = { paneId, ...src };
    if (cwd !== null) req.cwd = cwd;
    log.set(req);
  }

  return {
    summary: { get: summary.get, set: setSummary, subscribe: summary.subscribe },
    log: { get: log.get, open: (v: LogRequest) => log.set(v), close: () => log.set(null), subscribe: log.subscribe },
    resolveSource,
    loadSummary,
    requestSummary,
    summarizeKnown,
    openLog,
  };
}

export type SummaryController = ReturnType<typeof createSummaryController>;

const isCounts = (v: unknown): v is UsageCounts =>
  typeof v === 'object' && v !== null && ['input', 'output', 'cache_read', 'cache_creation'].every((k) => typeof (v as Record<string, unknown>)[k] === 'number');

export function isUsage(v: unknown): v is Usage {
  return typeof v === 'object' && v !== null && isCounts((v as Usage).session) && isCounts((v as Usage).turn);
}

export function useSummaryState(c: SummaryController): SummaryState | null {
  return useSyncExternalStore(c.summary.subscribe, c.summary.get, () => null);
}

export function useLogRequest(c: SummaryController): LogRequest | null {
  return useSyncExternalStore(c.log.subscribe, c.log.get, () => null);
}
