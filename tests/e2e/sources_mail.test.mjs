// The connection centre, approvals and upcoming screens in headless Chromium against
// `plorin --headless`, with real peers: Gmail connected against dovecot (the app password typed
// into the screen goes to a real gnome-keyring), a reply proposed as an agent would, approved
// and received by the SMTP recorder; a second one rejected; Google Calendar signed in through
// the stand-in, its events listed, an approved event reaching the stand-in's quick-add.
//
//   PLORIN_BINARY=… PLORIN_STAND_IN=… node --test tests/e2e/sources_mail.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots also saves screenshots of each screen in both languages.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, watchProblems } from './harness.mjs';
import { shoot, startDovecot, startKeyringSession, startSmtp, startStandIn, until, writeOpener } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const USER = 'me@x.example';
const APP_PASSWORD = 'abcdefghijklmnop';
const HOSTILE = '<img src=x onerror=window.__hit=1>';

const mail = (n, from, subject, body) =>
  `From: ${from}\r\nTo: ${USER}\r\nSubject: ${subject}\r\nDate: Tue, 03 Mar 2026 10:0${n}:00 +0000\r\n` +
  `Message-ID: <m${n}@customer.example>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${body}\r\n`;

const peers = {};
const session = sharedSession({
  async setUp() {
    peers.work = mkdtempSync(path.join(os.tmpdir(), 'plorin-sources-mail-'));
    peers.imap = await startDovecot(USER, APP_PASSWORD);
    peers.imap.add(1, mail(1, 'Dana Kim <dana@customer.example>', 'Refund for order 1042', 'Hello, I would like a refund.'));
    peers.imap.add(2, mail(2, 'Sam Lee <sam@partner.example>', 'Lunch next week?', 'Are you free for lunch?'));
    peers.smtp = await startSmtp(USER, APP_PASSWORD);
    peers.google = await startStandIn([
      { path: '/o/oauth2/v2/auth', oauth: 'authorize', code: '4/e2e-code' },
      { path: '/token', oauth: 'token', client_id: 'cid-e2e', client_secret: 'cs-e2e', refresh_token: '1//e2e-refresh', access_token: 'ya29.e2e' },
      { method: 'POST', path: '/calendar/v3/calendars/primary/events/quickAdd', json: { id: 'qa1', summary: 'Lunch with Sam', htmlLink: 'https://calendar.example/qa1' } },
      {
        path: '/calendar/v3/calendars/primary/events',
        json: {
          items: [
            { id: 'ev-board', start: { dateTime: '2030-04-01T09:30:00Z' }, summary: 'Board meeting' },
            { id: 'ev-review', start: { date: '2030-05-02' }, summary: `Design review ${HOSTILE}` },
          ],
        },
      },
    ]);
    peers.keyring = await startKeyringSession();
    Object.assign(process.env, {
      DBUS_SESSION_BUS_ADDRESS: peers.keyring.address,
      IMAP_HOST: '127.0.0.1',
      PLORIN_IMAP_PORT: String(peers.imap.port),
      PLORIN_IMAP_CA_FILE: peers.imap.ca,
      SMTP_HOST: '127.0.0.1',
      PLORIN_SMTP_PORT: String(peers.smtp.port),
      PLORIN_SMTP_CA_FILE: peers.smtp.ca,
      GOOGLE_OAUTH_CLIENT_ID: 'cid-e2e',
      GOOGLE_OAUTH_CLIENT_SECRET: 'cs-e2e',
      PLORIN_GOOGLE_OAUTH_URL: peers.google.url,
      PLORIN_GOOGLE_TOKEN_URL: peers.google.url,
      PLORIN_GOOGLE_CALENDAR_URL: peers.google.url,
      PLORIN_GOOGLE_SHEETS_URL: peers.google.url,
      PLORIN_OPENER: writeOpener(path.join(peers.work, 'opener')),
    });
    // the vault is the only place the app password may come from
    delete process.env.GMAIL_APP_PASSWORD;
    delete process.env.GMAIL_ADDRESS;
  },
  async tearDown() {
    // each peer goes even when another one's stop fails
    const failures = [];
    for (const p of ['keyring', 'google', 'smtp', 'imap']) await peers[p]?.stop().catch((e) => failures.push(e));
    if (peers.work) rmSync(peers.work, { recursive: true, force: true });
    if (failures.length > 0) throw failures[0];
  },
});

const dialog = (page, name) => page.getByRole('dialog', { name });

test('mail and calendar through the connection centre, approvals and upcoming', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await page.getByRole('button', { name: /🪵 Logs/ }).waitFor(WAIT);
    const startupId = await page.evaluate(() => JSON.parse(localStorage.getItem('veskel.startups.v1'))[0].id);

    // ---- Gmail from the welcome card ----
    await page.getByRole('button', { name: '📨 Connect your mail and get started' }).click();
    const connect = dialog(page, 'Connect Center');
    await connect.waitFor(WAIT);
    await connect.getByPlaceholder('you@example.com').fill(USER);
    await connect.locator('input[type="password"]').fill('abcd efgh ijkl mnop');
    await shoot(page, 'connect');
    await connect.getByRole('button', { name: 'Connect and import' }).click();
    await connect.getByText('✅ Connected — added 2 items to memory.').waitFor({ timeout: 60_000 });
    assert.equal(await connect.locator('input[type="password"]').inputValue(), '');
    await connect.getByText(`gmail · ${USER} → default`).waitFor(WAIT);
    // the secret is in the keychain's manifest, not in the page's storage
    const manifest = await invokeCommand(session.app, 'vault_manifest');
    assert.deepEqual(manifest.ok.map((e) => [e.name, e.has_value]), [['GMAIL_APP_PASSWORD', true]]);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!stored.includes('abcd efgh') && !stored.includes(APP_PASSWORD));
    assert.ok(!session.app.output().includes(APP_PASSWORD) && !session.app.output().includes('abcd efgh'));
    await connect.getByRole('button', { name: '✕' }).click();
    await connect.waitFor({ state: 'detached' });

    // ---- a reply proposed as an agent would, approved with its whole body ----
    const body = 'Hi Dana,\n\nyour refund for order 1042 is on its way.\n\nBest,\nMe';
    const proposed = await invokeCommand(session.app, 'propose_send_reply', {
      startupId,
      to: 'dana@customer.example',
      cc: 'books@x.example',
      subject: `Re: Refund ${HOSTILE}`,
      body,
      inReplyTo: `${startupId}/gmail:${USER}/<m1@customer.example>`,
    });
    assert.ok(proposed.ok, JSON.stringify(proposed));
    const second = await invokeCommand(session.app, 'propose_send_reply', { startupId, to: 'sam@partner.example', subject: 'Re: Lunch', body: 'Sure.' });
    assert.ok(second.ok, JSON.stringify(second));

    await page.getByRole('button', { name: '📥 Approvals' }).click();
    const approvals = dialog(page, '📥 Approvals');
    await approvals.getByText('2 actions waiting for you').waitFor(WAIT);
    const row = approvals.locator(`[data-node-id="${proposed.ok.proposal_id}"]`);
    await row.getByText('books@x.example').waitFor(WAIT);
    assert.equal(await row.locator('pre').innerText(), body);
    assert.equal(await row.locator('.proposal-detail').textContent(), `→ dana@customer.example  “Re: Refund ${HOSTILE}”`);
    assert.equal(await page.locator('img').count(), 0);
    await shoot(page, 'approvals');
    await row.getByRole('button', { name: 'Approve' }).click();
    await approvals.getByText('✅ Approved & executed — Reply to dana@customer.example').waitFor({ timeout: 60_000 });
    const sent = await until('the SMTP recorder to receive the reply', () => peers.smtp.entries('data').length > 0 && peers.smtp.entries('data'));
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].rcpt_tos.sort(), ['books@x.example', 'dana@customer.example']);
    assert.equal(sent[0].headers.Subject, `Re: Refund ${HOSTILE}`);
    assert.equal(sent[0].body.replace(/\r\n/g, '\n').trim(), body);

    const other = approvals.locator(`[data-node-id="${second.ok.proposal_id}"]`);
    await other.getByRole('button', { name: 'Reject' }).click();
    await approvals.getByText('🚫 Rejected — Reply to sam@partner.example').waitFor(WAIT);
    await approvals.getByText(/No pending approvals/).waitFor(WAIT);
    assert.equal(peers.smtp.entries('data').length, 1);
    await page.keyboard.press('Escape');
    await approvals.waitFor({ state: 'detached' });

    // ---- Google Calendar: sign-in through the stand-in, then Upcoming ----
    await openConnect(page);
    await connect.getByRole('button', { name: /📅 Google Calendar/ }).click();
    await connect.getByPlaceholder('you@gmail.com').fill('me@gmail.example');
    await connect.getByRole('button', { name: 'Connect and import' }).click();
    await connect.getByText(/✅ Connected — added \d+ items? to memory\./).waitFor({ timeout: 90_000 });
    assert.ok((await peers.google.requests()).some((r) => r.path === '/calendar/v3/calendars/primary/events'));
    const names = (await invokeCommand(session.app, 'vault_manifest')).ok.map((e) => e.name);
    assert.deepEqual(names, ['GMAIL_APP_PASSWORD', 'GOOGLE_CALENDAR_REFRESH_TOKEN']);
    await page.mouse.click(5, 450); // outside the card
    await connect.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: '📅 Upcoming' }).click();
    const upcoming = dialog(page, '📅 Upcoming');
    await upcoming.getByText('2 ahead').waitFor(WAIT);
    const titles = await upcoming.locator('.event-title').allInnerTexts();
    assert.deepEqual(titles, ['Board meeting', `Design review ${HOSTILE}`]);
    await shoot(page, 'upcoming');
    await page.keyboard.press('Escape');

    // ---- an approved event proposal reaches quick-add ----
    const event = await invokeCommand(session.app, 'propose_calendar_event', { startupId, text: 'Lunch with Sam tomorrow 1pm' });
    assert.ok(event.ok, JSON.stringify(event));
    await page.getByRole('button', { name: '📥 Approvals' }).click();
    await approvals.getByText('Lunch with Sam tomorrow 1pm').first().waitFor(WAIT);
    await approvals.getByRole('button', { name: 'Approve' }).click();
    await approvals.getByText('✅ Approved & executed — Add event: Lunch with Sam tomorrow 1pm').waitFor({ timeout: 60_000 });
    const quick = (await peers.google.requests()).filter((r) => r.path === '/calendar/v3/calendars/primary/events/quickAdd');
    assert.equal(quick.length, 1);
    assert.ok(quick[0].target.includes('text=Lunch%20with%20Sam%20tomorrow%201pm'), quick[0].target);

    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// The welcome card is the connection centre's door: it went with the first connection, so it
// is brought back the way a fresh profile would see it.
async function openConnect(page) {
  await page.evaluate(() => localStorage.removeItem('veskel.onboarded.v1'));
  await page.reload();
  await page.getByRole('button', { name: '📨 Connect your mail and get started' }).click();
  await dialog(page, 'Connect Center').waitFor(WAIT);
}
