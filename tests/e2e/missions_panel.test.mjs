// The parallel-missions panel in headless Chromium against `plorin --headless`: a temporary
// repository on `main` granted to a startup, with two worker worktrees that both change one
// source file; w1 reports a passing result naming its commit, w2 claims DONE and carries markup.
// Start (counters, Canonical main, State Doctor), Debug (Refresh From Scan, triage, the red
// collision) and Everything (w1 reviewed and marked ready in the registry file; w2 blocked, its
// markup shown as text) are driven by hand; registry changes of another granted repository leave
// the live-update line alone.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/missions_panel.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves screenshots of Start, Debug and Everything.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, watchProblems } from './harness.mjs';
import {
  addWorker, createMissionRepo, hostileResultDoc, openMissionPanel, openStartupWithRepo, passingResultDoc, press,
} from './missions_fixture.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

let shop;
let other;
let w1;
let w2;
const session = sharedSession({
  setUp() {
    shop = createMissionRepo({ name: 'shop' });
    w1 = addWorker(shop, {
      id: 'w1',
      slug: 'auth',
      changes: { 'src/app.ts': 'export const app = 2;\n' },
      resultDoc: (head) => passingResultDoc({ id: 'w1', title: 'Auth', head, files: ['src/app.ts'] }),
    });
    w2 = addWorker(shop, {
      id: 'w2',
      slug: 'billing',
      changes: { 'src/app.ts': 'export const app = 3;\n' },
      resultDoc: hostileResultDoc({ id: 'w2', files: ['src/app.ts'] }),
    });
    other = createMissionRepo({ name: 'other' });
    addWorker(other, { id: 'w7', slug: 'side', changes: { 'src/side.ts': 'export {};\n' } });
  },
  tearDown() {
    shop?.remove();
    other?.remove();
  },
});

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

async function openArchived(panel) {
  const group = panel.locator('[data-group="archived"]');
  if (!(await group.evaluate((el) => el.open))) await press(group.locator(':scope > summary'));
}

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `missions-${name}.png`), fullPage: true });
}

test('the mission panel reads worker results, marks a passing worker ready and keeps hostile text inert', async () => {
  const { context, page, canonical } = await openStartupWithRepo(session, { root: shop.root });
  const problems = watchProblems(page);
  try {
    assert.equal(canonical, shop.root);
    const panel = await openMissionPanel(page);

    // ---- Start: counters once the first scan is in, Canonical main, State Doctor ----
    const counters = panel.getByTestId('mission-counters');
    await counters.waitFor(WAIT);
    await panel.getByText('2/2', { exact: true }).waitFor(WAIT);
    const main = panel.getByTestId('mission-canonical-main');
    await main.waitFor(WAIT);
    assert.match(await main.textContent(), new RegExp(`^Canonical main: clean enough to scan ${shop.root} · main · [0-9a-f]{7}`));
    const doctor = panel.getByTestId('mission-doctor');
    await doctor.getByText('State Doctor not run').waitFor(WAIT);
    await press(doctor.getByRole('button', { name: 'Run State Doctor' }));
    await doctor.getByText('Repair candidates', { exact: true }).waitFor(WAIT);
    assert.notEqual(await counters.locator('.mc-tile', { hasText: 'State Doctor' }).locator('.mc-tile-value').textContent(), 'unknown');
    await shoot(page, 'start');

    // ---- Debug: the registry is filled from the scan; both workers in triage; one red collision ----
    const views = panel.getByRole('navigation', { name: 'Mission views' });
    await press(views.getByRole('button', { name: /Advanced views/ }));
    await press(views.getByRole('button', { name: 'Debug', exact: true }));
    const triage = panel.getByTestId('mission-triage');
    await triage.waitFor(WAIT);
    await press(triage.getByRole('button', { name: 'Refresh From Scan' }));
    // reported with a clean worktree: both are filed under the (closed) history group
    await triage.locator('[data-group="archived"] summary', { hasText: 'Archived / historical · 2' }).waitFor(WAIT);
    await openArchived(panel);
    await triage.getByRole('article', { name: 'W1' }).waitFor(WAIT);
    await triage.getByRole('article', { name: 'W2' }).waitFor(WAIT);
    assert.equal(await triage.locator('article.scanner-only').count(), 0, 'a registered worker also shown as scanner-only');
    const collisions = panel.getByTestId('mission-collisions');
    await collisions.waitFor(WAIT);
    const red = collisions.locator('[data-risk="red"]');
    assert.equal(await red.count(), 1);
    assert.match(await red.textContent(), /src\/app\.ts\s*RED · w1, w2 · same file touched by multiple parallel workers/);
    // no document is parsed here, so nothing can be marked ready
    assert.equal(await triage.getByRole('article', { name: 'W1' }).getByRole('button', { name: 'Mark Ready' }).isDisabled(), true);
    await shoot(page, 'debug');

    // ---- Everything: w1 reviewed and marked ready; w2 blocked with its markup as text ----
    await press(views.getByRole('button', { name: 'Everything', exact: true }));
    const card1 = () => panel.getByRole('article', { name: 'W1' });
    await openArchived(panel);
    await press(card1().getByRole('button', { name: 'Move To Reviewing' }));
    await card1().getByTestId('worker-status').getByText('reviewing', { exact: true }).waitFor(WAIT);
    const markReady = card1().getByRole('button', { name: 'Mark Ready' });
    await page.waitForFunction(
      () => [...document.querySelectorAll('article[data-worker="w1"] button')].some((b) => b.textContent === 'Mark Ready' && !b.disabled),
      null,
      WAIT,
    );
    assert.equal(await markReady.getAttribute('title'), 'Completion Gate passed.');
    await press(markReady);
    await card1().getByTestId('worker-status').getByText('ready', { exact: true }).waitFor(WAIT);
    const registry = JSON.parse(readFileSync(path.join(shop.root, '.veskel', 'mission-control', 'registry.json'), 'utf8'));
    assert.equal(registry.workers.find((w) => w.id === 'w1').status, 'ready');

    const card2 = panel.getByRole('article', { name: 'W2' });
    assert.equal(await card2.getByRole('button', { name: 'Mark Ready' }).isDisabled(), true);
    assert.match(await card2.getByTestId('ready-blocked').textContent(), /^Ready blocked: Blocked by \d+ completion gate finding\(s\)\.$/);
    const docText = await card2.getByTestId('result-doc-text').textContent();
    assert.ok(docText.includes('<img src=x onerror="window.__missionPwned=1">'), docText);
    assert.ok(docText.includes('<script>window.__missionPwned=2</script>'), docText);
    assert.equal(await panel.locator('img, script').count(), 0);
    assert.equal(await page.evaluate(() => window.__missionPwned), undefined);
    await shoot(page, 'everything');

    // ---- live updates: another repository's change leaves the line alone, this one's sets it ----
    const live = panel.getByTestId('mission-live');
    const before = (await live.count()) > 0 ? await live.textContent() : null;
    ok(await invokeCommand(session.app, 'grant_project_path', { startupId: 'startup-m2-other', requestedPath: other.root }));
    ok(await invokeCommand(session.app, 'parallel_mission_registry_refresh_from_scan', { repoRoot: other.root }));
    ok(await invokeCommand(session.app, 'parallel_mission_registry_update_worker', { repoRoot: other.root, workerId: 'w7', update: { captain_note: 'elsewhere' } }));
    await page.waitForTimeout(1500);
    assert.equal((await live.count()) > 0 ? await live.textContent() : null, before);
    ok(await invokeCommand(session.app, 'parallel_mission_registry_update_worker', { repoRoot: shop.root, workerId: 'w2', update: { captain_note: 'needs a fix' } }));
    await page.waitForFunction(
      () => /^Live update: registry_worker_update · w2/.test(document.querySelector('[data-testid="mission-live"]')?.textContent ?? ''),
      null,
      WAIT,
    );
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
