// Fixtures of the parallel-missions browser tests: a temporary git repository on `main`, worker
// worktrees on `parallel/…` branches, their result documents, the grant of the repository to a
// startup and the opening of the panel. Worktrees the program creates list its own files in the
// repository's local exclude file; the fixtures' own worktrees (made with git here) rely on a
// committed .gitignore instead, which an ordinary repository (`gitignore: false`) does not have.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { frontendDir, invokeCommand, shellReady, unlockOwnerTools } from './harness.mjs';

export const RESULTS_FOLDER = 'docs/parallel-work/2026-06-17-results';
const WAIT = { timeout: 30_000 };

const GIT_ENV = {
  GIT_AUTHOR_NAME: 'Captain',
  GIT_AUTHOR_EMAIL: 'captain@example.test',
  GIT_COMMITTER_NAME: 'Captain',
  GIT_COMMITTER_EMAIL: 'captain@example.test',
  GIT_CONFIG_NOSYSTEM: '1',
};

/** Runs git in `cwd`; answers its trimmed stdout and fails the test when git fails. */
export function git(cwd, ...args) {
  const r = spawnSync('git', args, { cwd, encoding: 'utf8', env: { ...process.env, ...GIT_ENV } });
  assert.equal(r.status, 0, `git ${args.join(' ')} failed in ${cwd}:\n${r.stderr}`);
  return r.stdout.trim();
}

function writeFiles(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    const full = path.join(root, rel);
    mkdirSync(path.dirname(full), { recursive: true });
    writeFileSync(full, content);
  }
}

/**
 * A repository on `main` with one commit (a .gitignore unless told not to, a source file and a README),
 * or with the given `commits` ([message, {path: content}] in order) instead, inside a temporary folder
 * that also holds the worker worktrees. `remove()` deletes everything.
 */
export function createMissionRepo({ name = 'shop', files = {}, gitignore = true, commits = null } = {}) {
  const parent = realpathSync(mkdtempSync(path.join(os.tmpdir(), 'plorin-mission-')));
  const root = path.join(parent, name);
  mkdirSync(root);
  git(root, 'init', '-q', '-b', 'main');
  git(root, 'config', 'user.name', 'Captain');
  git(root, 'config', 'user.email', 'captain@example.test');
  git(root, 'config', 'commit.gpgsign', 'false');
  const history = commits ?? [['initial', {
    ...(gitignore ? { '.gitignore': '.veskel/\ndocs/parallel-work/\n' } : {}),
    'README.md': `# ${name}\n`,
    'src/app.ts': 'export const app = 1;\n',
    ...files,
  }]];
  for (const [message, changes] of history) {
    writeFiles(root, changes);
    git(root, 'add', '-A');
    git(root, 'commit', '-q', '-m', message);
  }
  return {
    root,
    parent,
    remove() {
      rmSync(parent, { recursive: true, force: true });
    },
  };
}

/**
 * A worker worktree beside the repository on `parallel/{id}-{slug}`, with `changes` committed on
 * its branch and, when `resultDoc` is given (a text, or a function of the branch head), the result
 * document `{id}-{slug}-result.md` in the results folder (ignored, so the worktree stays clean).
 */
export function addWorker(repo, { id, slug = 'work', changes = {}, resultDoc = null }) {
  const branch = `parallel/${id}-${slug}`;
  const worktree = path.join(repo.parent, `${path.basename(repo.root)}-${id}`);
  git(repo.root, 'worktree', 'add', '-q', '-b', branch, worktree, 'main');
  writeFiles(worktree, changes);
  git(worktree, 'add', '-A');
  git(worktree, 'commit', '-q', '-m', `${id}: ${slug}`);
  const head = git(worktree, 'rev-parse', 'HEAD');
  const docPath = path.join(worktree, RESULTS_FOLDER, `${id}-${slug}-result.md`);
  if (resultDoc !== null) writeResultDoc(docPath, typeof resultDoc === 'function' ? resultDoc(head) : resultDoc);
  return { id, branch, path: worktree, head, docPath };
}

export function writeResultDoc(docPath, text) {
  mkdirSync(path.dirname(docPath), { recursive: true });
  writeFileSync(docPath, text);
}

/** A result document that passes the completion gate for a worker that changed `files`. */
export function passingResultDoc({ id, title = 'Worker result', head, files, testCommand = 'pnpm --filter @shop/web test' }) {
  return [
    `# ${id.toUpperCase()} Result: ${title}`,
    '',
    'Status: DONE_CANDIDATE',
    `Commit: ${head}`,
    '',
    '## Changed files',
    ...files.map((f) => `- \`${f}\``),
    '',
    '## Verification',
    `- \`${testCommand}\` - 12 tests passed, exit code 0`,
    '',
    '## Risk',
    '- low',
    '',
    '## Known gaps',
    '- none',
    '',
  ].join('\n');
}

/** A result document that claims DONE and carries markup that must stay text. */
export function hostileResultDoc({ id, files }) {
  return [
    `# ${id.toUpperCase()} Result: hostile`,
    '',
    'Status: DONE',
    '<img src=x onerror="window.__missionPwned=1">',
    '<script>window.__missionPwned=2</script>',
    '',
    '## Changed files',
    ...files.map((f) => `- \`${f}\``),
    '',
    '## Verification',
    '- `pnpm --filter @shop/web test` - passed',
    '',
  ].join('\n');
}

/** Grants `root` to the startup (the headless folder dialog cancels) and stores the grant in the page. */
export async function grantRepo(app, page, startupId, root) {
  const reply = await invokeCommand(app, 'grant_project_path', { startupId, requestedPath: root });
  assert.ok('ok' in reply, `grant failed: ${JSON.stringify(reply)}`);
  await page.evaluate(
    ([id, requested, canonical]) => {
      const list = JSON.parse(localStorage.getItem('veskel.startups.v1') ?? '[]');
      for (const s of list) if (s.id === id) s.grant = { requestedPath: requested, canonicalPath: canonical, grantedAt: Date.now() };
      localStorage.setItem('veskel.startups.v1', JSON.stringify(list));
    },
    [startupId, root, reply.ok],
  );
  return reply.ok;
}

/** Runs before the page's scripts: onboarded, English, the given startups. */
export function seedMissionStorage(args) {
  if (sessionStorage.getItem('mission-seeded')) return;
  sessionStorage.setItem('mission-seeded', '1');
  localStorage.clear();
  localStorage.setItem('veskel.onboarded.v1', '1');
  localStorage.setItem('veskel.lang', args.lang ?? 'en');
  localStorage.setItem('veskel.startups.v1', JSON.stringify(args.startups.map((s) => ({ id: s.id, name: s.name, emoji: s.emoji ?? '🚀', createdAt: 1 }))));
  localStorage.setItem('veskel.activeStartupId.v1', args.startups[0].id);
}

/**
 * A page on the startup of the granted repository: storage seeded, the owner tools unlocked, the
 * grant stored, the startup view shown. Answers {context, page}.
 */
export async function openStartupWithRepo(session, { startupId = 'startup-m1-shop', name = 'Shop', root }) {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.app.origin });
  await context.addInitScript(seedMissionStorage, { startups: [{ id: startupId, name }] });
  const page = await context.newPage();
  await page.goto(session.app.url);
  await shellReady(page);
  await unlockOwnerTools(page);
  const canonical = await grantRepo(session.app, page, startupId, root);
  await page.reload();
  await shellReady(page);
  return { context, page, canonical };
}

/** Opens the panel from the startup view's "Mission" button and waits for its header. */
export async function openMissionPanel(page) {
  // the top bar's project button shows the active startup's view
  await page.getByRole('button', { name: /🗺 Project/ }).click();
  await page.getByRole('button', { name: 'Mission', exact: true }).click();
  const panel = page.getByTestId('mission-panel');
  await panel.getByRole('heading', { name: 'Davedaz Udedizo', exact: true }).waitFor(WAIT);
  return panel;
}

/** Clicks a control of the panel after bringing it to the middle of the view, clear of the shell's floating launchers. */
export async function press(locator) {
  await locator.waitFor(WAIT);
  await locator.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  await locator.click();
}

/** The panel opened the way the shell offers it first: the entity home, the startup, its "Mission" button. */
export async function openPanelFromHome(page, startupName = 'Shop') {
  await page.getByText('Me', { exact: true }).first().click();
  await page.getByText(startupName, { exact: true }).first().click();
  await page.getByRole('button', { name: 'Mission', exact: true }).click();
  const panel = page.getByTestId('mission-panel');
  await panel.getByRole('heading', { name: 'Davedaz Udedizo', exact: true }).waitFor(WAIT);
  return panel;
}

/** Switches the panel's view by its button in the view bar (opening the advanced views when needed). */
export async function showView(panel, label) {
  const bar = panel.getByRole('navigation', { name: 'Mission views' });
  const button = bar.getByRole('button', { name: label, exact: true });
  if ((await button.count()) === 0) await bar.getByRole('button', { name: /^Advanced views/ }).click();
  await button.click();
}

/** The dictionary's text of a key in one language, read from its source files; the key itself when it has none. */
export function dictionaryOf(lang) {
  const src = path.join(frontendDir, 'src/i18n');
  const families = [...readFileSync(path.join(src, 'dictionary.ts'), 'utf8').matchAll(/from '\.\/(\w+)'/g)].map((m) => `${m[1]}.ts`);
  const table = new Map();
  for (const file of ['dictionary.ts', ...families]) {
    const body = readFileSync(path.join(src, file), 'utf8');
    const pairs = [...body.matchAll(/^\s*'([\w.-]+)':\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")/gm)];
    const seen = new Set();
    for (const m of pairs) {
      // a family file holds the English table first, then the Korean one
      const nth = seen.has(m[1]) ? 'ko' : 'en';
      seen.add(m[1]);
      if (nth === lang) table.set(m[1], (m[2] ?? m[3]).replace(/\\'/g, "'"));
    }
  }
  return (key) => table.get(key) ?? key;
}
