// The startup console's graph backup and billing buttons, reached as a user reaches them: shown
// once the owner tools are unlocked through their dialog (this build has no cloud account), the
// backup button naming every setting it still lacks, and the billing list read from a
// LemonSqueezy stand-in on 127.0.0.1 once its key is in ~/.secrets/api-keys.env.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/backup_billing.test.mjs

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import { seedStartupStorage, sharedSession, shellReady, showWorkspace, unlockOwnerTools, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const KEY = 'ls-test-key-4711';

let stand;
const requests = [];
const SUBSCRIPTIONS = {
  data: [
    {
      id: '101',
      attributes: {
        status: 'active', status_formatted: 'Active', user_name: 'Kim Lee', user_email: 'kim@shop.example',
        product_name: 'Pro plan', renews_at: '2027-01-28T00:00:00Z', card_brand: 'visa', card_last_four: '4242',
      },
    },
    { id: '102', attributes: { status: 'past_due', status_formatted: 'Past due', user_email: 'late@shop.example', product_name: 'Team plan' } },
  ],
};

let home;
const session = sharedSession({
  async setUp() {
    stand = http.createServer((req, res) => {
      requests.push({ url: req.url, auth: req.headers.authorization, accept: req.headers.accept });
      if (req.headers.authorization !== `Bearer ${KEY}`) {
        res.writeHead(401, { 'Content-Type': 'application/json' }).end('{"errors":[{"detail":"Unauthenticated."}]}');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/vnd.api+json' }).end(JSON.stringify(SUBSCRIPTIONS));
    });
    await new Promise((resolve) => stand.listen(0, '127.0.0.1', resolve));
    process.env.PLORIN_LEMONSQUEEZY_URL = `http://127.0.0.1:${stand.address().port}`;
  },
  async tearDown() {
    delete process.env.PLORIN_LEMONSQUEEZY_URL;
    await new Promise((resolve) => stand?.close(resolve));
  },
  prepare(dirs) {
    home = dirs.HOME;
    // one of the four backup settings, and no billing key yet
    mkdirSync(path.join(dirs.HOME, '.secrets'), { recursive: true });
    writeFileSync(path.join(dirs.HOME, '.secrets', 'api-keys.env'), 'R2_ENDPOINT=https://r2.example.invalid\n');
  },
});

test('backup and billing show with the owner tools, the backup lists what it needs, billing lists the store', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(seedStartupStorage, { id: 'startup-bb-acme' });
  const page = await context.newPage();
  const problems = watchProblems(page);
  try {
    await page.goto(session.app.url);
    await shellReady(page);
    await showWorkspace(page);
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    const weekly = page.getByRole('button', { name: /📋 Weekly report/ });
    await weekly.waitFor(WAIT);
    // without the owner tools neither shows
    assert.equal(await page.getByRole('button', { name: /💳 Billing/ }).count(), 0);
    assert.equal(await page.getByRole('button', { name: /Back up graph/ }).count(), 0);

    await unlockOwnerTools(page);
    const backup = page.getByRole('button', { name: /Back up graph/ });
    await backup.waitFor(WAIT);
    await page.getByRole('button', { name: /💳 Billing/ }).waitFor(WAIT);
    const needs = page.getByTestId('backup-needs');
    await needs.waitFor(WAIT);
    assert.equal(await needs.textContent(), 'Needs R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET');
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await needs.getByText('필요한 설정: R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET').waitFor(WAIT);
    await page.getByRole('button', { name: '🌐 KO' }).click();
    await needs.getByText('Needs R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET').waitFor(WAIT);

    // pressed, it stops at the first of them, as the list said
    await backup.click();
    await page.getByRole('button', { name: '⚠ R2_ACCESS_KEY_ID not set in ~/.secrets/api-keys.env' }).waitFor(WAIT);

    // billing without its key names the setting to add
    await page.getByRole('button', { name: /💳 Billing/ }).click();
    const dialog = page.getByRole('dialog', { name: '💳 Billing status' });
    await dialog.getByText('LemonSqueezy key not set — add LEMONSQUEEZY_API_KEY to ~/.secrets/api-keys.env').waitFor(WAIT);
    assert.equal(requests.length, 0, 'no request goes out without a key');

    // with the key the list shows the store's subscriptions, the failing one first
    appendFileSync(path.join(home, '.secrets', 'api-keys.env'), `LEMONSQUEEZY_API_KEY="${KEY}"\n`);
    await dialog.getByRole('button', { name: 'Refresh' }).click();
    const rows = dialog.getByRole('listitem');
    await rows.filter({ hasText: 'Kim Lee' }).waitFor(WAIT);
    const texts = await rows.allTextContents();
    assert.equal(texts.length, 2);
    assert.match(texts[0], /💸 Payment failed\s+late@shop\.example · Team plan\s*Past due/);
    assert.match(texts[1], /✓ OK\s+Kim Lee · Pro plan\s*Active · visa ••4242/);
    await dialog.getByText('💸 1 failed payments').waitFor(WAIT);
    assert.deepEqual(requests.at(-1), { url: '/v1/subscriptions?page[size]=50', auth: `Bearer ${KEY}`, accept: 'application/vnd.api+json' });
    await dialog.getByTitle('Close').click();

    // in Korean the backup's answer reads in Korean
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await page.getByRole('button', { name: '⚠ ~/.secrets/api-keys.env에 R2_ACCESS_KEY_ID 설정이 없어요' }).waitFor(WAIT);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
