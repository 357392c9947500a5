// Session Flow: one column per live pane of the current startup, each listing the summary cards
// its agent left, in order. Everything is read when it opens and on refresh; a pane that cannot
// be read shows no cards.
import './agent.css';
import { useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import type { SessionStatusStore } from '../sessions/sessionStatus';
import { Modal } from '../shell/ui';
import { mayTakeLatest, type InvokeFn } from '../summary/summaryState';
import { flowCards, PROVIDER_DOT, providerLabel, readMessages, type Json, type TranscriptMessage } from './format';
import { SummaryCard } from './SummaryCard';

// The text on a pane's screen as one assistant message.
async function screenMessages(invoke: InvokeFn, paneId: string): Promise<TranscriptMessage[]> {
  const text = await invoke<unknown>('pane_capture_text', { id: paneId, lines: 200 });
  const trimmed = typeof text === 'string' ? text.trim() : '';
  return trimmed === '' ? [] : [{ role: 'assistant', text: trimmed, tools: [], ts: '' }];
}

// The messages of one pane: its Codex rollout, its Antigravity or Claude transcript, or else the
// text on its screen as one assistant message.
export async function paneMessages(invoke: InvokeFn, status: SessionStatusStore, paneId: string): Promise<TranscriptMessage[]> {
  const st = status.get(paneId);
  if (st.provider === 'antigravity') {
    // Antigravity's transcript is found by the agent's start time, as the log finds it; the
    // screen is no substitute, since a card wrapped across its lines no longer parses. A pane
    // whose transcript cannot be found yet falls back to its screen.
    try {
      const v = await invoke('read_antigravity_transcript', { path: st.tpath ?? null, sinceMs: st.agentStartedAt ?? null, allowLatest: mayTakeLatest(st) });
      return readMessages(v).messages;
    } catch {
      return screenMessages(invoke, paneId);
    }
  }
  if (st.provider === 'codex') {
    let path: string | null = null;
    try {
      const p = await invoke<unknown>('pane_codex_rollout_path', { id: paneId });
      if (typeof p === 'string' && p !== '') path = p;
    } catch {
      // fall back to the stored path
    }
    path ??= st.tpath ?? null;
    const v = await invoke('read_codex_transcript', { path, cwd: null, sinceMs: null, allowLatest: path === null });
    return readMessages(v).messages;
  }
  if (st.tpath) return readMessages(await invoke('read_transcript', { transcriptPath: st.tpath })).messages;
  return screenMessages(invoke, paneId);
}

interface Column {
  paneId: string;
  provider: string;
  cards: Json[];
}

export function SessionFlow({
  panes,
  invoke,
  status,
  onClose,
}: {
  panes: readonly string[];
  invoke: InvokeFn;
  status: SessionStatusStore;
  onClose: () => void;
}) {
  const { t, lang } = useText();
  const [columns, setColumns] = useState<Column[] | null>(null);
  const [round, setRound] = useState(0);

  // The panes as they are when the flow opens or is refreshed; the shell's re-renders do not
  // start a new read.
  const latest = useRef({ panes, invoke, status });
  latest.current = { panes, invoke, status };

  useEffect(() => {
    let alive = true;
    const { panes: list, invoke: call, status: st } = latest.current;
    setColumns(null);
    void Promise.all(
      list.map(async (paneId): Promise<Column> => {
        let cards: Json[] = [];
        try {
          cards = flowCards(await paneMessages(call, st, paneId));
        } catch {
          // unreadable pane: no cards
        }
        return { paneId, provider: st.get(paneId).provider, cards };
      }),
    ).then((c) => alive && setColumns(c));
    return () => {
      alive = false;
    };
  }, [round]);

  const title = t('agent.flowTitle');
  const steps = (n: number) => (lang === 'ko' ? `${n}단계` : `${n} ${n === 1 ? 'step' : 'steps'}`);
  return (
    <Modal label={title} onClose={onClose} className="session-flow full">
      <header className="modal-head">
        <div>
          <h2>{title}</h2>
          <p className="muted">{t('agent.flowSubtitle')}</p>
        </div>
        <button type="button" onClick={() => setRound((r) => r + 1)}>
          {t('agent.flowRefresh')}
        </button>
        <button type="button" className="close-button" onClick={onClose}>
          ✕ {t('common.close')}
        </button>
      </header>
      {columns === null ? (
        <p className="muted">{t('agent.flowReading')}</p>
      ) : columns.length === 0 ? (
        <p className="muted">{t('agent.flowNoPanes')}</p>
      ) : (
        <div className="flow-columns">
          {columns.map((c) => (
            <section key={c.paneId} className="flow-column" aria-label={c.paneId}>
              <header className="flow-head">
                <span className="flow-dot" style={{ background: PROVIDER_DOT[c.provider] ?? 'var(--muted, #888)' }} />
                <strong>{c.paneId.slice(-4).toUpperCase()}</strong> <span>{providerLabel(c.provider)}</span>{' '}
                <span className="muted">{steps(c.cards.length)}</span>
              </header>
              {c.cards.length === 0 ? (
                <p className="muted">{t('agent.flowNoCards')}</p>
              ) : (
                <ol className="flow-cards">
                  {c.cards.map((card, i) => (
                    <li key={i}>
                      <span className="flow-n">{i + 1}</span>
                      <SummaryCard card={card} />
                    </li>
                  ))}
                </ol>
              )}
            </section>
          ))}
        </div>
      )}
    </Modal>
  );
}
