// Reading one worker result document into a result card: task id, title, commit, changed files,
// verification evidence with its statuses, gaps, risk, scope notes, the guardrail and the merge
// readiness. Pure: no file is read and nothing is sent to the back end. The text comes from an
// agent, so every pattern is linear in the line it reads.

import { evaluateResultDocGuardrail, guardrailCategoryLabel, guardrailReportIn, type GuardrailCategory } from '../actions/guardrail';
import type { Lang } from '../i18n/dictionary';
import { msgOf, type Msg } from './msg';
import { redact } from '../text/redaction';
import { commandPolicy, normalizeCommand, type CommandPolicy, policyReasonText } from './commandPolicy';
import {
  cleanItem, docLines, headingOf, normalizeHeading, rawItems, sectionItems, sectionsOf,
  type DocLine, type Section,
} from './docLines';
import { evidenceHash, splitSentences, uniqueCaseless, wholeWords } from './textRules';

export type EvidenceStatus = 'passed' | 'failed' | 'blocked' | 'canceled' | 'running' | 'not-run' | 'unknown';

export interface EvidenceItem {
  id: string;
  taskId: string;
  workerId: string;
  command: string;
  cwd: string | null;
  exitCode: number | null;
  status: EvidenceStatus;
  statusReason: string;
  stdoutExcerpt: string | null;
  timestamp: null;
  source: { kind: 'result-doc'; path: string; section: string; line: number };
  policy: CommandPolicy;
}

export interface TestRun {
  command: string;
  status: EvidenceStatus;
  statusReason: string;
  allowed: boolean;
  policyReason: string;
  excerpt: string | null;
  line: number;
}

export type { GuardrailCategory };

export interface ResultGuardrailFinding {
  id: string;
  category: GuardrailCategory;
  severity: 'error' | 'warning';
  blocking: boolean;
  evidence: string[];
  requiredFix: string;
  /** The document line the finding comes from, when it has one. */
  line: number | null;
}

export interface ResultGuardrail {
  status: 'passed' | 'needs-review' | 'blocked';
  findings: ResultGuardrailFinding[];
  summary: string;
}

export interface ResultCard {
  path: string;
  taskId: string;
  title: string;
  commit: { status: 'found' | 'none' | 'unknown'; hash: string | null };
  changedFiles: string[];
  testsRun: TestRun[];
  evidence: { status: 'pass' | 'fail' | 'unknown'; reason: string; passed: number; failed: number; unknown: number };
  gaps: string[];
  risk: { level: 'high' | 'medium' | 'low' | 'unknown'; items: string[] };
  scopeFindings: { forbiddenTouches: string[]; sharedHubTouches: string[]; notes: string[] };
  guardrail: ResultGuardrail;
  mergeReadiness: { status: 'not-verified' | 'needs-review' | 'ready-for-review'; summary: string; reasons: string[] };
}

// ---- paths ---------------------------------------------------------------------------------

const PATH_FOLDERS = /^(?:apps|packages|docs|scripts|content|landing|logs|old_repo|codex_review|gemini_review|src|lib|include|tests?|cmd|internal)\//;
// the script, web and configuration files, and the sources of the other common languages (a C++,
// Python, Go or Java repository's changed files are paths too)
const PATH_EXTENSION =
  /\.(?:[cm]?(?:jsx?|tsx?)|json|md|rs|toml|sql|css|html|ya?ml|lock|py|go|c|h|cc|cpp|cxx|hh|hpp|hxx|java|kt|kts|swift|m|mm|sh|cmake)$/i;

/** Whether a text looks like a repository path. */
export function looksLikePath(text: string): boolean {
  if (text === '' || text.startsWith('@') || /[\s[\]()]/.test(text)) return false;
  if (text.includes('://') || /^[A-Za-z0-9.-]+:\d+$/.test(text)) return false;
  return PATH_FOLDERS.test(text) || text.startsWith('.') || PATH_EXTENSION.test(text);
}

function pathLikeWord(word: string): string | null {
  const stripped = word.replace(/[),.;]+$/, '');
  if (stripped === '' || stripped.startsWith('@') || /[[\]()`]/.test(stripped) || stripped.includes('://')) return null;
  const folderForm = /^[^/]+(?:\/[^/]+)+$/.test(stripped);
  return folderForm || PATH_EXTENSION.test(stripped) ? stripped : null;
}

function backquoted(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/`([^`]*)`/g)) out.push((m[1] as string).trim());
  return out;
}

/** The paths an item names: backquoted paths, else path-like words, else the path before a remark. */
export function pathsOfItem(item: string): string[] {
  const quoted = backquoted(item).filter(looksLikePath);
  if (quoted.length > 0) return quoted;
  const words = item
    .split(/\s+/)
    .map(pathLikeWord)
    .filter((word): word is string => word !== null);
  if (words.length > 0) return words;
  const cut = /\s--?\s|:\s/.exec(item);
  const head = (cut ? item.slice(0, cut.index) : item).replace(/[*_`]/g, '').trim();
  return looksLikePath(head) ? [head] : [];
}

// ---- the card's parts ----------------------------------------------------------------------

const FILE_HEADINGS = new Set(['files', 'files changed', 'changed files', 'files touched', 'changed paths', 'changed file', 'file']);
const GAP_HEADINGS = new Set([
  'known gap', 'known gaps', 'gap', 'gaps', 'follow-up work', 'follow up work', 'remaining follow-up', 'remaining follow up', 'remaining work',
]);
const RISK_HEADINGS = new Set(['merge risk', 'merge risks', 'risk', 'risks', 'remaining risk', 'remaining risks']);
const NONE_ITEM = /^(?:none|n\/a|no known gaps?|no gaps?)\.?$/i;

function changedFilesOf(sections: readonly Section[]): string[] {
  const paths: string[] = [];
  for (const section of sections) {
    if (!FILE_HEADINGS.has(section.heading)) continue;
    for (const item of rawItems(section)) paths.push(...pathsOfItem(reduceLinkText(item)));
  }
  return uniqueCaseless(paths);
}

function reduceLinkText(text: string): string {
  return text.replace(/\[([^[\]]*)\]\(([^()]*)\)/g, '$1');
}

function listItems(sections: readonly Section[], headings: ReadonlySet<string>): string[] {
  const items: string[] = [];
  for (const section of sections) {
    if (!headings.has(section.heading)) continue;
    for (const item of sectionItems(section)) if (!NONE_ITEM.test(item)) items.push(item);
  }
  return uniqueCaseless(items);
}

const HIGH_RISK = wholeWords(['high', 'red', 'forbidden', 'conflict', 'failed', 'blocker', 'unsafe']);
const MEDIUM_RISK = wholeWords(['medium', 'moderate', 'shared', 'overlap', 'collision', 'possible', 'carefully']);
const LOW_RISK = wholeWords(['low']);

function riskOf(items: string[]): ResultCard['risk'] {
  if (items.length === 0) return { level: 'unknown', items };
  const text = items.join(' ').toLowerCase();
  if (HIGH_RISK.test(text) || text.includes('shared with') || text.includes('merge carefully')) return { level: 'high', items };
  if (MEDIUM_RISK.test(text)) return { level: 'medium', items };
  if (LOW_RISK.test(text)) return { level: 'low', items };
  return { level: 'medium', items };
}

const NOTE_WORDS = /forbidden|owner[ -]lock|not touched/i;
const NEGATED_TOUCH = /(?<![A-Za-z0-9_])(?:no|none|not|never|without)(?![A-Za-z0-9_]).{0,40}?(?<![A-Za-z0-9_])(?:touch|touched|edited|changed|modified)(?![A-Za-z0-9_])/i;
const SHARED_WORDS = /shared|hub|overlap|collision|conflict/i;
const SCOPE_HEADING = /forbidden|shared hub|owner[ -]lock|scope|known exclusion|merge risk|known gap/;

function scopeOf(sections: readonly Section[], changedFiles: readonly string[]): ResultCard['scopeFindings'] {
  const notes: string[] = [];
  const forbidden: string[] = [];
  const shared: string[] = [];
  const resolve = (path: string): string => {
    if (path.includes('/')) return path;
    const matches = changedFiles.filter((file) => file.slice(file.lastIndexOf('/') + 1) === path);
    return matches.length === 1 ? (matches[0] as string) : path;
  };
  for (const section of sections) {
    if (!SCOPE_HEADING.test(section.heading)) continue;
    for (const raw of rawItems(section)) {
      const item = cleanItem(raw);
      if (item === '') continue;
      if (NOTE_WORDS.test(item)) notes.push(item);
      if (/forbidden/i.test(item) && !NEGATED_TOUCH.test(item)) forbidden.push(...pathsOfItem(raw).map(resolve));
      if (SHARED_WORDS.test(item)) {
        notes.push(item);
        shared.push(...pathsOfItem(raw).map(resolve));
      }
    }
  }
  return { forbiddenTouches: uniqueCaseless(forbidden), sharedHubTouches: uniqueCaseless(shared), notes: uniqueCaseless(notes) };
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** The task id a file name or heading gives when none is given: two or three letters and two digits. */
export function taskIdFromDoc(path: string, firstHeading: string | null): string {
  const name = path.slice(path.replace(/\\/g, '/').lastIndexOf('/') + 1);
  const fromName = /^([A-Za-z]{2,3}\d{2})(?=[-_])/.exec(name);
  if (fromName) return (fromName[1] as string).toUpperCase();
  const fromHeading = firstHeading === null ? null : /(?<![A-Za-z0-9])([A-Za-z]{2,3}\d{2})(?![A-Za-z0-9])/.exec(firstHeading);
  return fromHeading ? (fromHeading[1] as string).toUpperCase() : 'UNKNOWN';
}

function titleOf(firstHeading: string | null, taskId: string): string {
  if (firstHeading === null) return taskId;
  const heading = firstHeading.trim();
  const withoutPrefix = heading.replace(/^result\s*[-:]\s*/i, '');
  let title = withoutPrefix;
  if (taskId !== '') {
    title = title.replace(new RegExp(`^${escapeRegExp(taskId)}(?![A-Za-z0-9_])\\s*[-:]?\\s*`, 'i'), '');
  }
  title = title.replace(/\s+result$/i, '').trim();
  if (title !== '') return title;
  return withoutPrefix.trim() !== '' ? withoutPrefix.trim() : heading;
}

const HEX_WORD = /(?<![0-9A-Za-z])[0-9a-fA-F]{7,40}(?![0-9A-Za-z])/;

function commitOf(lines: readonly DocLine[]): ResultCard['commit'] {
  for (const line of lines) {
    if (line.fenced || !/(?<![A-Za-z0-9_])commit(?![A-Za-z0-9_])/i.test(line.text)) continue;
    if (/(?<![A-Za-z0-9_])commit\s*:\s*(?:none|n\/a|no commit)(?![A-Za-z0-9_])/i.test(line.text.replace(/[*_`]/g, ''))) {
      return { status: 'none', hash: null };
    }
    const hex = HEX_WORD.exec(line.text);
    if (hex) return { status: 'found', hash: hex[0] };
  }
  return { status: 'unknown', hash: null };
}

// ---- verification evidence -----------------------------------------------------------------

const VERIFICATION_HEADINGS = new Set([
  'automated verification run', 'verification', 'verification run', 'verification commands', 'tests', 'commands run',
]);
const VERIFICATION_LINE = /^\s*(?:tests?|verification commands?|verification run|verification|commands run)[ \t]*:(.*)$/i;
const VERIFICATION_STOP =
  /^\s*(?:id|commit|files?|changed files?|gaps?|risks?|merge risks?|branch|worktree|status)[ \t]*:/i;

interface VerificationSection {
  title: string;
  /** The body; line numbers count from 1 within it. */
  body: DocLine[];
}

function verificationSectionOf(lines: readonly DocLine[]): VerificationSection | null {
  for (let i = 0; i < lines.length; i += 1) {
    const heading = headingOf(lines[i] as DocLine);
    if (!heading || !VERIFICATION_HEADINGS.has(normalizeHeading(heading.title))) continue;
    const body: DocLine[] = [];
    for (let j = i + 1; j < lines.length && !headingOf(lines[j] as DocLine); j += 1) body.push(lines[j] as DocLine);
    return { title: normalizeHeading(heading.title), body };
  }
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i] as DocLine;
    if (line.fenced) continue;
    const m = VERIFICATION_LINE.exec(line.text);
    if (!m) continue;
    const body: DocLine[] = [{ ...line, text: m[1] as string }];
    for (let j = i + 1; j < lines.length; j += 1) {
      const next = lines[j] as DocLine;
      if (!next.fenced && (VERIFICATION_STOP.test(next.text) || headingOf(next))) break;
      body.push(next);
    }
    return { title: 'tests', body };
  }
  return null;
}

interface FoundCommand {
  command: string;
  excerpt: string;
  line: number;
}

function commandsOf(body: readonly DocLine[]): FoundCommand[] {
  const found: FoundCommand[] = [];
  for (let i = 0; i < body.length; i += 1) {
    const line = body[i] as DocLine;
    if (line.fenced || !/^\s*- /.test(line.text)) continue;
    const item = [line.text];
    let j = i + 1;
    for (; j < body.length; j += 1) {
      const next = (body[j] as DocLine).text;
      if (next.trim() === '' || /^ {2}/.test(next) || /^\t/.test(next)) item.push(next);
      else break;
    }
    const excerpt = item.join('\n');
    for (const quoted of backquoted(line.text)) {
      if (/\s/.test(quoted) || quoted.startsWith('./') || quoted.startsWith('scripts/') || quoted.endsWith('.sh')) {
        found.push({ command: quoted, excerpt, line: i + 1 });
      }
    }
  }
  for (let i = 0; i < body.length; i += 1) {
    const line = body[i] as DocLine;
    if (!line.fence || (i > 0 && (body[i - 1] as DocLine).fenced && !(body[i - 1] as DocLine).fence)) continue;
    const info = line.text.trim().replace(/^(?:```|~~~)/, '').trim().toLowerCase();
    let j = i + 1;
    const block: string[] = [];
    for (; j < body.length && !(body[j] as DocLine).fence; j += 1) block.push((body[j] as DocLine).text);
    const closed = j < body.length;
    if (info === 'bash' || info === 'sh' || info === '') {
      let k = closed ? j + 1 : j;
      while (k < body.length && (body[k] as DocLine).text.trim() === '') k += 1;
      const paragraph: string[] = [];
      for (; k < body.length && (body[k] as DocLine).text.trim() !== '' && !(body[k] as DocLine).fence; k += 1) {
        paragraph.push((body[k] as DocLine).text);
      }
      for (const text of block) {
        const trimmed = text.trim();
        if (trimmed !== '' && !trimmed.startsWith('#')) found.push({ command: text, excerpt: paragraph.join('\n'), line: i + 1 });
      }
    }
    i = closed ? j : body.length;
  }
  return found;
}

/** The number after the last "exit code" or "code" followed by a whole number, else null. */
export function exitCodeOf(excerpt: string): number | null {
  let code: number | null = null;
  for (const m of excerpt.matchAll(/(?<![A-Za-z0-9_])code[ \t]*[:=]?[ \t]*(-?\d+)(?![0-9])/gi)) code = Number(m[1]);
  return code;
}

function storedExcerpt(excerpt: string): string | null {
  const collapsed = excerpt.replace(/[ \t]+/g, ' ').replace(/\n{3,}/g, '\n\n').trim();
  if (collapsed === '') return null;
  return collapsed.length > 600 ? `${collapsed.slice(0, 597)}...` : collapsed;
}

const WORD_BEFORE = '(?<![a-z0-9_])';
const WORD_AFTER = '(?![a-z0-9_])';
const STATUS_WORDS = new RegExp(`${WORD_BEFORE}(passed|passes|pass|failed|fails|failure|blocked|canceled|cancelled|running)${WORD_AFTER}`, 'g');
const PASS_WORD = new RegExp(`${WORD_BEFORE}(?:passed|passes|pass)${WORD_AFTER}`, 'g');
const TEST_COUNT = new RegExp(`${WORD_BEFORE}\\d+ (?:tests?|test files?)${WORD_AFTER}`, 'g');
const NO_OUTPUT = new RegExp(`${WORD_BEFORE}no output${WORD_AFTER}`, 'g');
const ZERO_ERRORS = new RegExp(
  `${WORD_BEFORE}(?:0 failed|0 errors?|no (?:type |whitespace )?errors?(?: were reported)?)${WORD_AFTER}`,
  'g',
);
const ERROR_WORD = new RegExp(`${WORD_BEFORE}(?:failed|fails|failure|error|errors)${WORD_AFTER}`);

function positions(text: string, pattern: RegExp): number[] {
  pattern.lastIndex = 0;
  return Array.from(text.matchAll(pattern), (m) => m.index ?? 0);
}

/** Whether a pass word and a later match of `other` (or the other order, when `either`) share a sentence. */
function passNear(text: string, other: RegExp, either: boolean): boolean {
  for (const sentence of splitSentences(text)) {
    const passes = positions(sentence, PASS_WORD);
    const others = positions(sentence, other);
    if (passes.length === 0 || others.length === 0) continue;
    if ((passes[0] as number) < (others[others.length - 1] as number)) return true;
    if (either && (others[0] as number) < (passes[passes.length - 1] as number)) return true;
  }
  return false;
}

function concreteEvidence(lower: string, command: string, m: Msg): string | null {
  if (/(?<![a-z0-9_])exit code[ \t]*[:=]?[ \t]*0(?![0-9])/.test(lower)) return m('mview.rd.exit0');
  if (/(?<![a-z0-9_])no (?:whitespace errors|errors were reported)(?![a-z0-9_])/.test(lower)) return m('mview.rd.noErrors');
  if (/(?<![a-z0-9_])test result[ \t]*:[ \t]*ok(?![a-z0-9_])/.test(lower)) return m('mview.rd.cargoOk');
  if (/(?<![a-z0-9_])\d+ passed[ \t]*;[ \t]*0 failed(?![a-z0-9_])/.test(lower)) return m('mview.rd.passedZero');
  if (passNear(lower, TEST_COUNT, true)) return m('mview.rd.passedCount');
  if (/(?<![a-z0-9_])(?:0 errors?|no (?:type )?errors?)(?![a-z0-9_])/.test(lower)) return m('mview.rd.zeroErrors');
  if (passNear(lower, NO_OUTPUT, false)) return m('mview.rd.noOutput');
  if (command.toLowerCase().includes('git diff --check') && positions(lower, PASS_WORD).length > 0 && positions(lower, NO_OUTPUT).length > 0) {
    return m('mview.rd.diffCheck');
  }
  return null;
}

function wordAt(text: string, pattern: RegExp): boolean {
  pattern.lastIndex = 0;
  return pattern.test(text);
}

/** The status a result document's excerpt gives one command. */
export function commandStatus(policy: CommandPolicy, excerpt: string, command: string, m: Msg = msgOf()): { status: EvidenceStatus; reason: string } {
  if (!policy.allowed) return { status: 'blocked', reason: m('mview.rd.policyBlocked', { reason: policyReasonText(m, policy.reason) }) };
  const lower = excerpt.toLowerCase();
  const firstNo = /(?<![a-z0-9_])no(?![a-z0-9_])/.exec(lower);
  const runs = positions(lower, /(?<![a-z0-9_])run(?![a-z0-9_])/g);
  if (
    /(?<![a-z0-9_])not run(?![a-z0-9_])/.test(lower) ||
    (firstNo !== null && runs.length > 0 && (runs[runs.length - 1] as number) > firstNo.index) ||
    /(?<![a-z0-9_])skipped(?![a-z0-9_])/.test(lower)
  ) {
    return { status: 'not-run', reason: m('mview.rd.notRun') };
  }
  let last: string | null = null;
  STATUS_WORDS.lastIndex = 0;
  for (const m of lower.matchAll(STATUS_WORDS)) {
    const word = m[1] as string;
    const index = m.index ?? 0;
    if ((word === 'failed' || word === 'fails' || word === 'failure') && /0 +$/.test(lower.slice(Math.max(0, index - 8), index))) continue;
    last = word;
  }
  if (last !== null) {
    if (last === 'failed' || last === 'fails' || last === 'failure') return { status: 'failed', reason: m('mview.rd.failure') };
    if (last === 'canceled' || last === 'cancelled') return { status: 'canceled', reason: m('mview.rd.canceled') };
    if (last === 'blocked') return { status: 'blocked', reason: m('mview.rd.blocked') };
    if (last === 'running') return { status: 'running', reason: m('mview.rd.running') };
    const concrete = concreteEvidence(lower, command, m);
    return concrete !== null
      ? { status: 'passed', reason: concrete }
      : { status: 'unknown', reason: m('mview.rd.vague') };
  }
  const rest = lower.replace(ZERO_ERRORS, ' ');
  if (ERROR_WORD.test(rest)) return { status: 'failed', reason: m('mview.rd.error') };
  const concrete = concreteEvidence(lower, command, m);
  return concrete !== null
    ? { status: 'passed', reason: concrete }
    : { status: 'unknown', reason: m('mview.rd.noStatus') };
}

export interface EvidenceOptions {
  taskId?: string | null;
  workerId?: string | null;
  cwd?: string | null;
  /** The language of the status reasons; English unless given. */
  lang?: Lang;
}

/** The default task and worker ids a document's path gives. */
export function idsFromPath(path: string): { taskId: string; workerId: string } {
  const name = path.slice(path.replace(/\\/g, '/').lastIndexOf('/') + 1).replace(/\.md$/i, '').replace(/-result$/i, '');
  const taskId = name === '' ? 'unknown' : name;
  const m = /^[A-Za-z]+\d+/.exec(name) ?? /^[A-Za-z]+/.exec(name);
  return { taskId, workerId: m ? m[0].toUpperCase() : 'UNKNOWN' };
}

function evidenceOfLines(path: string, lines: readonly DocLine[], options: EvidenceOptions): EvidenceItem[] {
  const defaults = idsFromPath(path);
  const taskId = options.taskId?.trim() ? options.taskId.trim() : defaults.taskId;
  const workerId = options.workerId?.trim() ? options.workerId.trim() : defaults.workerId;
  const section = verificationSectionOf(lines);
  if (!section) return [];
  const items: EvidenceItem[] = [];
  // The commands of one bullet share its excerpt: it is read once, not once per command, so a
  // line packed with commands stays linear.
  const excerpts = new Map<string, { redacted: string; exitCode: number | null; stored: string | null; statuses: Map<string, ReturnType<typeof commandStatus>> }>();
  for (const found of commandsOf(section.body)) {
    const normalized = normalizeCommand(found.command);
    if (normalized === '') continue;
    const policy = commandPolicy(normalized);
    const command = redact(normalized);
    let read = excerpts.get(found.excerpt);
    if (!read) {
      const redacted = redact(found.excerpt).replace(/[ \t]+/g, ' ');
      read = { redacted, exitCode: exitCodeOf(redacted), stored: storedExcerpt(redacted), statuses: new Map() };
      excerpts.set(found.excerpt, read);
    }
    const statusKey = policy.allowed ? `allowed:${command.toLowerCase().includes('git diff --check')}` : `refused:${policy.reason}`;
    let outcome = read.statuses.get(statusKey);
    if (!outcome) {
      outcome = commandStatus(policy, read.redacted, command, msgOf(options.lang));
      read.statuses.set(statusKey, outcome);
    }
    const { status, reason } = outcome;
    items.push({
      id: `verification:${taskId}:${evidenceHash(`${taskId}:${found.line}:${command}`)}`,
      taskId,
      workerId,
      command,
      cwd: options.cwd ?? null,
      exitCode: read.exitCode,
      status,
      statusReason: reason,
      stdoutExcerpt: read.stored,
      timestamp: null,
      source: { kind: 'result-doc', path, section: section.title, line: found.line },
      policy,
    });
  }
  return items;
}

/** The verification evidence of one document: one item per command of its verification section. */
export function extractVerificationEvidence(path: string, text: string, options: EvidenceOptions = {}): EvidenceItem[] {
  return evidenceOfLines(path, docLines(text), options);
}

// ---- the card ------------------------------------------------------------------------------

const INSTALL_COMMAND = /^(?:pnpm|npm|yarn|bun) (?:install|i)(?![A-Za-z0-9_])/i;

function testsRunOf(evidence: readonly EvidenceItem[]): TestRun[] {
  return evidence
    .filter((item) => !INSTALL_COMMAND.test(item.command))
    .map((item) => {
      const lower = (item.stdoutExcerpt ?? '').toLowerCase();
      let status = item.status;
      if (!item.policy.allowed) status = 'blocked';
      else if (status === 'failed' && wordAt(lower, PASS_WORD) && /(?<![0-9])0 failed/.test(lower)) status = 'passed';
      return {
        command: item.command,
        status,
        statusReason: item.statusReason,
        allowed: item.policy.allowed,
        policyReason: item.policy.reason,
        excerpt: item.stdoutExcerpt,
        line: item.source.line,
      };
    });
}

function verdictOf(testsRun: readonly TestRun[], m: Msg): ResultCard['evidence'] {
  const passed = testsRun.filter((t) => t.status === 'passed').length;
  const failed = testsRun.filter((t) => t.status === 'failed' || t.status === 'blocked' || t.status === 'canceled').length;
  const unknown = testsRun.length - passed - failed;
  const counts = { passed, failed, unknown };
  if (testsRun.length === 0) return { status: 'unknown', reason: m('mview.rd.noEvidence'), ...counts };
  if (failed > 0) return { status: 'fail', reason: m('mview.rd.oneFailed'), ...counts };
  if (unknown > 0) return { status: 'unknown', reason: m('mview.rd.oneUnknown'), ...counts };
  return { status: 'pass', reason: m('mview.rd.allPass'), ...counts };
}

// The one result-document guardrail (the action layer's), read from the card's parsed facts and
// shown in the interface language: the report is built in English, whose words its ids hash.
// A refused command's policy reason is the panel's own text, translated here.
function shownEvidence(m: Msg, category: GuardrailCategory, line: string): string {
  if (category !== 'unsafe_command') return line;
  const colon = line.lastIndexOf(': ');
  if (colon < 0) return line;
  const reason = line.slice(colon + 2);
  const shown = policyReasonText(m, reason);
  return shown === reason ? line : `${line.slice(0, colon)}: ${shown}`;
}

function guardrailOf(
  path: string,
  text: string,
  card: Pick<ResultCard, 'taskId' | 'commit' | 'changedFiles' | 'testsRun' | 'evidence' | 'risk'>,
  options: ParseOptions,
): ResultGuardrail {
  const report = evaluateResultDocGuardrail({
    path,
    taskId: card.taskId,
    markdown: text,
    commitStatus: card.commit.status,
    commitHash: card.commit.hash,
    changedFiles: card.changedFiles,
    testsRun: card.testsRun.map((t) => ({
      command: t.command,
      status: t.status,
      sourceLine: t.line,
      policyAllowed: t.allowed,
      policyReason: t.policyReason,
    })),
    evidenceStatus: card.evidence.status,
    riskLevel: card.risk.level,
    ...(options.allowedFilePatterns ? { allowedFilePatterns: options.allowedFilePatterns } : {}),
    ...(options.forbiddenFilePatterns ? { forbiddenFilePatterns: options.forbiddenFilePatterns } : {}),
  });
  const lang = options.lang ?? 'en';
  const m = msgOf(lang);
  const shown = guardrailReportIn(report, lang);
  return {
    status: shown.status,
    summary: shown.summary,
    findings: shown.findings.map((f) => ({
      id: f.id,
      category: f.category,
      severity: f.severity,
      blocking: f.blocking,
      evidence: f.evidence.map((e) => shownEvidence(m, f.category, e)),
      requiredFix: f.required_fix,
      line: f.source.line ?? null,
    })),
  };
}

function mergeReadinessOf(card: Omit<ResultCard, 'mergeReadiness'>, lang: Lang): ResultCard['mergeReadiness'] {
  const m = msgOf(lang);
  const reasons: string[] = [];
  if (card.commit.status === 'none') reasons.push(m('mview.rd.noCommit'));
  if (card.commit.status === 'unknown') reasons.push(m('mview.rd.unknownCommit'));
  if (card.evidence.status !== 'pass') reasons.push(card.evidence.reason);
  if (card.gaps.length > 0) reasons.push(m('mview.rd.gaps'));
  if (card.risk.level === 'high') reasons.push(m('mview.rd.highRisk'));
  if (card.scopeFindings.forbiddenTouches.length > 0) reasons.push(m('mview.rd.forbidden'));
  if (card.scopeFindings.sharedHubTouches.length > 0) reasons.push(m('mview.rd.hub'));
  if (card.guardrail.status === 'blocked') {
    for (const f of card.guardrail.findings) if (f.blocking) reasons.push(m('mview.rd.guardBlocked', { category: guardrailCategoryLabel(f.category, lang), fix: f.requiredFix }));
  } else if (card.guardrail.status === 'needs-review') {
    for (const f of card.guardrail.findings) if (!f.blocking) reasons.push(m('mview.rd.guardReview', { category: guardrailCategoryLabel(f.category, lang), fix: f.requiredFix }));
  }
  if (card.evidence.status === 'unknown') return { status: 'not-verified', summary: m('mview.rd.notVerified'), reasons };
  if (reasons.length > 0) return { status: 'needs-review', summary: m('mview.rd.needsReview'), reasons };
  return {
    status: 'ready-for-review',
    summary: m('mview.rd.ready'),
    reasons,
  };
}

export interface ParseOptions extends EvidenceOptions {
  // the packet's ownership boundary, when the caller knows it (scope-drift findings)
  allowedFilePatterns?: string[];
  forbiddenFilePatterns?: string[];
}

/** Reads one result document into its card, with the evidence list it was built from. */
export function readResultDoc(path: string, text: string, options: ParseOptions = {}): { card: ResultCard; evidence: EvidenceItem[] } {
  const lines = docLines(text);
  const sections = sectionsOf(lines);
  const firstHeading = lines.map((line) => (line.fenced ? null : /^# (.*)$/.exec(line.text))).find((m) => m)?.[1] ?? null;
  const taskId = options.taskId?.trim() ? options.taskId.trim() : taskIdFromDoc(path, firstHeading);
  const evidence = evidenceOfLines(path, lines, options);
  const changedFiles = changedFilesOf(sections);
  const testsRun = testsRunOf(evidence);
  const partial = {
    path,
    taskId,
    title: titleOf(firstHeading, taskId),
    commit: commitOf(lines),
    changedFiles,
    testsRun,
    evidence: verdictOf(testsRun, msgOf(options.lang)),
    gaps: listItems(sections, GAP_HEADINGS),
    risk: riskOf(listItems(sections, RISK_HEADINGS)),
    scopeFindings: scopeOf(sections, changedFiles),
  };
  const guardrail = guardrailOf(path, text, partial, options);
  const withGuardrail = { ...partial, guardrail };
  return { card: { ...withGuardrail, mergeReadiness: mergeReadinessOf(withGuardrail, options.lang ?? 'en') }, evidence };
}

/** The result card of one document. */
export function parseResultDoc(path: string, text: string, options: ParseOptions = {}): ResultCard {
  return readResultDoc(path, text, options).card;
}

