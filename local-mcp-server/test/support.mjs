// What the server tests share: the built entry, a graph folder laid out by hand, and a
// client that speaks MCP over stdio to the server started as the agents start it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// The bundled entry inside a build tree (<build>/share/plorin/local-mcp-server/dist/src/index.js),
// whose <build>/bin holds plorin-graph.
export function serverEntry() {
  const entry = process.env.MCP_SERVER_ENTRY;
  assert.ok(entry, 'MCP_SERVER_ENTRY must name the built server entry');
  return entry;
}

// The node options the agents' configurations start the server with, before its script (the
// application writes them; the app test checks it does).
export const NODE_OPTIONS = ['--lite-mode', '--no-expose-wasm'];

export function tempDir(prefix) {
  return mkdtempSync(path.join(os.tmpdir(), prefix));
}

export const T0 = '2026-03-01T09:00:00Z';

// A node as other writers of the graph folder store it.
export function node(startup, id, type, title, extra = {}) {
  return {
    schema_version: 1,
    node_id: `${startup}/${id}`,
    startup_id: startup,
    node_type: type,
    title,
    provenance: 'confirmed',
    created_at: T0,
    ...extra,
  };
}

export function writeLines(file, records) {
  writeFileSync(file, records.map((r) => (typeof r === 'string' ? r : JSON.stringify(r))).join('\n') + '\n');
}

// Lays out <dir>/<startup>.jsonl and <dir>/edges/<startup>.jsonl.
export function graphFolder(files, edges = {}) {
  const dir = tempDir('plorin-mcp-graph-');
  mkdirSync(path.join(dir, 'edges'), { recursive: true });
  for (const [startup, records] of Object.entries(files)) writeLines(path.join(dir, `${startup}.jsonl`), records);
  for (const [startup, records] of Object.entries(edges)) writeLines(path.join(dir, 'edges', `${startup}.jsonl`), records);
  return dir;
}

// The two variables the agents' configuration sets; null leaves one out.
export function serverEnv(graphDir, mode = 'jsonl') {
  const env = { PATH: process.env.PATH, HOME: process.env.HOME ?? '' };
  if (mode !== null) env.TOLVANE_LOCAL_MCP_MODE = mode;
  if (graphDir !== null) env.TOLVANE_LOCAL_MCP_GRAPH_DIR = graphDir;
  return env;
}

// An SDK client over a spawned server; `stderr` collects what the server wrote there.
export async function connect({ command = process.execPath, args = [...NODE_OPTIONS, serverEntry()], env }) {
  const transport = new StdioClientTransport({ command, args, env, stderr: 'pipe' });
  const log = { stderr: '' };
  transport.stderr?.on('data', (chunk) => {
    log.stderr += chunk;
  });
  const client = new Client({ name: 'plorin-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, log, pid: transport.pid, close: () => client.close() };
}

// The JSON a tool answered, or the text of its error result.
export async function call(client, name, args) {
  const r = await client.callTool({ name, arguments: args });
  const text = r.content?.[0]?.text ?? '';
  if (r.isError) return { error: text };
  return { ok: JSON.parse(text) };
}

// Runs the server, writes `lines` to its stdin one request at a time (notifications at once),
// ends the input after the last, and answers its exit code and both streams once it exits.
export function runRaw(env, lines, { entry = serverEntry() } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [...NODE_OPTIONS, entry], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    const pending = [...lines];
    let requests = 0;
    let ended = false;
    const feed = () => {
      while (!ended) {
        const next = pending.shift();
        if (next === undefined) {
          ended = true;
          child.stdin.end();
          return;
        }
        child.stdin.write(JSON.stringify(next) + '\n');
        if (next.id !== undefined) {
          requests += 1;
          return;
        }
      }
    };
    child.stdout.on('data', (c) => {
      stdout += c;
      if (stdout.split('\n').length - 1 >= requests) feed();
    });
    child.stderr.on('data', (c) => {
      stderr += c;
    });
    child.stdin.on('error', () => {});
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    feed();
  });
}

// The plorin-graph beside the built entry (<build>/bin).
export function helperBinary() {
  return path.resolve(path.dirname(serverEntry()), '../../../../../bin/plorin-graph');
}

// One call of the one-shot helper: the tool's answer as {ok} or {error}.
export function oneShot(graphDir, tool, args) {
  const r = spawnSync(helperBinary(), ['--graph-dir', graphDir, tool], {
    input: JSON.stringify(args),
    encoding: 'utf8',
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '', ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' },
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The process ids of a process's children (Linux).
export function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code !== 'ESRCH';
  }
}

// Polls `check` until it holds or `ms` pass; answers whether it held. The bound is generous: the
// processes it waits on run beside the whole suite on two cores.
export async function eventually(check, ms = 60_000) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return check();
}
