// The secret-guard installer as shipped (COMPANIONS_DIR names the build's share/plorin/scripts;
// the source folder otherwise) on real git repositories in temporary folders: the hook it
// installs refuses a commit that stages a secret and lets a clean one through.
//
//   node --test tests/companions/secret_guard.test.mjs
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scripts = process.env.COMPANIONS_DIR || path.join(here, '..', '..', 'companions');
const installer = path.join(scripts, 'install-secret-guard.mjs');
const { scanLine, scanDiff, hookText } = await import(pathToFileURL(installer).href);

const temps = [];
after(() => {
  for (const t of temps) rmSync(t, { recursive: true, force: true });
});

const home = mkdtempSync(path.join(os.tmpdir(), 'guard-home-'));
temps.push(home);
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: path.join(home, 'config'),
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'T',
  GIT_AUTHOR_EMAIL: 't@example.invalid',
  GIT_COMMITTER_NAME: 'T',
  GIT_COMMITTER_EMAIL: 't@example.invalid',
};

function repo() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'guard-repo-'));
  temps.push(dir);
  git(dir, 'init', '-q', '-b', 'main');
  writeFileSync(path.join(dir, 'README.md'), '# x\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'first');
  return dir;
}

function git(dir, ...args) {
  return execFileSync('git', ['-C', dir, ...args], { env, encoding: 'utf8' });
}

function guard(dir, ...args) {
  const r = spawnSync(process.execPath, [installer, ...args, '--repo', dir], { cwd: dir, env, encoding: 'utf8' });
  return { status: r.status, out: r.stdout, err: r.stderr, json: r.status === 0 && args.includes('--json') ? JSON.parse(r.stdout) : null };
}

// Stages `files` and tries to commit them; answers git's status and standard error.
function commit(dir, files, message = 'change') {
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    writeFileSync(path.join(dir, rel), text);
  }
  git(dir, 'add', '-A');
  const r = spawnSync('git', ['-C', dir, 'commit', '-q', '-m', message], { env, encoding: 'utf8' });
  return { status: r.status, err: r.stderr };
}

const head = (dir) => git(dir, 'rev-parse', 'HEAD').trim();

// Lines that hold a secret, by the kind reported, and lines that must pass.
const SECRET_LINES = [
  ['const key = "sk-ant-api03-abcdefghijklmnop";', 'vendor key'],
  ['OPENAI=sk-proj1234567890abcdef', 'vendor key'],
  ['token: ghp_abcdefghijklmnopqrstuvwxyz0123456789', 'vendor key'],
  ['url = "github_pat_11ABCDEFG0123456789"', 'vendor key'],
  ['curl -H "Authorization: Bearer abcdefghijklmnop" x', 'bearer token'],
  ['-----BEGIN RSA PRIVATE KEY-----', 'private key block'],
  ['-----BEGIN OPENSSH PRIVATE KEY-----', 'private key block'],
  ['DATABASE_URL=postgres://admin:hunter22@db.internal:5432/app', 'password in URL'],
  ['password = "correct horse battery"', 'value of "password"'],
  ['  "client_secret": "s3cr3t-value",', 'value of "client_secret"'],
  ["db_passwd: 'abc'", 'value of "db_passwd"'],
  ['REFRESH-TOKEN="xyz12345"', 'value of "REFRESH-TOKEN"'],
  ['const config = { host: "db", password: "abc123" };', 'value of "password"'],
  ['headers = {"Authorization": "Basic dXNlcjpwYXNz"}', 'value of "Authorization"'],
];
const CLEAN_LINES = [
  'const task = "desk-organizer-component";', // "sk-" inside a word
  'const prefix = "sk-";', // a prefix alone
  'interface User { password: string; }', // a type, not a value
  'const password = process.env.DB_PASSWORD;', // a reference
  'password: "${DB_PASSWORD}"', // a template reference
  'headers: { Authorization: `Bearer ${token}` }', // a reference
  'const url = "https://example.com/path:8080@x";',
  'postgres://app@db.internal:5432/app', // no password
  'password = ""', // empty
  'const apiKey = "sk-ant-api03-abcdefghijklmnop"; // secret-guard: allow',
  'print("token")',
];

test('the scanner finds each kind of secret and passes ordinary code', () => {
  for (const [line, kind] of SECRET_LINES) {
    const found = scanLine(line, 'src/app.ts');
    assert.ok(found.some((f) => f.kind === kind), `${line} → ${JSON.stringify(found)}`);
  }
  for (const line of CLEAN_LINES) assert.deepEqual(scanLine(line, 'src/app.ts'), [], line);
});

test('an unquoted value is a secret in a configuration file and an expression in code', () => {
  const line = 'API_KEY=abcdef123456';
  assert.deepEqual(scanLine(line, 'src/config.py'), []);
  for (const file of ['.env', 'deploy/.env.production', 'config/app.yaml', 'settings.ini', '.npmrc'])
    assert.deepEqual(scanLine(line, file).map((f) => f.kind), ['value of "API_KEY"'], file);
});

test('only added lines count, with their file and line in the new text', () => {
  const diff = [
    'diff --git a/a.txt b/a.txt',
    '--- a/a.txt',
    '+++ b/a.txt',
    '@@ -1,2 +10,3 @@',
    '-password = "old"',
    '+fine',
    '+password = "new-one"',
    'diff --git a/gone.txt b/gone.txt',
    '--- a/gone.txt',
    '+++ /dev/null',
    '@@ -1 +0,0 @@',
    '-token = "ghp_abcdefghijklmnop"',
  ].join('\n');
  assert.deepEqual(scanDiff(diff), [{ file: 'a.txt', line: 11, kind: 'value of "password"' }]);
});

test('installed hook refuses a planted key and passes a clean commit', () => {
  const dir = repo();
  const installed = guard(dir, '--install', '--json');
  assert.equal(installed.status, 0, installed.err);
  assert.equal(installed.json.installed, true);
  assert.equal(installed.json.hookPath, path.join(dir, '.git', 'hooks', 'pre-commit'));
  assert.ok(statSync(installed.json.hookPath).mode & 0o100, 'the hook is executable');

  const before = head(dir);
  const refused = commit(dir, { 'src/client.py': 'import os\nKEY = "sk-ant-api03-abcdefghijklmnop"\n' });
  assert.notEqual(refused.status, 0);
  assert.match(refused.err, /commit refused/);
  assert.match(refused.err, /src\/client\.py:2: vendor key/);
  assert.doesNotMatch(refused.err, /abcdefghijklmnop/, 'the secret itself is never printed');
  assert.equal(head(dir), before);

  const clean = commit(dir, { 'src/client.py': 'import os\nKEY = os.environ["ANTHROPIC_API_KEY"]\n' });
  assert.equal(clean.status, 0, clean.err);
  assert.notEqual(head(dir), before);

  // a private key block in a new file, under a package.json that makes node read the hook as
  // a module
  const moduleRepo = commit(dir, { 'package.json': '{"type":"module"}\n', 'deploy/id_rsa': '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----\n' });
  assert.notEqual(moduleRepo.status, 0);
  assert.match(moduleRepo.err, /deploy\/id_rsa:1: private key block/);
});

test('a hook whose node has since moved runs with the node on PATH', () => {
  const dir = repo();
  const hook = path.join(dir, '.git', 'hooks', 'pre-commit');
  writeFileSync(hook, hookText('/gone/since/bin/node'), { mode: 0o755 });
  assert.equal(guard(dir, '--status', '--json').json.installed, true);
  const refused = commit(dir, { 'k.txt': 'sk-ant-api03-abcdefghijklmnop\n' });
  assert.notEqual(refused.status, 0);
  assert.match(refused.err, /k\.txt:1: vendor key/);
  assert.equal(commit(dir, { 'k.txt': 'nothing here\n' }).status, 0);
});

test('status, dry run and remove report and change exactly what they say', () => {
  const dir = repo();
  const hook = path.join(dir, '.git', 'hooks', 'pre-commit');
  const fresh = guard(dir, '--status', '--json').json;
  assert.deepEqual(
    { ...fresh, message: undefined },
    { repoRoot: dir, hookPath: hook, hookExists: false, managedHook: false, installed: false, blockedByExistingHook: false, dryRun: false, action: 'none', message: undefined },
  );

  const dry = guard(dir, '--install', '--dry-run', '--json').json;
  assert.equal(dry.dryRun, true);
  assert.equal(dry.action, 'install');
  assert.equal(dry.installed, false);
  assert.equal(existsSync(hook), false, 'a dry run writes nothing');

  guard(dir, '--install', '--json');
  const again = guard(dir, '--install', '--json').json;
  assert.equal(again.action, 'none', 'installing twice changes nothing');
  assert.equal(guard(dir, '--status', '--json').json.installed, true);

  assert.equal(guard(dir, '--remove', '--dry-run', '--json').json.action, 'remove');
  assert.equal(existsSync(hook), true, 'a dry run removes nothing');
  const removed = guard(dir, '--remove', '--json').json;
  assert.equal(removed.installed, false);
  assert.equal(existsSync(hook), false);
  assert.equal(commit(dir, { 'a.env': 'password=hunter2\n' }).status, 0, 'nothing guards after removal');

  // without --json the answer is one sentence
  assert.match(guard(dir, '--status').out, /^The secret guard is not installed\.\n$/);
});

test('a hook the guard did not write is never replaced or removed', () => {
  const dir = repo();
  const hook = path.join(dir, '.git', 'hooks', 'pre-commit');
  const foreign = '#!/bin/sh\necho lint\nexit 0\n';
  writeFileSync(hook, foreign);
  chmodSync(hook, 0o755);
  for (const mode of ['--status', '--install', '--remove']) {
    const r = guard(dir, mode, '--json');
    assert.equal(r.status, 0, r.err);
    assert.equal(r.json.blockedByExistingHook, true, mode);
    assert.equal(r.json.hookExists, true);
    assert.equal(r.json.managedHook, false);
    assert.equal(r.json.installed, false);
    assert.equal(readFileSync(hook, 'utf8'), foreign, `${mode} kept the foreign hook`);
  }
  assert.match(guard(dir, '--install', '--json').json.message, /left as it is/);
});

test('the hook goes where git runs hooks from: a configured hooks folder and a worktree', () => {
  const dir = repo();
  git(dir, 'config', 'core.hooksPath', '.githooks');
  const r = guard(dir, '--install', '--json');
  assert.equal(r.json.hookPath, path.join(dir, '.githooks', 'pre-commit'));
  assert.notEqual(commit(dir, { 'x.txt': 'ghp_abcdefghijklmnopqrstuvwxyz0123456789\n' }).status, 0);

  const main = repo();
  const wt = path.join(mkdtempSync(path.join(os.tmpdir(), 'guard-wt-')), 'tree');
  temps.push(path.dirname(wt));
  git(main, 'worktree', 'add', '-q', '-b', 'side', wt);
  const w = guard(wt, '--install', '--json');
  assert.equal(w.status, 0, w.err);
  assert.equal(w.json.repoRoot, wt);
  assert.ok(existsSync(w.json.hookPath));
  assert.notEqual(commit(wt, { 'y.txt': 'password: "hunter22"\n' }).status, 0);
});

test('bad input fails with a reason and changes nothing', () => {
  const plain = mkdtempSync(path.join(os.tmpdir(), 'guard-plain-'));
  temps.push(plain);
  const cases = [
    [['--status', '--json'], plain, /not a git repository/],
    [['--install', '--remove'], plain, /one of --status, --install or --remove/],
    [['--bogus'], plain, /unknown argument: --bogus/],
  ];
  for (const [args, dir, reason] of cases) {
    const r = guard(dir, ...args);
    assert.equal(r.status, 2, args.join(' '));
    assert.match(r.err, reason);
    assert.equal(r.out, '');
  }
  assert.deepEqual(execFileSync('ls', ['-A', plain], { encoding: 'utf8' }), '');
});
