// Measures one pass of the parallel-missions models (parsed results with their cards, evidence,
// verification plans and completion gate reports, the worker triage and the expected results)
// over a scan of 12 workers whose result documents are adversarial lines: long runs of blanks,
// backquotes, "#", "-", brackets and unclosed fences. It prints the time beside a bare split of
// the same texts into lines, at 128 KiB per document and at twice that; the models' time must
// not more than double when the documents double.
//
//   node --expose-gc scripts/measure-missions.mjs [--reverse]

import { build } from 'esbuild';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const entry = `
export { parseScanResults } from './src/missions/parsedResults';
export { triageWorkers } from './src/missions/panelModel';
export { expectedResults } from './src/missions/dispatch';
`;
const bundled = await build({
  stdin: { contents: entry, resolveDir: path.resolve(here, '..'), loader: 'ts' },
  bundle: true,
  format: 'esm',
  platform: 'node',
  write: false,
});
const dir = mkdtempSync(path.join(os.tmpdir(), 'measure-missions-'));
const file = path.join(dir, 'models.mjs');
writeFileSync(file, bundled.outputFiles[0].text);
const models = await import(pathToFileURL(file).href);
rmSync(dir, { recursive: true, force: true });

const WORKERS = 12;
const RUNS = ['          ', '``````````', '##########', '----------', '[[[[[[[[[[', 'aaaaaaaaaa', '- `pnpm lint', 'no no no  '];

/** A document of about `size` bytes: sections whose items and lines are long adversarial runs. */
function adversarialDoc(id, size) {
  const parts = [`# ${id.toUpperCase()} Result: stress`, 'Status: DONE_CANDIDATE', 'Commit: 3fa9c2b1'];
  let length = parts.join('\n').length;
  let i = 0;
  const headings = ['## Verification', '## Changed files', '## Risk', '## Known gaps', '## Scope', '```', '```bash', 'Tests:'];
  while (length < size) {
    const run = RUNS[i % RUNS.length].repeat(400 + (i % 7) * 50);
    const line = i % 3 === 0 ? headings[i % headings.length] : i % 3 === 1 ? `- ${run}` : `  ${run}`;
    parts.push(line);
    length += line.length + 1;
    i += 1;
  }
  return parts.join('\n').slice(0, size);
}

function scanOf(size) {
  const worktrees = Array.from({ length: WORKERS }, (_, n) => {
    const id = `w${n + 1}`;
    return {
      id,
      path: `/work/shop-${id}`,
      branch: `parallel/${id}-stress`,
      head: '3fa9c2b1d4e5f607',
      dirty: false,
      status_lines: [],
      changed_files: [{ path: `src/${id}.ts`, status: 'modified', source: 'branch', shared_hub: false }],
      result_doc: { present: true, path: `/work/shop-${id}/docs/parallel-work/2026-06-17-results/${id}-result.md`, markdown: adversarialDoc(id, size), read_error: null, truncated: false },
      is_parallel_worker: true,
    };
  });
  return { repo_root: '/work/shop', scanned_at_ms: 1, main: { path: '/work/shop', branch: 'main', head: null, dirty: false, status_lines: [], ahead: null, behind: null, diverged: false }, worktrees, collisions: [], warnings: [] };
}

const registry = Array.from({ length: WORKERS }, (_, n) => ({
  id: `w${n + 1}`, branch: null, path: null, head: null, status: 'reported', result_doc_path: null, result_doc_received: true,
  verification_summary: null, captain_note: null, last_scan_seen_at_ms: null, created_at_ms: 1, updated_at_ms: 1,
}));
const runs = [{
  id: 'stress', title: 'Stress', outcome: '', risk_level: 'low', status: 'planned', current_phase: 'plan', required_controls: [], human_approval_required: false,
  next_actions: [], created_at_ms: 1, updated_at_ms: 1,
  worker_packets: Array.from({ length: WORKERS }, (_, n) => ({ id: `w${n + 1}`, title: 'Stress', focus: '', risk_level: 'low', suggested_files: [], acceptance: [], prompt: 'p' })),
}];

function modelsPass(scan) {
  const parsed = models.parseScanResults(scan, scan.worktrees);
  models.triageWorkers(registry, scan);
  models.expectedResults({ runs, repoRoot: scan.repo_root, results: parsed.results, registryWorkers: registry });
  return parsed;
}

function splitPass(scan) {
  let lines = 0;
  for (const w of scan.worktrees) lines += w.result_doc.markdown.split(/\r?\n/).length;
  return lines;
}

/** Fastest and median of `repeats` runs; the fastest is the least disturbed by a busy machine. */
function timeOf(fn, arg, repeats) {
  const times = [];
  for (let i = 0; i < repeats; i += 1) {
    globalThis.gc?.();
    const start = performance.now();
    fn(arg);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return { min: times[0], median: times[Math.floor(times.length / 2)] };
}

const REPEATS = 15;
const sizes = [128 * 1024, 256 * 1024];
if (process.argv.includes("--reverse")) sizes.reverse();
const scans = sizes.map(scanOf);
for (const scan of scans) modelsPass(scan); // compile the patterns before timing
const results = scans.map((scan, i) => {
  const parsed = modelsPass(scan);
  const model = timeOf(modelsPass, scan, REPEATS);
  const split = timeOf(splitPass, scan, REPEATS);
  console.log(
    `${WORKERS} documents of ${sizes[i] / 1024} KiB: models ${model.min.toFixed(1)} ms (median ${model.median.toFixed(1)}), ` +
      `bare line split ${split.min.toFixed(2)} ms (median ${split.median.toFixed(2)}); ${parsed.results.length} parsed, ${parsed.unreadable.length} unreadable`,
  );
  return model;
});
const ratio = sizes[0] < sizes[1] ? results[1].min / results[0].min : results[0].min / results[1].min;
console.log(`doubling the documents multiplies the models' time by ${ratio.toFixed(2)}`);
if (ratio > 2) {
  console.error('the models grew faster than the documents');
  process.exitCode = 1;
}
