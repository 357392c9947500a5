// Pieces of the startup console shared by its map and Engines views: the needs-you strip, the
// expert call, the memory box and the timeline. Outside text (answers, titles) is rendered as
// text; citation links are built as elements from the bracket tokens.
import { useRef, useState, type ReactNode } from 'react';
import { clusterByKey, clusterOf, recommendCluster, type ClusterKey } from '../areas/areas';
import { BackendError } from '../i18n/BackendError';
import { errorMessage } from '../i18n/backendErrors';
import { useText } from '../i18n/TextProvider';
import { formatDuration } from '../home/duration';
import { KeywordRecallList } from '../memory/KeywordRecallList';
import { RecallBadge } from '../memory/RecallBadge';
import { recallMark, type RecallMark } from '../memory/recallMark';
import { answerPieces, citedChipLabel, eventTime, text, textList, type GraphNode } from './startupModel';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface BlockedPane {
  paneId: string;
  updatedAt: number;
  lastTool?: string;
}

export function NeedsYouStrip({ label, panes, now, onOpenPane }: { label: string; panes: BlockedPane[]; now: number; onOpenPane?: (id: string) => void }) {
  const { t, lang } = useText();
  if (panes.length === 0) return null;
  return (
    <section className="sv-needs" aria-label={label}>
      <span className="sv-needs-label">● {label}</span>
      <div className="sv-needs-cards">
        {panes.map((p) => (
          <button key={p.paneId} type="button" className="sv-needs-card" onClick={() => onOpenPane?.(p.paneId)}>
            <span>
              pane {p.paneId.slice(-4)} <span className="alert-text">{formatDuration(now - p.updatedAt, lang)}</span>
            </span>
            <span className="muted">{p.lastTool || t('home.waitingInput')}</span>
          </button>
        ))}
      </div>
    </section>
  );
}

// The free-text call to an area's expert.
export function ExpertCallInput({ hint, onPick, onText }: { hint: boolean; onPick: (area: ClusterKey, text: string) => boolean; onText?: (text: string) => void }) {
  const { t } = useText();
  const [value, setValue] = useState('');
  const area = value.trim() ? recommendCluster(value) : null;
  const c = area ? clusterByKey(area) : undefined;
  return (
    <label className="sv-expert">
      <span>{t('sv.expertCall')}</span>
      <input
        value={value}
        placeholder={t('sv.expertPlaceholder')}
        onChange={(e) => {
          setValue(e.target.value);
          onText?.(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
          const found = recommendCluster(value);
          if (!found) return;
          if (onPick(found, value.trim())) {
            setValue('');
            onText?.('');
          }
        }}
      />
      {hint && c && (
        <span className="sv-expert-hint" data-testid="expert-hint">
          {t('sv.expertHintPrefix')}
          <b>{`${c.icon} ${c.label}`}</b>
          {t('sv.expertHintSuffix')}
        </span>
      )}
    </label>
  );
}

export interface MemoryAnswer {
  answer: string;
  cited: string[];
  graphPulled: string[];
  mark: RecallMark;
}

export function AskMemoryBox({
  startupId,
  startupName,
  invoke,
  nodesById,
  onJump,
}: {
  startupId: string;
  startupName: string;
  invoke: InvokeFn;
  nodesById: ReadonlyMap<string, GraphNode>;
  onJump: (nodeId: string) => void;
}) {
  const { t } = useText();
  const [q, setQ] = useState('');
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<MemoryAnswer | null>(null);
  const [error, setError] = useState<{ message: string; question: string } | null>(null);
  const running = useRef(false);

  const ask = (question: string) => {
    const textQ = question.trim();
    if (!textQ || running.current) return;
    running.current = true;
    setBusy(true);
    setAnswer(null);
    setError(null);
    invoke<Record<string, unknown>>('memory_answer', { query: { text: textQ, startup_id: startupId, k: 6, expand: true } })
      .then((r) => {
        const o = r && typeof r === 'object' ? r : {};
        setAnswer({ answer: text(o.answer), cited: textList(o.cited_node_ids), graphPulled: textList(o.graph_pulled), mark: recallMark(o) });
      })
      .catch((e: unknown) => setError({ message: errorMessage(e), question: textQ }))
      .finally(() => {
        running.current = false;
        setBusy(false);
      });
  };

  const presets = ['sv.qFixed', 'sv.qDecided', 'sv.qIssues', 'sv.qCore'] as const;
  return (
    <section className="sv-memory" aria-label={t('sv.askMemory')}>
      <label>
        <span>💬 {t('sv.askMemory')}</span>
        <div className="sv-row">
          <input
            data-testid="memory-input"
            value={q}
            placeholder={`${startupName} ${t('sv.askPlaceholder')}`}
            onChange={(e) => setQ(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) ask(q);
            }}
          />
          <button type="button" disabled={busy} onClick={() => ask(q)}>
            {busy ? t('sv.thinking') : t('sv.ask')}
          </button>
        </div>
      </label>
      <div className="sv-presets">
        {presets.map((k) => (
          <button
            key={k}
            type="button"
            className="chip"
            disabled={busy}
            onClick={() => {
              setQ(t(k));
              ask(t(k));
            }}
          >
            {t(k)}
          </button>
        ))}
      </div>
      {error !== null && (
        <>
          <p className="error-text">
            ⚠ <BackendError message={error.message} />
          </p>
          <KeywordRecallList question={error.question} startupId={startupId} invoke={invoke} onOpen={onJump} />
        </>
      )}
      {answer && (
        <div className="sv-answer" data-testid="memory-answer">
          <p className="sv-answer-text">
            {answerPieces(answer.answer, answer.cited).map((piece, i) =>
              'id' in piece ? (
                <a key={i} href="#" title={`${t('sv.jumpToTimeline')}: ${piece.id}`} onClick={(e) => { e.preventDefault(); onJump(piece.id); }}>
                  {piece.text}
                </a>
              ) : (
                <span key={i}>{piece.text}</span>
              ),
            )}
          </p>
          <RecallBadge mark={answer.mark} />
          {answer.graphPulled.length > 0 && <p className="muted">🕸 {answer.graphPulled.length} {t('sv.pulledFromGraph')}</p>}
          {answer.cited.length > 0 && (
            <div className="sv-cited">
              <span className="muted">
                {answer.cited.length} {t('sv.sources')}:
              </span>
              {answer.cited.map((id) => (
                <button key={id} type="button" className="chip" title={`${t('sv.jumpToMemory')}\n${id}`} onClick={() => onJump(id)}>
                  {citedChipLabel(id, nodesById.get(id))}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </section>
  );
}

const TYPE_ICON: Record<string, string> = { change: '⌥', issue: '⚠', structure: '🏗', flow: '🔀', metric: '📈', identity: '🧬' };
const PROVENANCE_COLOR: Record<string, string> = { confirmed: '#3fb950', inferred: '#d29922' };

export function Timeline({ rows, now, highlight, children }: { rows: GraphNode[]; now: number; highlight: string | null; children?: ReactNode }) {
  const { t, lang } = useText();
  return (
    <section className="sv-timeline" aria-label="Timeline">
      {rows.length === 0 ? (
        <p className="muted">{t('sv.timelineEmpty')}</p>
      ) : (
        <ol>
          {rows.map((n, i) => {
            const id = text(n.node_id);
            const type = text(n.node_type);
            const prov = text(n.provenance);
            const area = clusterOf(n);
            const c = area === 'settings' ? undefined : clusterByKey(area);
            const when = eventTime(n);
            return (
              <li key={id || `row-${i}`} data-node-id={id} className={highlight !== null && highlight === id ? 'sv-row-hit' : undefined}>
                <span className="sv-age">{when > 0 ? formatDuration(now - when, lang) : '—'}</span>
                <span title={type}>{TYPE_ICON[type] ?? '•'}</span>
                <span className="sv-dot" title={prov} style={{ background: PROVENANCE_COLOR[prov] ?? '#6e7681' }} />
                <span className="sv-title">{text(n.title)}</span>
                {c && <span title={c.label}>{c.icon}</span>}
              </li>
            );
          })}
        </ol>
      )}
      {children}
      <p className="muted small">{t('sv.timelineLegend')}</p>
    </section>
  );
}
