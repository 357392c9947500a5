// The usage gauges and the pulse tab in headless Chromium against `plorin --headless`: a Codex
// rollout, a week of Claude transcripts and Claude Code's credentials on a temporary HOME, the
// provider's usage endpoint played on 127.0.0.1, an agent event log and commits captured from a
// granted repository.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/usage.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves a screenshot of each screen.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, showWorkspace, startPlorin, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;
const TOKEN = 'sk-ant-oat01-e2e-usage';

let endpoint;
let hits = 0;
let repo;
const session = sharedSession({
  async setUp() {
    endpoint = http.createServer((req, res) => {
      hits += 1;
      if (req.url !== '/api/oauth/usage' || req.headers.authorization !== `Bearer ${TOKEN}`) {
        res.writeHead(401).end();
        return;
      }
      const inHours = (h) => new Date(Date.now() + h * 3_600_000).toISOString();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ five_hour: { utilization: 61.5, resets_at: inHours(3) }, seven_day: { utilization: 22, resets_at: inHours(50) } }));
    });
    await new Promise((resolve) => endpoint.listen(0, '127.0.0.1', resolve));
    process.env.PLORIN_CLAUDE_API_URL = `http://127.0.0.1:${endpoint.address().port}`;

    repo = mkdtempSync(path.join(os.tmpdir(), 'plorin-usage-shop-'));
    const git = (...args) => execFileSync('git', ['-C', repo, ...args], { stdio: 'pipe' });
    git('init', '-q', '-b', 'main');
    git('config', 'user.email', 'dev@example.invalid');
    git('config', 'user.name', 'Dev');
    for (const name of ['cart', 'checkout']) {
      writeFileSync(path.join(repo, `${name}.js`), `export const ${name} = 1;\n`);
      git('add', '.');
      git('commit', '-q', '-m', `add ${name}`);
    }
  },
  async tearDown() {
    delete process.env.PLORIN_CLAUDE_API_URL;
    await new Promise((resolve) => endpoint?.close(resolve));
    if (repo) rmSync(repo, { recursive: true, force: true });
  },
});

const write = (file, text) => {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
};
const jsonl = (rows) => rows.map((r) => JSON.stringify(r)).join('\n') + '\n';
const iso = (offsetS) => new Date(Date.now() + offsetS * 1000).toISOString();

// The agents' own files, written where the program looks for them.
function seedAgentFiles(home, appDir) {
  write(
    path.join(home, '.codex/sessions/2026/06/09/rollout-2026-06-09T10-00-00-a.jsonl'),
    jsonl([
      { timestamp: iso(-600), type: 'event_msg', payload: { type: 'token_count', rate_limits: { plan_type: 'plus', primary: { used_percent: 30, window_minutes: 300 }, secondary: { used_percent: 80, window_minutes: 10080 } } } },
    ]),
  );
  write(
    path.join(home, '.claude/.credentials.json'),
    JSON.stringify({ claudeAiOauth: { accessToken: TOKEN, rateLimitTier: 'default_claude_max_20x', subscriptionType: 'max' } }),
  );
  const assistant = (offset, model, output, tools) => ({
    type: 'assistant',
    cwd: repo,
    timestamp: iso(offset),
    message: { model, content: tools.map((name) => ({ type: 'tool_use', name })), usage: { input_tokens: 1000, output_tokens: output, cache_creation_input_tokens: 0 } },
  });
  const transcript = path.join(home, '.claude/projects/-shop/session-1.jsonl');
  write(
    transcript,
    jsonl([
      { type: 'user', cwd: repo, timestamp: iso(-900), message: { content: 'add a cart' } },
      assistant(-880, 'claude-opus-4', 1500, ['Read', 'Grep', 'Read']),
      assistant(-860, 'claude-opus-4', 700, ['Edit']),
      { type: 'user', cwd: repo, timestamp: iso(-800), message: { content: 'now the checkout' } },
      assistant(-780, 'claude-sonnet-4', 300, []),
    ]),
  );
  const other = path.join(home, '.claude/projects/-blog/session-2.jsonl');
  write(other, jsonl([{ type: 'user', cwd: '/srv/blog', timestamp: iso(-700), message: { content: 'hi' } }, { ...assistant(-690, 'claude-sonnet-4', 100, []), cwd: '/srv/blog' }]));
  const ts = (offset) => Math.floor(Date.now() / 1000) + offset;
  write(
    path.join(appDir, 'session-events.jsonl'),
    jsonl([
      { pane: 'p1', event: 'UserPromptSubmit', cwd: repo, tpath: transcript, ts: ts(-900) },
      { pane: 'p1', event: 'Notification', cwd: repo, tpath: transcript, ts: ts(-850) },
      { pane: 'p2', event: 'UserPromptSubmit', cwd: '/srv/blog', tpath: other, ts: ts(-700) },
    ]),
  );
}

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `usage-${name}.png`) });
}

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

test('the gauges show each plan, the dialog its windows and top usage; the pulse sums up the week', async () => {
  seedAgentFiles(session.app.home, session.app.appDir);
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    const scripts = [];
    page.on('response', (res) => scripts.push(res.url()));
    await page.goto(session.app.url);
    await shellReady(page);
    assert.deepEqual(scripts.filter((u) => /\/assets\/(UsageGauges|PulsePanel|ArchPanel|SetupCheckDialog)-/.test(u)), [],
      'the new screens are not part of the first bundle');

    await showWorkspace(page);
    await page.getByRole('button', { exact: true, name: '+ New' }).click();
    await page.getByPlaceholder('startup name').fill('Shop');
    await page.getByPlaceholder('startup name').press('Enter');
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Shop').waitFor(WAIT);
    const startupId = await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
    ok(await invokeCommand(session.app, 'grant_project_path', { startupId, requestedPath: repo }));
    ok(await invokeCommand(session.app, 'capture_now'));

    // ---- the compact gauges ----
    const gauges = page.getByTestId('usage-gauges');
    await gauges.locator('[data-provider="codex"] .usage-pct', { hasText: '80%' }).waitFor(WAIT);
    const pct = (p) => gauges.locator(`[data-provider="${p}"] .usage-pct`);
    assert.equal(await pct('claude').textContent(), '62%');
    assert.equal(await pct('antigravity').textContent(), '—');
    assert.equal(await pct('codex').evaluate((e) => getComputedStyle(e).color), 'rgb(245, 158, 11)');
    assert.equal(await pct('claude').evaluate((e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');
    assert.equal(await gauges.getAttribute('title'), 'AI usage / limits — click or Ctrl+Shift+U for details');
    await shoot(page.locator('.work-toolbar'), 'gauges');

    // ---- the dialog ----
    await gauges.click();
    const dialog = page.getByRole('dialog', { name: 'AI usage · limits' });
    const claude = dialog.getByRole('region', { name: 'Claude' });
    await claude.getByText('Top usage this week').waitFor(WAIT);
    assert.match(await claude.locator('.usage-card-head').textContent(), /^Claude · Max \(20x\)measured$/);
    const windows = await claude.getByTestId('usage-window').allTextContents();
    assert.equal(windows.length, 2);
    assert.match(windows[0], /^5h62% · resets in 2h 59m$|^5h62% · resets in 3h 0m$/);
    assert.match(windows[1], /^Weekly22% · resets in 2d [12]h$/);
    const projects = await claude.locator('.usage-top-list[aria-label="Projects"]').getByTestId('usage-top-row').allTextContents();
    assert.equal(projects.length, 2, projects.join(' | '));
    assert.match(projects[0], /^.+shop-.+/);
    const models = await claude.locator('.usage-top-list[aria-label="Models"]').getByTestId('usage-top-row').allTextContents();
    assert.deepEqual(models, ['opus-44.2k', 'sonnet-42.4k']);
    const codex = dialog.getByRole('region', { name: 'Codex' });
    assert.deepEqual(await codex.getByTestId('usage-window').allTextContents(), ['5h30%', 'Weekly80%']);
    await dialog.getByRole('region', { name: 'Antigravity' }).getByText('API coming').waitFor(WAIT);
    await shoot(dialog, 'dialog');
    assert.equal(hits, 1, 'the usage endpoint is asked once within the cache minute');

    // Escape, the shortcut (twice) and the backdrop
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.press('Control+Shift+U');
    await dialog.waitFor(WAIT);
    await page.keyboard.press('Control+Shift+U');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.press('Control+Shift+U');
    await dialog.waitFor(WAIT);
    await dialog.click({ position: { x: 10, y: 10 } });
    assert.ok(await dialog.isVisible(), 'a click inside the panel keeps it open');
    await page.mouse.click(5, 890);
    await dialog.waitFor({ state: 'detached', ...WAIT });

    // ---- the pulse tab of the graph overlay ----
    await page.getByRole('button', { name: /📊 Graph/ }).click();
    const overlay = page.getByRole('dialog', { name: /Connective graph|연결 그래프|Graph/ });
    await overlay.getByRole('tab', { name: '📈 Pulse' }).click();
    const panel = overlay.getByTestId('pulse-panel');
    await panel.waitFor(WAIT);
    const card = (name) => panel.getByRole('region', { name });
    const rows = async (name) => (await card(name).getByTestId('pulse-row').allTextContents()).map((t) => t.replace(/^\S+ /, ''));
    assert.deepEqual(await rows('📊 Effort split'), ['Shop2.5k', 'Unassigned100']);
    const shop = (await rows('🚢 Shipped vs thrash')).find((r) => r.startsWith('Shop'));
    assert.equal(shop, 'Shop2asks→2commits');
    assert.deepEqual(await rows('⛔ Friction'), ['Shop1×waited on you']);
    assert.match((await rows('🔍 Explore vs produce'))[0], /^Shop.*75% explore$/);
    assert.match((await rows('🫀 Momentum')).join('|'), /Shoptoday/);
    await card('⛔ Friction').getByText(/^ⓘ Friction history starts \d{4}-\d{2}-\d{2}$/).waitFor(WAIT);
    await panel.getByText(/^As of \d{4}-\d{2}-\d{2} · last 7 days · tokens = effort/).waitFor(WAIT);
    await shoot(overlay, 'pulse');
    await page.keyboard.press('Escape');
    await overlay.waitFor({ state: 'detached', ...WAIT });

    // scoped to one startup from the rail's menu
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Shop').click({ button: 'right' });
    await page.getByRole('menuitem', { name: /This startup's graph/ }).click();
    const scoped = page.getByRole('dialog', { name: /· .* Shop$/ });
    await scoped.getByRole('tab', { name: '📈 Pulse' }).click();
    await scoped.getByTestId('pulse-panel').waitFor(WAIT);
    assert.deepEqual(await scoped.getByRole('region', { name: '📊 Effort split' }).getByTestId('pulse-row').count(), 1);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// Without Claude Code's credentials the plan cannot be asked: the Claude gauge is an estimate from
// the local transcripts against an assumed limit (the busiest five hours of the week), here 100%
// for 1.5 thousand tokens. It reads "~100%" in the neutral colour, says so in its tooltip, and the
// back end's Korean notes read in the interface language.
test('an estimate is drawn as one, and every usage text follows the interface language', async () => {
  const app = await startPlorin({
    prepare({ HOME }) {
      write(
        path.join(HOME, '.claude/projects/-shop/session-1.jsonl'),
        jsonl([
          { type: 'user', cwd: '/srv/shop', timestamp: iso(-900), message: { content: 'add a cart' } },
          { type: 'assistant', cwd: '/srv/shop', timestamp: iso(-880), message: { model: 'claude-opus-4', usage: { input_tokens: 1000, output_tokens: 500, cache_creation_input_tokens: 0 } } },
        ]),
      );
    },
  });
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(app.url);
    await shellReady(page);
    await showWorkspace(page);
    await page.getByRole('button', { exact: true, name: '+ New' }).click();
    await page.getByPlaceholder('startup name').fill('Shop');
    await page.getByPlaceholder('startup name').press('Enter');
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Shop').waitFor(WAIT);

    const gauges = page.getByTestId('usage-gauges');
    const claudeGauge = gauges.locator('[data-provider="claude"]');
    const pct = claudeGauge.locator('.usage-pct');
    await gauges.locator('[data-provider="claude"] .usage-pct', { hasText: '~100%' }).waitFor(WAIT);
    const neutral = 'rgb(148, 163, 184)';
    assert.equal(await pct.evaluate((e) => getComputedStyle(e).color), neutral);
    assert.equal(await claudeGauge.locator('.usage-fill').evaluate((e) => getComputedStyle(e).backgroundColor), neutral);
    assert.match(await claudeGauge.getAttribute('title'), /^Claude ~100%: An estimate, not a measured limit: .*assumed limit/);
    await shoot(page.locator('.work-toolbar'), 'estimate-gauges');

    await gauges.click();
    const dialog = page.getByRole('dialog', { name: 'AI usage · limits' });
    const claude = dialog.getByRole('region', { name: 'Claude' });
    await claude.getByTestId('usage-window').first().waitFor(WAIT);
    const windows = await claude.getByTestId('usage-window').allTextContents();
    assert.deepEqual(windows, ['5h~100% · 1.5k tok · estimated', 'Weekly1.5k tok · estimated']);
    assert.equal(await claude.getByTestId('usage-window').first().locator('.usage-fill').evaluate((e) => getComputedStyle(e).backgroundColor), neutral);
    assert.match(await claude.getByTestId('usage-window').first().getAttribute('title'), /^An estimate, not a measured limit/);
    assert.match(await claude.locator('.usage-note').first().textContent(), /^Estimate from local transcripts\. /);
    assert.match(await claude.locator('.usage-real-error').textContent(), /^⚠ Measurement failed → using estimate: Keychain access refused or missing: couldn't read 'Claude Code-credentials'/);
    assert.doesNotMatch(await dialog.innerHTML(), /[\uac00-\ud7a3]/, 'no Korean in the English interface, not even a tooltip');
    await shoot(dialog, 'estimate-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });

    // ---- the same in Korean ----
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await page.getByRole('button', { name: '🌐 KO' }).waitFor(WAIT);
    assert.equal(await pct.textContent(), '~100%');
    assert.match(await claudeGauge.getAttribute('title'), /^Claude ~100%: 측정한 한도가 아니라 추정치예요/);
    await gauges.click();
    const dialogKo = page.getByRole('dialog', { name: 'AI 사용량 · 한도' });
    const claudeKo = dialogKo.getByRole('region', { name: 'Claude' });
    await claudeKo.getByTestId('usage-window').first().waitFor(WAIT);
    assert.deepEqual(await claudeKo.getByTestId('usage-window').allTextContents(), ['5h~100% · 1.5k tok · 추정', '주간1.5k tok · 추정']);
    assert.match(await claudeKo.locator('.usage-note').first().textContent(), /^로컬 대화 기록으로 낸 추정치예요\. /);
    assert.match(await claudeKo.locator('.usage-real-error').textContent(), /^⚠ 측정 실패 → 추정치 사용: 키체인 접근이 거부됐거나 항목이 없어요/);
    await shoot(dialogKo, 'estimate-dialog-ko');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
  }
});
