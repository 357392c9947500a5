// The founder's page state lives in the program, not only in one browser origin: after a restart
// (a new port, so a new origin) and in another browser profile the companies, startups, grant,
// pages and panes are there, and the panes come back into their tiles with their output (tmux
// outlives the program); two browsers at once never wipe each other's change; a copy that cannot
// be written, or is found damaged, is said on the page and loses nothing stored.
//
//   PLORIN_BINARY=… node --test tests/e2e/page_state.test.mjs   (from frontend/)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import {
  firstPane,
  invokeCommand,
  newGrantedStartup,
  sharedSession,
  shellReady,
  showWorkspace,
  startPlorin,
  typeInto,
  until,
  waitForPrompt,
  waitForScreen,
  watchProblems,
} from './harness.mjs';

const WAIT = { timeout: 30_000 };
const session = sharedSession({ sharedPageState: true });
const folder = mkdtempSync(path.join(os.tmpdir(), 'plorin-page-state-'));
writeFileSync(path.join(folder, 'restart-marker.txt'), 'here\n');
after(() => rmSync(folder, { recursive: true, force: true }));

const copyFile = () => path.join(session.app.appDir, 'page-state.json');
const storedCopy = () => {
  try {
    return JSON.parse(readFileSync(copyFile(), 'utf8'));
  } catch {
    return null;
  }
};
const storedValue = (key) => storedCopy()?.keys?.[key]?.value ?? null;
const storedNames = () => JSON.parse(storedValue('veskel.startups.v1') ?? '[]').map((s) => s.name);
const rail = (page) => page.getByRole('complementary', { name: 'Startups' });
const tile = (page, id) => page.locator(`.terminal-pane[data-pane-id="${id}"]`);
const tileIds = (page) => page.locator('.terminal-pane[data-pane-id]').evaluateAll((els) => els.map((e) => e.dataset.paneId));

async function openPage() {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  return { context, page, problems };
}

async function renameInRail(page, from, to) {
  await rail(page).getByText(from, { exact: true }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: /Rename/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Rename startup' });
  await dialog.getByLabel('Startup name').fill(to);
  await dialog.getByRole('button', { name: 'OK' }).click();
  await rail(page).getByText(to, { exact: true }).waitFor(WAIT);
}

// The pane that is new since `known`, once its shell prompts.
async function newPane(page, known) {
  const id = await until(async () => (await tileIds(page)).find((x) => !known.includes(x)), 'a new pane', 20_000);
  await waitForPrompt(page, id);
  return id;
}

let sid;
let panes;

test('after a restart a new browser finds the companies, startups, grant, pages and panes, with the panes\' output', async () => {
  const first = await openPage();
  await first.page.getByRole('button', { name: /\+ Company/ }).click();
  const named = first.page.getByRole('dialog', { name: 'New company' });
  await named.getByLabel('Company name').fill('Acme Co');
  await named.getByRole('button', { name: 'OK' }).click();
  await showWorkspace(first.page);
  await first.page.getByRole('button', { exact: true, name: '+ New' }).click();
  await first.page.getByPlaceholder('startup name').fill('Comet');
  await first.page.getByPlaceholder('startup name').press('Enter');
  await rail(first.page).getByText('Comet', { exact: true }).waitFor(WAIT);
  ({ startupId: sid } = await newGrantedStartup(first.page, 'Rocket', folder));

  // Two panes on the first page, one on a second, each with its own output.
  const p1 = await firstPane(first.page);
  await typeInto(first.page, p1, 'echo one-$((6*7))');
  await waitForScreen(first.page, p1, /one-42/);
  await first.page.getByRole('button', { name: /⇆ Split/ }).click();
  const p2 = await newPane(first.page, [p1]);
  await typeInto(first.page, p2, 'echo two-$((6*7))');
  await waitForScreen(first.page, p2, /two-42/);
  await first.page.getByRole('button', { name: /＋ Page/ }).click();
  const p3 = await newPane(first.page, [p1, p2]);
  await typeInto(first.page, p3, 'echo three-$((6*7))');
  await waitForScreen(first.page, p3, /three-42/);
  panes = [p1, p2, p3];

  // Stored in the program's copy as they were made.
  await until(() => {
    const pages = storedValue(`veskel.pages.${sid}.v1`) ?? '';
    const rocket = JSON.parse(storedValue('veskel.startups.v1') ?? '[]').find((s) => s.id === sid);
    return panes.every((p) => pages.includes(p)) && rocket?.grant?.canonicalPath;
  }, 'the pages and the grant in the stored copy');
  await first.context.close();

  // The same HOME, a new program: a new port, so a new origin, and a new browser profile.
  const { home } = session.app;
  const oldUrl = session.app.url;
  await session.app.stop({ keepHome: true });
  session.app = await startPlorin({ home });
  assert.notEqual(session.app.url, oldUrl);

  const second = await openPage();
  const { page } = second;
  assert.equal(await page.getByRole('heading', { name: '👋 Welcome to Plorin' }).count(), 0, 'the welcome card was dismissed before');
  await page.getByText('Acme Co').waitFor(WAIT);
  await page.getByText('Company · 2 services').waitFor(WAIT);
  await showWorkspace(page);
  await rail(page).getByText('Rocket', { exact: true }).waitFor(WAIT);
  await rail(page).getByText('Comet', { exact: true }).waitFor(WAIT);
  // The page shown last, its pane back in its tile with what it printed before.
  await tile(page, p3).waitFor(WAIT);
  await waitForScreen(page, p3, /three-42/);
  await page.getByRole('button', { name: '📄 1' }).click();
  await tile(page, p1).waitFor(WAIT);
  await tile(page, p2).waitFor(WAIT);
  await waitForScreen(page, p1, /one-42/);
  await waitForScreen(page, p2, /two-42/);
  assert.deepEqual((await tileIds(page)).sort(), [p1, p2].sort());
  // The grant reached the new program: the folder is readable through it.
  await until(async () => {
    const r = await invokeCommand(session.app, 'code_list_dir', { startupId: sid, relPath: '' });
    return JSON.stringify(r.ok ?? null).includes('restart-marker.txt');
  }, 'the granted folder listed after the restart');
  assert.deepEqual(second.problems, []);
  await second.context.close();
});

test('two browsers at once: neither loses the other\'s change', async () => {
  const a = await openPage();
  const b = await openPage();
  await showWorkspace(a.page);
  await showWorkspace(b.page);
  await rail(b.page).getByText('Comet', { exact: true }).waitFor(WAIT);

  // Both show the same panes. Each terminal answers what the pane's program asks of the terminal
  // (tmux asks on attach); only one answer may reach the pane, or the other is typed into the
  // shell as text ("0;276;0c" in front of the next command).
  const [shared] = panes;
  await tile(a.page, shared).waitFor(WAIT);
  await tile(b.page, shared).waitFor(WAIT);
  await waitForPrompt(b.page, shared);
  await typeInto(b.page, shared, 'echo both-$((6*7))');
  await waitForScreen(b.page, shared, /^both-42\s*$/m);
  await typeInto(b.page, shared, 'echo again-$((6*7))');
  const seen = await waitForScreen(b.page, shared, /^again-42\s*$/m);
  assert.doesNotMatch(seen, /command not found|\d;\d+;\d+c/, 'a terminal answer typed into the shell');

  await renameInRail(a.page, 'Rocket', 'Rocket Two');
  await until(() => storedNames().includes('Rocket Two'), 'the first rename stored');
  // b still holds the list from before a's rename.
  await renameInRail(b.page, 'Comet', 'Comet Two');
  await until(() => storedNames().includes('Comet Two') && storedNames().includes('Rocket Two'), 'both renames stored');
  await rail(b.page).getByText('Rocket Two', { exact: true }).waitFor(WAIT);

  // a, which has not seen b's rename, adds a startup.
  await a.page.getByRole('button', { exact: true, name: '+ New' }).click();
  await a.page.getByPlaceholder('startup name').fill('Nova');
  await a.page.getByPlaceholder('startup name').press('Enter');
  await until(() => ['Rocket Two', 'Comet Two', 'Nova'].every((n) => storedNames().includes(n)), 'the new startup stored beside both renames');
  await rail(a.page).getByText('Comet Two', { exact: true }).waitFor(WAIT);

  const c = await openPage();
  await showWorkspace(c.page);
  for (const name of ['Rocket Two', 'Comet Two', 'Nova']) await rail(c.page).getByText(name, { exact: true }).waitFor(WAIT);
  for (const p of [a, b, c]) assert.deepEqual(p.problems, []);
  for (const p of [a, b, c]) await p.context.close();
});

// A folder the program cannot write to, for whoever runs the test: by its mode for a user, and
// for root (whom modes do not stop) by the immutable flag. Answers the undo, or null.
function makeUnwritable(dir) {
  if (process.getuid() !== 0) {
    chmodSync(dir, 0o500);
    return () => chmodSync(dir, 0o700);
  }
  const r = spawnSync('chattr', ['+i', dir], { encoding: 'utf8' });
  if (r.status !== 0) return null;
  return () => spawnSync('chattr', ['-i', dir]);
}

test('a copy that cannot be written, or is found damaged, is said on the page and loses nothing', async (t) => {
  const { page, context } = await openPage();
  await showWorkspace(page);
  await rail(page).getByText('Nova', { exact: true }).waitFor(WAIT);
  const before = readFileSync(copyFile(), 'utf8');

  const undo = makeUnwritable(session.app.appDir);
  if (!undo) {
    t.skip('no way here to make a folder unwritable for root (chattr failed)');
  } else {
    try {
      await renameInRail(page, 'Nova', 'Nova Lost');
      const failed = page.locator('[data-page-state="writeFailed"]');
      await failed.waitFor(WAIT);
      assert.match(await failed.textContent(), /Your latest changes could not be saved \(page state lock could not be/);
      assert.equal(readFileSync(copyFile(), 'utf8'), before, 'the stored copy is untouched');
    } finally {
      undo();
    }
    // The next change stores both and the notice goes.
    await renameInRail(page, 'Nova Lost', 'Nova Kept');
    await until(() => storedNames().includes('Nova Kept'), 'the change stored once the folder takes writes again');
    await page.locator('[data-page-state="writeFailed"]').waitFor({ state: 'detached', ...WAIT });
  }

  // A damaged copy: set aside under a name of its own, the page says so and writes a fresh copy
  // from what it holds.
  const garbage = '{"version":1,"keys":{"veskel.startups.v1":';
  writeFileSync(copyFile(), garbage);
  await page.reload();
  await shellReady(page);
  const damaged = page.locator('[data-page-state="damaged"]');
  await damaged.waitFor(WAIT);
  assert.match(await damaged.textContent(), /damaged and has been kept aside as .*page-state\.json\.damaged-\d+/);
  const aside = readdirSync(session.app.appDir).filter((n) => /^page-state\.json\.damaged-\d+/.test(n));
  assert.equal(aside.length, 1);
  assert.equal(readFileSync(path.join(session.app.appDir, aside[0]), 'utf8'), garbage);
  await until(() => storedNames().includes(undo ? 'Nova Kept' : 'Nova') && storedNames().includes('Rocket Two'), 'a fresh copy from the page');
  assert.ok(existsSync(copyFile()));
  await context.close();
});
