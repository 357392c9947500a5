#!/usr/bin/env node
// Installs, reports and removes the secret guard: a git pre-commit hook that refuses a commit
// whose staged lines hold a secret (vendor keys and tokens, bearer tokens, values of
// secret-named keys, passwords in URLs, private-key blocks). Node standard library only.
//
//   install-secret-guard.mjs --status|--install|--remove [--dry-run] [--json] [--repo PATH]
//
// A pre-commit hook the guard did not write is never replaced or removed: install and remove
// leave it in place and answer blockedByExistingHook. With --json the answer is one JSON object
// on standard output; a failure exits 2 with the reason on standard error.
import { execFileSync } from 'node:child_process';
import { chmodSync, closeSync, fsyncSync, lstatSync, mkdirSync, openSync, readFileSync, renameSync, unlinkSync, writeSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// The line that marks a hook as the guard's own; anything without it is someone else's.
export const MARKER = '// plorin-secret-guard: managed pre-commit hook';
const ALLOW = 'secret-guard: allow';

// ---- the scanner, copied verbatim into the hook ------------------------------------------

// Key names that mark their value as a secret once normalised (ASCII lower case, "-" as "_").
const SECRET_KEY_PARTS = ['authorization', 'password', 'passwd', 'secret', 'credential', 'api_key', 'apikey', 'private_key', 'access_token', 'refresh_token'];
// Files whose unquoted values are literals (in code an unquoted value is an expression).
const CONFIG_FILE = /(?:^|\/)(?:\.env(?:\.[^/]*)?|[^/]*\.(?:env|ini|cfg|conf|properties|toml|ya?ml|json|npmrc|netrc|pypirc))$|(?:^|\/)\.(?:npmrc|netrc|pypirc)$/i;

function isSecretKey(raw) {
  if (raw.length < 5) return false;
  const k = raw.toLowerCase().replace(/-/g, '_');
  return SECRET_KEY_PARTS.some((p) => k.includes(p)) || k.endsWith('token');
}

// A reference to a value kept elsewhere, not a value: ${X}, $X, {{x}}, <placeholder>.
function isReference(v) {
  return /^(?:\$|\{\{|<[^>]*>$|%\(|%[A-Z_]+%)/.test(v) || v.includes('${');
}

// The findings of one added line: [{kind, column}], never the secret itself.
export function scanLine(line, file = '') {
  const found = [];
  if (line.includes(ALLOW)) return found;
  // Vendor keys: the prefix at the start of a word and at least eight key characters after it.
  for (const m of line.matchAll(/(?<![A-Za-z0-9_-])(sk-ant-|sk-|ghp_|github_pat_)([A-Za-z0-9_-]{8,})/g)) {
    if (m[1] === 'sk-' && m[2].startsWith('ant-') && m[2].length < 12) continue;
    found.push({ kind: 'vendor key', column: m.index + 1 });
  }
  for (const m of line.matchAll(/\bbearer ([^\s"'(),;`]{8,})/gi))
    if (!isReference(m[1])) found.push({ kind: 'bearer token', column: m.index + 1 });
  if (/-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----/.test(line)) found.push({ kind: 'private key block', column: line.indexOf('-----BEGIN') + 1 });
  // Passwords in addresses: scheme://user:password@host.
  for (const m of line.matchAll(/[A-Za-z][A-Za-z0-9+.-]*:\/\/[^\s/?#@:"'(),;]*:([^\s/?#@"'(),;]+)@/g))
    if (!isReference(m[1])) found.push({ kind: 'password in URL', column: m.index + 1 });
  // Values of secret-named keys: key=value, key: value, "key": value.
  const config = CONFIG_FILE.test(file);
  // Every key on the line is looked at: `config = { password: "…" }` holds one after another.
  for (const m of line.matchAll(/(?:(["'])([A-Za-z0-9_.-]+)\1|(?<![A-Za-z0-9_.-])([A-Za-z0-9_.-]+))[ \t]*([:=])/g)) {
    const key = m[2] ?? m[3];
    if (!isSecretKey(key)) continue;
    const after = line.slice(m.index + m[0].length);
    if (m[3] !== undefined && m[4] === ':' && after.startsWith('//')) continue; // an address, above
    const rest = after.trim();
    const quoted = /^(["'`])((?:\\.|(?!\1).)*)\1/.exec(rest);
    let value = null;
    if (quoted) value = quoted[2];
    else if (config) value = rest.replace(/[,;]+$/, '').replace(/^["']|["']$/g, '');
    if (value !== null && value.trim() !== '' && !isReference(value.trim())) found.push({ kind: `value of "${key}"`, column: m.index + 1 });
  }
  return found;
}

// The findings in a `git diff --cached -U0` text: [{file, line, kind}] for its added lines.
export function scanDiff(diff) {
  const out = [];
  let file = null;
  let lineNo = 0;
  for (const raw of diff.split('\n')) {
    if (raw.startsWith('+++ ')) {
      let name = raw.slice(4);
      if (name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1);
      file = name === '/dev/null' ? null : name.replace(/^b\//, '');
      continue;
    }
    const hunk = /^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(raw);
    if (hunk) {
      lineNo = Number(hunk[1]);
      continue;
    }
    if (file === null) continue;
    if (raw.startsWith('+')) {
      for (const f of scanLine(raw.slice(1), file)) out.push({ file, line: lineNo, kind: f.kind });
      lineNo += 1;
    } else if (raw.startsWith(' ')) {
      lineNo += 1;
    }
  }
  return out;
}

// Takes execFileSync as an argument: the hook loads it with import(), which works whether node
// reads the hook as CommonJS or, under a package.json with "type": "module", as a module.
function hookMain(execFileSync) {
  let diff;
  try {
    diff = execFileSync('git', ['-c', 'core.quotepath=off', 'diff', '--cached', '--no-color', '--no-ext-diff', '--text', '-U0', '--diff-filter=ACMR'], {
      encoding: 'utf8',
      maxBuffer: 512 * 1024 * 1024,
    });
  } catch (e) {
    process.stderr.write(`secret guard: cannot read the staged changes: ${e.message}\n`);
    process.exit(1);
  }
  const findings = scanDiff(diff);
  if (findings.length === 0) process.exit(0);
  process.stderr.write('secret guard: commit refused, the staged changes hold what looks like a secret:\n');
  for (const f of findings) process.stderr.write(`  ${f.file}:${f.line}: ${f.kind}\n`);
  process.stderr.write(`Remove the secret (keep it in the environment or a secret store). If it is not one, add "${ALLOW}" on that line or commit with --no-verify.\n`);
  process.exit(1);
}

// ---- the installer -----------------------------------------------------------------------

// The hook's text: the scanner above and a main that runs it. The file is both a shell script
// and a node program: sh runs the second line, which starts this node (or, once that one has
// moved, the node on PATH) on the file; node reads that line as a string and a comment.
export function hookText(node = process.execPath) {
  const quoted = /^[^\n']+$/.test(node) ? `'${node}'` : 'node';
  return [
    '#!/bin/sh',
    `":" //# ; n=${quoted}; [ -x "$n" ] || n=node; exec "$n" "$0" "$@"`,
    MARKER,
    '// Refuses a commit whose staged lines hold a secret. Written by install-secret-guard.mjs;',
    '// remove it with `install-secret-guard.mjs --remove`.',
    `const ALLOW = ${JSON.stringify(ALLOW)};`,
    `const SECRET_KEY_PARTS = ${JSON.stringify(SECRET_KEY_PARTS)};`,
    `const CONFIG_FILE = ${CONFIG_FILE.toString()};`,
    isSecretKey.toString(),
    isReference.toString(),
    scanLine.toString(),
    scanDiff.toString(),
    hookMain.toString(),
    "import('node:child_process').then((cp) => hookMain(cp.execFileSync));",
    '',
  ].join('\n');
}

class Refusal extends Error {}

function git(cwd, args) {
  try {
    return execFileSync('git', args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim();
  } catch (e) {
    const why = (e.stderr ?? '').toString().trim() || e.message;
    throw new Refusal(`not a git repository: ${cwd} (${why})`);
  }
}

function lstatOrNull(p) {
  try {
    return lstatSync(p);
  } catch {
    return null;
  }
}

// The hook file's state: where it is, whether something is there and whether it is ours.
export function inspect(repo) {
  const top = git(repo, ['rev-parse', '--show-toplevel']);
  const hookPath = path.resolve(repo, git(repo, ['rev-parse', '--git-path', 'hooks/pre-commit']));
  const st = lstatOrNull(hookPath);
  let managed = false;
  if (st?.isFile()) {
    const text = readFileSync(hookPath, 'utf8');
    managed = text.split('\n').slice(0, 3).includes(MARKER);
  }
  const installed = managed && (st.mode & 0o111) !== 0;
  return { repoRoot: top, hookPath, hookExists: st !== null, managedHook: managed, installed, blockedByExistingHook: st !== null && !managed };
}

// Temp file beside the hook, synced, made executable, renamed over: a commit running meanwhile
// sees the old hook or the new one, never half of one.
function writeHook(hookPath, text) {
  mkdirSync(path.dirname(hookPath), { recursive: true });
  const tmp = `${hookPath}.secret-guard-${process.pid}`;
  const fd = openSync(tmp, 'wx', 0o755);
  try {
    writeSync(fd, text);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  chmodSync(tmp, 0o755);
  renameSync(tmp, hookPath);
  const dir = openSync(path.dirname(hookPath), 'r');
  try {
    fsyncSync(dir);
  } finally {
    closeSync(dir);
  }
}

export function run(mode, { repo, dryRun }) {
  const before = inspect(repo);
  const answer = (state, action, message) => ({ ...state, dryRun, action, message });
  if (mode === 'status') {
    const message = before.installed ? 'The secret guard is installed.' : before.blockedByExistingHook ? 'Another pre-commit hook is installed; the secret guard is not.' : 'The secret guard is not installed.';
    return answer(before, 'none', message);
  }
  if (before.blockedByExistingHook) {
    return answer(before, 'none', `A pre-commit hook that is not the secret guard's is at ${before.hookPath}; it was left as it is. Move it away (or call the guard from it) to ${mode} the secret guard.`);
  }
  if (mode === 'install') {
    const text = hookText();
    const current = before.managedHook ? readFileSync(before.hookPath, 'utf8') : null;
    if (before.installed && current === text) return answer(before, 'none', 'The secret guard is already installed.');
    if (dryRun) return answer(before, 'install', `Would write the secret guard to ${before.hookPath}.`);
    writeHook(before.hookPath, text);
    return answer(inspect(repo), 'install', `Installed the secret guard at ${before.hookPath}.`);
  }
  // remove
  if (!before.managedHook) return answer(before, 'none', 'The secret guard is not installed.');
  if (dryRun) return answer(before, 'remove', `Would remove the secret guard from ${before.hookPath}.`);
  unlinkSync(before.hookPath);
  return answer(inspect(repo), 'remove', `Removed the secret guard from ${before.hookPath}.`);
}

function parseArgs(argv) {
  const opts = { mode: null, json: false, dryRun: false, repo: process.cwd() };
  const modes = { '--status': 'status', '--install': 'install', '--remove': 'remove', '--uninstall': 'remove' };
  for (let i = 0; i < argv.length; i += 1) {
    const a = argv[i];
    if (a in modes) {
      if (opts.mode !== null && opts.mode !== modes[a]) throw new Refusal('give one of --status, --install or --remove');
      opts.mode = modes[a];
    } else if (a === '--json') opts.json = true;
    else if (a === '--dry-run') opts.dryRun = true;
    else if (a === '--repo') {
      if (i + 1 >= argv.length) throw new Refusal('--repo needs a path');
      opts.repo = path.resolve(argv[(i += 1)]);
    } else throw new Refusal(`unknown argument: ${a}`);
  }
  opts.mode ??= 'status';
  return opts;
}

function installerMain() {
  try {
    const opts = parseArgs(process.argv.slice(2));
    const result = run(opts.mode, opts);
    process.stdout.write(opts.json ? `${JSON.stringify(result)}\n` : `${result.message}\n`);
  } catch (e) {
    process.stderr.write(`${e instanceof Refusal ? e.message : `secret guard installer failed: ${e.message}`}\n`);
    process.exit(2);
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) installerMain();
