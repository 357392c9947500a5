// The area pages in headless Chromium against `plorin --headless`: a startup with a granted temp
// folder and a stand-in `claude` (tests/fixtures/agents/fake-agent-cli.mjs) in ~/.local/bin, in
// real tmux panes spawned by the program's own pane commands.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/areas.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves screenshots of the page, a widget's full screen and the chat.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fakeAgentFile, installFakeAgent, invokeCommand, jsonLines, sharedSession, shellReady, showWorkspace, until, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const AGENT_WAIT = { timeout: 60_000 };
const shots = process.env.PLORIN_SHOTS;

let tmp;
let project;
const session = sharedSession({
  setUp() {
    tmp = mkdtempSync(path.join(os.tmpdir(), 'plorin-areas-'));
    project = path.join(tmp, 'shop');
    mkdirSync(project);
  },
  tearDown() {
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  },
});

const ROLE_PREAMBLE = (label) =>
  `[Role] You are this project's dedicated '${label}' employee. Work ONLY within this area; don't touch code/work belonging to other areas.\n` +
  "[How to work] BEFORE acting, query this company's operating memory (mcp__veskel__graph.search / memory.related) for prior decisions/issues in this area and ground your work in the returned node_ids. When done, record the durable result as a <tv-node> tagged with this area's domain. — ";
const STRIPE_PROMPT =
  'Scaffold a Stripe payment integration for this project: create a checkout session in the right place + a webhook receiver endpoint (with signature verification) + test-mode config. Read keys from environment variables (just placeholders in .env.example) and never put real keys in code. When done, tell me in one line how to test it.';

const card = { kind: 'recap', data: { headline: 'Stripe checkout scaffolded' } };

const installClaude = () =>
  installFakeAgent(session.app.home, 'claude', {
    replies: [[{ say: `Added a checkout route and a verified webhook.\n<tv-summary>${JSON.stringify(card)}</tv-summary>` }], [{ say: 'Pricing page drafted.' }]],
  });

const agentFile = (name) => fakeAgentFile(session.app.home, name);

async function shoot(target, name) {
  if (shots) await target.screenshot({ path: path.join(shots, `areas-${name}.png`) });
}

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

async function newStartup(page, name) {
  await showWorkspace(page);
  await page.getByRole('button', { exact: true, name: '+ New' }).click();
  await page.getByPlaceholder('startup name').fill(name);
  await page.getByPlaceholder('startup name').press('Enter');
  await page.getByRole('complementary', { name: 'Startups' }).getByText(name).waitFor(WAIT);
  return page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
}

async function openArea(page, label) {
  await page.getByRole('button', { name: /🗺 Project/ }).click();
  await page.locator('.sv-map-card', { hasText: label }).click();
}

test('an area page: widgets, cards, essentials, a playbook run into the area agent and its chat; a closed pane comes back', async () => {
  installClaude();
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1100 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const startupId = await newStartup(page, 'Shop');
    // The headless folder dialog answers "cancelled": the grant goes to the back end directly and
    // into the startup's record as the dialog would have put it.
    const canonicalPath = ok(await invokeCommand(session.app, 'grant_project_path', { startupId, requestedPath: project }));
    await page.evaluate(
      ([id, p]) => {
        const list = JSON.parse(localStorage.getItem('veskel.startups.v1'));
        for (const s of list) if (s.id === id) s.grant = { requestedPath: p, canonicalPath: p, grantedAt: Date.now() };
        localStorage.setItem('veskel.startups.v1', JSON.stringify(list));
      },
      [startupId, canonicalPath],
    );
    await page.reload();
    await shellReady(page);

    await openArea(page, 'Earn');
    const area = page.getByRole('region', { name: '💰 Earn' });
    await area.waitFor(WAIT);
    assert.equal(await area.getByTestId('zone-readout').textContent(), '0/4 DONE · 0 RECORDS');

    // ---- a checklist widget and an item ----
    const widgets = area.getByRole('region', { name: 'Widgets' });
    await widgets.getByRole('button', { name: '+ Widget' }).click();
    await page.getByRole('dialog', { name: '+ Widget' }).getByRole('button', { name: /Checklist/ }).click();
    await widgets.getByPlaceholder('Add a to-do…').fill('Call the bank');
    await widgets.getByPlaceholder('Add a to-do…').press('Enter');
    await widgets.getByText('Call the bank').waitFor(WAIT);
    await widgets.getByText('1 left').waitFor(WAIT);

    // ---- Money Out: an entry on its full screen ----
    await widgets.getByRole('button', { name: '+ Widget' }).click();
    await page.getByRole('dialog', { name: '+ Widget' }).getByRole('button', { name: /Money Out/ }).click();
    await widgets.locator('[data-widget-type="money"]').getByRole('button', { name: 'Open ▸' }).click();
    const money = page.getByRole('region', { name: 'Money Out' });
    await money.getByPlaceholder('Amount').fill('12,500');
    await money.getByPlaceholder('Memo (optional)').fill('Team lunch');
    await money.getByRole('button', { name: 'Add', exact: true }).click();
    await money.getByText('Team lunch').waitFor(WAIT);
    assert.match(await money.textContent(), /₩12,500/);
    await shoot(page, 'widget-screen');
    await money.getByRole('button', { name: '←' }).click();
    await area.waitFor(WAIT);
    assert.match(await widgets.locator('[data-widget-type="money"]').textContent(), /₩12,500/);

    // ---- a custom card, added and removed ----
    await area.getByRole('button', { name: '➕ Widget' }).click();
    const form = area.getByRole('group', { name: '➕ Widget' });
    await form.getByPlaceholder('Widget name').fill('Weekly count');
    await form.getByLabel('Weekly count').check();
    await form.getByRole('button', { name: 'Add', exact: true }).click();
    const custom = area.getByRole('group', { name: 'Weekly count' });
    await custom.waitFor(WAIT);
    assert.equal(await custom.locator('.zp-card-num').textContent(), '0');
    await custom.getByRole('button', { name: 'Remove widget' }).click();
    await custom.waitFor({ state: 'detached', ...WAIT });

    // ---- an essentials item toggled ----
    await area.getByRole('checkbox', { name: 'A one-paragraph refund policy' }).click();
    assert.equal(await area.getByRole('checkbox', { name: 'A one-paragraph refund policy' }).getAttribute('aria-checked'), 'true');
    assert.equal(await area.getByTestId('zone-readout').textContent(), '1/4 DONE · 0 RECORDS');
    const stored = await page.evaluate((id) => JSON.parse(localStorage.getItem(`veskel.checklist.${id}.v1`)), startupId);
    assert.equal(stored['earn-refund'].c, true);
    await shoot(page, 'page');

    // ---- a playbook run: the preamble and the prompt as one paste, then one return ----
    await area.getByRole('button', { name: /Connect a payment method \(Stripe, etc\.\) 🤖 ▸/ }).click();
    const item = page.getByRole('region', { name: 'Connect a payment method (Stripe, etc.)' });
    await item.getByText('🤖 What the agent does').waitFor(WAIT);
    await item.getByRole('button', { name: '🤖 Run the agent' }).click();
    await area.getByRole('status').getByText('Sent to the Earn agent.').waitFor(AGENT_WAIT);
    const expected = ROLE_PREAMBLE('Earn') + STRIPE_PROMPT;
    const calls = await until(() => {
      const c = jsonLines(agentFile('claude.calls.jsonl')).filter((x) => 'prompt' in x);
      return c.length > 0 && c;
    }, 'the stand-in to receive the prompt');
    assert.deepEqual(calls.map((c) => c.prompt), [expected]);
    const reads = jsonLines(agentFile('claude.reads.jsonl')).join('');
    assert.equal(reads, `\x1b[200~${expected}\x1b[201~\r`);
    const starts = jsonLines(agentFile('claude.calls.jsonl')).filter((x) => 'args' in x);
    assert.equal(starts.length, 1);
    assert.equal(starts[0].cwd, canonicalPath);

    // ---- the chat shows the transcript's reply with its summary card ----
    const chat = area.getByRole('region', { name: 'Dedicated agent · Earn' });
    await chat.getByText('Stripe checkout scaffolded').waitFor(AGENT_WAIT);
    assert.match(await chat.textContent(), /📋 Report/);
    assert.match(await chat.textContent(), /Added a checkout route and a verified webhook\./);
    assert.doesNotMatch(await chat.textContent(), /tv-summary/);
    await shoot(chat, 'chat');

    // ---- the pane closes; the next dispatch spawns it again under the same id ----
    const roles = await page.evaluate((id) => JSON.parse(localStorage.getItem(`veskel.paneRoles.${id}.v1`)), startupId);
    const paneId = Object.keys(roles).find((k) => roles[k] === 'earn');
    assert.ok(paneId, `no earn pane in ${JSON.stringify(roles)}`);
    ok(await invokeCommand(session.app, 'pty_kill', { id: paneId }));
    // the chat sees its agent gone: not ready, whether it still says it is waking or, after the
    // start limit, that the agent did not start (the pill's class is the same for both)
    await chat.locator('.zc-pill-waking').waitFor(AGENT_WAIT);
    await area.getByRole('button', { name: /Publish a pricing page 🤖 ▸/ }).click();
    await page.getByRole('region', { name: 'Publish a pricing page' }).getByRole('button', { name: '🤖 Run the agent' }).click();
    await area.getByRole('status').getByText('Sent to the Earn agent.').waitFor(AGENT_WAIT);
    await until(() => jsonLines(agentFile('claude.calls.jsonl')).filter((x) => 'prompt' in x).length === 2, 'the second prompt');
    const again = await page.evaluate((id) => JSON.parse(localStorage.getItem(`veskel.paneRoles.${id}.v1`)), startupId);
    assert.deepEqual(Object.keys(again).filter((k) => again[k] === 'earn'), [paneId]);
    await chat.getByText('Pricing page drafted.').waitFor(AGENT_WAIT);

    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a startup without a granted folder gets the refusal and no pane', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const startupId = await newStartup(page, 'Loose');
    await openArea(page, 'Guard');
    const area = page.getByRole('region', { name: '🛡 Guard' });
    await area.waitFor(WAIT);
    const chat = area.getByRole('region', { name: 'Dedicated agent · Guard' });
    await chat.getByRole('alert').getByText('This startup has no granted project folder, so its agent has nowhere to work.').waitFor(WAIT);
    await chat.getByRole('button', { name: '📁 Grant a folder' }).waitFor(WAIT);
    await area.getByRole('button', { name: /Terms of service \+ privacy policy 🤖 ▸/ }).click();
    await page.getByRole('region', { name: 'Terms of service + privacy policy' }).getByRole('button', { name: '🤖 Run the agent' }).click();
    await area.getByRole('status').getByText('This startup has no granted project folder', { exact: false }).waitFor(WAIT);
    assert.equal(await page.evaluate((id) => localStorage.getItem(`veskel.paneRoles.${id}.v1`), startupId), null);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
