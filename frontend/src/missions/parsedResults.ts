// From a scan to the panel's parsed results: per worktree with a readable result document its
// card, evidence, verification plan and completion gate report; the rest listed as unreadable.
// The completion gate report decides whether a worker may be marked ready. Nothing here runs a
// command: a plan only says whether and how a command could run inside the worker's worktree.

import { guardrailCategoryLabel } from '../actions/guardrail';
import { hasLocalChanges, statusLinePath } from './buildOutput';
import { commandPolicyOutcome, policyReasonText, normalizeCommand, type CommandPolicy } from './commandPolicy';
import { pathKey, readResultDoc, type EvidenceItem, type EvidenceStatus, type ReadProblem, type ResultCard } from './resultDoc';
import { evidenceHash, uniqueCaseless } from './textRules';
import type { ParallelMissionScan, WorkerWorktreeStatus } from './types';
import type { Lang } from '../i18n/dictionary';
import { msgOf, statusWord, type Msg } from './msg';

// ---- completion gate report ------------------------------------------------------------------

export type Severity = 'P0' | 'P1' | 'P2' | 'P3';

export interface GateFinding {
  kind: string;
  severity: Severity;
  title: string;
  detail: string;
  evidence: string[];
}

export interface GapAssessment {
  gap: string;
  severity: Severity;
  reason: string;
}

export interface CompletionGateReport {
  taskId: string;
  workerId: string;
  status: 'blocked' | 'needs-review' | 'passed';
  canMarkReady: boolean;
  blockers: GateFinding[];
  reviewItems: GateFinding[];
  passedChecks: string[];
  gapAssessments: GapAssessment[];
  missingFiles: string[];
  checkedFiles: string[];
  summary: string;
}

export interface CompletionGateInput {
  /** The language of the findings; English unless given. */
  lang?: Lang;
  taskId: string;
  workerId?: string | null;
  card: ResultCard | null;
  scannerFiles?: readonly string[] | null;
  head?: string | null;
  dirty?: boolean | null;
}

/** Back slashes made "/", a leading "./" removed, trimmed. */
function gatePath(path: string): string {
  return path.replace(/\\/g, '/').replace(/^\.\//, '').trim();
}

function gateFinding(kind: string, severity: Severity, title: string, detail: string, evidence: readonly string[] = []): GateFinding {
  return { kind, severity, title, detail, evidence: uniqueCaseless(evidence.map((e) => e.trim()).filter((e) => e !== '')) };
}

function dedupeFindings(findings: readonly GateFinding[]): GateFinding[] {
  const seen = new Set<string>();
  return findings.filter((f) => {
    const key = `${f.kind}\u0000${f.title}\u0000${f.evidence.join('\u0000')}`.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

const W = (words: string) => `(?<![a-z0-9_])(?:${words})(?![a-z0-9_])`;
// `reason` is the key of the rule's text, looked up in the language of the report.
const GAP_RULES: ReadonlyArray<{ pattern: RegExp; severity: Severity; reason: string }> = [
  {
    pattern: new RegExp(`${W('no|not|without')}.{0,36}?${W('implemented|wired|connected|persisted|run|verified')}`, 'i'),
    severity: 'P0',
    reason: 'mview.gap.notWired',
  },
  {
    pattern: new RegExp(`${W('no|not|without')}.{0,36}?${W('ui|runner|scanner|registry|dispatch|merge|graphstore|persistence|verification')}`, 'i'),
    severity: 'P0',
    reason: 'mview.gap.critical',
  },
  {
    pattern: new RegExp(
      `${W('pending|deferred|future|follow-up|followup|still needs?|requires')}.{0,48}?${W('implementation|wiring|verification|runner|ui|persistence|connector|backend')}`,
      'i',
    ),
    severity: 'P1',
    reason: 'mview.gap.deferred',
  },
  {
    pattern: new RegExp(
      `${W('manual|live|gui|browser|gtk')}.{0,36}?${W('smoke|verification|qa|test')}.{0,24}?${W('not run|pending|missing|requires')}`,
      'i',
    ),
    severity: 'P1',
    reason: 'mview.gap.manual',
  },
  {
    pattern: new RegExp(W('no automated tests?|tests? not run|missing tests?|not covered'), 'i'),
    severity: 'P1',
    reason: 'mview.gap.tests',
  },
  { pattern: new RegExp(W('low|minor|doc|docs|copy|nice-to-have|later'), 'i'), severity: 'P3', reason: 'mview.gap.cleanup' },
];

/** The severity and reason of one gap item: the first rule that matches. */
export function assessGap(gap: string, lang: Lang = 'en'): GapAssessment {
  const m = msgOf(lang);
  for (const rule of GAP_RULES) if (rule.pattern.test(gap)) return { gap, severity: rule.severity, reason: m(rule.reason) };
  return { gap, severity: 'P2', reason: m('mview.pr.gapUnclassified') };
}

export function completionGateReport(input: CompletionGateInput): CompletionGateReport {
  const m = msgOf(input.lang);
  const taskId = input.taskId.trim().toUpperCase();
  const workerId = (input.workerId?.trim() ? input.workerId.trim() : taskId).toLowerCase();
  const card = input.card;
  const head = input.head?.trim() ? input.head.trim() : null;
  const scannerFiles = uniqueCaseless((input.scannerFiles ?? []).map(gatePath).filter((p) => p !== ''));
  const cardFiles = uniqueCaseless((card?.changedFiles ?? []).map(gatePath).filter((p) => p !== ''));
  const blockers: GateFinding[] = [];
  const review: GateFinding[] = [];
  const passed: string[] = [];
  let gapAssessments: GapAssessment[] = [];

  if (!card) {
    blockers.push(gateFinding('missing-result-doc', 'P0', m('mview.pr.noDoc'), m('mview.pr.noDocDetail')));
  } else {
    // where the document could not be read follows the finding it explains, so the worker sees what to fix
    const withProblems = (detail: string, topic: ReadProblem['topic']) =>
      [detail, ...(card.readProblems ?? []).filter((p) => p.topic === topic).map((p) => p.text)].join(' ');
    const commit = card.commit;
    if (commit.status === 'none') {
      blockers.push(gateFinding('missing-commit', 'P0', m('mview.pr.noCommit'), m('mview.pr.noCommitDetail')));
    } else if (commit.status === 'unknown' && head === null) {
      blockers.push(gateFinding('missing-commit', 'P0', m('mview.pr.commitMissing'), withProblems(m('mview.pr.commitMissingDetail'), 'commit')));
    } else if (commit.status === 'unknown') {
      review.push(gateFinding('missing-commit', 'P2', m('mview.pr.commitOmitted'), withProblems(m('mview.pr.commitOmittedDetail'), 'commit'), [head ?? '']));
    } else if (commit.hash && head && !sameCommit(commit.hash, head)) {
      blockers.push(gateFinding('commit-mismatch', 'P0', m('mview.pr.commitMismatch'), m('mview.pr.commitMismatchDetail'), [commit.hash, head]));
    } else {
      passed.push(m('mview.pr.commitOk'));
    }

    if (card.testsRun.length === 0) {
      blockers.push(gateFinding('missing-verification', 'P0', m('mview.pr.noVerify'), withProblems(m('mview.pr.noVerifyDetail'), 'verification')));
    } else if (card.evidence.status === 'fail') {
      blockers.push(gateFinding('failed-verification', 'P0', m('mview.pr.verifyFailed'), withProblems(card.evidence.reason, 'verification'),
        card.testsRun.filter((t) => t.status !== 'passed').map((t) => `${t.command}: ${t.status}`)));
    } else if (card.evidence.status === 'unknown') {
      blockers.push(gateFinding('unknown-verification', 'P1', m('mview.pr.verifyIncomplete'), withProblems(card.evidence.reason, 'verification'),
        card.testsRun.map((t) => `${t.command}: ${t.status}`)));
    } else {
      passed.push(m('mview.pr.verifyOk'));
    }

    if (card.risk.level === 'high') {
      blockers.push(gateFinding('risk', 'P1', m('mview.pr.highRisk'), m('mview.pr.highRiskDetail'), card.risk.items));
    } else if (card.risk.level === 'medium' || card.risk.level === 'unknown') {
      review.push(gateFinding('risk', 'P2', m('mview.pr.riskReview'), m('mview.pr.riskLevel', { level: statusWord(m, card.risk.level) })));
    } else {
      passed.push(m('mview.pr.riskLow'));
    }

    const scope = card.scopeFindings;
    if (scope.forbiddenTouches.length > 0) {
      blockers.push(gateFinding('forbidden-touch', 'P0', m('mview.pr.forbidden'), m('mview.pr.forbiddenDetail'), scope.forbiddenTouches));
    }
    if (scope.sharedHubTouches.length > 0) {
      review.push(gateFinding('shared-hub-review', 'P2', m('mview.pr.hub'), m('mview.pr.hubDetail'), scope.sharedHubTouches));
    }
    if (scope.forbiddenTouches.length === 0 && scope.sharedHubTouches.length === 0) passed.push(m('mview.pr.scopeOk'));

    if (card.guardrail.status === 'passed') {
      passed.push(m('mview.pr.guardOk'));
    } else {
      const target = card.guardrail.status === 'blocked' ? blockers : review;
      for (const f of card.guardrail.findings) {
        target.push(gateFinding('guardrail', f.blocking ? 'P0' : 'P2', m('mview.pr.guard', { category: guardrailCategoryLabel(f.category, input.lang ?? 'en') }), f.requiredFix, f.evidence));
      }
    }
  }

  if (input.dirty) {
    blockers.push(gateFinding('worker-dirty', 'P0', m('mview.pr.dirty'), m('mview.pr.dirtyDetail')));
  } else {
    passed.push(m('mview.pr.clean'));
  }

  const listed = new Set(cardFiles);
  const missingFiles = card ? scannerFiles.filter((file) => !listed.has(file)) : scannerFiles;
  if (missingFiles.length > 0) {
    blockers.push(gateFinding('underreported-files', 'P0', m('mview.pr.underreported'), m('mview.pr.underreportedDetail'), missingFiles));
  } else if (scannerFiles.length > 0 && card) {
    passed.push(m('mview.pr.filesOk'));
  }

  if (card) {
    gapAssessments = card.gaps.map((gap) => assessGap(gap, input.lang));
    for (const gap of gapAssessments) {
      const target = gap.severity === 'P0' || gap.severity === 'P1' ? blockers : review;
      target.push(gateFinding('known-gap', gap.severity, m('mview.pr.gap', { severity: gap.severity }), gap.reason, [gap.gap]));
    }
    if (card.gaps.length === 0) passed.push(m('mview.pr.noGaps'));
  }

  const uniqueBlockers = dedupeFindings(blockers);
  const uniqueReview = dedupeFindings(review);
  const status = uniqueBlockers.length > 0 ? 'blocked' : uniqueReview.length > 0 ? 'needs-review' : 'passed';
  const summary =
    status === 'blocked'
      ? m('mview.pr.blocked', { n: uniqueBlockers.length })
      : status === 'needs-review'
        ? m('mview.pr.review', { n: uniqueReview.length })
        : m('mview.pr.passed');
  return {
    taskId,
    workerId,
    status,
    canMarkReady: status === 'passed',
    blockers: uniqueBlockers,
    reviewItems: uniqueReview,
    passedChecks: Array.from(new Set(passed)),
    gapAssessments,
    missingFiles,
    checkedFiles: scannerFiles.length > 0 ? scannerFiles : cardFiles,
    summary,
  };
}

function sameCommit(hash: string, head: string): boolean {
  const a = hash.toLowerCase();
  const b = head.toLowerCase();
  return a === b || a.startsWith(b) || b.startsWith(a);
}

// ---- verification plans ----------------------------------------------------------------------

export type RunnerStatus = 'ready' | 'blocked';

export interface CommandPlan {
  id: string;
  command: string;
  words: string[];
  cwd: string | null;
  required: boolean;
  runnerStatus: RunnerStatus;
  blockedReasons: string[];
  resultStatus: EvidenceStatus;
  matchingEvidence: EvidenceItem | null;
  expectedEvidence: {
    command: string;
    words: string[];
    cwd: string | null;
    sourceKinds: string[];
    allowedExitCodes: number[];
    passCriterion: string;
  };
  policy: CommandPolicy;
  summary: string;
}

export interface VerificationPlan {
  commands: CommandPlan[];
  totals: {
    required: number;
    ready: number;
    blocked: number;
    passed: number;
    failed: number;
    notRun: number;
    unknown: number;
  };
  resultStatus: EvidenceStatus;
  runnerStatus: RunnerStatus;
  summary: string;
}

export interface PlanInput {
  /** The language of the summaries and reasons; English unless given. */
  lang?: Lang;
  repoRoot: string | null;
  worktreeRoot: string;
  cwd?: string | null;
  taskId?: string | null;
  workerId?: string | null;
  evidence: readonly EvidenceItem[];
  /** The panel confirms no plan; only an explicit confirmation drops the confirmation reason. */
  confirmed?: boolean;
  /** The repository's detected check commands: the runner runs them as given. */
  checkCommands?: readonly string[];
}

/** "." parts dropped, ".." parts remove the previous one; null for a NUL character. */
export function resolvePosix(base: string, target: string): string | null {
  if (base.includes('\u0000') || target.includes('\u0000')) return null;
  const start = target.startsWith('/') ? target : `${base}/${target}`;
  const parts: string[] = [];
  for (const part of start.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return `/${parts.join('/')}`;
}

function within(root: string, path: string): boolean {
  return root === '/' ? true : path === root || path.startsWith(`${root}/`);
}

interface FolderCheck {
  cwd: string | null;
  refusal: string | null;
}

function checkFolders(worktreeRoot: string, cwd: string, words: readonly string[], definitionId: string | null, m: Msg): FolderCheck {
  if (!worktreeRoot.startsWith('/')) return { cwd: null, refusal: m('mview.folder.absolute') };
  const root = resolvePosix('/', worktreeRoot);
  if (root === null) return { cwd: null, refusal: m('mview.folder.absolute') };
  const resolved = resolvePosix(root, cwd);
  if (resolved === null) return { cwd: null, refusal: m('mview.folder.cwd') };
  if (!within(root, resolved)) return { cwd: resolved, refusal: m('mview.folder.cwdOutside') };
  const checks: Array<[string, string]> = [];
  if (words[0] === 'git' && words[1] === '-C' && words[2] !== undefined) checks.push(['git -C target', words[2]]);
  if (definitionId === 'git-diff-no-index-check') {
    for (const path of words.slice(4)) if (path !== '/dev/null') checks.push(['git no-index checked path', path]);
  }
  if (definitionId === 'pnpm-lint' && words[1] === 'exec') for (const path of words.slice(4)) checks.push(['biome checked path', path]);
  if (definitionId === 'cargo-test') {
    const at = words.indexOf('--manifest-path');
    if (at >= 0 && words[at + 1] !== undefined) checks.push(['cargo manifest path', words[at + 1] as string]);
  }
  for (const [label, path] of checks) {
    const target = resolvePosix(resolved, path);
    if (target === null) return { cwd: resolved, refusal: m('mview.folder.pathUnsafe', { label }) };
    if (!within(root, target)) return { cwd: resolved, refusal: m('mview.folder.pathOutside', { label }) };
  }
  if (definitionId === 'repo-verify-script') {
    const script = resolvePosix(resolved, words[0] ?? '');
    if (script !== `${root === '/' ? '' : root}/scripts/verify-local.sh`) {
      return { cwd: resolved, refusal: m('mview.folder.script') };
    }
  }
  return { cwd: resolved, refusal: null };
}

const NO_INDEX_CRITERION =
  'Pass only when runner evidence records status=passed and no whitespace error output; exit 0 or 1 is acceptable for no-index comparisons.';
const DEFAULT_CRITERION = 'Pass only when runner or recorded evidence says status=passed, normally with exitCode=0.';
const NO_PASS_CRITERION = 'No passing evidence is expected for a blocked or unknown command.';

/** The plan of every evidence command (all required), confined to the worker's worktree. */
export function verificationPlan(input: PlanInput): VerificationPlan {
  const m = msgOf(input.lang);
  const seen = new Set<string>();
  const commands: CommandPlan[] = [];
  const cwdRequested = input.cwd ?? input.worktreeRoot;
  const task = input.taskId?.trim() ? input.taskId.trim() : null;
  const worker = input.workerId?.trim() ? input.workerId.trim() : null;
  const byCommand = new Map<string, EvidenceItem[]>();
  for (const item of input.evidence) {
    const key = normalizeCommand(item.command);
    const list = byCommand.get(key);
    if (list) list.push(item);
    else byCommand.set(key, [item]);
  }
  input.evidence.forEach((item, index) => {
    const command = normalizeCommand(item.command);
    const { policy, words } = commandPolicyOutcome(command, true, { checkCommands: input.checkCommands ?? [] });
    const folder = checkFolders(input.worktreeRoot, cwdRequested, words ?? [], policy.definitionId, m);
    const reasons: string[] = [];
    if (!policy.allowed) reasons.push(policyReasonText(m, policy.reason));
    if (policy.allowed && (words === null || words.length === 0)) reasons.push(m('mview.vp.noArgv'));
    if (folder.refusal !== null) reasons.push(folder.refusal);
    if (policy.allowed && policy.executionMode === 'record-only') reasons.push(m('mview.vp.recordOnly'));
    else if (policy.allowed && !input.confirmed) reasons.push(m('mview.vp.confirm'));
    const runnerStatus: RunnerStatus = reasons.length > 0 ? 'blocked' : 'ready';
    const matching = lastMatching(byCommand.get(command) ?? [], task, worker, folder.cwd);
    const resultStatus: EvidenceStatus = matching?.status ?? 'not-run';
    const noIndex = policy.definitionId === 'git-diff-no-index-check';
    const summary =
      resultStatus === 'passed'
        ? m('mview.vp.passed', { command })
        : resultStatus === 'failed'
          ? m('mview.vp.failed', { command })
          : runnerStatus === 'blocked'
            ? m('mview.vp.blocked', { reason: reasons[0] ?? m('mview.vp.notRunnable') })
            : m('mview.vp.ready', { command });
    const id = `verification-plan:${evidenceHash(`${index}:${command}`)}`;
    if (seen.has(id)) return;
    seen.add(id);
    commands.push({
      id,
      command,
      words: words ?? [],
      cwd: folder.cwd,
      required: true,
      runnerStatus,
      blockedReasons: reasons,
      resultStatus,
      matchingEvidence: matching,
      expectedEvidence: {
        command,
        words: words ?? [],
        cwd: folder.cwd,
        sourceKinds: ['runner', 'result-doc', 'manual'],
        allowedExitCodes: policy.definitionId === null ? [] : noIndex ? [0, 1] : [0],
        passCriterion: !policy.allowed ? NO_PASS_CRITERION : noIndex ? NO_INDEX_CRITERION : DEFAULT_CRITERION,
      },
      policy,
      summary,
    });
  });
  const required = commands.filter((c) => c.required);
  const count = (status: EvidenceStatus) => required.filter((c) => c.resultStatus === status).length;
  const totals = {
    required: required.length,
    ready: commands.filter((c) => c.runnerStatus === 'ready').length,
    blocked: commands.filter((c) => c.runnerStatus === 'blocked').length,
    passed: count('passed'),
    failed: count('failed'),
    notRun: count('not-run'),
    unknown: count('unknown'),
  };
  let resultStatus: EvidenceStatus = 'not-run';
  if (required.length > 0) {
    const first = (['failed', 'blocked', 'canceled', 'running', 'unknown'] as const).find((s) => required.some((c) => c.resultStatus === s));
    resultStatus = first ?? (required.every((c) => c.resultStatus === 'passed') ? 'passed' : 'not-run');
  }
  const runnerStatus: RunnerStatus = commands.some((c) => c.runnerStatus === 'blocked') ? 'blocked' : 'ready';
  const firstBlocked = commands.find((c) => c.runnerStatus === 'blocked');
  const summary =
    commands.length === 0
      ? m('mview.vp.none')
      : resultStatus === 'failed'
        ? m('mview.vp.failing')
        : resultStatus === 'passed'
          ? m('mview.vp.allPass')
          : runnerStatus === 'blocked'
            ? m('mview.vp.runnerBlocked', { reason: firstBlocked?.blockedReasons[0] ?? m('mview.vp.reviewRequired') })
            : m('mview.vp.planned');
  return { commands, totals, resultStatus, runnerStatus, summary };
}

function normalizeFolder(path: string | null): string | null {
  return path === null ? null : resolvePosix('/', path);
}

/** The last of the items with the plan's command that also has its task, worker and folder. */
function lastMatching(sameCommand: readonly EvidenceItem[], task: string | null, worker: string | null, cwd: string | null): EvidenceItem | null {
  for (let i = sameCommand.length - 1; i >= 0; i -= 1) {
    const item = sameCommand[i] as EvidenceItem;
    if (task !== null && item.taskId !== task) continue;
    if (worker !== null && item.workerId !== worker) continue;
    if (cwd !== null && item.cwd !== null && normalizeFolder(item.cwd) !== normalizeFolder(cwd)) continue;
    return item;
  }
  return null;
}

// ---- parsing a scan --------------------------------------------------------------------------

export interface ParsedResult {
  worktree: WorkerWorktreeStatus;
  card: ResultCard;
  evidence: EvidenceItem[];
  plan: VerificationPlan;
  gate: CompletionGateReport;
}

export interface UnreadableResult {
  worktree: WorkerWorktreeStatus;
  path: string | null;
  reason: string;
}

export interface ParsedResults {
  results: ParsedResult[];
  unreadable: UnreadableResult[];
}

export interface ReaderOptions {
  /** The repository's detected check commands (`check_commands`), accepted as test evidence. */
  checkCommands?: readonly string[];
}

/**
 * Whether a worktree holds work that is not committed. Untracked build output (caches, installed
 * packages, build folders) is none, and neither is the document given as `ownDoc`: the worker's
 * result document, which names the commit it describes and so is written after it. A worktree
 * marked dirty whose status lines name no path stays dirty: nothing shows what it holds.
 */
export function isWorktreeDirty(worktree: Pick<WorkerWorktreeStatus, 'dirty' | 'status_lines'>, ownDoc: string | null = null): boolean {
  if (!worktree.dirty) return false;
  const named = worktree.status_lines.filter((line) => statusLinePath(line) !== null);
  if (named.length === 0) return true;
  if (ownDoc === null) return hasLocalChanges(worktree);
  return hasLocalChanges({ dirty: true, status_lines: named.filter((line) => pathKey(statusLinePath(line) as string) !== ownDoc) });
}

/** The worktree-relative path of the worker's own result document, or null. */
function ownResultDoc(worktree: WorkerWorktreeStatus): string | null {
  const path = worktree.result_doc.path;
  if (!path) return null;
  const root = `${worktree.path.replace(/\/+$/, '')}/`;
  return pathKey(path.startsWith(root) ? path.slice(root.length) : path);
}

/**
 * The worker's changed files: what it committed on its branch since its base, in any folder and
 * with any extension. Uncommitted files are the dirty check's, and the result document does not
 * have to list itself.
 */
export function workerChangedFiles(worktree: WorkerWorktreeStatus): string[] {
  const own = ownResultDoc(worktree);
  return worktree.changed_files
    .filter((file) => file.source.includes('branch'))
    .map((file) => file.path)
    .filter((path) => pathKey(path) !== own);
}

/** One parsed result for a worktree with a readable result document. */
export function parseWorktreeResult(
  worktree: WorkerWorktreeStatus,
  repoRoot: string | null,
  lang: Lang = 'en',
  options: ReaderOptions = {},
): ParsedResult | UnreadableResult | null {
  const m = msgOf(lang);
  const doc = worktree.result_doc;
  if (!doc.present) return null;
  const text = doc.markdown ?? '';
  if (text.trim() === '') {
    return { worktree, path: doc.path, reason: doc.read_error ?? m('mview.pr.noContent') };
  }
  try {
    const taskId = worktree.id.toUpperCase();
    const path = doc.path ?? `${worktree.id}-result.md`;
    const checkCommands = options.checkCommands ?? [];
    const changedFiles = workerChangedFiles(worktree);
    const { card, evidence } = readResultDoc(path, text, { taskId, workerId: worktree.id, cwd: worktree.path, lang, checkCommands, changedFiles });
    const plan = verificationPlan({
      repoRoot,
      worktreeRoot: worktree.path,
      cwd: worktree.path,
      taskId,
      workerId: worktree.id,
      evidence,
      lang,
      checkCommands,
    });
    const gate = completionGateReport({
      lang,
      taskId,
      workerId: worktree.id,
      card,
      scannerFiles: changedFiles,
      head: worktree.head,
      dirty: isWorktreeDirty(worktree, ownResultDoc(worktree)),
    });
    return { worktree, card, evidence, plan, gate };
  } catch (error) {
    return { worktree, path: doc.path, reason: m('mview.pr.parserFailed', { error: error instanceof Error ? error.message : String(error) }) };
  }
}

/** Every worktree of the scan in scan order (the panel passes only the parallel workers). */
export function parseScanResults(
  scan: ParallelMissionScan | null,
  worktrees?: readonly WorkerWorktreeStatus[],
  lang: Lang = 'en',
  options: ReaderOptions = {},
): ParsedResults {
  const out: ParsedResults = { results: [], unreadable: [] };
  if (!scan) return out;
  for (const worktree of worktrees ?? scan.worktrees) {
    const parsed = parseWorktreeResult(worktree, scan.repo_root, lang, options);
    if (parsed === null) continue;
    if ('card' in parsed) out.results.push(parsed);
    else out.unreadable.push(parsed);
  }
  return out;
}
