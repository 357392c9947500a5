// The hosted-database stand-in for browser flows (tests/support/cloud_standin/standin.py: a real
// PostgreSQL behind a small REST and token layer on loopback), and its test controls.
//
//   const cloud = await startCloudStandin({ users: [{ email, password }] });
//   const app = await startPlorin({ binary: process.env.PLORIN_CLOUD_BINARY, env: cloud.plorinEnv() });
//   …
//   assert.equal((await cloud.requests()).length, 0);
//   await cloud.stop();
//
// `plorinEnv({ sync, owners, webAppUrl })` is the environment of `plorin-cloud-test` (the switch on
// unless `sync: false`); the ordinary `plorin` ignores it, which is how the "off" case is run.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(here, '../support/cloud_standin/standin.py');
// initdb and a first start of PostgreSQL on two loaded cores.
const START_TIMEOUT_MS = 120_000;
const STOP_TIMEOUT_MS = 30_000;
export const CLOUD_KEY = 'standin-anon-key';

// Starts the stand-in; answers its URL, key, controls and `stop()`. `users`: [{email, password,
// id?}] made before it answers; `expiresIn`: seconds of the access tokens it issues.
export async function startCloudStandin({ users = [], expiresIn, key = CLOUD_KEY } = {}) {
  const args = [SCRIPT, '--key', key];
  for (const u of users) args.push('--user', [u.email, u.password, ...(u.id ? [u.id] : [])].join(':'));
  if (expiresIn !== undefined) args.push('--expires-in', String(expiresIn));
  // Debian's Python, which has the PostgreSQL driver (python3-psycopg2).
  const child = spawn('/usr/bin/python3', args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // its own process group: stop() reaches PostgreSQL too
  });
  const killOnExit = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  process.once('exit', killOnExit);
  let log = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    log += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let url;
  try {
    url = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`no CLOUD_URL line within ${START_TIMEOUT_MS} ms\n${log}`)),
        START_TIMEOUT_MS);
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /^CLOUD_URL=(\S+)$/m.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`the cloud stand-in exited early (code ${code}, signal ${signal})\n${log}`));
      });
    });
  } catch (e) {
    await stop();
    throw e;
  }

  async function stop() {
    process.removeListener('exit', killOnExit);
    if (child.exitCode !== null || child.signalCode !== null) return;
    const signalGroup = (sig) => {
      try {
        process.kill(-child.pid, sig);
      } catch {
        // already gone
      }
    };
    // TERM to the script alone: it stops PostgreSQL and removes its folder itself.
    try {
      process.kill(child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    const timer = setTimeout(() => signalGroup('SIGKILL'), STOP_TIMEOUT_MS);
    await exited;
    clearTimeout(timer);
    signalGroup('SIGKILL'); // anything left in the group
  }

  async function control(method, route, body) {
    const res = await fetch(`${url}/__control/${route}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const value = text ? JSON.parse(text) : null;
    assert.ok(res.ok, `cloud stand-in ${method} /__control/${route}: ${res.status} ${text}`);
    return value;
  }

  return {
    url,
    key,
    output: () => log,
    stop,
    // The environment of `plorin-cloud-test` pointed at this stand-in.
    plorinEnv({ sync = true, owners = '', webAppUrl = '' } = {}) {
      return {
        PLORIN_TEST_CLOUD_SYNC: sync ? '1' : '0',
        PLORIN_TEST_CLOUD_URL: url,
        PLORIN_TEST_CLOUD_KEY: key,
        PLORIN_TEST_OWNER_EMAILS: owners,
        PLORIN_TEST_WEB_APP_URL: webAppUrl,
      };
    },
    addUser: (email, password, id) => control('POST', 'users', { email, password, ...(id ? { id } : {}) }),
    setExpiresIn: (seconds) => control('POST', 'expires', { seconds }),
    // The table's next `times` writes (all of them when omitted) answer `status`.
    failWrites: (table, status, { times, method } = {}) =>
      control('POST', 'fail', { table, status, ...(times ? { times } : {}), ...(method ? { method } : {}) }),
    release: (table) => control('POST', 'release', table ? { table } : {}),
    // The user's refresh tokens (unless `refresh: false`) and, with `access`, its access tokens.
    revoke: (email, { refresh = true, access = false } = {}) => control('POST', 'revoke', { email, refresh, access }),
    // The user's live tokens, to check none of them shows anywhere.
    tokens: (email) => control('GET', `tokens?email=${encodeURIComponent(email)}`),
    // [{method, path, query, apikey, bearer: "key" | "access" | "unknown" | null, prefer, status}]
    requests: () => control('GET', 'requests'),
    clearRequests: () => control('DELETE', 'requests'),
    // Runs SQL as the database owner: {rows} for a query, {rowcount} otherwise.
    sql: (text, params) => control('POST', 'sql', { sql: text, ...(params ? { params } : {}) }),
    rows: async (text, params) => (await control('POST', 'sql', { sql: text, ...(params ? { params } : {}) })).rows,
    reset: () => control('POST', 'reset', {}),
  };
}

// ---- the cloud panel, as a user reaches it ----------------------------------------------------

const PANEL_WAIT = { timeout: 30_000 };

export const cloudPanel = (page) => page.getByRole('dialog', { name: 'Cloud sync' });
export const connectButton = (page) => page.getByRole('button', { name: '☁ Connect cloud', exact: true });
export const accountButton = (page, email) => page.getByRole('button', { name: `☁ ${email} · On`, exact: true });

// "☁ Connect cloud" (unless the panel is open already, as it stays after a sign-out), the panel's
// fields and "Sign in"; answers once the corner names the account.
export async function signInThroughPanel(page, email, password) {
  const panel = cloudPanel(page);
  await connectButton(page).waitFor(PANEL_WAIT);
  if ((await connectButton(page).getAttribute('aria-expanded')) !== 'true') await connectButton(page).click();
  await panel.getByLabel('Email').fill(email);
  await panel.getByLabel('Password').fill(password);
  await panel.getByRole('button', { name: 'Sign in', exact: true }).click();
  await accountButton(page, email).waitFor(PANEL_WAIT);
  await panel.waitFor({ state: 'detached', ...PANEL_WAIT });
}

// The last run's status text, as the corner button's title shows it without opening the panel.
export const syncStatus = (page, email) => accountButton(page, email).getAttribute('title');
