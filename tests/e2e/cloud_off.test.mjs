// The cloud switched off: the ordinary `plorin`, whose build has no cloud, started with the test
// program's cloud settings (PLORIN_TEST_*) in its environment, pointed at a live hosted-database
// stand-in. The ordinary program does not read them: the page shows no cloud button, every cloud
// command but the settings answers "cloud: not configured", and the stand-in receives no request
// at all, through a sign-in attempt with a valid account and a checklist change included.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/cloud_off.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, showWorkspace, watchProblems } from './harness.mjs';
import { startCloudStandin } from './cloud_standin.mjs';

const WAIT = { timeout: 30_000 };
const USER = { email: 'f@x.io', password: 'pw-long-1' };

let cloud;
const session = sharedSession({
  async setUp() {
    cloud = await startCloudStandin({ users: [USER] });
  },
  tearDown: () => cloud?.stop(),
  // the switch, URL, key and owner list of the test program, all set
  env: () => cloud.plorinEnv({ owners: USER.email, webAppUrl: 'http://127.0.0.1:9/web' }),
});

test('with the switch off, URL and key set, nothing reaches the hosted database', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);

    const config = await invokeCommand(session.app, 'cloud_config');
    assert.equal(config.ok?.enabled, false, JSON.stringify(config));

    // A startup and a check made in its area page: the checklist's change signal, which a
    // mounted cloud sync would answer with a run.
    await showWorkspace(page);
    await page.getByRole('button', { exact: true, name: '+ New' }).click();
    await page.getByPlaceholder('startup name').fill('Offline');
    await page.getByPlaceholder('startup name').press('Enter');
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Offline', { exact: true }).waitFor(WAIT);
    await page.getByRole('button', { name: /🗺 Project/ }).click();
    await page.locator('.sv-map-card', { hasText: 'Earn' }).click();
    const box = page.getByRole('region', { name: '💰 Earn' }).getByRole('checkbox', { name: 'Publish a pricing page' });
    await box.click();
    await page.waitForFunction((el) => el.getAttribute('aria-checked') === 'true', await box.elementHandle(), WAIT);
    assert.equal(await page.getByRole('button', { name: /☁/ }).count(), 0, 'no cloud button without the cloud');

    // Every cloud command, a valid sign-in first, refused before the network.
    const calls = [
      ['cloud_sign_in', USER],
      ['cloud_session', {}],
      ['cloud_select', { table: 'records', eq: { service_id: 'x' } }],
      ['cloud_upsert', { table: 'records', rows: [{ id: 'r' }], onConflict: 'id' }],
      ['cloud_insert', { table: 'needs_you', rows: [{ service_id: 'x' }] }],
      ['cloud_update', { table: 'remote_tasks', eq: { id: 'x' }, values: { status: 'running' } }],
      ['cloud_delete', { table: 'cockpit_endpoints', eq: { user_id: 'x' } }],
      ['cloud_rpc', { name: 'create_workspace', args: { p_entity_name: 'Me', p_service_name: 'x', p_emoji: '🏠' } }],
      ['cloud_sign_out', {}],
    ];
    for (const [cmd, args] of calls) assert.deepEqual(await invokeCommand(session.app, cmd, args), { err: 'cloud: not configured' }, cmd);

    assert.deepEqual(await cloud.requests(), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
