// The real front end in headless Chromium against `plorin --headless`: the embedded page loads
// under its content security policy, talks to the back end over the headless transport and
// shows the runtime log.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/   (from frontend/)

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendDir = path.resolve(here, '../../frontend');
// playwright-core is installed with the front end, not next to this file.
const { chromium } = createRequire(path.join(frontendDir, 'package.json'))('playwright-core');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const START_TIMEOUT_MS = 30_000;
const STOP_TIMEOUT_MS = 10_000;

let home;
let child;
let childOutput = '';
let browser;
let url;

// Resolves with the PLORIN_URL the program prints once it accepts connections.
function waitForUrl(proc) {
  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(
      () => reject(new Error(`no PLORIN_URL line within ${START_TIMEOUT_MS} ms\n${childOutput}`)),
      START_TIMEOUT_MS,
    );
    proc.stdout.on('data', (chunk) => {
      stdout += chunk;
      childOutput += chunk;
      const match = /^PLORIN_URL=(\S+)$/m.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    proc.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`plorin exited early (code ${code}, signal ${signal})\n${childOutput}`));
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

before(async () => {
  const binary = process.env.PLORIN_BINARY;
  assert.ok(binary, 'PLORIN_BINARY must name the plorin executable');
  home = mkdtempSync(path.join(os.tmpdir(), 'plorin-e2e-'));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });

  child = spawn(binary, ['--headless', '--port', '0'], {
    // An empty resource folder: no companion AI-brain service is started for the test.
    env: { ...process.env, ...dirs, PLORIN_RESOURCE_DIR: path.join(home, 'no-resources') },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // its own process group, so stopChild reaches everything it starts
  });
  // Should the runner end this process before `after` runs, the program still goes with it.
  process.once('exit', () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    childOutput += chunk;
  });
  url = await waitForUrl(child);

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});

after(async () => {
  try {
    await browser?.close();
  } finally {
    await stopChild(child);
    if (home) rmSync(home, { recursive: true, force: true });
  }
});

test('the page shows the runtime log over the headless transport', async () => {
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/);
  const token = new URL(url).searchParams.get('token');

  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const problems = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('response', (res) => {
      if (res.status() >= 400) problems.push(`HTTP ${res.status()} for ${res.url()}`);
    });

    const response = await page.goto(url);
    assert.ok(response, 'no response for the page');
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-type'] ?? '', /^text\/html/);
    assert.match(response.headers()['content-security-policy'] ?? '', /script-src 'self'/);
    assert.equal(await page.title(), 'Plorin');

    const startLine = page.getByTestId('log-line').filter({ hasText: 'VeskelAI starting' });
    await startLine.first().waitFor({ timeout: 15_000 });

    // The token left the address bar but stays for this tab, so a reload still works.
    const shown = new URL(page.url());
    assert.equal(shown.searchParams.has('token'), false, `token still in ${page.url()}`);
    assert.equal(shown.pathname, '/');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('plorin.ipcToken')), token);

    await page.reload();
    await startLine.first().waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: '↻ Refresh' }).click();
    await startLine.first().waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole('alert').count(), 0, 'the panel shows an error');

    // A route inside the page is served the page too.
    const route = new URL('/work/items?tab=1', url).href;
    const routed = await page.goto(route);
    assert.equal(routed?.status(), 200);
    await startLine.first().waitFor({ timeout: 15_000 });

    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
