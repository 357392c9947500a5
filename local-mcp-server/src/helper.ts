// `plorin-graph`, the back end's own graph code, kept running while the server is used: started with
// an argument vector (`--graph-dir DIR --serve`), one JSON request a line on its stdin and one
// JSON answer a line on its stdout, each call bounded in time and size. It keeps the store and
// its search index between calls, so a call costs what it matches, not a cold read of the graph.
//
// Calls go one at a time. A helper that dies, hangs or floods is ended (its whole process group)
// and the next call starts a new one; so is one left idle for HELPER_IDLE_MS. It also ends with the server: its input closes when this
// process exits however it exits, and an orderly exit kills it first.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import type { Socket } from 'node:net';
import path from 'node:path';

export const HELPER_TIMEOUT_MS = 15_000;
export const HELPER_OUTPUT_CAP = 16 * 1024 * 1024;
// A helper holds the graph's search index in memory (about the file's size); one left idle this
// long is ended, and the next call starts a new one (which reads the graph cold). Each agent session has its own server.
export const HELPER_IDLE_MS = 10 * 60_000;
const STDERR_CAP = 4096;

export type HelperAnswer = { ok: true; value: unknown } | { ok: false; error: string };

// <prefix>/share/plorin/local-mcp-server/dist/src/ → <prefix>/bin/plorin-graph, in the build
// tree as in an installation.
export function helperPath(scriptDir: string): string {
  return path.resolve(scriptDir, '../../../../../bin/plorin-graph');
}

// The helper needs no credential an agent's environment may hold: HOME (for redacting home-folder
// paths), the search path, and a test build's sanitizer settings.
function helperEnv(): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { LANG: 'C.UTF-8' };
  for (const key of ['PATH', 'HOME', 'TMPDIR', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS'])
    if (process.env[key] !== undefined) env[key] = process.env[key];
  return env;
}

// The answer line's shape: {"id": n, "ok": <answer>} or {"id": n, "error": "<text>"}. Parsed once:
// an answer can be megabytes.
function decode(line: string): { id: unknown; answer: HelperAnswer } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(line);
  } catch {
    return { id: undefined, answer: { ok: false, error: 'the graph helper answered no JSON' } };
  }
  type Line = { id?: unknown; ok?: unknown; error?: unknown };
  const a = (parsed && typeof parsed === 'object' ? parsed : {}) as Line;
  if ('ok' in a) return { id: a.id, answer: { ok: true, value: a.ok } };
  if (typeof a.error === 'string') return { id: a.id, answer: { ok: false, error: a.error } };
  return { id: a.id, answer: { ok: false, error: 'the graph helper answered an unknown shape' } };
}

interface Pending {
  id: number;
  finish: (a: HelperAnswer) => void;
  timer: NodeJS.Timeout;
}

class Running {
  out: Buffer[] = [];
  outBytes = 0;
  err = '';
  pending: Pending | null = null;
  exited = false;
  reaped = false;
  constructor(readonly child: ChildProcessWithoutNullStreams) {}
}

export class GraphHelper {
  private running: Running | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private nextId = 1;
  private inFlight = 0;
  private idleTimer: NodeJS.Timeout | null = null;

  constructor(
    private readonly helper: string,
    private readonly graphDir: string,
    private readonly timeoutMs = HELPER_TIMEOUT_MS,
    private readonly idleMs = HELPER_IDLE_MS,
  ) {
    process.once('exit', () => this.stop());
  }

  // Starts the helper now, so it has read and indexed the graph before the first call.
  warm(): void {
    if (!this.running) this.start();
    this.armIdle();
  }

  call(tool: string, args: unknown): Promise<HelperAnswer> {
    this.inFlight += 1;
    this.disarmIdle();
    const turn = this.queue.then(() => this.send(tool, args));
    this.queue = turn.catch(() => undefined);
    return turn.finally(() => {
      this.inFlight -= 1;
      if (this.inFlight === 0) this.armIdle();
    });
  }

  private armIdle(): void {
    this.disarmIdle();
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      if (this.inFlight === 0) this.stop();
    }, this.idleMs);
    this.idleTimer.unref();
  }

  private disarmIdle(): void {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  stop(): void {
    const r = this.running;
    this.running = null;
    if (r) this.kill(r);
  }

  private start(): Running {
    // Its own process group, so ending it ends whatever it started as well.
    const child = spawn(this.helper, ['--graph-dir', this.graphDir, '--serve'], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: helperEnv(),
      detached: true,
    });
    const r = new Running(child);
    this.running = r;
    // An idle helper does not keep the server alive: when the client closes its end, the server
    // exits as before and its exit handler ends the helper. A call in flight holds its timer.
    child.unref();
    for (const stream of [child.stdin, child.stdout, child.stderr]) (stream as unknown as Socket).unref();
    child.on('error', (e: NodeJS.ErrnoException) => {
      this.fail(
        r,
        e.code === 'ENOENT'
          ? `the graph helper is missing: ${this.helper}`
          : `the graph helper could not start: ${e.message}`,
      );
    });
    child.stdout.on('data', (chunk: Buffer) => this.read(r, chunk));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk: string) => {
      if (r.err.length < STDERR_CAP) r.err += chunk.slice(0, STDERR_CAP - r.err.length);
    });
    // A helper that ends before reading its input must not take the server down with EPIPE.
    child.stdin.on('error', () => {});
    // After both streams ended, so an answer written just before the end is still read.
    child.on('close', (code, signal) => {
      r.reaped = true;
      const why = signal ? `signal ${signal}` : `exit ${code}`;
      const first = r.err.split('\n').find((l) => l.trim() !== '') ?? '';
      this.fail(r, `the graph helper failed (${why})${first ? `: ${first.trim()}` : ''}`);
    });
    return r;
  }

  private send(tool: string, args: unknown): Promise<HelperAnswer> {
    const running = this.running && !this.running.exited ? this.running : this.start();
    return new Promise((resolve) => {
      const id = this.nextId++;
      const timer = setTimeout(() => {
        this.fail(running, `the graph helper did not answer within ${this.timeoutMs / 1000} s`);
      }, this.timeoutMs);
      running.pending = { id, finish: resolve, timer };
      if (running.exited) {
        // It ended (or failed to start) before this call could be written.
        this.fail(running, 'the graph helper is not running');
        return;
      }
      running.child.stdin.write(JSON.stringify({ id, tool, args: args ?? {} }) + '\n');
    });
  }

  private read(r: Running, chunk: Buffer): void {
    let start = 0;
    for (let nl = chunk.indexOf(10); nl !== -1; nl = chunk.indexOf(10, start)) {
      r.out.push(chunk.subarray(start, nl));
      const line = Buffer.concat(r.out).toString('utf8');
      r.out = [];
      r.outBytes = 0;
      start = nl + 1;
      this.answer(r, line);
    }
    if (start < chunk.length) {
      r.out.push(chunk.subarray(start));
      r.outBytes += chunk.length - start;
      if (r.outBytes > HELPER_OUTPUT_CAP)
        this.fail(r, `the graph helper's answer exceeded ${HELPER_OUTPUT_CAP} bytes`);
    }
  }

  private answer(r: Running, line: string): void {
    const p = r.pending;
    // An answer to no call in flight (one that timed out was ended with its helper) is dropped.
    if (!p) return;
    const { id, answer } = decode(line);
    if (id !== p.id) return;
    r.pending = null;
    clearTimeout(p.timer);
    p.finish(answer);
  }

  // Ends this helper: the call in flight gets `error`, the next call starts a new helper.
  private fail(r: Running, error: string): void {
    r.exited = true;
    if (this.running === r) this.running = null;
    this.kill(r);
    const p = r.pending;
    r.pending = null;
    if (p) {
      clearTimeout(p.timer);
      p.finish({ ok: false, error });
    }
  }

  private kill(r: Running): void {
    const pid = r.child.pid;
    if (pid === undefined || r.reaped) return;
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}
