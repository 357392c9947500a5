// The Local Secret Guard card of the Guard area, in headless Chromium against `plorin --headless`,
// with the installer the build ships (<build>/share/plorin/scripts, copied into the test's
// resource folder) working on a real git repository standing in for the application's checkout:
// cancelling the confirmation installs nothing, confirming installs the hook, and the hook then
// refuses a commit with a planted key and lets the clean one through.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/secret_guard.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves a screenshot of the card once installed.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { openWorkspacePage, sharedSession } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;
const shipped = () => path.resolve(path.dirname(process.env.PLORIN_BINARY), '..', 'share', 'plorin', 'scripts');

let tmp;
let checkout;
const identity = ['-c', 'user.name=Dev', '-c', 'user.email=dev@example.invalid'];
const git = (...args) => execFileSync('git', ['-C', checkout, ...identity, ...args], { stdio: 'pipe' }).toString();
const session = sharedSession({
  setUp() {
    tmp = mkdtempSync(path.join(os.tmpdir(), 'plorin-guard-'));
    checkout = path.join(tmp, 'app-checkout');
    mkdirSync(checkout);
    git('init', '-q', '-b', 'main');
    writeFileSync(path.join(checkout, 'README.md'), '# app\n');
    git('add', '-A');
    git('commit', '-q', '-m', 'first');
    process.env.PLORIN_SECRET_GUARD_REPO = checkout;
  },
  tearDown() {
    delete process.env.PLORIN_SECRET_GUARD_REPO;
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  },
});

// Stages one file and commits it as the developer would; answers git's status and message.
function commitFile(rel, text) {
  writeFileSync(path.join(checkout, rel), text);
  git('add', '-A');
  const r = spawnSync('git', ['-C', checkout, ...identity, 'commit', '-q', '-m', `add ${rel}`], { encoding: 'utf8' });
  return { status: r.status, err: r.stderr };
}

test('the Guard card installs the shipped hook only when confirmed, and the hook refuses a planted key', async () => {
  const scripts = path.join(session.app.home, 'no-resources', 'scripts');
  mkdirSync(scripts, { recursive: true });
  copyFileSync(path.join(shipped(), 'install-secret-guard.mjs'), path.join(scripts, 'install-secret-guard.mjs'));
  const hookPath = path.join(checkout, '.git', 'hooks', 'pre-commit');

  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  try {
    const { page, problems } = await openWorkspacePage(context, session.app);
    await page.getByRole('button', { exact: true, name: '+ New' }).click();
    await page.getByPlaceholder('startup name').fill('Shop');
    await page.getByPlaceholder('startup name').press('Enter');
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Shop').waitFor(WAIT);

    // ---- the Guard area's page, from the startup view's map ----
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    await page.locator('.sv-map-card', { hasText: 'Guard' }).click();
    const guard = page.getByRole('region', { name: '🛡 Guard' }).getByRole('region', { name: 'Local Secret Guard' });
    await guard.getByTestId('guard-state').getByText('Not installed').waitFor(WAIT);
    assert.equal(await guard.getByTestId('guard-hook-path').textContent(), hookPath);

    // cancelled: nothing is written
    page.once('dialog', (d) => void d.dismiss());
    await guard.getByRole('button', { name: 'Install hook' }).click();
    assert.equal(await guard.getByTestId('guard-note').textContent(), 'Status checked');
    assert.equal(existsSync(hookPath), false);

    // confirmed: the hook is there, and the card says so
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      void d.accept();
    });
    await guard.getByRole('button', { name: 'Install hook' }).click();
    await guard.getByTestId('guard-note').getByText('Installed by explicit action').waitFor(WAIT);
    assert.equal(asked, `Install the Veskel secret guard pre-commit hook?\n\n${hookPath}\n\nIt scans staged local Git content only and does not upload secrets.`);
    assert.equal(await guard.getByTestId('guard-state').textContent(), 'Installed');
    assert.ok(await guard.getByRole('button', { name: 'Install hook' }).isDisabled());
    await shoot(guard);

    // ---- the hook at work ----
    const head = git('rev-parse', 'HEAD');
    const refused = commitFile('settings.py', 'import os\nGITHUB_TOKEN = "ghp_0123456789abcdefghijklmnopqrstuvwxyz"\n');
    assert.notEqual(refused.status, 0, 'the commit with a planted key is refused');
    assert.match(refused.err, /secret guard: commit refused/);
    assert.match(refused.err, /settings\.py:2: vendor key/);
    assert.equal(git('rev-parse', 'HEAD'), head);
    const clean = commitFile('settings.py', 'import os\nGITHUB_TOKEN = os.environ["GITHUB_TOKEN"]\n');
    assert.equal(clean.status, 0, clean.err);
    assert.notEqual(git('rev-parse', 'HEAD'), head);

    // checked again, the card still finds the guard's own hook
    await guard.getByRole('button', { name: 'Check status' }).click();
    await guard.getByTestId('guard-note').getByText('Status checked').waitFor(WAIT);
    assert.equal(await guard.getByTestId('guard-state').textContent(), 'Installed');
    assert.match(readFileSync(hookPath, 'utf8'), /plorin-secret-guard: managed pre-commit hook/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

async function shoot(locator) {
  if (shots) await locator.screenshot({ path: path.join(shots, 'secret-guard-installed.png') });
}
