// Remote access published to the hosted database: with the cloud switched on (`plorin-cloud-test`
// against the PostgreSQL stand-in) the "🛰 Remote" button follows the owner account, not the
// owner tools; starting remote access upserts the owner's `cockpit_endpoints` row, which another
// user can neither read nor delete, and stopping it deletes the row.
//
//   PLORIN_CLOUD_BINARY=<build>/tests/plorin-cloud-test PLORIN_BINARY=<build>/bin/plorin \
//     node --test ../tests/e2e/cloud_remote.test.mjs   (from frontend/)
//
// The remote terminal listens on its fixed port 7682: ctest runs this flow under the machine's
// lock file for that port (tests/CMakeLists.txt).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, shippedCockpit, until, watchProblems } from './harness.mjs';
import { accountButton, cloudPanel, connectButton, signInThroughPanel, startCloudStandin } from './cloud_standin.mjs';

const WAIT = { timeout: 30_000 };
const PORT = 7682;
const OWNER = { email: 'f@x.io', password: 'pw-long-1', id: 'user-f-0001' };
const OTHER = { email: 'g@x.io', password: 'pw-long-2', id: 'user-g-0002' };

let cloud;
const cockpit = shippedCockpit();
const session = sharedSession({
  binary: process.env.PLORIN_CLOUD_BINARY,
  async setUp() {
    cockpit.install();
    cloud = await startCloudStandin({ users: [OWNER, OTHER] });
  },
  async tearDown() {
    cockpit.remove();
    await cloud?.stop();
  },
  env: () => cloud.plorinEnv({ owners: OWNER.email }),
});

// A user of the companion web application, straight to the hosted database: its own session.
async function webUser({ email, password }) {
  const headers = { apikey: cloud.key, 'Content-Type': 'application/json' };
  const res = await fetch(`${cloud.url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    headers: { ...headers, Authorization: `Bearer ${cloud.key}` },
    body: JSON.stringify({ email, password }),
  });
  assert.equal(res.status, 200);
  const { access_token: token } = await res.json();
  const call = async (method, query) => {
    const r = await fetch(`${cloud.url}/rest/v1/cockpit_endpoints${query}`, { method, headers: { ...headers, Authorization: `Bearer ${token}` } });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null };
  };
  return { read: (query = '') => call('GET', query), remove: (query) => call('DELETE', query) };
}

const endpointRows = () => cloud.rows('SELECT user_id, remote_url, local_url, updated_at FROM cockpit_endpoints');

test('remote start and stop write and delete the owner\'s cockpit_endpoints row; another user cannot read it', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const remoteButton = page.getByRole('button', { name: /🛰 Remote/ });

    // Signed in, but not an owner: no remote access.
    await signInThroughPanel(page, OTHER.email, OTHER.password);
    assert.equal(await remoteButton.count(), 0, 'no 🛰 Remote for an account outside the owner list');
    await accountButton(page, OTHER.email).click();
    await cloudPanel(page).getByRole('button', { name: 'Disconnect (sign out)' }).click();
    await connectButton(page).waitFor(WAIT);

    await signInThroughPanel(page, OWNER.email, OWNER.password);
    await remoteButton.waitFor(WAIT);
    const startedAt = Date.now();
    await remoteButton.click();
    const dialog = page.getByRole('dialog', { name: /Remote access — develop from anywhere/ });
    await dialog.getByRole('button', { name: 'Start' }).click();
    await dialog.getByRole('button', { name: 'Stop' }).waitFor(WAIT);
    await dialog.getByRole('button', { name: 'Show token' }).click();
    const token = (await dialog.getByTestId('remote-token').textContent()).trim();

    const [row] = await until(async () => {
      const r = await endpointRows();
      return r.length === 1 ? r : null;
    }, 'the endpoints row');
    assert.equal(row.user_id, OWNER.id);
    assert.equal(row.local_url, `http://localhost:${PORT}/?t=${token}`);
    assert.ok(row.updated_at >= startedAt - 1000 && row.updated_at <= Date.now() + 1000, `updated_at ${row.updated_at}`);
    const upsert = (await cloud.requests()).find((r) => r.method === 'POST' && r.path === '/rest/v1/cockpit_endpoints');
    assert.match(upsert.query, /on_conflict=user_id/);
    assert.match(upsert.prefer, /resolution=merge-duplicates/);

    // Another user of the web sees no row and cannot remove the owner's.
    const other = await webUser(OTHER);
    assert.deepEqual(await other.read(), { status: 200, body: [] });
    assert.deepEqual(await other.read(`?user_id=eq.${OWNER.id}`), { status: 200, body: [] });
    await other.remove(`?user_id=eq.${OWNER.id}`);
    assert.equal((await endpointRows()).length, 1);
    // The owner on the web reads it.
    assert.equal((await (await webUser(OWNER)).read()).body[0].local_url, row.local_url);

    await dialog.getByRole('button', { name: 'Stop' }).click();
    await dialog.getByRole('button', { name: 'Start' }).waitFor(WAIT);
    await until(async () => (await endpointRows()).length === 0, 'the endpoints row to go');
    assert.ok((await cloud.requests()).some((r) => r.method === 'DELETE' && r.path === '/rest/v1/cockpit_endpoints' && r.query === `user_id=eq.${OWNER.id}`));
    assert.deepEqual(problems, []);
  } finally {
    await invokeCommand(session.app, 'remote_stop').catch(() => {});
    await context.close();
  }
});
