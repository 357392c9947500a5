// The allowlist of verification commands named in result documents. It only classifies text:
// nothing here runs a command (the back end's runner keeps its own allowlist).

export interface CommandPolicy {
  allowed: boolean;
  definitionId: string | null;
  executionMode: 'safe-local-explicit' | 'record-only' | null;
  reason: string;
}

export const SHELL_SYNTAX_REASON = 'command contains shell control, redirection, or substitution syntax';
export const TOKENIZE_REASON = 'command could not be tokenized safely';

/** Trimmed, a leading "$ " removed, "\|" made "|", runs of spaces and tabs collapsed. */
export function normalizeCommand(command: string): string {
  return command.trim().replace(/^\$ /, '').replace(/\\\|/g, '|').replace(/[ \t]+/g, ' ').trim();
}

/** Shell-like words: blanks separate, quotes group and are removed, a backslash escapes. Null when unsafe. */
export function tokenizeCommand(command: string): string[] | null {
  const words: string[] = [];
  let current = '';
  let inWord = false;
  let quote: '"' | "'" | null = null;
  for (let i = 0; i < command.length; i += 1) {
    const c = command[i] as string;
    if (quote === "'") {
      if (c === "'") quote = null;
      else current += c;
      continue;
    }
    if (c === '\\') {
      if (i + 1 >= command.length) return null;
      current += command[i + 1];
      inWord = true;
      i += 1;
      continue;
    }
    if (quote === '"') {
      if (c === '"') quote = null;
      else current += c;
      continue;
    }
    if (c === '"' || c === "'") {
      quote = c;
      inWord = true;
    } else if (/\s/.test(c)) {
      if (inWord) words.push(current);
      current = '';
      inWord = false;
    } else {
      current += c;
      inWord = true;
    }
  }
  if (quote !== null) return null;
  if (inWord) words.push(current);
  return words.length === 0 ? null : words;
}

export function isSafeArgument(word: string | undefined): word is string {
  return word !== undefined && word !== '' && !word.startsWith('-') && !/[;&|<>`$]/.test(word);
}

const PACKAGE_NAME = /^(?:@[A-Za-z0-9_.-]+\/)?[A-Za-z0-9_.-]+$/;
const TEST_ARGUMENT = /^[A-Za-z0-9_./:-]+$/;
const CARGO_WORD = /^[A-Za-z0-9_:-]+$/;

interface Family {
  id: string;
  mode: 'safe-local-explicit' | 'record-only';
  /** The reason of the first form that matches, or null. */
  match(words: string[], narrow: boolean): string | null;
}

function same(words: string[], expected: string[]): boolean {
  return words.length === expected.length && expected.every((word, i) => words[i] === word);
}

function startsWith(words: string[], expected: string[]): boolean {
  return words.length >= expected.length && expected.every((word, i) => words[i] === word);
}

const FAMILIES: Family[] = [
  {
    id: 'git-diff-check',
    mode: 'safe-local-explicit',
    match(w) {
      if (same(w, ['git', 'diff', '--check'])) return 'exact git diff whitespace check';
      if (w.length === 5 && w[0] === 'git' && w[1] === '-C' && isSafeArgument(w[2]) && w[3] === 'diff' && w[4] === '--check') {
        return 'git diff whitespace check with explicit worktree cwd';
      }
      return null;
    },
  },
  {
    id: 'git-diff-no-index-check',
    mode: 'safe-local-explicit',
    match(w) {
      const head = ['git', 'diff', '--no-index', '--check', '/dev/null'];
      if (w.length > head.length && startsWith(w, head) && w.slice(head.length).every(isSafeArgument)) {
        return 'git no-index whitespace check for new files';
      }
      return null;
    },
  },
  {
    id: 'pnpm-filter-test',
    mode: 'safe-local-explicit',
    match(w, narrow) {
      if (w.length < 4 || w[0] !== 'pnpm' || w[1] !== '--filter' || !PACKAGE_NAME.test(w[2] ?? '') || w[3] !== 'test') return null;
      if (w.length === 4) return 'workspace-filtered pnpm test command';
      if (narrow) return null;
      if (w[4] === '--' && w.slice(5).every((arg) => TEST_ARGUMENT.test(arg))) return 'workspace-filtered pnpm test command';
      return null;
    },
  },
  {
    id: 'pnpm-filter-typecheck',
    mode: 'safe-local-explicit',
    match(w) {
      return w.length === 4 && w[0] === 'pnpm' && w[1] === '--filter' && PACKAGE_NAME.test(w[2] ?? '') && w[3] === 'typecheck'
        ? 'workspace-filtered pnpm typecheck command'
        : null;
    },
  },
  {
    id: 'pnpm-recursive-typecheck',
    mode: 'safe-local-explicit',
    match(w) {
      return same(w, ['pnpm', '-r', 'typecheck']) ? 'recursive pnpm typecheck command' : null;
    },
  },
  {
    id: 'pnpm-lint',
    mode: 'safe-local-explicit',
    match(w) {
      if (same(w, ['pnpm', 'lint'])) return 'repository lint command';
      if (startsWith(w, ['pnpm', 'exec', 'biome', 'check']) && w.slice(4).every(isSafeArgument)) return 'biome check command without write flags';
      return null;
    },
  },
  {
    id: 'cargo-test',
    mode: 'safe-local-explicit',
    match(w, narrow) {
      if (!startsWith(w, ['cargo', 'test'])) return null;
      const rest = w.slice(2);
      if (narrow) {
        const ok = rest.length === 0 || (rest.length === 2 && rest[0] === '--manifest-path' && isSafeArgument(rest[1]));
        return ok ? 'cargo test command' : null;
      }
      for (let i = 0; i < rest.length; i += 1) {
        if (rest[i] === '--manifest-path' && isSafeArgument(rest[i + 1])) i += 1;
        else if (!CARGO_WORD.test(rest[i] ?? '')) return null;
      }
      return 'cargo test command';
    },
  },
  {
    id: 'release-readiness',
    mode: 'safe-local-explicit',
    match(w, narrow) {
      if (narrow) return null;
      return same(w, ['pnpm', 'release:readiness']) || same(w, ['pnpm', 'release:readiness', '--', '--dry-run'])
        ? 'local release readiness gate'
        : null;
    },
  },
  {
    id: 'repo-verify-script',
    mode: 'record-only',
    match(w) {
      return w.length === 1 && (w[0] === 'scripts/verify-local.sh' || w[0] === './scripts/verify-local.sh')
        ? 'repo-local verification script requires preflight before execution'
        : null;
    },
  },
];

// ---- the common ecosystems' test commands ---------------------------------------------------
// Each family names its head words and the arguments it takes: positional arguments must be
// safe, and only flags that select tests or change what is printed are taken, never ones that
// write files or start other programs.

/** Flags that take no value, and flags whose value follows as the next word or after "=". */
interface ArgumentRule {
  flags: ReadonlySet<string>;
  valued: ReadonlySet<string>;
  /** Whether positional arguments (test names, paths, package patterns) are taken. */
  positional: boolean;
}

function rule(flags: string[], valued: string[], positional = true): ArgumentRule {
  return { flags: new Set(flags), valued: new Set(valued), positional };
}

function argumentsFit(args: readonly string[], r: ArgumentRule): boolean {
  for (let i = 0; i < args.length; i += 1) {
    const arg = args[i] as string;
    if (r.flags.has(arg)) continue;
    if (r.valued.has(arg)) {
      if (!isSafeArgument(args[i + 1])) return false;
      i += 1;
      continue;
    }
    const eq = arg.indexOf('=');
    if (arg.startsWith('-') && eq > 0 && r.valued.has(arg.slice(0, eq))) {
      if (!isSafeArgument(arg.slice(eq + 1))) return false;
      continue;
    }
    if (!r.positional || !isSafeArgument(arg)) return false;
  }
  return true;
}

const UNITTEST_ARGS = rule(
  ['-v', '-q', '-f', '-b', '-c', '--verbose', '--quiet', '--failfast', '--buffer', '--catch', '--locals'],
  ['-k', '-s', '-p', '-t', '--start-directory', '--pattern', '--top-level-directory', '--durations'],
);
const PYTEST_ARGS = rule(
  ['-q', '-qq', '-v', '-vv', '-vvv', '-x', '-s', '-l', '-ra', '-rA', '-rf', '-rs', '--exitfirst', '--verbose', '--quiet', '--no-header', '--strict-markers'],
  ['-k', '-m', '--tb', '--maxfail', '--durations', '--color'],
);
const GO_TEST_ARGS = rule(
  ['-v', '-race', '-short', '-cover', '-json', '-failfast'],
  ['-run', '-count', '-timeout', '-p', '-parallel', '-tags', '-bench', '-benchtime'],
);
const CTEST_ARGS = rule(
  ['--output-on-failure', '-V', '-VV', '--verbose', '--progress', '--stop-on-failure', '-Q', '--quiet'],
  ['--test-dir', '-R', '-E', '-L', '-LE', '-C', '-j', '--parallel', '--timeout', '--no-tests'],
  false,
);
// Snapshot updates rewrite test files: a run with them is a change, not evidence.
const SNAPSHOT_WRITES = new Set(['-u', '--update', '--updateSnapshot', '--update-snapshots', '--ci=false']);
const NPM_FLAGS = new Set(['--silent', '-s', '--if-present']);

function heads(words: string[], options: string[][]): number {
  const head = options.find((h) => startsWith(words, h));
  return head ? head.length : -1;
}

const ECOSYSTEM_FAMILIES: Family[] = [
  {
    id: 'npm-test',
    mode: 'safe-local-explicit',
    match(w) {
      const n = heads(w, [['npm', 'run', 'test'], ['npm', 'test'], ['pnpm', 'run', 'test'], ['pnpm', 'test'], ['yarn', 'run', 'test'], ['yarn', 'test']]);
      if (n < 0) return null;
      const rest = w.slice(n);
      const dashes = rest.indexOf('--');
      const before = dashes < 0 ? rest : rest.slice(0, dashes);
      const after = dashes < 0 ? [] : rest.slice(dashes + 1);
      if (!before.every((arg) => NPM_FLAGS.has(arg) || isSafeArgument(arg))) return null;
      if (!after.every((arg) => TEST_ARGUMENT.test(arg) && !SNAPSHOT_WRITES.has(arg))) return null;
      return 'package test script';
    },
  },
  {
    id: 'python-unittest',
    mode: 'safe-local-explicit',
    match(w) {
      const n = heads(w, [['python3', '-m', 'unittest'], ['python', '-m', 'unittest']]);
      if (n < 0) return null;
      const rest = w[n] === 'discover' ? w.slice(n + 1) : w.slice(n);
      return argumentsFit(rest, UNITTEST_ARGS) ? 'python unittest run' : null;
    },
  },
  {
    id: 'pytest',
    mode: 'safe-local-explicit',
    match(w) {
      const n = heads(w, [['pytest'], ['py.test'], ['python3', '-m', 'pytest'], ['python', '-m', 'pytest']]);
      if (n < 0) return null;
      return argumentsFit(w.slice(n), PYTEST_ARGS) ? 'pytest run' : null;
    },
  },
  {
    id: 'go-test',
    mode: 'safe-local-explicit',
    match(w) {
      if (!startsWith(w, ['go', 'test'])) return null;
      return argumentsFit(w.slice(2), GO_TEST_ARGS) ? 'go test run' : null;
    },
  },
  {
    id: 'make-test',
    mode: 'safe-local-explicit',
    match(w) {
      if (w[0] !== 'make') return null;
      let targets = 0;
      for (let i = 1; i < w.length; i += 1) {
        const arg = w[i] as string;
        if (arg === 'test' || arg === 'check') targets += 1;
        else if (arg === '-j' && /^\d+$/.test(w[i + 1] ?? '')) i += 1;
        else if (!/^-j\d*$/.test(arg) && arg !== '-k' && arg !== '-s' && arg !== '--keep-going' && arg !== '--silent') return null;
      }
      return targets > 0 ? 'make test or check target' : null;
    },
  },
  {
    id: 'ctest',
    mode: 'safe-local-explicit',
    match(w) {
      if (w[0] !== 'ctest') return null;
      const rest = w.slice(1).filter((arg) => !/^-j\d+$/.test(arg));
      return argumentsFit(rest, CTEST_ARGS) ? 'ctest run' : null;
    },
  },
];

export const REPO_CHECK_REASON = "the repository's own check command";
// Flags that only change how much a check command prints.
const REPORTING_FLAGS = new Set(['-v', '-vv', '-q', '--verbose', '--quiet']);

/** The words of the repository's check commands that could be split safely. */
function checkCommandWords(checkCommands: readonly string[]): string[][] {
  const out: string[][] = [];
  for (const command of checkCommands) {
    const normalized = normalizeCommand(command);
    if (normalized === '' || /[&;|<>`{}$\n\r]/.test(normalized)) continue;
    const words = tokenizeCommand(normalized);
    if (words !== null) out.push(words);
  }
  return out;
}

/**
 * A repository check command as the detection gave it, or followed by safe arguments (test names,
 * paths) and reporting flags. A runnable plan takes only the exact command: that is what the
 * runner accepts.
 */
function repoCheckMatch(words: string[], checks: readonly string[][], narrow: boolean): boolean {
  return checks.some((check) => {
    if (narrow) return same(words, check);
    return startsWith(words, check) && words.slice(check.length).every((arg) => REPORTING_FLAGS.has(arg) || isSafeArgument(arg));
  });
}

function refused(reason: string): CommandPolicy {
  return { allowed: false, definitionId: null, executionMode: null, reason };
}

export interface PolicyOutcome {
  policy: CommandPolicy;
  /** The command's words; null when it was refused before it could be split. */
  words: string[] | null;
}

export interface PolicyOptions {
  /** The repository's detected check commands: test evidence as given, or with safe arguments. */
  checkCommands?: readonly string[];
}

/**
 * The policy of one command. `narrow` is the stricter form a runnable plan needs: any shell
 * character anywhere refuses it, the test families take no extra arguments, the release gate and
 * the ecosystems' test commands (which the runner does not run) are left out, and a repository
 * check command must be given exactly.
 */
export function commandPolicyOutcome(command: string, narrow = false, options: PolicyOptions = {}): PolicyOutcome {
  const normalized = normalizeCommand(command);
  if (normalized === '') return { policy: refused('command is empty'), words: null };
  if (narrow ? /[&;|<>`{}$\n\r]/.test(command.trim()) : /(?:^|\s)(?:&&|\||;|>|<|`|\$\(|\{|\})/.test(normalized)) {
    return { policy: refused(SHELL_SYNTAX_REASON), words: null };
  }
  const words = tokenizeCommand(normalized);
  if (words === null) return { policy: refused(TOKENIZE_REASON), words: null };
  if (words.some((word) => word === '--write' || word === 'install' || word === 'add')) {
    return { policy: refused('command includes a mutating or dependency-changing token'), words };
  }
  for (const family of FAMILIES) {
    const reason = family.match(words, narrow);
    if (reason !== null) return { policy: { allowed: true, definitionId: family.id, executionMode: family.mode, reason }, words };
  }
  if (repoCheckMatch(words, checkCommandWords(options.checkCommands ?? []), narrow)) {
    return { policy: { allowed: true, definitionId: 'repo-check', executionMode: 'safe-local-explicit', reason: REPO_CHECK_REASON }, words };
  }
  if (!narrow) {
    for (const family of ECOSYSTEM_FAMILIES) {
      const reason = family.match(words, narrow);
      if (reason !== null) return { policy: { allowed: true, definitionId: family.id, executionMode: family.mode, reason }, words };
    }
  }
  return { policy: refused('command is not in the verification allowlist'), words };
}

export function commandPolicy(command: string, options: PolicyOptions = {}): CommandPolicy {
  return commandPolicyOutcome(command, false, options).policy;
}

// A policy's reason in the interface language: the policy keeps its English reason as data, and
// the panel shows the ones it knows translated.
const REASON_KEYS = new Map<string, string>([
  ['command is empty', 'mview.policy.empty'],
  ['command contains shell control, redirection, or substitution syntax', 'mview.policy.shell'],
  ['command could not be tokenized safely', 'mview.policy.tokenize'],
  ['command includes a mutating or dependency-changing token', 'mview.policy.mutating'],
  ['command is not in the verification allowlist', 'mview.policy.allowlist'],
  ['repo-local verification script requires preflight before execution', 'mview.policy.preflight'],
  [REPO_CHECK_REASON, 'mview.doc.policy.repoCheck'],
  ['package test script', 'mview.doc.policy.npm'],
  ['python unittest run', 'mview.doc.policy.unittest'],
  ['pytest run', 'mview.doc.policy.pytest'],
  ['go test run', 'mview.doc.policy.go'],
  ['make test or check target', 'mview.doc.policy.make'],
  ['ctest run', 'mview.doc.policy.ctest'],
]);

export function policyReasonText(m: (key: string) => string, reason: string): string {
  const key = REASON_KEYS.get(reason);
  return key ? m(key) : reason;
}
