// The connection centre tells the truth on a machine with no Secret Service (no session bus, no
// display, as on a headless server): a blank app password with no credential anywhere connects
// nothing and names the line to add; a typed one the keychain cannot keep names both ways on;
// the line in the test home's ~/.secrets/api-keys.env connects, and the screen reports that
// connection's own first sync (against a real dovecot), its count or its failure, never the
// total of every connection.
//
//   PLORIN_BINARY=… PLORIN_STAND_IN=… node --test tests/e2e/sources_connect.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots also saves screenshots in both languages.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, watchProblems } from './harness.mjs';
import { shoot, startDovecot, until } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const USER = 'me@x.example';
const APP_PASSWORD = 'abcdefghijklmnop';

const mail = (n, subject) =>
  `From: Dana Kim <dana@customer.example>\r\nTo: ${USER}\r\nSubject: ${subject}\r\nDate: Tue, 03 Mar 2026 10:0${n}:00 +0000\r\n` +
  `Message-ID: <c${n}@customer.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n`;

const peers = {};
const session = sharedSession({
  async setUp() {
    peers.work = mkdtempSync(path.join(os.tmpdir(), 'plorin-sources-connect-'));
    peers.imap = await startDovecot(USER, APP_PASSWORD);
    peers.imap.add(1, mail(1, 'Refund for order 1042'));
    peers.imap.add(2, mail(2, 'Invoice question'));
    // No Secret Service can be reached: no bus address, no display to autolaunch one, and a
    // runtime folder with no bus in it.
    const runtime = path.join(peers.work, 'runtime');
    mkdirSync(runtime, { mode: 0o700 });
    for (const name of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY', 'GMAIL_APP_PASSWORD', 'GMAIL_ADDRESS']) delete process.env[name];
    Object.assign(process.env, {
      XDG_RUNTIME_DIR: runtime,
      IMAP_HOST: '127.0.0.1',
      PLORIN_IMAP_PORT: String(peers.imap.port),
      PLORIN_IMAP_CA_FILE: peers.imap.ca,
      // the timer's first pass comes 20 s after start; the next one after this test has ended
      VESKEL_MAIL_SYNC_MINS: '600',
    });
  },
  // Another mailbox is already connected, to another area: a sync of every connection would
  // read it too, so a count that includes its mails is not the new connection's own.
  prepare({ appDir }) {
    mkdirSync(appDir, { recursive: true });
    writeFileSync(path.join(appDir, 'connections.json'), JSON.stringify([{ company: 'other', id: USER, kind: 'imap' }], null, 2));
  },
  async tearDown() {
    await peers.imap?.stop();
    if (peers.work) rmSync(peers.work, { recursive: true, force: true });
  },
});

const logText = (app) => {
  const dir = path.join(app.dirs.XDG_STATE_HOME, 'VeskelAI', 'logs');
  let names = [];
  try {
    names = readdirSync(dir);
  } catch {
    return '';
  }
  return names.map((n) => readFileSync(path.join(dir, n), 'utf8')).join('\n');
};

test('a blank secret needs a credential the program has; a keychain that cannot keep one says how on; the new connection reports its own sync', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await page.getByRole('button', { name: /🪵 Logs/ }).waitFor(WAIT);
    const startupId = await page.evaluate(() => JSON.parse(localStorage.getItem('veskel.startups.v1'))[0].id);

    await page.getByRole('button', { name: '📨 Connect your mail and get started' }).click();
    const connect = page.getByRole('dialog', { name: 'Connect Center' });
    await connect.waitFor(WAIT);
    const status = connect.getByRole('status');
    const secret = connect.locator('input[type="password"]');
    const mailboxes = async () =>
      (await invokeCommand(session.app, 'connections_list')).ok.filter((c) => c.kind === 'gmail').map((c) => c.id);

    // ---- a blank app password, found nowhere: nothing is connected, the line to add is named ----
    await connect.getByPlaceholder('you@example.com').fill(USER);
    await connect.getByRole('button', { name: 'Connect and import' }).click();
    await status.getByText(/^❌ Nothing was connected/).waitFor(WAIT);
    const blank = await status.innerText();
    assert.match(blank, /“App password” is blank/);
    assert.match(blank, /add the line GMAIL_APP_PASSWORD=… to ~\/\.secrets\/api-keys\.env/);
    assert.deepEqual(await mailboxes(), []);
    assert.deepEqual((await invokeCommand(session.app, 'list_scopes')).ok, []);
    await shoot(page, 'connect-no-credential');

    // ---- a typed app password the keychain cannot keep: both ways on, in both languages ----
    await secret.fill('abcd efgh ijkl mnop');
    await connect.getByRole('button', { name: 'Connect and import' }).click();
    await status.getByText(/^❌ The keychain could not keep the secret/).waitFor(WAIT);
    const kept = await status.innerText();
    assert.match(kept, /gnome-keyring-daemon/);
    assert.match(kept, /unlock your keyring/);
    assert.match(kept, /leave “App password” blank and add the line GMAIL_APP_PASSWORD=… to ~\/\.secrets\/api-keys\.env/);
    assert.doesNotMatch(kept, /D-Bus/);
    // the keychain's own words stay within reach, in the tooltip
    assert.match(await status.locator('[data-backend-error="known"]').getAttribute('title'), /keychain write failed: .*D-Bus/);
    assert.deepEqual(await mailboxes(), []);
    assert.deepEqual((await invokeCommand(session.app, 'vault_manifest')).ok, []);
    // the language button sits behind the dialog's backdrop: a pointer click would close it
    await page.getByRole('button', { name: '🌐 EN' }).dispatchEvent('click');
    const statusKo = page.getByRole('dialog', { name: '연결 센터' }).getByRole('status');
    await statusKo.getByText(/^❌ 키체인에 비밀값을 저장하지 못했어요/).waitFor(WAIT);
    const korean = await statusKo.innerText();
    assert.match(korean, /gnome-keyring-daemon/);
    assert.match(korean, /“앱 비밀번호” 칸을 비워 두고 .*GMAIL_APP_PASSWORD=…/);
    assert.doesNotMatch(korean, /D-Bus/);
    await shoot(page, 'connect-no-keychain');
    await page.getByRole('button', { name: '🌐 KO' }).dispatchEvent('click');
    await status.getByText(/^❌ The keychain could not keep the secret/).waitFor(WAIT);

    // ---- the line in ~/.secrets/api-keys.env: connected, with that connection's own count ----
    // The timer's first pass (over the other mailbox, which then had no password) is over, so
    // no pass of every connection runs beside the connect below.
    await until('the first automatic sync pass', () => logText(session.app).includes('connector auto-sync (all connections)'), 60_000);
    mkdirSync(path.join(session.app.home, '.secrets'), { recursive: true });
    writeFileSync(path.join(session.app.home, '.secrets', 'api-keys.env'), `# mail\nGMAIL_APP_PASSWORD="abcd efgh ijkl mnop"\n`);
    await secret.fill('');
    await connect.getByRole('button', { name: 'Connect and import' }).click();
    await status.getByText('✅ Connected — added 2 items to memory.').waitFor({ timeout: 60_000 });
    assert.deepEqual(await mailboxes(), [USER]);
    await connect.getByText(`gmail · ${USER} → default`).waitFor(WAIT);
    // only this connection was read: the other area received nothing
    assert.deepEqual((await invokeCommand(session.app, 'list_scopes')).ok, [{ count: 2, id: startupId }]);
    assert.deepEqual((await invokeCommand(session.app, 'vault_manifest')).ok, [], 'the secret stayed in the file');

    // ---- a connection whose own first sync fails says so instead of "added 0" ----
    await connect.getByPlaceholder('you@example.com').fill('nobody@x.example');
    await connect.getByRole('button', { name: 'Connect and import' }).click();
    await status.getByText(/^⚠️ Connected, but its first import failed: /).waitFor({ timeout: 60_000 });
    assert.match(await status.innerText(), /imap login: /);
    assert.deepEqual((await mailboxes()).sort(), [USER, 'nobody@x.example']);
    await shoot(page, 'connect-sync-failed');

    assert.ok(!session.app.output().includes(APP_PASSWORD) && !session.app.output().includes('abcd efgh'));
    assert.ok(!logText(session.app).includes('abcd efgh') && !logText(session.app).includes(APP_PASSWORD));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
