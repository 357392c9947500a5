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

function refused(reason: string): CommandPolicy {
  return { allowed: false, definitionId: null, executionMode: null, reason };
}

export interface PolicyOutcome {
  policy: CommandPolicy;
  /** The command's words; null when it was refused before it could be split. */
  words: string[] | null;
}

/**
 * The policy of one command. `narrow` is the stricter form a runnable plan needs: any shell
 * character anywhere refuses it, the test families take no extra arguments and the release gate
 * is left out.
 */
export function commandPolicyOutcome(command: string, narrow = false): PolicyOutcome {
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
  return { policy: refused('command is not in the verification allowlist'), words };
}

export function commandPolicy(command: string): CommandPolicy {
  return commandPolicyOutcome(command).policy;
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
]);

export function policyReasonText(m: (key: string) => string, reason: string): string {
  const key = REASON_KEYS.get(reason);
  return key ? m(key) : reason;
}
