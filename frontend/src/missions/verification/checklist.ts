// The Verification Checklist: the verification evidence parsed from the workers' result
// documents summed up, the runner calls, and the editor's start of a repository's verify script.

import { invoke } from '../../ipc';
import type { ParsedResult } from '../parsedResults';
import type { VerificationRunsFile } from '../records';
import type { VerificationRunRecord, VerifyScriptOffer } from '../types';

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

// The runner's buttons when the back end could not say which checks apply to this repository:
// allowlist entries 8, 7, 2 and 1, in that order. Some of them name another code base's
// packages, so they are only the fallback.
export const RUNNER_COMMANDS = [
  'git diff --check',
  'pnpm --filter corvane typecheck',
  'ctest --test-dir build -L missions',
  'scripts/verify-local.sh',
] as const;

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

export interface VerifyScriptAnswer {
  status: 'exists' | 'created' | 'no-test-command';
  path: string;
  command: string | null;
  content: string | null;
  /** Asked to commit: whether it was, its commit, or git's refusal (the script then stays written). */
  committed?: boolean;
  commit?: string | null;
  commit_error?: string | null;
}

/** The runner's refusal when the repository has no full verification script of its own. */
export function missingVerifyScript(error: string | null): boolean {
  return error !== null && error.includes('repo verification script could not be found');
}

/**
 * Writes scripts/verify-local.sh (never replacing one): `content` as the founder edited it, or
 * without it the back end's own proposal from the detected test command.
 */
export async function createVerifyScript(repoRoot: string | null, call: Call = invoke, content?: string, commit = false): Promise<VerifyScriptAnswer> {
  const args: Record<string, unknown> = content === undefined ? { repoRoot } : { repoRoot, content };
  if (commit) args.commit = true;
  return (await call('parallel_mission_verify_script_create', args)) as VerifyScriptAnswer;
}

export type ScriptSource = 'proposed' | 'example' | 'blank';

// Where a founder starts when the repository gave nothing to go on: a script that stops at the
// first failing command, with no command in it yet.
const BLANK_SCRIPT = '#!/usr/bin/env bash\nset -euo pipefail\n\n';

/** The editor's first text: the proposal, else the language's example, else a bare script. */
export function scriptStart(offer: Pick<VerifyScriptOffer, 'proposed' | 'example'>): { text: string; source: ScriptSource } {
  if (offer.proposed !== null && offer.proposed.trim() !== '') return { text: offer.proposed, source: 'proposed' };
  if (offer.example !== null && offer.example.trim() !== '') return { text: offer.example, source: 'example' };
  return { text: BLANK_SCRIPT, source: 'blank' };
}

/**
 * Whether a script runs anything: a line that is not blank, a comment, a `set` of options or a
 * bare `exit 0`. A script without one would pass every time and stand in for a real check.
 */
export function scriptHasCommand(text: string): boolean {
  return text.split('\n').some((raw) => {
    const line = raw.trim();
    return line !== '' && !line.startsWith('#') && !/^set(\s|$)/.test(line) && !/^(exit(\s+0)?|true|:)\s*;?$/.test(line);
  });
}

// The runner's answer as the run it stored: the answer carries no time, so the time is the saved
// run's of the same id. Without it a later state change could never make a receipt of this
// session stale; an answer whose run is not in the file counts as old as can be.
export function sessionRunOf(result: RunnerResult, runs: readonly VerificationRunRecord[]): VerificationRunRecord {
  const saved = result.receipt_id ? runs.find((r) => r.id === result.receipt_id) : undefined;
  return {
    id: result.receipt_id ?? '',
    command: result.command,
    argv: result.argv,
    cwd: result.cwd,
    status: result.status,
    exit_code: result.exit_code,
    duration_ms: result.duration_ms,
    stdout_tail: result.stdout_tail,
    stderr_tail: result.stderr_tail,
    evidence_markdown: result.evidence_markdown,
    created_at_ms: saved?.created_at_ms ?? 0,
  };
}

// Saved runs, newest first by time (a tie to the later-stored, which the file holds first).
export function savedRunsNewestFirst(runs: readonly VerificationRunRecord[]): VerificationRunRecord[] {
  return runs
    .map((r, i) => ({ r, i }))
    .sort((a, b) => b.r.created_at_ms - a.r.created_at_ms || a.i - b.i)
    .map(({ r }) => r);
}

export function runsOf(file: VerificationRunsFile | null | undefined): VerificationRunRecord[] {
  return file?.runs ?? [];
}

// What the checklist reads of a parsed result.
export function checklistResult(r: ParsedResult): ChecklistResult {
  return {
    taskId: r.card.taskId,
    evidenceStatus: r.card.evidence.status,
    evidence: r.evidence,
    plans: r.plan.commands.map((p) => ({
      command: p.command,
      runnerStatus: p.runnerStatus,
      blockedReasons: p.blockedReasons,
      resultStatus: p.resultStatus,
      evidenceReason: p.matchingEvidence?.statusReason ?? null,
      policyReason: p.policy.reason,
    })),
  };
}
