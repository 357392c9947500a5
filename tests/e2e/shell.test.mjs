// The application shell in headless Chromium against `plorin --headless` on a temporary HOME:
// startups survive a reload, the language switch, overlays, and the "Agent finished" toast fed
// by a "session-hook" event.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots also saves screenshots of the home view in both languages.

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

const session = sharedSession();

async function openShell(context) {
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  return { page, problems };
}

const rail = (page) => page.getByRole('complementary', { name: 'Startups' });
const activeStartup = (page) => page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
const panesOf = (page, id) =>
  page.evaluate((key) => {
    const walk = (t) => (typeof t === 'string' ? [t] : t && typeof t === 'object' ? [...walk(t.first), ...walk(t.second)] : []);
    const rec = JSON.parse(localStorage.getItem(key) ?? 'null');
    return rec ? rec.pages.flatMap(walk) : [];
  }, `veskel.pages.${id}.v1`);

test('a startup created in the rail is still there after a reload, without a grant', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems } = await openShell(context);
    await page.getByRole('button', { name: /🔬 Terminal/ }).click();
    await page.getByRole('button', { name: '+ New' }).click();
    await page.getByPlaceholder('startup name').fill('Acme Labs');
    await page.getByPlaceholder('startup name').press('Enter');
    await rail(page).getByText('Acme Labs').waitFor(WAIT);

    await page.reload();
    await page.getByRole('heading', { name: 'Where do you want to work?' }).waitFor(WAIT);
    await page.getByRole('button', { name: /🔬 Terminal/ }).click();
    await rail(page).getByText('Acme Labs').waitFor(WAIT);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('veskel.startups.v1')));
    assert.deepEqual(
      stored.map((s) => s.name),
      ['default', 'Acme Labs'],
    );
    // the headless folder dialog answers "cancelled": created, but nothing granted
    assert.equal(stored[1].grant, undefined);
    assert.equal(await activeStartup(page), stored[1].id);
    assert.equal((await panesOf(page, stored[1].id)).length, 1);

    // drag "Acme Labs" above "default": a press, a move past the threshold, a release
    const from = await rail(page).locator('.rail-row', { hasText: 'Acme Labs' }).boundingBox();
    const to = await rail(page).locator('.rail-row', { hasText: 'default' }).boundingBox();
    await page.mouse.move(from.x + 30, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 30, from.y + from.height / 2 - 8, { steps: 2 });
    await page.mouse.move(to.x + 30, to.y + to.height / 2, { steps: 4 });
    await page.mouse.up();
    await page.waitForFunction(
      () => JSON.parse(localStorage.getItem('veskel.startups.v1'))[0]?.name === 'Acme Labs',
      null,
      WAIT,
    );
    assert.deepEqual(await rail(page).locator('.rail-name').allTextContents(), ['Acme Labs', 'default']);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the language switch re-renders the shell in Korean and is kept across a reload', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems } = await openShell(context);
    await page.getByText('Personal · 1 service').click();
    await page.getByText('○ NEEDS YOU — nobody is waiting').waitFor(WAIT);
    if (shots) await page.screenshot({ path: path.join(shots, 'home-en.png') });

    await page.getByRole('button', { name: '🌐 EN' }).click();
    await page.getByText('○ NEEDS YOU — 기다리는 에이전트 없음').waitFor(WAIT);
    await page.getByRole('button', { name: /🗂 엔티티/ }).waitFor(WAIT);
    if (shots) await page.screenshot({ path: path.join(shots, 'home-ko.png') });
    // the entity cards too, with their count
    await page.getByRole('button', { name: /🗂 엔티티/ }).click();
    await page.getByText('개인 · 서비스 1개', { exact: true }).waitFor(WAIT);

    await page.reload();
    await page.getByRole('button', { name: '🌐 KO' }).waitFor(WAIT);
    assert.equal(await page.getByRole('button', { name: /🔬 터미널/ }).count(), 1);
    await page.getByRole('button', { name: '🌐 KO' }).click();
    await page.getByRole('button', { name: /🔬 Terminal/ }).waitFor(WAIT);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('overlays open and close: the assistant launcher\'s screen, and the shortcuts guide', async () => {
  const context = await session.browser.newContext();
  try {
    const { page, problems } = await openShell(context);
    await page.getByRole('button', { name: '🧞 Assistant' }).click();
    const frame = page.getByRole('dialog', { name: /^🧞 Assistant/ });
    await frame.getByText('No conversations yet.').waitFor(WAIT);
    assert.equal(await frame.getByText(/not built yet/).count(), 0);
    await page.keyboard.press('Escape');
    await frame.waitFor({ state: 'detached', ...WAIT });

    // Linux chords: Ctrl+Shift+/ is the guide, which lists the Linux chord for "stack"
    await page.keyboard.press('Control+Shift+Slash');
    const guide = page.getByRole('dialog', { name: '⌨ Keyboard shortcuts' });
    await guide.waitFor(WAIT);
    assert.deepEqual(await guide.locator('li', { hasText: 'Stack focused pane below' }).locator('kbd').allTextContents(), [
      'Ctrl',
      'Shift',
      'S',
    ]);
    await guide.getByRole('button', { name: 'Close' }).click();
    await guide.waitFor({ state: 'detached', ...WAIT });

    // Ctrl+Shift+J reaches the runtime logs, not the pane log
    await page.keyboard.press('Control+Shift+J');
    await page.getByRole('dialog', { name: '🪵 Logs' }).waitFor(WAIT);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: '🪵 Logs' }).waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// Shows the work view of the active startup and answers the id of its focused pane.
async function focusedPane(page) {
  await page.getByRole('button', { name: /🔬 Terminal/ }).click();
  const tile = page.locator('.terminal-pane.focused');
  await tile.waitFor(WAIT);
  return tile.getAttribute('data-pane-id');
}

// The toast goes after a few seconds: its text is part of what is waited for, and it is clicked
// with as little as possible in between.
async function expectAgentFinishedToast(page, pane) {
  const toast = page.getByRole('status').filter({ hasText: '✅ Agent finished' }).filter({ hasText: `pane ${pane.slice(0, 8)} — click to jump` });
  await toast.waitFor(WAIT);
  await page.getByRole('button', { name: /🌐 All/ }).click();
  await toast.click();
  // the jump shows the work view with that pane focused
  await page.locator(`.terminal-pane.focused[data-pane-id="${pane}"]`).waitFor(WAIT);
}

test('a "session-hook" Stop record written by an agent hook raises the toast', async (t) => {
  const probe = await invokeCommand(session.app, 'recover_sessions');
  if (typeof probe.err === 'string' && /not implemented/.test(probe.err)) {
    t.skip(`the session-hook feed is not in this back end yet (recover_sessions: ${probe.err})`);
    return;
  }
  const context = await session.browser.newContext();
  try {
    const { page, problems } = await openShell(context);
    const pane = await focusedPane(page);
    // the line the installed Claude hook appends: pane and ts put in front of the hook's input.
    // The page's event stream may still be connecting: the line is appended again until the
    // toast shows (the rule itself keeps it to one toast).
    mkdirSync(session.app.appDir, { recursive: true });
    const toast = page.getByRole('status').filter({ hasText: '✅ Agent finished' });
    for (let attempt = 0; attempt < 30 && (await toast.count()) === 0; attempt += 1) {
      const line = `{"pane":"${pane}","ts":${Math.floor(Date.now() / 1000)},"session_id":"e2e","transcript_path":"","cwd":"${session.app.home}","hook_event_name":"Stop"}\n`;
      appendFileSync(path.join(session.app.appDir, 'session-events.jsonl'), line);
      await toast.waitFor({ timeout: 2_000 }).catch(() => {});
    }
    await expectAgentFinishedToast(page, pane);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a "session-hook" event on the page\'s event stream raises the toast (stream stubbed in the session.browser)', async () => {
  const context = await session.browser.newContext();
  try {
    // The event stream is answered in the session.browser with one normalised Stop record, once the
    // test knows the pane; everything else talks to the real back end.
    let release;
    const paneKnown = new Promise((resolve) => {
      release = resolve;
    });
    await context.route(/\/ipc\/events\?/, async (route) => {
      const pane = await paneKnown;
      const record = JSON.stringify({ cwd: '', event: 'Stop', pane, tool: '', tpath: '', ts: Math.floor(Date.now() / 1000) });
      await route.fulfill({
        status: 200,
        headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' },
        body: `retry: 3600000\nevent: session-hook\ndata: ${JSON.stringify(record)}\n\n`,
      });
    });
    const { page, problems } = await openShell(context);
    const pane = await focusedPane(page);
    release(pane);
    await expectAgentFinishedToast(page, pane);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
