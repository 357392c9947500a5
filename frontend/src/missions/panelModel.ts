// The panel's own models: registry workers paired with their worktrees, worker triage, the
// header counters, the Run Flow rail, the Start Here cards, the Canonical main line, the
// live-update line, saved runner receipts and the State Doctor's repair plan. Pure functions of
// the snapshot parts; the components only render them.

import { dispatchPlans } from './dispatch';
import type { CompletionGateReport, ParsedResult } from './parsedResults';
import type { PartValues } from './panelStore';
import { latest } from './records';
import { mergedWorkerOf } from './records/drafts';
import {
  recordsOf, type CompletionRun, type MainWorktreeStatus, type MissionChangedEvent, type ParallelMissionScan, type RecordFile,
  type RegistryWorker, type StateDoctorReport, type VerificationRunRecord, type WorkerWorktreeStatus,
} from './types';
import type { Lang } from '../i18n/dictionary';
import { msgOf, statusWord, type Msg } from './msg';

export type ViewId = 'overview' | 'guide' | 'plan' | 'results' | 'merge' | 'actions' | 'raw' | 'all';
export const VIEW_IDS: readonly ViewId[] = ['overview', 'guide', 'plan', 'results', 'merge', 'actions', 'raw', 'all'];
export const ADVANCED_VIEWS: ReadonlySet<ViewId> = new Set(['raw', 'all']);
/** Views in which the panel scans worktrees on a timer. */
export const SCANNING_VIEWS: ReadonlySet<ViewId> = new Set(['overview', 'raw', 'all']);
/** Views that show nothing parsed from result documents. */
const UNPARSED_VIEWS: ReadonlySet<ViewId> = new Set(['overview', 'raw']);

/** Which heavy models a view needs. */
/** Whether a view parses result documents (and so can judge a worker's completion gate). */
export function viewParsesResults(view: ViewId): boolean {
  return !UNPARSED_VIEWS.has(view);
}

export function viewNeeds(view: ViewId): { parsed: boolean; cleanup: boolean; expected: boolean; finalGate: boolean; bundle: boolean; learning: boolean; guidance: boolean } {
  const all = view === 'all';
  return {
    parsed: !UNPARSED_VIEWS.has(view),
    cleanup: all || ['guide', 'plan', 'merge', 'actions'].includes(view),
    expected: all || ['guide', 'results', 'merge', 'actions'].includes(view),
    finalGate: all || ['guide', 'merge', 'actions'].includes(view),
    bundle: all || ['guide', 'merge'].includes(view),
    learning: all || ['guide', 'actions'].includes(view),
    guidance: all || view === 'guide',
  };
}

// ---- workers ---------------------------------------------------------------------------------

export interface PairedRegistryWorker {
  worker: RegistryWorker;
  worktree: WorkerWorktreeStatus | null;
  observed: boolean;
}

export function parallelWorkers(scan: ParallelMissionScan | null): WorkerWorktreeStatus[] {
  return scan ? scan.worktrees.filter((w) => w.is_parallel_worker) : [];
}

function byId(a: string, b: string): number {
  return a.localeCompare(b);
}

/**
 * Registry workers with the scanned worktree of the same id. The back end gives a worktree it
 * created for a packet the registry id as its scan id, so the id alone pairs them.
 */
export function pairRegistryWorkers(workers: readonly RegistryWorker[], scan: ParallelMissionScan | null): PairedRegistryWorker[] {
  const worktrees = new Map((scan?.worktrees ?? []).map((w) => [w.id, w] as const));
  return [...workers]
    .sort((a, b) => byId(a.id, b.id))
    .map((worker) => {
      const worktree = worktrees.get(worker.id) ?? null;
      return { worker, worktree, observed: worktree !== null };
    });
}

/** Parallel workers whose id is not a registry worker id. */
export function scannerOnlyWorkers(workers: readonly RegistryWorker[], scan: ParallelMissionScan | null): WorkerWorktreeStatus[] {
  const ids = new Set(workers.map((w) => w.id));
  return parallelWorkers(scan).filter((w) => !ids.has(w.id));
}

// ---- triage ----------------------------------------------------------------------------------

export type TriageGroupId = 'active_now' | 'needs_review' | 'ready_to_integrate' | 'recently_integrated' | 'archived';

export const TRIAGE_GROUPS: ReadonlyArray<{ id: TriageGroupId; label: string; explanation: string; open: boolean; limit: number }> = [
  { id: 'active_now', label: 'Active now', explanation: 'Workers that are still being set up, are missing a result, or have dirty scanned changes.', open: true, limit: 6 },
  { id: 'needs_review', label: 'Needs review', explanation: 'Results that need captain review, blockers, or a decision before they can be integrated.', open: true, limit: 6 },
  { id: 'ready_to_integrate', label: 'Ready to integrate', explanation: 'Workers that passed captain review and are ready for manual integration.', open: true, limit: 6 },
  { id: 'recently_integrated', label: 'Recently integrated', explanation: 'Workers already marked merged in the local registry.', open: false, limit: 4 },
  { id: 'archived', label: 'Archived / historical', explanation: 'Old reported records kept for traceability. They are not current work unless reopened.', open: false, limit: 4 },
];

export interface TriageEntry {
  id: string;
  title: string;
  status: string;
  reason: string;
  group: TriageGroupId;
  /** The registry worker, or null for a scanner-only worker. */
  registry: PairedRegistryWorker | null;
  worktree: WorkerWorktreeStatus | null;
}

export interface Triage {
  groups: Record<TriageGroupId, TriageEntry[]>;
  actionCount: number;
  headline: string;
  scannerSeen: number;
  scannerOnly: number;
}

function triageOne(paired: PairedRegistryWorker, merged: ReadonlySet<string>, m: Msg): { group: TriageGroupId; reason: string } {
  const { worker, worktree } = paired;
  const dirty = worktree?.dirty ?? false;
  const hasResult = worker.result_doc_received || (worktree?.result_doc.present ?? false);
  const status = worker.status;
  if (status === 'merged') return { group: 'recently_integrated', reason: m('mview.tri.merged') };
  // The guarded merge leaves the registry as it was; until the panel's follow-up update lands,
  // its receipt is what says the worker is integrated.
  if (merged.has(worker.id.toLowerCase())) return { group: 'recently_integrated', reason: m('mview.tri.mergedReceipt') };
  if (status === 'rejected') return { group: 'archived', reason: m('mview.tri.closed') };
  if (status === 'ready') return { group: 'ready_to_integrate', reason: m('mview.tri.ready') };
  if (status === 'blocked' || status === 'reviewing') {
    return { group: 'needs_review', reason: status === 'blocked' ? m('mview.tri.blocked') : m('mview.tri.review') };
  }
  if (status === 'planned' || status === 'working' || dirty || !hasResult) {
    const reason = !hasResult
      ? m('mview.tri.noResult')
      : dirty
        ? m('mview.tri.dirty')
        : m('mview.tri.status', { status: statusWord(m, status) });
    return { group: 'active_now', reason };
  }
  if (status === 'reported') {
    return { group: 'archived', reason: m('mview.tri.reported') };
  }
  return { group: 'needs_review', reason: m('mview.tri.review') };
}

/**
 * The worker triage. `mergedIds` are the (lower-case) worker ids that a "merged" receipt names:
 * those count as integrated whatever their registry status still says.
 */
export function triageWorkers(
  workers: readonly RegistryWorker[],
  scan: ParallelMissionScan | null,
  lang: Lang = 'en',
  mergedIds: ReadonlySet<string> = new Set(),
): Triage {
  const m = msgOf(lang);
  const groups: Record<TriageGroupId, TriageEntry[]> = {
    active_now: [], needs_review: [], ready_to_integrate: [], recently_integrated: [], archived: [],
  };
  const paired = pairRegistryWorkers(workers, scan);
  for (const entry of paired) {
    const { group, reason } = triageOne(entry, mergedIds, m);
    const title = entry.worker.branch ?? entry.worktree?.branch ?? entry.worker.result_doc_path ?? entry.worker.id;
    groups[group].push({ id: entry.worker.id, title, status: entry.worker.status, reason, group, registry: entry, worktree: entry.worktree });
  }
  const scannerOnly = scannerOnlyWorkers(workers, scan);
  for (const worktree of scannerOnly) {
    groups.active_now.push({
      id: worktree.id,
      title: worktree.branch ?? worktree.result_doc.path ?? worktree.id,
      status: worktree.dirty ? 'dirty scanner-only' : 'scanner-only',
      reason: m('mview.tri.scannerOnly'),
      group: 'active_now',
      registry: null,
      worktree,
    });
  }
  for (const list of Object.values(groups)) list.sort((a, b) => byId(a.id, b.id));
  const a = groups.active_now.length;
  const r = groups.needs_review.length;
  const y = groups.ready_to_integrate.length;
  const actionCount = a + r + y;
  const archived = groups.archived.length;
  const headline =
    actionCount > 0
      ? m('mview.tri.headline', { n: actionCount, a, r, y })
      : archived > 0
        ? m('mview.tri.headlineArchived', { n: archived })
        : m('mview.tri.headlineNone');
  return { groups, actionCount, headline, scannerSeen: paired.filter((p) => p.observed).length, scannerOnly: scannerOnly.length };
}

/** The Current Workers line as a dictionary key and its count; `done` when the newest run is merged. */
export function currentWorkersText(triage: Triage, done = false): { key: string; n: number } {
  if (triage.actionCount > 0) return { key: 'mstart.workers.action', n: triage.actionCount };
  if (done) return { key: 'mstart.workers.done', n: 0 };
  const archived = triage.groups.archived.length;
  if (archived > 0) return { key: archived === 1 ? 'mstart.workers.archivedOne' : 'mstart.workers.archivedMany', n: archived };
  return { key: 'mstart.workers.none', n: 0 };
}

/** The Current Workers line. */
export function currentWorkersLine(triage: Triage): string {
  if (triage.actionCount > 0) return `${triage.actionCount} worker record needs action.`;
  const archived = triage.groups.archived.length;
  if (archived > 0) return `No current worker action. ${archived} historical worker record${archived === 1 ? '' : 's'} kept for traceability.`;
  return 'No current worker action.';
}

// ---- registry card ---------------------------------------------------------------------------

/** The completion gate report of a registry worker: the parsed result whose worker id equals its id, any case. */
export function gateForWorker(id: string, results: readonly ParsedResult[]): CompletionGateReport | null {
  const lower = id.toLowerCase();
  return results.find((r) => r.worktree.id.toLowerCase() === lower)?.gate ?? null;
}

export interface RegistryCardState {
  scan: 'seen' | 'missing';
  head: string;
  result: 'received' | 'open';
  gate: string;
  blocks: number;
  readyBlocked: string | null;
  canMarkReceived: boolean;
  canMoveToReviewing: boolean;
  canMarkReady: boolean;
  markReadyTitle: string;
  canBlock: boolean;
}

export interface RegistryCardOptions {
  /** False in the views that parse no result document: there the gate is unknown, not missing. */
  parsedHere?: boolean;
  lang?: Lang;
}

export function registryCardState(
  paired: PairedRegistryWorker,
  gate: CompletionGateReport | null,
  busy: boolean,
  { parsedHere = true, lang = 'en' }: RegistryCardOptions = {},
): RegistryCardState {
  const m = msgOf(lang);
  const { worker } = paired;
  const head = worker.head ?? paired.worktree?.head ?? null;
  const passed = gate?.status === 'passed';
  // Debug parses nothing: saying "no readable result doc" there sent the captain looking for a
  // document that Read Results reads fine.
  const noGate = parsedHere ? m('mview.card.noDoc') : m('mview.card.readInResults');
  return {
    scan: paired.observed ? 'seen' : 'missing',
    head: head ? head.slice(0, 7) : 'unknown',
    result: worker.result_doc_received ? 'received' : 'open',
    gate: gate?.status ?? (parsedHere ? 'missing' : 'not-read'),
    blocks: gate ? gate.blockers.length : 1,
    // passed, but Mark Ready takes a worker that reported or is in review: say what comes first
    readyBlocked: gate?.canMarkReady
      ? (passed && !['reported', 'reviewing', 'ready', 'merged', 'rejected'].includes(worker.status) ? m('mview.card.reviewFirst') : null)
      : (gate?.summary ?? noGate),
    canMarkReceived: !busy && !worker.result_doc_received,
    canMoveToReviewing: !busy && worker.status !== 'reviewing',
    canMarkReady: !busy && (worker.status === 'reported' || worker.status === 'reviewing') && passed,
    markReadyTitle: passed ? m('mview.card.passed') : (gate?.summary ?? noGate),
    canBlock: !busy && worker.status !== 'merged' && worker.status !== 'rejected',
  };
}

/** "no branch/dirty changes", or "{n} files" and ", {h} hubs". */
export function changesText(worktree: WorkerWorktreeStatus, withPaths = false, lang: Lang = 'en'): string {
  const m = msgOf(lang);
  const files = worktree.changed_files;
  if (files.length === 0) return m('mview.changes.none');
  const hubs = files.filter((f) => f.shared_hub).length;
  let text = m('mview.changes.files', { n: files.length, hubs: hubs > 0 ? m('mview.changes.hubs', { n: hubs }) : '' });
  if (withPaths) text += `: ${files.slice(0, 3).map((f) => f.path).join(', ')}${files.length > 3 ? ' ...' : ''}`;
  return text;
}

/** The state column of the Worker Status Board. */
export function worktreeState(worktree: WorkerWorktreeStatus): string {
  if (!worktree.is_parallel_worker) return 'observed';
  const result = worktree.result_doc.present;
  if (worktree.dirty) return result ? 'dirty/result' : 'dirty';
  return result ? 'result-submitted' : 'running';
}

export function resultDocState(worktree: WorkerWorktreeStatus): string {
  const doc = worktree.result_doc;
  if (!doc.present) return 'missing';
  return doc.markdown && doc.markdown.trim() !== '' ? 'readable' : 'present';
}

// ---- frame -----------------------------------------------------------------------------------

export function statusTone(status: string | null | undefined): 'green' | 'red' | 'amber' | 'muted' {
  switch (status) {
    case 'pass': case 'passed': case 'ready-for-human-merge': return 'green';
    case 'block': case 'blocked': return 'red';
    case 'review': case 'needs-review': case 'missing': return 'amber';
    default: return 'muted';
  }
}

export function collisionTone(risk: string): 'red' | 'orange' | 'blue' {
  const lower = risk.toLowerCase();
  if (lower === 'red' || lower === 'high') return 'red';
  if (lower === 'orange' || lower === 'medium') return 'orange';
  return 'blue';
}

/** "Live update: {kind} · {id} · {time}", or null before the first event. */
export function liveUpdateLine(
  event: MissionChangedEvent | null,
  formatTime: (ms: number) => string,
  lead = 'Live update: ',
  noKind = 'mission-control state changed',
): string | null {
  if (!event) return null;
  const parts = [event.kind && event.kind !== '' ? event.kind : noKind];
  if (event.id) parts.push(event.id);
  if (typeof event.changed_at_ms === 'number') parts.push(formatTime(event.changed_at_ms));
  return `${lead}${parts.join(' · ')}`;
}

/**
 * Whether an event belongs to the panel's repository. The event names git's top level, so it is
 * compared with the root the last snapshot resolved, not with the text the panel was opened with
 * (which may name a subfolder or carry a trailing slash).
 */
export function eventConcernsRepo(event: MissionChangedEvent, resolvedRoot: string | null): boolean {
  if (!event.repo_root) return true;
  if (resolvedRoot === null) return true;
  return trimSlashes(event.repo_root) === trimSlashes(resolvedRoot);
}

function trimSlashes(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}

/** "Canonical main: …" and the box lines (the second to eighth status lines). */
export function canonicalMainLine(main: MainWorktreeStatus): { text: string; attention: boolean; extraLines: string[] } {
  const attention = main.dirty || main.diverged;
  let text = `Canonical main: ${attention ? 'needs attention' : 'clean enough to scan'}`;
  text += ` ${main.path} · ${main.branch ?? 'detached'} · ${main.head ? main.head.slice(0, 7) : 'unknown'}`;
  if (main.ahead !== null || main.behind !== null) text += ` · ahead ${main.ahead ?? '?'} / behind ${main.behind ?? '?'}`;
  return { text, attention, extraLines: main.status_lines.length > 1 ? main.status_lines.slice(1, 8) : [] };
}

// ---- counters, rail and start cards ------------------------------------------------------------

export interface RecordCounts {
  runs: number;
  verificationRuns: number;
  reviewSnapshots: number;
  mergeDecisions: number;
  mergeReceipts: number;
  cleanupReceipts: number;
  reissues: number;
  findings: number;
  approvals: number;
  executions: number;
  learnings: number;
  acceptances: number;
}

export type RailStep = 'plan' | 'results' | 'merge' | 'guide' | 'done';

/** The current step; 'done' once every worker of the newest run is merged (`missionDone`). */
export function currentStep(counts: RecordCounts, readable: number, done = false): RailStep {
  if (done) return 'done';
  if (counts.runs === 0) return 'plan';
  if (readable === 0 && counts.findings === 0) return 'results';
  if (counts.verificationRuns === 0 || counts.acceptances === 0) return 'merge';
  return 'guide';
}

export interface RailButton {
  view: ViewId;
  name: string;
  label: string;
  detail: string;
  // the detail as a dictionary key and the counts it names
  detailKey: string;
  values: Record<string, number>;
  done: boolean;
}

export function runFlow(counts: RecordCounts, readable: number, done = false): { step: RailStep; buttons: RailButton[] } {
  const step = currentStep(counts, readable, done);
  const mark = (done: boolean, current: boolean, name: string) => `${done ? '✓ ' : current ? '→ ' : ''}${name}`;
  const planDone = counts.runs > 0;
  // a merged mission has been through every step, whatever this view parsed
  const resultsDone = done || readable > 0 || counts.findings > 0;
  const gateDone = done || (counts.verificationRuns > 0 && counts.acceptances > 0);
  const buttons: RailButton[] = [
    { view: 'plan', name: 'Plan', label: mark(planDone, step === 'plan', 'Plan'), done: planDone,
      detail: planDone ? `${counts.runs} run saved.` : 'Enter request, draft packets, save run.',
      detailKey: planDone ? 'mstart.rail.planDone' : 'mstart.rail.planNext', values: { n: counts.runs } },
    { view: 'results', name: 'Results', label: mark(resultsDone, step === 'results', 'Results'), done: resultsDone,
      detail: resultsDone ? `${readable} auto-read, ${counts.findings} finding.` : 'Read result docs or use paste fallback.',
      detailKey: resultsDone ? 'mstart.rail.resultsDone' : 'mstart.rail.resultsNext', values: { readable, findings: counts.findings } },
    { view: 'merge', name: 'Gate', label: mark(gateDone, step === 'merge', 'Gate'), done: gateDone,
      detail: counts.acceptances > 0
        ? `${counts.acceptances} acceptance record saved.`
        : counts.verificationRuns > 0 ? 'Record human acceptance after reviewing Final Gate.' : 'Run real verification, then review Final Gate.',
      detailKey: counts.acceptances > 0 ? 'mstart.rail.gateAccepted' : counts.verificationRuns > 0 ? 'mstart.rail.gateVerified' : 'mstart.rail.gateNext',
      values: { n: counts.acceptances } },
    { view: 'guide', name: 'Smoke', label: mark(false, step === 'guide', 'Smoke'), done: false,
      detail: 'Use only when doing the full manual pass.', detailKey: 'mstart.rail.smoke', values: {} },
  ];
  return { step, buttons };
}

export type CardState = 'done' | 'next' | 'locked' | 'reviewed' | 'accepted' | 'guide';

export interface StartCard {
  title: string;
  state: CardState;
  text: string;
  // the text as a dictionary key and its count
  textKey: string;
  n: number;
  button: string;
  view: ViewId;
}

export function startHereCards(counts: RecordCounts, done = false): StartCard[] {
  const card = (title: string, state: CardState, text: string, textKey: string, n: number, button: string, view: ViewId): StartCard => ({ title, state, text, textKey, n, button, view });
  if (done)
    return [
      card('1. Request', 'done', `${counts.runs} controlled run saved.`, 'mstart.card.requestDone', counts.runs, 'Open Plan', 'plan'),
      card('2. Results', 'done', "Every worker's result was read and merged.", 'mstart.card.resultsMerged', 0, 'Open Results', 'results'),
      card('3. Gate', 'done', 'Merged after the Final Gate and a human decision.', 'mstart.card.gateMerged', 0, 'Open Merge', 'merge'),
      card('4. Smoke', 'guide', 'Use the guided checklist when you want a careful manual UI pass.', 'mstart.card.smoke', 0, 'Open Guide', 'guide'),
    ];
  return [
    counts.runs > 0
      ? card('1. Request', 'done', `${counts.runs} controlled run saved.`, 'mstart.card.requestDone', counts.runs, 'Open Plan', 'plan')
      : card('1. Request', 'next', 'Enter the request or use the smoke request, then save packets.', 'mstart.card.requestNext', 0, 'Open Plan', 'plan'),
    counts.findings > 0
      ? card('2. Results', 'reviewed', `${counts.findings} review finding recorded.`, 'mstart.card.resultsReviewed', counts.findings, 'Open Results', 'results')
      : counts.runs > 0
        ? card('2. Results', 'next', 'Harvest worker result docs or use manual paste only as fallback.', 'mstart.card.resultsNext', 0, 'Open Results', 'results')
        : card('2. Results', 'locked', 'Save a run first so Davedaz Udedizo knows what to collect.', 'mstart.card.resultsLocked', 0, 'Open Results', 'results'),
    counts.acceptances > 0
      ? card('3. Gate', 'accepted', `${counts.acceptances} human acceptance record saved.`, 'mstart.card.gateAccepted', counts.acceptances, 'Open Merge', 'merge')
      : counts.verificationRuns > 0
        ? card('3. Gate', 'next', 'Review Final Gate and record human acceptance before claiming done.', 'mstart.card.gateNext', 0, 'Open Merge', 'merge')
        : card('3. Gate', 'locked', 'Run at least one real exit-code check before merge review.', 'mstart.card.gateLocked', 0, 'Open Merge', 'merge'),
    card('4. Smoke', 'guide', 'Use the guided checklist when you want a careful manual UI pass.', 'mstart.card.smoke', 0, 'Open Guide', 'guide'),
  ];
}

// ---- receipts ----------------------------------------------------------------------------------

export const FULL_VERIFY_COMMAND = 'scripts/verify-local.sh';

export interface RunnerReceipt {
  run: VerificationRunRecord;
  message: string;
  fromThisSession: boolean;
}

function newestRun(runs: readonly VerificationRunRecord[], filter: (run: VerificationRunRecord) => boolean): VerificationRunRecord | null {
  return latest(runs.filter(filter)) ?? null;
}

function receiptMessage(run: VerificationRunRecord, label: string): string {
  return `saved ${label} receipt ${run.status === 'passed' ? 'passed' : 'failed'} in ${run.duration_ms}ms`;
}

/** The runner result of this session, else the newest saved run. */
export function latestRunnerReceipt(session: VerificationRunRecord | null, saved: readonly VerificationRunRecord[]): RunnerReceipt | null {
  const run = session ?? newestRun(saved, () => true);
  return run ? { run, message: receiptMessage(run, 'runner'), fromThisSession: run === session } : null;
}

/** The same for the repository's full verification script only. */
export function latestFullVerifyReceipt(session: VerificationRunRecord | null, saved: readonly VerificationRunRecord[]): RunnerReceipt | null {
  const own = session && session.command === FULL_VERIFY_COMMAND ? session : null;
  const run = own ?? newestRun(saved, (r) => r.command === FULL_VERIFY_COMMAND);
  return run ? { run, message: receiptMessage(run, run.command), fromThisSession: run === own } : null;
}

/**
 * What a full-verify receipt must be newer than, each with its label: the newest run's creation
 * (its packets change only then; phase, next actions and notes do not count), the newest worker
 * head commit, the review findings and the cleanup receipts. The registry is left out: Mark
 * Ready, notes, the received flag and every scan refresh rewrite it without changing any code.
 */
export function fullVerifyChangeSources(
  values: Pick<PartValues, 'scan' | 'completion_runs' | 'review_findings' | 'worktree_cleanup_receipts'>,
  lang: Lang = 'en',
): Array<{ label: string; updatedAtMs: number | null }> {
  const m = msgOf(lang);
  const newestRun = latest(recordsOf<CompletionRun>(values.completion_runs));
  const heads = parallelWorkers(values.scan).map((w) => w.head_committed_at_ms ?? 0);
  return [
    { label: m('mview.after.runs'), updatedAtMs: newestRun?.created_at_ms ?? null },
    { label: m('mview.after.workerHead'), updatedAtMs: heads.length > 0 ? Math.max(...heads) : null },
    { label: m('mview.after.findings'), updatedAtMs: changedAt(values.review_findings) },
    { label: m('mview.after.cleanup'), updatedAtMs: changedAt(values.worktree_cleanup_receipts) },
  ];
}

// A file without records changed nothing: the back end reads a missing file as an empty
// envelope stamped with the read time, which would make every full verify look stale.
function changedAt(file: RecordFile | null | undefined): number | null {
  return file && recordsOf(file).length > 0 ? file.updated_at_ms : null;
}

/** The newest change after which a full verification is due, with the label of what changed. */
export function fullVerifyRequiredAfter(parts: ReadonlyArray<{ label: string; updatedAtMs: number | null | undefined }>): { atMs: number; label: string } | null {
  let best: { atMs: number; label: string } | null = null;
  for (const part of parts) {
    const at = part.updatedAtMs ?? 0;
    if (at > 0 && (best === null || at > best.atMs)) best = { atMs: at, label: part.label };
  }
  return best;
}

// ---- merged workers ------------------------------------------------------------------------------

/** The workers (lower-case ids) that a "merged" receipt names. */
export function mergedWorkerIds(file: RecordFile | null | undefined): Set<string> {
  const ids = new Set<string>();
  for (const r of recordsOf(file) as unknown as Array<{ status: string; payload: unknown }>) {
    const id = mergedWorkerOf(r);
    if (id) ids.add(id.toLowerCase());
  }
  return ids;
}

export interface MissionDone {
  runId: string;
  runTitle: string;
}

/**
 * The newest completion run when every one of its dispatch plans has a "merged" receipt for its
 * worker; null otherwise (and for a run without packets, which dispatched nothing).
 */
export function missionDone(runs: readonly CompletionRun[], merged: ReadonlySet<string>): MissionDone | null {
  const run = latest(runs);
  if (!run) return null;
  // Only the worker ids matter here, and they do not depend on the repository's folder.
  const plans = dispatchPlans(run, '');
  if (plans.length === 0 || !plans.every((p) => merged.has(p.workerId.toLowerCase()))) return null;
  return { runId: run.id, runTitle: run.title };
}

/**
 * The completion run a worker was dispatched by: the newest run with a dispatch plan for its id
 * (any case) or its branch; null when none is saved.
 */
export function runIdForWorker(runs: readonly CompletionRun[], worker: Pick<RegistryWorker, 'id' | 'branch'>): string | null {
  const id = worker.id.toLowerCase();
  const newestFirst = [...runs].sort((a, b) => b.created_at_ms - a.created_at_ms);
  for (const run of newestFirst) {
    if (dispatchPlans(run, '').some((p) => p.workerId.toLowerCase() === id || (worker.branch !== null && p.branch === worker.branch))) return run.id;
  }
  return null;
}

// ---- state doctor --------------------------------------------------------------------------------

export function repairPlanText(report: StateDoctorReport): string {
  const checks = report.checks.filter((c) => c.status !== 'pass');
  const candidates = report.repair_candidates;
  return [
    'DAVEDAZ UDEDIZO STATE REPAIR PLAN',
    `Status: ${report.status}`,
    `Repo: ${report.repo_root}`,
    `Checked at: ${report.checked_at_ms}`,
    '',
    'Policy:',
    '- This is a manual repair plan only.',
    '- Davedaz Udedizo does not delete, rewrite, reset, clean, merge, push, or repair files here.',
    '- Preserve a backup before touching any state file.',
    '- After manual repair, rerun State Doctor and scripts/verify-local.sh.',
    '',
    'Blocking / review checks:',
    ...(checks.length === 0
      ? ['- none']
      : checks.map((c) => `- ${c.status.toUpperCase()} ${c.label}: ${c.detail}${c.path ? ` (${c.path})` : ''}`)),
    '',
    'Repair candidates:',
    ...(candidates.length === 0 ? ['- none'] : candidates.map((c) => `- ${c.title}: ${c.detail}${c.path ? ` (${c.path})` : ''}`)),
    '',
    'Required evidence after manual repair:',
    '- State Doctor report after repair.',
    '- scripts/verify-local.sh receipt after repair.',
    '- Captain note describing what was changed and why.',
  ].join('\n');
}

export function doctorCounts(report: StateDoctorReport): { pass: number; review: number; block: number; repairs: number } {
  return {
    pass: report.checks.filter((c) => c.status === 'pass').length,
    review: report.checks.filter((c) => c.status === 'review').length,
    block: report.checks.filter((c) => c.status === 'block').length,
    repairs: report.repair_candidates.length,
  };
}

/** The repository's top folder when a command refused a granted folder inside a larger repository
 * (the back end names the folder to grant), else null. */
export function repoToGrant(error: string): string | null {
  const m = /is not inside a granted project folder: the granted folder .* is inside the repository .*; grant (.+) to run missions$/.exec(error);
  return m ? m[1]! : null;
}
