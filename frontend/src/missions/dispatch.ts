// Dispatch plans of saved completion runs (worker id, branch, worktree folder, result document
// path, the git command a captain copies, the worker's prompt) and the expected results that
// match parsed results to those plans. The worktree itself is made only by the guarded back-end
// command; nothing here runs anything.

import { lookup, type Lang } from '../i18n/dictionary';
import type { CompletionGateReport, ParsedResult } from './parsedResults';
import type { CompletionRun, RegistryWorker } from './types';

export const RESULTS_FOLDER = 'docs/parallel-work/2026-06-17-results';
export const MAX_DISPATCH_PACKETS = 12;

export interface DispatchPlan {
  runId: string;
  packetId: string;
  workerId: string;
  title: string;
  branch: string;
  worktreePath: string;
  resultDocPath: string;
  setupCommand: string;
  commandBundle: string;
  copyablePrompt: string;
  warnings: string[];
}

export type ExpectedStatus = 'missing' | 'blocked' | 'needs-review' | 'passed';

export interface ExpectedResult {
  runId: string;
  runTitle: string;
  packetId: string;
  workerId: string;
  title: string;
  resultDocPath: string;
  status: ExpectedStatus;
  matchedTaskId: string | null;
  gateSummary: string;
  nextAction: string;
  resultRequestPrompt: string;
}

/**
 * The form of a result document the panel's reader reads, as the worker is told it: headings,
 * the commit line, one bullet per test command followed by its real output, the candidate
 * status. The document stays out of git (worktree creation lists its path in the repository's
 * local exclude file), so the hash under "## Commit" can be the branch's HEAD itself.
 */
export function resultDocFormatLines(taskId: string): string[] {
  return [
    '- Result doc format (the panel reads these headings):',
    `  # ${taskId} result`,
    '  ## Commit - the commit hash alone on the line under the heading',
    '  ## Changed files - one bullet per changed path, e.g. "- `src/app.py`"',
    '  ## Tests run - each command as a bullet in backquotes, e.g. "- `python3 -m unittest`", followed by its real output, e.g. "Ran 2 tests … OK" or "exit 0"',
    '  ## Gaps - the known gaps, or "None known."',
    '  ## Risk - low, medium or high, and why',
    '  DONE_CANDIDATE or BLOCKED_REQUEST on the last line',
    '- Commit your change; do not commit the result doc (it stays out of git), and write the hash of your last commit (git rev-parse HEAD) under "## Commit".',
  ];
}

/** Lower case, every run of characters other than a-z and 0-9 made "-", "-" trimmed; the fallback when empty. */
export function segment(text: string, fallback: string): string {
  const out = text.trim().toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+/, '').replace(/-+$/, '');
  return out === '' ? fallback : out;
}

/** A text in single quotes for a POSIX shell. */
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

/** The sibling folder of the repository root that holds a worker's worktree. */
export function worktreePathFor(repoRoot: string, workerId: string): string {
  const root = repoRoot.replace(/\/+$/, '');
  const cut = root.lastIndexOf('/');
  const folder = cut <= 0 ? '.' : root.slice(0, cut);
  const name = (cut < 0 ? root : root.slice(cut + 1)) || 'tolvane';
  const leaf = `${name}-${workerId}`;
  return folder === '.' ? leaf : `${folder}/${leaf}`;
}

export function dispatchPlans(run: CompletionRun, repoRoot: string): DispatchPlan[] {
  const runSegment = segment(run.id.trim() !== '' ? run.id : run.title, 'run');
  return run.worker_packets.slice(0, MAX_DISPATCH_PACKETS).map((packet) => {
    const workerId = `${runSegment}-${segment(packet.id, 'worker')}`;
    const titleSegment = segment(packet.title, 'packet');
    const branch = `parallel/${workerId}-${titleSegment}`.slice(0, 96).replace(/-+$/, '');
    const worktreePath = worktreePathFor(repoRoot, workerId);
    const resultDocPath = `${RESULTS_FOLDER}/${workerId}-${titleSegment}-result.md`;
    const setupCommand = `git worktree add -b ${shellQuote(branch)} ${shellQuote(worktreePath)} HEAD`;
    const commandBundle = [
      '# Davedaz Udedizo dispatch plan - manual execution only',
      '# Run this from the canonical repo root after checking main is clean.',
      setupCommand,
      '',
      '# Then open a new Codex/Claude session in the worker worktree:',
      `cd ${shellQuote(worktreePath)}`,
      '',
      '# Required result doc path inside the worker worktree:',
      resultDocPath,
    ].join('\n');
    const warnings = [
      'Davedaz Udedizo does not execute this command or merge the branch automatically.',
      run.human_approval_required
        ? 'This run requires human approval before merge or external side effects.'
        : 'Use the completion gate before merge even when human approval is risk-based.',
      `Scanner currently expects result docs under ${RESULTS_FOLDER}.`,
    ];
    const copyablePrompt = [
      `DAVEDAZ UDEDIZO DISPATCH: ${packet.id} ${packet.title}`,
      '',
      'You are a worker agent in Plorin Davedaz Udedizo.',
      'Do not declare DONE. Submit DONE_CANDIDATE or BLOCKED_REQUEST only.',
      '',
      `Run: ${run.id} - ${run.title}`,
      `Branch: ${branch}`,
      `Worktree: ${worktreePath}`,
      `Required result doc: ${resultDocPath}`,
      '',
      'Original packet:',
      packet.prompt,
      '',
      'Result contract:',
      `- Write or report a result summary at ${resultDocPath}.`,
      '- Include commit hash, changed files, tests with actual output, gaps, and risk.',
      '- If you touch files outside the packet scope, include SCOPE_CHANGE with evidence.',
      '- If blocked, include evidence, attempts, and required external input.',
      ...resultDocFormatLines(packet.id),
    ].join('\n');
    return {
      runId: run.id,
      packetId: packet.id,
      workerId,
      title: packet.title,
      branch,
      worktreePath,
      resultDocPath,
      setupCommand,
      commandBundle,
      copyablePrompt,
      warnings,
    };
  });
}

/** The first parsed result that belongs to a plan (ids, branch or document path, any case). */
export function matchParsedResult(plan: DispatchPlan, results: readonly ParsedResult[]): ParsedResult | null {
  const worker = plan.workerId.toLowerCase();
  const packet = plan.packetId.toLowerCase();
  const branch = plan.branch.toLowerCase();
  const doc = plan.resultDocPath.toLowerCase();
  for (const result of results) {
    const ids = [result.worktree.id.toLowerCase(), result.card.taskId.toLowerCase()];
    if (ids.some((id) => id === worker || id === packet)) return result;
    const resultBranch = (result.worktree.branch ?? '').toLowerCase();
    if (resultBranch !== '' && (resultBranch === branch || resultBranch.includes(worker))) return result;
    const resultDoc = (result.worktree.result_doc.path ?? result.card.path).toLowerCase();
    if (resultDoc !== '' && resultDoc.endsWith(doc)) return result;
  }
  return null;
}

const NEXT_ACTIONS: Record<ExpectedStatus, string> = {
  passed: 'Mark the worker ready only after matching scanner state, then run the integration gate.',
  'needs-review': 'Review captain findings before marking the worker ready.',
  blocked: 'Send a fix packet back to the worker with blockers and required evidence.',
  missing: 'Ask the worker for a DONE_CANDIDATE result at the required result doc path.',
};

/**
 * An expected result's next action in the interface language. The English text stays on the
 * entry because the result request prompt and the reissue record quote it.
 */
export function expectedNextActionText(entry: Pick<ExpectedResult, 'status' | 'nextAction'>, lang: Lang): string {
  if (lang === 'en' || NEXT_ACTIONS[entry.status] !== entry.nextAction) return entry.nextAction;
  return lookup(lang, `mdraft.expected.${entry.status}`);
}

const CLOSED_RUN_STATUSES = new Set(['accepted', 'cancelled']);

function findingLines(findings: CompletionGateReport['blockers']): string[] {
  return findings.length === 0 ? ['- None parsed yet.'] : findings.map((f) => `- ${f.severity} ${f.title}: ${f.detail}`);
}

export interface ExpectedResultsInput {
  runs: readonly CompletionRun[];
  /** The repository root git reports (the scan's or the snapshot's), not the panel's root text. */
  repoRoot: string;
  results: readonly ParsedResult[];
  registryWorkers?: readonly RegistryWorker[];
}

/**
 * One expected result per dispatch plan of every open saved run. Runs that are accepted or
 * cancelled expect nothing more, and a packet whose registry worker is merged counts as passed
 * (its document may already be gone with the worktree).
 */
export function expectedResults(input: ExpectedResultsInput): ExpectedResult[] {
  const merged = new Set(
    (input.registryWorkers ?? []).filter((w) => w.status === 'merged').map((w) => w.id.toLowerCase()),
  );
  const out: ExpectedResult[] = [];
  for (const run of input.runs) {
    if (CLOSED_RUN_STATUSES.has(run.status)) continue;
    for (const plan of dispatchPlans(run, input.repoRoot)) {
      const match = matchParsedResult(plan, input.results);
      const isMerged = merged.has(plan.workerId.toLowerCase());
      const gate = match?.gate ?? null;
      const status: ExpectedStatus = isMerged ? 'passed' : gate ? gate.status : 'missing';
      const gateSummary = isMerged ? 'merged' : gate ? gate.summary : 'No readable result doc or pasted result is matched yet.';
      const resultRequestPrompt = [
        `RESULT REISSUE for ${plan.packetId} ${plan.title}`,
        '',
        'Davedaz Udedizo still needs acceptable evidence for this worker packet.',
        `Worker ID: ${plan.workerId}`,
        `Branch: ${plan.branch}`,
        `Worktree: ${plan.worktreePath}`,
        `Required result doc: ${plan.resultDocPath}`,
        '',
        'Current gate state:',
        gate || isMerged ? `- ${status}: ${gateSummary}` : '- missing: no readable result matched this packet yet.',
        '',
        'Blocking findings:',
        ...findingLines(gate?.blockers ?? []),
        '',
        'Review findings:',
        ...findingLines(gate?.reviewItems ?? []),
        '',
        'Required response:',
        '- STATUS: DONE_CANDIDATE or BLOCKED_REQUEST only.',
        '- Commit hash, exact changed files, verification commands with actual output, gaps, and risk.',
        `- Write or report the result at ${plan.resultDocPath}.`,
        ...resultDocFormatLines(plan.packetId),
      ].join('\n');
      out.push({
        runId: run.id,
        runTitle: run.title,
        packetId: plan.packetId,
        workerId: plan.workerId,
        title: plan.title,
        resultDocPath: plan.resultDocPath,
        status,
        matchedTaskId: match ? match.card.taskId : null,
        gateSummary,
        nextAction: NEXT_ACTIONS[status],
        resultRequestPrompt,
      });
    }
  }
  return out;
}
