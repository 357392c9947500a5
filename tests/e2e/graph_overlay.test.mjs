// The connective graph overlay in headless Chromium against `plorin --headless`: a startup
// granted a real git repository, records made by a work item with a remembered action, the
// repository's commit captured from the overlay's own button, and an agent-push pass over a
// pane's transcript. Every tab shows them; a node opens its detail, its work item and its
// source location in the code drawer; a record appended while the overlay is open appears
// without a reload; and the overlay works the same where the machine has no WebGL.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/graph_overlay.test.mjs

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, showWorkspace, until, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

let repo;
const session = sharedSession({
  setUp() {
    repo = mkdtempSync(path.join(os.tmpdir(), 'plorin-graph-repo-'));
    const git = (...args) => {
      const r = spawnSync('git', args, {
        cwd: repo,
        encoding: 'utf8',
        env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 'Dana', GIT_AUTHOR_EMAIL: 'dana@example.invalid', GIT_COMMITTER_NAME: 'Dana', GIT_COMMITTER_EMAIL: 'dana@example.invalid' },
      });
      assert.equal(r.status, 0, r.stderr);
    };
    git('init', '-q', '-b', 'main');
    mkdirSync(path.join(repo, 'billing'));
    writeFileSync(path.join(repo, 'billing', 'retry.ts'), Array.from({ length: 60 }, (_, i) => `// line ${i + 1}`).join('\n') + '\n');
    git('add', '.');
    git('commit', '-q', '-m', 'Cap billing retries at three attempts');
  },
  tearDown() {
    if (repo) rmSync(repo, { recursive: true, force: true });
  },
});

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

async function nodesOf(startupId) {
  return ok(await invokeCommand(session.app, 'graph_list')).filter((n) => n.startup_id === startupId);
}

// A startup made through the interface and granted the repository; its first pane's id.
async function newStartup(page, name) {
  await showWorkspace(page);
  await page.getByRole('button', { exact: true, name: '+ New' }).click();
  await page.getByPlaceholder('startup name').fill(name);
  await page.getByPlaceholder('startup name').press('Enter');
  await page.getByRole('complementary', { name: 'Startups' }).getByText(name).waitFor(WAIT);
  const startupId = await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
  assert.ok(startupId);
  // The headless folder dialog answers "cancelled", so the grant goes straight to the back end.
  ok(await invokeCommand(session.app, 'grant_project_path', { startupId, requestedPath: repo }));
  const pane = await until(
    () =>
      page.evaluate((id) => {
        const raw = localStorage.getItem(`veskel.pages.${id}.v1`);
        const first = raw ? JSON.parse(raw).pages?.[0] : null;
        return typeof first === 'string' ? first : null;
      }, startupId),
    'the startup page with its pane',
  );
  return { startupId, pane };
}

// The agent in the pane writes one turn with a tagged node and a summary card into its
// transcript, and its Stop hook names the transcript; an agent-push pass takes the node in.
async function agentTurn(startupId, pane) {
  ok(await invokeCommand(session.app, 'register_pane_startup', { paneId: pane, startupId }));
  const dir = path.join(session.app.home, '.claude', 'projects', '-repo');
  mkdirSync(dir, { recursive: true });
  const transcript = path.join(dir, 'graph-e2e.jsonl');
  const tv = {
    node_type: 'flow',
    title: 'Billing retries stop after three attempts',
    provenance: 'confirmed',
    domain: 'revenue',
    evidence: { detail: 'billing/retry.ts:42' },
  };
  const card = { kind: 'recap', headline: 'Retry cap shipped', changed: [{ change: 'edited', what: 'retry loop', path: 'billing/retry.ts' }] };
  const text = `Retries are capped at three.\n<tv-node>${JSON.stringify(tv)}</tv-node>\n<tv-summary>${JSON.stringify(card)}</tv-summary>`;
  const ts = new Date().toISOString();
  appendFileSync(transcript, JSON.stringify({ type: 'user', timestamp: ts, message: { role: 'user', content: 'Cap the billing retries' } }) + '\n');
  appendFileSync(
    transcript,
    JSON.stringify({ type: 'assistant', timestamp: ts, cwd: repo, message: { role: 'assistant', content: [{ type: 'text', text }] } }) + '\n',
  );
  mkdirSync(session.app.appDir, { recursive: true });
  const hook = { pane, ts: Math.floor(Date.now() / 1000), session_id: 'graph-e2e', transcript_path: transcript, cwd: repo, hook_event_name: 'Stop' };
  appendFileSync(path.join(session.app.appDir, 'session-events.jsonl'), JSON.stringify(hook) + '\n');
  await until(async () => {
    ok(await invokeCommand(session.app, 'agent_push_now'));
    return (await nodesOf(startupId)).some((n) => n.title === tv.title);
  }, 'the agent-push pass to store the tagged node');
  return tv.title;
}

async function openGraph(page) {
  await page.getByRole('button', { name: /📊 Graph/ }).click();
  const overlay = page.getByRole('dialog', { name: /Connective graph/ });
  await overlay.waitFor(WAIT);
  return overlay;
}

// Points at a node of the live view by where the view draws it, as a user's pointer would.
async function pointAt(page, nodeId) {
  const at = await until(() => page.evaluate((id) => window.__plorinGraphView?.positionOf(id) ?? null, nodeId), `node ${nodeId} drawn`);
  await page.mouse.move(at.x, at.y);
  return at;
}

async function shoot(target, name) {
  if (shots) await target.screenshot({ path: path.join(shots, `graph-${name}.png`) });
}

test('every tab of the graph overlay shows the work item, the captured commit and the agent-pushed node', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1500, height: 950 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    const scripts = [];
    page.on('response', (res) => scripts.push(res.url()));
    await page.goto(session.app.url);
    await shellReady(page);
    const { startupId, pane } = await newStartup(page, 'Acme Labs');

    // ---- records: a work item with a remembered action and artifact, and an agent's turn ----
    const item = ok(
      await invokeCommand(session.app, 'workitem_create', {
        startupId,
        title: 'Login loops after a password reset',
        body: 'Seen on Safari 17 only.',
        domain: 'code',
        sourceKind: 'note',
        risk: 'medium',
      }),
    );
    const itemId = item.node_id ?? item.id ?? item.workItem?.node_id;
    assert.ok(itemId, `work item id in ${JSON.stringify(item)}`);
    ok(
      await invokeCommand(session.app, 'workitem_remember_action', {
        startupId,
        workItemId: itemId,
        actionKind: 'code_plan',
        title: 'Plan the redirect fix',
        body: 'Clear the reset token before redirecting.',
        artifactTitle: 'Redirect fix plan',
        artifactBody: 'Step 1: clear the token.',
        artifactType: 'plan',
      }),
    );
    const pushed = await agentTurn(startupId, pane);

    const graphChunk = () => scripts.filter((u) => /\/assets\/(GraphOverlay|GraphView|DependencyView)-[^/]*\.js$/.test(u));
    assert.deepEqual(graphChunk(), [], 'the graph views are not part of the first bundle');

    // ---- the live graph ----
    const overlay = await openGraph(page);
    await overlay.getByRole('tab', { name: '🌐 Live graph' }).waitFor(WAIT);
    assert.equal(await overlay.getByRole('tab', { name: '🌐 Live graph' }).getAttribute('aria-selected'), 'true');
    const count = overlay.getByTestId('graph-count');
    await count.waitFor(WAIT);
    const before = await nodesOf(startupId);
    const shownAll = (n) => new RegExp(`^Showing ${n} of ${n} nodes · `);
    // the overlay opens on all startups; this machine has only the one
    await until(async () => shownAll(before.length).test(await count.textContent()), `"${before.length} of ${before.length}" in the count`);
    assert.ok(before.length >= 4, `work item, action, artifact and pushed node: ${before.map((n) => n.title)}`);

    // capture the repository's commit from the overlay
    await overlay.getByRole('button', { name: 'Capture now' }).click();
    const commit = await until(async () => (await nodesOf(startupId)).find((n) => n.node_type === 'change'), 'the captured commit');
    assert.match(commit.title, /Cap billing retries at three attempts/);
    await until(async () => shownAll(before.length + 1).test(await count.textContent()), 'the commit in the live graph');
    await shoot(overlay, 'live');

    // a record appended while the overlay is open appears without a reload
    ok(
      await invokeCommand(session.app, 'memory_add_node', {
        node: { startup_id: startupId, node_type: 'decision', title: 'Retries stay at three until churn data says otherwise', domain: 'revenue' },
      }),
    );
    await until(async () => shownAll(before.length + 2).test(await count.textContent()), 'the appended decision in the live graph', 30_000);

    // hover names a node, a click opens its detail
    const agentNode = (await nodesOf(startupId)).find((n) => n.title === pushed);
    await pointAt(page, agentNode.node_id);
    await overlay.getByRole('tooltip').getByText(pushed).waitFor(WAIT);
    const at = await pointAt(page, agentNode.node_id);
    await page.mouse.click(at.x, at.y);
    const detail = overlay.getByTestId('graph-detail');
    await detail.getByRole('heading', { name: pushed }).waitFor(WAIT);
    const detailText = await detail.textContent();
    for (const part of ['flow', 'revenue', agentNode.provenance, 'billing/retry.ts:42', agentNode.created_at]) assert.ok(detailText.includes(part), `${part} in ${detailText}`);

    // the work item's detail from the artifact's
    await overlay.getByRole('tab', { name: '📋 Node list' }).click();
    const list = overlay.getByTestId('graph-list');
    await list.getByRole('button', { name: 'Redirect fix plan' }).click();
    await detail.getByRole('heading', { name: 'Redirect fix plan' }).waitFor(WAIT);
    await detail.getByRole('button', { name: /🧩 Work item: Login loops after a password reset/ }).click();
    await detail.getByRole('heading', { name: 'Login loops after a password reset' }).waitFor(WAIT);
    assert.match(await detail.textContent(), /Edges \([1-9]\d*\)/);

    // ---- the node list: search through the back end, filters, sort ----
    const rows = list.getByTestId('graph-list-row');
    await until(async () => (await rows.count()) === before.length + 2, 'every node in the list');
    const search = list.getByRole('searchbox', { name: 'Search' });
    await search.fill('retries');
    await search.press('Enter');
    await until(async () => {
      const titles = await rows.locator('td:first-child').allTextContents();
      return titles.length >= 2 && titles.every((t) => /retr/i.test(t)) && titles.includes(pushed);
    }, 'the search for "retries"');
    await list.getByLabel('Type').selectOption('change');
    await until(async () => {
      const titles = await rows.locator('td:first-child').allTextContents();
      return titles.length === 1 && /Cap billing retries/.test(titles[0]);
    }, 'the search narrowed to the commit');
    await search.fill('');
    await list.getByLabel('Type').selectOption('');
    await list.getByLabel('Sort').selectOption('oldest');
    await until(async () => (await rows.first().locator('td:first-child').textContent()) === 'Login loops after a password reset', 'oldest first');
    await shoot(overlay, 'list');

    // ---- the dependency graph: the work item's causes and effects ----
    await overlay.getByRole('tab', { name: '🕸 Dependency graph' }).click();
    const deps = overlay.getByTestId('graph-deps');
    await deps.getByLabel('Node').selectOption({ label: 'Login loops after a password reset · work_item' });
    await deps.locator('.react-flow__node', { hasText: 'Plan the redirect fix' }).waitFor(WAIT);
    await deps.locator('.react-flow__node', { hasText: 'Login loops after a password reset' }).waitFor(WAIT);
    await deps.getByLabel('Depth').selectOption('2');
    await until(async () => (await deps.locator('.react-flow__node').count()) >= 3, 'the depth-2 neighbourhood');
    // Every label reads against what is painted under it (WCAG AA, 4.5:1), not dark on dark.
    const contrasts = await deps.locator('.react-flow__node').evaluateAll((els) => {
      const rgba = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
      const luminance = ([r, g, b]) => {
        const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      // the first opaque background at or above the element
      const under = (el) => {
        for (let e = el; e; e = e.parentElement) {
          const c = rgba(getComputedStyle(e).backgroundColor);
          if (c.length === 3 || (c.length === 4 && c[3] > 0.9)) return c.slice(0, 3);
        }
        return [255, 255, 255];
      };
      return els.map((el) => {
        const [a, b] = [luminance(rgba(getComputedStyle(el).color).slice(0, 3)), luminance(under(el))];
        return { text: el.textContent, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
      });
    });
    for (const c of contrasts) assert.ok(c.ratio >= 4.5, `"${c.text}" at a contrast of ${c.ratio.toFixed(2)}:1`);
    await deps.locator('.react-flow__node', { hasText: 'Plan the redirect fix' }).click();
    await detail.getByRole('heading', { name: 'Plan the redirect fix' }).waitFor(WAIT);
    await shoot(overlay, 'deps');

    // ---- activity: today's records by domain and type ----
    await overlay.getByRole('tab', { name: '📅 Activity' }).click();
    const activity = overlay.getByTestId('graph-activity');
    const today = await page.evaluate(() => {
      const d = new Date();
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    });
    const day = activity.getByTestId('activity-day').filter({ hasText: today });
    await day.waitFor(WAIT);
    const dayText = await day.textContent();
    assert.match(dayText, /revenue 2/);
    assert.match(dayText, /code \d/);
    for (const title of [pushed, 'Login loops after a password reset', 'Redirect fix plan']) await activity.getByRole('button', { name: title }).waitFor(WAIT);
    await activity.getByLabel('Domain').selectOption('revenue');
    await until(async () => (await activity.locator('.graph-day-records li').count()) === 2, 'the revenue records only');
    await shoot(overlay, 'activity');

    // ---- orchestration: the startup's pane with its agent, status and latest card ----
    await overlay.getByRole('tab', { name: '🎛 Orchestration' }).click();
    const orch = overlay.getByTestId('graph-orchestration');
    const row = orch.locator(`[data-pane-id="${pane}"]`);
    await row.waitFor(WAIT);
    assert.match(await row.textContent(), /Claude/);
    await row.getByText('Retry cap shipped').waitFor(WAIT);
    await shoot(overlay, 'orchestration');

    // ---- pulse, as before ----
    await overlay.getByRole('tab', { name: '📈 Pulse' }).click();
    await overlay.getByTestId('pulse-panel').waitFor(WAIT);

    // ---- the source location opens the code drawer ----
    await overlay.getByRole('tab', { name: '🌐 Live graph' }).click();
    const again = await pointAt(page, agentNode.node_id);
    await page.mouse.click(again.x, again.y);
    await detail.getByRole('button', { name: '📄 billing/retry.ts:42' }).click();
    await overlay.waitFor({ state: 'detached', ...WAIT });
    await page.locator('[data-code-drawer]:not([hidden])').waitFor(WAIT);

    assert.ok(graphChunk().length >= 2, 'the graph views loaded on opening the overlay');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('without WebGL the live graph is drawn flat and still names and opens nodes; the rail opens it scoped', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    // a machine whose browser offers no WebGL context
    await context.addInitScript(() => {
      const original = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        if (kind === 'webgl' || kind === 'webgl2' || kind === 'experimental-webgl') return null;
        return original.call(this, kind, ...rest);
      };
    });
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const { startupId, pane } = await newStartup(page, 'Flat Co');
    ok(await invokeCommand(session.app, 'memory_add_node', { node: { startup_id: startupId, node_type: 'learning', title: 'Flat view works', domain: 'ops' } }));
    const [flat] = await nodesOf(startupId);

    await page.getByRole('complementary', { name: 'Startups' }).getByText('Flat Co').click({ button: 'right' });
    await page.getByRole('menuitem', { name: /This startup's graph/ }).click();
    const overlay = page.getByRole('dialog', { name: /Connective graph · .* Flat Co$/ });
    await overlay.waitFor(WAIT);
    await overlay.locator('canvas[data-mode="2d"][data-frame="drawn"]').waitFor(WAIT);
    // scoped to the one startup, though another has records too
    assert.match(await overlay.getByTestId('graph-count').textContent(), /^Showing 1 of 1 nodes · 0 edges · no WebGL here: drawn flat/);
    await pointAt(page, flat.node_id);
    await overlay.getByRole('tooltip').getByText('Flat view works').waitFor(WAIT);
    const at = await pointAt(page, flat.node_id);
    await page.mouse.click(at.x, at.y);
    await overlay.getByTestId('graph-detail').getByRole('heading', { name: 'Flat view works' }).waitFor(WAIT);
    await shoot(overlay, 'flat');

    // A pane its page names but with no session (ended here, as one never opened has none)
    // reads as not started, not as tmux's "can't find pane".
    ok(await invokeCommand(session.app, 'pty_kill', { id: pane }));
    await until(async () => !JSON.stringify(ok(await invokeCommand(session.app, 'list_pane_sessions'))).includes(pane), 'the pane session gone');
    await overlay.getByRole('tab', { name: '🎛 Orchestration' }).click();
    const row = overlay.getByTestId('graph-orchestration').locator(`[data-pane-id="${pane}"]`);
    await row.getByText('Not started — open its page to start it.').waitFor(WAIT);
    assert.doesNotMatch(await row.textContent(), /can't find|capture-pane/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
