// The drafts of the record sections: what each form and the panel's derived state become before
// the panel hands them to a create command. Pure; the back end validates every draft, so nothing
// here checks a field beyond the text rules below. Every text is held to the byte limit of its
// record field (`byteLimits.ts`), so a long or Korean text is cut rather than refused.

import type { ExpectedResult } from '../dispatch';
import type { PastedReview } from '../drafting/pastedCheck';
import type { LearningCandidate } from '../drafting/learningCandidates';
import { LIMITS, fitBytes, fitList, fitOrNull } from '../byteLimits';
import { fitPrompt, type RequestDraft } from '../drafting/requestDraft';
import { shorten } from '../drafting/text';
import type { FinalGate } from '../gates/finalGate';
import type { GateFinding } from '../parsedResults';
import { latest, type ExternalApproval, type MergeDecision } from '../records';
import type { RegistryWorker } from '../types';
import type { Lang } from '../../i18n/dictionary';
import { msgOf } from '../msg';

export type Draft = Record<string, unknown>;

// ---- text rules ----------------------------------------------------------------------------------

/** A text area split at every line break and comma; pieces trimmed, blanks and exact repeats dropped. */
export function evidenceLines(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r\n|\r|\n|,/)) {
    const piece = raw.trim();
    if (piece !== '' && !out.includes(piece)) out.push(piece);
  }
  return out;
}

export function trimmedOrNull(text: string): string | null {
  const t = text.trim();
  return t === '' ? null : t;
}

const EVIDENCE = LIMITS.evidence;

/** An evidence list as the record commands take it: at most 20 items of 2000 bytes, the rest joined into the last. */
export function evidenceItems(items: readonly string[]): string[] {
  return fitList(items, EVIDENCE.items, EVIDENCE.item);
}

/** The evidence lines of a text area, held to the evidence list's limits. */
export function evidenceOf(text: string): string[] {
  return evidenceItems(evidenceLines(text));
}

/**
 * A preset for an evidence text area: as it is when its lines fit the evidence list, else the
 * lines that will be sent, one per line, so the text area shows what a save sends.
 */
export function presetEvidence(text: string): string {
  const lines = evidenceLines(text);
  const sent = evidenceItems(lines);
  return sent.length === lines.length && sent.every((l, i) => l === lines[i]) ? text : sent.join('\n');
}

// ---- completion control ------------------------------------------------------------------------------

export interface FormPacket {
  id: string;
  title: string;
  focus: string;
  riskLevel: string;
  suggestedFiles: string[];
  acceptance: string[];
  prompt: string;
}

export interface RunForm {
  source_request: string;
  title: string;
  outcome: string;
  risk_level: string;
  captain_note: string;
  generated_prompt: string;
  worker_packets: FormPacket[];
}

export function emptyRunForm(): RunForm {
  return { source_request: '', title: '', outcome: '', risk_level: 'epic_parallel', captain_note: '', generated_prompt: '', worker_packets: [] };
}

/** "Draft Plan From Request": the draft's texts and packets in the form, the request kept. */
export function formFromDraft(form: RunForm, d: RequestDraft): RunForm {
  return {
    ...form,
    title: d.title,
    outcome: d.outcome,
    risk_level: d.riskLevel,
    captain_note: d.captainNote,
    generated_prompt: d.runPrompt,
    worker_packets: d.workerPackets.map((p) => ({
      id: p.id, title: p.title, focus: p.focus, riskLevel: p.risk_level, suggestedFiles: [...p.suggested_files], acceptance: [...p.acceptance], prompt: p.prompt,
    })),
  };
}

/**
 * Texts as typed (the command trims them), each cut to its field's byte limit only where it
 * would overrun it; list items trimmed, blanks dropped and held to their lists' limits. The
 * generated prompt stays in the form.
 */
export function runDraft(form: RunForm): Draft {
  const run = LIMITS.run;
  const packet = LIMITS.packet;
  return {
    title: fitBytes(form.title, run.title),
    source_request: fitBytes(form.source_request, run.sourceRequest),
    outcome: fitBytes(form.outcome, run.outcome),
    risk_level: form.risk_level,
    captain_note: form.captain_note,
    worker_packets: form.worker_packets.map((p) => ({
      id: p.id,
      title: fitBytes(p.title, packet.title),
      focus: fitBytes(p.focus, packet.focus),
      risk_level: p.riskLevel,
      suggested_files: fitList(p.suggestedFiles, packet.suggestedFiles, packet.suggestedFile),
      acceptance: fitList(p.acceptance, packet.acceptanceItems, packet.acceptanceItem),
      prompt: fitPrompt(p.prompt),
    })),
  };
}

export const SMOKE_REQUEST = [
  'Davedaz Udedizo smoke test: plan one small change across two workers.',
  'Frontend: show the saved run title on the panel screen.',
  'Backend: keep the saved run title on the server side.',
  'Test: cover both changes with a real test command and its output.',
  'Do not auto-merge; the captain decides every merge.',
].join('\n');

export type StepStatus = 'done' | 'current' | 'ready' | 'locked';

export interface RunPathStep {
  number: string;
  label: string;
  detail: string;
  status: StepStatus;
}

const nonBlank = (t: string) => t.trim() !== '';

export function runPath(form: RunForm, savedRuns: number, lang: Lang = 'en'): { steps: RunPathStep[]; next: string } {
  const m = msgOf(lang);
  const packets = form.worker_packets.length > 0;
  const R = nonBlank(form.source_request);
  const D = nonBlank(form.title) || nonBlank(form.outcome) || nonBlank(form.captain_note) || nonBlank(form.generated_prompt) || packets;
  const P = nonBlank(form.generated_prompt) || packets;
  const S = nonBlank(form.title) && nonBlank(form.outcome);
  const N = savedRuns;
  const K = N > 0 && !R && !D && !P;
  const steps: RunPathStep[] = [
    { number: '01', label: m('mview.rp.intake'), detail: m('mview.rp.intakeDetail'), status: R || K ? 'done' : 'current' },
    { number: '02', label: m('mview.rp.draft'), detail: m('mview.rp.draftDetail'), status: D || K ? 'done' : R ? 'current' : 'locked' },
    { number: '03', label: m('mview.rp.copy'), detail: m('mview.rp.copyDetail'), status: K ? 'done' : P ? 'ready' : 'locked' },
    { number: '04', label: m('mview.rp.save'), detail: m('mview.rp.saveDetail'), status: N > 0 ? 'done' : S ? 'ready' : 'locked' },
    { number: '05', label: m('mview.rp.review'), detail: m('mview.rp.reviewDetail'), status: N > 0 ? 'current' : 'locked' },
  ];
  const D2 = nonBlank(form.title) || nonBlank(form.outcome) || nonBlank(form.generated_prompt) || packets;
  const K2 = N > 0 && !R && !D2 && !P;
  const readDocs = m('mview.rp.readDocs');
  const next = K2
    ? readDocs
    : !R
      ? m('mview.rp.enter')
      : !D2
        ? m('mview.rp.clickDraft')
        : !P
          ? m('mview.rp.prompt')
          : !S
            ? m('mview.rp.fill')
            : N === 0
              ? m('mview.rp.copySave')
              : readDocs;
  return { steps, next };
}

/** The prompts of the packets joined by "---" lines, or the generated prompt without packets. */
export function allPacketsText(prompts: readonly string[], generated: string): string {
  return prompts.length > 0 ? prompts.join('\n\n---\n\n') : generated;
}

// ---- Result Inbox ------------------------------------------------------------------------------------

export function resultRequestReissue(e: ExpectedResult): Draft {
  return {
    kind: 'result_request',
    status: 'sent',
    worker_id: e.packetId,
    run_id: e.runId,
    summary: fitBytes(`Requested DONE_CANDIDATE result evidence for ${e.packetId}: ${e.nextAction}`, LIMITS.reissue.summary),
    prompt_excerpt: excerpt(e.resultRequestPrompt),
    payload: { packet_id: e.packetId, run_id: e.runId, title: e.title, status: e.status, result_doc_path: e.resultDocPath, next_action: e.nextAction },
  };
}

const excerpt = (prompt: string) => fitBytes(shorten(prompt, 1000), LIMITS.reissue.promptExcerpt);

export const isOpenExpected = (e: ExpectedResult) => e.status === 'missing' || e.status === 'blocked';

export function openRequestsText(open: readonly ExpectedResult[]): string {
  return open.map((e) => e.resultRequestPrompt).join('\n\n---\n\n');
}

/** Every open entry, not only the rows the inbox lists. */
export function openRequestsReissue(open: readonly ExpectedResult[]): Draft {
  return {
    kind: 'open_result_requests',
    status: 'sent',
    worker_id: null,
    run_id: null,
    summary: `Requested ${open.length} open worker result(s).`,
    prompt_excerpt: excerpt(openRequestsText(open)),
    payload: {
      count: open.length,
      workers: open.map((e) => ({ packet_id: e.packetId, run_id: e.runId, status: e.status, result_doc_path: e.resultDocPath })),
    },
  };
}

const findingLine = (f: GateFinding) => `${f.severity} ${f.title}: ${f.detail}`;

export function fixReissue(v: PastedReview): Draft {
  return {
    kind: 'fix_packet',
    status: 'sent',
    worker_id: v.workerId,
    run_id: null,
    summary: fitBytes(`Sent fix packet for blocked pasted review ${v.workerId}: ${v.report.summary}`, LIMITS.reissue.summary),
    prompt_excerpt: excerpt(v.fixPrompt ?? ''),
    payload: {
      worker_id: v.workerId,
      status: v.status,
      blockers: v.report.blockers,
      review_items: v.report.reviewItems,
      control_findings: v.controlFindings,
      next_actions: v.nextActions,
    },
  };
}

export function pastedSnapshot(v: PastedReview): Draft {
  const card = v.card;
  return {
    kind: 'pasted_result_review',
    worker_id: v.workerId,
    run_id: null,
    status: v.status,
    summary: fitBytes(v.report.summary, LIMITS.snapshot.summary),
    payload: {
      parsed: card !== null,
      task_id: card ? card.taskId : v.workerId,
      title: card ? card.title : 'unparsed result',
      commit_status: card ? card.commit.status : 'unknown',
      changed_files: card ? card.changedFiles : [],
      tests_run: card ? card.testsRun : [],
      evidence_count: v.evidence.length,
      completion_gate: { status: v.report.status, summary: v.report.summary, blockers: v.report.blockers, review_items: v.report.reviewItems },
      control_findings: v.controlFindings,
      next_actions: v.nextActions,
      fix_prompt: v.fixPrompt ?? null,
      parse_error: v.parseError ?? null,
    },
  };
}

export function pastedHasFindings(v: PastedReview): boolean {
  return v.controlFindings.length > 0 || v.report.blockers.length > 0 || v.report.reviewItems.length > 0;
}

export function pastedFinding(v: PastedReview): Draft {
  const lines = [...v.controlFindings, ...v.report.blockers, ...v.report.reviewItems].map(findingLine).slice(0, 12);
  return {
    source: 'pasted_result_review',
    status: 'open',
    worker_id: v.workerId,
    run_id: null,
    severity: v.controlFindings.length > 0 || v.report.blockers.length > 0 ? 'P0' : 'P1',
    title: fitBytes(`${v.workerId} pasted result requires review`, LIMITS.finding.title),
    detail: fitBytes(v.report.summary, LIMITS.finding.detail),
    evidence: evidenceItems(lines.length > 0 ? lines : [v.report.summary]),
    payload: {
      worker_id: v.workerId,
      status: v.status,
      parsed: v.card !== null,
      task_id: v.card ? v.card.taskId : v.workerId,
      evidence_count: v.evidence.length,
      control_findings: v.controlFindings,
      blockers: v.report.blockers,
      review_items: v.report.reviewItems,
      next_actions: v.nextActions,
      fix_prompt_available: v.fixPrompt !== null,
    },
  };
}

// ---- Final Gate ----------------------------------------------------------------------------------------

export function gateSnapshot(g: FinalGate): Draft {
  return {
    kind: 'final_gate_snapshot',
    worker_id: null,
    run_id: null,
    status: g.status,
    summary: fitBytes(g.summary, LIMITS.snapshot.summary),
    payload: { status: g.status, summary: g.summary, blocking_checks: g.blockingChecks, review_checks: g.reviewChecks, checks: g.checks, copyable_checklist: g.checklist },
  };
}

export function gateFinding(g: FinalGate): Draft {
  const notPassing = g.checks.filter((c) => c.status !== 'pass');
  return {
    source: 'final_gate',
    status: 'open',
    worker_id: null,
    run_id: null,
    severity: g.blockingChecks > 0 ? 'P0' : 'P1',
    title: fitBytes(`Final Gate ${g.status}`, LIMITS.finding.title),
    detail: fitBytes(g.summary, LIMITS.finding.detail),
    evidence: evidenceItems(notPassing.map((c) => `${c.label}: ${c.detail}`)),
    payload: {
      status: g.status,
      summary: g.summary,
      blocking_checks: g.blockingChecks,
      review_checks: g.reviewChecks,
      checks: notPassing,
      copyable_checklist: g.checklist,
    },
  };
}

export type DecisionStatus = 'approved_for_manual_merge' | 'blocked' | 'needs_changes';

export function decisionPreset(g: FinalGate): DecisionStatus {
  return g.status === 'ready-for-human-merge' ? 'approved_for_manual_merge' : 'blocked';
}

const DECISION_SUMMARY: Record<DecisionStatus, string> = {
  approved_for_manual_merge: 'Manual merge approved',
  needs_changes: 'Manual merge needs changes',
  blocked: 'Manual merge blocked',
};

export function decisionDraft(g: FinalGate, status: DecisionStatus, note: string, snapshotId: string | null): Draft {
  return {
    status,
    final_gate_status: g.status,
    summary: fitBytes(`${DECISION_SUMMARY[status]}: ${g.summary}`, LIMITS.decision.summary),
    note: fitOrNull(note, LIMITS.decision.note),
    snapshot_id: snapshotId,
    payload: {
      final_gate_status: g.status,
      final_gate_summary: g.summary,
      blocking_checks: g.blockingChecks,
      review_checks: g.reviewChecks,
      checks: g.checks,
      snapshot_id: snapshotId,
      manual_merge_only: true,
    },
  };
}

export type ReceiptStatus = 'merged' | 'conflict' | 'failed' | 'aborted';

const RECEIPT_SUMMARY: Record<ReceiptStatus, string> = {
  merged: 'Manual merge completed',
  conflict: 'Manual merge hit conflicts',
  failed: 'Manual merge failed',
  aborted: 'Manual merge aborted',
};

export interface ReceiptForm {
  status: ReceiptStatus;
  mergeCommit: string;
  verificationSummary: string;
  note: string;
}

export function mergeReceiptDraft(g: FinalGate, form: ReceiptForm, decisionId: string | null): Draft {
  const commit = trimmedOrNull(form.mergeCommit);
  const verification = fitOrNull(form.verificationSummary, LIMITS.receipt.verificationSummary);
  return {
    status: form.status,
    decision_id: decisionId,
    merge_commit: commit,
    summary: fitBytes(`${RECEIPT_SUMMARY[form.status]}: ${g.summary}`, LIMITS.receipt.summary),
    verification_summary: verification,
    note: fitOrNull(form.note, LIMITS.receipt.note),
    payload: {
      final_gate_status: g.status,
      final_gate_summary: g.summary,
      blocking_checks: g.blockingChecks,
      review_checks: g.reviewChecks,
      decision_id: decisionId,
      merge_commit: commit,
      verification_summary: verification,
      manual_merge_receipt_only: true,
    },
  };
}

/** The newest snapshot of the Final Gate, by the same rule as every other "latest". */
export function latestGateSnapshot<S extends { id: string; kind: string; created_at_ms: number }>(snapshots: readonly S[]): S | undefined {
  return latest(snapshots.filter((s) => s.kind === 'final_gate_snapshot'));
}

// ---- the guarded physical merge ---------------------------------------------------------------------

export function mergeableWorkers(workers: readonly RegistryWorker[]): RegistryWorker[] {
  return workers.filter((w) => w.status === 'ready' && w.result_doc_received && (w.branch ?? '').startsWith('parallel/'));
}

export type MergeBlock = 'gate' | 'decision' | 'stale-decision' | 'worker';

export interface MergeArming {
  armed: boolean;
  block: MergeBlock | null;
  /** The newest decision of the file: the only one the merge accepts, named in the request. */
  decision: MergeDecision | undefined;
}

/**
 * The first reason that applies blocks; the decision is the newest of the whole file. It approves
 * what was there when it was made: one recorded before `since` (the worker's run was saved, or
 * its last commit) is an earlier mission's approval.
 */
export function mergeArming(g: FinalGate, decisions: readonly MergeDecision[], worker: RegistryWorker | undefined, since = 0): MergeArming {
  const decision = latest(decisions);
  const block: MergeBlock | null =
    g.status !== 'ready-for-human-merge'
      ? 'gate'
      : decision?.status !== 'approved_for_manual_merge'
        ? 'decision'
        : decision.created_at_ms < since
          ? 'stale-decision'
          : worker === undefined || !mergeableWorkers([worker]).length
            ? 'worker'
            : null;
  return { armed: block === null, block, decision };
}

export function mergeRequest(worker: RegistryWorker, decision: MergeDecision): Draft {
  return { worker_id: worker.id, branch_name: worker.branch ?? '', decision_id: decision.id };
}

/** The worker a merged receipt names: the guarded merge writes it into the payload. */
export function mergedWorkerOf(receipt: { status: string; payload: unknown }): string | null {
  if (receipt.status !== 'merged') return null;
  const p = receipt.payload as { worker_id?: unknown } | null;
  return p && typeof p === 'object' && typeof p.worker_id === 'string' && p.worker_id !== '' ? p.worker_id : null;
}

// ---- External Approval and Execution Receipt ---------------------------------------------------------

export interface ApprovalForm {
  status: string;
  actionKind: string;
  riskLevel: string;
  target: string;
  summary: string;
  note: string;
  rollbackPlan: string;
  evidence: string;
}

export function emptyApprovalForm(): ApprovalForm {
  return { status: 'needs_changes', actionKind: 'deploy_release', riskLevel: 'high', target: '', summary: '', note: '', rollbackPlan: '', evidence: '' };
}

export function approvalDraft(f: ApprovalForm): Draft {
  return {
    status: f.status,
    action_kind: f.actionKind,
    target: fitOrNull(f.target, LIMITS.approval.target),
    risk_level: f.riskLevel,
    summary: fitBytes(f.summary.trim(), LIMITS.approval.summary),
    approval_note: fitOrNull(f.note, LIMITS.approval.note),
    rollback_plan: fitOrNull(f.rollbackPlan, LIMITS.approval.rollbackPlan),
    evidence: evidenceOf(f.evidence),
    payload: { record_only: true, execution_receipt_required_after_approval: true, no_external_action_executed_by_mission_control: true },
  };
}

export interface ExecutionForm {
  status: string;
  actionKind: string;
  riskLevel: string;
  target: string;
  approvalId: string;
  providerReceiptId: string;
  summary: string;
  note: string;
  evidence: string;
}

export function emptyExecutionForm(): ExecutionForm {
  return { status: 'blocked', actionKind: 'deploy_release', riskLevel: 'high', target: '', approvalId: '', providerReceiptId: '', summary: '', note: '', evidence: '' };
}

/** "Use Latest Approval": the newest approval's id, kind, risk and target copied into the form. */
export function withApproval(f: ExecutionForm, approval: ExternalApproval): ExecutionForm {
  return { ...f, approvalId: approval.id, actionKind: approval.action_kind, riskLevel: approval.risk_level, target: approval.target ?? '' };
}

export function executionDraft(f: ExecutionForm): Draft {
  const approvalId = trimmedOrNull(f.approvalId);
  return {
    status: f.status,
    action_kind: f.actionKind,
    target: fitOrNull(f.target, LIMITS.execution.target),
    risk_level: f.riskLevel,
    approval_id: approvalId,
    provider_receipt_id: fitOrNull(f.providerReceiptId, LIMITS.execution.providerReceiptId),
    summary: fitBytes(f.summary.trim(), LIMITS.execution.summary),
    execution_note: fitOrNull(f.note, LIMITS.execution.note),
    evidence: evidenceOf(f.evidence),
    payload: { record_only: true, no_provider_call_executed_by_mission_control: true, external_approval_id: approvalId },
  };
}

/** Receipts executed at a risk other than low without an approval id. */
export function needsApproval(receipts: ReadonlyArray<{ status: string; risk_level: string; approval_id: string | null }>): number {
  return receipts.filter((r) => r.status === 'executed' && r.risk_level !== 'low' && (r.approval_id ?? '').trim() === '').length;
}

// ---- Learning Ledger and Human Acceptance --------------------------------------------------------------

export interface LearningForm {
  kind: string;
  status: string;
  source: string;
  runId: string;
  workerId: string;
  summary: string;
  lesson: string;
  followUp: string;
  evidence: string;
  candidateId: string | null;
}

export function emptyLearningForm(): LearningForm {
  return { kind: 'postmortem', status: 'open', source: '', runId: '', workerId: '', summary: '', lesson: '', followUp: '', evidence: '', candidateId: null };
}

/** "Use Draft": the candidate in the form, remembered by its id; nothing is recorded. */
export function formFromCandidate(c: LearningCandidate): LearningForm {
  return {
    kind: c.kind,
    status: 'open',
    source: c.source,
    runId: c.run_id ?? '',
    workerId: c.worker_id ?? '',
    summary: c.summary,
    lesson: c.lesson,
    followUp: c.follow_up ?? '',
    evidence: presetEvidence(c.evidence.join('\n')),
    candidateId: c.id,
  };
}

export function learningDraft(f: LearningForm): Draft {
  return {
    kind: f.kind,
    status: trimmedOrNull(f.status),
    source: fitOrNull(f.source, LIMITS.learning.source),
    run_id: trimmedOrNull(f.runId),
    worker_id: trimmedOrNull(f.workerId),
    summary: fitBytes(f.summary.trim(), LIMITS.learning.summary),
    lesson: fitBytes(f.lesson.trim(), LIMITS.learning.lesson),
    follow_up: fitOrNull(f.followUp, LIMITS.learning.followUp),
    evidence: evidenceOf(f.evidence),
    payload: { record_only: true, no_blog_or_owner_manual_auto_publish: true, learning_candidate_id: f.candidateId },
  };
}

export const ACCEPTANCE_TARGET = 'mission-control-usable-v1';

export interface AcceptanceForm {
  status: string;
  targetId: string;
  summary: string;
  note: string;
  evidence: string;
}

export function acceptancePreset(g: FinalGate): AcceptanceForm {
  const ready = g.status === 'ready-for-human-merge';
  return {
    status: ready ? 'accepted' : 'needs_changes',
    targetId: ACCEPTANCE_TARGET,
    summary: ready ? 'Owner accepts Davedaz Udedizo usable v1 after review.' : 'Owner needs changes before accepting Davedaz Udedizo usable v1.',
    note: '',
    // a blocked gate's checklist runs past the evidence list's 20 items: the form shows it joined
    evidence: presetEvidence(g.checklist),
  };
}

export function acceptanceDraft(g: FinalGate, f: AcceptanceForm): Draft {
  return {
    status: f.status,
    target_kind: 'mission_control_epic',
    target_id: f.targetId.trim() || ACCEPTANCE_TARGET,
    final_gate_status: fitOrNull(g.status, LIMITS.acceptance.finalGateStatus),
    summary: fitBytes(f.summary.trim(), LIMITS.acceptance.summary),
    note: fitOrNull(f.note, LIMITS.acceptance.note),
    evidence: evidenceOf(f.evidence),
    payload: {
      record_only: true,
      no_ship_or_merge_executed_by_mission_control: true,
      final_gate_status: g.status,
      blocking_checks: g.blockingChecks,
      review_checks: g.reviewChecks,
    },
  };
}
