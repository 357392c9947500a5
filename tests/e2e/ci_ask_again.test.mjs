// A CI diagnosis whose agent fails, in headless Chromium against `plorin --headless`: the GitHub
// API on the `plorin-stand-in` program, and a stand-in `claude` that fails until the test lets it
// answer. The Run screen shows the stored cause (the failed job's error lines) instead of waiting,
// keeps showing it when reopened, and "Ask again" gets the agent's answer; a run whose jobs
// cannot be read says why. The failed run's address carries a query: its run id is still asked.
//
//   PLORIN_BINARY=… PLORIN_STAND_IN=… node --test ../tests/e2e/ci_ask_again.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, watchProblems } from './harness.mjs';
import { startStandIn } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const DIAGNOSIS_WAIT = { timeout: 60_000 };

const SID = 'startup-ci-shop';
const now = Date.now();
const iso = (minutesAgo) => new Date(now - minutesAgo * 60_000).toISOString();
const TEST_RUN = 'https://github.com/acme/app/actions/runs/101?check_suite_focus=true';

const ci = (run, workflow, minutes, body) => ({
  schema_version: 1,
  node_id: `${SID}/github/ci-${run}`,
  startup_id: SID,
  node_type: 'issue',
  domain: 'ci',
  provenance: 'inferred',
  title: `[acme/app] CI 실패: ${workflow} (main)`,
  body,
  created_at: iso(minutes),
  evidence: { source: 'github', occurred_at: iso(minutes) },
});

const ROUTES = [
  {
    path: '/repos/acme/app/actions/runs/101/jobs',
    json: { jobs: [{ id: 9001, name: 'unit', conclusion: 'failure', steps: [{ name: 'Run tests', conclusion: 'failure' }] }] },
  },
  { path: '/repos/acme/app/actions/jobs/9001/logs', body: '2026-03-01T00:00:01.0000000Z FAIL src/cart.test.ts\n2026-03-01T00:00:02.0000000Z Error: expected 3 items, got 2\n' },
  { path: '/repos/acme/app/actions/runs/201/jobs', status: 502, body: 'bad gateway' },
];
const ERROR_LINES = 'FAIL src/cart.test.ts\nError: expected 3 items, got 2';

// `claude -p …`: fails (as a missing login would) until ~/agent-fixed exists, then answers.
const CLAUDE = `#!/bin/sh
[ "$1" = "-p" ] || { echo "2.0.0 (Claude Code)"; exit 0; }
echo run >> "$HOME/claude-runs.log"
[ -e "$HOME/agent-fixed" ] || { echo "not logged in" >&2; exit 1; }
printf '문제: 장바구니 테스트가 깨졌어요\\n해결: 픽스처를 고치세요\\n영향: 배포가 막혀 있어요\\n'
`;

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
    const nodes = [ci(101, 'test', 5, TEST_RUN), ci(201, 'lint', 9, 'https://github.com/acme/app/actions/runs/201')];
    writeFileSync(path.join(graph, `${SID}.jsonl`), nodes.map((n) => JSON.stringify(n)).join('\n') + '\n');
    const bin = path.join(dirs.HOME, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(path.join(bin, 'claude'), CLAUDE);
    chmodSync(path.join(bin, 'claude'), 0o755);
  },
});

function seedStorage(sid) {
  if (sessionStorage.getItem('seeded')) return;
  sessionStorage.setItem('seeded', '1');
  localStorage.clear();
  localStorage.setItem('veskel.onboarded.v1', '1');
  localStorage.setItem('veskel.lang', 'en');
  localStorage.setItem('veskel.startups.v1', JSON.stringify([{ id: sid, name: 'Shop', emoji: '🛍', createdAt: 1 }]));
  localStorage.setItem('veskel.activeStartupId.v1', sid);
}

const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

test('a diagnosis whose agent failed shows the failed job’s error lines, stays stored, and is asked again by the button', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  await context.addInitScript(seedStorage, SID);
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const home = session.app.home;

    const map = page.locator('section.bmap');
    const openRun = async () => {
      if (!(await map.isVisible())) {
        if (await page.getByTitle('Back to the area').isVisible()) await page.getByTitle('Back to the area').click();
        if (await page.getByTitle('Back to project view').isVisible()) await page.getByTitle('Back to project view').click();
      }
      if (!(await map.isVisible())) await page.getByRole('button', { name: /🗺 Project/ }).click();
      await map.locator('[data-area="run"]').click();
      await page.getByRole('region', { name: 'Screens' }).getByText('Deploy · CI · incidents').click();
      return page.getByRole('region', { name: '⚙️ Run — Deploy · CI · incidents' });
    };
    const group = (run, wf) => run.getByRole('article', { name: wf });

    // ---- the agent fails: the cause is the error lines, shown at once, with "Ask again" ----
    let run = await openRun();
    const noAnswer = group(run, 'test').getByRole('status');
    await noAnswer.getByText("The agent gave no answer, so the cause kept is the failed job's error lines:").waitFor(DIAGNOSIS_WAIT);
    assert.equal(await noAnswer.locator('pre.inbox-log').textContent(), ERROR_LINES);
    assert.equal(await group(run, 'test').locator('.inbox-chip.bad').textContent(), 'Run tests');
    assert.equal(await group(run, 'test').getByText(/Analyzing the cause/).count(), 0);
    // the run whose jobs cannot be read says why, and offers to ask again
    const why = group(run, 'lint').getByRole('alert');
    await why.getByText('The diagnosis failed: github API 502: bad gateway').waitFor(DIAGNOSIS_WAIT);
    assert.equal(await why.getByRole('button', { name: 'Ask again' }).count(), 1);

    // the run id of the address with a query is the run's number
    const jobsAsked = async () => (await peers.github.requests()).filter((r) => r.path.endsWith('/jobs')).map((r) => r.path);
    assert.deepEqual((await jobsAsked()).sort(), ['/repos/acme/app/actions/runs/101/jobs', '/repos/acme/app/actions/runs/201/jobs']);
    const causes = async () => (await invokeCommand(session.app, 'graph_list')).ok.filter((n) => n.node_type === 'learning' && n.domain === 'ci');
    const stored = await causes();
    assert.equal(stored.length, 1);
    assert.equal(stored[0].node_id, `${SID}/ci-cause/acme-app-test-101`);
    assert.equal(stored[0].body, ERROR_LINES);
    assert.equal(stored[0].evidence.run_url, TEST_RUN);
    assert.equal(lines(path.join(home, 'claude-runs.log')).length, 1);

    // ---- reopened: the stored cause, not a wait and not a new diagnosis ----
    run = await openRun();
    await group(run, 'test').getByRole('status').locator('pre.inbox-log').getByText('FAIL src/cart.test.ts', { exact: false }).waitFor(WAIT);
    assert.equal(await group(run, 'test').getByText(/Analyzing the cause/).count(), 0);
    // the lint call is made again by the new screen, and fails again
    await group(run, 'lint').getByRole('alert').waitFor(DIAGNOSIS_WAIT);
    assert.deepEqual((await jobsAsked()).filter((p) => p.includes('/101/')), ['/repos/acme/app/actions/runs/101/jobs']);
    assert.equal(lines(path.join(home, 'claude-runs.log')).length, 1);

    // ---- the agent works now: "Ask again" gets its answer ----
    writeFileSync(path.join(home, 'agent-fixed'), '');
    await group(run, 'test').getByRole('button', { name: 'Ask again' }).click();
    await group(run, 'test').getByText('문제: 장바구니 테스트가 깨졌어요', { exact: false }).waitFor(DIAGNOSIS_WAIT);
    assert.equal(await group(run, 'test').getByRole('button', { name: 'Ask again' }).count(), 0);
    await group(run, 'test').getByText('View the actual log').click();
    assert.equal(await group(run, 'test').locator('details pre.inbox-log').textContent(), ERROR_LINES);
    const after = await causes();
    assert.deepEqual(after.map((n) => n.node_id), [`${SID}/ci-cause/acme-app-test-101`, `${SID}/ci-cause/acme-app-test-101/retry`]);
    assert.match(after[1].body, /^문제: 장바구니 테스트가 깨졌어요/);
    assert.equal(lines(path.join(home, 'claude-runs.log')).length, 2);

    // ---- and reopened again: the answer, from the graph ----
    run = await openRun();
    await group(run, 'test').getByText('문제: 장바구니 테스트가 깨졌어요', { exact: false }).waitFor(WAIT);
    assert.equal(lines(path.join(home, 'claude-runs.log')).length, 2);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
