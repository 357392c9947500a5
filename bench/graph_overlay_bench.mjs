// The graph overlay's first frame on a grown graph: a generated graph of 1,000 and of 10,000
// nodes (with about 1.5 edges per node) laid down before the Release `plorin --headless`
// starts, the real page in headless Chromium, and the time from the click on "📊 Graph" to the
// live view's first drawn frame, read inside the page. The first opening loads the overlay's
// scripts too; the later ones are the same opening with them cached. Also the node list's
// search: from the form's submit to the rows shown, beside the same `graph_query` called directly.
//
//   cd frontend && PLORIN_BINARY=../build/rel/bin/plorin node ../bench/graph_overlay_bench.mjs [sizes...]

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, shellReady, showWorkspace, startPlorin } from '../tests/e2e/harness.mjs';

const SID = 'startup-bench-graph';
const TYPES = ['change', 'work_item', 'action', 'artifact', 'issue', 'decision', 'learning', 'record', 'customer', 'flow', 'metric', 'evidence'];
const KINDS = ['produced', 'caused_by', 'relates_to', 'mentions', 'derived_from', 'fixed_by', 'belongs_to', 'triggers'];
const DOMAINS = ['code', 'ops', 'sales', 'marketing', 'revenue'];
const REPEATS = 7;

// A small deterministic generator, so every run measures the same graph.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function generate(n) {
  const rand = rng(n);
  const base = Date.parse('2026-01-01T00:00:00Z');
  const nodes = Array.from({ length: n }, (_, i) => ({
    schema_version: 1,
    node_id: `${SID}/${TYPES[i % TYPES.length]}/n${i}`,
    startup_id: SID,
    node_type: TYPES[i % TYPES.length],
    provenance: 'confirmed',
    evidence: { source: 'bench', occurred_at: new Date(base + i * 60_000).toISOString().replace(/\.\d{3}Z$/, 'Z') },
    domain: DOMAINS[i % DOMAINS.length],
    title: `Record ${i}: ${i % 3 === 0 ? 'billing retries and refunds' : 'refactor the checkout module'}`,
    body: `Body of record ${i}, with words about the product, the customers and the release.`,
    created_at: new Date(base + i * 60_000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
  }));
  const edges = [];
  for (let i = 1; i < n; i++) {
    // a preferential tail: most edges point at earlier, better connected records
    const links = rand() < 0.5 ? 1 : 2;
    for (let k = 0; k < links; k++) {
      const j = Math.floor(Math.pow(rand(), 2) * i);
      const kind = KINDS[(i + k) % KINDS.length];
      const from = nodes[i].node_id;
      const to = nodes[j].node_id;
      edges.push({
        schema_version: 1,
        edge_id: `${from}__${kind}__${to}`,
        startup_id: SID,
        from,
        to,
        kind,
        provenance: 'confirmed',
        evidence: { source: 'bench', occurred_at: nodes[i].created_at },
      });
    }
  }
  return { nodes, edges };
}

function layDown(dirs, graph) {
  const root = path.join(dirs.appDir, 'graph');
  mkdirSync(path.join(root, 'edges'), { recursive: true });
  writeFileSync(path.join(root, `${SID}.jsonl`), graph.nodes.map((x) => JSON.stringify(x)).join('\n') + '\n');
  writeFileSync(path.join(root, 'edges', `${SID}.jsonl`), graph.edges.map((x) => JSON.stringify(x)).join('\n') + '\n');
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(0)} ms`;

async function openAndTime(page) {
  await page.evaluate(() => {
    delete window.__benchClickAt;
    document.addEventListener('pointerdown', () => (window.__benchClickAt = performance.now()), { capture: true, once: true });
  });
  await page.getByRole('button', { name: /📊 Graph/ }).click();
  const overlay = page.getByRole('dialog', { name: /Connective graph/ });
  await overlay.locator('canvas[data-frame="drawn"]').waitFor({ timeout: 60_000 });
  const r = await page.evaluate(() => ({
    ms: window.__plorinGraphView.firstFrameAt - window.__benchClickAt,
    mode: window.__plorinGraphView.mode,
    shown: window.__plorinGraphView.shown,
    // the first of each step after the click
    marks: Object.fromEntries(
      performance
        .getEntriesByType('mark')
        .filter((m) => m.name.startsWith('graph-overlay:') && m.startTime >= window.__benchClickAt)
        .reverse()
        .map((m) => [m.name.slice('graph-overlay:'.length), Math.round(m.startTime - window.__benchClickAt)]),
    ),
  }));
  if (process.env.BENCH_MARKS) console.log(JSON.stringify(r.marks));
  return { ...r, overlay };
}

async function measure(browser, n) {
  const graph = generate(n);
  const app = await startPlorin({ prepare: (dirs) => layDown(dirs, graph) });
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    await page.goto(app.url);
    await shellReady(page);
    await showWorkspace(page);
    // the back end's first read of the files is not the overlay's cost: warm it once
    await page.evaluate(async (token) => {
      for (const cmd of ['graph_list', 'graph_edges'])
        await fetch('/ipc/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Plorin-Token': token }, body: JSON.stringify({ cmd, args: {} }) });
    }, app.token);

    const first = await openAndTime(page);
    const count = await first.overlay.getByTestId('graph-count').textContent();
    await page.keyboard.press('Escape');
    await first.overlay.waitFor({ state: 'detached' });
    const warm = [];
    for (let i = 0; i < REPEATS; i++) {
      const r = await openAndTime(page);
      warm.push(r.ms);
      if (i < REPEATS - 1) {
        await page.keyboard.press('Escape');
        await r.overlay.waitFor({ state: 'detached' });
      }
    }

    // the node list's search beside the command it runs
    const overlay = page.getByRole('dialog', { name: /Connective graph/ });
    await overlay.getByRole('tab', { name: '📋 Node list' }).click();
    const list = overlay.getByTestId('graph-list');
    const search = list.getByRole('searchbox', { name: 'Search' });
    const searches = [];
    const direct = [];
    for (let i = 0; i < REPEATS; i++) {
      const word = i % 2 ? 'refunds' : 'checkout';
      await search.fill(word);
      // from the form's submit to the first change of the list that shows only matches,
      // both seen inside the page
      await page.evaluate((w) => {
        window.__benchSearch = { start: 0, done: 0 };
        const form = document.querySelector('[data-testid="graph-list"] form');
        form.addEventListener('submit', () => (window.__benchSearch.start = performance.now()), { capture: true, once: true });
        const matches = () => {
          const rows = document.querySelectorAll('[data-testid="graph-list-row"] td:first-child');
          return rows.length > 0 && [...rows].every((r) => r.textContent.includes(w));
        };
        const seen = new MutationObserver(() => {
          if (window.__benchSearch.start && matches()) {
            window.__benchSearch.done = performance.now();
            seen.disconnect();
          }
        });
        seen.observe(document.querySelector('[data-testid="graph-list"]'), { childList: true, subtree: true, characterData: true });
      }, word);
      await search.press('Enter');
      await page.waitForFunction(() => window.__benchSearch.done > 0, null, { timeout: 60_000 });
      searches.push(await page.evaluate(() => window.__benchSearch.done - window.__benchSearch.start));
      direct.push(
        await page.evaluate(
          async ({ token, text }) => {
            const t0 = performance.now();
            const res = await fetch('/ipc/invoke', {
              method: 'POST',
              headers: { 'Content-Type': 'application/json', 'X-Plorin-Token': token },
              body: JSON.stringify({ cmd: 'graph_query', args: { nodeTypes: [], text, limit: 2000 } }),
            });
            await res.json();
            return performance.now() - t0;
          },
          { token: app.token, text: word },
        ),
      );
    }
    return { n, edges: graph.edges.length, mode: first.mode, shown: first.shown, count, first: first.ms, warm, searches, direct };
  } finally {
    await context.close();
    await app.stop();
  }
}

const sizes = process.argv.slice(2).map(Number).filter((x) => x > 0);
const browser = await launchBrowser();
try {
  for (const n of sizes.length ? sizes : [1000, 10000]) {
    const r = await measure(browser, n);
    console.log(
      `graph overlay, ${r.n.toLocaleString('en-US')} nodes / ${r.edges.toLocaleString('en-US')} edges (${r.mode}): ` +
        `first frame ${fmt(r.first)} on the first opening, median ${fmt(median(r.warm))} of ${REPEATS} later openings (max ${fmt(Math.max(...r.warm))}); ` +
        `"${r.count.trim()}"; node list search median ${fmt(median(r.searches))}, graph_query alone ${fmt(median(r.direct))}`,
    );
  }
} finally {
  await browser.close();
}
