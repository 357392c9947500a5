// The business map and the area inbox screens in headless Chromium against `plorin --headless`:
// a startup whose graph file holds mail, payment, issue, risk, decision, incident and failed-CI
// records before the program starts; the GitHub API on the `plorin-stand-in` program; a stand-in
// `claude` that answers `claude -p` with three lines and logs each run; and a stand-in `xdg-open`
// that only logs what it is handed.
//
//   PLORIN_BINARY=… PLORIN_STAND_IN=… node --test ../tests/e2e/inbox_map.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves the map, the area page and each inbox screen.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, watchProblems } from './harness.mjs';
import { startStandIn, until } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const DIAGNOSIS_WAIT = { timeout: 60_000 };
const shots = process.env.PLORIN_SHOTS;
const HOSTILE = '<img src=x onerror="window.__hit=1">';

const SID = 'startup-k1-shop';
const now = Date.now();
const iso = (minutesAgo) => new Date(now - minutesAgo * 60_000).toISOString();
const RUN = (id) => `https://github.com/acme/app/actions/runs/${id}`;

const node = (id, extra) => ({
  schema_version: 1,
  node_id: `${SID}/${id}`,
  startup_id: SID,
  provenance: 'inferred',
  created_at: iso(extra.minutes),
  ...extra,
  evidence: { occurred_at: iso(extra.minutes), ...extra.evidence },
});

const ci = (run, workflow, branch, minutes, body = RUN(run)) =>
  node(`github/ci-${run}`, { node_type: 'issue', domain: 'ci', title: `[acme/app] CI 실패: ${workflow} (${branch})`, body, minutes, evidence: { source: 'github' } });

function graphNodes() {
  return [
    // mail belongs to the Sell screen, never to these
    node('gmail/m1', { node_type: 'record', domain: 'support', title: 'Where is my order?', body: 'From: kim@shop.example\n\nHi', minutes: 4, evidence: { source: 'gmail' } }),
    node('gmail/m2', { node_type: 'record', domain: 'sales', title: 'Team plan?', body: 'From: buyer@corp.example\n\nPricing', minutes: 40, evidence: { source: 'gmail' } }),
    ci(101, 'test', 'main', 5),
    ci(102, 'test', 'feature/cart', 30),
    ci(103, 'test', 'main', 90),
    ci(201, 'lint', 'main', 12),
    ci(301, 'deploy', 'main', 20, 'Deploy step 3 exited 1 (see the runner)'),
    node('vercel/d1', { node_type: 'issue', domain: 'infra', title: `[shop] 배포 실패 (main) ${HOSTILE}`, body: 'Error: build exceeded the memory limit\n  at step 4', minutes: 8, evidence: { source: 'vercel' } }),
    node('stripe/r1', { node_type: 'work_item', domain: 'revenue', title: 'Refund requested — order 1042', body: 'https://dashboard.stripe.test/refunds/r1', minutes: 25, evidence: { source: 'stripe' } }),
    node('stripe/p1', { node_type: 'issue', domain: 'pricing', title: 'Payment failed: card declined (kim@shop.example)', body: 'card_declined', minutes: 130, evidence: { source: 'stripe' } }),
    node('agent/e1', { node_type: 'issue', domain: 'revenue', title: 'Agent note about revenue', minutes: 1, evidence: { source: 'agent' } }),
    node('linear/l1', { node_type: 'work_item', domain: 'product', title: 'Onboarding checklist screen', body: 'https://linear.test/acme/issue/ACME-12', minutes: 300, evidence: { source: 'linear' } }),
    node('github/sec1', { node_type: 'issue', domain: 'security', title: 'Dependabot: lodash prototype pollution', minutes: 60 * 26, evidence: { source: 'github' } }),
    node('manual/d1', { node_type: 'work_item', domain: 'decision', title: 'Decide the Q3 pricing tier', minutes: 60 * 24 * 3, evidence: { source: 'manual' } }),
    node('change/c1', { node_type: 'change', title: 'Refactor the cart', minutes: 2, evidence: { source: 'agent' } }),
  ];
}

// The failed jobs of the two linked runs, and their logs.
const jobs = (id, name, step) => ({ jobs: [{ id, name, conclusion: 'failure', steps: [{ name: 'Set up job', conclusion: 'success' }, { name: step, conclusion: 'failure' }] }] });
const ROUTES = [
  { path: '/repos/acme/app/actions/runs/101/jobs', json: jobs(9001, `unit ${HOSTILE}`, 'Run tests') },
  { path: '/repos/acme/app/actions/jobs/9001/logs', body: '2026-03-01T00:00:00.0000000Z ##[group]Run npm test\n2026-03-01T00:00:01.0000000Z FAIL src/cart.test.ts\n2026-03-01T00:00:02.0000000Z Error: expected 3 items, got 2\n' },
  { path: '/repos/acme/app/actions/runs/201/jobs', json: jobs(9002, 'eslint', 'Lint') },
  { path: '/repos/acme/app/actions/jobs/9002/logs', body: '2026-03-01T00:00:00.0000000Z src/a.ts: error no-unused-vars\n' },
];

// `claude -p PROMPT …`: logs its start and end and answers three lines naming the job.
const CLAUDE = `#!/bin/sh
[ "$1" = "-p" ] || { echo "2.0.0 (Claude Code)"; exit 0; }
log="$HOME/claude-runs.log"
echo "start $$" >> "$log"
job=$(printf '%s' "$2" | sed -n "s/.*잡='\\([^']*\\)'.*/\\1/p" | head -n 1)
printf '문제: %s 잡이 실패했어요\\n해결: 실패한 테스트를 고치세요\\n영향: 배포가 막혀 있어요\\n' "$job"
echo "end $$" >> "$log"
`;
const OPENER = `#!/bin/sh\nprintf '%s\\n' "$1" >> "$HOME/opened.log"\n`;

const peers = {};
const session = sharedSession({
  async setUp() {
    peers.github = await startStandIn(ROUTES);
    Object.assign(process.env, { PLORIN_GITHUB_API_URL: peers.github.url, GITHUB_TOKEN: 'ghp_e2e_stand_in_token' });
  },
  async tearDown() {
    await peers.github?.stop();
  },
  prepare(dirs) {
    const graph = path.join(dirs.appDir, 'graph');
    mkdirSync(path.join(graph, 'edges'), { recursive: true });
    writeFileSync(path.join(graph, `${SID}.jsonl`), graphNodes().map((n) => JSON.stringify(n)).join('\n') + '\n');
    const bin = path.join(dirs.HOME, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    for (const [name, text] of [['claude', CLAUDE], ['xdg-open', OPENER]]) {
      writeFileSync(path.join(bin, name), text);
      chmodSync(path.join(bin, name), 0o755);
    }
  },
});

function seedStorage(sid) {
  if (sessionStorage.getItem('seeded')) return;
  sessionStorage.setItem('seeded', '1');
  localStorage.clear();
  localStorage.setItem('veskel.onboarded.v1', '1');
  localStorage.setItem('veskel.startups.v1', JSON.stringify([{ id: sid, name: 'Shop', emoji: '🛍', createdAt: 1 }]));
  localStorage.setItem('veskel.activeStartupId.v1', sid);
}

const readLines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `inbox-${name}.png`), fullPage: true });
}

test('the business map opens area pages and Lab the workspace; the inbox screens list their items and the Run screen diagnoses each workflow once', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  // The ages shown are whole minutes since the records' times, which were set when this file
  // loaded: the page's clock stays at that moment (its timers still run), or a slow start of the
  // program and the browser would move "2m ago" on to "3m ago" before the page is read.
  await context.clock.setFixedTime(now);
  await context.addInitScript(seedStorage, SID);
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const home = session.app.home;

    // ---- the business map ----
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    const map = page.locator('section.bmap');
    const card = (area) => map.locator(`[data-area="${area}"]`);
    // the records arrive with the view's first load
    await card('lab').getByTestId('map-age').getByText('2m ago').waitFor(WAIT);
    assert.equal(await card('run').getByTestId('map-age').textContent(), '5m ago');
    assert.equal(await card('reach').getByTestId('map-age').textContent(), '—');
    assert.match(await card('lab').textContent(), /Lab → Terminal/);
    assert.match(await card('run').textContent(), /Essential 0\/3 — setup needed/);
    await shoot(page, 'map');
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await card('run').getByText('필수 0/3 — 셋업 필요').waitFor(WAIT);
    assert.equal(await card('run').getByTestId('map-age').textContent(), '5m 전');
    await shoot(page, 'map-ko');
    await page.getByRole('button', { name: '🌐 KO' }).click();

    // every area but Lab and Reach got its default screen, once
    const screensOf = (area) => page.evaluate(([sid, a]) => JSON.parse(localStorage.getItem(`veskel.zonescreens.${sid}.${a}.v1`) ?? '[]').map((e) => e.type), [SID, area]);
    assert.deepEqual(
      await Promise.all(['sell', 'run', 'earn', 'build', 'guard', 'steer', 'lab', 'reach'].map(screensOf)),
      [['email-support'], ['run-ops'], ['earn-money'], ['build-product'], ['guard-risk'], ['steer-brief'], [], []],
    );

    // ---- Lab opens the terminal workspace ----
    await card('lab').click();
    await page.locator('.app-shell[data-view="work"]').waitFor(WAIT);
    await page.getByRole('button', { name: /🗺 Project/ }).click();

    // ---- Earn: its page lists the screen; the screen lists connector items only ----
    await card('earn').click();
    const earnPage = page.getByRole('region', { name: '💰 Earn' });
    await earnPage.waitFor(WAIT);
    const earnScreens = earnPage.getByRole('region', { name: 'Screens' });
    await earnScreens.getByText('Earn — Payments · revenue · refunds').waitFor(WAIT);
    await shoot(page, 'earn-page');
    await earnScreens.getByText('Earn — Payments · revenue · refunds').click();
    const earn = page.getByRole('region', { name: 'Earn — Payments · revenue · refunds' }).last();
    await earn.getByText('Refund requested — order 1042').waitFor(WAIT);
    assert.deepEqual(await earn.locator('.inbox-title').allTextContents(), ['Refund requested — order 1042', 'Payment failed: card declined (kim@shop.example)']);
    assert.match(await earn.locator('.inbox-item').first().textContent(), /revenue\s*25m ago\s*Open ↗/);
    // a sync without connections adds nothing; the list stays
    await earn.getByRole('button', { name: 'Sync now' }).click();
    await earn.getByRole('button', { name: 'Sync now' }).waitFor(WAIT);
    assert.equal(await earn.locator('.inbox-item').count(), 2);
    await shoot(page, 'earn');

    // back from a unit's screen to its area page, and from there to the map
    const toMap = async () => {
      await page.getByTitle('Back to the area').click();
      await page.getByTitle('Back to project view').click();
      await map.waitFor(WAIT);
    };
    const openScreen = async (area, label) => {
      await toMap();
      await card(area).click();
      await page.getByRole('region', { name: 'Screens' }).getByText(label).click();
      return page.getByRole('region', { name: label }).last();
    };
    const build = await openScreen('build', 'Build — Issues · PRs · product');
    await build.getByText('Onboarding checklist screen').waitFor(WAIT);
    await shoot(page, 'build');
    const guard = await openScreen('guard', 'Guard — Security · backup · legal');
    await guard.getByText('Dependabot: lodash prototype pollution').waitFor(WAIT);
    assert.match(await guard.textContent(), /security\s*1d ago/);
    await shoot(page, 'guard');
    const steer = await openScreen('steer', 'Steer — Strategy · decisions · metrics');
    await steer.getByText('Decide the Q3 pricing tier').waitFor(WAIT);
    await shoot(page, 'steer');

    // ---- Run: grouped, diagnosed once per linked workflow ----
    await openScreen('run', 'Deploy · CI · incidents');
    const runScreen = page.getByRole('region', { name: '⚙️ Run — Deploy · CI · incidents' });
    await runScreen.getByText('⚠️ test 3 · lint 1 · deploy 1 failing · latest 5m ago').waitFor(WAIT);
    const group = (wf) => runScreen.getByRole('article', { name: wf });
    await group('test').getByText('문제: unit <img src=x onerror="window.__hit=1"> 잡이 실패했어요', { exact: false }).waitFor(DIAGNOSIS_WAIT);
    await group('lint').getByText('문제: eslint 잡이 실패했어요', { exact: false }).waitFor(DIAGNOSIS_WAIT);
    assert.equal(await group('test').locator('.inbox-chip.bad').textContent(), 'Run tests');
    assert.match(await group('test').textContent(), /🔁 failed 3×/);
    // a workflow whose newest failure names no run is not diagnosed, and says so
    await group('deploy').getByText('Not diagnosed: the newest failure names no run to read.').waitFor(WAIT);
    await group('test').getByText('View the actual log').click();
    const log = group('test').locator('pre.inbox-log');
    assert.equal(await log.textContent(), 'FAIL src/cart.test.ts\nError: expected 3 items, got 2');
    await group('test').getByText('View all 3').click();
    // the incident: its body is text under its details
    const incident = runScreen.locator('.inbox-incident');
    await incident.getByText('Details · log ▾').click();
    await incident.getByText('Error: build exceeded the memory limit', { exact: false }).waitFor(WAIT);
    await shoot(page, 'run');

    // one request per workflow reached GitHub, one agent run each, never two at once
    const jobsAsked = async () => (await peers.github.requests()).filter((r) => r.path.endsWith('/jobs')).map((r) => r.path);
    assert.deepEqual((await jobsAsked()).sort(), ['/repos/acme/app/actions/runs/101/jobs', '/repos/acme/app/actions/runs/201/jobs']);
    const runs = readLines(path.join(home, 'claude-runs.log'));
    assert.equal(runs.length, 4);
    let alive = 0;
    for (const line of runs) {
      alive += line.startsWith('start') ? 1 : -1;
      assert.ok(alive <= 1, `two diagnoses at once: ${runs.join(' | ')}`);
    }
    const causes = (await invokeCommand(session.app, 'graph_list')).ok.filter((n) => n.node_type === 'learning' && n.domain === 'ci');
    assert.deepEqual(causes.map((n) => n.evidence.workflow).sort(), ['lint', 'test']);

    // ---- a link opens through the opener, and only a web link ----
    await group('test').locator('.inbox-item').first().getByText('Open ↗').click();
    await until('the opener to get the run', () => readLines(path.join(home, 'opened.log')).length > 0);
    assert.deepEqual(readLines(path.join(home, 'opened.log')), [RUN(101)]);

    // ---- reopened: the diagnoses come from the graph; nothing is asked again ----
    await openScreen('run', 'Deploy · CI · incidents');
    await group('test').getByText('문제: unit', { exact: false }).waitFor(WAIT);
    await group('deploy').getByText('Not diagnosed: the newest failure names no run to read.').waitFor(WAIT);
    assert.equal((await jobsAsked()).length, 2);

    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
