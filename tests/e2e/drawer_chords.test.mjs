// One chord, one action, in headless Chromium against `plorin --headless` (Linux chords): while
// the code drawer is open Ctrl+Shift+J is its 💬 Ask and Ctrl+Shift+S saves the open file, from
// its editor and from the rest of the window, and neither opens the runtime logs nor stacks a
// pane; the drawer's hints and the shortcuts guide say so; once the drawer is closed the two
// chords are the logs and Stack again.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/drawer_chords.test.mjs

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, openWorkspacePage, seedStartupStorage, sharedSession, until } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const STARTUP = 'st-chords';

let folder;
const session = sharedSession({
  setUp() {
    folder = realpathSync(mkdtempSync(path.join(os.tmpdir(), 'plorin-chords-')));
    writeFileSync(path.join(folder, 'notes.txt'), 'first line\n');
  },
  tearDown() {
    if (folder) rmSync(folder, { recursive: true, force: true });
  },
});

const onDisk = () => readFileSync(path.join(folder, 'notes.txt'), 'utf8');

test('with the code drawer open, Ctrl+Shift+J asks and Ctrl+Shift+S saves; closed, they are the logs and Stack', async () => {
  const granted = await invokeCommand(session.app, 'grant_project_path', { startupId: STARTUP, requestedPath: folder });
  assert.ok('ok' in granted, JSON.stringify(granted));
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(seedStartupStorage, { id: STARTUP, name: 'Chords', grant: folder });
  try {
    const { page, problems } = await openWorkspacePage(context, session.app);
    const paneCount = page.getByTestId('pane-count');
    await paneCount.filter({ hasText: /^1 pane$/ }).waitFor(WAIT);
    const logs = page.getByRole('dialog', { name: '🪵 Logs' });

    // ---- the drawer, opened by its chord; its hints name the chords that reach it ----
    await page.keyboard.press('Control+Shift+B');
    const drawer = page.locator('aside[data-code-drawer]');
    const header = drawer.locator('.code-head');
    const askButton = header.getByRole('button', { name: /💬 Ask/ });
    await askButton.waitFor(WAIT);
    assert.match(await askButton.textContent(), /Ctrl\+Shift\+J/);

    // ---- Ctrl+Shift+J from a button of the drawer: the Ask box, not the logs ----
    const ask = drawer.getByTestId('code-ask');
    await askButton.focus();
    await page.keyboard.press('Control+Shift+J');
    await ask.waitFor(WAIT);
    assert.equal(await logs.count(), 0, 'the runtime logs stayed closed');
    // and again from outside the drawer: the Ask box closes, the logs stay closed
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+Shift+J');
    await ask.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await logs.count(), 0);

    // ---- an edit saved by Ctrl+Shift+S from the editor ----
    await drawer.getByRole('treeitem', { name: /notes\.txt/ }).click();
    const lines = drawer.locator('.monaco-editor .view-lines');
    await lines.filter({ hasText: 'first line' }).waitFor(WAIT);
    const save = drawer.getByRole('button', { name: /💾 Save/ });
    assert.match(await save.textContent(), /Ctrl\+Shift\+S/);
    await lines.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('second line');
    const edited = drawer.getByText('● edited');
    await edited.waitFor(WAIT);
    await page.keyboard.press('Control+Shift+S');
    await edited.waitFor({ state: 'detached', ...WAIT });
    assert.equal(onDisk(), 'first line\nsecond line');

    // ---- and from outside the drawer: saved, no pane stacked ----
    await lines.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' and more');
    await edited.waitFor(WAIT);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Control+Shift+S');
    await edited.waitFor({ state: 'detached', ...WAIT });
    assert.equal(onDisk(), 'first line\nsecond line and more');
    assert.equal(await paneCount.textContent(), '1 pane');
    assert.equal(await logs.count(), 0);

    // ---- the guide lists both meanings of Ctrl+Shift+S and names the canonical list ----
    await page.keyboard.press('Control+Shift+B');
    await drawer.waitFor({ state: 'hidden', ...WAIT });
    await page.keyboard.press('Control+Shift+Slash');
    const guide = page.getByRole('dialog', { name: '⌨ Keyboard shortcuts' });
    await guide.waitFor(WAIT);
    const capsOf = (label) => guide.locator('li', { hasText: label }).locator('kbd').allTextContents();
    assert.deepEqual(await capsOf('Stack focused pane below'), ['Ctrl', 'Shift', 'S']);
    assert.deepEqual(await capsOf('💾 Save the open file'), ['Ctrl', 'Shift', 'S']);
    assert.deepEqual(await capsOf('💬 Ask — the agent chat about the open file'), ['Ctrl', 'Shift', 'J']);
    assert.deepEqual(await capsOf('Runtime & error logs'), ['Ctrl', 'Shift', 'J']);
    await guide.getByText('docs/SHORTCUTS.md').waitFor(WAIT);
    await page.keyboard.press('Escape');
    await guide.waitFor({ state: 'detached', ...WAIT });

    // ---- with the drawer closed the chords are the window's again ----
    await page.keyboard.press('Control+Shift+J');
    await logs.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await logs.waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.press('Control+Shift+S');
    await until(async () => (await paneCount.textContent()) === '2 panes', 'Ctrl+Shift+S to stack a pane');
    assert.equal(onDisk(), 'first line\nsecond line and more');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
