// The parallel workbench in the startup view and the secret-guard card of the Guard area, in headless Chromium
// against `plorin --headless`: a granted repository with one linked worktree and a change in
// progress, and a stand-in secret-guard installer in the resource folder working on a temporary
// repository.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/workbench.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves a screenshot of each section.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { newGrantedStartup, openWorkspacePage, sharedSession, unlockOwnerTools, until } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

let tmp;
let repo;
let guardRepo;
const git = (dir, ...args) => execFileSync('git', ['-C', dir, ...args], { stdio: 'pipe' }).toString();
const session = sharedSession({
  setUp() {
    tmp = mkdtempSync(path.join(os.tmpdir(), 'plorin-workbench-'));
    repo = path.join(tmp, 'shop');
    mkdirSync(repo);
    git(repo, 'init', '-q', '-b', 'main');
    git(repo, 'config', 'user.email', 'dev@example.invalid');
    git(repo, 'config', 'user.name', 'Dev');
    writeFileSync(path.join(repo, 'cart.js'), 'export const cart = [];\n');
    git(repo, 'add', '.');
    git(repo, 'commit', '-q', '-m', 'cart');
    git(repo, 'worktree', 'add', '-q', '-b', 'workbench/build', `${repo}-worktrees/build`);
    writeFileSync(path.join(repo, 'cart.js'), 'export const cart = [];\nexport const total = 0;\n');

    guardRepo = path.join(tmp, 'app-checkout');
    mkdirSync(guardRepo);
    git(guardRepo, 'init', '-q');
    process.env.PLORIN_SECRET_GUARD_REPO = guardRepo;
  },
  tearDown() {
    delete process.env.PLORIN_SECRET_GUARD_REPO;
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  },
});

// A stand-in for the area agent: it keeps everything typed into it, so the test reads the prompt
// the workbench dispatched.
const AGENT = `#!${process.execPath}
const { appendFileSync } = require('node:fs');
const out = require('node:path').join(require('node:os').homedir(), 'agent-typed.txt');
process.stdin.on('data', (d) => appendFileSync(out, d));
`;

function installAgent() {
  const bin = path.join(session.app.home, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(path.join(bin, 'claude'), AGENT, { mode: 0o755 });
}

// The companion installer's contract: --status or --install, --json, --repo <root>; one JSON
// answer on standard output.
const INSTALLER = `
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
const args = process.argv.slice(2);
const repo = args[args.indexOf('--repo') + 1];
const hookPath = path.join(repo, '.git', 'hooks', 'pre-commit');
const MARK = '# plorin secret guard';
const read = () => (existsSync(hookPath) ? readFileSync(hookPath, 'utf8') : null);
if (args.includes('--install') && read() === null) {
  writeFileSync(hookPath, '#!/bin/sh\\n' + MARK + '\\nexit 0\\n');
  chmodSync(hookPath, 0o755);
}
const text = read();
const managed = text !== null && text.includes(MARK);
console.log(JSON.stringify({ repoRoot: repo, hookPath, hookExists: text !== null, managedHook: managed,
  installed: managed, blockedByExistingHook: text !== null && !managed, extra: 'ignored' }));
`;

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `workbench-${name}.png`) });
}

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

test('workbench tasks link to listed worktrees and dispatch their prompt; the secret guard installs only when confirmed', async () => {
  const scripts = path.join(session.app.home, 'no-resources', 'scripts');
  mkdirSync(scripts, { recursive: true });
  writeFileSync(path.join(scripts, 'install-secret-guard.mjs'), INSTALLER);

  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.app.origin });
  try {
    const { page, problems } = await openWorkspacePage(context, session.app);
    const { startupId, root: canonicalPath } = await newGrantedStartup(page, 'Shop', repo);
    // the workbench lives in the Engines view, one of the owner tools
    await unlockOwnerTools(page);
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    await page.getByRole('button', { name: '⚙ Engines' }).click();

    // ---- workbench ----
    const bench = page.getByRole('region', { name: 'Parallel workbench' });
    await bench.waitFor(WAIT);
    const readout = bench.getByTestId('workbench-readout');
    assert.equal(await readout.textContent(), 'GIT NOT LOADED · refresh to check branch/worktree');
    const build = bench.getByRole('region', { name: '🔨 Build' });
    await build.getByRole('button', { name: '+ Task' }).click();
    await build.getByPlaceholder('Goal', { exact: true }).fill('Ship the cart total');
    await build.getByPlaceholder('Conflict-risk files, comma-separated').fill('cart.js,, checkout.js,');
    await build.getByPlaceholder('Test commands, comma-separated').fill('npm test');
    await build.getByRole('button', { name: 'Close' }).click();
    const link = build.getByTestId('workbench-link');
    assert.equal(await link.textContent(), `unlinked · ${canonicalPath}-worktrees/build`);

    await bench.getByRole('button', { name: 'Refresh git status' }).click();
    await readout.getByText(/^BRANCH main/).waitFor(WAIT);
    assert.equal(await readout.textContent(), 'BRANCH main · DIRTY 1 · DIFF 2 · WORKTREES 2');
    assert.equal(await link.textContent(), `linked · ${canonicalPath}-worktrees/build`);
    await build.getByRole('button', { name: 'Queued' }).click();
    await build.getByRole('button', { name: 'Working' }).waitFor(WAIT);

    installAgent();
    await build.getByRole('button', { name: 'Dispatch' }).click();
    await page.getByText('✓ Prompt sent to the Build agent.').waitFor({ timeout: 40_000 });
    // the area's page opened with it; back to the Engines view
    await page.locator('.startup-view[data-view="zone:build"]').waitFor(WAIT);
    await page.locator('.zp-head').getByRole('button', { name: '←' }).click();
    await page.getByRole('button', { name: '⚙ Engines' }).click();
    const typed = path.join(session.app.home, 'agent-typed.txt');
    // the prompt arrives as one paste with its line breaks, then one return
    const raw = readFileSync(typed, 'utf8').replace(/\x1b\[20[01]~/g, '').replace(/\r/g, '\n');
    assert.ok(raw.endsWith('\n'), 'one return after the paste');
    const prompt = raw.replace(/\n+/g, ' ');
    const esc = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(
      prompt,
      new RegExp(
        `^Workspace: Build task Area: build Goal: Ship the cart total Branch: workbench/build-[0-9a-z]+ ` +
          `worktree: ${esc(canonicalPath)}-worktrees/build Assigned agent: codex ` +
          `Conflict-risk files: - cart\\.js - checkout\\.js Tests: - npm test Plan the work`,
      ),
    );
    await shoot(bench, 'board');

    const stored = await page.evaluate((id) => JSON.parse(localStorage.getItem(`veskel.workbench.${id}.v1`)), startupId);
    assert.equal(stored.length, 1);
    assert.deepEqual([stored[0].zone, stored[0].status, stored[0].riskFiles], ['build', 'working', ['cart.js', 'checkout.js']]);

    // ---- the secret guard, on the Guard area's page ----
    await page.locator('.sv-chips .chip', { hasText: 'Guard' }).click();
    const guard = page.getByRole('region', { name: '🛡 Guard' }).getByRole('region', { name: 'Local Secret Guard' });
    await guard.getByTestId('guard-state').getByText('Not installed').waitFor(WAIT);
    const hookPath = path.join(guardRepo, '.git', 'hooks', 'pre-commit');
    assert.equal(await guard.getByTestId('guard-hook-path').textContent(), hookPath);
    assert.equal(await guard.getByTestId('guard-note').textContent(), 'Status checked');
    const texts = [];
    page.once('dialog', (d) => {
      texts.push(d.message());
      void d.dismiss();
    });
    await guard.getByRole('button', { name: 'Install hook' }).click();
    await until(() => texts.length > 0, 'the question whether to install the hook', 20_000);
    assert.equal(
      texts[0],
      `Install the Veskel secret guard pre-commit hook?\n\n${hookPath}\n\nIt scans staged local Git content only and does not upload secrets.`,
    );
    assert.ok(!existsSync(hookPath), 'a cancelled confirmation installs nothing');
    assert.equal(await guard.getByTestId('guard-note').textContent(), 'Status checked');

    page.once('dialog', (d) => void d.accept());
    await guard.getByRole('button', { name: 'Install hook' }).click();
    await guard.getByTestId('guard-note').getByText('Installed by explicit action').waitFor(WAIT);
    assert.equal(await guard.getByTestId('guard-state').textContent(), 'Installed');
    assert.match(readFileSync(hookPath, 'utf8'), /plorin secret guard/);
    assert.ok(await guard.getByRole('button', { name: 'Install hook' }).isDisabled());
    await shoot(guard, 'guard');

    // the board outlives a reload; git is asked again only on request
    await page.reload();
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    await page.getByRole('button', { name: '⚙ Engines' }).click();
    await bench.getByRole('region', { name: '🔨 Build' }).getByText('Ship the cart total').waitFor(WAIT);
    assert.equal(await readout.textContent(), 'GIT NOT LOADED · refresh to check branch/worktree');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
