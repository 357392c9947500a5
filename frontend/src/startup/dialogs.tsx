// The startup console's report, billing and backup buttons with their dialogs. Each loads on
// demand, shows its failure after "⚠ " and never retries on its own.
import { useEffect, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { Modal } from '../shell/ui';
import type { InvokeFn } from './parts';
import { BackendError } from '../i18n/BackendError';

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export function WeeklyReportButton({ startupId, invoke }: { startupId: string; invoke: InvokeFn }) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const [days, setDays] = useState(7);
  const [report, setReport] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const load = (n: number) => {
    setLoading(true);
    setError(null);
    invoke<Record<string, unknown>>('weekly_report', { startupId, sinceDays: n })
      .then((r) => setReport(r && typeof r.markdown === 'string' ? r.markdown : ''))
      .catch((e: unknown) => setError(errText(e)))
      .finally(() => setLoading(false));
  };
  return (
    <>
      <button type="button" title={t('wr.buttonTitle')} onClick={() => {
        setOpen(true);
        if (report === null && !loading) load(days);
      }}>
        📋 {t('nav.weeklyReport')}
      </button>
      {open && (
        <Modal label={`📋 ${t('wr.title')}`} onClose={() => setOpen(false)}>
          <header className="modal-head">
            <h2>📋 {t('wr.title')}</h2>
            {[7, 14, 30].map((n) => (
              <button key={n} type="button" className={n === days ? 'chip active' : 'chip dim'} onClick={() => {
                setDays(n);
                load(n);
              }}>
                {n}
                {t('wr.days')}
              </button>
            ))}
            <button type="button" className="close-button" title={t('common.close')} onClick={() => setOpen(false)}>
              ✕
            </button>
          </header>
          {loading && <p className="muted">📋 {t('wr.generating')}</p>}
          {error !== null && <p className="error-text">⚠ <BackendError message={error} /></p>}
          {!loading && error === null && report !== null && <pre className="sv-report">{report}</pre>}
        </Modal>
      )}
    </>
  );
}

interface BillingRow {
  id?: unknown;
  statusLabel?: unknown;
  customerEmail?: unknown;
  customerName?: unknown;
  product?: unknown;
  card?: unknown;
  isDunning?: unknown;
}

const s = (v: unknown) => (typeof v === 'string' ? v : '');

export function BillingStatusButton({ invoke }: { invoke: InvokeFn }) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const [rows, setRows] = useState<BillingRow[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    setLoading(true);
    setError(null);
    invoke<unknown>('billing_sync', { limit: 50 })
      .then((r) => setRows(Array.isArray(r) ? (r.filter((x) => x && typeof x === 'object') as BillingRow[]) : []))
      .catch((e: unknown) => setError(errText(e)))
      .finally(() => setLoading(false));
  };
  const dunning = (rows ?? []).filter((r) => r.isDunning === true);
  // dunning first, stable otherwise
  const shown = [...dunning, ...(rows ?? []).filter((r) => r.isDunning !== true)];
  return (
    <>
      <button type="button" title={t('billing.buttonTitle')} onClick={() => {
        setOpen(true);
        if (rows === null && !loading) load();
      }}>
        💳 {t('nav.billing')}
      </button>
      {open && (
        <Modal label={`💳 ${t('billing.statusTitle')}`} onClose={() => setOpen(false)}>
          <header className="modal-head">
            <h2>💳 {t('billing.statusTitle')}</h2>
            {rows !== null && (dunning.length > 0 ? <span className="error-text">💸 {dunning.length} {t('billing.failedCount')}</span> : <span className="muted">{t('billing.noFailures')}</span>)}
            <button type="button" onClick={load}>
              {t('common.refresh')}
            </button>
            <button type="button" className="close-button" title={t('common.close')} onClick={() => setOpen(false)}>
              ✕
            </button>
          </header>
          {loading && <p className="muted">💳 {t('billing.loading')}</p>}
          {error !== null && <p className="error-text">⚠ <BackendError message={error} /></p>}
          {!loading && error === null && rows !== null && rows.length === 0 && <p className="muted">{t('billing.noItems')}</p>}
          <ul className="sv-billing">
            {shown.map((r, i) => (
              <li key={s(r.id) || i}>
                {r.isDunning === true ? <span className="error-text">💸 {t('billing.failed')}</span> : <span className="ok-text">✓ {t('billing.ok')}</span>}{' '}
                {s(r.customerName) || s(r.customerEmail) || t('billing.customer')}
                {s(r.product) && ` · ${s(r.product)}`} <span className="muted">{s(r.statusLabel)}{s(r.card) && ` · ${s(r.card)}`}</span>
              </li>
            ))}
          </ul>
        </Modal>
      )}
    </>
  );
}

export function GraphBackupButton({ invoke }: { invoke: InvokeFn }) {
  const { t } = useText();
  const [state, setState] = useState<{ kind: 'idle' | 'busy' | 'done' } | { kind: 'error'; text: string }>({ kind: 'idle' });
  // The settings a run would stop at, asked of the same lookup the run uses; read again after
  // each run, since the user may have added some meanwhile.
  const [needs, setNeeds] = useState<string[]>([]);
  const [asked, setAsked] = useState(0);
  useEffect(() => {
    let live = true;
    invoke<unknown>('backup_missing_settings')
      .then((r) => live && setNeeds(Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string') : []))
      .catch(() => live && setNeeds([]));
    return () => {
      live = false;
    };
  }, [invoke, asked]);
  const label =
    state.kind === 'busy' ? `☁️ ${t('backup.busy')}` : state.kind === 'done' ? `☁️ ${t('backup.done')}` : `☁️ ${t('backup.button')}`;
  return (
    <span className="sv-backup">
      <button type="button" title={t('backup.buttonTitle')} disabled={state.kind === 'busy'} onClick={() => {
        setState({ kind: 'busy' });
        invoke('backup_graph_to_r2')
          .then(() => setState({ kind: 'done' }))
          .catch((e: unknown) => setState({ kind: 'error', text: errText(e) }))
          .finally(() => setAsked((n) => n + 1));
      }}>
        {state.kind === 'error' ? (
          <>
            ⚠ <BackendError message={state.text} />
          </>
        ) : (
          label
        )}
      </button>
      {state.kind === 'idle' && needs.length > 0 && (
        <span className="muted sv-backup-needs" data-testid="backup-needs" title={t('backup.needsTitle')}>
          {t('backup.needs').replace('{names}', needs.join(', '))}
        </span>
      )}
    </span>
  );
}
