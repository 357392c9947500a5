// Remote access as the owner uses it: the owner tools unlocked through the password dialog,
// "🛰 Remote" started, and the remote terminal opened in a second browser with the address the
// dialog shows. What is typed there runs in the pane's real tmux session and its echo shows in
// both pages; the program answers nothing without its token, over HTTP or on its socket.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/remote_access.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves the remote page and the dialog.
//
// The remote terminal listens on its fixed port 7682, so two copies of this flow cannot run at
// once on one machine: ctest runs it under a lock file of the machine's (tests/CMakeLists.txt).

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import {
  firstPane,
  invokeCommand,
  newGrantedStartup,
  sharedSession,
  shellReady,
  shippedCockpit,
  showWorkspace,
  unlockOwnerTools,
  until,
  waitForScreen,
  watchProblems,
} from './harness.mjs';

const WAIT = { timeout: 30_000 };
const PORT = 7682;
const shots = process.env.PLORIN_SHOTS;

const cockpit = shippedCockpit();
const session = sharedSession({
  setUp: cockpit.install,
  tearDown: cockpit.remove,
  // A remote task's programs, in front of the augmented PATH: a stand-in Claude Code that edits
  // the working tree, and a stand-in `gh` that answers a pull request's address (no task may
  // reach GitHub).
  prepare({ HOME }) {
    const bin = path.join(HOME, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    const script = (name, body) => writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}`, { mode: 0o755 });
    script('claude', 'printf \'%s\\n\' "$2" > remote-change.txt\necho "edited remote-change.txt"\n');
    script('gh', 'echo "Creating pull request"\necho "  https://git.example/acme/pull/7"\n');
    writeFileSync(path.join(HOME, '.gitconfig'), '[user]\n\tname = E2E\n\temail = e2e@example.com\n[init]\n\tdefaultBranch = main\n');
  },
});

const git = (cwd, ...args) => {
  const r = spawnSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, HOME: session.app.home } });
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};

// One request to the remote terminal on loopback; answers its status and headers, or the
// connection's error code. `upgrade` makes it a WebSocket handshake.
function request(target, { headers = {}, upgrade = false } = {}) {
  return new Promise((resolve) => {
    const h = { ...headers };
    if (upgrade)
      Object.assign(h, {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
      });
    const req = http.request({ host: '127.0.0.1', port: PORT, path: target, headers: h, timeout: 10_000 });
    req.on('response', (res) => {
      res.resume();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (e) => resolve({ status: 0, error: e.code ?? e.message }));
    req.end();
  });
}

test('type into a pane from a second browser through the remote terminal', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const remote = await session.browser.newContext({ viewport: { width: 900, height: 800 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const remoteButton = page.getByRole('button', { name: /🛰 Remote/ });
    assert.equal(await remoteButton.count(), 0, 'no 🛰 Remote before the owner tools are unlocked');
    await unlockOwnerTools(page);

    await showWorkspace(page);
    const paneId = await firstPane(page);

    // ---- start it from the dialog ----
    await remoteButton.click();
    const dialog = page.getByRole('dialog', { name: /Remote access — develop from anywhere/ });
    await dialog.waitFor(WAIT);
    await dialog.getByRole('button', { name: 'Start' }).click();
    await dialog.getByRole('button', { name: 'Stop' }).waitFor(WAIT);
    await page.getByRole('button', { name: /🛰 Remote ●/ }).waitFor(WAIT);
    // The token stays hidden until asked for.
    const hidden = await dialog.textContent();
    assert.match(hidden, /\?t=•+/);
    await dialog.getByRole('button', { name: 'Show token' }).click();
    const token = (await dialog.getByTestId('remote-token').textContent()).trim();
    assert.match(token, /^[0-9a-f]{16}$/);
    assert.ok(!hidden.includes(token), 'the token is not on screen before "Show token"');
    const localUrl = (await dialog.locator('code', { hasText: `localhost:${PORT}/?t=` }).textContent()).trim();
    assert.equal(localUrl, `http://localhost:${PORT}/?t=${token}`);

    // ---- refused without the token, or with a wrong one ----
    const wrong = token.split('').reverse().join('');
    for (const [target, opts] of [
      ['/', {}],
      [`/?t=${wrong}`, {}],
      ['/api/panes', {}],
      ['/api/panes', { headers: { 'X-Cockpit-Token': wrong } }],
      ['/', { headers: { Cookie: `plorin_cockpit=${token}` } }],
      [`/ws?session=veskel-${paneId}`, { upgrade: true }],
      [`/ws?session=veskel-${paneId}`, { upgrade: true, headers: { Cookie: `plorin_cockpit=${'0'.repeat(64)}` } }],
      [`/ws?session=veskel-${paneId}`, { upgrade: true, headers: { 'X-Cockpit-Token': wrong } }],
    ]) {
      const r = await request(target, opts);
      assert.equal(r.status, 403, `${target} ${JSON.stringify(opts)} answers ${r.status} ${r.error ?? ''}`);
    }
    const refused = await remote.newPage();
    const answer = await refused.goto(`http://localhost:${PORT}/`);
    assert.equal(answer.status(), 403);
    await refused.close();

    // ---- the second browser: the address from the dialog, then the pane ----
    const far = await remote.newPage();
    const farProblems = watchProblems(far);
    await far.goto(localUrl);
    assert.equal(new URL(far.url()).search, '', 'the token has left the address bar');
    const sessionButton = far.locator(`#sessions button[data-session="veskel-${paneId}"]`);
    await sessionButton.waitFor(WAIT);
    await sessionButton.click();
    await far.locator('#state', { hasText: 'live' }).waitFor(WAIT);
    const marker = `remote-ok-${randomInt(100000, 999999)}`;
    await far.locator('#screen').click();
    await far.keyboard.type(`echo ${marker}`);
    await far.keyboard.press('Enter');
    const echoed = new RegExp(`^${marker}\\s*$`, 'm');
    await until(async () => echoed.test(await far.locator('#screen').textContent()), 'the echo in the remote page');
    await waitForScreen(page, paneId, echoed, 30_000);

    // The line box types a whole line at once, as a phone keyboard does.
    await far.locator('#line').fill(`echo ${marker}-line`);
    await far.getByRole('button', { name: 'Send ⏎' }).click();
    await waitForScreen(page, paneId, new RegExp(`^${marker}-line\\s*$`, 'm'), 30_000);

    // Resized from there.
    await far.locator('#cols').fill('70');
    await far.locator('#rows').fill('20');
    await far.getByRole('button', { name: 'Resize' }).click();
    await far.locator('#state', { hasText: '70×20' }).waitFor(WAIT);
    assert.deepEqual(farProblems, []);
    if (shots) {
      await far.screenshot({ path: path.join(shots, 'remote-terminal.png') });
      await page.screenshot({ path: path.join(shots, 'remote-dialog.png') });
    }
    // Once the remote page goes, the pane takes the size of its own terminal again.
    const windowWidth = () =>
      spawnSync('tmux', ['-L', 'veskel', 'display-message', '-p', '-t', `=veskel-${paneId}:`, '#{window_width}'], {
        encoding: 'utf8',
      }).stdout.trim();
    await until(() => windowWidth() === '70', 'the pane at the remote size');
    await far.close();
    await until(() => windowWidth() !== '70' && windowWidth() !== '', 'the pane to leave the remote size');

    // ---- stopped from the dialog: nothing listens any more ----
    await dialog.getByRole('button', { name: 'Stop' }).click();
    await dialog.getByRole('button', { name: 'Start' }).waitFor(WAIT);
    await until(async () => (await request('/')).status === 0, 'the remote terminal to stop listening');
    assert.deepEqual(problems, []);
  } finally {
    await invokeCommand(session.app, 'remote_stop').catch(() => {});
    await remote.close();
    await context.close();
  }
});

test('a remote task runs in the granted project folder from the 🛰 dialog', async () => {
  // A project with an "origin" the task pushes to.
  const projects = path.join(session.app.home, 'projects');
  mkdirSync(projects);
  git(projects, 'init', '--bare', '-q', 'origin.git');
  git(projects, 'clone', '-q', 'origin.git', 'acme');
  const work = path.join(projects, 'acme');
  writeFileSync(path.join(work, 'README'), 'hello\n');
  git(work, 'add', '-A');
  git(work, 'commit', '-q', '-m', 'first');
  git(work, 'push', '-q', '-u', 'origin', 'main');

  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    await unlockOwnerTools(page);
    await showWorkspace(page);
    const { root } = await newGrantedStartup(page, 'Acme Remote', work);

    await page.getByRole('button', { name: /🛰 Remote/ }).click();
    const dialog = page.getByRole('dialog', { name: /Remote access — develop from anywhere/ });
    await dialog.getByText(root, { exact: true }).waitFor(WAIT);
    await dialog.getByRole('textbox', { name: 'What should the agent do?' }).fill('Add the remote change');
    await dialog.getByRole('button', { name: 'Run task' }).click();
    const report = dialog.getByRole('status');
    await report.waitFor({ timeout: 60_000 });
    const text = await report.textContent();
    assert.match(text, /Changes committed/);
    assert.match(text, /Pushed/);
    const branch = /plorin\/remote-[0-9a-z]{8}/.exec(text)?.[0];
    assert.ok(branch, text);
    assert.equal(await report.getByRole('link').getAttribute('href'), 'https://git.example/acme/pull/7');

    // The change reached "origin" on the task's branch; the user's checkout is as it was.
    assert.equal(git(path.join(projects, 'origin.git'), 'show', `${branch}:remote-change.txt`), 'Add the remote change\n');
    assert.equal(git(work, 'rev-parse', '--abbrev-ref', 'HEAD'), 'main\n');
    assert.equal(git(work, 'status', '--porcelain'), '');
    assert.ok(!existsSync(path.join(work, 'remote-change.txt')));
    assert.deepEqual(problems, []);
    if (shots) await dialog.screenshot({ path: path.join(shots, 'remote-task.png') });
  } finally {
    await context.close();
  }
});
