// Reading what the agent of a pane did: its last answer, from the transcript the pane is known
// by, else from the pane's screen.
import { readMessages, type TranscriptMessage } from '../../agent/format';
import type { SessionStatusStore } from '../../sessions/sessionStatus';
import type { ChangedFile } from './rep';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const ANSWER_CAPTURE_LINES = 200;
export const EVIDENCE_CAPTURE_LINES = 120;

async function rolloutPath(invoke: InvokeFn, paneId: string): Promise<string | null> {
  try {
    const p = await invoke<unknown>('pane_codex_rollout_path', { id: paneId });
    return typeof p === 'string' && p !== '' ? p : null;
  } catch {
    return null;
  }
}

async function screenText(invoke: InvokeFn, paneId: string, lines: number): Promise<string> {
  const v = await invoke<unknown>('pane_capture_text', { id: paneId, lines });
  return typeof v === 'string' ? v.trim() : '';
}

async function paneMessages(invoke: InvokeFn, status: SessionStatusStore, paneId: string): Promise<TranscriptMessage[]> {
  const st = status.get(paneId);
  if (st.provider === 'antigravity') {
    // Antigravity's transcript has its own reader; the Claude reader would find no messages in it.
    try {
      const v = await invoke('read_antigravity_transcript', { path: st.tpath ?? null, sinceMs: st.agentStartedAt ?? null, allowLatest: st.tpath === undefined });
      return readMessages(v).messages;
    } catch {
      const text = await screenText(invoke, paneId, ANSWER_CAPTURE_LINES);
      return text === '' ? [] : [{ role: 'assistant', text, tools: [], ts: '' }];
    }
  }
  // A pane not known as Codex still is one when a Codex process below it holds a rollout open.
  const rollout = st.provider === 'codex' || st.tpath === undefined ? await rolloutPath(invoke, paneId) : null;
  if (st.provider === 'codex' || rollout !== null) {
    const path = rollout ?? st.tpath ?? null;
    const v = await invoke('read_codex_transcript', { path, cwd: null, sinceMs: null, allowLatest: path === null });
    return readMessages(v).messages;
  }
  if (st.tpath !== undefined) return readMessages(await invoke('read_transcript', { transcriptPath: st.tpath })).messages;
  const text = await screenText(invoke, paneId, ANSWER_CAPTURE_LINES);
  return text === '' ? [] : [{ role: 'assistant', text, tools: [], ts: '' }];
}

/** The last non-empty assistant message, trimmed; null when there is none. */
export function lastAnswer(messages: readonly TranscriptMessage[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role === 'assistant' && m.text.trim() !== '') return m.text.trim();
  }
  return null;
}

export async function readAgentAnswer(invoke: InvokeFn, status: SessionStatusStore, paneId: string): Promise<string | null> {
  return lastAnswer(await paneMessages(invoke, status, paneId));
}

/** The pane's last lines for the verify step; "" when it shows nothing. */
export const captureEvidence = (invoke: InvokeFn, paneId: string) => screenText(invoke, paneId, EVIDENCE_CAPTURE_LINES);

/** Branch and changed files of the granted folder; empty when git could not tell. */
export async function gitStatus(invoke: InvokeFn, startupId: string): Promise<{ branch: string; files: ChangedFile[] }> {
  try {
    const v = await invoke<unknown>('code_git_status', { startupId });
    const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
    const files = Array.isArray(o.files)
      ? o.files.flatMap((f) =>
          typeof f === 'object' && f !== null && typeof (f as Record<string, unknown>).path === 'string'
            ? [{ path: (f as Record<string, string>).path!, status: String((f as Record<string, unknown>).status ?? '') }]
            : [],
        )
      : [];
    return { branch: typeof o.branch === 'string' ? o.branch : '', files };
  } catch {
    return { branch: '', files: [] };
  }
}
