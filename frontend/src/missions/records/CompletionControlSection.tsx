// The completion-control section of the "plan" view: a request drafted into a run with worker
// packets (their acceptance editable), the run saved, its packets and dispatch plans copied,
// worker worktrees created through the guarded command, a saved run's phase, next actions and
// note edited, and a finished run marked accepted or cancelled.

import { useMemo, useState } from 'react';
import { useText } from '../../i18n/TextProvider';
import { dispatchPlans, type DispatchPlan } from '../dispatch';
import { completionControlModel } from '../drafting/completionModel';
import { runControlDecision } from '../drafting/controlDecision';
import { draftRequest, draftText, promptWithAcceptance, type RequestDraft } from '../drafting/requestDraft';
import { fill } from '../fill';
import { parallelWorkers } from '../panelModel';
import type { LearningEvent } from '../records';
import type { MissionSectionContext } from '../sectionContext';
import { recordsOf, type CompletionRun, type RegistryFile } from '../types';
import { completionGate } from '../gates/completionGate';
import { recordAction } from './actions';
import { shorten } from '../drafting/text';
import { SMOKE_REQUEST, allPacketsText, formFromDraft, runDraft, runPath, type RunForm } from './drafts';
import { runEditForm, runUpdate, type RunEditForm } from './runEdit';
import { Choice, CopiedNote, Items, RecordLineView, SectionHead, TextArea, TextField, useCopy } from './ui';
import { statusWord } from '../msg';

const RISK_OPTIONS = [
  ['light', 'mview.profile.light'],
  ['standard', 'mview.profile.standard'],
  ['high_risk', 'mview.profile.high_risk'],
  ['epic_parallel', 'mview.profile.epic_parallel'],
] as const;

interface WorktreeAnswer {
  status: string;
  message: string;
  registry?: RegistryFile;
}

export default function CompletionControlSystemSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const lang = ctx.lang ?? 'en';
  const shown = (text: string) => draftText(text, lang);
  const { state, store } = ctx;
  const form = state.runForm;
  const set = (patch: Partial<RunForm>) => store.setRunForm(patch);
  const [preview, setPreview] = useState<RequestDraft | null>(null);
  const { copied, copy } = useCopy();
  const runs = ctx.models.runs;
  const learning = recordsOf(state.values.learning_events) as unknown as LearningEvent[];
  const path = runPath(form, runs.length, ctx.lang);
  const decision = runControlDecision(form);
  const busy = state.busy;
  const canSave = form.title.trim() !== '' && form.outcome.trim() !== '' && !busy;

  const draftPlan = () => {
    const d = draftRequest(form.source_request, learning, 4, lang);
    setPreview(d);
    set(formFromDraft(form, d));
  };

  // an edit of a packet's acceptance reaches the prompt the worker is given, not the saved run alone
  const setAcceptance = (index: number, text: string) => {
    const items = text.split('\n');
    set({
      worker_packets: form.worker_packets.map((p, i) => (i === index ? { ...p, acceptance: items, prompt: promptWithAcceptance(p.prompt, items) } : p)),
    });
  };

  const save = async () => {
    const id = await store.submitRecord(recordAction(t, 'run', 'completion'), runDraft(form));
    if (id !== null) {
      store.resetRunForm();
      setPreview(null);
    }
  };

  return (
    <section className="mc-section mc-completion" data-section="completion-control" aria-label={t('mrec.cc.title')}>
      <SectionHead title={t('mrec.cc.title')} note={t('mrec.cc.line')} />
      <ol className="mc-run-path" data-list="run-path">
        {path.steps.map((s) => (
          <li key={s.number} data-step={s.number} data-status={s.status}>
            <strong>{`${s.number} ${s.label}`}</strong> <span className="mc-chip">{statusWord(t, s.status)}</span> <span className="muted">{s.detail}</span>
          </li>
        ))}
      </ol>
      <p data-testid="run-next">{`${t('mrec.cc.next')}${path.next}`}</p>
      <div className="mc-columns">
        <div className="mc-column">
          <h4>{t('mrec.cc.intake')}</h4>
          <TextArea name="request" label={t('mrec.cc.request')} value={form.source_request} rows={6} onChange={(v) => set({ source_request: v })} />
          <div className="mc-buttons">
            <button type="button" onClick={() => set({ source_request: SMOKE_REQUEST })}>{t('mrec.cc.useSmoke')}</button>
            <button type="button" disabled={form.source_request.trim() === ''} onClick={draftPlan}>{t('mrec.cc.draft')}</button>
          </div>
          {preview && <DraftPreview draft={preview} shown={shown} />}
          <h4>{t('mrec.cc.review')}</h4>
          <TextField name="title" label={t('mrec.cc.runTitle')} placeholder={t('mrec.cc.runTitleHint')} value={form.title} onChange={(v) => set({ title: v })} />
          <Choice name="risk" label={t('mrec.cc.risk')} value={form.risk_level} options={RISK_OPTIONS.map(([v, key]) => [v, t(key)] as const)} onChange={(v) => set({ risk_level: v })} />
          <div className="mc-card" data-card="mode-decision">
            <strong>{t('mrec.cc.modeDecision')}</strong>
            <span>{fill(t('mview.cc.decision'), {
              mode: statusWord(t, decision.mode),
              intent: t(decision.emitsIntent ? 'mview.cc.emit' : 'mview.cc.skip'),
              review: t(decision.requiresReview ? 'mview.cc.required' : 'mview.cc.skip'),
              approval: t(decision.humanApprovalRequired ? 'mview.cc.required' : 'mview.cc.riskBased'),
              lock: t(decision.autoEscalated ? 'mview.cc.yes' : 'mview.cc.no'),
            })}</span>
            <span className="muted">{decision.requiredControls.join(' + ')}</span>
            <span className="muted">{decision.reasons.map(shown).join(' · ')}</span>
          </div>
          <TextArea name="outcome" label={t('mrec.cc.outcome')} placeholder={t('mrec.cc.outcomeHint')} value={form.outcome} onChange={(v) => set({ outcome: v })} />
          <TextArea name="captain-note" label={t('mrec.cc.captainNote')} placeholder={t('mrec.cc.captainNoteHint')} value={form.captain_note} onChange={(v) => set({ captain_note: v })} />
          <p className="muted" data-testid="agent-text-note">{t('mdraft.run.agentText')}</p>
          <TextArea name="prompt" label={t('mrec.cc.prompt')} value={form.generated_prompt} rows={4} onChange={(v) => set({ generated_prompt: v })} />
          {form.worker_packets.length > 0 && (
            <>
              <h4>{t('mrec.cc.copyPackets')}</h4>
              {form.worker_packets.map((p, index) => (
                <div className="mc-card" key={p.id} data-packet={p.id}>
                  <div>
                    <strong>{`${p.id} ${shown(p.title)}`}</strong> <span className="mc-chip">{riskWord(t, p.riskLevel)}</span>
                  </div>
                  <span>{shown(p.focus)}</span>
                  <Items name="inspect-first" title={t('mrec.cc.inspectFirst')} items={p.suggestedFiles.map(shown)} />
                  <Items name="packet-acceptance" title={t('mrec.cc.packetAcceptance')} items={p.acceptance.slice(0, 4).map(shown)} />
                  <TextArea
                    name="packet-acceptance-edit"
                    label={t('mrec.cc.acceptanceEdit')}
                    value={p.acceptance.join('\n')}
                    rows={4}
                    onChange={(v) => setAcceptance(index, v)}
                  />
                  <button type="button" onClick={() => copy(p.prompt, fill(t('mrec.copied'), { what: p.id }))}>{fill(t('mrec.cc.copyId'), { id: p.id })}</button>
                </div>
              ))}
            </>
          )}
          <div className="mc-buttons">
            <button
              type="button"
              disabled={form.worker_packets.length === 0 && form.generated_prompt.trim() === ''}
              onClick={() => copy(allPacketsText(form.worker_packets.map((p) => p.prompt), form.generated_prompt), fill(t('mrec.copied'), { what: t('mrec.cc.packets') }))}
            >
              {t('mrec.cc.copyAll')}
            </button>
            <button type="button" className="primary" disabled={!canSave} onClick={() => void save()}>{t('mrec.cc.save')}</button>
            <CopiedNote copied={copied} />
          </div>
          <RecordLineView ctx={ctx} line="completion" />
        </div>
        <PersistedRuns ctx={ctx} copy={copy} />
      </div>
      <Diagnostics ctx={ctx} />
    </section>
  );
}

// A risk level by its profile's name; a level this panel does not know is shown as it is.
function riskWord(t: (key: string) => string, level: string): string {
  const key = `mview.profile.${level}`;
  const text = t(key);
  return text === key ? level : text;
}

function DraftPreview({ draft, shown }: { draft: RequestDraft; shown(text: string): string }) {
  const { t } = useText();
  const n = draft.workerPackets.length;
  return (
    <div className="mc-card" data-card="draft-preview">
      <span className="mc-chip" data-testid="draft-workers">{n > 1 ? fill(t('mrec.cc.workers'), { n }) : t('mrec.cc.singleWorker')}</span>
      <Items name="draft-acceptance" title={t('mrec.cc.acceptance')} items={draft.acceptance.map(shown)} />
      <Items name="draft-hard" title={t('mrec.cc.hard')} items={draft.hardConstraints.map(shown)} />
      <Items name="draft-soft" title={t('mrec.cc.soft')} items={draft.softPreferences} />
      <Items name="draft-reasons" title={t('mrec.cc.reasons')} items={draft.executionReasons.map(shown)} />
      <Items name="draft-learning" title={t('mrec.cc.learning')} items={draft.learningContext.map(shown)} />
      <Items name="draft-packets" title={t('mrec.cc.drafted')} items={draft.workerPackets.map((p) => `${p.id} ${shown(p.title)}`)} />
    </div>
  );
}

function PersistedRuns({ ctx, copy }: { ctx: MissionSectionContext; copy(text: string, done: string): void }) {
  const { t } = useText();
  const runs = ctx.models.runs;
  const statePath = ctx.state.values.completion_runs?.state_path ?? '.veskel/mission-control';
  return (
    <div className="mc-column" data-column="persisted-runs">
      <h4>
        {t('mrec.cc.persisted')}
        <span className="mc-mono">{statePath}</span>
      </h4>
      {runs.length === 0 ? (
        <div className="mc-empty">
          <strong>{t('mrec.cc.noRuns')}</strong>
          <span className="muted">{t('mrec.cc.noRunsText')}</span>
        </div>
      ) : (
        runs
          .slice(0, 5)
          .map((run) => <RunCard key={run.id} ctx={ctx} run={run} copy={copy} />)
      )}
      <RecordLineView ctx={ctx} line="worktree" />
      <RecordLineView ctx={ctx} line="run-status" />
    </div>
  );
}

function RunCard({ ctx, run, copy }: { ctx: MissionSectionContext; run: CompletionRun; copy(text: string, done: string): void }) {
  const { t } = useText();
  const shown = (text: string) => draftText(text, ctx.lang ?? 'en');
  const { store, state } = ctx;
  const decision = runControlDecision(run);
  const root = ctx.models.resolvedRoot ?? state.values.scan?.repo_root ?? null;
  const plans = useMemo(() => (root ? dispatchPlans(run, root) : []), [run, root]);
  const packets = run.worker_packets;
  const closed = run.status === 'accepted' || run.status === 'cancelled';

  const createWorktree = async (plan: DispatchPlan) => {
    const answer = await store.guarded<WorktreeAnswer>(
      'worktree',
      fill(t('mrec.cc.worktreeKind'), { id: plan.workerId }),
      'parallel_mission_worktree_create',
      { worker_id: plan.workerId, branch_name: plan.branch, worktree_path: plan.worktreePath, result_doc_path: plan.resultDocPath },
      t('mrec.cc.worktreeError'),
    );
    if (answer?.registry) store.setRegistry(answer.registry);
    if (answer?.status === 'created') void store.scanRefresh(true);
  };

  const setStatus = (status: 'accepted' | 'cancelled') =>
    void store.updateRunStatus(
      'run-status',
      t('mrec.kind.run'),
      run.id,
      status,
      fill(t('mrec.cc.runStatusMsg'), { status }),
      t('mrec.cc.runStatusError'),
    );

  return (
    <article className="mc-card" data-run={run.id}>
      <strong>{shown(run.title)}</strong>
      <span className="mc-mono">{run.id}</span>
      <span>
        <span className="mc-chip" data-testid="run-status">{statusWord(t, run.status)}</span> <span className="mc-chip">{statusWord(t, decision.mode)}</span>
      </span>
      <span className="muted">
        {[
          riskWord(t, run.risk_level),
          statusWord(t, run.current_phase),
          t(decision.humanApprovalRequired ? 'mview.cc.humanApproval' : 'mview.cc.riskBased'),
          decision.requiredControls.join(' + '),
        ].join(' · ')}
      </span>
      {run.source_request && <span className="muted">{`${t('mdraft.run.source')}${shorten(run.source_request, 220)}`}</span>}
      <ul className="mc-list small">
        {packets.map((p) => (
          <li key={p.id}>{`${p.id} ${shown(p.title)}: ${shown(p.focus)}`}</li>
        ))}
      </ul>
      <div className="mc-buttons">
        <button type="button" onClick={() => copy(allPacketsText(packets.map((p) => p.prompt), ''), fill(t('mrec.copied'), { what: t('mrec.cc.packets') }))}>
          {t('mrec.cc.copySaved')}
        </button>
        {packets.slice(0, 8).map((p) => (
          <button key={p.id} type="button" onClick={() => copy(p.prompt, fill(t('mrec.copied'), { what: p.id }))}>{fill(t('mrec.cc.copyId'), { id: p.id })}</button>
        ))}
      </div>
      {plans.length > 0 && (
        <div className="mc-buttons" data-list="dispatch">
          <button type="button" onClick={() => copy(plans.map((p) => p.commandBundle).join('\n\n'), fill(t('mrec.copied'), { what: t('mrec.cc.dispatch') }))}>
            {t('mrec.cc.copyDispatch')}
          </button>
          <button type="button" onClick={() => copy(plans.map((p) => `${p.copyablePrompt}\n\n${p.commandBundle}`).join('\n\n---\n\n'), fill(t('mrec.copied'), { what: t('mrec.cc.dispatch') }))}>
            {t('mrec.cc.copyPacketDispatch')}
          </button>
          {plans.slice(0, 8).map((plan) => (
            <span key={plan.packetId} className="mc-buttons">
              <button type="button" onClick={() => copy(plan.commandBundle, fill(t('mrec.copied'), { what: plan.packetId }))}>
                {fill(t('mrec.cc.copyIdDispatch'), { id: plan.packetId })}
              </button>
              <button type="button" disabled={state.busy} title={plan.branch} onClick={() => void createWorktree(plan)}>
                {fill(t('mrec.cc.createWorktree'), { id: plan.packetId })}
              </button>
            </span>
          ))}
        </div>
      )}
      {/* what each worker is handed, readable here as well as copied */}
      {plans.slice(0, 8).map((plan) => (
        <details key={plan.packetId} className="mc-packet-text" data-packet-text={plan.packetId}>
          <summary>{fill(t('mrec.cc.showPacket'), { id: plan.packetId })}</summary>
          <pre className="mc-pre" translate="no">{plan.copyablePrompt}</pre>
        </details>
      ))}
      {!closed && (
        <div className="mc-buttons">
          <button type="button" disabled={state.busy} onClick={() => setStatus('accepted')}>{t('mrec.cc.markAccepted')}</button>
          <button type="button" disabled={state.busy} onClick={() => setStatus('cancelled')}>{t('mrec.cc.cancelRun')}</button>
        </div>
      )}
      {/* a changed run starts the form again from what was stored */}
      <RunEdit key={`${run.id}:${run.updated_at_ms}`} ctx={ctx} run={run} />
      <RecordLineView ctx={ctx} line={`run-edit:${run.id}`} />
    </article>
  );
}

function RunEdit({ ctx, run }: { ctx: MissionSectionContext; run: CompletionRun }) {
  const { t } = useText();
  const [form, setForm] = useState<RunEditForm>(() => runEditForm(run));
  const set = (patch: Partial<RunEditForm>) => setForm((f) => ({ ...f, ...patch }));
  const save = () =>
    void ctx.store.updateRun(`run-edit:${run.id}`, t('mrec.kind.run'), run.id, { ...runUpdate(form) }, t('mrec.cc.editMsg'), t('mrec.cc.editError'));
  return (
    <details className="mc-card" data-card="run-edit">
      <summary>{t('mrec.cc.editRun')}</summary>
      <TextField name="run-phase" label={t('mrec.cc.phase')} value={form.phase} onChange={(v) => set({ phase: v })} />
      <TextArea name="run-next-actions" label={t('mrec.cc.nextActions')} value={form.nextActions} rows={3} onChange={(v) => set({ nextActions: v })} />
      <TextArea name="run-captain-note" label={t('mrec.cc.captainNote')} value={form.captainNote} rows={2} onChange={(v) => set({ captainNote: v })} />
      <button type="button" disabled={ctx.state.busy} onClick={save}>{t('mrec.cc.saveEdit')}</button>
    </details>
  );
}

function Diagnostics({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const scan = ctx.state.values.scan;
  const results = ctx.models.parsed.results;
  const model = useMemo(() => {
    const gate = completionGate(results);
    return completionControlModel({
      parallelWorkers: parallelWorkers(scan).length,
      registryWorkers: ctx.models.registryWorkers.length,
      readableResults: results.length,
      gateStatus: gate.status,
      gateBlockers: gate.blockers,
      dirtyWorkers: parallelWorkers(scan).filter((w) => w.dirty).length,
      highRiskResults: results.filter((r) => r.card.risk.level === 'high').length,
    }, ctx.lang);
  }, [scan, results, ctx.models.registryWorkers, ctx.lang]);
  return (
    <details className="mc-card" data-card="diagnostics">
      <summary>{t('mrec.cc.diagnostics')}</summary>
      <p>{`${model.profile.label} · ${model.profile.humanApproval ? t('mview.cc.humanApproval') : t('mview.cc.riskBased')} · ${model.implemented}/${model.partial}/${model.missing}`}</p>
      <p className="muted">{model.runtimeSummary}</p>
      <ul className="mc-list small">
        {model.stages.map((s) => (
          <li key={s.id}>{`${s.label}: ${statusWord(t, s.status)} — ${s.reason}`}</li>
        ))}
      </ul>
      <Items name="next-moves" title={t('mrec.cc.nextMoves')} items={model.nextMoves} />
    </details>
  );
}

