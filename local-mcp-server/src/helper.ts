// Runs `plorin-graph`, the back end's own graph code, for one tool call: an argument vector, the
// JSON arguments on stdin, one JSON answer on stdout, bounded in time and size.
import { spawn } from 'node:child_process';
import path from 'node:path';

export const HELPER_TIMEOUT_MS = 15_000;
export const HELPER_OUTPUT_CAP = 16 * 1024 * 1024;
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

export function runHelper(
  helper: string,
  graphDir: string,
  tool: string,
  args: unknown,
  timeoutMs = HELPER_TIMEOUT_MS,
): Promise<HelperAnswer> {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (a: HelperAnswer) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(a);
    };
    // Its own process group, so a time-out ends whatever it started as well.
    const child = spawn(helper, ['--graph-dir', graphDir, tool], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: helperEnv(),
      detached: true,
    });
    const kill = () => {
      try {
        if (child.pid !== undefined) process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    };
    const out: Buffer[] = [];
    let outBytes = 0;
    let err = '';
    const timer = setTimeout(() => {
      kill();
      finish({ ok: false, error: `the graph helper did not answer within ${timeoutMs / 1000} s` });
    }, timeoutMs);
    child.on('error', (e: NodeJS.ErrnoException) => {
      finish({
        ok: false,
        error: e.code === 'ENOENT' ? `the graph helper is missing: ${helper}` : `the graph helper could not start: ${e.message}`,
      });
    });
    child.stdout.on('data', (chunk: Buffer) => {
      outBytes += chunk.length;
      if (outBytes > HELPER_OUTPUT_CAP) {
        kill();
        finish({ ok: false, error: `the graph helper's answer exceeded ${HELPER_OUTPUT_CAP} bytes` });
        return;
      }
      out.push(chunk);
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk: string) => {
      if (err.length < STDERR_CAP) err += chunk.slice(0, STDERR_CAP - err.length);
    });
    // A helper that exits before reading its input must not take the server down with EPIPE.
    child.stdin.on('error', () => {});
    child.stdin.end(JSON.stringify(args ?? {}));
    child.on('close', (code, signal) => {
      if (code !== 0) {
        const why = signal ? `signal ${signal}` : `exit ${code}`;
        const first = err.split('\n').find((l) => l.trim() !== '') ?? '';
        finish({ ok: false, error: `the graph helper failed (${why})${first ? `: ${first.trim()}` : ''}` });
        return;
      }
      let answer: unknown;
      try {
        answer = JSON.parse(Buffer.concat(out).toString('utf8'));
      } catch {
        finish({ ok: false, error: 'the graph helper answered no JSON' });
        return;
      }
      const a = answer as { ok?: unknown; error?: unknown } | null;
      if (a && typeof a === 'object' && 'ok' in a) finish({ ok: true, value: a.ok });
      else if (a && typeof a === 'object' && typeof a.error === 'string') finish({ ok: false, error: a.error });
      else finish({ ok: false, error: 'the graph helper answered an unknown shape' });
    });
  });
}
