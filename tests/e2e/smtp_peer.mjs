// The mail tests' SMTP server (tests/support/mail/smtp_peer.py) for the browser flows: implicit
// TLS on a loopback port with a throw-away certificate, every accepted message recorded as a JSON
// line. `env` holds the settings that point the program at it.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/mail/smtp_peer.py');

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

async function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

export async function startSmtpPeer(dir, { user = 'me@x.example', password = 'abcdefghijklmnop' } = {}) {
  mkdirSync(dir, { recursive: true });
  const cert = path.join(dir, 'smtp.pem');
  const key = path.join(dir, 'smtp.key');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'],
  { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`openssl req failed: ${made.stderr}`);
  const record = path.join(dir, 'smtp.jsonl');
  const port = await freePort();
  const child = spawn('/usr/bin/python3', [script, '--port', String(port), '--cert', cert, '--key', key,
    '--user', user, '--password', password, '--record', record], { stdio: ['ignore', 'ignore', 'inherit'] });
  const deadline = Date.now() + 20_000;
  while (!(await accepts(port))) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error('the SMTP peer did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    env: { GMAIL_ADDRESS: user, GMAIL_APP_PASSWORD: password, SMTP_HOST: '127.0.0.1',
      PLORIN_SMTP_PORT: String(port), PLORIN_SMTP_CA_FILE: cert },
    entries(event) {
      if (!existsSync(record)) return [];
      return readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === event);
    },
    stop() { child.kill('SIGTERM'); },
  };
}
