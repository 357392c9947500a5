// The import screen in headless Chromium against `plorin --headless`: a pasted document and a
// GitHub repository on the stand-in become proposals; two are accepted and saved, and the graph
// holds exactly those two import nodes. No AI brain runs, so the keyword rules classify.
//
//   PLORIN_BINARY=… PLORIN_STAND_IN=… node --test tests/e2e/sources_import.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, unlockOwnerTools, watchProblems } from './harness.mjs';
import { shoot, startStandIn } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const HOSTILE = '<img src=x onerror=window.__hit=1>';

const peers = {};
const session = sharedSession({
  async setUp() {
    peers.github = await startStandIn([
      {
        path: '/repos/octo/hello/issues',
        json: [
          { number: 7, title: `Crash on start ${HOSTILE}`, body: 'The app crashes when the token=abcd1234efgh is missing', html_url: 'https://github.com/octo/hello/issues/7', updated_at: '2026-03-01T00:00:00Z', state: 'open', user: { login: 'dana' } },
          { number: 8, title: 'Add export', body: 'todo: wire up the export button', html_url: 'https://github.com/octo/hello/pull/8', updated_at: '2026-03-02T00:00:00Z', state: 'open', pull_request: {}, user: { login: 'sam' } },
        ],
      },
    ]);
    Object.assign(process.env, { PLORIN_GITHUB_API_URL: peers.github.url, GITHUB_TOKEN: 'ghp_e2e_stand_in_token' });
  },
  async tearDown() {
    await peers.github?.stop();
  },
});

test('a paste and a GitHub repository become proposals; the two accepted are saved', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    await unlockOwnerTools(page);
    const startupId = await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
    assert.ok(startupId);

    await page.getByRole('button', { name: /📥.*Import/ }).first().click();
    const screen = page.getByRole('dialog', { name: '📥 Import existing work' });
    await screen.getByText(/Pick a folder or paste something/).waitFor(WAIT);
    // the headless shell's folder picker answers "cancelled": nothing happens
    await screen.getByRole('button', { name: '📁 Pick a docs folder' }).click();
    assert.equal(await screen.getByRole('status').count(), 0);

    const paste = screen.getByPlaceholder('Paste a doc (markdown) or chat transcript and hit Enter…');
    await paste.fill('# Decisions\nWe decided to go with Postgres.\n\n# Revenue\nRevenue doubled in March.\n\n# Decisions\nSecond list.');
    await paste.press('Enter');
    await screen.getByText('📋 Pasted → 3 proposals').waitFor(WAIT);
    assert.deepEqual(await screen.locator('.import-card strong').allInnerTexts(), ['Decisions', 'Revenue', 'Decisions']);
    await screen.locator('.import-card').filter({ hasText: 'Revenue doubled' }).getByText('Hypothesis').waitFor(WAIT);

    const repo = screen.getByPlaceholder('🐙 GitHub owner/repo (read-only — issues/PRs)');
    await repo.fill('octo');
    assert.equal(await screen.getByRole('button', { name: 'Import', exact: true }).isDisabled(), true);
    await repo.fill('octo/hello');
    await screen.getByRole('button', { name: 'Import', exact: true }).click();
    await screen.getByText('🐙 octo/hello → 2 issues/PRs · 2 proposals').waitFor(WAIT);
    const cards = screen.locator('.import-card');
    assert.deepEqual(await cards.locator('strong').allInnerTexts(), [`#7 Crash on start ${HOSTILE}`, '#8 Add export']);
    // bodies pass the redaction routine before they are proposed
    await cards.first().getByText('The app crashes when the token=[REDACTED] is missing').waitFor(WAIT);
    assert.deepEqual(await cards.locator('.badge').allInnerTexts(), ['Issue', 'Inferred', 'To do', 'Inferred']);
    const sent = (await peers.github.requests()).filter((r) => r.path === '/repos/octo/hello/issues');
    assert.equal(sent.length, 1);
    assert.ok(sent[0].target.includes('per_page=50'), sent[0].target);

    await cards.nth(0).getByRole('button', { name: '✓ Accept' }).click();
    await cards.nth(1).getByRole('button', { name: '✓ Accept' }).click();
    await screen.getByText('Accepted 2 / 2').waitFor(WAIT);
    await shoot(page, 'import');
    await screen.getByRole('button', { name: '💾 Save 2 accepted to memory' }).click();
    await screen.getByText('💾 Saved 2 to memory.').waitFor(WAIT);

    const nodes = (await invokeCommand(session.app, 'graph_list')).ok.filter((n) => String(n.node_id).includes('/import/'));
    assert.deepEqual(
      nodes.map((n) => [n.startup_id, n.node_type, n.title, n.provenance]).sort(),
      [
        [startupId, 'issue', `#7 Crash on start ${HOSTILE}`, 'inferred'],
        [startupId, 'work_item', '#8 Add export', 'inferred'],
      ].sort(),
    );
    assert.ok(nodes.every((n) => !JSON.stringify(n).includes('abcd1234efgh')));

    await page.mouse.click(5, 450);
    await screen.waitFor({ state: 'detached' });
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
