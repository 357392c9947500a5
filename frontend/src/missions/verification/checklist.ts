// The Verification Checklist: the verification evidence parsed from the workers' result
// documents summed up, and the four repository checks the back end's runner may run.

import { invoke } from '../../ipc';
import { latest, type VerificationRun, type VerificationRunsFile } from '../records';

// What the checklist reads of one parsed result.
export interface ChecklistEvidence {
  command: string;
  status: string;
  statusReason: string;
}
export interface ChecklistPlan {
  command: string;
  runnerStatus: string; // "ready" or "blocked"
  blockedReasons: readonly string[];
  resultStatus: string;
  evidenceReason: string | null; // the matching evidence's status reason
  policyReason: string;
}
export interface ChecklistResult {
  taskId: string;
  evidenceStatus: string; // the card's evidence verdict
  evidence: readonly ChecklistEvidence[];
  plans: readonly ChecklistPlan[];
}

export type ChecklistStatus = 'empty' | 'unknown' | 'fail' | 'pass';

export interface VerificationChecklist {
  status: ChecklistStatus;
  total: number;
  passed: number;
  failed: number;
  unknown: number;
  runnerBlocked: number;
  withoutEvidence: number;
  missingEvidence: string[];
  failedDetails: string[];
  unknownDetails: string[];
  blockedPlans: string[];
}

const FAILED = new Set(['failed', 'blocked', 'canceled']);

export function verificationChecklist(results: readonly ChecklistResult[]): VerificationChecklist {
  const all = results.flatMap((r) => r.evidence.map((e) => ({ r, e })));
  const failed = all.filter(({ e }) => FAILED.has(e.status));
  const passed = all.filter(({ e }) => e.status === 'passed');
  const unknown = all.filter(({ e }) => !FAILED.has(e.status) && e.status !== 'passed');
  const bare = results.filter((r) => r.evidence.length === 0);
  const detail = ({ r, e }: { r: ChecklistResult; e: ChecklistEvidence }) =>
    `${r.taskId}: ${e.command} - ${e.statusReason || e.status}`;
  const status: ChecklistStatus =
    all.length === 0 && results.length === 0
      ? 'empty'
      : all.length === 0
        ? 'unknown'
        : failed.length > 0
          ? 'fail'
          : unknown.length > 0 || bare.length > 0
            ? 'unknown'
            : 'pass';
  const blockedPlans = results.flatMap((r) =>
    r.plans.filter((p) => p.runnerStatus === 'blocked').map((p) => `${r.taskId}: ${p.command} - ${p.blockedReasons.join('; ')}`),
  );
  return {
    status,
    total: all.length,
    passed: passed.length,
    failed: failed.length,
    unknown: unknown.length,
    runnerBlocked: blockedPlans.length,
    withoutEvidence: bare.length,
    missingEvidence: bare.map((r) => r.taskId),
    failedDetails: failed.map(detail),
    unknownDetails: unknown.map(detail),
    blockedPlans,
  };
}

// The runner's four buttons: allowlist entries 8, 7, 2 and 1 of the back end, in that order.
export const RUNNER_COMMANDS = [
  'git diff --check',
  'pnpm --filter corvane typecheck',
  'ctest --test-dir build -L missions',
  'scripts/verify-local.sh',
] as const;
export const FULL_VERIFY_COMMAND = 'scripts/verify-local.sh';

// `parallel_mission_verification_command_run`'s answer.
export interface RunnerResult {
  status: string;
  message: string;
  receipt_id: string | null;
  state_path: string | null;
  command: string;
  argv: string[];
  cwd: string;
  exit_code: number | null;
  duration_ms: number;
  stdout_tail: string;
  stderr_tail: string;
  evidence_markdown: string;
}

export interface RunnerOutcome {
  result?: RunnerResult;
  error?: string; // the run's error reply
  runs?: VerificationRunsFile;
  runsError?: string; // the re-read's error
}

type Call = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// One explicit run, then the runs file re-read. A failing check is an answer ("failed", its exit
// code and message); only a refused command or a broken state is an error.
export async function runVerification(repoRoot: string | null, command: string, call: Call = invoke): Promise<RunnerOutcome> {
  const out: RunnerOutcome = {};
  try {
    out.result = (await call('parallel_mission_verification_command_run', {
      repoRoot,
      request: { command, cwd: null },
    })) as RunnerResult;
  } catch (e) {
    out.error = String(e);
  }
  try {
    out.runs = (await call('parallel_mission_verification_runs_read', { repoRoot })) as VerificationRunsFile;
  } catch (e) {
    out.runsError = String(e);
  }
  return out;
}

// A receipt as the Final Gate reads it: the runner's answer of this session or a saved run.
export interface RunnerReceipt {
  command: string;
  status: string;
  exitCode: number | null;
  message: string | null;
  receiptId: string | null;
  createdAtMs: number | null;
  fromSaved: boolean;
}

// Saved runs, newest first by time (a tie to the later-stored).
export function savedRunsNewestFirst(runs: readonly VerificationRun[]): VerificationRun[] {
  return runs
    .map((r, i) => ({ r, i }))
    .sort((a, b) => b.r.created_at_ms - a.r.created_at_ms || a.i - b.i)
    .map(({ r }) => r);
}

function fromSaved(run: VerificationRun, message: string): RunnerReceipt {
  return {
    command: run.command,
    status: run.status,
    exitCode: run.exit_code,
    message,
    receiptId: run.id,
    createdAtMs: run.created_at_ms,
    fromSaved: true,
  };
}

// The answer of this session. Its time comes from the saved run of the same id: the answer
// carries none, and without it a later state change could never make it stale.
function fromSession(result: RunnerResult, runs: readonly VerificationRun[]): RunnerReceipt {
  const saved = result.receipt_id ? runs.find((r) => r.id === result.receipt_id) : undefined;
  return {
    command: result.command,
    status: result.status,
    exitCode: result.exit_code,
    message: result.message,
    receiptId: result.receipt_id,
    createdAtMs: saved ? saved.created_at_ms : null,
    fromSaved: false,
  };
}

// The latest runner receipt: this session's answer, else the newest saved run.
export function latestRunnerReceipt(result: RunnerResult | null, runs: readonly VerificationRun[]): RunnerReceipt | null {
  if (result) return fromSession(result, runs);
  const run = latest(runs);
  return run ? fromSaved(run, `saved runner receipt ${run.status} in ${run.duration_ms}ms`) : null;
}

// The latest full-verify receipt: the same, for the command "scripts/verify-local.sh" only.
export function latestFullVerifyReceipt(result: RunnerResult | null, runs: readonly VerificationRun[]): RunnerReceipt | null {
  if (result && result.command === FULL_VERIFY_COMMAND) return fromSession(result, runs);
  const run = latest(runs.filter((r) => r.command === FULL_VERIFY_COMMAND));
  return run ? fromSaved(run, `saved ${run.command} receipt ${run.status} in ${run.duration_ms}ms`) : null;
}

export function runsOf(file: VerificationRunsFile | null | undefined): VerificationRun[] {
  return file?.runs ?? [];
}
