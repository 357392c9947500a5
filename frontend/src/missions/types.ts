// The shapes the mission commands answer with (snake_case, as the back end writes them). Only
// the fields the panel reads are typed; everything else passes through untouched.

export interface ChangedFile {
  path: string;
  status: string;
  source: string;
  shared_hub: boolean;
}

export interface ResultDocStatus {
  present: boolean;
  path: string | null;
  markdown: string | null;
  read_error: string | null;
  truncated: boolean;
}

export interface MainWorktreeStatus {
  path: string;
  branch: string | null;
  head: string | null;
  dirty: boolean;
  status_lines: string[];
  ahead: number | null;
  behind: number | null;
  diverged: boolean;
}

export interface WorkerWorktreeStatus {
  id: string;
  path: string;
  branch: string | null;
  head: string | null;
  dirty: boolean;
  status_lines: string[];
  changed_files: ChangedFile[];
  result_doc: ResultDocStatus;
  is_parallel_worker: boolean;
  /** Committer time of HEAD in ms since the epoch; null when git could not tell. */
  head_committed_at_ms?: number | null;
}

export interface CollisionRisk {
  path: string;
  workers: string[];
  risk: string;
  reason: string;
}

export interface ParallelMissionScan {
  repo_root: string;
  scanned_at_ms: number;
  main: MainWorktreeStatus;
  worktrees: WorkerWorktreeStatus[];
  collisions: CollisionRisk[];
  warnings: string[];
}

export type RegistryStatus = 'planned' | 'working' | 'reported' | 'reviewing' | 'ready' | 'blocked' | 'merged' | 'rejected' | string;

export interface RegistryWorker {
  id: string;
  branch: string | null;
  path: string | null;
  head: string | null;
  status: RegistryStatus;
  result_doc_path: string | null;
  result_doc_received: boolean;
  verification_summary: string | null;
  captain_note: string | null;
  last_scan_seen_at_ms: number | null;
  created_at_ms: number;
  updated_at_ms: number;
}

export interface RegistryFile {
  schema_version: number;
  repo_root: string;
  registry_path: string;
  workers: RegistryWorker[];
  updated_at_ms: number;
}

export interface RegistryWorkerUpdate {
  status?: string;
  result_doc_received?: boolean;
  captain_note?: string;
}

export interface CompletionWorkerPacket {
  id: string;
  title: string;
  focus: string;
  risk_level: string;
  suggested_files: string[];
  acceptance: string[];
  prompt: string;
}

export interface CompletionRun {
  id: string;
  title: string;
  source_request?: string | null;
  outcome: string;
  risk_level: string;
  status: string;
  current_phase: string;
  required_controls: string[];
  human_approval_required: boolean;
  next_actions: string[];
  captain_note?: string | null;
  worker_packets: CompletionWorkerPacket[];
  created_at_ms: number;
  updated_at_ms: number;
}

export interface VerificationRunRecord {
  id: string;
  command: string;
  argv: string[];
  cwd: string;
  status: string;
  exit_code: number | null;
  duration_ms: number;
  stdout_tail: string;
  stderr_tail: string;
  evidence_markdown: string;
  created_at_ms: number;
}

/** The envelope of one record file: whichever array member it holds. */
export interface RecordFile<T = Record<string, unknown>> {
  schema_version: number;
  repo_root: string;
  state_path: string;
  updated_at_ms: number;
  runs?: T[];
  receipts?: T[];
  snapshots?: T[];
  decisions?: T[];
  findings?: T[];
  events?: T[];
  approvals?: T[];
  acceptances?: T[];
}

export interface StateDoctorCheck {
  id: string;
  label: string;
  status: string;
  detail: string;
  path: string | null;
  destructive: boolean;
}

export interface StateRepairCandidate {
  id: string;
  title: string;
  detail: string;
  path: string | null;
  destructive: boolean;
}

export interface StateDoctorReport {
  repo_root: string;
  checked_at_ms: number;
  status: string;
  checks: StateDoctorCheck[];
  repair_candidates: StateRepairCandidate[];
  copyable_report: string;
}

export interface SnapshotSection<T> {
  value: T | null;
  error: string | null;
}

export const SNAPSHOT_PARTS = [
  'scan', 'registry', 'completion_runs', 'verification_runs', 'review_snapshots', 'merge_decisions', 'merge_receipts',
  'worktree_cleanup_receipts', 'reissue_events', 'review_findings', 'external_approvals', 'execution_receipts',
  'learning_events', 'human_acceptances', 'state_doctor',
] as const;
export type SnapshotPart = (typeof SNAPSHOT_PARTS)[number];

export interface MissionControlSnapshot {
  repo_root: string;
  loaded_at_ms: number;
  scan: SnapshotSection<ParallelMissionScan>;
  registry: SnapshotSection<RegistryFile>;
  completion_runs: SnapshotSection<RecordFile<CompletionRun>>;
  verification_runs: SnapshotSection<RecordFile<VerificationRunRecord>>;
  review_snapshots: SnapshotSection<RecordFile>;
  merge_decisions: SnapshotSection<RecordFile>;
  merge_receipts: SnapshotSection<RecordFile>;
  worktree_cleanup_receipts: SnapshotSection<RecordFile>;
  reissue_events: SnapshotSection<RecordFile>;
  review_findings: SnapshotSection<RecordFile>;
  external_approvals: SnapshotSection<RecordFile>;
  execution_receipts: SnapshotSection<RecordFile>;
  learning_events: SnapshotSection<RecordFile>;
  human_acceptances: SnapshotSection<RecordFile>;
  state_doctor: SnapshotSection<StateDoctorReport>;
}

/** One "Run {command}" button of the Verification Checklist. */
export interface VerificationCommand {
  command: string;
  label: string;
  /** "detected" (the repository's own check), "fixed" (a runner entry that applies here) or "script". */
  kind: string;
  timeout_s: number;
}

export interface VerifyScriptOffer {
  present: boolean;
  path: string;
  language: string | null;
  check_command: string | null;
  /** The script Plorin would write; null when no check command was detected. */
  proposed: string | null;
  /** An example for the repository's language when nothing was detected. */
  example: string | null;
}

/** `parallel_mission_verification_commands`: what the runner offers for this repository. */
export interface VerificationCommands {
  commands: VerificationCommand[];
  check_commands: string[];
  verify_script: VerifyScriptOffer;
}

/** The payload of "mission-control:changed". */
export interface MissionChangedEvent {
  changed_at_ms?: number | null;
  id?: string | null;
  kind?: string | null;
  repo_root?: string | null;
}

/** The records of a record file, whatever its array member is called. */
export function recordsOf<T>(file: RecordFile<T> | null | undefined): T[] {
  if (!file) return [];
  return file.runs ?? file.receipts ?? file.snapshots ?? file.decisions ?? file.findings ?? file.events ?? file.approvals ?? file.acceptances ?? [];
}
