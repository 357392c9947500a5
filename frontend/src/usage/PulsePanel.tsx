// The week's agent activity in six cards: effort, momentum, fan-out, explore vs produce,
// friction and shipped vs thrash, for every startup or the one the graph overlay is scoped to.
// Fetched once when shown; reopening the tab fetches again.
import { useEffect, useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import {
  PULSE_COLOURS as C,
  cardRows,
  compactNumber,
  displayName,
  exploreShare,
  isRising,
  isThrash,
  recency,
  scopeRows,
  type NamedStartup,
  type PulseResult,
  type PulseStartup,
} from './pulse';
import { fetchUsagePulse } from './usagePulse';
import './usage.css';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function PulsePanel({
  startups,
  startupId,
  invoke,
}: {
  startups: readonly NamedStartup[];
  startupId?: string | null;
  invoke?: InvokeFn;
}) {
  const { t } = useText();
  const [result, setResult] = useState<PulseResult | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let shown = true;
    fetchUsagePulse(invoke).then(
      (r) => shown && setResult(r),
      (e) => shown && setError(errorText(e)),
    );
    return () => {
      shown = false;
    };
  }, [invoke]);

  if (error !== null)
    return (
      <p className="apulse-panel" style={{ color: C.error }} role="alert">
        {error}
      </p>
    );
  if (result === null)
    return (
      <p className="apulse-panel apulse-dim" data-testid="pulse-loading">
        {t('pulse.loading')}
      </p>
    );

  const rows = scopeRows(result, startupId);
  const cards = cardRows(rows);
  const name = (s: PulseStartup) => {
    const n = displayName(s.startup_id, startups, t);
    return (
      <span className="apulse-name" title={n.name}>
        {n.emoji} {n.name}
      </span>
    );
  };
  const row = (s: PulseStartup, figure: ReactNode) => (
    <div key={s.startup_id} className="apulse-row" data-testid="pulse-row">
      {name(s)}
      <span className="apulse-figure">{figure}</span>
    </div>
  );

  return (
    <div className="apulse-panel" data-testid="pulse-panel">
      <p className="apulse-head">
        {t('pulse.asOf')} {result.generated_day} · {t('pulse.last7')} · {t('pulse.note')}
      </p>
      <div className="apulse-grid">
        <Card id="effort" icon="📊" title={t('pulse.effort')} caption={t('pulse.cap.effort')} empty={t('pulse.none')}>
          {cards.effort.map((s) =>
            row(
              s,
              <>
                <span className="apulse-bar">
                  <span style={{ width: `${(s.output_week / cards.effortMax) * 100}%`, background: C.effort }} />
                </span>
                {compactNumber(s.output_week)}
              </>,
            ),
          )}
        </Card>
        <Card id="momentum" icon="🫀" title={t('pulse.momentum')} caption={t('pulse.cap.momentum')} empty={t('pulse.none')}>
          {cards.momentum.map((s) => {
            const r = recency(s.days_since_active, s.active_days_14, t);
            return row(
              s,
              <>
                <span className="apulse-days">
                  {(Array.isArray(s.daily) ? s.daily : []).map((d) => (
                    <span
                      key={d.day}
                      className="apulse-day"
                      data-active={d.active ? '1' : '0'}
                      title={d.day}
                      style={{ background: d.active ? C.good : C.idle }}
                    />
                  ))}
                </span>
                <span className={r.warn ? undefined : 'muted'} style={r.warn ? { color: C.warn } : undefined}>
                  {r.text}
                </span>
              </>,
            );
          })}
        </Card>
        <Card id="fanout" icon="🌿" title={t('pulse.fanout')} caption={t('pulse.cap.fanout')} empty={t('pulse.none')}>
          {cards.fanout.map((s) => {
            const rising = isRising(s.steps_recent, s.steps_baseline);
            return row(
              s,
              <>
                <b style={rising ? { color: C.warn } : undefined}>{s.steps_recent}</b>
                {t('pulse.stepsPerTurn')}
                {rising && <span style={{ color: C.warn }}>↑</span>}
                <span className="apulse-dim">
                  ({t('pulse.baseline')} {s.steps_baseline})
                </span>
              </>,
            );
          })}
        </Card>
        <Card id="mix" icon="🔍" title={t('pulse.mix')} caption={t('pulse.cap.mix')} empty={t('pulse.none')}>
          {cards.mix.map((s) => {
            const r = exploreShare(s.tool_explore, s.tool_produce);
            return row(
              s,
              <>
                <span className="apulse-bar">
                  <span style={{ width: `${r}%`, background: C.warn }} />
                  <span style={{ width: `${100 - r}%`, background: C.good }} />
                </span>
                <span style={{ color: C.warn }}>
                  {r}% {t('pulse.explore')}
                </span>
              </>,
            );
          })}
        </Card>
        <Card
          id="friction"
          icon="⛔"
          title={t('pulse.friction')}
          caption={t('pulse.cap.friction')}
          empty={t('pulse.none')}
          foot={
            cards.friction.length > 0 && result.block_history_since
              ? `ⓘ ${t('pulse.blockSince')} ${result.block_history_since}`
              : null
          }
        >
          {cards.friction.map((s) =>
            row(
              s,
              <>
                <b>{s.blocks_week}×</b>
                {t('pulse.waitedYou')}
                {s.tool_errors_week > 0 && (
                  <span style={{ color: C.error }}>
                    {' · '}
                    {s.tool_errors_week} {t('pulse.toolErrors')}
                  </span>
                )}
              </>,
            ),
          )}
        </Card>
        <Card id="shipped" icon="🚢" title={t('pulse.shipped')} caption={t('pulse.cap.shipped')} empty={t('pulse.none')}>
          {cards.shipped.map((s) => {
            const thrash = isThrash(s.turns_week, s.commits_week);
            return row(
              s,
              <>
                <b>{s.turns_week}</b>
                {t('pulse.asks')}→
                <b style={{ color: thrash ? C.warn : C.good }}>{s.commits_week}</b>
                {t('pulse.commits')}
                {thrash && <span>⚠️</span>}
              </>,
            );
          })}
        </Card>
      </div>
    </div>
  );
}

export default PulsePanel;

function Card({
  id,
  icon,
  title,
  caption,
  empty,
  foot,
  children,
}: {
  id: string;
  icon: string;
  title: string;
  caption: string;
  empty: string;
  foot?: string | null;
  children: ReactNode[];
}) {
  const heading = `${icon} ${title}`;
  return (
    <section className="apulse-card" aria-label={heading} data-card={id}>
      <h3>{heading}</h3>
      <p className="apulse-caption">💬 {caption}</p>
      {children.length > 0 ? children : <p className="apulse-dim">{empty}</p>}
      {foot && <p className="apulse-foot">{foot}</p>}
    </section>
  );
}
