// A whole mission on an ordinary Python repository through the panel on the Release
// `plorin --headless`: the browser flow of tests/e2e/missions_any_repo.test.mjs (request drafted
// and saved, worktree created, the worker's commit and result document, result read, worker
// marked ready, the proposed verification script written, committed and run, State Doctor, the
// decision and the guarded merge), run RUNS times; the figure is the time from the click on
// "Save Controlled Run" to the merge's receipt, which the flow prints.
//
//   cd frontend && PLORIN_BINARY=../build/release/bin/plorin node ../bench/mission_flow.mjs
//   RUNS=7 …   (default 5)

import { spawnSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';

process.env.PLORIN_BINARY ??= path.resolve('../build/release/bin/plorin');
const RUNS = Number(process.env.RUNS ?? 5);
const flow = path.resolve('../tests/e2e/missions_any_repo.test.mjs');
const times = [];
for (let run = 0; run < RUNS; run += 1) {
  const r = spawnSync(process.execPath, ['--test', '--test-name-pattern', 'ordinary Python', flow], { encoding: 'utf8' });
  const found = /python: Save Controlled Run to merged in (\d+) ms/.exec(r.stdout);
  if (r.status !== 0 || !found) throw new Error(`flow failed:\n${r.stdout.slice(-3000)}\n${r.stderr.slice(-2000)}`);
  times.push(Number(found[1]));
  console.log(`run ${run + 1}: ${found[1]} ms`);
}
const sorted = [...times].sort((a, b) => a - b);
const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
console.log('');
console.log(`Save Controlled Run to merged (includes the flow's own clicks and the worker's git and python3 runs): median ${median} ms, max ${sorted[sorted.length - 1]} ms over ${RUNS}`);
console.log(`load average ${os.loadavg()[0].toFixed(1)}`);
