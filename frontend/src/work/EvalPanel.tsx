// The evaluation panel: the trend of the user's sealed Lab scorecards and the scoreboard of the
// verifier of agents' "tv-verify" claims, both read back from the startup's graph.
import { useCallback, useEffect, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as defaultInvoke } from '../ipc';
import { Modal } from '../shell/ui';
import { receiptsOf, scoreboard, shortStamp, trendReps, trendSummary, type Receipt, type TrendRep } from './lab/evaluation';
import type { MemoryNode } from './lab/memory';
import type { InvokeFn } from './lab/pull';
import { fill } from './text';
import './lab/lab.css';

const asNodes = (v: unknown): MemoryNode[] => (Array.isArray(v) ? v.filter((n): n is MemoryNode => typeof n === 'object' && n !== null) : []);

const CHIP_CLASS: Record<string, string> = { verified: 'good', failed: 'bad', unsafe: 'warn', unrunnable: 'dim' };

export function EvalPanel({ startupId, onClose, invoke }: { startupId: string; onClose: () => void; invoke?: InvokeFn }) {
  const { t } = useText();
  const tf = (key: string, values: Record<string, string | number>) => fill(t(key), values);
  const call = (invoke ?? defaultInvoke) as InvokeFn;
  const [data, setData] = useState<{ reps: TrendRep[]; receipts: Receipt[] } | null>(null);

  const load = useCallback(async () => {
    const [artifacts, receipts] = await Promise.all([
      call<unknown>('graph_query', { startupId, nodeTypes: ['artifact'], limit: 1000 }).catch(() => []),
      call<unknown>('graph_query', { startupId, nodeTypes: ['verification_receipt'], limit: 5000 }).catch(() => []),
    ]);
    return { reps: trendReps(asNodes(artifacts)), receipts: receiptsOf(asNodes(receipts)) };
  }, [call, startupId]);

  const reload = useCallback(() => {
    setData(null);
    void load().then(setData);
  }, [load]);

  useEffect(() => {
    let alive = true;
    void load().then((d) => alive && setData(d));
    return () => {
      alive = false;
    };
  }, [load]);

  const none = <span className="muted">{t('eval.none')}</span>;
  let body;
  if (data === null) {
    body = <p className="muted">{t('eval.loading')}</p>;
  } else {
    const trend = trendSummary(data.reps);
    const board = scoreboard(data.receipts);
    body = (
      <>
        <section className="eval-section" role="region" aria-label={t('eval.trend')}>
          <h3>{t('eval.trend')}</h3>
          {trend.count === 0 ? (
            <p className="muted">{t('eval.noReps')}</p>
          ) : (
            <>
              <p data-testid="eval-summary">
                {tf('eval.trendSummary', { count: trend.count, average: trend.average })}
                {trend.delta !== null && (
                  <span className={trend.delta >= 0 ? 'lab-ok' : 'lab-bad'}>
                    {tf('eval.recent', { arrow: trend.delta >= 0 ? '▲' : '▼', delta: Math.abs(trend.delta) })}
                  </span>
                )}
              </p>
              <ul className="eval-bars">
                {data.reps.map((r, i) => (
                  <li key={i} className="eval-bar-row">
                    <span className="eval-when">{shortStamp(r.at)}</span>
                    <span className="eval-bar-track">
                      <span className={r.score >= 70 ? 'eval-bar good' : 'eval-bar'} style={{ width: `${Math.min(100, Math.max(0, r.score))}%` }} />
                    </span>
                    <span className="eval-score">{r.score}/100</span>
                    <span className="muted">{tf('eval.predictAxis', { n: r.axes.predict ?? '-' })}</span>
                    <span className="eval-verdict">{r.verdict}</span>
                  </li>
                ))}
              </ul>
            </>
          )}
        </section>
        <section className="eval-section" role="region" aria-label={t('eval.scoreboard')}>
          <h3>{t('eval.scoreboard')}</h3>
          <p>{tf('eval.receipts', { n: board.total })}</p>
          <p className="eval-chips">
            {board.chips.length === 0
              ? none
              : board.chips.map((c) => (
                  <span key={c.status} className={`eval-chip ${CHIP_CLASS[c.status] ?? 'dim'}`}>
                    {c.status} {c.count} · {c.share}%
                  </span>
                ))}
          </p>
          <h4>{t('eval.envFail')}</h4>
          {board.envFailures.length === 0 ? (
            none
          ) : (
            <ul className="eval-list">
              {board.envFailures.map((r, i) => (
                <li key={i}>
                  {shortStamp(r.at)} {r.claim} :: <code>{r.command}</code>
                </li>
              ))}
            </ul>
          )}
          <h4>{t('eval.flipped')}</h4>
          {board.flipped.length === 0 ? (
            none
          ) : (
            <ul className="eval-list">
              {board.flipped.map((f) => (
                <li key={f.claim}>
                  {f.claim}: {f.sequence}
                </li>
              ))}
            </ul>
          )}
          <p className="muted">{t('eval.flippedNote')}</p>
          <h4>{t('eval.unsafe')}</h4>
          {board.unsafe.length === 0 ? (
            none
          ) : (
            <ul className="eval-list">
              {board.unsafe.map((r, i) => (
                <li key={i}>
                  {shortStamp(r.at)} {r.claim} :: <code>{r.command}</code>
                </li>
              ))}
            </ul>
          )}
        </section>
      </>
    );
  }

  return (
    <Modal label={t('eval.title')} onClose={onClose} className="eval-panel">
      <header className="modal-head">
        <h2>{t('eval.title')}</h2>
        <button type="button" onClick={reload}>
          {t('eval.refresh')}
        </button>
        <button type="button" className="close-button" onClick={onClose}>
          ✕ {t('common.close')}
        </button>
      </header>
      {body}
    </Modal>
  );
}

export default EvalPanel;
