// The portfolio home, the startup console and its Work Console in headless Chromium against
// `plorin --headless`: two startups whose graph records (mail items among them) and hook records
// (one pane waiting on its user) are on disk before the program starts, a stand-in `claude` in
// ~/.local/bin, and a local HTTP server standing in for the home-push master. A second test
// measures a background reload at 10,000 and 50,000 records.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/startup_console.test.mjs
//   PLORIN_SHOTS=/tmp/shots saves screenshots of home (both languages), map, Engines and Work Console.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { invokeCommand, sharedSession, shellReady, startPlorin, unlockOwnerTools, watchProblems } from './harness.mjs';
import { startSmtp, until } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const LOAD_WAIT = { timeout: 120_000 };
const shots = process.env.PLORIN_SHOTS;

const ACME = 'startup-k1-acme';
const BETA = 'startup-k2-beta';
const ACME_PANE = 'pane-k1-aaaa';
const BETA_PANE = 'pane-k2-bbbb';
// "Today" counts records since local midnight, and the fixture's records are up to four hours
// old: shortly after midnight the page runs on a clock moved to noon, with the fixture beside it.
const realNow = Date.now();
const shortlyAfterMidnight = new Date(realNow).getHours() < 4;
const now = shortlyAfterMidnight ? new Date(realNow).setHours(12, 0, 0, 0) : realNow;
const iso = (minutesAgo) => new Date(now - minutesAgo * 60_000).toISOString();

const node = (startup, id, extra) => ({
  schema_version: 1,
  node_id: `${startup}/${id}`,
  startup_id: startup,
  node_type: 'change',
  provenance: 'confirmed',
  created_at: iso(30),
  title: id,
  ...extra,
  // a confirmed record carries its evidence
  evidence: { source: 'agent', ...(extra?.evidence ?? {}) },
});

function acmeNodes() {
  return [
    node(ACME, 'gmail/inq-1', {
      node_type: 'record',
      domain: 'support',
      title: 'Refund for order 1042',
      body: 'From: Kim Lee <kim@shop.example>\nSubject: Refund\n\nHi, I would like a refund for order 1042. <img src=x onerror="window.__pwned=1">',
      created_at: iso(5),
      evidence: { source: 'gmail' },
    }),
    node(ACME, 'gmail/inq-2', { node_type: 'record', domain: 'sales', title: 'Pricing question', body: 'From: buyer@corp.example\n\nDo you have a team plan?', created_at: iso(50), evidence: { source: 'gmail' } }),
    node(ACME, 'decision/stripe-choice', { node_type: 'decision', domain: 'decision', title: 'We chose Stripe for payments', body: 'Payments go through Stripe checkout; decided after comparing fees.', created_at: iso(60 * 24 * 3) }),
    node(ACME, 'work_item/approve-refund', { node_type: 'work_item', status: 'needs_user', risk: 'medium', title: 'Approve the refund policy change', created_at: iso(20) }),
    node(ACME, 'action/deploy-1', { node_type: 'action', title: 'Deploy to production', body: 'The deploy failed: exit 1', exit_code: 1, created_at: iso(15) }),
    node(ACME, 'issue/checkout-down', { node_type: 'issue', domain: 'incident', title: 'Checkout page returns 500', created_at: iso(120) }),
    ...Array.from({ length: 12 }, (_, i) => node(ACME, `change/c${i}`, { title: `Refactor module ${i}`, created_at: iso(200 + i) })),
  ];
}

function betaNodes() {
  return [node(BETA, 'change/landing', { title: 'Landing page copy', created_at: iso(60 * 24 * 2) })];
}

// Answers memory questions citing the Stripe decision, and drafts replies as plain text.
const CLAUDE = `#!/bin/sh
for a in "$@"; do
  if [ "$a" = "--output-format" ]; then
    printf '%s' '{"type":"result","is_error":false,"result":"We decided on Stripe [stripe-choice] after comparing fees."}'
    exit 0
  fi
done
printf 'Hi Kim,\\n\\nThanks for writing. Your refund for order 1042 is on its way.\\n'
`;

function layDown(dirs, files) {
  const graph = path.join(dirs.appDir, 'graph');
  mkdirSync(path.join(graph, 'edges'), { recursive: true });
  for (const [sid, nodes] of Object.entries(files)) writeFileSync(path.join(graph, `${sid}.jsonl`), nodes.map((n) => JSON.stringify(n)).join('\n') + '\n');
}

// ---- the home-push master -----------------------------------------------------------------

const pushes = [];
let master;
let masterUrl;
before(async () => {
  master = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      pushes.push({ at: Date.now(), path: req.url, type: req.headers['content-type'], body });
      res.writeHead(204).end();
    });
  });
  await new Promise((r) => master.listen(0, '127.0.0.1', r));
  masterUrl = `http://127.0.0.1:${master.address().port}`;
});
after(() => new Promise((r) => master.close(r)));

// The quick reply's mail goes to a real SMTP server on loopback; the program reads its settings
// from the environment it is started with, so the session's set-up sets them before it starts.
let smtp;
async function startMailPeer() {
  smtp = await startSmtp('me@x.example', 'abcdefghijklmnop');
  Object.assign(process.env, { GMAIL_ADDRESS: 'me@x.example', GMAIL_APP_PASSWORD: 'abcdefghijklmnop', SMTP_HOST: '127.0.0.1',
    PLORIN_SMTP_PORT: String(smtp.port), PLORIN_SMTP_CA_FILE: smtp.ca });
}

// Memory answers and drafts recall through the embedding model: the tiny stand-in of the test
// fixtures, laid where the program looks, so nothing is downloaded.
function tinyModel(dirs) {
  const maker = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/make_tiny_embedding_model.py');
  const out = path.join(dirs.appDir, 'models', 'paraphrase-multilingual-MiniLM-L12-v2');
  const r = spawnSync('/usr/bin/python3', [maker, out], { encoding: 'utf8' });
  assert.equal(r.status, 0, `tiny model: ${r.stderr}`);
}

const session = sharedSession({
  setUp: startMailPeer,
  tearDown: () => smtp?.stop(),
  prepare(dirs) {
    layDown(dirs, { [ACME]: acmeNodes(), [BETA]: betaNodes() });
    tinyModel(dirs);
    // Beta's pane asked its user something ten minutes ago; Acme's is working.
    const ts = Math.floor(now / 1000);
    const hooks = [
      { pane: BETA_PANE, ts: ts - 600, hook_event_name: 'Notification', cwd: dirs.HOME },
      { pane: ACME_PANE, ts: ts - 30, hook_event_name: 'PreToolUse', tool_name: 'Edit', cwd: dirs.HOME },
    ];
    mkdirSync(dirs.appDir, { recursive: true });
    writeFileSync(path.join(dirs.appDir, 'session-events.jsonl'), hooks.map((h) => JSON.stringify(h)).join('\n') + '\n');
    const bin = path.join(dirs.HOME, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    writeFileSync(path.join(bin, 'claude'), CLAUDE);
    chmodSync(path.join(bin, 'claude'), 0o755);
  },
});

// Runs in the page before its scripts, once per tab: the stored startups, their pages, the
// language and the master URL.
function seedStorage(args) {
  if (sessionStorage.getItem('seeded')) return;
  sessionStorage.setItem('seeded', '1');
  localStorage.clear();
  localStorage.setItem('veskel.onboarded.v1', '1');
  localStorage.setItem('veskel.lang', args.lang);
  if (args.url) localStorage.setItem('veskel.masterUrl', args.url);
  localStorage.setItem('veskel.startups.v1', JSON.stringify(args.startups.map((s) => ({ id: s.id, name: s.name, emoji: s.emoji, createdAt: 1 }))));
  localStorage.setItem('veskel.activeStartupId.v1', args.startups[0].id);
  for (const s of args.startups) localStorage.setItem(`veskel.pages.${s.id}.v1`, JSON.stringify({ pages: [s.pane], active: 0 }));
}

const STARTUPS = [
  { id: ACME, name: 'Acme', emoji: '🚀', pane: ACME_PANE },
  { id: BETA, name: 'Beta', emoji: '🧪', pane: BETA_PANE },
];

async function newPage(browser, app, options) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  await context.addInitScript(seedStorage, { url: options.master ?? null, lang: options.lang ?? 'en', startups: options.startups });
  if (options.noonClock && shortlyAfterMidnight) await context.clock.install({ time: now + (Date.now() - realNow) });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(app.url);
  await shellReady(page);
  if (options.ownerTools ?? true) await unlockOwnerTools(page);
  return { context, page, problems };
}

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `console-${name}.png`) });
}

test('home ranks the blocked startup, the console shows its counters, memory links, the quick reply and the Work Console', async () => {
  const { context, page, problems } = await newPage(session.browser, session.app, { master: masterUrl, startups: STARTUPS, noonClock: true });
  const loadedAt = Date.now();
  try {
    // ---- home ----
    await page.getByRole('button', { name: /🌐 All/ }).click();
    const rows = page.locator('.home-row');
    await rows.first().waitFor(WAIT);
    await page.getByText('● NEEDS YOU — 1 agent(s) waiting on you').waitFor(WAIT);
    assert.deepEqual(await rows.locator('strong').allTextContents(), ['Beta', 'Acme']);
    assert.match(await page.getByTestId('home-status').textContent(), /^● 2 AGENTS ONLINE · 2 COMPANIES LIVE · 2 TRACKED$/);
    await page.getByText(/📨 New mail — 2 items/).waitFor(WAIT);
    await page.getByText('📡 home push → 127.0.0.1:' + master.address().port).waitFor(WAIT);
    await shoot(page, 'home-en');

    // ---- the home push reaches the master 5 s after the page's start, long before the next
    // one (120 s); the bound leaves a loaded machine its slowness ----
    while (pushes.length === 0 && Date.now() - loadedAt < 20_000) await page.waitForTimeout(100);
    assert.ok(pushes.length > 0, 'no home push within 20 s');
    const first = pushes[0];
    assert.ok(first.at - loadedAt < 20_000, `first push after ${first.at - loadedAt} ms`);
    assert.equal(first.path, '/home/push');
    assert.equal(first.type, 'application/json');
    const payload = JSON.parse(first.body);
    assert.deepEqual(Object.keys(payload), ['startupId', 'startupName', 'emoji', 'panes', 'working', 'records', 'needsYou']);
    assert.equal(payload.startupId, ACME);
    assert.equal(payload.working, 1);
    assert.ok(payload.records.some((r) => r.title === 'Refund for order 1042'));
    await page.getByText(/✓ last push ok/).waitFor(WAIT);

    // ---- j/k/Enter: k stops at the top, j moves down, Enter opens ----
    const selected = () => page.locator('.home-row.selected strong').textContent();
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.keyboard.press('k');
    assert.equal(await selected(), 'Beta');
    await page.keyboard.press('j');
    assert.equal(await selected(), 'Acme');
    await page.keyboard.press('j');
    assert.equal(await selected(), 'Acme');
    await page.keyboard.press('k');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: '🧪 Beta' }).waitFor(WAIT);

    // ---- back home, both languages; the waiting card opens the pane ----
    await page.getByRole('button', { name: /🌐 All/ }).click();
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await page.getByText('● NEEDS YOU — 1 개 에이전트가 너를 기다림').waitFor(WAIT);
    await shoot(page, 'home-ko');
    await page.getByRole('button', { name: '🌐 KO' }).click();
    await page.locator('.home-wait-card').click();
    await page.getByRole('heading', { name: '🧪 Beta' }).waitFor(WAIT);
    await page.getByRole('button', { name: /🔬 Terminal/ }).first().click();
    await page.locator(`.terminal-pane.focused[data-pane-id="${BETA_PANE}"], .pane-tile.focused[data-pane-id="${BETA_PANE}"]`).first().waitFor(WAIT);

    // ---- Acme's map: counters, needs-you strip absent (its pane works), the Earn hint ----
    await page.getByRole('button', { name: /🌐 All/ }).click();
    await page.locator('.home-row', { hasText: 'Acme' }).click();
    const readout = page.getByTestId('sv-readout');
    // the records arrive with the first load, after the map's 120 ms delay
    await readout.getByText(/TODAY [1-9][0-9]* RECORDS/).waitFor(WAIT);
    assert.match(await readout.textContent(), /^1 PANES · 1 WORKING · 0 NEED YOU · TODAY \d+ RECORDS$/);
    assert.equal(await page.getByRole('region', { name: 'Needs you' }).count(), 0);
    const expert = page.getByPlaceholder('e.g. add payments · ad copy · deploy outage …');
    await page.locator('.sv-map-card', { hasText: 'Lab' }).getByTestId('map-age').getByText('3h ago').waitFor(WAIT);
    await expert.fill('결제 붙여줘');
    assert.equal(await page.getByTestId('expert-hint').textContent(), '→ Expert: 💰 Earn (Enter to open)');
    await shoot(page, 'map');
    await expert.fill('deploy is down');
    await expert.press('Enter');
    assert.equal(await expert.inputValue(), 'deploy is down');

    // Beta's map shows the needs-you strip.
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Beta').click();
    const strip = page.getByRole('region', { name: 'Needs you' });
    await strip.waitFor(WAIT);
    // ten minutes when this file loaded, and as many more as the run has taken since
    assert.match(await strip.textContent(), /pane bbbb\s*1\dm/);
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Acme').click();

    // ---- the Engines view: a memory answer's cited link reaches its timeline row ----
    await page.getByRole('button', { name: '⚙ Engines' }).click();
    await page.getByText('📨 Inbox (2) — pick one to draft a reply').waitFor(WAIT);
    await shoot(page, 'engines');
    const memory = page.getByRole('region', { name: 'Ask the company memory' });
    await memory.getByTestId('memory-input').fill('What did we decide about payments and Stripe?');
    await memory.getByRole('button', { name: 'Ask' }).click();
    const answered = await Promise.race([
      memory.getByRole('link', { name: '[stripe-choice]' }).waitFor({ timeout: 60_000 }).then(() => 'link'),
      memory.locator('.error-text').waitFor({ timeout: 60_000 }).then(() => 'error'),
    ]);
    if (answered === 'error') assert.fail(`memory_answer failed: ${await memory.locator('.error-text').textContent()}`);
    const row = page.locator('[data-node-id="startup-k1-acme/decision/stripe-choice"]');
    await memory.getByRole('link', { name: '[stripe-choice]' }).click();
    await page.locator('[data-node-id="startup-k1-acme/decision/stripe-choice"].sv-row-hit').waitFor(WAIT);
    assert.ok(await row.isVisible());

    // ---- the quick reply: drafted, two presses, and the back end's answer shown ----
    await page.locator('.sv-inbox-row', { hasText: 'Refund for order 1042' }).click();
    const reply = page.getByRole('region', { name: 'Quick reply' });
    assert.equal(await reply.getByLabel('To').inputValue(), 'kim@shop.example');
    await reply.getByRole('button', { name: '🤖 Draft' }).click();
    await reply.getByText('✍ Draft ready — edit it, then send.').waitFor({ timeout: 60_000 });
    assert.match(await reply.getByLabel('Body').inputValue(), /Your refund for order 1042 is on its way/);
    await reply.getByRole('button', { name: '📤 Send' }).click();
    await reply.getByRole('button', { name: '✓ kim@shop.example send now' }).waitFor(WAIT);
    const sent = page.waitForRequest((r) => r.url().endsWith('/ipc/invoke') && /"cmd":"propose_send_reply"/.test(r.postData() ?? ''));
    // read before the press: once the send is answered the form closes
    const drafted = await reply.getByLabel('Body').inputValue();
    await reply.getByRole('button', { name: '✓ kim@shop.example send now' }).click();
    const body = JSON.parse((await sent).postData());
    assert.deepEqual(body.args, { startupId: ACME, to: 'kim@shop.example', subject: 'Re: Refund for order 1042', body: drafted, inReplyTo: `${ACME}/gmail/inq-1` });
    const outcome = reply.getByRole('status');
    // Sent: the form closes, and the mail is at the server.
    const failed = outcome.getByText(/^⚠ Send failed: /);
    await Promise.race([
      reply.waitFor({ state: 'detached', ...WAIT }),
      failed.waitFor(WAIT).then(async () => assert.fail(`the reply was not sent: ${await failed.textContent()}`)),
    ]);
    await until('the mail at the SMTP server', () => smtp.entries('data').length > 0);
    const mails = smtp.entries('data');
    assert.equal(mails.length, 1);
    assert.deepEqual(mails[0].rcpt_tos, ['kim@shop.example']);
    assert.equal(mails[0].headers.Subject, 'Re: Refund for order 1042');
    assert.match(mails[0].body, /Your refund for order 1042 is on its way/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // ---- the Work Console: lanes and Copy details ----
    await page.getByRole('button', { name: /^Work Console/ }).click();
    const wc = page.locator('.work-console');
    await wc.waitFor(WAIT);
    const section = (name) => page.getByRole('region', { name, exact: true });
    await section('What needs me').getByText('Approve the refund policy change').waitFor(WAIT);
    await section('Blocked or failed').getByText('Deploy to production').waitFor(WAIT);
    await section('Approval queue').getByText('Approve the refund policy change').waitFor(WAIT);
    assert.match(await wc.textContent(), /Answer or approve what is waiting/);
    await shoot(page, 'work-console');
    await wc.getByText('Advanced operations').click();
    await wc.getByRole('button', { name: 'Copy details' }).click();
    await wc.getByText('Copied.').waitFor(WAIT);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^WORK CONSOLE DETAILS\nNext best action: Answer or approve what is waiting\n/);
    assert.match(copied, /\nNeeds user: 1\n/);
    assert.match(copied, /- Deploy to production: startup-k1-acme\/action\/deploy-1/);

    assert.deepEqual(problems.filter((p) => !/HTTP 4\d\d/.test(p)), []);
  } finally {
    await context.close();
  }
});

// ---- measured: a background reload at 10,000 and 50,000 records ----------------------------

function bulk(startup, n) {
  const types = ['change', 'issue', 'decision', 'record', 'action', 'metric'];
  return Array.from({ length: n }, (_, i) =>
    node(startup, `${i % 97 === 0 ? 'gmail' : 'change'}/n${i}`, {
      node_type: types[i % types.length],
      domain: ['code', 'ops', 'sales', 'marketing', 'pricing'][i % 5],
      title: `Record ${i}: ${i % 3 === 0 ? 'launch campaign content' : 'refactor the billing module'}`,
      body: `From: user${i}@example.com\nBody text of record ${i} with some words about the product and the customers.`,
      created_at: iso(i % 40_000),
      evidence: { source: i % 2 ? 'agent' : 'gmail', occurred_at: iso(i % 30_000) },
    }),
  );
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))];

async function measure(count) {
  const sid = 'startup-k3-bulk';
  const app = await startPlorin({ prepare: (dirs) => layDown(dirs, { [sid]: bulk(sid, count) }) });
  const { context, page } = await newPage(session.browser, app, { startups: [{ id: sid, name: 'Bulk', emoji: '📦', pane: 'pane-k3-cccc' }] });
  try {
    const decode = await page.evaluate(async (token) => {
      const times = [];
      let bytes = 0;
      for (let i = 0; i < 2; i += 1) {
        const res = await fetch('/ipc/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Plorin-Token': token }, body: JSON.stringify({ cmd: 'graph_list', args: {} }) });
        const text = await res.text();
        bytes = text.length;
        const t0 = performance.now();
        JSON.parse(text);
        times.push(performance.now() - t0);
      }
      return { times, bytes };
    }, app.token);

    // the startup view: into the Engines view and back, typing into the memory box meanwhile
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    await page.getByRole('button', { name: '⚙ Engines' }).click();
    const input = page.getByTestId('memory-input').first();
    await input.waitFor(WAIT);
    // The first load of 10,000 records through a sanitizer build on a machine running the
    // other suites can pass a minute; the measure is what the test is for, not this wait.
    await page.waitForFunction(() => performance.getEntriesByName('plorin:startup-derive').some((e) => e.detail?.nodes > 0), null, LOAD_WAIT);
    await page.evaluate(() => {
      window.__echo = [];
      document.addEventListener('keydown', (e) => {
        const t0 = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__echo.push(performance.now() - t0), 0));
      }, true);
    });
    for (let round = 0; round < 2; round += 1) {
      await page.getByRole('button', { name: '⚙ Engines' }).click(); // to the map: a background load
      await page.getByRole('button', { name: '⚙ Engines' }).click(); // back: another at 0 ms
      await input.click();
      await page.keyboard.type('what did we ship last week', { delay: 15 });
      await input.fill('');
    }
    await page.waitForFunction((n) => performance.getEntriesByName('plorin:startup-derive').length >= n, 3, WAIT);
    // per load: the startup's records picked out of the answer, then the Engines view's values
    const derive = await page.evaluate(() => {
      const f = performance.getEntriesByName('plorin:startup-filter').map((e) => e.duration);
      const d = performance.getEntriesByName('plorin:startup-derive').filter((e) => e.detail?.nodes > 0).map((e) => e.duration);
      const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;
      return d.map((x) => x + med(f));
    });

    // the home view
    await page.getByRole('button', { name: /🌐 All/ }).click();
    await page.waitForFunction(() => performance.getEntriesByName('plorin:home-derive').some((e) => e.detail?.nodes > 0), null, LOAD_WAIT);
    const home = await page.evaluate(() => {
      const pick = (name) => performance.getEntriesByName(name).filter((e) => e.detail?.nodes > 0).map((e) => e.duration);
      const group = pick('plorin:home-group');
      return pick('plorin:home-derive').map((d, i) => d + (group[Math.min(i, group.length - 1)] ?? 0));
    });
    const echo = await page.evaluate(() => window.__echo);
    return { decode, derive, home, echo };
  } finally {
    await context.close();
    await app.stop();
  }
}

test('a background reload at 10,000 (and 50,000) records: derivation against the decode, keystroke echo', { timeout: 900_000 }, async () => {
  const lines = [];
  // The 50,000 case reads the graph about ten times through a sanitizer build, which takes
  // minutes: it runs when PLORIN_MEASURE_LARGE=1 asks for it.
  const counts = process.env.PLORIN_MEASURE_LARGE === '1' ? [10_000, 50_000] : [10_000];
  for (const count of counts) {
    const m = await measure(count);
    const line =
      `${count} records (${(m.decode.bytes / 1e6).toFixed(1)} MB): JSON decode median ${median(m.decode.times).toFixed(1)} ms · ` +
      `startup derive median ${median(m.derive).toFixed(1)} ms (n=${m.derive.length}) · home derive median ${median(m.home).toFixed(1)} ms · ` +
      `keystroke echo p50 ${median(m.echo).toFixed(1)} ms, p95 ${p95(m.echo).toFixed(1)} ms, max ${Math.max(...m.echo).toFixed(1)} ms (n=${m.echo.length})`;
    console.log(line);
    lines.push(line);
    assert.ok(m.derive.length > 0 && m.echo.length > 0);
  }
});
