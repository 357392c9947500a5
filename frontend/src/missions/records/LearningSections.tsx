// The Learning Ledger of the "actions" view and Human Acceptance of the "merge" view: lessons of
// the mission and the owner's final call, recorded only.

import { useMemo, useState } from 'react';
import { useText } from '../../i18n/TextProvider';
import { learningCandidates, learningResultOf } from '../drafting/learningCandidates';
import { fill } from '../fill';
import { gateModelsOf } from '../gates/mounts';
import { latest, type ExecutionReceipt, type HumanAcceptance, type LearningEvent, type MergeReceipt, type ReviewFinding } from '../records';
import type { MissionSectionContext } from '../sectionContext';
import { recordsOf } from '../types';
import { recordAction, spaced } from './actions';
import { acceptanceDraft, acceptancePreset, emptyLearningForm, formFromCandidate, learningDraft, type AcceptanceForm, type LearningForm } from './drafts';
import { Choice, Counts, RecordLineView, SectionHead, TextArea, TextField, codeWord, learningKindKey } from './ui';
import { statusWord } from '../msg';
import { parseScanResults } from '../parsedResults';
import { parallelWorkers } from '../panelModel';

export function useLearningCandidates(ctx: MissionSectionContext) {
  const values = ctx.state.values;
  const gate = gateModelsOf(ctx).finalGate;
  const results = ctx.models.parsed.results;
  const lang = ctx.lang ?? 'en';
  const scan = values.scan;
  // the ids come from the English findings, so a lesson recorded in one language stays recorded in the other
  const checkCommands = ctx.state.verificationCommands?.check_commands;
  const english = useMemo(
    () => (lang === 'en' || !scan ? null : new Map(parseScanResults(scan, parallelWorkers(scan), 'en', { checkCommands }).results.map((r) => [r.worktree.id, r]))),
    [lang, scan, checkCommands],
  );
  return useMemo(
    () =>
      learningCandidates({
        results: results.map((r) => learningResultOf(r, english?.get(r.worktree.id))),
        finalGate: gate,
        findings: recordsOf(values.review_findings) as unknown as ReviewFinding[],
        mergeReceipts: recordsOf(values.merge_receipts) as unknown as MergeReceipt[],
        executionReceipts: recordsOf(values.execution_receipts) as unknown as ExecutionReceipt[],
        learningEvents: recordsOf(values.learning_events) as unknown as LearningEvent[],
      }, lang),
    [results, english, lang, gate, values.review_findings, values.merge_receipts, values.execution_receipts, values.learning_events],
  );
}

export function LearningLedgerSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const [form, setForm] = useState<LearningForm>(emptyLearningForm);
  const set = (patch: Partial<LearningForm>) => setForm((f) => ({ ...f, ...patch }));
  const events = recordsOf(ctx.state.values.learning_events) as unknown as LearningEvent[];
  const candidates = useLearningCandidates(ctx);
  const newest = latest(events);
  return (
    <section className="mc-section" data-section="learning-ledger" aria-label={t('mrec.learn.title')}>
      <SectionHead title={t('mrec.learn.title')} note={fill(t('mrec.learn.line'), { n: events.length })} />
      <Counts
        tiles={[
          [t('mrec.learn.open'), events.filter((e) => e.status === 'open').length],
          [t('mrec.learn.applied'), events.filter((e) => e.status === 'applied').length],
          [t('mrec.learn.risk'), events.filter((e) => e.kind === 'risk').length],
        ]}
      />
      <h4>{t('mrec.learn.candidates')}</h4>
      {candidates.length === 0 ? (
        <p className="muted">{t('mrec.learn.noCandidates')}</p>
      ) : (
        <ul className="mc-list" data-list="learning-candidates">
          {candidates.slice(0, 5).map((c) => (
            <li key={c.id} data-candidate={c.id}>
              <strong>{`${codeWord(t, ctx.lang, learningKindKey(c.kind), c.kind)} · ${c.source}`}</strong> <span className={`mc-chip ${c.severity === 'risk' ? 'tone-red' : 'tone-amber'}`}>{statusWord(t, c.severity)}</span>
              <div>{c.summary}</div>
              <div className="muted">{c.reason}</div>
              <button type="button" onClick={() => setForm(formFromCandidate(c))}>{t('mrec.learn.useDraft')}</button>
            </li>
          ))}
        </ul>
      )}
      <Choice
        name="learning-kind"
        label={t('mrec.learn.kind')}
        value={form.kind}
        onChange={(v) => set({ kind: v })}
        options={[
          ['postmortem', t('mrec.learn.postmortem')],
          ['decision', t('mrec.learn.decision')],
          ['pattern', t('mrec.learn.pattern')],
          ['risk', t('mrec.learn.riskKind')],
          ['follow_up', t('mrec.learn.followUpKind')],
        ]}
      />
      <Choice
        name="learning-status"
        label={t('mrec.status')}
        value={form.status}
        onChange={(v) => set({ status: v })}
        options={[
          ['open', t('mrec.learn.open')],
          ['applied', t('mrec.learn.applied')],
          ['superseded', t('mrec.learn.superseded')],
        ]}
      />
      <TextField name="learning-source" label={t('mrec.learn.source')} value={form.source} onChange={(v) => set({ source: v })} />
      <TextField name="learning-run" label={t('mrec.learn.runId')} value={form.runId} onChange={(v) => set({ runId: v })} />
      <TextField name="learning-worker" label={t('mrec.learn.workerId')} value={form.workerId} onChange={(v) => set({ workerId: v })} />
      <TextField name="learning-summary" label={t('mrec.summary')} value={form.summary} onChange={(v) => set({ summary: v })} />
      <TextArea name="learning-lesson" label={t('mrec.learn.lesson')} value={form.lesson} rows={2} onChange={(v) => set({ lesson: v })} />
      <TextArea name="learning-follow" label={t('mrec.learn.followUp')} value={form.followUp} rows={2} onChange={(v) => set({ followUp: v })} />
      <TextArea name="learning-evidence" label={t('mrec.evidence')} value={form.evidence} rows={3} onChange={(v) => set({ evidence: v })} />
      <button
        type="button"
        disabled={ctx.state.busy}
        onClick={() => void ctx.store.submitRecord(recordAction(t, 'learning', 'learning', { kind: codeWord(t, ctx.lang, learningKindKey(form.kind), spaced(form.kind)) }), learningDraft(form))}
      >
        {t('mrec.learn.record')}
      </button>
      <RecordLineView ctx={ctx} line="learning" />
      <p data-testid="learning-latest">{newest ? `${t('mrec.latest')}${codeWord(t, ctx.lang, learningKindKey(newest.kind), newest.kind)} · ${statusWord(t, newest.status)} · ${newest.summary}` : t('mrec.learn.none')}</p>
    </section>
  );
}

export function HumanAcceptanceSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const gate = gateModelsOf(ctx).finalGate;
  // The presets follow the gate until the owner edits the form.
  const [edited, setEdited] = useState<AcceptanceForm | null>(null);
  const form = edited ?? acceptancePreset(gate);
  const set = (patch: Partial<AcceptanceForm>) => setEdited({ ...form, ...patch });
  const records = recordsOf(ctx.state.values.human_acceptances) as unknown as HumanAcceptance[];
  const newest = latest(records);
  return (
    <section className="mc-section" data-section="human-acceptance" aria-label={t('mrec.accept.title')}>
      <SectionHead title={t('mrec.accept.title')} note={fill(t('mrec.accept.line'), { n: records.length })} />
      <Counts
        tiles={[
          [t('mrec.accept.accepted'), records.filter((r) => r.status === 'accepted').length],
          [t('mrec.accept.needsChanges'), records.filter((r) => r.status === 'needs_changes').length],
          [t('mrec.accept.rejected'), records.filter((r) => r.status === 'rejected').length],
        ]}
      />
      <Choice
        name="acceptance-status"
        label={t('mrec.status')}
        value={form.status}
        onChange={(v) => set({ status: v })}
        options={[
          ['accepted', t('mrec.accept.accepted')],
          ['needs_changes', t('mrec.accept.needsChanges')],
          ['rejected', t('mrec.accept.rejected')],
        ]}
      />
      <TextField name="acceptance-target" label={t('mrec.accept.target')} value={form.targetId} onChange={(v) => set({ targetId: v })} />
      <TextField name="acceptance-summary" label={t('mrec.summary')} value={form.summary} onChange={(v) => set({ summary: v })} />
      <TextArea name="acceptance-note" label={t('mrec.accept.note')} value={form.note} rows={2} onChange={(v) => set({ note: v })} />
      <TextArea name="acceptance-evidence" label={t('mrec.evidence')} value={form.evidence} rows={4} onChange={(v) => set({ evidence: v })} />
      <button
        type="button"
        disabled={ctx.state.busy}
        onClick={() => void ctx.store.submitRecord(recordAction(t, 'acceptance', 'acceptance', { status: codeWord(t, ctx.lang, `mview.status.${form.status}`, spaced(form.status)) }), acceptanceDraft(gate, form))}
      >
        {t('mrec.accept.record')}
      </button>
      <RecordLineView ctx={ctx} line="acceptance" />
      <p data-testid="acceptance-latest">{newest ? `${t('mrec.latest')}${statusWord(t, newest.status)} · ${newest.target_kind} · ${newest.summary}` : t('mrec.accept.none')}</p>
    </section>
  );
}
