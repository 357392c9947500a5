// The Final Gate section of the "merge" view: the gate's checks, its snapshot and finding, the
// captain's merge decision, the guarded physical merge and the merge receipt. Only the guarded
// merge command touches git, and it checks everything again on its own side; after a merge the
// panel closes the worker in the registry (the merge itself leaves the registry alone).

import { useState } from 'react';
import { useText } from '../../i18n/TextProvider';
import { fill } from '../fill';
import { gateModelsOf } from '../gates/mounts';
import { pairRegistryWorkers, runIdForWorker, statusTone } from '../panelModel';
import { latest, type MergeDecision, type MergeReceipt } from '../records';
import type { MissionSectionContext } from '../sectionContext';
import { recordsOf, type RegistryWorker } from '../types';
import { recordAction, spaced } from './actions';
import {
  decisionDraft, decisionPreset, gateFinding, gateSnapshot, latestGateSnapshot, mergeArming, mergeReceiptDraft, mergeRequest,
  mergeableWorkers, type DecisionStatus, type ReceiptForm, type ReceiptStatus,
} from './drafts';
import { Choice, CopiedNote, Counts, RecordLineView, SectionHead, TextArea, TextField, codeWord, useCopy } from './ui';
import { statusWord } from '../msg';

interface MergeAnswer {
  status: string;
  message: string;
  command: string;
  merge_commit: string | null;
  receipt: MergeReceipt | null;
  receipts: unknown;
  stdout_tail: string;
  stderr_tail: string;
}

export default function FinalGateSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const { state, store } = ctx;
  const gate = gateModelsOf(ctx).finalGate;
  const { copied, copy } = useCopy();
  const snapshots = recordsOf(state.values.review_snapshots) as unknown as Array<{ id: string; kind: string; created_at_ms: number }>;
  const findings = recordsOf(state.values.review_findings) as unknown as Array<{ source: string }>;
  const gateSnapshots = snapshots.filter((s) => s.kind === 'final_gate_snapshot').length;
  const gateFindings = findings.filter((f) => f.source === 'final_gate').length;
  const busy = state.busy;
  const record = (id: Parameters<typeof recordAction>[1], holes: Record<string, string>, draft: Record<string, unknown>, snapshotKind?: string) =>
    void store.submitRecord(recordAction(t, id, 'final-gate', holes, snapshotKind), draft);

  return (
    <section className="mc-section" data-section="final-gate" aria-label={t('mrec.gate.title')}>
      <SectionHead title={t('mrec.gate.title')} note={fill(t('mrec.gate.line'), { snapshots: gateSnapshots, findings: gateFindings })}>
        <span className={`mc-chip tone-${statusTone(gate.status)}`} data-testid="final-gate-status">{statusWord(t, gate.status)}</span>
      </SectionHead>
      {ctx.done && (
        <p className="tone-green" role="status" data-testid="mission-done">
          {fill(t('mrec.gate.missionDone'), { title: ctx.done.runTitle })}
        </p>
      )}
      <p>{gate.summary}</p>
      <div className="mc-buttons">
        <button type="button" onClick={() => copy(gate.checklist, t('mrec.gate.copied'))}>{t('mrec.gate.copy')}</button>
        <button type="button" disabled={busy} onClick={() => record('snapshot', { kind: codeWord(t, ctx.lang, 'mrec.gate.title', 'final gate') }, gateSnapshot(gate), 'final_gate_snapshot')}>
          {t('mrec.gate.saveSnapshot')}
        </button>
        {(gate.blockingChecks > 0 || gate.reviewChecks > 0) && (
          <button type="button" disabled={busy} onClick={() => record('finding', { source: 'final gate' }, gateFinding(gate))}>{t('mrec.gate.recordFinding')}</button>
        )}
        <CopiedNote copied={copied} />
      </div>
      <Counts
        tiles={[
          [t('mrec.gate.blocking'), gate.blockingChecks],
          [t('mrec.gate.review'), gate.reviewChecks],
          [t('mrec.gate.checks'), gate.checks.length],
        ]}
      />
      <ul className="mc-list" data-list="final-gate-checks">
        {gate.checks.map((c) => (
          <li key={c.id} data-check={c.id}>
            {c.informational ? (
              <span className="mc-chip tone-muted">{t('mrec.gate.info')}</span>
            ) : (
              <span className={`mc-chip tone-${statusTone(c.status)}`}>{statusWord(t, c.status)}</span>
            )}{' '}
            <strong>{c.label}</strong>: {c.detail}
          </li>
        ))}
      </ul>
      <RecordLineView ctx={ctx} line="final-gate" />
      <DecisionBox ctx={ctx} snapshotId={latestGateSnapshot(snapshots)?.id ?? null} />
      <PhysicalMerge ctx={ctx} />
      <ReceiptBox ctx={ctx} />
    </section>
  );
}

function DecisionBox({ ctx, snapshotId }: { ctx: MissionSectionContext; snapshotId: string | null }) {
  const { t } = useText();
  const gate = gateModelsOf(ctx).finalGate;
  const [choice, setChoice] = useState<DecisionStatus | null>(null);
  const [note, setNote] = useState('');
  const status = choice ?? decisionPreset(gate);
  const count = recordsOf(ctx.state.values.merge_decisions).length;
  return (
    <div className="mc-card" data-box="decision">
      <h4>
        {t('mrec.gate.decisionTitle')} <span className="muted">{fill(t('mrec.gate.recorded'), { n: count })}</span>
      </h4>
      <p className="muted">{t('mrec.gate.decisionNote')}</p>
      <Choice
        name="decision"
        label={t('mrec.gate.decision')}
        value={status}
        onChange={(v) => setChoice(v as DecisionStatus)}
        options={[
          ['approved_for_manual_merge', t('mrec.gate.approve')],
          ['blocked', t('mrec.gate.block')],
          ['needs_changes', t('mrec.gate.needsChanges')],
        ]}
      />
      <TextArea name="decision-note" label={t('mrec.gate.captainNote')} value={note} rows={2} onChange={setNote} />
      <p className="muted">{snapshotId ? fill(t('mrec.gate.linksSnapshot'), { id: snapshotId }) : t('mrec.gate.noSnapshot')}</p>
      <button
        type="button"
        disabled={ctx.state.busy}
        onClick={() => void ctx.store.submitRecord(recordAction(t, 'decision', 'decision', { status: codeWord(t, ctx.lang, `mview.status.${status}`, spaced(status)) }), decisionDraft(gate, status, note, snapshotId))}
      >
        {t('mrec.gate.recordDecision')}
      </button>
      <RecordLineView ctx={ctx} line="decision" />
    </div>
  );
}

// A decision approves what stood when it was made: the worker's run and its last commit.
function approvalNeededSince(ctx: MissionSectionContext, worker: RegistryWorker): number {
  const runId = runIdForWorker(ctx.models.runs, worker);
  const run = ctx.models.runs.find((r) => r.id === runId);
  const head = pairRegistryWorkers([worker], ctx.state.values.scan)[0]?.worktree?.head_committed_at_ms ?? 0;
  return Math.max(run?.created_at_ms ?? 0, head);
}

function PhysicalMerge({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const { state, store } = ctx;
  const gate = gateModelsOf(ctx).finalGate;
  const ready = mergeableWorkers(ctx.models.registryWorkers);
  const [picked, setPicked] = useState<string | null>(null);
  const worker = ready.find((w) => w.id === picked) ?? ready[0];
  const decisions = recordsOf(state.values.merge_decisions) as unknown as MergeDecision[];
  const arming = mergeArming(gate, decisions, worker, worker ? approvalNeededSince(ctx, worker) : 0);

  const run = async () => {
    if (!worker || !arming.decision) return;
    // The run that dispatched the worker, so the merge commit names it.
    const request = { ...mergeRequest(worker, arming.decision), run_id: runIdForWorker(ctx.models.runs, worker) };
    const answer = await store.guarded<MergeAnswer>('merge', t('mrec.gate.mergeKind'), 'parallel_mission_physical_merge', request, t('mrec.gate.mergeError'));
    if (!answer) return;
    if (answer.receipts) store.setRecordFile('merge_receipts', answer.receipts);
    store.setRecordLine('merge', {
      kind: t('mrec.gate.mergeKind'),
      outcome: 'answered',
      message: `${answer.status}: ${answer.message}`,
      id: answer.receipt?.id ?? null,
      details: [
        { label: t('mrec.gate.command'), text: answer.command },
        ...(answer.stdout_tail ? [{ label: t('mrec.gate.stdout'), text: answer.stdout_tail }] : []),
        ...(answer.stderr_tail ? [{ label: t('mrec.gate.stderr'), text: answer.stderr_tail }] : []),
      ],
    });
    if (answer.receipt) await store.loadSnapshot({ includeScan: true, quiet: true });
    // Merged is final: the worker leaves the triage's work and its worktree becomes a cleanup
    // candidate. Run after the reload, which clears the error lines, so that a failure stays on
    // the registry line; the worker's card then offers Mark Merged.
    if (answer.status === 'merged') await store.updateWorker(worker.id, { status: 'merged' });
  };

  return (
    <div className="mc-card" data-box="physical-merge">
      <h4>
        {t('mrec.gate.mergeTitle')}{' '}
        <span className={`mc-chip ${arming.armed ? 'tone-green' : 'tone-muted'}`} data-testid="merge-chip">
          {arming.armed ? t('mrec.gate.armed') : t('mrec.gate.disarmed')}
        </span>
      </h4>
      {ready.length === 0 ? (
        <p className="muted">{t('mrec.gate.noReady')}</p>
      ) : (
        <Choice
          name="merge-worker"
          label={t('mrec.gate.worker')}
          value={worker?.id ?? ''}
          onChange={setPicked}
          options={ready.map((w) => [w.id, `${w.id} · ${w.branch ?? ''}`] as const)}
        />
      )}
      <p data-testid="merge-reason">{t(`mrec.gate.why.${arming.block ?? 'armed'}`)}</p>
      <button type="button" className="primary" disabled={!arming.armed || state.busy} onClick={() => void run()}>{t('mrec.gate.runMerge')}</button>
      <RecordLineView ctx={ctx} line="merge" />
    </div>
  );
}

function ReceiptBox({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const gate = gateModelsOf(ctx).finalGate;
  const [form, setForm] = useState<ReceiptForm>({ status: 'merged', mergeCommit: '', verificationSummary: '', note: '' });
  const set = (patch: Partial<ReceiptForm>) => setForm((f) => ({ ...f, ...patch }));
  const receipts = recordsOf(ctx.state.values.merge_receipts).length;
  const decision = latest(recordsOf(ctx.state.values.merge_decisions) as unknown as MergeDecision[]);
  return (
    <div className="mc-card" data-box="merge-receipt">
      <h4>
        {t('mrec.gate.receiptTitle')} <span className="muted">{fill(t('mrec.gate.receipts'), { n: receipts })}</span>
      </h4>
      <p className="muted">{t('mrec.gate.receiptNote')}</p>
      <Choice
        name="receipt-status"
        label={t('mrec.gate.receiptStatus')}
        value={form.status}
        onChange={(v) => set({ status: v as ReceiptStatus })}
        options={[
          ['merged', t('mrec.gate.merged')],
          ['conflict', t('mrec.gate.conflict')],
          ['failed', t('mrec.gate.failed')],
          ['aborted', t('mrec.gate.aborted')],
        ]}
      />
      <TextField name="merge-commit" label={t('mrec.gate.mergeCommit')} value={form.mergeCommit} onChange={(v) => set({ mergeCommit: v })} />
      <TextField name="verification-summary" label={t('mrec.gate.verification')} value={form.verificationSummary} onChange={(v) => set({ verificationSummary: v })} />
      <TextArea name="receipt-note" label={t('mrec.gate.note')} value={form.note} rows={2} onChange={(v) => set({ note: v })} />
      <p className="muted">{decision ? fill(t('mrec.gate.linksDecision'), { id: decision.id }) : t('mrec.gate.noDecision')}</p>
      <button
        type="button"
        disabled={ctx.state.busy}
        onClick={() => void ctx.store.submitRecord(recordAction(t, 'receipt', 'receipt', { status: form.status }), mergeReceiptDraft(gate, form, decision?.id ?? null))}
      >
        {t('mrec.gate.recordReceipt')}
      </button>
      <RecordLineView ctx={ctx} line="receipt" />
    </div>
  );
}

