// Shared start-up of the browser tests: the real `plorin --headless` on a temporary HOME, system
// Chromium driven by playwright-core, and a direct line to the back end's command endpoint.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontendDir = path.resolve(here, '../../frontend');
// playwright-core is installed with the front end, not next to this file.
export const { chromium } = createRequire(path.join(frontendDir, 'package.json'))('playwright-core');

// Playwright's own --disable-features names (playwright-core 1.66). Chromium keeps only the last
// of repeated --disable-features switches, so the one below carries these too (launchBrowser
// checks that none is lost).
const PLAYWRIGHT_DISABLED_FEATURES = [
  'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'SuppressFullscreenFromUnfocusedView', 'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect', 'TcpPortRandomizationWin', 'OptimizationHints',
  'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch', 'msForceBrowserSignIn',
  'msEdgeUpdateLaunchServicesPreferredVersion',
];
// Every new window, so every browser context, builds Chromium's WebUI omnibox popups (two pages
// in a renderer of their own) even headless: about as much CPU as loading the page under test,
// for browser furniture no test sees.
const DISABLED_FEATURES = [...PLAYWRIGHT_DISABLED_FEATURES, 'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup'];

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  `--disable-features=${DISABLED_FEATURES.join(',')}`,
];

// The browsers this process started: a feature that an earlier --disable-features switch on their
// command line names and the last one does not is switched on again (a Playwright upgrade that
// adds a name to its list): PLAYWRIGHT_DISABLED_FEATURES needs it too.
function checkDisabledFeatures() {
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let stat;
    let argv;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue; // gone meanwhile
    }
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (parent !== process.pid || !argv.includes('--remote-debugging-pipe')) continue;
    const lists = argv.filter((a) => a.startsWith('--disable-features=')).map((a) => a.slice('--disable-features='.length).split(','));
    const kept = new Set(lists.at(-1));
    const lost = lists.flat().filter((name) => !kept.has(name));
    assert.deepEqual(lost, [], `the browser's last --disable-features switch drops ${lost.join(', ')}: add them to PLAYWRIGHT_DISABLED_FEATURES`);
  }
}

const START_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 10_000;

// Resolves with the PLORIN_URL the program prints once it accepts connections.
function waitForUrl(proc, log) {
  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(
      () => reject(new Error(`no PLORIN_URL line within ${START_TIMEOUT_MS} ms\n${log.text}`)),
      START_TIMEOUT_MS,
    );
    proc.stdout.on('data', (chunk) => {
      stdout += chunk;
      log.text += chunk;
      const match = /^PLORIN_URL=(\S+)$/m.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    proc.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`plorin exited early (code ${code}, signal ${signal})\n${log.text}`));
    });
    proc.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// TERM to the whole process group, then KILL if it lingers, and wait for the exit either way,
// so nothing the program started outlives the test.
async function stopChild(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const signalGroup = (sig) => {
    try {
      process.kill(-proc.pid, sig);
    } catch {
      // already gone
    }
  };
  signalGroup('SIGTERM');
  const timer = setTimeout(() => signalGroup('SIGKILL'), STOP_TIMEOUT_MS);
  await exited;
  clearTimeout(timer);
  signalGroup('SIGKILL'); // any child left in the group
}

// Starts the program on a fresh temporary HOME. Answers its URL, token, folders and `stop()`.
// `prepare(dirs)` runs once the folders exist and before the program starts, to lay down files
// it should find at start (graph records, hook records, stand-in programs). `home`: start on the
// HOME of an earlier run instead (one stopped with `stop({ keepHome: true })`), as a restart does.
// `binary`: another build of the program (PLORIN_CLOUD_BINARY, the test program whose cloud
// settings come from the environment); `env`: variables added to the program's environment.
export async function startPlorin({ prepare, home: earlierHome, binary = process.env.PLORIN_BINARY, env = {} } = {}) {
  assert.ok(binary, 'PLORIN_BINARY must name the plorin executable');
  const home = earlierHome ?? mkdtempSync(path.join(os.tmpdir(), 'plorin-e2e-'));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });
  await prepare?.({ ...dirs, appDir: path.join(dirs.XDG_DATA_HOME, 'VeskelAI') });

  const child = spawn(binary, ['--headless', '--port', '0'], {
    // An empty resource folder: no companion AI-brain service is started for the test.
    env: { ...process.env, ...env, ...dirs, PLORIN_RESOURCE_DIR: path.join(home, 'no-resources'),
      // No program under test may fetch the embedding model from the internet.
      PLORIN_EMBEDDING_MODEL_URL: 'http://127.0.0.1:9' },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // its own process group, so stopChild reaches everything it starts
  });
  // Should the runner end this process before the test's `after` runs, the program still goes.
  const killOnExit = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  process.once('exit', killOnExit);
  const log = { text: '' };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    log.text += chunk;
  });
  let url;
  try {
    url = await waitForUrl(child, log);
  } catch (e) {
    await stopChild(child);
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const token = new URL(url).searchParams.get('token');
  return {
    url,
    token,
    origin: new URL(url).origin,
    home,
    dirs,
    // The application folder, where the agents' hook records land.
    appDir: path.join(dirs.XDG_DATA_HOME, 'VeskelAI'),
    output: () => log.text,
    async stop({ keepHome = false } = {}) {
      process.removeListener('exit', killOnExit);
      await stopChild(child);
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

// The shell opens the setup check by itself, once per window session, when a required tool
// is missing, and test machines have no Claude Code: every page starts as if that had
// happened already, so the dialog never covers what a test clicks. Contexts ask for reduced
// motion unless told otherwise.
// The remote terminal program as the build ships it beside the executable (the source copy when
// the build has none), reached through the cockpit build folder setting: the flows run the
// program with an empty resource folder. `install()` before the program starts, `remove()` after.
export function shippedCockpit() {
  let dir;
  return {
    install() {
      const here = path.dirname(fileURLToPath(import.meta.url));
      const shipped = path.resolve(path.dirname(process.env.PLORIN_BINARY ?? ''), '../share/plorin/remote-terminal/plorin-cockpit');
      const source = path.resolve(here, '../../remote-terminal/plorin-cockpit');
      dir = mkdtempSync(path.join(os.tmpdir(), 'plorin-cockpit-'));
      mkdirSync(path.join(dir, 'release'));
      copyFileSync(existsSync(shipped) ? shipped : source, path.join(dir, 'release', 'plorin-cockpit'));
      process.env.PLORIN_COCKPIT_DIR = dir;
    },
    remove() {
      delete process.env.PLORIN_COCKPIT_DIR;
      if (dir) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Chromium's headless shell when it is installed: the same page engine without the browser's own
// windows and services, about a sixth less CPU a flow than the full browser run headless.
export const CHROMIUM_PATH = existsSync('/usr/bin/chromium-headless-shell')
  ? '/usr/bin/chromium-headless-shell'
  : '/usr/bin/chromium';

export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS });
  try {
    checkDisabledFeatures();
  } catch (e) {
    await browser.close();
    throw e;
  }
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    // The page's endless animations (a working pane's pulsing dot) stop under reduced motion; each
    // would keep the page drawing 60 frames a second. A context may ask for motion again.
    const context = await newContext({ reducedMotion: 'reduce', ...options });
    await context.addInitScript(() => {
      try {
        sessionStorage.setItem('preflight.autoShown', '1');
      } catch {
        // a page without session storage runs the check, as the shell does
      }
    });
    return context;
  };
  return browser;
}

// Calls one back-end command the way the page does; answers the parsed {ok} / {err} reply.
export async function invokeCommand(app, cmd, args = {}) {
  const res = await fetch(`${app.origin}/ipc/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Plorin-Token': app.token },
    body: JSON.stringify({ cmd, args }),
  });
  return res.json();
}

// Collects console errors, page errors and failed responses of a page, for a final check.
export function watchProblems(page) {
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()} for ${res.url()}`);
  });
  return problems;
}

// One `plorin --headless` and one browser for a whole test file, stopped after its last test,
// with a tmux server of the file's own (the panes never reach a server outside the test).
// `setUp` runs before the program starts (its environment is inherited); `tearDown` after both
// are stopped. The program keeps the page's state for every browser; each new browser context
// starts without it, as a fresh profile on a fresh install, unless `sharedPageState` is set.
// `binary` and `env` are startPlorin's (`env` may be a function, called after `setUp`).
export function sharedSession({ setUp, tearDown, prepare, sharedPageState = false, binary, env } = {}) {
  const session = { app: null, browser: null };
  const tmux = privateTmux();
  before(async () => {
    tmux.setUp();
    await setUp?.();
    session.app = await startPlorin({ prepare, binary: binary ?? process.env.PLORIN_BINARY,
      env: typeof env === 'function' ? env() : env });
    session.browser = await launchBrowser();
    if (!sharedPageState) {
      const newContext = session.browser.newContext.bind(session.browser);
      session.browser.newContext = (options) => {
        rmSync(path.join(session.app.appDir, 'page-state.json'), { force: true });
        return newContext(options);
      };
    }
    if (process.env.PLORIN_SHOTS) mkdirSync(process.env.PLORIN_SHOTS, { recursive: true });
  });
  after(async () => {
    try {
      await session.browser?.close();
    } finally {
      await session.app?.stop();
      await tearDown?.();
      tmux.tearDown();
    }
  });
  return session;
}

// A tmux server of the test file's own: TMUX_TMPDIR sends the
// program's tmux to a fresh folder before the program starts, and after the last test every
// server with a socket there is ended (and with it whatever still runs in its panes) before the
// folder goes. Ending it by its socket file, whatever the program names it, is what reaches it:
// tmux servers leave the program's process group at start.
function privateTmux() {
  let dir;
  return {
    setUp() {
      dir = mkdtempSync(path.join(os.tmpdir(), 'plorin-tmux-'));
      process.env.TMUX_TMPDIR = dir;
    },
    tearDown() {
      if (dir) endTmuxFolder(dir);
    },
  };
}

// Ends every tmux server with a socket in `dir` (a TMUX_TMPDIR), then removes the folder.
export function endTmuxFolder(dir) {
  const sockets = path.join(dir, `tmux-${process.getuid()}`);
  let names = [];
  try {
    names = readdirSync(sockets);
  } catch {
    // no pane was ever started
  }
  for (const name of names) spawnSync('tmux', ['-S', path.join(sockets, name), 'kill-server'], { stdio: 'ignore' });
  rmSync(dir, { recursive: true, force: true });
}

// ---- the page ----------------------------------------------------------------------------

const PAGE_WAIT = { timeout: 30_000 };

// Waits for the shell to be up (after a `goto` or a reload) and leaves the welcome card.
export async function shellReady(page) {
  await page.getByRole('button', { name: /🪵 Logs/ }).waitFor(PAGE_WAIT);
  const welcome = page.getByRole('button', { name: 'Just look around' });
  if (await welcome.isVisible()) await welcome.click();
}

// Shows the terminal workspace of the active startup.
export async function showWorkspace(page) {
  await page.getByRole('button', { name: /🔬 Terminal/ }).first().click();
}

// A new page of `context` on the program's terminal workspace, watched for problems.
export async function openWorkspacePage(context, app) {
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(app.url);
  await shellReady(page);
  await showWorkspace(page);
  return { page, problems };
}

// A pane's terminal text as the page holds it (every line, or the last `lastLines`).
export const paneScreen = (page, id, lastLines) =>
  page.evaluate(([pane, n]) => window.__plorinTerminals?.text(pane, n) ?? '', [id, lastLines]);

export async function waitForScreen(page, id, pattern, timeout = 30_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const text = await paneScreen(page, id);
    if (pattern.test(text)) return text;
    if (Date.now() > end) {
      // what reached the page, and what the pane's session holds, tell a lost screen from a
      // program that never printed
      const { bytes, held } = await page.evaluate(async (pane) => {
        const reply = await fetch('/ipc/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Plorin-Token': sessionStorage.getItem('plorin.ipcToken') ?? '' },
          body: JSON.stringify({ cmd: 'pane_capture_text', args: { id: pane } }),
        }).then((r) => r.json(), (e) => ({ err: String(e) }));
        return { bytes: window.__plorinTerminals?.stats(pane)?.bytes ?? null, held: reply.ok ?? `(${reply.err})` };
      }, id);
      assert.fail(`pane ${id} never showed ${pattern} (${bytes} characters of output came); it shows:\n${text}\nits session holds:\n${held}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits for the shell prompt, so typed keys reach a shell that reads them.
export const waitForPrompt = (page, id) => waitForScreen(page, id, /[$#>%]\s*$/m);

// The workspace's first pane, once its shell prompts: its id.
export async function firstPane(page) {
  await page.locator('.terminal-pane .xterm').first().waitFor(PAGE_WAIT);
  const id = await page.locator('.terminal-pane[data-pane-id]').first().getAttribute('data-pane-id');
  assert.ok(id, 'the first pane has an id');
  await waitForPrompt(page, id);
  return id;
}

// A new page of `context` on the program's terminal workspace, its first pane prompting; what
// the page reports as problems is gathered from the start.
export async function openPane(context, app) {
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(app.url);
  await shellReady(page);
  await showWorkspace(page);
  const id = await firstPane(page);
  return { page, id, problems };
}

// The workspace with nine panes in a 3 x 3 layout, each at its prompt (the page is loaded again
// to take the layout); answers their ids.
export async function ninePanes(page, app) {
  await page.goto(app.url);
  await shellReady(page);
  await showWorkspace(page);
  await page.locator('.terminal-pane .xterm').first().waitFor({ timeout: 30_000 });
  const ids = await page.evaluate(() => {
    const key = Object.keys(localStorage).find((k) => /^veskel\.pages\..+\.v1$/.test(k));
    const ids = Array.from({ length: 9 }, (_, i) => `pane-nine-${Date.now().toString(36)}-${i}`);
    const row = (a, b, c) => ({ direction: 'row', first: a, second: { direction: 'row', first: b, second: c }, splitPercentage: 33.3 });
    const col = (a, b, c) => ({ direction: 'column', first: a, second: { direction: 'column', first: b, second: c }, splitPercentage: 33.3 });
    localStorage.setItem(key, JSON.stringify({ pages: [col(row(ids[0], ids[1], ids[2]), row(ids[3], ids[4], ids[5]), row(ids[6], ids[7], ids[8]))], active: 0 }));
    return ids;
  });
  await page.reload();
  await shellReady(page);
  await showWorkspace(page);
  await page.waitForFunction(() => document.querySelectorAll('.terminal-pane .xterm').length === 9, null, { timeout: 30_000 });
  for (const id of ids) await waitForPrompt(page, id);
  return ids;
}

// Notes, from the next page load on, when each pane's output first asked the terminal for its
// secondary device attributes (ESC [ > c) and when the page's answer left for that pane.
// `queryDelays(page)` answers { pane: ms from query to answer } (NaN: no answer yet).
export async function watchTerminalQueries(page) {
  await page.addInitScript(() => {
    const seen = (window.__queries = { asked: {}, answered: {} });
    window.__plorinEventProbe = (name, e, at) => {
      if (name !== 'pty-output' || at !== 'in') return;
      const { id, data } = JSON.parse(e.data);
      if (data.includes('\x1b[>c')) seen.asked[id] ??= performance.now();
    };
    const fetch0 = window.fetch.bind(window);
    window.fetch = (url, init) => {
      try {
        const { cmd, args } = JSON.parse(typeof init?.body === 'string' ? init.body : '');
        if (cmd === 'pty_write' && args.input.startsWith('\x1b[>') && seen.asked[args.id] !== undefined) seen.answered[args.id] ??= performance.now();
      } catch {
        // not a command
      }
      return fetch0(url, init);
    };
  });
}

export const queryDelays = (page) =>
  page.evaluate(() => {
    const { asked, answered } = window.__queries;
    return Object.fromEntries(Object.keys(asked).map((id) => [id, (answered[id] ?? NaN) - asked[id]]));
  });

// At the left middle of the terminal: the name chip and the shell's floating launchers cover a
// small tile's right-hand corners.
export async function clickPane(page, id) {
  const b = await page.locator(`.terminal-pane[data-pane-id="${id}"] .terminal-host`).boundingBox();
  await page.mouse.click(b.x + 12, b.y + b.height / 2);
}

// Types a line into the pane and presses Enter.
export async function typeInto(page, id, text) {
  await clickPane(page, id);
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Polls `check` until it answers something truthy (which is returned), or fails naming `what`.
export async function until(check, what, timeout = 60_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// The owner's password in every flow's fresh HOME: the first unlock sets it through the
// dialog, as an owner does on a machine whose build carries no owner-tools digest.
export const OWNER_PASSWORD = 'e2e owner pass';

// Switches the owner tools on as a user does: Ctrl+Shift+9 opens the unlock dialog, the password
// is typed (twice, when none is set on this machine yet) and confirmed. Any language.
export async function unlockOwnerTools(page, password = OWNER_PASSWORD) {
  const dialog = page.locator('[role="dialog"]').filter({ has: page.locator('input[type="password"]') });
  await page.keyboard.press('Control+Shift+9');
  await dialog.first().waitFor({ timeout: 20_000 });
  const fields = dialog.first().locator('input[type="password"]');
  const count = await fields.count();
  for (let i = 0; i < count; i += 1) await fields.nth(i).fill(password);
  await dialog.first().locator('.dialog-actions button.primary').click();
  await dialog.first().waitFor({ state: 'detached', timeout: 20_000 });
  await until(() => page.evaluate(() => localStorage.getItem('veskel_engine_reveal') === '1'), 'the owner tools to be on');
}

// Creates a startup in the rail and grants it `folder` as a user does in the headless shell,
// which has no folder dialog: the rail menu's "Grant folder…" asks for the path. Answers the
// startup's id and the granted folder as the back end resolved it.
export async function newGrantedStartup(page, name, folder) {
  const rail = page.getByRole('complementary', { name: 'Startups' });
  await page.getByRole('button', { exact: true, name: '+ New' }).click();
  await page.getByPlaceholder('startup name').fill(name);
  await page.getByPlaceholder('startup name').press('Enter');
  await rail.getByText(name, { exact: true }).waitFor(PAGE_WAIT);
  await rail.getByText(name, { exact: true }).click({ button: 'right' });
  await page.getByRole('menuitem', { name: /Grant folder…/ }).click();
  const prompt = page.getByRole('dialog', { name: /type the folder's path/ });
  await prompt.getByLabel('/path/to/the/project').fill(folder);
  await prompt.getByRole('button', { name: 'OK' }).click();
  await prompt.waitFor({ state: 'detached', ...PAGE_WAIT });
  // The grant is stored once the back end has checked the path, which can be after the prompt
  // has closed.
  return until(
    () =>
      page.evaluate(() => {
        const startupId = localStorage.getItem('veskel.activeStartupId.v1');
        const s = JSON.parse(localStorage.getItem('veskel.startups.v1') ?? '[]').find((x) => x.id === startupId);
        return s?.grant?.canonicalPath ? { startupId, root: s.grant.canonicalPath } : null;
      }),
    `${name} to be granted ${folder}`,
    20_000,
  );
}

// ---- the stand-in agent programs ------------------------------------------------------------

const FAKE_AGENT = path.resolve(here, '../fixtures/agents/fake-agent-cli.mjs');

// Installs the stand-in agent (tests/fixtures/agents/fake-agent-cli.mjs) as `name` in HOME's
// ~/.local/bin, run by this test's own node (which the pane's PATH need not hold), with its
// replies in ~/.fake-agents/<name>.json. The back end finds the same file by its own lookup.
export function installFakeAgent(home, name, config) {
  const bin = path.join(home, '.local', 'bin');
  mkdirSync(bin, { recursive: true });
  const source = readFileSync(FAKE_AGENT, 'utf8').replace(/^#!.*/, `#!${process.execPath}`);
  writeFileSync(path.join(bin, name), source, { mode: 0o755 });
  mkdirSync(path.join(home, '.fake-agents'), { recursive: true });
  writeFileSync(fakeAgentFile(home, `${name}.json`), JSON.stringify(config));
}

// A file the stand-in agents write their calls, reads and runs to.
export const fakeAgentFile = (home, name) => path.join(home, '.fake-agents', name);

// The records of a JSON-lines file; none while it does not exist yet.
export function jsonLines(file) {
  try {
    return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

// An init script (`context.addInitScript(seedStartupStorage, seed)`): a page whose first load
// finds its startups already set up, in English and past the welcome card, the first one active.
// `seed`: one startup {id, grant?, pane?} (named "Alpha"), or a list of {id, name, emoji, grant?,
// pane?}; each `pane` is its startup's one page. Later loads of the tab keep what the page changed.
export function seedStartupStorage(seed) {
  if (sessionStorage.getItem('seeded')) return;
  sessionStorage.setItem('seeded', '1');
  const startups = Array.isArray(seed) ? seed : [{ name: 'Alpha', emoji: '🅰️', ...seed }];
  localStorage.clear();
  localStorage.setItem('veskel.onboarded.v1', '1');
  localStorage.setItem('veskel.lang', 'en');
  localStorage.setItem(
    'veskel.startups.v1',
    JSON.stringify(startups.map((s) => ({ id: s.id, name: s.name, emoji: s.emoji, createdAt: 1, ...(s.grant ? { grant: { requestedPath: s.grant, canonicalPath: s.grant, grantedAt: 1 } } : {}) }))),
  );
  localStorage.setItem('veskel.activeStartupId.v1', startups[0].id);
  for (const s of startups) if (s.pane) localStorage.setItem(`veskel.pages.${s.id}.v1`, JSON.stringify({ pages: [s.pane], active: 0 }));
}
