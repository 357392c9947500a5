// Reading one worker result document into a result card: task id, title, commit, changed files,
// verification evidence with its statuses, gaps, risk, scope notes, the guardrail and the merge
// readiness. Pure: no file is read and nothing is sent to the back end. The text comes from an
// agent, so every pattern is linear in the line it reads.

import {
  DEFAULT_GUARDRAIL_LANGUAGE_SETTINGS, evaluateResultDocGuardrail, guardrailCategoryLabel, guardrailReportIn,
  type GuardrailCategory, type GuardrailLanguageSettings,
} from '../actions/guardrail';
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
  /** Where the document could not be read as the panel needs it, each naming the line and the form expected. */
  readProblems: ReadProblem[];
}

export interface ReadProblem {
  topic: 'commit' | 'verification';
  /** The document line (from 1), or null when a whole section or line is missing. */
  line: number | null;
  /** In the interface language. */
  text: string;
}

// ---- paths ---------------------------------------------------------------------------------

const PATH_FOLDERS = /^(?:apps|packages|docs|scripts|content|landing|logs|old_repo|codex_review|gemini_review|src|lib|include|tests?|cmd|internal)\//;
// the script, web and configuration files, and the sources and build files of the other common
// languages (a C++, Python, Go, Ruby or Java repository's changed files are paths too)
const PATH_EXTENSION =
  /\.(?:[cm]?(?:jsx?|tsx?)|json|md|rs|toml|sql|css|s[ac]ss|less|html|ya?ml|lock|py|pyi|go|mod|sum|rb|c|h|cc|cpp|cxx|hh|hpp|hxx|java|kt|kts|gradle|scala|swift|m|mm|cs|php|lua|dart|vue|svelte|sh|bash|zsh|txt|cfg|ini|conf|mk|cmake|xml|proto|csv)$/i;
// build and project files that carry no extension
const BARE_FILE_NAME = /(?:^|\/)(?:Makefile|GNUmakefile|Dockerfile|Containerfile|Gemfile|Rakefile|Procfile|Justfile|Vagrantfile|CODEOWNERS)$/;

/** A path as the worker's changed files are compared: "/" separated, no leading "./", no quotes. */
export function pathKey(path: string): string {
  return path.trim().replace(/^"|"$/g, '').replace(/\\/g, '/').replace(/^\.\//, '').replace(/\/{2,}/g, '/');
}

/** The worker's own changed files (from git), by `pathKey`: whatever they look like, they are paths. */
export type KnownPaths = ReadonlySet<string>;

const NO_KNOWN_PATHS: KnownPaths = new Set();

/** Whether a text looks like a repository path, or is one of the worker's changed files. */
export function looksLikePath(text: string, known: KnownPaths = NO_KNOWN_PATHS): boolean {
  if (text !== '' && known.has(pathKey(text))) return true;
  if (text === '' || text.startsWith('@') || /[\s[\]()]/.test(text)) return false;
  if (text.includes('://') || /^[A-Za-z0-9.-]+:\d+$/.test(text)) return false;
  return PATH_FOLDERS.test(text) || text.startsWith('.') || PATH_EXTENSION.test(text) || BARE_FILE_NAME.test(text);
}

function pathLikeWord(word: string, known: KnownPaths): string | null {
  const stripped = word.replace(/[),.;]+$/, '');
  if (stripped !== '' && known.has(pathKey(stripped))) return stripped;
  if (stripped === '' || stripped.startsWith('@') || /[[\]()`]/.test(stripped) || stripped.includes('://')) return null;
  const folderForm = /^[^/]+(?:\/[^/]+)+$/.test(stripped);
  return folderForm || PATH_EXTENSION.test(stripped) || BARE_FILE_NAME.test(stripped) ? stripped : null;
}

function backquoted(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/`([^`]*)`/g)) out.push((m[1] as string).trim());
  return out;
}

/** The paths an item names: backquoted paths, else path-like words, else the path before a remark. */
export function pathsOfItem(item: string, known: KnownPaths = NO_KNOWN_PATHS): string[] {
  const quoted = backquoted(item).filter((text) => looksLikePath(text, known));
  if (quoted.length > 0) return quoted;
  const words = item
    .split(/\s+/)
    .map((word) => pathLikeWord(word, known))
    .filter((word): word is string => word !== null);
  if (words.length > 0) return words;
  const cut = /\s--?\s|:\s/.exec(item);
  const head = (cut ? item.slice(0, cut.index) : item).replace(/[*_`]/g, '').trim();
  return looksLikePath(head, known) ? [head] : [];
}

// ---- the card's parts ----------------------------------------------------------------------

const FILE_HEADINGS = new Set(['files', 'files changed', 'changed files', 'files touched', 'changed paths', 'changed file', 'file']);
const GAP_HEADINGS = new Set([
  'known gap', 'known gaps', 'gap', 'gaps', 'follow-up work', 'follow up work', 'remaining follow-up', 'remaining follow up', 'remaining work',
]);
const RISK_HEADINGS = new Set(['merge risk', 'merge risks', 'risk', 'risks', 'remaining risk', 'remaining risks']);
// "None", "None known.", "N/A", "Nothing known": an explicit statement that there is nothing to list
const NONE_ITEM = /^(?:none(?: known)?|nothing(?: known)?|n\/a|no known gaps?|no gaps?)\.?$/i;

function changedFilesOf(sections: readonly Section[], known: KnownPaths): string[] {
  const paths: string[] = [];
  for (const section of sections) {
    if (!FILE_HEADINGS.has(section.heading)) continue;
    for (const item of rawItems(section)) paths.push(...pathsOfItem(reduceLinkText(item), known));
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

function scopeOf(sections: readonly Section[], changedFiles: readonly string[], known: KnownPaths): ResultCard['scopeFindings'] {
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
      if (/forbidden/i.test(item) && !NEGATED_TOUCH.test(item)) forbidden.push(...pathsOfItem(raw, known).map(resolve));
      if (SHARED_WORDS.test(item)) {
        notes.push(item);
        shared.push(...pathsOfItem(raw, known).map(resolve));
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
  // "W01 result" leaves "result" once the task id is gone: nothing of a title is left
  title = title.replace(/(?:^|\s+)result$/i, '').trim();
  if (title !== '') return title;
  return withoutPrefix.trim() !== '' ? withoutPrefix.trim() : heading;
}

const HEX_WORD = /(?<![0-9A-Za-z])[0-9a-fA-F]{7,40}(?![0-9A-Za-z])/;
const COMMIT_HEADINGS = new Set(['commit', 'commits', 'commit hash', 'head commit']);
// "Commit:" or "**Commit**" alone on its line: a label whose value is on the next line
const COMMIT_LABEL = /^\s*commit(?: hash)?\s*:?\s*$/i;
const NO_COMMIT = /^(?:none|n\/a|no commit)\.?$/i;

interface CommitReading {
  commit: ResultCard['commit'];
  /** The "Commit" heading or label line whose next line was read, when there was one. */
  heading: DocLine | null;
}

/**
 * The first line that names the commit: a line saying "commit" with "none" or a hash, or the first
 * non-empty line under a "Commit" heading or label, which need not repeat the word.
 */
function commitOf(lines: readonly DocLine[]): CommitReading {
  let heading: DocLine | null = null;
  let awaiting = false;
  for (const line of lines) {
    if (line.fence) continue;
    const title = headingOf(line);
    const plain = line.text.replace(/[*_`]/g, '');
    if (awaiting && !title && plain.trim() !== '') {
      awaiting = false;
      const value = plain.trim().replace(/^[-*]\s+/, '');
      if (NO_COMMIT.test(value)) return { commit: { status: 'none', hash: null }, heading };
      const hex = HEX_WORD.exec(line.text);
      if (hex) return { commit: { status: 'found', hash: hex[0] }, heading };
    }
    if (title) {
      awaiting = COMMIT_HEADINGS.has(normalizeHeading(title.title).replace(/:$/, ''));
      if (awaiting) heading = line;
    } else if (!line.fenced && COMMIT_LABEL.test(plain)) {
      awaiting = true;
      heading = line;
      continue;
    }
    if (line.fenced || !/(?<![A-Za-z0-9_])commit(?![A-Za-z0-9_])/i.test(line.text)) continue;
    if (/(?<![A-Za-z0-9_])commit\s*:\s*(?:none|n\/a|no commit)(?![A-Za-z0-9_])/i.test(plain)) {
      return { commit: { status: 'none', hash: null }, heading };
    }
    const hex = HEX_WORD.exec(line.text);
    if (hex) return { commit: { status: 'found', hash: hex[0] }, heading };
  }
  return { commit: { status: 'unknown', hash: null }, heading };
}

// ---- verification evidence -----------------------------------------------------------------

const VERIFICATION_HEADINGS = new Set([
  'automated verification run', 'verification', 'verification run', 'verification commands', 'tests', 'commands run',
  'tests run', 'test run', 'test results', 'test',
]);
const VERIFICATION_LINE =
  /^\s*(?:tests? run|test results|tests?|verification commands?|verification run|verification|commands run)[ \t]*:(.*)$/i;
const VERIFICATION_STOP =
  /^\s*(?:id|commit|files?|changed files?|gaps?|risks?|merge risks?|branch|worktree|status)[ \t]*:/i;

interface VerificationSection {
  title: string;
  /** The heading or label line. */
  opener: DocLine;
  /** The body; line numbers count from 1 within it. */
  body: DocLine[];
}

function verificationSectionOf(lines: readonly DocLine[]): VerificationSection | null {
  for (let i = 0; i < lines.length; i += 1) {
    const heading = headingOf(lines[i] as DocLine);
    if (!heading || !VERIFICATION_HEADINGS.has(normalizeHeading(heading.title))) continue;
    const body: DocLine[] = [];
    for (let j = i + 1; j < lines.length && !headingOf(lines[j] as DocLine); j += 1) body.push(lines[j] as DocLine);
    return { title: normalizeHeading(heading.title), opener: lines[i] as DocLine, body };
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
    return { title: 'tests', opener: line, body };
  }
  return null;
}

interface FoundCommand {
  command: string;
  excerpt: string;
  /** The bullet's line, or the line its fenced block starts on, in the section body (from 1). */
  line: number;
  /** The command's own line in the whole document, for the reader's notes. */
  docLine: DocLine;
}

// The commands of one bullet or one block share what is read after them: an output block that
// follows is added to every command of the group before it.
interface CommandGroup {
  commands: FoundCommand[];
}

// Single words that are test commands on their own.
const LONE_TEST_COMMANDS = new Set(['pytest', 'ctest', 'py.test']);
// Blocks of printed output, and shell blocks whose commands carry a "$ " prompt when they show output.
const OUTPUT_INFOS = new Set(['text', 'txt', 'output', 'log', 'plaintext']);
const SCRIPT_INFOS = new Set(['bash', 'sh', 'shell', 'zsh']);
const SESSION_INFOS = new Set(['console', 'shell-session', 'sh-session']);
const PROMPT = /^\s*\$ /;

function isBulletCommand(quoted: string, known: ReadonlySet<string>): boolean {
  return (
    /\s/.test(quoted) || quoted.startsWith('./') || quoted.startsWith('scripts/') || quoted.endsWith('.sh') ||
    LONE_TEST_COMMANDS.has(quoted) || known.has(normalizeCommand(quoted))
  );
}

function fenceInfo(line: DocLine): string {
  return (line.text.trim().replace(/^(?:```|~~~)/, '').trim().split(/\s+/)[0] ?? '').toLowerCase();
}

/**
 * The commands of a verification section. Bullets first: each text between backquotes in a
 * bullet's first line that reads as a command, with the whole item as its excerpt. Then fenced
 * blocks: a shell block's lines are commands, or only its "$ " lines when it shows a session
 * (each followed by its output); an unmarked block is a command session only when it has "$ "
 * lines and does not follow a command bullet, else it is output, and output is added to the
 * excerpt of the commands before it.
 */
function commandsOf(body: readonly DocLine[], knownCommands: ReadonlySet<string>): FoundCommand[] {
  const bulletCommands: FoundCommand[] = [];
  const fenceCommands: FoundCommand[] = [];
  let last: CommandGroup | null = null;
  let afterCommandBullet = false;
  const addOutput = (output: string) => {
    if (!last || output.trim() === '') return;
    for (const found of last.commands) found.excerpt = `${found.excerpt}\n${output}`;
  };
  const paragraphAfter = (from: number): string => {
    let k = from;
    while (k < body.length && (body[k] as DocLine).text.trim() === '') k += 1;
    const paragraph: string[] = [];
    for (; k < body.length && (body[k] as DocLine).text.trim() !== '' && !(body[k] as DocLine).fence; k += 1) {
      paragraph.push((body[k] as DocLine).text);
    }
    return paragraph.join('\n');
  };
  let i = 0;
  while (i < body.length) {
    const line = body[i] as DocLine;
    if (line.fence) {
      let j = i + 1;
      while (j < body.length && !(body[j] as DocLine).fence) j += 1;
      const block = body.slice(i + 1, j);
      const next = j < body.length ? j + 1 : body.length;
      const info = fenceInfo(line);
      const prompted = block.some((b) => PROMPT.test(b.text));
      const session = prompted && (SCRIPT_INFOS.has(info) || SESSION_INFOS.has(info) || (info === '' && !afterCommandBullet));
      const script = !prompted && SCRIPT_INFOS.has(info);
      const output = !session && !script && (info === '' || OUTPUT_INFOS.has(info) || SESSION_INFOS.has(info));
      if (session) {
        let current: FoundCommand | null = null;
        for (const b of block) {
          if (PROMPT.test(b.text)) {
            current = { command: b.text.replace(PROMPT, ''), excerpt: '', line: i + 1, docLine: b };
            fenceCommands.push(current);
          } else if (current) {
            current.excerpt = current.excerpt === '' ? b.text : `${current.excerpt}\n${b.text}`;
          }
        }
        const after = paragraphAfter(next);
        if (current && after !== '') current.excerpt = current.excerpt === '' ? after : `${current.excerpt}\n${after}`;
        // output that follows belongs to the session's last command
        if (current) last = { commands: [current] };
      } else if (script) {
        const excerpt = paragraphAfter(next);
        const group: CommandGroup = { commands: [] };
        for (const b of block) {
          const trimmed = b.text.trim();
          if (trimmed === '' || trimmed.startsWith('#')) continue;
          const found = { command: b.text, excerpt, line: i + 1, docLine: b };
          group.commands.push(found);
          fenceCommands.push(found);
        }
        if (group.commands.length > 0) last = group;
      } else if (output) {
        addOutput(block.map((b) => b.text).join('\n'));
      }
      afterCommandBullet = false;
      i = next;
      continue;
    }
    if (!line.fenced && /^\s*- /.test(line.text)) {
      const item = [line.text];
      let j = i + 1;
      while (j < body.length) {
        const next = body[j] as DocLine;
        if (next.fence && /^(?: {2}|\t)/.test(next.text)) {
          // an indented block belongs to the item, however its own lines are indented
          let k = j + 1;
          while (k < body.length && !(body[k] as DocLine).fence) k += 1;
          item.push(...body.slice(j + 1, k).map((b) => b.text));
          j = Math.min(k + 1, body.length);
          continue;
        }
        if (next.text.trim() === '' || /^ {2}/.test(next.text) || /^\t/.test(next.text)) item.push(next.text);
        else break;
        j += 1;
      }
      const excerpt = item.join('\n');
      const group: CommandGroup = { commands: [] };
      for (const quoted of backquoted(line.text)) {
        if (!isBulletCommand(quoted, knownCommands)) continue;
        const found = { command: quoted, excerpt, line: i + 1, docLine: line };
        group.commands.push(found);
        bulletCommands.push(found);
      }
      if (group.commands.length > 0) last = group;
      afterCommandBullet = group.commands.length > 0;
      i = j;
      continue;
    }
    // plain lines right under a command's bullet are its output, as a worker pastes it
    if (afterCommandBullet && line.text.trim() !== '' && !line.fenced && !/^\s*(?:[*+]|\d+[.)])\s/.test(line.text)) addOutput(line.text);
    else if (line.text.trim() !== '') afterCommandBullet = false;
    i += 1;
  }
  return [...bulletCommands, ...fenceCommands];
}

// The explicit exit-code forms: "exit 0", "exit code 0", "exit status 0", "exited 0", "exited with code 0".
const EXIT_FORM = '(?:exit(?:ed)?(?:[ \\t]+with)?(?:[ \\t]+(?:code|status))?|code)';

/** The number after the last exit-code form ("exit code", "code", "exit", "exited") with a whole number, else null. */
export function exitCodeOf(excerpt: string): number | null {
  let code: number | null = null;
  const pattern = new RegExp(`(?<![A-Za-z0-9_])${EXIT_FORM}[ \\t]*[:=]?[ \\t]*(-?\\d+)(?![0-9])`, 'gi');
  for (const m of excerpt.matchAll(pattern)) code = Number(m[1]);
  return code;
}

/** The last code an explicit exit form ("exit …", "exited …", not a bare "code") reports, else null. */
function explicitExitCode(lower: string): number | null {
  let code: number | null = null;
  for (const m of lower.matchAll(/(?<![a-z0-9_])exit(?:ed)?(?:[ \t]+with)?(?:[ \t]+(?:code|status))?[ \t]*[:=]?[ \t]*(-?\d+)(?![0-9])/g)) {
    code = Number(m[1]);
  }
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
// go test's failure lines: "--- FAIL: TestAdd", "FAIL\tpkg", "FAIL"
const FAIL_LINE = /(?:^|\n)[ \t]*(?:--- )?fail(?=[ \t:]|\n|$)/g;
const PASS_WORD = new RegExp(`${WORD_BEFORE}(?:passed|passes|pass)${WORD_AFTER}`, 'g');
const TEST_COUNT = new RegExp(`${WORD_BEFORE}\\d+ (?:tests?|test files?)${WORD_AFTER}`, 'g');
const NO_OUTPUT = new RegExp(`${WORD_BEFORE}no output${WORD_AFTER}`, 'g');
const ZERO_ERRORS = new RegExp(
  `${WORD_BEFORE}(?:0 failed|0 errors?|no (?:type |whitespace )?errors?(?: were reported)?)${WORD_AFTER}`,
  'g',
);
const ERROR_WORD = new RegExp(`${WORD_BEFORE}(?:failed|fails|failure|error|errors)${WORD_AFTER}`);
// A count that reports none: "0 failed", "0 tests failed" (a lone 0, not the end of 10).
const ZERO_BEFORE = /(?:^|[^0-9])0 +(?:tests? +)?$/;
// unittest's summary: "Ran 2 tests in 0.001s", then "OK" (on the same or a later line)
const UNITTEST_RAN = /(?<![a-z0-9_])ran \d+ tests?(?![a-z0-9_])/;
const OK_WORD = /(?<![a-z0-9_])ok(?![a-z0-9_])/;
// go test's package line: "ok  example.com/todo  0.002s" or "(cached)"
const GO_OK = /(?:^|\n)[ \t]*ok[ \t]+\S+[ \t]+(?:\d+(?:\.\d+)?s|\(cached\))/;
const PASSED_COUNT = /(?<![a-z0-9_.])\d+ passed(?![a-z0-9_])/;
// A runner's summary counts, in either order: "1 failed, 2 passed" (pytest, jest), "2 passed, 1 error".
const SUMMARY_FAILED =
  /(?<![0-9])[1-9]\d* (?:failed|errors?),[ \t]*\d+ passed(?![a-z0-9_])|(?<![0-9])\d+ passed,[ \t]*(?:\d+ [a-z]+,[ \t]*){0,4}[1-9]\d* (?:failed|errors?)(?![a-z0-9_])/;
// Any non-zero failure count: a summary's passed count is no evidence beside it; node's runner
// writes the word first ("# fail 1", "ℹ fail 1").
const FAILURE_COUNT = /(?<![0-9])[1-9]\d* (?:tests? )?(?:failed|failures?|errors?)(?![a-z0-9_])|(?<![a-z0-9_])(?:fail|failed|failures?|cancelled)[ \t]+[1-9]\d*(?![0-9])/;
// A status word counted word first ("# cancelled 0", "ℹ pass 2"): a count, not a verdict.
const COUNT_AFTER = /^[ \t]+\d+(?![0-9.%])/;
// node's test runner summary (TAP or spec): "# pass 2" … "# fail 0"
const NODE_SUMMARY_PASS = /(?:^|\n)[ \t]*(?:#|ℹ)[ \t]*pass[ \t]+[1-9]\d*/;
const NODE_SUMMARY_FAIL0 = /(?:^|\n)[ \t]*(?:#|ℹ)[ \t]*fail[ \t]+0(?![0-9])/;
const NODE_FAIL_COUNT = /(?<![a-z0-9_])fail[ \t]+[1-9]/;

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

function unittestOk(lower: string): boolean {
  const ran = UNITTEST_RAN.exec(lower);
  return ran !== null && OK_WORD.test(lower.slice(ran.index + ran[0].length));
}

function concreteEvidence(lower: string, command: string, m: Msg): string | null {
  if (/(?<![a-z0-9_])exit code[ \t]*[:=]?[ \t]*0(?![0-9])/.test(lower) || explicitExitCode(lower) === 0) return m('mview.rd.exit0');
  if (/(?<![a-z0-9_])no (?:whitespace errors|errors were reported)(?![a-z0-9_])/.test(lower)) return m('mview.rd.noErrors');
  if (/(?<![a-z0-9_])test result[ \t]*:[ \t]*ok(?![a-z0-9_])/.test(lower)) return m('mview.rd.cargoOk');
  if (/(?<![a-z0-9_])\d+ passed[ \t]*;[ \t]*0 failed(?![a-z0-9_])/.test(lower)) return m('mview.rd.passedZero');
  if (passNear(lower, TEST_COUNT, true)) return m('mview.rd.passedCount');
  if (/(?<![a-z0-9_])(?:0 errors?|no (?:type )?errors?)(?![a-z0-9_])/.test(lower)) return m('mview.rd.zeroErrors');
  if (passNear(lower, NO_OUTPUT, false)) return m('mview.rd.noOutput');
  if (command.toLowerCase().includes('git diff --check') && positions(lower, PASS_WORD).length > 0 && positions(lower, NO_OUTPUT).length > 0) {
    return m('mview.rd.diffCheck');
  }
  // the summaries the common test runners print, unless they also count failures
  if (FAILURE_COUNT.test(lower)) return null;
  if (unittestOk(lower)) return m('mview.doc.unittestOk');
  if (/(?<![a-z0-9_])100% tests passed(?![a-z0-9_])/.test(lower)) return m('mview.doc.ctestAll');
  if (GO_OK.test(lower) && positions(lower, FAIL_LINE).length === 0) return m('mview.doc.goOk');
  if (PASSED_COUNT.test(lower)) return m('mview.doc.passedCount');
  if (NODE_SUMMARY_PASS.test(lower) && NODE_SUMMARY_FAIL0.test(lower)) return m('mview.doc.nodeOk');
  return null;
}

function wordAt(text: string, pattern: RegExp): boolean {
  pattern.lastIndex = 0;
  return pattern.test(text);
}

/** Whether the excerpt says a command was skipped, not merely that a runner skipped some tests ("1 skipped", "skipped=1"). */
function saysSkipped(lower: string): boolean {
  for (const m of lower.matchAll(/(?<![a-z0-9_])skipped(?![a-z0-9_])/g)) {
    const index = m.index ?? 0;
    const after = lower.slice(index + 7, index + 14);
    const counted = /\d+ +$/.test(lower.slice(Math.max(0, index - 12), index)) || /^ *= *\d/.test(after) || COUNT_AFTER.test(after);
    if (!counted) return true;
  }
  return false;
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
    saysSkipped(lower)
  ) {
    return { status: 'not-run', reason: m('mview.rd.notRun') };
  }
  // A non-zero exit is a failure whatever else is printed; a no-index comparison exits 1 when the files differ.
  const exit = explicitExitCode(lower);
  const failedExit = exit !== null && exit !== 0 && !(policy.definitionId === 'git-diff-no-index-check' && exit === 1);
  const found: Array<{ word: string; index: number }> = [];
  STATUS_WORDS.lastIndex = 0;
  for (const match of lower.matchAll(STATUS_WORDS)) {
    const word = match[1] as string;
    const index = match.index ?? 0;
    if ((word === 'failed' || word === 'fails' || word === 'failure') && ZERO_BEFORE.test(lower.slice(Math.max(0, index - 12), index))) continue;
    // "cancelled 0" is a count of none; "pass 2" stays a pass, "cancelled 1" a cancellation
    const count = COUNT_AFTER.exec(lower.slice(index + word.length, index + word.length + 12));
    if (count !== null && Number(count[0]) === 0) continue;
    found.push({ word, index });
  }
  for (const index of positions(lower, FAIL_LINE)) found.push({ word: 'failed', index });
  // node's runner counts failures word first ("# fail 1"); "fail" is no status word of its own
  if (NODE_FAIL_COUNT.test(lower)) found.push({ word: 'failed', index: lower.length });
  found.sort((a, b) => a.index - b.index);
  // a summary that counts failures beside passes reports a failure, whichever it names last
  if (SUMMARY_FAILED.test(lower)) found.push({ word: 'failed', index: lower.length });
  const last = found.length > 0 ? (found[found.length - 1] as { word: string }).word : null;
  if (last !== null) {
    if (last === 'failed' || last === 'fails' || last === 'failure') return { status: 'failed', reason: m('mview.rd.failure') };
    if (last === 'canceled' || last === 'cancelled') return { status: 'canceled', reason: m('mview.rd.canceled') };
    if (last === 'blocked') return { status: 'blocked', reason: m('mview.rd.blocked') };
    if (last === 'running') return { status: 'running', reason: m('mview.rd.running') };
    if (failedExit) return { status: 'failed', reason: m('mview.doc.exitNonZero') };
    const concrete = concreteEvidence(lower, command, m);
    return concrete !== null
      ? { status: 'passed', reason: concrete }
      : { status: 'unknown', reason: m('mview.rd.vague') };
  }
  const rest = lower.replace(ZERO_ERRORS, ' ');
  if (ERROR_WORD.test(rest)) return { status: 'failed', reason: m('mview.rd.error') };
  if (failedExit) return { status: 'failed', reason: m('mview.doc.exitNonZero') };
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
  /** The repository's detected check commands, accepted as test evidence. */
  checkCommands?: readonly string[];
}

/** The default task and worker ids a document's path gives. */
export function idsFromPath(path: string): { taskId: string; workerId: string } {
  const name = path.slice(path.replace(/\\/g, '/').lastIndexOf('/') + 1).replace(/\.md$/i, '').replace(/-result$/i, '');
  const taskId = name === '' ? 'unknown' : name;
  const m = /^[A-Za-z]+\d+/.exec(name) ?? /^[A-Za-z]+/.exec(name);
  return { taskId, workerId: m ? m[0].toUpperCase() : 'UNKNOWN' };
}

interface EvidenceReading {
  section: VerificationSection | null;
  items: EvidenceItem[];
  /** The document line of each item's command, in item order. */
  lines: DocLine[];
}

function evidenceOfLines(path: string, lines: readonly DocLine[], options: EvidenceOptions): EvidenceReading {
  const defaults = idsFromPath(path);
  const taskId = options.taskId?.trim() ? options.taskId.trim() : defaults.taskId;
  const workerId = options.workerId?.trim() ? options.workerId.trim() : defaults.workerId;
  const section = verificationSectionOf(lines);
  if (!section) return { section, items: [], lines: [] };
  const checkCommands = options.checkCommands ?? [];
  const knownCommands = new Set(checkCommands.map(normalizeCommand).filter((c) => c !== ''));
  const items: EvidenceItem[] = [];
  const docLinesOfItems: DocLine[] = [];
  // The commands of one bullet share its excerpt: it is read once, not once per command, so a
  // line packed with commands stays linear.
  const excerpts = new Map<string, { redacted: string; exitCode: number | null; stored: string | null; statuses: Map<string, ReturnType<typeof commandStatus>> }>();
  for (const found of commandsOf(section.body, knownCommands)) {
    const normalized = normalizeCommand(found.command);
    if (normalized === '') continue;
    const policy = commandPolicy(normalized, { checkCommands });
    const command = redact(normalized);
    let read = excerpts.get(found.excerpt);
    if (!read) {
      const redacted = redact(found.excerpt).replace(/[ \t]+/g, ' ');
      read = { redacted, exitCode: exitCodeOf(redacted), stored: storedExcerpt(redacted), statuses: new Map() };
      excerpts.set(found.excerpt, read);
    }
    const statusKey = policy.allowed
      ? `allowed:${policy.definitionId}:${command.toLowerCase().includes('git diff --check')}`
      : `refused:${policy.reason}`;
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
    docLinesOfItems.push(found.docLine);
  }
  return { section, items, lines: docLinesOfItems };
}

/** The verification evidence of one document: one item per command of its verification section. */
export function extractVerificationEvidence(path: string, text: string, options: EvidenceOptions = {}): EvidenceItem[] {
  return evidenceOfLines(path, docLines(text), options).items;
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

// The guardrail's language settings widened by the repository's own check commands (behaviour test
// runs whatever their words) and by the Ruby and shell sources that count as code.
let settingsCache: { key: string; settings: GuardrailLanguageSettings } | null = null;

function guardrailSettings(checkCommands: readonly string[]): GuardrailLanguageSettings {
  const key = checkCommands.join('\u0000');
  if (settingsCache?.key === key) return settingsCache.settings;
  const base = DEFAULT_GUARDRAIL_LANGUAGE_SETTINGS;
  const settings: GuardrailLanguageSettings = {
    ...base,
    codeNouns: [...base.codeNouns, 'ruby'],
    sourceExtensions: [...base.sourceExtensions, 'rb', 'sh'],
    nativeTestCommands: [
      ...base.nativeTestCommands, 'py.test', 'make check',
      ...checkCommands.map((command) => normalizeCommand(command).toLowerCase()).filter((command) => command !== ''),
    ],
  };
  settingsCache = { key, settings };
  return settings;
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
  }, guardrailSettings(options.checkCommands ?? []));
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
  const problems = (topic: ReadProblem['topic']) => card.readProblems.filter((p) => p.topic === topic).map((p) => p.text);
  if (card.commit.status === 'none') reasons.push(m('mview.rd.noCommit'));
  if (card.commit.status === 'unknown') reasons.push(m('mview.rd.unknownCommit'), ...problems('commit'));
  if (card.evidence.status !== 'pass') reasons.push(card.evidence.reason, ...problems('verification'));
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
  /** The worker's changed files as git reports them: named in the document, they are paths whatever they look like. */
  changedFiles?: readonly string[];
}

const SHOWN_LINE = 80;

function shownLine(line: DocLine): string {
  const text = redact(line.text.trim());
  return text.length > SHOWN_LINE ? `${text.slice(0, SHOWN_LINE - 1)}…` : text;
}

function readProblemsOf(
  commit: CommitReading,
  reading: EvidenceReading,
  testsRun: readonly TestRun[],
  checkCommands: readonly string[],
  m: Msg,
): ReadProblem[] {
  const at = (topic: ReadProblem['topic'], line: DocLine, fix: string): ReadProblem => ({
    topic,
    line: line.number,
    text: m('mview.doc.at', { line: line.number, text: shownLine(line), fix }),
  });
  const out: ReadProblem[] = [];
  if (commit.commit.status === 'unknown') {
    out.push(commit.heading
      ? at('commit', commit.heading, m('mview.doc.fixCommit'))
      : { topic: 'commit', line: null, text: m('mview.doc.noCommit') });
  }
  if (!reading.section) {
    out.push({ topic: 'verification', line: null, text: m('mview.doc.noTests') });
  } else if (testsRun.length === 0) {
    out.push(at('verification', reading.section.opener, m('mview.doc.noCommands')));
  }
  const examples = checkCommands.length > 0 ? checkCommands.join(', ') : m('mview.doc.exampleCommands');
  reading.items.forEach((item, index) => {
    const line = reading.lines[index] as DocLine;
    if (INSTALL_COMMAND.test(item.command)) return;
    if (!item.policy.allowed && item.policy.reason === 'command is not in the verification allowlist') {
      out.push(at('verification', line, m('mview.doc.fixCommand', { commands: examples })));
    } else if (item.status === 'unknown') {
      out.push(at('verification', line, m('mview.doc.fixOutput')));
    } else if (item.status === 'not-run') {
      out.push(at('verification', line, m('mview.doc.fixRun')));
    }
  });
  return out;
}

/** Reads one result document into its card, with the evidence list it was built from. */
export function readResultDoc(path: string, text: string, options: ParseOptions = {}): { card: ResultCard; evidence: EvidenceItem[] } {
  const lines = docLines(text);
  const sections = sectionsOf(lines);
  const known: KnownPaths = new Set((options.changedFiles ?? []).map(pathKey).filter((p) => p !== ''));
  const firstHeading = lines.map((line) => (line.fenced ? null : /^# (.*)$/.exec(line.text))).find((m) => m)?.[1] ?? null;
  const taskId = options.taskId?.trim() ? options.taskId.trim() : taskIdFromDoc(path, firstHeading);
  const reading = evidenceOfLines(path, lines, options);
  const evidence = reading.items;
  const changedFiles = changedFilesOf(sections, known);
  const testsRun = testsRunOf(evidence);
  const commit = commitOf(lines);
  const m = msgOf(options.lang);
  const partial = {
    path,
    taskId,
    title: titleOf(firstHeading, taskId),
    commit: commit.commit,
    changedFiles,
    testsRun,
    evidence: verdictOf(testsRun, m),
    gaps: listItems(sections, GAP_HEADINGS),
    risk: riskOf(listItems(sections, RISK_HEADINGS)),
    scopeFindings: scopeOf(sections, changedFiles, known),
    readProblems: readProblemsOf(commit, reading, testsRun, options.checkCommands ?? [], m),
  };
  const guardrail = guardrailOf(path, text, partial, options);
  const withGuardrail = { ...partial, guardrail };
  return { card: { ...withGuardrail, mergeReadiness: mergeReadinessOf(withGuardrail, options.lang ?? 'en') }, evidence };
}

/** The result card of one document. */
export function parseResultDoc(path: string, text: string, options: ParseOptions = {}): ResultCard {
  return readResultDoc(path, text, options).card;
}

