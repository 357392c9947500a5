// Mission record files as the read and create commands answer them, and the two rules every
// screen uses on them: which record a create made, and which record is the latest.
//
// A file holds its records newest first, but among records of the same millisecond the order
// says nothing a screen may lean on, so no code takes the first element as "new" or "latest":
// a create names its record in `created_id`, and `latest` compares the times itself.

import { invoke } from '../ipc';
import type { VerificationRunRecord } from './types';

// The five members every record file has, with its records under `K`.
export type RecordFile<K extends string, R> = {
  schema_version: number;
  repo_root: string;
  state_path: string;
  updated_at_ms: number;
} & { [key in K]: R[] };

export type VerificationRunsFile = RecordFile<'runs', VerificationRunRecord>;

export interface WorktreeCleanupReceipt {
  id: string;
  worker_id: string;
  status: string;
  path: string;
  branch: string | null;
  command: string | null;
  summary: string;
  verification_summary: string | null;
  note: string | null;
  payload: unknown;
  created_at_ms: number;
}
export type WorktreeCleanupReceiptsFile = RecordFile<'receipts', WorktreeCleanupReceipt>;

export interface ReviewFinding {
  id: string;
  run_id: string | null;
  worker_id: string | null;
  source: string;
  severity: string;
  status: string;
  title: string;
  detail: string;
  evidence: string[];
  payload: unknown;
  created_at_ms: number;
}
export type ReviewFindingsFile = RecordFile<'findings', ReviewFinding>;

export interface ExecutionReceipt {
  id: string;
  status: string;
  action_kind: string;
  target: string | null;
  risk_level: string;
  approval_id: string | null;
  provider_receipt_id: string | null;
  summary: string;
  execution_note: string | null;
  evidence: string[];
  payload: unknown;
  created_at_ms: number;
}
export type ExecutionReceiptsFile = RecordFile<'receipts', ExecutionReceipt>;

export interface ExternalApproval {
  id: string;
  status: string;
  action_kind: string;
  target: string | null;
  risk_level: string;
  summary: string;
  approval_note: string | null;
  rollback_plan: string | null;
  evidence: string[];
  payload: unknown;
  created_at_ms: number;
}
export type ExternalApprovalsFile = RecordFile<'approvals', ExternalApproval>;

export interface HumanAcceptance {
  id: string;
  status: string;
  target_kind: string;
  target_id: string | null;
  final_gate_status: string | null;
  summary: string;
  note: string | null;
  evidence: string[];
  payload: unknown;
  created_at_ms: number;
}
export type HumanAcceptancesFile = RecordFile<'acceptances', HumanAcceptance>;

export interface MergeDecision {
  id: string;
  status: string;
  final_gate_status: string;
  summary: string;
  note: string | null;
  snapshot_id: string | null;
  payload: unknown;
  created_at_ms: number;
}
export type MergeDecisionsFile = RecordFile<'decisions', MergeDecision>;

export interface MergeReceipt {
  id: string;
  status: string;
  decision_id: string | null;
  merge_commit: string | null;
  summary: string;
  verification_summary: string | null;
  note: string | null;
  payload: unknown;
  created_at_ms: number;
}
export type MergeReceiptsFile = RecordFile<'receipts', MergeReceipt>;

export interface LearningEvent {
  id: string;
  kind: string;
  status: string;
  source: string | null;
  run_id: string | null;
  worker_id: string | null;
  summary: string;
  lesson: string;
  follow_up: string | null;
  evidence: string[];
  payload: unknown;
  created_at_ms: number;
}
export type LearningEventsFile = RecordFile<'events', LearningEvent>;

// The record whose time is the greatest; of several with that time, the one stored later. The
// back end writes a new record in front of the older ones of its millisecond, so among equal
// times the one nearer the front was stored later. Undefined for no records.
export function latest<R>(records: readonly R[] | null | undefined, time: (r: R) => number): R | undefined;
export function latest<R extends { created_at_ms: number }>(records: readonly R[] | null | undefined): R | undefined;
export function latest<R>(
  records: readonly R[] | null | undefined,
  time: (r: R) => number = (r) => (r as { created_at_ms: number }).created_at_ms,
): R | undefined {
  let best: R | undefined;
  for (const r of records ?? []) if (best === undefined || time(r) > time(best)) best = r;
  return best;
}

// What a create command answers: the file as written, and the id of the record it stored.
export interface Created<F> {
  file: F;
  createdId: string;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Splits a create's answer into the file (its five members) and `created_id`. An answer without
// a text `created_id` is a protocol fault, not a record.
export function splitCreated<F>(answer: unknown): Created<F> {
  if (!isObject(answer) || typeof answer.created_id !== 'string' || answer.created_id === '')
    throw 'the record create answered without created_id';
  const { created_id, ...file } = answer;
  return { file: file as F, createdId: created_id };
}

// Runs one record create command (`repoRoot` the panel's root or null) and returns the file as
// written with the new record's id. Rejects with the back end's error text.
export async function createRecord<F>(
  cmd: string,
  repoRoot: string | null,
  draft: Record<string, unknown>,
  call: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = invoke,
): Promise<Created<F>> {
  return splitCreated<F>(await call(cmd, { repoRoot, draft }));
}

// The record of `records` with that id.
export function recordById<R extends { id: string }>(records: readonly R[], id: string): R | undefined {
  return records.find((r) => r.id === id);
}
