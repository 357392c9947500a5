// Text rules shared by the readers of worker results: sentences, hedges and claims (from the
// wording module every quality gate uses), path classes, the behaviour-test command and the
// short evidence hash. Every pattern here is linear in its input: the texts come from agents.

import { CLAIM_PATTERN, HEDGE_PATTERN, sentencesOf, splitSentences, wholeWords } from '../actions/wording';

export { CLAIM_PATTERN, HEDGE_PATTERN, sentencesOf, splitSentences, wholeWords };

/** Words that mark a claim as a known gap or future work rather than an effect that happened. */
export const GAP_OR_FUTURE_PATTERN = wholeWords([
  'gap', 'future', 'follow-up', 'followup', 'roadmap', 'deferred', 'not shipped', 'not implemented yet',
]);

/** Back slashes made "/", trimmed, a leading "./" removed, runs of "/" made one. */
export function normalizePath(path: string): string {
  return path.replace(/\\/g, '/').trim().replace(/^\.\//, '').replace(/\/{2,}/g, '/');
}

const SCRIPT_EXTENSION = /\.[cm]?(?:jsx?|tsx?)$/i;
const OTHER_CODE_EXTENSION = /\.(?:rs|sql|css|html|toml|ya?ml|json)$/i;
const TEST_SEGMENTS = new Set(['test', 'tests', '__tests__', 'fixture', 'fixtures', '__fixtures__']);

/** Documentation: under a docs/ folder, a README.md, or any Markdown file. */
export function isDocPath(path: string): boolean {
  const lower = normalizePath(path).toLowerCase();
  return lower.startsWith('docs/') || lower.includes('/docs/') || lower.endsWith('.md');
}

/** A test file: a test or fixture folder or file segment, or a name ending in ".test.ts" and the like. */
export function isTestPath(path: string): boolean {
  const segments = normalizePath(path).split('/');
  if (segments.some((segment) => TEST_SEGMENTS.has(segment.toLowerCase()))) return true;
  const name = (segments[segments.length - 1] ?? '').toLowerCase();
  return /\.(?:test|spec)\.[cm]?(?:jsx?|tsx?)$/.test(name);
}

/** A code file: a script, Rust, SQL, style, markup or configuration file that is neither documentation nor a test. */
export function isCodePath(path: string): boolean {
  const normalized = normalizePath(path);
  if (!SCRIPT_EXTENSION.test(normalized) && !OTHER_CODE_EXTENSION.test(normalized)) return false;
  return !isDocPath(normalized) && !isTestPath(normalized);
}

/** A command that exercises behaviour: the word test, cargo test, or the repository's verify script. */
export function isBehaviourTestCommand(command: string): boolean {
  const lower = command.trim().toLowerCase();
  return (
    /(?<![a-z0-9_])test(?![a-z0-9_])/.test(lower) ||
    lower.startsWith('cargo test') ||
    lower.endsWith('verify-local.sh') ||
    lower.includes('/verify-local.sh')
  );
}

/**
 * The short hash of evidence and plan ids: from 5381, value = (value * 33) XOR unit over the
 * UTF-16 units, kept to 32 bits, written unsigned in base 36.
 */
export function evidenceHash(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i += 1) h = Math.imul(h, 33) ^ text.charCodeAt(i);
  return (h >>> 0).toString(36);
}

/** Case-insensitive de-duplication that keeps the first form of every text. */
export function uniqueCaseless(texts: Iterable<string>): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const text of texts) {
    const key = text.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(text);
  }
  return out;
}
