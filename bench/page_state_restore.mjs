// A founder's workspace restored from the program's copy of the page state: 8 startups under one
// company, the active one with 50 panes in 6 pages (9 on the page shown), a status record per
// pane and a phrase notebook, stored through `page_state_write` into the Release
// `plorin --headless`. Each run is a fresh browser profile (as after a restart, a new origin):
// from the page's navigation start to the restored workspace on screen (every tile of the active
// page present and the rail listing every startup), the shell's own first frame, and the
// `page_state_load` command alone. The first run also starts the page's tmux sessions; the later
// ones reattach to them. Also the stored copy's size.
//
//   cd frontend && PLORIN_BINARY=../build/release/bin/plorin node ../bench/page_state_restore.mjs
//   RUNS=9 …   (default 7)

import { mkdtempSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endTmuxFolder, invokeCommand, launchBrowser, startPlorin } from '../tests/e2e/harness.mjs';

process.env.PLORIN_BINARY ??= path.resolve('../build/release/bin/plorin');
const RUNS = Number(process.env.RUNS ?? 7);
const STARTUPS = 8;
const PAGE_SIZES = [9, 8, 8, 8, 8, 9];

const now = Date.parse('2026-12-01T09:00:00Z');
const entity = { id: 'entity-bench-0001', name: 'Bench Co', kind: 'company', emoji: '🏢', createdAt: now };
const startups = Array.from({ length: STARTUPS }, (_, i) => ({
  id: `startup-bench-${i}`,
  name: `Service ${i + 1}`,
  emoji: '🚀',
  createdAt: now + i,
  entityId: entity.id,
}));
const active = startups[0];
let n = 0;
const pane = () => `pane-${(now + n).toString(36)}-b${String(n++).padStart(3, '0')}`;
// A balanced tiling of the page's panes, alternating rows and columns.
function tree(ids, depth = 0) {
  if (ids.length === 1) return ids[0];
  const half = Math.ceil(ids.length / 2);
  return { direction: depth % 2 ? 'column' : 'row', first: tree(ids.slice(0, half), depth + 1), second: tree(ids.slice(half), depth + 1), splitPercentage: 50 };
}
const pageIds = PAGE_SIZES.map((size) => Array.from({ length: size }, pane));
const allPanes = pageIds.flat();
const layout = { pages: pageIds.map((ids) => tree(ids)), active: 0 };

const keys = {
  'veskel.onboarded.v1': '1',
  'veskel.lang': 'en',
  'veskel.entities.v1': JSON.stringify([entity]),
  'veskel.activeEntityId.v1': entity.id,
  'veskel.startups.v1': JSON.stringify(startups),
  'veskel.activeStartupId.v1': active.id,
  [`veskel.pages.${active.id}.v1`]: JSON.stringify(layout),
  'tv.myPhrases': JSON.stringify(Array.from({ length: 200 }, (_, i) => ({ id: `p${i}`, text: `A phrase the founder keeps, number ${i}`, createdAt: now + i }))),
};
for (const p of allPanes)
  keys[`veskel.sessionStatus.${p}`] = JSON.stringify({ provider: 'claude', agentStartedAt: now, tpath: `/home/founder/.claude/projects/x/${p}.jsonl` });

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const tmuxDir = mkdtempSync(path.join(os.tmpdir(), 'plorin-bench-tmux-'));
process.env.TMUX_TMPDIR = tmuxDir;
const app = await startPlorin();
const browser = await launchBrowser();
try {
  const wrote = await invokeCommand(app, 'page_state_write', {
    changes: Object.entries(keys).map(([key, value]) => ({ key, value, baseRev: 0 })),
  });
  if (!wrote.ok || Object.keys(wrote.ok.refused).length) throw new Error(`seeding failed: ${JSON.stringify(wrote).slice(0, 300)}`);
  const size = statSync(path.join(app.appDir, 'page-state.json')).size;

  const loads = [];
  for (let i = 0; i < 20; i += 1) {
    const t0 = performance.now();
    const r = await invokeCommand(app, 'page_state_load');
    loads.push(performance.now() - t0);
    if (!r.ok?.exists) throw new Error('no copy to load');
  }

  const runs = [];
  for (let run = 0; run < RUNS; run += 1) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    // In the page, so no round trip to this process is timed: the Terminal button clicked as
    // soon as it is there, then the moment the workspace is complete.
    await context.addInitScript(({ tiles, names }) => {
      const b = (window.__restore = { clicked: null, done: null });
      const check = () => {
        if (b.clicked === null) {
          const button = [...document.querySelectorAll('header button')].find((x) => x.textContent.includes('🔬 Terminal'));
          if (button) {
            b.clicked = performance.now();
            button.click();
          }
        }
        const shown = document.querySelectorAll('.terminal-pane[data-pane-id]').length;
        const rail = document.querySelector('aside[aria-label="Startups"]');
        if (b.done === null && shown === tiles && rail && names.every((name) => rail.textContent.includes(name))) {
          b.done = performance.now();
          observer.disconnect();
        }
      };
      const observer = new MutationObserver(check);
      document.addEventListener('DOMContentLoaded', () => {
        observer.observe(document.body, { childList: true, subtree: true });
        check();
      });
    }, { tiles: PAGE_SIZES[0], names: startups.map((s) => s.name) });
    const page = await context.newPage();
    await page.goto(app.url);
    await page.waitForFunction(() => window.__restore?.done !== null, null, { timeout: 60_000, polling: 50 });
    const t = await page.evaluate(() => ({
      done: window.__restore.done,
      clicked: window.__restore.clicked,
      firstRender: performance.getEntriesByName('plorin:first-render')[0]?.startTime ?? NaN,
    }));
    runs.push(t);
    console.log(`run ${run + 1}${run === 0 ? ' (starts the tmux sessions)' : ''}: workspace ${t.done.toFixed(0)} ms, shell first frame ${t.firstRender.toFixed(0)} ms, Terminal clicked at ${t.clicked.toFixed(0)} ms`);
    await context.close();
  }
  const later = runs.slice(1);
  console.log('');
  console.log(`stored copy: ${size} bytes (${Object.keys(keys).length} keys, ${allPanes.length} panes in ${PAGE_SIZES.length} pages, ${STARTUPS} startups)`);
  console.log(`page_state_load alone: median ${median(loads).toFixed(1)} ms over ${loads.length}`);
  console.log(`restored workspace: first ${runs[0].done.toFixed(0)} ms; later runs median ${median(later.map((r) => r.done)).toFixed(0)} ms, max ${Math.max(...later.map((r) => r.done)).toFixed(0)} ms (target under 1000)`);
  console.log(`shell first frame: median ${median(later.map((r) => r.firstRender)).toFixed(0)} ms`);
  console.log(`load average ${os.loadavg()[0].toFixed(1)}`);
} finally {
  await browser.close();
  await app.stop();
  endTmuxFolder(tmuxDir);
}
