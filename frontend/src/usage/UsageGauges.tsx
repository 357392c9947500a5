// The AI plans' rate limits at the end of the work toolbar: one small gauge per provider, and on
// a click or the usage shortcut a dialog with every window, the plan, the reset times and the
// week's top Claude projects and models. Polls `ai_usage` every minute while mounted.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { Modal } from '../shell/ui';
import { detectMac, keyLabel } from '../shortcuts/keys';
import {
  POLL_MS,
  PROVIDERS,
  formatTokens,
  isEstimate,
  isNumber,
  percentText,
  planText,
  shareOf,
  snapshotTime,
  windowLabel,
  windowParts,
  valueColor,
  windowsOf,
  worstPercent,
  type Breakdown,
  type Overview,
  type Provider,
  type ProviderEntry,
  type UsageRow,
} from './gauges';
import { usageText } from './usageTexts';
import './usage.css';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

// The command that starts the program from a checkout, named in the dialog's error line.
export const START_COMMAND = 'scripts/setup.sh start';

const fill = (text: string, values: Record<string, string>) => text.replace(/\{(\w+)\}/g, (h, n: string) => values[n] ?? h);

function Bar({ percent, color, className }: { percent: number; color: string; className?: string }) {
  return (
    <span className={`usage-track ${className ?? ''}`}>
      <span className="usage-fill" style={{ width: `${Math.max(0, Math.min(100, percent))}%`, background: color }} />
    </span>
  );
}

export function UsageGauges({ invoke = ipcInvoke as InvokeFn }: { invoke?: InvokeFn }) {
  const { t } = useText();
  const [overview, setOverview] = useState<Overview | null>(null);
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState(false);
  const mounted = useRef(true);

  const refresh = useCallback(() => {
    invoke<Overview>('ai_usage').then(
      (o) => {
        if (!mounted.current) return;
        setOverview(typeof o === 'object' && o !== null ? o : {});
        setFailed(false);
      },
      () => {
        if (mounted.current) setFailed(true);
      },
    );
  }, [invoke]);

  useEffect(() => {
    mounted.current = true;
    refresh();
    const timer = window.setInterval(refresh, POLL_MS);
    return () => {
      mounted.current = false;
      window.clearInterval(timer);
    };
  }, [refresh]);

  useEffect(() => {
    const toggle = () => setOpen((o) => !o);
    window.addEventListener('veskel:toggle-usage', toggle);
    return () => window.removeEventListener('veskel:toggle-usage', toggle);
  }, []);

  // Each opening asks once more; the back end's one-minute cache usually answers.
  useEffect(() => {
    if (open) refresh();
  }, [open, refresh]);

  const shortcut = keyLabel({ key: 'u' }, detectMac());
  return (
    <>
      <button
        type="button"
        className="usage-gauges"
        data-testid="usage-gauges"
        title={fill(t('usage.tooltip'), { key: shortcut })}
        onClick={() => setOpen(true)}
      >
        {PROVIDERS.map((p) => {
          const worst = worstPercent(overview?.[p.key]);
          const estimate = worst !== null && isEstimate(overview?.[p.key]);
          const color = valueColor(worst, estimate);
          return (
            <span
              key={p.key}
              className={`usage-gauge${estimate ? ' estimate' : ''}`}
              data-provider={p.key}
              title={estimate ? `${p.label} ${percentText(worst, true)}: ${t('usage.estimateTip')}` : undefined}
            >
              <span className="usage-short">{p.short}</span>
              <Bar percent={worst ?? 0} color={color} className="mini" />
              <span className="usage-pct" style={{ color }}>
                {percentText(worst, estimate)}
              </span>
            </span>
          );
        })}
        <small className="usage-key">{shortcut}</small>
      </button>
      {open && (
        <UsageDetailsDialog
          overview={overview}
          failed={failed}
          invoke={invoke}
          onRefresh={refresh}
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}

export default UsageGauges;

export function UsageDetailsDialog({
  overview,
  failed,
  invoke,
  onRefresh,
  onClose,
}: {
  overview: Overview | null;
  failed: boolean;
  invoke: InvokeFn;
  onRefresh: () => void;
  onClose: () => void;
}) {
  const { t } = useText();
  const [breakdown, setBreakdown] = useState<Breakdown | null>(null);

  // Fetched once per opening; an answer after closing is dropped with the dialog.
  useEffect(() => {
    let open = true;
    invoke<Breakdown | null>('claude_breakdown').then(
      (b) => {
        if (open && typeof b === 'object' && b !== null) setBreakdown(b);
      },
      () => {},
    );
    return () => {
      open = false;
    };
  }, [invoke]);

  return (
    <Modal label={t('usage.title')} onClose={onClose} className="usage-dialog">
      <header className="modal-head">
        <h2>{t('usage.title')}</h2>
        <span className="top-spacer" />
        <button type="button" title={t('usage.refresh')} aria-label={t('usage.refresh')} onClick={onRefresh}>
          ↻
        </button>
        <button type="button" title={t('usage.close')} aria-label={t('usage.close')} onClick={onClose}>
          ×
        </button>
      </header>
      <p className="usage-subtitle">{t('usage.subtitle')}</p>
      {failed && (
        <p className="usage-error" role="alert">
          {t('usage.notRegistered')}
          <code>{START_COMMAND}</code>
        </p>
      )}
      {PROVIDERS.map((p) => (
        <ProviderUsageCard
          key={p.key}
          provider={p}
          entry={overview?.[p.key] ?? null}
          breakdown={p.key === 'claude' ? breakdown : null}
        />
      ))}
    </Modal>
  );
}

export function ProviderUsageCard({
  provider,
  entry,
  breakdown,
}: {
  provider: Provider;
  entry: ProviderEntry | null;
  breakdown: Breakdown | null;
}) {
  const { t, lang } = useText();
  const windows = windowsOf(entry);
  const estimate = isEstimate(entry);
  const plan = entry ? planText(entry.plan) : null;
  const nowS = Date.now() / 1000;
  const hasTop = !!breakdown && ((breakdown.projects?.length ?? 0) > 0 || (breakdown.models?.length ?? 0) > 0);
  return (
    <section className="usage-card" aria-label={provider.label} data-provider={provider.key}>
      <header className="usage-card-head">
        <strong>{provider.label}</strong>
        {plan !== null && <span className="usage-plan"> · {plan}</span>}
        <span className="top-spacer" />
        {entry ? (
          <span className="usage-badge" style={{ color: estimate ? '#f59e0b' : '#22c55e' }}>
            {estimate ? t('usage.estimatedBadge') : t('usage.measuredBadge')}
          </span>
        ) : (
          <span className="usage-badge muted">{t(provider.source)}</span>
        )}
      </header>
      {entry && windows.length > 0 ? (
        <>
          {windows.map((w, i) => (
            <div
              key={i}
              className={`usage-window${estimate && isNumber(w.used_percent) ? ' estimate' : ''}`}
              data-testid="usage-window"
              title={estimate && isNumber(w.used_percent) ? t('usage.estimateTip') : undefined}
            >
              <div className="usage-window-line">
                <span>{windowLabel(w.window_minutes, t)}</span>
                <span className="usage-window-parts">{windowParts(w, estimate, nowS, t).join(' · ')}</span>
              </div>
              {isNumber(w.used_percent) && <Bar percent={w.used_percent} color={valueColor(w.used_percent, estimate)} />}
            </div>
          ))}
          {typeof entry.note === 'string' && entry.note !== '' && <BackEndText className="usage-note" message={entry.note} />}
          {typeof entry.real_error === 'string' && entry.real_error !== '' && (
            <BackEndText className="usage-real-error" prefix={t('usage.realError')} message={entry.real_error} />
          )}
          <p className="usage-note">{fill(t('usage.snapshot'), { time: snapshotTime(entry.as_of, lang === 'ko' ? 'ko-KR' : undefined) })}</p>
        </>
      ) : (
        <p className="usage-placeholder">{t(`usage.placeholder.${provider.key}`)}</p>
      )}
      {provider.key === 'claude' && hasTop && <TopUsageSection breakdown={breakdown!} />}
    </section>
  );
}

// A note or failure the back end wrote, in the interface language (not even a tooltip in the
// other one).
function BackEndText({ message, className, prefix = '' }: { message: string; className: string; prefix?: string }) {
  const { lang } = useText();
  return (
    <p className={className}>
      {prefix}
      {usageText(message, lang).text}
    </p>
  );
}

function TopList({ title, rows }: { title: string; rows: readonly UsageRow[] }) {
  const share = shareOf(rows);
  return (
    <div className="usage-top-list" aria-label={title}>
      <h4>{title}</h4>
      {rows.map((r, i) => (
        <div key={`${r.name}-${i}`} className="usage-top-row" data-testid="usage-top-row">
          <span className="usage-top-name" title={r.name}>
            {r.name}
          </span>
          <Bar percent={share(r.tokens) * 100} color="#60a5fa" />
          <span className="usage-top-tokens">{formatTokens(r.tokens)}</span>
        </div>
      ))}
    </div>
  );
}

export function TopUsageSection({ breakdown }: { breakdown: Breakdown }) {
  const { t } = useText();
  const projects = Array.isArray(breakdown.projects) ? breakdown.projects : [];
  const models = Array.isArray(breakdown.models) ? breakdown.models : [];
  return (
    <div className="usage-top">
      <h3>
        {t('usage.top')}
        <span className="muted">{t('usage.topSource')}</span>
      </h3>
      {projects.length > 0 && <TopList title={t('usage.projects')} rows={projects} />}
      {models.length > 0 && <TopList title={t('usage.models')} rows={models} />}
    </div>
  );
}
