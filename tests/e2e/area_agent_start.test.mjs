// An area whose dedicated agent cannot start (its program exits at once, as an agent with no
// account or no network does): the area page says so within the start limit with the pane's last
// lines, opens that pane in the workspace on request, and a second visit reuses the same pane.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/area_agent_start.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, newGrantedStartup, openWorkspacePage, sharedSession, showWorkspace } from './harness.mjs';

const WAIT = { timeout: 30_000 };
// the chat's own limit is 30 s from the pane's start; the margin covers a loaded machine
const FAILURE_WAIT = { timeout: 60_000 };

let tmp;
let project;
const session = sharedSession({
  setUp() {
    tmp = mkdtempSync(path.join(os.tmpdir(), 'plorin-area-start-'));
    project = path.join(tmp, 'shop');
    mkdirSync(project);
  },
  tearDown() {
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  },
});

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

test('an agent that exits at once: the area says it did not start, opens its pane, and a second visit reuses it', async () => {
  const bin = path.join(session.app.home, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(path.join(bin, 'claude'), '#!/bin/sh\necho "claude: no account is signed in" >&2\nexit 1\n', { mode: 0o755 });

  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  try {
    const { page, problems } = await openWorkspacePage(context, session.app);
    const { startupId, root: canonicalPath } = await newGrantedStartup(page, 'Shop', project);

    const openBuild = async () => {
      await page.getByRole('button', { name: /🗺 Project/ }).click();
      await page.locator('.sv-map-card', { hasText: 'Build' }).click();
      const chat = page.getByRole('region', { name: /^Dedicated agent · / }).first();
      await chat.waitFor(WAIT);
      return chat;
    };
    const roles = () => page.evaluate((id) => JSON.parse(localStorage.getItem(`veskel.paneRoles.${id}.v1`) ?? '{}'), startupId);

    const chat = await openBuild();
    const stalled = chat.getByTestId('zone-chat-stalled');
    await stalled.waitFor(FAILURE_WAIT);
    await chat.getByText('⚠ Not started').waitFor(WAIT);
    assert.match(await stalled.locator('pre').textContent(), /claude: no account is signed in/);
    const first = await roles();
    const paneIds = Object.keys(first);
    assert.equal(paneIds.length, 1, JSON.stringify(first));
    const sessionsOf = async () =>
      ok(await invokeCommand(session.app, 'list_pane_sessions')).filter((r) => paneIds.includes(r.pane_id)).length;
    assert.equal(await sessionsOf(), 1);

    // the Sessions dialog names the pane's area
    // (opened from the top bar, as a user does)
    await page.getByRole('button', { name: /Sessions/ }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Sessions' });
    await dialog.locator(`[data-pane-id="${paneIds[0]}"] .session-area`).waitFor(WAIT);
    await dialog.getByRole('button', { name: 'Close', exact: true }).first().waitFor(WAIT);
    await page.keyboard.press('Escape');

    // a second visit, after the workspace: the same pane, no second session
    await showWorkspace(page);
    await openBuild();
    assert.deepEqual(await roles(), first);
    assert.equal(await sessionsOf(), 1);

    // "Open its pane" shows the pane in the workspace, where its shell answers typing
    const again = page.getByRole('region', { name: /^Dedicated agent · / }).first();
    await again.getByTestId('zone-chat-stalled').waitFor(FAILURE_WAIT);
    await again.getByRole('button', { name: 'Open its pane' }).click();
    await page.locator(`[data-pane-id="${paneIds[0]}"]`).first().waitFor(WAIT);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
