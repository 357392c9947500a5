// The outside peers of the source-screen browser tests, each on a free loopback port in a temp
// folder of its own: dovecot (IMAP over implicit TLS), the aiosmtpd recorder (SMTP over implicit
// TLS), the `plorin-stand-in` program for online APIs, and a private D-Bus session with an
// unlocked gnome-keyring so the program's vault is a real Secret Service.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SMTP_PEER = path.resolve(here, '../support/mail/smtp_peer.py');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, what, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`${what} did not start listening on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A child in its own process group, ended with TERM (then KILL) to the group.
function startChild(argv, options = {}) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'], detached: true, ...options });
  const log = { text: '' };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (c) => (log.text += c));
  child.stderr.on('data', (c) => (log.text += c));
  const killOnExit = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  };
  process.once('exit', killOnExit);
  return {
    child,
    log,
    async stop() {
      process.removeListener('exit', killOnExit);
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once('exit', r));
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        return;
      }
      const timer = setTimeout(killOnExit, 5_000);
      await exited;
      clearTimeout(timer);
      killOnExit();
    },
  };
}

function certificate(dir, name) {
  mkdirSync(dir, { recursive: true });
  const cert = path.join(dir, `${name}.pem`);
  const key = path.join(dir, `${name}.key`);
  const r = spawnSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', key,
    '-out', cert, '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
  ], { stdio: 'pipe', timeout: 30_000 });
  assert.equal(r.status, 0, `openssl req failed: ${r.stderr}`);
  return { cert, key };
}

// dovecot with one user; `add(n, bytes)` drops a message into the inbox.
export async function startDovecot(user, password) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'plorin-dovecot-'));
  chmodSync(root, 0o755);
  const tls = certificate(path.join(root, 'tls'), 'server');
  for (const d of ['Maildir/new', 'Maildir/cur', 'Maildir/tmp', 'run', 'state']) mkdirSync(path.join(root, d), { recursive: true });
  const asRoot = process.getuid() === 0;
  // as root, mail is served as "nobody"
  const uid = asRoot ? 65534 : process.getuid();
  const gid = asRoot ? 65534 : process.getgid();
  const chownTree = (dir) => {
    chownSync(dir, uid, gid);
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) chownTree(p);
      else chownSync(p, uid, gid);
    }
  };
  if (asRoot) chownTree(path.join(root, 'Maildir'));
  writeFileSync(path.join(root, 'passwd'), `${user}:{PLAIN}${password}\n`);
  const port = await freePort();
  const me = os.userInfo().username;
  const users = asRoot ? '' : `default_internal_user = ${me}\ndefault_login_user = ${me}\n`;
  writeFileSync(
    path.join(root, 'dovecot.conf'),
    `base_dir = ${root}/run\nstate_dir = ${root}/state\nlog_path = ${root}/dovecot.log\ninfo_log_path = ${root}/dovecot.log\n` +
      `protocols = imap\nlisten = 127.0.0.1\nssl = required\nssl_cert = <${tls.cert}\nssl_key = <${tls.key}\n` +
      `auth_mechanisms = plain login\nfirst_valid_uid = 1\nmail_location = maildir:${root}/Maildir\n${users}` +
      `passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u ${root}/passwd\n}\n` +
      `userdb {\n  driver = static\n  args = uid=${uid} gid=${gid} home=${root}/Maildir\n}\n` +
      `service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n    port = ${port}\n    ssl = yes\n  }\n}\n` +
      `service anvil {\n  chroot =\n}\n`,
  );
  const proc = startChild(['/usr/sbin/dovecot', '-F', '-c', path.join(root, 'dovecot.conf')]);
  await waitForPort(port, 'dovecot');
  return {
    port,
    ca: tls.cert,
    add(n, bytes) {
      const p = path.join(root, 'Maildir', 'new', `${1700000000 + n}.M${n}P1.plorin-test`);
      writeFileSync(p, bytes);
      if (asRoot) chownSync(p, uid, gid);
    },
    async stop() {
      await proc.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The SMTP recorder; `entries(event)` reads what it recorded ("auth" or "data").
export async function startSmtp(user, password) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'plorin-smtp-'));
  const tls = certificate(path.join(dir, 'tls'), 'smtp');
  const port = await freePort();
  const record = path.join(dir, 'record.jsonl');
  const proc = startChild(['/usr/bin/python3', SMTP_PEER, '--port', String(port), '--cert', tls.cert, '--key', tls.key,
    '--user', user, '--password', password, '--record', record]);
  await waitForPort(port, 'the SMTP peer');
  return {
    port,
    ca: tls.cert,
    entries(event) {
      if (!existsSync(record)) return [];
      return readFileSync(record, 'utf8')
        .split('\n')
        .filter((l) => l.trim() !== '')
        .map((l) => JSON.parse(l))
        .filter((e) => e.event === event);
    },
    async stop() {
      await proc.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// `plorin-stand-in` with the given routes; `requests()` answers what it received.
export async function startStandIn(routes) {
  const binary = process.env.PLORIN_STAND_IN;
  assert.ok(binary, 'PLORIN_STAND_IN must name the plorin-stand-in executable');
  const dir = mkdtempSync(path.join(os.tmpdir(), 'plorin-standin-'));
  const file = path.join(dir, 'routes.json');
  writeFileSync(file, JSON.stringify({ routes }));
  const proc = startChild([binary, '--routes', file]);
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no STAND_IN_URL line\n${proc.log.text}`)), 15_000);
    proc.child.stdout.on('data', () => {
      const m = /^STAND_IN_URL=(\S+)$/m.exec(proc.log.text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return {
    url,
    async requests() {
      const res = await fetch(`${url}/__stand_in/requests`);
      return res.json();
    },
    async stop() {
      await proc.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A private session bus with gnome-keyring unlocked on it; answers the bus address to give the
// program as DBUS_SESSION_BUS_ADDRESS. The keyring lives in a folder of its own.
export async function startKeyringSession() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'plorin-keyring-'));
  const run = path.join(home, 'run');
  mkdirSync(run, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: run };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const proc = startChild(
    ['dbus-run-session', '--', 'sh', '-c',
      'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; echo "BUS=$DBUS_SESSION_BUS_ADDRESS"; exec sleep 100000'],
    { env },
  );
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no session bus\n${proc.log.text}`)), 20_000);
    proc.child.stdout.on('data', () => {
      const m = /^BUS=(\S+)$/m.exec(proc.log.text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return {
    address,
    async stop() {
      await proc.stop();
      // the bus may have started the document portal, whose mount outlives the bus briefly
      const doc = path.join(run, 'doc');
      for (let i = 0; i < 50; i++) {
        spawnSync('fusermount', ['-u', '-z', doc], { stdio: 'ignore' });
        try {
          rmSync(home, { recursive: true, force: true });
          return;
        } catch {
          await new Promise((r) => setTimeout(r, 100));
        }
      }
    },
  };
}

// An opener that plays the browser: it logs its argument and follows a URL's redirects to the
// program's loopback listener.
export function writeOpener(dir) {
  mkdirSync(dir, { recursive: true });
  const script = path.join(dir, 'opener.sh');
  writeFileSync(
    script,
    `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(dir, 'opened.log')}'\ncase "$1" in http*) exec curl -s -L --max-time 30 -o /dev/null "$1";; esac\n`,
  );
  chmodSync(script, 0o755);
  return script;
}

export async function until(what, probe, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Screenshots of what is open, in English and in Korean. The language button sits behind the
// dialog's backdrop, so it gets its click directly (a pointer click would close the dialog).
export async function shoot(page, name) {
  const shots = process.env.PLORIN_SHOTS;
  if (!shots) return;
  const lang = () => page.evaluate(() => localStorage.getItem('veskel.lang') ?? 'en');
  const toggle = async () => page.getByRole('button', { name: `🌐 ${(await lang()).toUpperCase()}` }).dispatchEvent('click');
  await page.screenshot({ path: path.join(shots, `sources-${name}-${await lang()}.png`) });
  await toggle();
  await page.screenshot({ path: path.join(shots, `sources-${name}-${await lang()}.png`) });
  await toggle();
}

