// Learning candidates: what went wrong in the current mission, proposed as learning events the
// Learning Ledger can record with one click. An id is a hash of what the candidate was made
// from, so a candidate recorded once is recognised after every reload and not proposed again.

import type { ParsedResult } from '../parsedResults';
import type { ExecutionReceipt, LearningEvent, MergeReceipt, ReviewFinding } from '../records';
import { dedupe, fnv1a64Utf16, shorten } from './text';
import type { Lang } from '../../i18n/dictionary';
import { msgOf, statusWord } from '../msg';

export type LearningKind = 'follow_up' | 'risk' | 'postmortem' | 'pattern';

export interface LearningCandidate {
  id: string;
  kind: LearningKind;
  source: string;
  run_id: string | null;
  worker_id: string | null;
  summary: string;
  lesson: string;
  follow_up: string | null;
  evidence: string[];
  reason: string;
  severity: 'risk' | 'review';
}

// What a parsed result gives: its task and worktree ids, document path, commit, gaps, and its
// completion gate report's status and blockers.
export interface LearningResult {
  taskId: string;
  workerId: string;
  docPath: string | null;
  commitHash: string | null;
  gaps: readonly string[];
  reportStatus: string;
  blockers: ReadonlyArray<{ title: string; detail: string }>;
  /** The blockers' titles in English: a candidate's id must not change with the interface language. */
  blockerIds?: readonly string[];
}

export function learningResultOf(r: ParsedResult, english?: ParsedResult): LearningResult {
  return {
    ...(english ? { blockerIds: english.gate.blockers.map((b) => b.title) } : {}),
    taskId: r.card.taskId,
    workerId: r.worktree.id,
    docPath: r.card.path || null,
    commitHash: r.card.commit.hash,
    gaps: r.card.gaps,
    reportStatus: r.gate.status,
    blockers: r.gate.blockers,
  };
}

export interface LearningGate {
  status: string;
  checks: ReadonlyArray<{ id: string; label: string; status: string; detail: string }>;
}

export interface LearningInputs {
  results: readonly LearningResult[];
  finalGate: LearningGate | null;
  findings: readonly ReviewFinding[];
  mergeReceipts: readonly MergeReceipt[];
  executionReceipts: readonly ExecutionReceipt[];
  learningEvents: readonly LearningEvent[];
}

const SEP = '\u001f';

// "{prefix}-{segment}-{hash}": the segment from `part`, the hash over prefix, part and items.
export function candidateId(prefix: string, part: string, items: readonly string[] = []): string {
  const segment =
    part
      .trim()
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '') || 'candidate';
  return `${prefix}-${segment}-${fnv1a64Utf16([prefix, part, ...items].join(SEP))}`;
}

function key(source: string | null, workerId: string | null, summary: string): string {
  return [source ?? '', workerId ?? '', summary].map((t) => t.trim().toLowerCase()).join(SEP);
}

export function learningCandidates(inp: LearningInputs, lang: Lang = 'en'): LearningCandidate[] {
  const msg = msgOf(lang);
  const out: LearningCandidate[] = [];

  for (const r of inp.results) {
    const evidence = [
      ...(r.docPath ? [msg('mview.lc.docEv', { path: r.docPath })] : []),
      ...(r.commitHash ? [msg('mview.lc.commitEv', { hash: r.commitHash })] : []),
      ...r.gaps.slice(0, 3).map((g) => msg('mview.lc.gapEv', { gap: g })),
      ...r.blockers.slice(0, 3).map((b) => msg('mview.lc.blockerEv', { title: b.title })),
    ];
    if (r.gaps.length > 0)
      out.push({
        id: candidateId('result-gap', r.taskId, r.gaps),
        kind: 'follow_up',
        source: 'result_doc',
        run_id: null,
        worker_id: r.workerId,
        summary: msg('mview.lc.gaps', { id: r.taskId, n: r.gaps.length }),
        lesson: msg('mview.lc.gapsLesson'),
        follow_up: r.gaps[0] ?? null,
        evidence,
        reason: msg('mview.lc.gapsReason'),
        severity: 'review',
      });
    if (r.reportStatus === 'blocked')
      out.push({
        id: candidateId('blocked-result', r.taskId, r.blockerIds ?? r.blockers.map((b) => b.title)),
        kind: 'risk',
        source: 'completion_gate',
        run_id: null,
        worker_id: r.workerId,
        summary: msg('mview.lc.blocked', { id: r.taskId }),
        lesson: msg('mview.lc.blockedLesson'),
        follow_up: r.blockers[0]?.detail ?? null,
        evidence,
        reason: msg('mview.lc.blockedReason'),
        severity: 'risk',
      });
  }

  const gate = inp.finalGate;
  if (gate && gate.status === 'blocked') {
    const blocking = gate.checks.filter((c) => c.status === 'block');
    out.push({
      id: candidateId('final-gate-blocked', gate.status, blocking.map((c) => c.id)),
      kind: 'postmortem',
      source: 'final_gate',
      run_id: null,
      worker_id: null,
      summary: msg('mview.lc.gate', { n: blocking.length }),
      lesson: msg('mview.lc.gateLesson'),
      follow_up: blocking[0]?.detail ?? null,
      evidence: blocking.map((c) => msg('mview.lc.gateEv', { label: c.label, detail: c.detail })),
      reason: msg('mview.lc.gateReason'),
      severity: 'risk',
    });
  }

  for (const f of inp.findings) {
    if (f.status === 'resolved' || f.status === 'waived') continue;
    const p0 = f.severity.toUpperCase().startsWith('P0');
    out.push({
      id: candidateId('review-finding', f.id, f.evidence),
      kind: p0 ? 'risk' : 'pattern',
      source: f.source,
      run_id: f.run_id,
      worker_id: f.worker_id,
      summary: f.title,
      lesson: msg('mview.lc.findingLesson'),
      follow_up: f.detail,
      evidence: [...f.evidence],
      reason: msg('mview.lc.findingReason'),
      severity: p0 ? 'risk' : 'review',
    });
  }

  for (const m of inp.mergeReceipts) {
    if (m.status === 'merged') continue;
    out.push({
      id: candidateId('merge-receipt', m.id, [m.status, m.summary]),
      kind: 'postmortem',
      source: 'merge_receipt',
      run_id: null,
      worker_id: null,
      summary: msg('mview.lc.merge', { status: statusWord(msg, m.status) }),
      lesson: msg('mview.lc.mergeLesson'),
      follow_up: m.note || m.verification_summary || m.summary,
      evidence: [msg('mview.lc.mergeEv', { id: m.id }), m.summary],
      reason: msg('mview.lc.mergeReason'),
      severity: 'risk',
    });
  }

  for (const e of inp.executionReceipts) {
    if (e.status === 'executed' || e.status === 'planned') continue;
    out.push({
      id: candidateId('execution-receipt', e.id, [e.status, e.action_kind, e.summary]),
      kind: 'risk',
      source: 'external_execution',
      run_id: null,
      worker_id: null,
      summary: msg('mview.lc.exec', { kind: e.action_kind, status: statusWord(msg, e.status) }),
      lesson: msg('mview.lc.execLesson'),
      follow_up: e.execution_note || e.summary,
      evidence: [msg('mview.lc.execEv', { id: e.id }), ...e.evidence],
      reason: msg('mview.lc.execReason'),
      severity: e.risk_level === 'low' ? 'review' : 'risk',
    });
  }

  // One candidate per key: later ones add their evidence to the first.
  const byKey = new Map<string, LearningCandidate>();
  const kept: LearningCandidate[] = [];
  for (const c of out) {
    const k = key(c.source, c.worker_id, c.summary);
    const first = byKey.get(k);
    if (first) first.evidence.push(...c.evidence);
    else {
      byKey.set(k, c);
      kept.push(c);
    }
  }
  for (const c of kept) {
    c.evidence = dedupe(c.evidence).slice(0, 8);
    c.summary = shorten(c.summary, 300);
    c.lesson = shorten(c.lesson, 700);
    c.follow_up = c.follow_up === null ? null : shorten(c.follow_up, 700);
  }
  const ordered = [...kept.filter((c) => c.severity === 'risk'), ...kept.filter((c) => c.severity !== 'risk')];

  const recordedIds = new Set<string>();
  const recordedKeys = new Set<string>();
  for (const e of inp.learningEvents) {
    const payload = e.payload as { learning_candidate_id?: unknown } | null;
    if (payload && typeof payload === 'object' && typeof payload.learning_candidate_id === 'string')
      recordedIds.add(payload.learning_candidate_id);
    recordedKeys.add(key(e.source, e.worker_id, e.summary));
  }
  return ordered
    .filter((c) => !recordedIds.has(c.id) && !recordedKeys.has(key(c.source, c.worker_id, c.summary)))
    .slice(0, 12);
}
