// The parallel-missions panel on a repository with 12 worker worktrees, each with a committed
// change and a result document, registered from the scan, on the Release `plorin --headless`.
// Each run is a fresh page: from the click on the startup's "Mission" button to the Start view's
// counters reading 12/12 result documents (the snapshot with the scan, rendered), then from the
// click on "Read Results" to every worker's parsed card on screen. Also `parallel_mission_snapshot`
// alone. The Start view runs its first scan 1200 ms after opening, so its counters follow that.
//
//   cd frontend && PLORIN_BINARY=../build/release/bin/plorin node ../bench/mission_panel_load.mjs
//   RUNS=9 …   (default 7)

import os from 'node:os';
import path from 'node:path';
import { invokeCommand, launchBrowser, shellReady, startPlorin, unlockOwnerTools } from '../tests/e2e/harness.mjs';
import { addWorker, createMissionRepo, grantRepo, passingResultDoc, seedMissionStorage } from '../tests/e2e/missions_fixture.mjs';

process.env.PLORIN_BINARY ??= path.resolve('../build/release/bin/plorin');
const RUNS = Number(process.env.RUNS ?? 7);
const WORKERS = 12;
const STARTUP = { id: 'startup-bench-missions', name: 'Shop' };

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const repo = createMissionRepo({ files: { 'package.json': JSON.stringify({ name: 'shop', private: true, scripts: { test: 'node -e 0' } }) } });
for (let i = 1; i <= WORKERS; i += 1) {
  const id = `w${String(i).padStart(2, '0')}`;
  const file = `src/part${i}.ts`;
  addWorker(repo, {
    id,
    slug: `part-${i}`,
    changes: { [file]: `export const part${i} = ${i};\n` },
    resultDoc: (head) => passingResultDoc({ id, head, files: [file], testCommand: 'npm test' }),
  });
}

const app = await startPlorin();
const browser = await launchBrowser();
try {
  const refreshed = await invokeCommand(app, 'grant_project_path', { startupId: STARTUP.id, requestedPath: repo.root });
  if (!refreshed.ok) throw new Error(`grant failed: ${JSON.stringify(refreshed)}`);
  const registry = await invokeCommand(app, 'parallel_mission_registry_refresh_from_scan', { repoRoot: repo.root });
  if (registry.ok?.workers?.length !== WORKERS) throw new Error(`registry refresh: ${JSON.stringify(registry).slice(0, 300)}`);

  const snapshots = [];
  for (let i = 0; i < 15; i += 1) {
    const t0 = performance.now();
    const r = await invokeCommand(app, 'parallel_mission_snapshot', { repoRoot: repo.root, includeScan: true, includeStateDoctor: false });
    snapshots.push(performance.now() - t0);
    if (r.ok?.scan?.value?.worktrees?.length !== WORKERS + 1) throw new Error('snapshot without the workers');
  }

  const runs = [];
  for (let run = 0; run < RUNS; run += 1) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await context.addInitScript(seedMissionStorage, { startups: [STARTUP] });
    const page = await context.newPage();
    await page.goto(app.url);
    await shellReady(page);
    if (run === 0) await unlockOwnerTools(page);
    else await page.evaluate(() => localStorage.setItem('veskel_engine_reveal', '1'));
    await grantRepo(app, page, STARTUP.id, repo.root);
    await page.reload();
    await shellReady(page);
    await page.getByText('Me', { exact: true }).first().click();
    await page.getByText(STARTUP.name, { exact: true }).first().click();
    const mission = page.getByRole('button', { name: 'Mission', exact: true });
    await mission.waitFor().catch(async (e) => {
      await page.screenshot({ path: '/tmp/bench-mission-fail.png' });
      throw e;
    });
    // Timed in the page, so no round trip to this process is counted.
    await page.evaluate((workers) => {
      const b = (window.__mission = { clicked: null, frame: null, start: null, resultsClicked: null, results: null });
      const check = () => {
        const panel = document.querySelector('[data-testid="mission-panel"]');
        if (!panel) return;
        if (b.frame === null && panel.querySelector('nav[aria-label="Mission views"]')) b.frame = performance.now();
        if (b.start === null && panel.querySelector('[data-testid="mission-counters"]')?.textContent.includes(`${workers}/${workers}`)) b.start = performance.now();
        if (b.resultsClicked !== null && b.results === null && panel.querySelectorAll('[data-section="verification-checklist"] [data-result]').length >= workers) {
          b.results = performance.now();
          observer.disconnect();
        }
      };
      const observer = new MutationObserver(check);
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
      const button = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Mission');
      b.clicked = performance.now();
      button.click();
    }, WORKERS);
    await page.waitForFunction(() => window.__mission.start !== null, null, { timeout: 60_000, polling: 50 });
    await page.evaluate(() => {
      const bar = document.querySelector('[data-testid="mission-panel"] nav[aria-label="Mission views"]');
      const button = [...bar.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Read Results');
      window.__mission.resultsClicked = performance.now();
      button.click();
    });
    await page.waitForFunction(() => window.__mission.results !== null, null, { timeout: 60_000, polling: 50 });
    const t = await page.evaluate(() => ({ frame: window.__mission.frame - window.__mission.clicked, start: window.__mission.start - window.__mission.clicked, results: window.__mission.results - window.__mission.resultsClicked }));
    runs.push(t);
    console.log(`run ${run + 1}: panel frame ${t.frame.toFixed(0)} ms, Start view ${t.start.toFixed(0)} ms, Read Results ${t.results.toFixed(0)} ms`);
    await context.close();
  }
  console.log('');
  console.log(`parallel_mission_snapshot with scan (${WORKERS} workers): median ${median(snapshots).toFixed(1)} ms over ${snapshots.length}`);
  console.log(`panel frame (views and rail) on screen: median ${median(runs.map((r) => r.frame)).toFixed(0)} ms`);
  console.log(`panel opened to the Start view's counters: median ${median(runs.map((r) => r.start)).toFixed(0)} ms, max ${Math.max(...runs.map((r) => r.start)).toFixed(0)} ms`);
  console.log(`Read Results with ${WORKERS} parsed cards: median ${median(runs.map((r) => r.results)).toFixed(0)} ms, max ${Math.max(...runs.map((r) => r.results)).toFixed(0)} ms`);
  console.log(`load average ${os.loadavg()[0].toFixed(1)}`);
} finally {
  await browser.close();
  await app.stop();
  repo.remove();
}
