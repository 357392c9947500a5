// The startup view's Connect openers reach the real connection centre, and a mail account
// connected there fills the startup's inbox without a reload (a real dovecot, the app password
// kept by a real gnome-keyring); in the headless shell, which has no folder dialog, "Grant
// folder…" asks for the path, the back end refuses one it cannot grant, and the code drawer
// shows the granted folder at once.
//
//   PLORIN_BINARY=… PLORIN_STAND_IN=… node --test tests/e2e/connect_grant.test.mjs   (from frontend/)
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { sharedSession, shellReady, unlockOwnerTools, until, watchProblems } from './harness.mjs';
import { shoot, startDovecot, startKeyringSession } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const USER = 'me@x.example';
const APP_PASSWORD = 'abcdefghijklmnop';

const mail = (n, from, subject, body) =>
  `From: ${from}\r\nTo: ${USER}\r\nSubject: ${subject}\r\nDate: Tue, 03 Mar 2026 10:0${n}:00 +0000\r\n` +
  `Message-ID: <m${n}@customer.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n`;

const peers = {};
const session = sharedSession({
  async setUp() {
    peers.work = mkdtempSync(path.join(os.tmpdir(), 'plorin-connect-grant-'));
    peers.imap = await startDovecot(USER, APP_PASSWORD);
    peers.imap.add(1, mail(1, 'Dana Kim <dana@customer.example>', 'Refund for order 1042', 'Hello, I would like a refund.'));
    peers.imap.add(2, mail(2, 'Sam Lee <sam@partner.example>', 'Lunch next week?', 'Are you free for lunch?'));
    peers.keyring = await startKeyringSession();
    Object.assign(process.env, {
      DBUS_SESSION_BUS_ADDRESS: peers.keyring.address,
      IMAP_HOST: '127.0.0.1',
      PLORIN_IMAP_PORT: String(peers.imap.port),
      PLORIN_IMAP_CA_FILE: peers.imap.ca,
    });
    delete process.env.GMAIL_APP_PASSWORD;
    delete process.env.GMAIL_ADDRESS;
  },
  async tearDown() {
    const failures = [];
    for (const p of ['keyring', 'imap']) await peers[p]?.stop().catch((e) => failures.push(e));
    if (peers.work) rmSync(peers.work, { recursive: true, force: true });
    if (failures.length > 0) throw failures[0];
  },
});

async function freshPage() {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(() => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('veskel.onboarded.v1', '1');
    localStorage.setItem('veskel.lang', 'en');
  });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  return { context, page, problems };
}

test('every Connect opener of the startup view opens the connection centre; a connected mailbox fills the inbox', async () => {
  const { context, page, problems } = await freshPage();
  try {
    await unlockOwnerTools(page);
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    const view = page.locator('.startup-view');
    const connect = page.getByRole('dialog', { name: 'Connect Center' });

    // the header's opener, from the map
    await view.getByRole('button', { name: /🔗 Connect/ }).click();
    await connect.waitFor(WAIT);
    assert.equal(await page.getByText(/not built yet/i).count(), 0);
    await connect.getByRole('button', { name: '✕' }).click();
    await connect.waitFor({ state: 'detached', ...WAIT });

    // the empty inbox's opener
    await view.getByRole('button', { name: '⚙ Engines' }).click();
    const inbox = view.getByRole('region', { name: 'Inbox' });
    await inbox.getByText('📨 No mail yet').waitFor(WAIT);
    await inbox.getByRole('button', { name: 'Connect mail' }).click();
    await connect.waitFor(WAIT);
    await connect.getByPlaceholder('you@example.com').fill(USER);
    await connect.locator('input[type="password"]').fill('abcd efgh ijkl mnop');
    await connect.getByRole('button', { name: 'Connect and import' }).click();
    await connect.getByText('✅ Connected — added 2 items to memory.').waitFor({ timeout: 60_000 });
    await shoot(page, 'connect-from-startup');
    await connect.getByRole('button', { name: '✕' }).click();
    await connect.waitFor({ state: 'detached', ...WAIT });

    // the two mails are in this startup's inbox, with no reload of the page
    await inbox.getByText(/^📨 Inbox \(2\)/).waitFor(WAIT);
    await inbox.getByRole('button', { name: /Refund for order 1042/ }).waitFor(WAIT);
    await inbox.getByRole('button', { name: /Lunch next week\?/ }).waitFor(WAIT);

    // the full inbox's opener shows the connection just made
    await inbox.getByRole('button', { name: '+ Connect' }).click();
    await connect.getByText(new RegExp(`gmail · ${USER.replace('.', '\\.')}`)).waitFor(WAIT);
    await connect.getByRole('button', { name: '✕' }).click();
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the headless shell asks for the folder path; a refused path is said, a granted one shows at once', async () => {
  const project = mkdtempSync(path.join(peers.work, 'project-'));
  writeFileSync(path.join(project, 'hello-granted.txt'), 'hi\n');
  const { context, page, problems } = await freshPage();
  try {
    // creating a startup asks for no path (its folder is optional): it is made without one
    await page.getByRole('button', { name: /🔬 Terminal/ }).first().click();
    await page.getByRole('button', { exact: true, name: '+ New' }).click();
    await page.getByPlaceholder('startup name').fill('Shop');
    await page.getByPlaceholder('startup name').press('Enter');
    const name = 'Shop';
    const rail = page.getByRole('complementary', { name: 'Startups' });
    await rail.getByText(name).waitFor(WAIT);
    const grantOf = () => page.evaluate(() => JSON.parse(localStorage.getItem('veskel.startups.v1')).find((s) => s.name === 'Shop').grant ?? null);
    assert.equal(await grantOf(), null);
    assert.equal(await page.getByRole('dialog').count(), 0);
    await rail.getByText(name).click({ button: 'right' });
    await page.getByRole('menuitem', { name: /Grant folder…/ }).click();
    const prompt = page.getByRole('dialog', { name: /type the folder's path/ });
    const field = prompt.getByLabel('/path/to/the/project');
    await field.fill(path.join(peers.work, 'no-such-folder'));
    await field.press('Enter');
    await prompt.locator('.problem').waitFor(WAIT);
    assert.match(await prompt.locator('.problem').innerText(), /^⚠ /);
    assert.equal(await field.inputValue(), path.join(peers.work, 'no-such-folder'));
    await field.fill(project);
    await prompt.getByRole('button', { name: 'OK' }).click();
    await prompt.waitFor({ state: 'detached', ...WAIT });
    // the prompt closes on OK; the grant is stored once the back end has checked the path
    await until(async () => (await grantOf())?.requestedPath === project, 'the grant to be stored', WAIT.timeout);

    // the code drawer lists the folder without a reload
    await page.getByRole('button', { name: /📄 Code/ }).click();
    await page.locator('[data-code-drawer]').getByText('hello-granted.txt').waitFor(WAIT);

    // cancelling the prompt grants nothing and leaves the grant as it was
    await rail.getByText(name).click({ button: 'right' });
    await page.getByRole('menuitem', { name: /Grant folder…/ }).click();
    await prompt.getByRole('button', { name: 'Cancel' }).click();
    await prompt.waitFor({ state: 'detached', ...WAIT });
    assert.equal((await grantOf())?.requestedPath, project);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
