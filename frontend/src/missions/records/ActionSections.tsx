// External Approval and Execution Receipt of the "actions" view: they record that an outside
// action was approved and what became of it. Neither sends, deploys, deletes or calls anything.

import { useState } from 'react';
import { useText } from '../../i18n/TextProvider';
import { statusWord } from '../msg';
import { fill } from '../fill';
import { latest, type ExecutionReceipt, type ExternalApproval } from '../records';
import type { MissionSectionContext } from '../sectionContext';
import { recordsOf } from '../types';
import { recordAction, spaced } from './actions';
import {
  approvalDraft, emptyApprovalForm, emptyExecutionForm, executionDraft, needsApproval, withApproval, type ApprovalForm, type ExecutionForm,
} from './drafts';
import { Choice, Counts, RecordLineView, SectionHead, TextArea, TextField, codeWord } from './ui';

const ACTION_KINDS = ['email_send', 'payment_refund', 'payment_invoice', 'deploy_release', 'data_delete', 'social_publish', 'connector_write', 'other'];
const RISKS = ['low', 'medium', 'high', 'critical'];

function useOptions() {
  const { t } = useText();
  return {
    kinds: ACTION_KINDS.map((k) => [k, t(`mrec.kindOf.${k}`)] as const),
    risks: RISKS.map((r) => [r, t(`mrec.risk.${r}`)] as const),
  };
}

export function ExternalApprovalSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const { kinds, risks } = useOptions();
  const [form, setForm] = useState<ApprovalForm>(emptyApprovalForm);
  const set = (patch: Partial<ApprovalForm>) => setForm((f) => ({ ...f, ...patch }));
  const approvals = recordsOf(ctx.state.values.external_approvals) as unknown as ExternalApproval[];
  const newest = latest(approvals);
  const count = (s: string) => approvals.filter((a) => a.status === s).length;
  return (
    <section className="mc-section" data-section="external-approval" aria-label={t('mrec.approval.title')}>
      <SectionHead title={t('mrec.approval.title')} note={fill(t('mrec.approval.line'), { n: approvals.length })} />
      <p className="muted">{t('mrec.approval.text')}</p>
      <Counts
        tiles={[
          [t('mrec.approval.approved'), count('approved')],
          [t('mrec.approval.needsChanges'), count('needs_changes')],
          [t('mrec.approval.rejected'), count('rejected')],
        ]}
      />
      <Choice
        name="approval-status"
        label={t('mrec.status')}
        value={form.status}
        onChange={(v) => set({ status: v })}
        options={[
          ['needs_changes', t('mrec.approval.needsChanges')],
          ['approved', t('mrec.approval.approved')],
          ['rejected', t('mrec.approval.rejected')],
          ['cancelled', t('mrec.approval.cancelled')],
        ]}
      />
      <Choice name="approval-kind" label={t('mrec.actionKind')} value={form.actionKind} options={kinds} onChange={(v) => set({ actionKind: v })} />
      <Choice name="approval-risk" label={t('mrec.riskLevel')} value={form.riskLevel} options={risks} onChange={(v) => set({ riskLevel: v })} />
      <TextField name="approval-target" label={t('mrec.target')} value={form.target} onChange={(v) => set({ target: v })} />
      <TextField name="approval-summary" label={t('mrec.summary')} value={form.summary} onChange={(v) => set({ summary: v })} />
      <TextArea name="approval-note" label={t('mrec.approval.note')} value={form.note} rows={2} onChange={(v) => set({ note: v })} />
      <TextArea name="approval-rollback" label={t('mrec.approval.rollback')} placeholder={t('mrec.approval.rollbackHint')} value={form.rollbackPlan} rows={2} onChange={(v) => set({ rollbackPlan: v })} />
      <TextArea name="approval-evidence" label={t('mrec.evidence')} value={form.evidence} rows={3} onChange={(v) => set({ evidence: v })} />
      <button
        type="button"
        disabled={ctx.state.busy}
        onClick={() => void ctx.store.submitRecord(recordAction(t, 'approval', 'approval', { status: codeWord(t, ctx.lang, `mview.status.${form.status}`, spaced(form.status)), kind: codeWord(t, ctx.lang, `mrec.kindOf.${form.actionKind}`, spaced(form.actionKind)) }), approvalDraft(form))}
      >
        {t('mrec.approval.record')}
      </button>
      <RecordLineView ctx={ctx} line="approval" />
      <p data-testid="approval-latest">
        {newest ? `${t('mrec.latest')}${statusWord(t, newest.status)} · ${codeWord(t, ctx.lang, `mrec.kindOf.${newest.action_kind}`, newest.action_kind)} · ${statusWord(t, newest.risk_level)} · ${newest.summary}` : t('mrec.approval.none')}
      </p>
    </section>
  );
}

export function ExecutionReceiptSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const { kinds, risks } = useOptions();
  const [form, setForm] = useState<ExecutionForm>(emptyExecutionForm);
  const set = (patch: Partial<ExecutionForm>) => setForm((f) => ({ ...f, ...patch }));
  const receipts = recordsOf(ctx.state.values.execution_receipts) as unknown as ExecutionReceipt[];
  const approval = latest(recordsOf(ctx.state.values.external_approvals) as unknown as ExternalApproval[]);
  const newest = latest(receipts);
  return (
    <section className="mc-section" data-section="execution-receipt" aria-label={t('mrec.exec.title')}>
      <SectionHead title={t('mrec.exec.title')} note={fill(t('mrec.exec.line'), { n: receipts.length })} />
      <Counts
        tiles={[
          [t('mrec.exec.executed'), receipts.filter((r) => r.status === 'executed').length],
          [t('mrec.exec.blockedFailed'), receipts.filter((r) => r.status === 'blocked' || r.status === 'failed').length],
          [t('mrec.exec.needsApproval'), needsApproval(receipts)],
        ]}
      />
      {approval && (
        <button type="button" onClick={() => setForm((f) => withApproval(f, approval))}>{t('mrec.exec.useLatest')}</button>
      )}
      <Choice
        name="exec-status"
        label={t('mrec.status')}
        value={form.status}
        onChange={(v) => set({ status: v })}
        options={[
          ['blocked', t('mrec.exec.blocked')],
          ['planned', t('mrec.exec.planned')],
          ['executed', t('mrec.exec.executedOne')],
          ['failed', t('mrec.exec.failed')],
          ['cancelled', t('mrec.approval.cancelled')],
        ]}
      />
      <Choice name="exec-kind" label={t('mrec.actionKind')} value={form.actionKind} options={kinds} onChange={(v) => set({ actionKind: v })} />
      <Choice name="exec-risk" label={t('mrec.riskLevel')} value={form.riskLevel} options={risks} onChange={(v) => set({ riskLevel: v })} />
      <TextField name="exec-target" label={t('mrec.target')} value={form.target} onChange={(v) => set({ target: v })} />
      <TextField name="exec-approval" label={t('mrec.exec.approvalId')} value={form.approvalId} onChange={(v) => set({ approvalId: v })} />
      <TextField name="exec-provider" label={t('mrec.exec.providerId')} value={form.providerReceiptId} onChange={(v) => set({ providerReceiptId: v })} />
      <TextField name="exec-summary" label={t('mrec.summary')} value={form.summary} onChange={(v) => set({ summary: v })} />
      <TextArea name="exec-note" label={t('mrec.exec.note')} value={form.note} rows={2} onChange={(v) => set({ note: v })} />
      <TextArea name="exec-evidence" label={t('mrec.evidence')} value={form.evidence} rows={3} onChange={(v) => set({ evidence: v })} />
      <button
        type="button"
        disabled={ctx.state.busy}
        onClick={() => void ctx.store.submitRecord(recordAction(t, 'execution', 'execution', { status: codeWord(t, ctx.lang, `mview.status.${form.status}`, form.status), kind: codeWord(t, ctx.lang, `mrec.kindOf.${form.actionKind}`, spaced(form.actionKind)) }), executionDraft(form))}
      >
        {t('mrec.exec.record')}
      </button>
      <RecordLineView ctx={ctx} line="execution" />
      <p data-testid="execution-latest">
        {newest ? `${t('mrec.latest')}${statusWord(t, newest.status)} · ${codeWord(t, ctx.lang, `mrec.kindOf.${newest.action_kind}`, newest.action_kind)} · ${statusWord(t, newest.risk_level)} · ${newest.summary}` : t('mrec.exec.none')}
      </p>
    </section>
  );
}
