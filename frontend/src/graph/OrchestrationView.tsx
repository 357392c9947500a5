// The startups' panes, taken from the leaves of every stored page, each with its agent, the
// live session status and the latest summary card its transcript holds.
import { useEffect, useMemo, useState } from 'react';
import { SummaryCard } from '../agent/SummaryCard';
import { providerLabel, shortPane, type Json } from '../agent/format';
import { useText } from '../i18n/TextProvider';
import { sessionStatus, usePaneStatus, type PaneState } from '../sessions/sessionStatus';
import type { InvokeFn } from '../shell/platform';
import type { Startup } from '../state/store';
import { paneCard, startupPanes } from './orchestration';
import { BackendError } from '../i18n/BackendError';

const STATE_KEY: Record<PaneState, string> = {
  idle: 'session.idle',
  thinking: 'session.thinking',
  'tool-call': 'session.working',
  blocked: 'session.blocked',
  completed: 'session.done',
};

function PaneRow({
  paneId,
  page,
  invoke,
  onJump,
}: {
  paneId: string;
  page: number;
  invoke?: InvokeFn | undefined;
  onJump?: ((paneId: string) => void) | undefined;
}) {
  const { t } = useText();
  const st = usePaneStatus(paneId);
  const [card, setCard] = useState<{ state: 'loading' | 'none' | 'notStarted' | 'done' | 'error'; card?: Json; error?: string }>({ state: 'loading' });
  useEffect(() => {
    if (!invoke) {
      setCard({ state: 'none' });
      return;
    }
    let live = true;
    paneCard(invoke, sessionStatus, paneId).then(
      (c) => live && setCard(c.kind === 'card' ? { state: 'done', card: c.card } : { state: c.kind }),
      (e) => live && setCard({ state: 'error', error: e instanceof Error ? e.message : String(e) }),
    );
    return () => {
      live = false;
    };
  }, [invoke, paneId, st.tpath, st.state]);
  return (
    <li className="graph-orch-pane" data-testid="orch-pane" data-pane-id={paneId}>
      <div className="graph-orch-head">
        <strong>{providerLabel(st.provider)}</strong>
        <span className="muted"> · {t('graph.orchPage')} {page + 1} · {shortPane(paneId)}</span>
        <span className={`graph-orch-state state-${st.state}`} data-testid="orch-state">
          {t(STATE_KEY[st.state])}
          {st.state === 'tool-call' && st.lastTool ? ` · ${st.lastTool}` : ''}
        </span>
        {onJump && (
          <button type="button" className="link-button" onClick={() => onJump(paneId)}>
            {t('graph.orchJump')}
          </button>
        )}
      </div>
      {card.state === 'loading' && <p className="muted">{t('summary.loading')}</p>}
      {card.state === 'none' && <p className="muted">{t('summary.none')}</p>}
      {card.state === 'notStarted' && <p className="muted">{t('graph.orchNotStarted')}</p>}
      {card.state === 'error' && <BackendError as="p" className="muted" message={card.error ?? ''} />}
      {card.state === 'done' && <SummaryCard card={card.card} />}
    </li>
  );
}

export default function OrchestrationView({
  startups,
  scope,
  invoke,
  onJumpToPane,
}: {
  startups: readonly Startup[];
  scope: string | null;
  invoke?: InvokeFn | undefined;
  onJumpToPane?: ((paneId: string) => void) | undefined;
}) {
  const { t } = useText();
  const groups = useMemo(
    () => startups.filter((s) => scope === null || s.id === scope).map((s) => ({ startup: s, panes: startupPanes(s.id) })),
    [startups, scope],
  );
  const any = groups.some((g) => g.panes.length > 0);
  return (
    <div className="graph-orch" data-testid="graph-orchestration">
      {!any && <p className="muted">{t('graph.orchNone')}</p>}
      {groups
        .filter((g) => g.panes.length > 0)
        .map((g) => (
          <section key={g.startup.id} aria-label={g.startup.name}>
            <h3>
              {g.startup.emoji} {g.startup.name}
            </h3>
            <ul className="graph-orch-panes">
              {g.panes.map((p) => (
                <PaneRow key={p.paneId} paneId={p.paneId} page={p.page} invoke={invoke} onJump={onJumpToPane} />
              ))}
            </ul>
          </section>
        ))}
    </div>
  );
}
