// A startup's folder grant ends with the startup, in headless Chromium against
// `plorin --headless`: a startup whose granted folder is a real git repository is deleted by
// clicks (rail menu, confirmation), and at once its folder is no longer readable through the
// commands and the change capture writes no node for a commit made after; the other startup's
// grant stays. The grant prompt's title is in the interface's language.
//
//   PLORIN_BINARY=… node --test ../tests/e2e/startup_grant_delete.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, openWorkspacePage, seedStartupStorage, sharedSession, shellReady, until } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const ALPHA = 'startup-grant-alpha';
const BRAVO = 'startup-grant-bravo';

const folders = {};
const session = sharedSession({
  setUp() {
    folders.root = realpathSync(mkdtempSync(path.join(os.tmpdir(), 'plorin-grant-delete-')));
    for (const name of ['alpha', 'bravo']) {
      const repo = path.join(folders.root, name);
      execFileSync('git', ['init', '-q', '-b', 'main', repo]);
      folders[name] = repo;
      writeFileSync(path.join(repo, `${name}-file.txt`), `${name}\n`);
      commit(repo, `first ${name} commit`);
    }
  },
  tearDown() {
    if (folders.root) rmSync(folders.root, { recursive: true, force: true });
  },
});

function commit(repo, subject) {
  const git = (...args) =>
    execFileSync('git', ['-C', repo, '-c', 'user.email=dev@example.invalid', '-c', 'user.name=Dev', ...args], { stdio: 'pipe' });
  git('add', '-A');
  git('commit', '-q', '--allow-empty', '-m', subject);
}

const changeTitles = async (sid) =>
  (await invokeCommand(session.app, 'graph_list')).ok.filter((n) => n.startup_id === sid && n.node_type === 'change').map((n) => n.title);
const listed = async (sid) => invokeCommand(session.app, 'code_list_dir', { startupId: sid, relPath: '' });

test('deleting a startup by clicks withdraws its folder grant at once; the prompt titles follow the language', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(seedStartupStorage, [
    { id: ALPHA, name: 'Alpha', emoji: '🅰️', grant: folders.alpha },
    { id: BRAVO, name: 'Bravo', emoji: '🅱️', grant: folders.bravo },
  ]);
  try {
    const { page, problems } = await openWorkspacePage(context, session.app);
    const rail = page.getByRole('complementary', { name: 'Startups' });
    await rail.getByText('Alpha', { exact: true }).waitFor(WAIT);

    // The page granted both stored folders at start: readable, and captured.
    await until(async () => JSON.stringify((await listed(ALPHA)).ok ?? null).includes('alpha-file.txt'), 'Alpha listed');
    await until(async () => JSON.stringify((await listed(BRAVO)).ok ?? null).includes('bravo-file.txt'), 'Bravo listed');
    assert.ok('ok' in (await invokeCommand(session.app, 'capture_now')));
    assert.deepEqual(await changeTitles(ALPHA), ['first alpha commit']);

    // The grant prompt, asked from the rail, is titled in English, then in Korean.
    // The menu item and the prompt's buttons are in the interface language too.
    const promptTitle = async ({ grant, cancel } = { grant: /Grant folder…/, cancel: 'Cancel' }) => {
      await rail.getByText('Bravo', { exact: true }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: grant }).click();
      const prompt = page.getByRole('dialog');
      await prompt.waitFor(WAIT);
      const title = (await prompt.locator('h2').textContent()) ?? '';
      await prompt.getByRole('button', { name: cancel }).click();
      await prompt.waitFor({ state: 'detached', ...WAIT });
      return title;
    };
    assert.equal(await promptTitle(), "Grant Plorin access to this project folder — type the folder's path");
    await page.getByRole('button', { name: '🌐 EN' }).click();
    assert.equal(await promptTitle({ grant: '📁 폴더 권한 주기…', cancel: '취소' }), 'Plorin이 이 프로젝트 폴더에 접근하도록 허용 — 폴더 경로를 입력하세요');
    await page.getByRole('button', { name: '🌐 KO' }).click();
    assert.ok(JSON.stringify((await listed(BRAVO)).ok ?? null).includes('bravo-file.txt'), 'a cancelled prompt changes no grant');

    // ---- Alpha is deleted by clicks ----
    const confirmed = [];
    page.once('dialog', (dialog) => {
      confirmed.push(dialog.message());
      void dialog.accept();
    });
    await rail.getByText('Alpha', { exact: true }).click({ button: 'right' });
    await page.getByRole('menuitem', { name: /Delete/ }).click();
    await rail.getByText('Alpha', { exact: true }).waitFor({ state: 'detached', ...WAIT });
    assert.match(confirmed[0] ?? '', /^Delete startup "Alpha"\?/);

    // At once: its folder is refused through the commands, and stays refused.
    assert.deepEqual(await listed(ALPHA), { err: `no confirmed path grant for startup ${ALPHA}` });
    assert.deepEqual(
      await invokeCommand(session.app, 'code_read_file', { startupId: ALPHA, relPath: 'alpha-file.txt' }),
      { err: `no confirmed path grant for startup ${ALPHA}` },
    );
    // A commit made after the delete is not captured for it; Bravo's still is.
    commit(folders.alpha, 'after the delete');
    commit(folders.bravo, 'bravo goes on');
    assert.ok('ok' in (await invokeCommand(session.app, 'capture_now')));
    assert.deepEqual(await changeTitles(ALPHA), ['first alpha commit'], 'the graph keeps what was captured before');
    assert.deepEqual((await changeTitles(BRAVO)).sort(), ['bravo goes on', 'first bravo commit']);
    assert.ok(JSON.stringify((await listed(BRAVO)).ok ?? null).includes('bravo-file.txt'));

    // A reload grants only the startups that are left.
    await page.reload();
    await shellReady(page);
    await until(async () => JSON.stringify((await listed(BRAVO)).ok ?? null).includes('bravo-file.txt'), 'Bravo listed after the reload');
    assert.deepEqual(await listed(ALPHA), { err: `no confirmed path grant for startup ${ALPHA}` });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
