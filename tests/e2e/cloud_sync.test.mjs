// The cloud sync switched on (`plorin-cloud-test`) against the hosted-database stand-in: a real
// PostgreSQL behind its REST and token layer on loopback. A startup whose records, waiting pane,
// workbench task, checks, custom agent and widgets are in the program's own page state (and graph
// and hook records on disk) before it starts; the account signed in through the "☁ Connect cloud"
// panel; every row read back from PostgreSQL itself. Then: checks and widget values changed in
// the database, a write the database refuses, a second startup of the same entity, the remote
// task worker with a stand-in `claude` and a bare origin, a session that runs out, and sign-out.
//
//   PLORIN_CLOUD_BINARY=<build>/tests/plorin-cloud-test PLORIN_BINARY=<build>/bin/plorin \
//     node --test ../tests/e2e/cloud_sync.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { invokeCommand, newGrantedStartup, sharedSession, shellReady, until, watchProblems } from './harness.mjs';
import { accountButton, cloudPanel, connectButton, signInThroughPanel, startCloudStandin, syncStatus } from './cloud_standin.mjs';

const WAIT = { timeout: 30_000 };
const EMAIL = 'f@x.io';
const PASSWORD = 'pw-long-1';
const USER_ID = 'user-f-0001';
const OTHER = { email: 'g@x.io', password: 'pw-long-2', id: 'user-g-0002' };

const ENTITY = 'entity-c1-acme';
const ALPHA = 'startup-c1-alpha';
const PANE = 'pane-c1-aaaa';
// A fixed point in the past for every local write time of the fixture: anything the database
// holds later than this is newer, anything before it older.
const T0 = Date.now() - 3_600_000;
const W_NEW = `veskel.widget.checklist.${ALPHA}.earn.w-new.v1`;
const W_OLD = `veskel.widget.checklist.${ALPHA}.earn.w-old.v1`;
const W_LIST = `veskel.zonewidgets.${ALPHA}.earn.v1`;
const iso = (minutesAgo) => new Date(Date.now() - minutesAgo * 60_000).toISOString();

const RECORDS = [
  { id: `${ALPHA}/decision/stripe`, node_type: 'decision', domain: 'decision', title: 'We chose Stripe', created_at: iso(90) },
  { id: `${ALPHA}/issue/checkout`, node_type: 'issue', domain: 'incident', title: 'Checkout returns 500', created_at: iso(30) },
];
const TASK = {
  id: 'wb-c1-0001',
  startupId: ALPHA,
  zone: 'earn',
  title: '💰 Earn: pricing page',
  goal: 'Publish the pricing page',
  agent: 'claude',
  branch: 'wb/pricing',
  worktreePath: '/tmp/wt-pricing',
  status: 'working',
  riskFiles: ['src/billing.ts'],
  tests: ['npm test -- pricing'],
  lastNote: 'draft ready',
  createdAt: T0 - 1000,
  updatedAt: T0,
};
const AGENT = { key: 'agent-c1-copy', name: 'Copywriter', brief: 'Writes the landing page copy' };

// The program's own copy of the page's local storage, as an earlier session left it.
function pageState() {
  const keys = {
    'veskel.onboarded.v1': '1',
    'veskel.lang': 'en',
    'veskel.entities.v1': JSON.stringify([{ id: ENTITY, name: 'Acme Holdings', kind: 'company', emoji: '🏢', createdAt: 1 }]),
    'veskel.activeEntityId.v1': ENTITY,
    'veskel.startups.v1': JSON.stringify([{ id: ALPHA, name: 'Alpha', emoji: '🅰️', createdAt: 1, entityId: ENTITY }]),
    'veskel.activeStartupId.v1': ALPHA,
    [`veskel.pages.${ALPHA}.v1`]: JSON.stringify({ pages: [PANE], active: 0 }),
    [`veskel.workbench.${ALPHA}.v1`]: JSON.stringify([TASK]),
    [`veskel.customAgents.${ALPHA}.v1`]: JSON.stringify([AGENT]),
    [`veskel.checklist.${ALPHA}.v1`]: JSON.stringify({ 'earn-payment': { c: false, t: T0 }, 'earn-pricing': { c: true, t: T0 } }),
    [W_LIST]: JSON.stringify([{ id: 'w-new', type: 'checklist' }, { id: 'w-old', type: 'checklist' }]),
    [W_NEW]: JSON.stringify([{ id: 'c-1', text: 'Call the bank', done: false }]),
    [W_OLD]: JSON.stringify([{ id: 'c-2', text: 'Renew the domain', done: false }]),
    'veskel.widgetts.v1': JSON.stringify({ [W_LIST]: T0, [W_NEW]: T0, [W_OLD]: T0 }),
  };
  return { version: 1, keys: Object.fromEntries(Object.entries(keys).map(([k, value]) => [k, { rev: 1, value }])) };
}

let cloud;
const session = sharedSession({
  sharedPageState: true,
  binary: process.env.PLORIN_CLOUD_BINARY,
  async setUp() {
    cloud = await startCloudStandin({ users: [{ email: EMAIL, password: PASSWORD, id: USER_ID }, OTHER] });
  },
  tearDown: () => cloud?.stop(),
  // the owner list in another case than the account: compared in lower case
  env: () => cloud.plorinEnv({ owners: 'F@x.io; someone@else.io' }),
  prepare({ HOME, appDir }) {
    mkdirSync(path.join(appDir, 'graph', 'edges'), { recursive: true });
    const nodes = RECORDS.map(({ id, ...n }) => ({ schema_version: 1, node_id: id, startup_id: ALPHA, provenance: 'confirmed', evidence: { source: 'agent' }, ...n }));
    writeFileSync(path.join(appDir, 'graph', `${ALPHA}.jsonl`), nodes.map((n) => JSON.stringify(n)).join('\n') + '\n');
    // The pane asked its user something five minutes ago.
    const hook = { pane: PANE, ts: Math.floor(Date.now() / 1000) - 300, hook_event_name: 'Notification', cwd: HOME };
    writeFileSync(path.join(appDir, 'session-events.jsonl'), JSON.stringify(hook) + '\n');
    writeFileSync(path.join(appDir, 'page-state.json'), JSON.stringify(pageState()));
    // A remote task's programs: a stand-in Claude Code that edits the working tree and notes each
    // call, and a stand-in `gh` (no task may reach GitHub).
    const bin = path.join(HOME, '.local', 'bin');
    mkdirSync(bin, { recursive: true });
    const script = (name, body) => writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}`, { mode: 0o755 });
    script('claude', 'printf \'%s\\n\' "$2" >> "$HOME/claude-calls.log"\nprintf \'%s\\n\' "$2" > remote-change.txt\necho "edited remote-change.txt"\n');
    script('gh', 'echo "Creating pull request"\necho "  https://git.example/acme/pull/9"\n');
    writeFileSync(path.join(HOME, '.gitconfig'), '[user]\n\tname = E2E\n\temail = e2e@example.com\n[init]\n\tdefaultBranch = main\n');
  },
});

// One page for the whole file, opened by the first test that runs.
let context;
let page;
let problems;
async function openPage() {
  if (page) return;
  context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  page = await context.newPage();
  problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
}
after(() => context?.close());

const rows = (sql, params) => cloud.rows(sql, params);
const serviceOf = async (startupId) => (await rows('SELECT id FROM services WHERE local_startup_id = %s', [startupId]))[0]?.id ?? null;
const statusText = () => syncStatus(page, EMAIL);
// A status text that differs from `before`: a run that ended after the change.
const nextStatus = (pattern, before = null) =>
  until(async () => {
    const s = await statusText().catch(() => null);
    return s && s !== before && pattern.test(s) ? s : null;
  }, `a status matching ${pattern}`);

async function openArea(label) {
  await page.getByRole('button', { name: /🗺 Project/ }).click();
  await page.locator('.sv-map-card', { hasText: label }).click();
  const area = page.getByRole('region', { name: `💰 ${label}` });
  await area.waitFor(WAIT);
  return area;
}

const git = (cwd, ...args) => {
  const r = spawnSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, HOME: session.app.home } });
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};

test('signed in through the panel, the startup syncs: every table read back from PostgreSQL', async () => {
  await openPage();
  assert.equal(await page.getByRole('button', { name: /🛰 Remote/ }).count(), 0, 'no remote access before the owner signs in');
  await signInThroughPanel(page, EMAIL, PASSWORD);
  assert.match(await nextStatus(/^Synced \S/), /^Synced \d/);

  const service = await until(() => serviceOf(ALPHA), 'the service of Alpha');
  const [svc] = await rows('SELECT s.user_id, s.name, s.emoji, e.name AS entity, e.emoji AS entity_emoji FROM services s JOIN entities e ON e.id = s.entity_id WHERE s.id = %s', [service]);
  assert.deepEqual(svc, { user_id: USER_ID, name: 'Alpha', emoji: '🅰️', entity: 'Acme Holdings', entity_emoji: '🅰️' });

  assert.deepEqual(
    await rows('SELECT id, kind, title, domain, ts FROM records WHERE service_id = %s ORDER BY id', [service]),
    RECORDS.map((r) => ({ id: r.id, kind: r.node_type, title: r.title, domain: r.domain, ts: Date.parse(r.created_at) })).sort((a, b) => a.id.localeCompare(b.id)),
  );
  const waiting = await until(async () => {
    const r = await rows('SELECT pane_label, reason, waiting_since_ms FROM needs_you WHERE service_id = %s', [service]);
    return r.length === 1 ? r : null;
  }, 'the waiting pane');
  assert.equal(waiting[0].pane_label, 'pane aaaa');
  assert.equal(waiting[0].reason, 'Waiting for input');
  assert.ok(waiting[0].waiting_since_ms >= 300_000, `waited ${waiting[0].waiting_since_ms} ms`);

  assert.deepEqual(await rows('SELECT * FROM workbench_tasks WHERE service_id = %s', [service]), [
    {
      id: TASK.id,
      service_id: service,
      zone: TASK.zone,
      title: TASK.title,
      goal: TASK.goal,
      agent: TASK.agent,
      branch: TASK.branch,
      worktree_path: TASK.worktreePath,
      status: TASK.status,
      risk_files: TASK.riskFiles,
      tests: TASK.tests,
      last_note: TASK.lastNote,
      created_at: TASK.createdAt,
      updated_at: TASK.updatedAt,
    },
  ]);
  assert.deepEqual(await rows('SELECT item_id, checked, updated_at FROM checklist_checks WHERE service_id = %s ORDER BY item_id', [service]), [
    { item_id: 'earn-payment', checked: false, updated_at: T0 },
    { item_id: 'earn-pricing', checked: true, updated_at: T0 },
  ]);
  assert.deepEqual(await rows('SELECT key, name, brief FROM custom_agents WHERE service_id = %s', [service]), [AGENT]);
  const widgets = await rows('SELECT user_id, key, value, updated_at FROM widget_kv WHERE service_id = %s ORDER BY key', [service]);
  const stored = pageState().keys;
  for (const key of [W_LIST, W_NEW, W_OLD])
    assert.deepEqual(widgets.find((w) => w.key === key), { user_id: USER_ID, key, value: stored[key].value, updated_at: T0 }, key);
  assert.ok(widgets.every((w) => w.key.includes(ALPHA)), 'only the startup\'s own widget keys');

  // Created as a new workspace (its entity unknown to the cloud), through the back end only,
  // every data call with the key and the signed-in user's token.
  const log = await cloud.requests();
  assert.deepEqual(log.filter((r) => r.path.startsWith('/rest/v1/rpc/')).map((r) => r.path), ['/rest/v1/rpc/create_workspace']);
  const data = log.filter((r) => r.path.startsWith('/rest/v1/'));
  assert.ok(data.length > 0);
  for (const r of data) assert.ok(r.apikey && r.bearer === 'access', `${r.method} ${r.path}: apikey ${r.apikey}, bearer ${r.bearer}`);
  // The tokens stay in the back end: not in the page's storage nor in its copy on disk.
  const { access, refresh } = await cloud.tokens(EMAIL);
  const pageText = (await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))) + readFileSync(path.join(session.app.appDir, 'page-state.json'), 'utf8');
  for (const token of [...access, ...refresh]) assert.ok(!pageText.includes(token), 'a token reached the page');

  // The owner account unlocks remote access.
  await page.getByRole('button', { name: /🛰 Remote/ }).waitFor(WAIT);
});

test('a check and a widget value newer in PostgreSQL appear in the open area page; older ones do not', async () => {
  await openPage();
  const service = await serviceOf(ALPHA);
  const area = await openArea('Earn');
  const payment = area.getByRole('checkbox', { name: 'Connect a payment method (Stripe, etc.)' });
  const pricing = area.getByRole('checkbox', { name: 'Publish a pricing page' });
  const widgets = area.getByRole('region', { name: 'Widgets' });
  await widgets.getByText('Call the bank').waitFor(WAIT);
  assert.equal(await payment.getAttribute('aria-checked'), 'false');
  assert.equal(await pricing.getAttribute('aria-checked'), 'true');

  // Written on the web: one check and one widget list later than the page's, one of each earlier.
  const later = Date.now() + 60_000;
  const earlier = T0 - 60_000;
  await cloud.sql('UPDATE checklist_checks SET checked = true, updated_at = %s WHERE service_id = %s AND item_id = %s', [later, service, 'earn-payment']);
  await cloud.sql('UPDATE checklist_checks SET checked = false, updated_at = %s WHERE service_id = %s AND item_id = %s', [earlier, service, 'earn-pricing']);
  const webList = JSON.stringify([{ id: 'c-1', text: 'Call the bank', done: false }, { id: 'c-9', text: 'Send the invoice (from the web)', done: false }]);
  await cloud.sql('UPDATE widget_kv SET value = %s, updated_at = %s WHERE service_id = %s AND key = %s', [webList, later, service, W_NEW]);
  await cloud.sql('UPDATE widget_kv SET value = %s, updated_at = %s WHERE service_id = %s AND key = %s',
    [JSON.stringify([{ id: 'c-8', text: 'Stale web entry', done: false }]), earlier, service, W_OLD]);

  // The newer ones show without a reload.
  await until(async () => (await payment.getAttribute('aria-checked')) === 'true', 'the check from the web');
  await widgets.getByText('Send the invoice (from the web)').waitFor(WAIT);
  // The older ones lose: the page's values go back up over them, and the page keeps its own.
  await until(async () => {
    const [r] = await rows('SELECT checked, updated_at FROM checklist_checks WHERE service_id = %s AND item_id = %s', [service, 'earn-pricing']);
    return r.checked === true && r.updated_at === T0;
  }, 'the page\'s check back in the database');
  await until(async () => {
    const [r] = await rows('SELECT value, updated_at FROM widget_kv WHERE service_id = %s AND key = %s', [service, W_OLD]);
    return r.value === pageState().keys[W_OLD].value && r.updated_at === T0;
  }, 'the page\'s widget list back in the database');
  assert.equal(await pricing.getAttribute('aria-checked'), 'true');
  await widgets.getByText('Renew the domain').waitFor(WAIT);
  assert.equal(await widgets.getByText('Stale web entry').count(), 0);

  // A check made in the page goes up at once (the checklist's change signal), without a reload.
  await area.getByRole('checkbox', { name: 'A one-paragraph refund policy' }).click();
  await until(async () => (await rows('SELECT checked FROM checklist_checks WHERE service_id = %s AND item_id = %s', [service, 'earn-refund']))[0]?.checked === true,
    'the new check in the database');
});

test('a records upsert the database refuses with 503 shows "Error: …"; released, the next run succeeds', async () => {
  await openPage();
  const before = await statusText();
  await cloud.failWrites('records', 503);
  const failed = await nextStatus(/^Error: /, before);
  assert.match(failed, /^Error: .*503/);
  assert.ok((await cloud.requests()).some((r) => r.path === '/rest/v1/records' && r.status === 503));
  await cloud.release('records');
  await nextStatus(/^Synced \d/, failed);
  assert.ok((await cloud.requests()).some((r) => r.path === '/rest/v1/records' && r.status === 201));
});

test('a second startup of the same entity gets its service from create_service; a queued task of its repository runs once', async () => {
  await openPage();
  const alphaService = await serviceOf(ALPHA);
  // A project with an "origin" the task pushes to.
  const projects = path.join(session.app.home, 'projects');
  mkdirSync(projects);
  git(projects, 'init', '--bare', '-q', 'origin.git');
  git(projects, 'clone', '-q', 'origin.git', 'beta');
  const work = path.join(projects, 'beta');
  writeFileSync(path.join(work, 'README'), 'hello\n');
  git(work, 'add', '-A');
  git(work, 'commit', '-q', '-m', 'first');
  git(work, 'push', '-q', '-u', 'origin', 'main');

  await page.getByRole('button', { name: /🔬 Terminal/ }).first().click();
  const { startupId: beta } = await newGrantedStartup(page, 'Beta', work);
  const betaService = await until(() => serviceOf(beta), 'the service of Beta');
  const [a, b] = await Promise.all([alphaService, betaService].map(async (id) => (await rows('SELECT entity_id FROM services WHERE id = %s', [id]))[0].entity_id));
  assert.equal(a, b, 'both services under the one cloud entity');
  assert.equal((await rows('SELECT count(*)::int AS n FROM entities'))[0].n, 1);
  const rpcs = (await cloud.requests()).filter((r) => r.path.startsWith('/rest/v1/rpc/')).map((r) => r.path);
  assert.deepEqual(rpcs, ['/rest/v1/rpc/create_workspace', '/rest/v1/rpc/create_service']);

  // Queued on the web: another user's task first (it is never taken), then the owner's.
  await cloud.sql("INSERT INTO remote_tasks (id, user_id, service_id, prompt, created_at) VALUES ('task-gg-0001', %s, NULL, 'Not yours', now() - interval '1 hour')", [OTHER.id]);
  await cloud.sql("INSERT INTO remote_tasks (id, user_id, service_id, prompt) VALUES ('taskown1-0001', %s, %s, 'Add the remote change')", [USER_ID, betaService]);
  const done = await until(async () => {
    const [r] = await rows("SELECT status, claimed_at, result, error FROM remote_tasks WHERE id = 'taskown1-0001'");
    return r.status === 'done' || r.status === 'failed' ? r : null;
  }, 'the task to end', 120_000);
  assert.equal(done.status, 'done', `failed: ${done.error}`);
  assert.equal(done.error, null);
  assert.ok(typeof done.claimed_at === 'number' && Math.abs(done.claimed_at - Date.now()) < 600_000, `claimed_at ${done.claimed_at}`);
  assert.equal(done.result.branch, 'plorin/remote-taskown1');
  assert.equal(done.result.committed, true);
  assert.equal(done.result.pushed, true);
  assert.equal(done.result.pr_url, 'https://git.example/acme/pull/9');
  assert.equal(git(path.join(projects, 'origin.git'), 'show', 'plorin/remote-taskown1:remote-change.txt'), 'Add the remote change\n');

  // A second task of the owner's runs after it: the worker has looked again since, and the first
  // ran once, the other user's not at all.
  await cloud.sql("INSERT INTO remote_tasks (id, user_id, service_id, prompt) VALUES ('taskown2-0002', %s, %s, 'Second change')", [USER_ID, betaService]);
  await until(async () => (await rows("SELECT status FROM remote_tasks WHERE id = 'taskown2-0002'"))[0].status === 'done', 'the second task', 120_000);
  const calls = readFileSync(path.join(session.app.home, 'claude-calls.log'), 'utf8');
  assert.deepEqual(calls.trim().split('\n'), ['Add the remote change', 'Second change']);
  assert.deepEqual(await rows("SELECT status, claimed_at, result FROM remote_tasks WHERE id = 'task-gg-0001'"), [{ status: 'queued', claimed_at: null, result: null }]);
  // Claimed by a conditional update from "queued", never by a plain one.
  const claims = (await cloud.requests()).filter((r) => r.method === 'PATCH' && r.path === '/rest/v1/remote_tasks' && /status=eq\.queued/.test(r.query));
  assert.equal(claims.length, 2);
});

test('a session that runs out and cannot refresh returns the panel to signed-out', async () => {
  await openPage();
  const panel = cloudPanel(page);
  const expired = async () => {
    await connectButton(page).waitFor(WAIT);
    await connectButton(page).click();
    await panel.getByText('Signed out: the session expired. Sign in again.').waitFor(WAIT);
    await panel.getByLabel('Email').waitFor(WAIT);
    assert.equal(await page.getByRole('button', { name: /🛰 Remote/ }).count(), 0, 'remote access follows the owner account');
  };
  // Its tokens withdrawn: a data call is refused, and so is the refresh it tries.
  await cloud.revoke(EMAIL, { refresh: true, access: true });
  await expired();

  // A session whose access token runs out within the minute is refreshed before each call; once
  // its refresh token is withdrawn, the refresh is refused.
  await cloud.setExpiresIn(30);
  await signInThroughPanel(page, EMAIL, PASSWORD);
  assert.equal(await cloudPanel(page).count(), 0);
  await nextStatus(/^Synced \d/);
  const refreshes = (await cloud.requests()).filter((r) => r.path === '/auth/v1/token' && r.query === 'grant_type=refresh_token' && r.status === 200);
  assert.ok(refreshes.length > 0, 'refreshed ahead of the expiry');
  await cloud.revoke(EMAIL, { refresh: true });
  await expired();
  await cloud.setExpiresIn(3600);
  await connectButton(page).click();
  await panel.waitFor({ state: 'detached', ...WAIT });
});

test('sign-out stops the sync loop and the remote worker', async () => {
  await openPage();
  await signInThroughPanel(page, EMAIL, PASSWORD);
  await nextStatus(/^Synced \d/);
  await accountButton(page, EMAIL).click();
  await cloudPanel(page).getByText('Disconnect (sign out)').click();
  await connectButton(page).waitFor(WAIT);
  await until(async () => (await cloud.requests()).some((r) => r.path === '/auth/v1/logout'), 'the sign-out to reach the server');
  await cloud.clearRequests();
  // What would start a run or a task if anything still ran: a queued task and a changed check.
  const betaService = await serviceOf((await rows("SELECT local_startup_id FROM services WHERE name = 'Beta'"))[0].local_startup_id);
  await cloud.sql("INSERT INTO remote_tasks (id, user_id, service_id, prompt) VALUES ('taskown3-0003', %s, %s, 'After sign-out')", [USER_ID, betaService]);
  await page.getByRole('complementary', { name: 'Startups' }).getByText('Alpha', { exact: true }).click();
  const area = await openArea('Earn');
  await area.getByRole('checkbox', { name: 'Publish a pricing page' }).click();
  // Two of the loop's and the worker's 5 s periods.
  await page.waitForTimeout(11_000);
  assert.deepEqual(await cloud.requests(), []);
  assert.equal((await rows("SELECT status FROM remote_tasks WHERE id = 'taskown3-0003'"))[0].status, 'queued');
  assert.equal((await invokeCommand(session.app, 'cloud_session')).ok?.user ?? null, null);
  assert.deepEqual(problems, []);
});
