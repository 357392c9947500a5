// The code drawer in headless Chromium against `plorin --headless`: a startup granted to a
// temporary git repository with a package.json and a Korean file name, and stand-in `claude`
// and `codex` programs that answer from their prompt. Find and open a file, edit it and keep
// the edits through a cancelled switch, save, see it in Changes and as a diff, get a save
// refused after an outside change, run a script in the drawer's terminal, open a captured
// commit from the history, ask two agents at once, and close and reopen with the state kept.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/code_drawer.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves screenshots of the tree, the diff, the refusal and the
//   ask panel.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, showWorkspace, until, waitForScreen, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;
const STARTUP = 'st-code';
const KOREAN = '메모.md';

let repo;
const git = (...args) => {
  const r = spawnSync('git', args, { cwd: repo, encoding: 'utf8' });
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};

const session = sharedSession({
  setUp() {
    repo = realpathSync(mkdtempSync(path.join(os.tmpdir(), 'plorin-code-repo-')));
    mkdirSync(path.join(repo, 'src'));
    writeFileSync(
      path.join(repo, 'package.json'),
      `${JSON.stringify({ name: 'drawer-app', private: true, scripts: { hello: 'node hello.js' } }, null, 2)}\n`,
    );
    writeFileSync(path.join(repo, 'hello.js'), "console.log('hello from the run bar');\n");
    writeFileSync(path.join(repo, '.npmrc'), 'update-notifier=false\nfund=false\naudit=false\n');
    writeFileSync(path.join(repo, 'src', 'greet.js'), "export const greet = (name) => `Hi ${name}`;\n");
    writeFileSync(path.join(repo, KOREAN), '# 메모\n\n안녕하세요\n');
    git('init', '-q', '-b', 'main');
    git('config', 'user.email', 'dev@example.invalid');
    git('config', 'user.name', 'Dev');
    git('add', '-A');
    git('commit', '-q', '-m', 'First version');
    writeFileSync(path.join(repo, 'src', 'greet.js'), "export const greet = (name) => `Hello, ${name}!`;\n");
    git('commit', '-q', '-am', 'Friendlier greeting');
  },
  tearDown() {
    if (repo) rmSync(repo, { recursive: true, force: true });
  },
});

// Stand-ins that answer a question from their prompt once the test lets them (the file `release`
// in HOME): the two questions overlap however slow the machine is.
const releaseAnswers = (home) => writeFileSync(path.join(home, 'release'), '');
function installAgents(home) {
  const bin = path.join(home, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  const agent = (name) => `#!/bin/sh
prompt="$2"
q=$(printf '%s\\n' "$prompt" | sed -n 's/^Question: //p')
f=$(printf '%s\\n' "$prompt" | sed -n 's/^Here is the file \`\\(.*\\)\` the user is currently viewing:$/\\1/p')
[ -z "$q" ] || while [ ! -e "$HOME/release" ]; do sleep 0.05; done
echo "${name} says: [$q] about [$f]"
`;
  for (const name of ['claude', 'codex']) {
    writeFileSync(path.join(bin, name), agent(name));
    chmodSync(path.join(bin, name), 0o755);
  }
}

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `code-${name}.png`) });
}

test('the code drawer: find, edit, save, diff, refusal, run, history, two agents, state kept', async () => {
  installAgents(session.app.home);
  ok(await invokeCommand(session.app, 'grant_project_path', { startupId: STARTUP, requestedPath: repo }));
  ok(await invokeCommand(session.app, 'capture_now'));

  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    const requests = [];
    const responses = [];
    const workers = [];
    page.on('request', (r) => requests.push(r.url()));
    page.on('response', (r) => responses.push(r));
    page.on('worker', (w) => workers.push(w.url()));
    const cspRefusals = [];
    page.on('console', (m) => /Content Security Policy|Refused to/i.test(m.text()) && cspRefusals.push(m.text()));
    await page.addInitScript(() => {
      window.__csp = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    });

    await page.goto(session.app.url);
    // The shell's first start (its default startup) is written before the records are replaced.
    await shellReady(page);
    await page.evaluate(
      ([id, folder]) => {
        const grant = { requestedPath: folder, canonicalPath: folder, grantedAt: Date.now() };
        localStorage.setItem('veskel.startups.v1', JSON.stringify([{ id, name: 'Code Co', emoji: '💻', createdAt: Date.now(), grant }]));
        localStorage.setItem('veskel.activeStartupId.v1', id);
        localStorage.setItem('veskel.onboarded.v1', '1');
      },
      [STARTUP, repo],
    );
    await page.goto(session.app.url);
    await shellReady(page);
    await showWorkspace(page);

    // ---- the drawer opens; the editor arrives with it, not before ----
    const drawerChunk = () => requests.filter((u) => /\/assets\/CodeDrawer-[^/]*\.js$/.test(u));
    assert.deepEqual(drawerChunk(), [], 'the code drawer is not part of the first bundle');
    await page.getByRole('button', { name: /📄 Code/ }).click();
    const drawer = page.locator('aside[data-code-drawer]');
    await drawer.getByRole('tab', { name: '📁 Files' }).waitFor(WAIT);
    assert.equal(drawerChunk().length, 1);
    const header = drawer.locator('.code-head');

    // ---- the tree, and a Korean file name ----
    await drawer.getByRole('treeitem', { name: /📁 src/ }).click();
    await drawer.getByRole('treeitem', { name: /greet\.js/ }).waitFor(WAIT);
    await drawer.getByRole('treeitem', { name: new RegExp(KOREAN) }).click();
    await drawer.locator('.monaco-editor .view-lines', { hasText: '안녕하세요' }).waitFor(WAIT);
    await shoot(drawer, 'tree');

    // ---- find and open ----
    const find = drawer.getByPlaceholder(/Find file/);
    await find.fill('greet');
    await drawer.getByRole('option', { name: /greet\.js/ }).waitFor(WAIT);
    await find.press('Enter');
    await header.getByText('src/greet.js').waitFor(WAIT);
    const lines = drawer.locator('.monaco-editor .view-lines');
    await lines.filter({ hasText: 'Hello,' }).waitFor(WAIT);

    // ---- edit, then try another file and cancel ----
    await lines.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('// edited in the drawer');
    await drawer.getByText('● edited').waitFor(WAIT);
    const asked = [];
    page.once('dialog', (d) => {
      asked.push(d.message());
      void d.dismiss();
    });
    await find.fill('package');
    await find.press('Enter');
    await until(() => asked.length > 0, 'the question whether to discard the edits', 20_000);
    assert.deepEqual(asked, ['Discard your unsaved edits to src/greet.js?']);
    await header.getByText('src/greet.js').waitFor(WAIT);
    await drawer.getByText('● edited').waitFor(WAIT);

    // ---- save, then Changes and the side-by-side diff ----
    await drawer.getByRole('button', { name: /💾 Save/ }).click();
    await drawer.getByText('● edited').waitFor({ state: 'detached', ...WAIT });
    assert.match(readFileSync(path.join(repo, 'src', 'greet.js'), 'utf8'), /\/\/ edited in the drawer/);
    await drawer.getByRole('tab', { name: '⎇ Changes' }).click();
    const change = drawer.locator('.code-changes .code-tree-row', { hasText: 'greet.js' });
    await change.waitFor(WAIT);
    assert.equal(await change.locator('.code-badge').textContent(), 'M');
    await change.click();
    const diff = drawer.locator('.monaco-diff-editor');
    await diff.waitFor(WAIT);
    await diff.locator('.editor.original .view-lines', { hasText: 'Hello,' }).waitFor(WAIT);
    await diff.locator('.editor.modified .view-lines', { hasText: 'edited in the drawer' }).waitFor(WAIT);
    // the worker computed the change: the modified side marks inserted text
    await diff.locator('.editor.modified .line-insert, .editor.modified .char-insert').first().waitFor(WAIT);
    await shoot(drawer, 'diff');

    // ---- an outside change, then a refused save with Reload and Overwrite ----
    await drawer.getByRole('button', { name: /📂 View/ }).click();
    await drawer.getByText('● edited').waitFor({ state: 'detached', ...WAIT });
    await lines.filter({ hasText: 'edited in the drawer' }).waitFor(WAIT);
    await lines.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' + second');
    await drawer.getByText('● edited').waitFor(WAIT);
    writeFileSync(path.join(repo, 'src', 'greet.js'), '// an agent rewrote this file\n');
    await drawer.getByRole('button', { name: /💾 Save/ }).click();
    const refusal = drawer.getByRole('alert');
    await refusal.getByText(/file changed on disk/).waitFor(WAIT);
    await refusal.getByRole('button', { name: 'Reload' }).waitFor(WAIT);
    await lines.filter({ hasText: '+ second' }).waitFor(WAIT);
    assert.equal(readFileSync(path.join(repo, 'src', 'greet.js'), 'utf8'), '// an agent rewrote this file\n');
    await shoot(drawer, 'refusal');
    await refusal.getByRole('button', { name: 'Overwrite' }).click();
    await refusal.waitFor({ state: 'detached', ...WAIT });
    assert.match(readFileSync(path.join(repo, 'src', 'greet.js'), 'utf8'), /\+ second/);

    // ---- the run bar types into the drawer's terminal once it has started ----
    await drawer.getByRole('button', { name: 'hello', exact: true }).click();
    await waitForScreen(page, `codeterm:${STARTUP}`, /hello from the run bar/, 60_000);

    // ---- a captured commit from the history ----
    await drawer.getByRole('button', { name: '📜 History' }).click();
    const history = drawer.getByRole('dialog', { name: '📜 File history' });
    const commit = history.locator('.code-history-row', { hasText: 'Friendlier greeting' });
    await commit.waitFor(WAIT);
    await commit.getByText('→ diff').waitFor(WAIT);
    await commit.click();
    await history.waitFor({ state: 'detached', ...WAIT });
    await diff.locator('.editor.original .view-lines', { hasText: 'Hi ${name}' }).waitFor(WAIT);
    await diff.locator('.editor.modified .view-lines', { hasText: 'Hello, ${name}!' }).waitFor(WAIT);
    await header.getByRole('button', { name: '🔀 Diff' }).waitFor(WAIT);

    // ---- Claude and Codex at once ----
    await drawer.getByRole('button', { name: /📂 View/ }).click();
    await header.getByRole('button', { name: /💬 Ask/ }).click();
    const ask = drawer.getByTestId('code-ask');
    await ask.getByText('📎 src/greet.js').waitFor(WAIT);
    const field = ask.locator('.code-ask-field');
    await field.fill('what does greet do?');
    await field.press('Enter');
    await ask.getByRole('button', { name: /● Claude \(1\)/ }).waitFor(WAIT);
    await ask.getByRole('button', { name: /^Codex/ }).click();
    await field.fill('any risk here?');
    await field.press('Enter');
    await ask.getByRole('button', { name: /● Codex \(1\)/ }).waitFor(WAIT);
    assert.ok(await ask.getByRole('button', { name: /● Claude \(1\)/ }).isVisible(), 'both questions are out at once');
    releaseAnswers(session.app.home);
    await ask.getByText('codex says: [any risk here?] about [src/greet.js]').waitFor({ timeout: 30_000 });
    await ask.getByRole('button', { name: /^Claude \(1\)/ }).click();
    await ask.getByText('claude says: [what does greet do?] about [src/greet.js]').waitFor({ timeout: 30_000 });
    assert.equal(await ask.getByText(/codex says/).count(), 0, 'each answer stays with its provider');
    await shoot(drawer, 'ask');

    // ---- close and reopen: the same file, the same conversation ----
    await header.getByRole('button', { name: '✕' }).click();
    await drawer.waitFor({ state: 'hidden', ...WAIT });
    await page.keyboard.press('Control+Shift+B'); // the drawer's shortcut outside Mac mode
    await header.getByText('src/greet.js').waitFor(WAIT);
    await ask.getByText('claude says: [what does greet do?] about [src/greet.js]').waitFor(WAIT);
    await lines.filter({ hasText: '+ second' }).waitFor(WAIT);

    // ---- nothing left loopback, the page's policy refused nothing, the worker was served ----
    const origin = session.app.origin;
    const outside = requests.filter((u) => !u.startsWith(origin) && !u.startsWith('data:') && !u.startsWith('blob:'));
    assert.deepEqual(outside, [], 'every request stays on 127.0.0.1');
    assert.deepEqual(cspRefusals, []);
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.ok(workers.some((u) => /\/assets\/editorWorker-[^/]*\.js$/.test(u)), `the editor worker ran: ${workers}`);
    const workerResponse = responses.find((r) => /\/assets\/editorWorker-[^/]*\.js$/.test(r.url()));
    assert.ok(workerResponse, 'the worker chunk came from the program');
    assert.match(workerResponse.headers()['content-type'] ?? '', /^text\/javascript/);
    assert.deepEqual(problems, []);
  } finally {
    releaseAnswers(session.app.home);
    await context.close();
  }
});
