// The command palette and the Sell reply desk in headless Chromium against `plorin --headless`:
// two startups, Alpha's Sell mail in its graph file before the program starts, the stand-ins
// `claude` and `codex` (tests/fixtures/agents/fake-agent-cli.mjs) in ~/.local/bin, no AI brain
// (classification falls back to keywords), the tiny embedding model for drafts and answers, and
// the SMTP recorder as the mail server.
//
//   PLORIN_BINARY=<build>/bin/plorin PLORIN_STAND_IN=<build>/bin/plorin-stand-in \
//     node --test ../tests/e2e/palette_sell.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves screenshots of the palette and each Sell step.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { clickPane, fakeAgentFile, installFakeAgent, jsonLines, seedStartupStorage, sharedSession, shellReady, showWorkspace, waitForScreen, watchProblems } from './harness.mjs';
import { startSmtp, until } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const DRAFT_WAIT = { timeout: 90_000 };
const shots = process.env.PLORIN_SHOTS;
const here = path.dirname(fileURLToPath(import.meta.url));

const ALPHA = 'startup-p1-alpha';
const BETA = 'startup-p2-beta';
const ALPHA_PANE = 'pane-p1-aaaa';
const BETA_PANE = 'pane-p2-bbbb';
const DRAFT = 'Hi,\n\nThanks for writing — we are on it and will follow up today.';
const ANSWER = 'We chose Stripe for payments.';
const now = Date.now();
const iso = (minutesAgo) => new Date(now - minutesAgo * 60_000).toISOString();

const mail = (id, minutesAgo, from, title, text, evidence = {}) => ({
  schema_version: 1,
  node_id: `${ALPHA}/gmail/${id}`,
  startup_id: ALPHA,
  node_type: 'issue',
  domain: 'support',
  provenance: 'inferred',
  created_at: iso(minutesAgo),
  title,
  body: `From: ${from}\nSubject: ${title}\n\n${text}`,
  evidence: { source: 'gmail', message_id: `<${id}@customer.example>`, ...evidence },
});

const MAILS = [
  mail('demo', 5, 'Kim Lee <kim@corp.example>', 'Demo for our team', 'Could you book a demo for 40 seats ASAP?'),
  mail('crash', 60, 'Sam <sam@user.example>', 'App crashes on export', 'The app crashes every time I export.'),
  mail('crash2', 20, 'Sam <sam@user.example>', 'Re: App crashes on export', 'Still crashing.\n\nOn Mon, support wrote:\n> try again', { references: '<crash@customer.example>' }),
  mail('docs', 90, 'Ana <ana@user.example>', 'Password reset', 'How do I reset my password?'),
  mail('wrong', 120, 'Lee <lee@else.example>', 'Sorry, wrong product', 'I think this is the wrong product.'),
  mail('lunch', 200, 'Bo <bo@friend.example>', 'Thanks for lunch', '<script>window.__pwned=1</script> It was lovely.'),
];

const agentHome = (name) => fakeAgentFile(session.app.home, name);

let smtp;
// Alpha's granted project folder, where its area agents work
let alphaProject;
const session = sharedSession({
  async setUp() {
    smtp = await startSmtp('me@x.example', 'abcdefghijklmnop');
    Object.assign(process.env, {
      GMAIL_ADDRESS: 'me@x.example',
      GMAIL_APP_PASSWORD: 'abcdefghijklmnop',
      SMTP_HOST: '127.0.0.1',
      PLORIN_SMTP_PORT: String(smtp.port),
      PLORIN_SMTP_CA_FILE: smtp.ca,
    });
  },
  tearDown: () => smtp?.stop(),
  prepare(dirs) {
    const graph = path.join(dirs.appDir, 'graph');
    mkdirSync(path.join(graph, 'edges'), { recursive: true });
    writeFileSync(path.join(graph, `${ALPHA}.jsonl`), MAILS.map((n) => JSON.stringify(n)).join('\n') + '\n');
    // drafts and memory answers recall through the embedding model: the tiny one of the fixtures
    const maker = path.resolve(here, '../fixtures/make_tiny_embedding_model.py');
    const r = spawnSync('/usr/bin/python3', [maker, path.join(dirs.appDir, 'models', 'paraphrase-multilingual-MiniLM-L12-v2')], { encoding: 'utf8' });
    assert.equal(r.status, 0, `tiny model: ${r.stderr}`);
    alphaProject = path.join(dirs.HOME, 'alpha-project');
    mkdirSync(alphaProject);
    alphaProject = realpathSync(alphaProject);
    // each -p run takes a while, so runs started together overlap and can be counted
    installFakeAgent(dirs.HOME, 'claude', { replies: [[{ say: 'Ready.' }]], draft: DRAFT, answer: ANSWER, oneShotDelayMs: 1500 });
    installFakeAgent(dirs.HOME, 'codex', { replies: [[{ say: 'Ready.' }]], card: { kind: 'note', data: {} } });
  },
});


const STARTUPS = [
  { id: ALPHA, name: 'Alpha', emoji: '🅰️', pane: ALPHA_PANE },
  { id: BETA, name: 'Beta', emoji: '🧪', pane: BETA_PANE },
];

async function newPage() {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(seedStartupStorage, STARTUPS.map((s) => (s.id === ALPHA ? { ...s, grant: alphaProject } : s)));
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  return { context, page, problems };
}

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `palette-sell-${name}.png`) });
}

test('the palette ranks, asks the company memory and types raw text into the agent pane without Enter', async () => {
  const { context, page, problems } = await newPage();
  try {
    await showWorkspace(page);
    await page.locator(`.terminal-pane[data-pane-id="${ALPHA_PANE}"]`).waitFor(WAIT);
    await waitForScreen(page, ALPHA_PANE, /[$#>%]\s*$/m);
    await clickPane(page, ALPHA_PANE);
    await page.keyboard.type('claude');
    await page.keyboard.press('Enter');
    await waitForScreen(page, ALPHA_PANE, /Welcome to Claude Code/, 30_000);

    // ---- the shortcut opens it from inside the pane; items in the ranked order ----
    await page.keyboard.press('Control+Shift+K');
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    const field = palette.getByRole('textbox');
    await field.waitFor(WAIT);
    await field.fill('beta stripe');
    const items = palette.getByRole('option');
    assert.deepEqual(await items.locator('span:first-child').allTextContents(), [
      '🤖 Connect a payment method (Stripe, etc.) — 🧪 Beta',
      '🧪 Open Beta',
      "✉ Send as-is → 🧪 Beta's agent",
    ]);
    assert.match(await palette.getByRole('button', { name: /🧠 Ask company memory/ }).textContent(), /"beta stripe"Ctrl\+Shift\+Enter$/);
    await shoot(page, 'palette-ranked');

    // ---- Ctrl+Shift+Enter asks the company memory, the selection notwithstanding ----
    await field.fill('what did we decide about stripe');
    await field.press('ArrowDown');
    await field.press('Control+Shift+Enter');
    await palette.getByRole('status').getByText(ANSWER).waitFor({ timeout: 60_000 });
    await shoot(page, 'palette-answer');

    // ---- the palette's own toggle closes it from inside the field ----
    await field.press('Control+Shift+K');
    await palette.waitFor({ state: 'detached', ...WAIT });

    // ---- raw text: typed into the focused pane's agent, no return ----
    await page.getByRole('button', { name: /🔍/ }).click();
    await field.fill('hello agent');
    assert.deepEqual(await items.locator('span:first-child').allTextContents(), ["✉ Send as-is → 🅰️ Alpha's agent"]);
    await field.press('Enter');
    await palette.waitFor({ state: 'detached', ...WAIT });
    await until('the text at the stand-in', () => jsonLines(agentHome('claude.reads.jsonl')).join('').includes('hello agent'));
    await page.waitForTimeout(1_000);
    const reads = jsonLines(agentHome('claude.reads.jsonl')).join('');
    assert.doesNotMatch(reads.slice(reads.indexOf('hello agent')), /[\r\n]/, 'no return was typed after the text');
    assert.equal(jsonLines(agentHome('claude.calls.jsonl')).filter((c) => c.prompt === 'hello agent').length, 0, 'the text was not submitted');
    await shoot(page, 'palette-typed');

    // ---- raw text to another startup: it becomes active and its first pane gets the text once
    // its page has loaded ----
    const rail = page.getByRole('complementary', { name: 'Startups' });
    await rail.getByText('Beta').click();
    await page.locator(`.terminal-pane[data-pane-id="${BETA_PANE}"]`).waitFor(WAIT);
    await waitForScreen(page, BETA_PANE, /[$#>%]\s*$/m);
    await clickPane(page, BETA_PANE);
    await page.keyboard.type('claude');
    await page.keyboard.press('Enter');
    await waitForScreen(page, BETA_PANE, /Welcome to Claude Code/, 30_000);
    await rail.getByText('Alpha').click();
    await page.locator(`.terminal-pane[data-pane-id="${ALPHA_PANE}"]`).waitFor(WAIT);
    await page.getByRole('button', { name: /🔍/ }).click();
    await field.fill('beta please look');
    assert.deepEqual(await items.locator('span:first-child').allTextContents(), ['🧪 Open Beta', "✉ Send as-is → 🧪 Beta's agent"]);
    await field.press('ArrowDown');
    await field.press('Enter');
    await page.locator(`.terminal-pane.focused[data-pane-id="${BETA_PANE}"]`).waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1')), BETA);
    await until('the text at Beta\'s agent', () => jsonLines(agentHome('claude.reads.jsonl')).join('').includes('beta please look'));
    assert.equal(jsonLines(agentHome('claude.calls.jsonl')).filter((c) => c.prompt === 'beta please look').length, 0, 'the text was not submitted');

    // ---- a playbook goes to its area's agent of the named startup, whose area page opens ----
    await page.getByRole('button', { name: /🔍/ }).click();
    await field.fill('alpha stripe');
    assert.deepEqual(await items.locator('span:first-child').allTextContents(), [
      '🤖 Connect a payment method (Stripe, etc.) — 🅰️ Alpha',
      '🅰️ Open Alpha',
      "✉ Send as-is → 🅰️ Alpha's agent",
    ]);
    await field.press('Enter');
    await page.getByRole('region', { name: '💰 Earn' }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1')), ALPHA);
    const handed = await until(
      'the playbook at the Earn agent',
      () => jsonLines(agentHome('claude.calls.jsonl')).find((c) => typeof c.prompt === 'string' && c.prompt.includes('Scaffold a Stripe payment integration')),
      90_000,
    );
    assert.ok(handed.prompt.startsWith("[Role] You are this project's dedicated 'Earn' employee."), handed.prompt);
    await shoot(page, 'palette-playbook');
    assert.deepEqual(problems.filter((p) => !/HTTP 4\d\d/.test(p)), []);
  } finally {
    await context.close();
  }
});

async function openSellScreen(page, { add }) {
  await page.getByRole('button', { name: /🗺 Project/ }).click();
  await page.locator('.sv-map-card', { hasText: 'Sell' }).click();
  const area = page.getByRole('region', { name: '💼 Sell' });
  await area.waitFor(WAIT);
  const screens = area.getByRole('region', { name: 'Screens' });
  if (add) {
    await screens.getByRole('button', { name: '+ Screen' }).click();
    await page.getByRole('dialog', { name: '+ Screen' }).getByRole('button', { name: /Email replies/ }).click();
  }
  await screens.locator('.zp-screen-row', { hasText: 'Email replies' }).last().click();
  const desk = page.getByRole('region', { name: 'Email replies' });
  await desk.locator('.sell-desk').waitFor(WAIT);
  return desk;
}

const rowOf = (desk, title) => desk.locator('.sell-row', { hasText: title });

test('the Sell desk classifies by keywords, drafts all three at a time, sends with two presses and shows it sent after a reload', async () => {
  const { context, page, problems } = await newPage();
  try {
    const desk = await openSellScreen(page, { add: true });
    // the crash thread is one row of two; keywords place each mail (the brain is down)
    await rowOf(desk, 'Demo for our team').waitFor(WAIT);
    assert.equal(await desk.locator('.sell-row').count(), 5);
    assert.match(await rowOf(desk, 'Re: App crashes on export').textContent(), /🐛 Support\/Bug💬 2/);
    assert.match(await rowOf(desk, 'Demo for our team').textContent(), /💼 B2B\/Adoption⏰ Deadline📌 Request/);
    assert.deepEqual(await desk.getByRole('tab').allTextContents(), [
      'All (6)',
      '🔀 Routing (1)',
      '💼 B2B / sales (1)',
      '🐛 Support / bug (2)',
      '📄 Docs question (1)',
      '✉️ General (1)',
    ]);
    await shoot(page, 'sell-desk');

    // ---- Draft all: six drafts, never more than three stand-in runs alive ----
    const before = jsonLines(agentHome('claude.runs.jsonl')).length;
    await desk.getByRole('button', { name: '✍️ Draft all (6)' }).click();
    await desk.getByText('🤖 6 drafting at once…').waitFor(WAIT);
    await shoot(page, 'sell-drafting');
    const badges = () => desk.locator('.sell-badge').allTextContents();
    await until('the drafts to end', async () => (await badges()).every((b) => b === '✓ Draft ready' || b === '⚠ Error'), 90_000);
    if ((await badges()).includes('⚠ Error')) {
      await rowOf(desk, 'Demo for our team').click();
      assert.fail(`a draft failed: ${await desk.locator('.sell-msg').textContent()}`);
    }
    await until('six runs ended', () => jsonLines(agentHome('claude.runs.jsonl')).slice(before).filter((r) => r.event === 'end').length === 6);
    let alive = 0;
    let most = 0;
    const runs = jsonLines(agentHome('claude.runs.jsonl')).slice(before);
    for (const r of runs) {
      alive += r.event === 'start' ? 1 : -1;
      most = Math.max(most, alive);
    }
    assert.equal(runs.filter((r) => r.event === 'start').length, 6);
    assert.equal(most, 3, `at most three drafts at once, and three did run together (${JSON.stringify(runs)})`);
    // each draft went with its category's reply guidance
    const drafted = jsonLines(agentHome('claude.calls.jsonl')).map((c) => c.oneShot).filter(Boolean);
    assert.ok(drafted.some((p) => p.includes('[Reply guidance: This is a bug or error report.')));
    assert.ok(drafted.some((p) => p.includes('[Reply guidance: This is a B2B, adoption, or quote inquiry.')));

    // ---- the B2B mail: its draft, two presses, the mail at the SMTP server ----
    await rowOf(desk, 'Demo for our team').click();
    const detail = desk.getByRole('region', { name: 'Demo for our team' });
    assert.equal(await detail.getByRole('textbox', { name: /Write the reply/ }).inputValue(), DRAFT);
    assert.match(await detail.textContent(), /🧑 This customer: received 1 · replied 0 · first contact \d+m ago · 🆕 new/);
    await detail.getByRole('button', { name: '✅ Approve and send' }).click();
    await detail.getByText("⚠ Sending to kim@corp.example — press 'Send' once more to deliver").waitFor(WAIT);
    await shoot(page, 'sell-armed');
    await detail.getByRole('button', { name: '✓ kim@corp.example confirm send' }).click();
    const status = detail.getByRole('status');
    await until('the send to finish', async () => /^(📤 Sent to|⚠)/.test((await status.textContent()) ?? ''), 60_000);
    assert.equal(await status.textContent(), '📤 Sent to kim@corp.example + logged to memory (draft · approval · sent)');
    await until('the mail at the SMTP server', () => smtp.entries('data').length > 0);
    const mails = smtp.entries('data');
    assert.equal(mails.length, 1);
    assert.deepEqual(mails[0].rcpt_tos, ['kim@corp.example']);
    assert.equal(mails[0].headers.Subject, 'Re: Demo for our team');
    assert.match(mails[0].body, /we are on it/);
    await detail.getByText(/🧠 This reply's memory: 🖊 draft 1 · ✅ approval 1 · 📤 sent 1/).waitFor(WAIT);
    await shoot(page, 'sell-sent');

    // ---- after a reload the reply is still sent, the other drafts restored ----
    await page.reload();
    await shellReady(page);
    const again = await openSellScreen(page, { add: false });
    await rowOf(again, 'Demo for our team').getByRole('button', { name: '📤 Sent', exact: true }).waitFor(WAIT);
    assert.equal(await again.getByRole('button', { name: '✓ Draft ready', exact: true }).count(), 4);
    await rowOf(again, 'Demo for our team').click();
    await again.getByRole('region', { name: 'Demo for our team' }).getByText('📤 Already sent — logged to memory').waitFor(WAIT);
    await shoot(page, 'sell-reloaded');
    // in Korean: the desk's own texts switch, the message already shown stays as it was composed
    await page.getByRole('button', { name: '🌐 EN' }).click();
    const desko = page.getByRole('region', { name: '메일 답장' });
    await desko.getByRole('button', { name: '✍️ 전부 초안 (6)' }).waitFor(WAIT);
    await desko.getByText('📤 Already sent — logged to memory').waitFor(WAIT);
    await shoot(page, 'sell-reloaded-ko');
    await page.getByRole('button', { name: '🌐 KO' }).click();

    // ---- the area page's card counts the mail still waiting ----
    await again.getByRole('button', { name: '←' }).first().click();
    const area = page.getByRole('region', { name: '💼 Sell' });
    await area.getByRole('region', { name: 'Widgets' }).getByRole('button', { name: '+ Widget' }).click();
    await page.getByRole('dialog', { name: '+ Widget' }).getByRole('button', { name: /Email replies/ }).click();
    await area.locator('[data-widget-type="email-support"]').getByText('Pending 5 · Total 6').waitFor(WAIT);
    await shoot(page, 'sell-card');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems.filter((p) => !/HTTP 4\d\d/.test(p)), []);
  } finally {
    await context.close();
  }
});
