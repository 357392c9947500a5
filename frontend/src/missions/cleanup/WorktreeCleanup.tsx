// The Worktree Cleanup section (view "plan"): the manual plan, the guarded Remove Worktree for
// clean closed workers, and the record-only cleanup receipt form.

import { useState } from 'react';
import { fill } from '../fill';
import { useText } from '../../i18n/TextProvider';
import { statusTone } from '../panelModel';
import type { WorktreeCleanupReceiptsFile } from '../records';
import {
  canRecordReceipt,
  formCandidate,
  latestCleanupReceipt,
  recordCleanupReceipt,
  receiptDraft,
  removeFeedback,
  removeWorktree,
  type CleanupCandidate,
  type CleanupPlan,
  type ReceiptForm,
  type ReceiptOutcome,
  type RemoveResult,
} from './cleanupPlan';
import { statusWord } from '../msg';

export interface WorktreeCleanupProps {
  repoRoot: string | null;
  plan: CleanupPlan;
  receipts: WorktreeCleanupReceiptsFile | null;
  busy: boolean;
  // Runs one action under the panel's shared busy flag.
  withBusy: <T>(work: () => Promise<T>) => Promise<T>;
  onReceipts: (file: WorktreeCleanupReceiptsFile) => void;
  // The cleanup receipts' error line of the panel.
  onCleanupError: (error: string | null) => void;
  // After a removal: a quiet snapshot load and a quiet scan.
  onRemoved: () => void;
  remove?: (repoRoot: string | null, c: CleanupCandidate) => Promise<RemoveResult>;
  record?: typeof recordCleanupReceipt;
  copy?: (text: string) => Promise<void>;
}

const OUTCOMES: ReceiptOutcome[] = ['removed', 'kept', 'failed', 'blocked'];

export function WorktreeCleanup(props: WorktreeCleanupProps) {
  const { t } = useText();
  const { plan } = props;
  const [copied, setCopied] = useState(false);
  const [removeLine, setRemoveLine] = useState<string | null>(null);
  const [recordLine, setRecordLine] = useState<string | null>(null);
  // The worker id follows the first candidate until the captain types one.
  const [typedWorkerId, setTypedWorkerId] = useState<string | null>(null);
  const [fields, setFields] = useState<Omit<ReceiptForm, 'workerId'>>({
    status: 'kept',
    summary: '',
    verificationSummary: '',
    note: '',
  });
  const form: ReceiptForm = { ...fields, workerId: typedWorkerId ?? plan.candidates[0]?.workerId ?? '' };
  const candidate = formCandidate(plan, form.workerId);
  const receipts = props.receipts?.receipts ?? [];
  const newest = latestCleanupReceipt(props.receipts);
  const set = (patch: Partial<Omit<ReceiptForm, 'workerId'>>) => setFields((f) => ({ ...f, ...patch }));

  const copy = async () => {
    await (props.copy ?? ((text) => navigator.clipboard.writeText(text)))(plan.copyable);
    setCopied(true);
  };

  // "blocked" and "failed" are answers: their message goes to the cleanup error line.
  const remove = (c: CleanupCandidate) =>
    props.withBusy(async () => {
      try {
        const r = await (props.remove ?? removeWorktree)(props.repoRoot, c);
        props.onReceipts(r.receipts);
        setRemoveLine(removeFeedback(r));
        props.onCleanupError(r.status === 'removed' ? null : r.message);
        props.onRemoved();
      } catch (e) {
        setRemoveLine(null);
        props.onCleanupError(String(e));
      }
    });

  const record = () =>
    props.withBusy(async () => {
      try {
        const created = await (props.record ?? recordCleanupReceipt)(props.repoRoot, receiptDraft(form, candidate));
        props.onReceipts(created.file);
        props.onCleanupError(null);
        setRecordLine(`Recorded ${form.status} worktree cleanup receipt. ${created.createdId}`);
      } catch (e) {
        setRecordLine(null);
        props.onCleanupError(String(e));
      }
    });

  return (
    <section className="mc-section" data-section="worktree-cleanup">
      <header className="mc-section-head">
        <h3>{t('mission.cleanup.title')}</h3>
        <span className="muted">{t('mission.cleanup.subtitle')}</span>
        <span className={`mc-chip tone-${statusTone(plan.status)}`}>{statusWord(t, plan.status)}</span>
      </header>
      <p>{plan.summary}</p>
      <div className="mc-buttons">
        <button type="button" onClick={() => void copy()}>
          {t('mission.cleanup.copy')}
        </button>
        {copied && <span className="muted">{t('mission.cleanup.copied')}</span>}
      </div>
      {removeLine && <p data-feedback="cleanup-remove">{removeLine}</p>}

      {plan.candidates.length === 0 ? (
        <div className="mc-empty">
          <strong>{t('mission.cleanup.emptyTitle')}</strong>
          <p>{t('mission.cleanup.emptyText')}</p>
        </div>
      ) : (
        plan.candidates.slice(0, 8).map((c) => {
          const ready = c.status === 'cleanup-ready';
          return (
            <div className="mc-card" key={c.id} data-candidate={c.id}>
              <div>
                <strong>{c.workerId}</strong> <span className={`mc-chip tone-${statusTone(c.status)}`}>{statusWord(t, c.status)}</span>
              </div>
              <div className="muted">{c.path}</div>
              <div>{c.reason}</div>
              {c.command && <code translate="no">{c.command}</code>}
              <div>
                <button
                  type="button"
                  disabled={!ready || props.busy}
                  title={ready ? t('mission.cleanup.removeTooltip') : t('mission.cleanup.removeDisabledTooltip')}
                  onClick={() => void remove(c)}
                >
                  {t('mission.cleanup.remove')}
                </button>
              </div>
            </div>
          );
        })
      )}

      <div className="mc-card" data-box="cleanup-receipt">
        <header className="mc-section-head">
          <h4>{t('mission.cleanup.receiptTitle')}</h4>
          <span className="mc-chip">{fill(t('mission.cleanup.receiptCount'), { n: receipts.length })}</span>
        </header>
        <p className="muted">{t('mission.cleanup.receiptText')}</p>
        <label>
          {t('mission.cleanup.workerId')}
          <input value={form.workerId} onChange={(e) => setTypedWorkerId(e.target.value)} />
        </label>
        <label>
          {t('mission.cleanup.outcome')}
          <select value={form.status} onChange={(e) => set({ status: e.target.value as ReceiptOutcome })}>
            {OUTCOMES.map((o) => (
              <option key={o} value={o}>
                {t(`mission.cleanup.outcome.${o}`)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('mission.cleanup.summary')}
          <input value={form.summary} onChange={(e) => set({ summary: e.target.value })} />
        </label>
        <label>
          {t('mission.cleanup.verificationSummary')}
          <input
            value={form.verificationSummary}
            placeholder={t('mission.cleanup.verificationHint')}
            onChange={(e) => set({ verificationSummary: e.target.value })}
          />
        </label>
        <label>
          {t('mission.cleanup.note')}
          <input value={form.note} onChange={(e) => set({ note: e.target.value })} />
        </label>
        <p className="muted">
          {fill(t('mission.cleanup.receiptPath'), { path: candidate?.path ?? '' })}
          {candidate?.command ? fill(t('mission.cleanup.suggestedCommand'), { command: candidate.command }) : ''}
        </p>
        <button
          type="button"
          disabled={!canRecordReceipt(form, candidate, props.busy)}
          title={t('mission.cleanup.recordTooltip')}
          onClick={() => void record()}
        >
          {t('mission.cleanup.record')}
        </button>
        {recordLine && <p data-feedback="cleanup-record">{recordLine}</p>}
        <p>
          {newest
            ? fill(t('mission.cleanup.latest'), { status: newest.status, worker: newest.worker_id, summary: newest.summary })
            : t('mission.cleanup.noReceipt')}
        </p>
      </div>
    </section>
  );
}
