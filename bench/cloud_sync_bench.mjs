// One cloud sync run on a grown startup: a graph of 1,000 nodes (the preview sends the first 500,
// its cap) and 50 widget keys, against the hosted-database stand-in (a real PostgreSQL behind its
// REST and token layer on loopback, tests/support/cloud_standin), with the Release
// `plorin-cloud-test` and the real page in headless Chromium. The graph and the page's storage
// are laid down before the program starts, as an earlier session left them; the account signs in
// through the "☁ Connect cloud" panel, which starts the first run (cold: the service is created
// and all 500 records and 50 widget keys go up). Then warm runs (everything already there), each
// started by the checklist's change signal "veskel:sync" as soon as the one before has ended.
//
// A run is timed inside the page by the sync loop's own user-timing measure
// ("plorin:cloud-sync-run", from the run's start to its end, once the status is set); the page's
// back-end calls are stamped with the same clock, which gives each run's requests and their
// share of it. The stand-in's request log is checked against them (one request per cloud call).
// Each round is a fresh program, page and database.
//
//   taskset -c 2-14 cmake --build build/relb -j 6 --target plorin-cloud-test
//   cd frontend && taskset -c 2,3 node ../bench/cloud_sync_bench.mjs
//   ROUNDS=3 RUNS=20 PLORIN_CLOUD_BINARY=../build/relb/tests/plorin-cloud-test …   (the defaults)

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { endTmuxFolder, launchBrowser, shellReady, startPlorin } from '../tests/e2e/harness.mjs';
import { signInThroughPanel, startCloudStandin, syncStatus } from '../tests/e2e/cloud_standin.mjs';

const BINARY = path.resolve(process.env.PLORIN_CLOUD_BINARY ?? '../build/relb/tests/plorin-cloud-test');
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const RUNS = Number(process.env.RUNS ?? 20);
const NODES = 1000;
const PREVIEW_CAP = 500;
const WIDGET_KEYS = 50;
const MEASURE = 'plorin:cloud-sync-run';
const WAIT_MS = 60_000;

const EMAIL = 'bench@x.io';
const PASSWORD = 'bench-pass-1';
const USER_ID = 'user-bench-0001';
const ENTITY = 'entity-bench-cloud';
const SID = 'startup-bench-cloud';
const TYPES = ['change', 'work_item', 'action', 'artifact', 'issue', 'decision', 'learning', 'record', 'customer', 'flow', 'metric', 'evidence'];
const DOMAINS = ['code', 'ops', 'sales', 'marketing', 'revenue'];
const AREAS = ['earn', 'sell', 'run', 'build', 'guard'];
const BASE = Date.parse('2026-12-01T09:00:00Z');
// every widget key written through the widget store an hour before the bench, so the database's
// copies, once there, are never older than the page's
const WRITTEN = Date.now() - 3_600_000;

function nodes() {
  return Array.from({ length: NODES }, (_, i) => {
    const at = new Date(BASE + i * 60_000).toISOString().replace(/\.\d{3}Z$/, 'Z');
    return {
      schema_version: 1,
      node_id: `${SID}/${TYPES[i % TYPES.length]}/n${i}`,
      startup_id: SID,
      node_type: TYPES[i % TYPES.length],
      provenance: 'confirmed',
      evidence: { source: 'bench', occurred_at: at },
      domain: DOMAINS[i % DOMAINS.length],
      title: `Record ${i}: ${i % 3 === 0 ? 'billing retries and refunds' : 'refactor the checkout module'}`,
      body: `Body of record ${i}, with words about the product, the customers and the release.`,
      created_at: at,
    };
  });
}

// Five areas, each with its widget list and nine widgets' data (checklists, money and trading
// ledgers): 50 keys, as the widget store writes them, each with its write time.
function widgetKeys() {
  const keys = {};
  const kinds = ['checklist', 'money', 'trading'];
  for (const [a, area] of AREAS.entries()) {
    const list = Array.from({ length: 9 }, (_, i) => ({ id: `w${a}${i}`, type: kinds[i % 3] }));
    keys[`veskel.zonewidgets.${SID}.${area}.v1`] = JSON.stringify(list);
    for (const [i, w] of list.entries()) {
      const scope = `${SID}.${area}.${w.id}`;
      const ts = BASE + (a * 9 + i) * 3_600_000;
      const data =
        w.type === 'checklist'
          ? Array.from({ length: 6 }, (_, k) => ({ id: `c${k}`, text: `Step ${k} of ${area} task ${i}`, done: k % 2 === 0 }))
          : w.type === 'money'
            ? Array.from({ length: 12 }, (_, k) => ({ id: `m${k}`, amount: (k + 1) * 125.5, cat: k % 2 ? 'revenue' : 'cost', memo: `Invoice ${k} for ${area}`, ts: ts + k }))
            : Array.from({ length: 8 }, (_, k) => ({ id: `t${k}`, ticker: `TCK${k}`, side: k % 2 ? 'short' : 'long', entry: 100 + k, exit: 104 + k, qty: 10, ts: ts + k, note: `Trade ${k}` }));
      keys[`veskel.widget.${w.type}.${scope}.v1`] = JSON.stringify(data);
    }
  }
  assert.equal(Object.keys(keys).length, WIDGET_KEYS);
  return keys;
}

// The program's own copy of the page's local storage.
function pageState() {
  const widgets = widgetKeys();
  const keys = {
    'veskel.onboarded.v1': '1',
    'veskel.lang': 'en',
    'veskel.entities.v1': JSON.stringify([{ id: ENTITY, name: 'Bench Co', kind: 'company', emoji: '🏢', createdAt: 1 }]),
    'veskel.activeEntityId.v1': ENTITY,
    'veskel.startups.v1': JSON.stringify([{ id: SID, name: 'Bench', emoji: '🚀', createdAt: 1, entityId: ENTITY }]),
    'veskel.activeStartupId.v1': SID,
    ...widgets,
    'veskel.widgetts.v1': JSON.stringify(Object.fromEntries(Object.keys(widgets).map((k) => [k, WRITTEN]))),
  };
  return { version: 1, keys: Object.fromEntries(Object.entries(keys).map(([k, value]) => [k, { rev: 1, value }])) };
}

// In the page before its scripts: every sync run's measure, and every back-end call the page
// makes, stamped with the page's clock (the call's name, its table and rows, its body's size).
function instrument(measure) {
  const b = (window.__cloudBench = { runs: [], calls: [] });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.name === measure) b.runs.push({ start: e.startTime, end: e.startTime + e.duration });
  }).observe({ type: 'measure' });
  const fetch = window.fetch.bind(window);
  window.fetch = async (url, init) => {
    let call = null;
    if (String(url).endsWith('/ipc/invoke') && typeof init?.body === 'string') {
      try {
        const { cmd, args } = JSON.parse(init.body);
        if (cmd.startsWith('cloud_') || cmd === 'graph_cloud_sync_preview')
          call = { cmd, what: args?.table ?? args?.name ?? '', rows: Array.isArray(args?.rows) ? args.rows.length : 0, bytes: init.body.length, start: performance.now() };
      } catch {
        // not a call of ours
      }
    }
    const res = await fetch(url, init);
    // the reply's headers in: its body, read by the transport, is not copied here
    if (call) b.calls.push({ ...call, end: performance.now(), reply: Number(res.headers.get('Content-Length') ?? NaN) });
    return res;
  };
}

const sorted = (xs) => [...xs].sort((a, b) => a - b);
// nearest rank
const pct = (xs, p) => sorted(xs)[Math.max(0, Math.ceil((p / 100) * xs.length) - 1)];
const ms = (x) => `${x.toFixed(1)} ms`;

// The calls that fall inside a run.
const callsOf = (calls, run) => calls.filter((c) => c.start >= run.start - 0.5 && c.end <= run.end + 0.5);
const label = (c) => (c.cmd === 'graph_cloud_sync_preview' ? 'graph preview' : `${c.cmd.replace('cloud_', '')} ${c.what}`.trim());

function cpuSet() {
  const m = /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync('/proc/self/status', 'utf8'));
  return m ? m[1] : '?';
}

const tmuxDir = mkdtempSync(path.join(os.tmpdir(), 'plorin-bench-tmux-'));
process.env.TMUX_TMPDIR = tmuxDir;
const cloud = await startCloudStandin({ users: [{ email: EMAIL, password: PASSWORD, id: USER_ID }] });
const browser = await launchBrowser();
const state = pageState();
const graph = nodes();

const cold = [];
const warm = [];
const coldCalls = [];
const warmCalls = [];
const standinPerWarmRun = [];
try {
  for (let round = 0; round < ROUNDS; round += 1) {
    await cloud.reset();
    const app = await startPlorin({
      binary: BINARY,
      env: cloud.plorinEnv(),
      prepare({ appDir }) {
        mkdirSync(path.join(appDir, 'graph', 'edges'), { recursive: true });
        writeFileSync(path.join(appDir, 'graph', `${SID}.jsonl`), graph.map((n) => JSON.stringify(n)).join('\n') + '\n');
        writeFileSync(path.join(appDir, 'page-state.json'), JSON.stringify(state));
      },
    });
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    try {
      await context.addInitScript(instrument, MEASURE);
      const page = await context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      await page.goto(app.url);
      await shellReady(page);
      const widgetCount = await page.evaluate((sid) => Object.keys(localStorage).filter((k) => k.includes(sid) && /^veskel\.(widget|zonewidgets|zonescreens)\./.test(k)).length, SID);
      assert.equal(widgetCount, WIDGET_KEYS, 'the page holds the startup\'s 50 widget keys');

      await signInThroughPanel(page, EMAIL, PASSWORD);
      const waitRuns = (n) => page.waitForFunction((k) => window.__cloudBench.runs.length >= k, n, { timeout: WAIT_MS, polling: 10 });
      await waitRuns(1);
      const status = await syncStatus(page, EMAIL);
      assert.match(status ?? '', /^Synced \d/, `the first run's status: ${status}`);
      const service = (await cloud.rows('SELECT id FROM services WHERE local_startup_id = %s', [SID]))[0]?.id;
      assert.ok(service, 'the service made by the first run');
      const [{ records, widgets }] = await cloud.rows(
        'SELECT (SELECT count(*)::int FROM records WHERE service_id = %s) AS records, (SELECT count(*)::int FROM widget_kv WHERE service_id = %s) AS widgets',
        [service, service],
      );
      assert.equal(records, PREVIEW_CAP, 'the preview\'s 500 records in the database');
      assert.equal(widgets, WIDGET_KEYS, 'the 50 widget keys in the database');

      // The warm runs, one after the other; the stand-in's log from here on is read at the end.
      await cloud.clearRequests();
      const cleared = await page.evaluate(() => performance.now());
      for (let i = 0; i < RUNS; i += 1) {
        const before = await page.evaluate(() => window.__cloudBench.runs.length);
        await page.evaluate((name) => window.dispatchEvent(new CustomEvent(name)), 'veskel:sync');
        await waitRuns(before + 1);
      }
      const b = await page.evaluate(() => window.__cloudBench);
      const log = await cloud.requests();
      assert.match((await syncStatus(page, EMAIL)) ?? '', /^Synced \d/, 'the last run\'s status');
      const failed = log.filter((r) => r.status >= 400);
      assert.deepEqual(failed, [], 'every request answered');
      assert.deepEqual(problems, []);

      const [first, ...rest] = b.runs;
      const firstCalls = callsOf(b.calls, first);
      cold.push(first.end - first.start);
      coldCalls.push(firstCalls);
      const later = rest.map((r) => ({ d: r.end - r.start, calls: callsOf(b.calls, r) }));
      for (const r of later) {
        warm.push(r.d);
        warmCalls.push(r.calls);
      }
      // The page's cloud calls since the log was emptied, against the requests the stand-in
      // received (a run under way as it was emptied would make them differ: said so).
      const since = b.runs.filter((r) => r.start > cleared).length;
      const cloudCalls = b.calls.filter((c) => c.start > cleared && c.cmd.startsWith('cloud_')).length;
      standinPerWarmRun.push(log.length / since);
      console.log(
        `round ${round + 1}: cold ${ms(cold.at(-1))} (${firstCalls.length} calls), warm median ${ms(pct(later.map((r) => r.d), 50))} over ${later.length} runs; ` +
          `stand-in ${log.length} requests over the last ${since} runs, the page made ${cloudCalls} cloud calls${log.length === cloudCalls ? '' : ' (differ!)'}`,
      );
    } finally {
      await context.close();
      await app.stop();
    }
  }

  const breakdown = (runs) => {
    const by = new Map();
    for (const calls of runs)
      for (const c of calls) {
        const k = label(c);
        const e = by.get(k) ?? { t: [], rows: c.rows, bytes: c.bytes, reply: c.reply };
        e.t.push(c.end - c.start);
        by.set(k, e);
      }
    return [...by].map(([k, e]) => `    ${k.padEnd(28)} ${String(e.t.length / runs.length).padStart(3)}× median ${ms(pct(e.t, 50)).padStart(9)}  p90 ${ms(pct(e.t, 90)).padStart(9)}  ${e.rows ? `${e.rows} rows, ` : ''}${e.bytes} bytes sent, ${Number.isFinite(e.reply) ? e.reply : '?'} back`);
  };
  // What a run spends outside its back-end calls: the page's own work between them.
  const own = (durations, runs) => durations.map((d, i) => d - runs[i].reduce((t, c) => t + (c.end - c.start), 0));
  const requests = (runs) => runs.map((calls) => calls.filter((c) => c.cmd.startsWith('cloud_')).length);
  console.log('');
  console.log(`Release plorin-cloud-test, ${NODES} nodes (${PREVIEW_CAP} synced), ${WIDGET_KEYS} widget keys; cpus ${cpuSet()}, load ${os.loadavg()[0].toFixed(1)}`);
  console.log(`cold run (service created, everything uploaded): median ${ms(pct(cold, 50))}, max ${ms(Math.max(...cold))} over ${cold.length} [${cold.map((x) => x.toFixed(0)).join(', ')}]`);
  console.log(`  stand-in requests per cold run: ${[...new Set(requests(coldCalls))].join('/')} (plus the back-end call for the graph preview)`);
  console.log(`  the page's own work between the calls: median ${ms(pct(own(cold, coldCalls), 50))}`);
  console.log(breakdown(coldCalls).join('\n'));
  console.log(`warm run (records already there): median ${ms(pct(warm, 50))}, p90 ${ms(pct(warm, 90))}, min ${ms(Math.min(...warm))}, max ${ms(Math.max(...warm))} over ${warm.length}`);
  console.log(`  stand-in requests per warm run: ${[...new Set(requests(warmCalls))].join('/')} (stand-in log: ${standinPerWarmRun.map((x) => x.toFixed(1)).join(', ')} per run)`);
  console.log(`  the page's own work between the calls: median ${ms(pct(own(warm, warmCalls), 50))}, p90 ${ms(pct(own(warm, warmCalls), 90))}`);
  console.log(breakdown(warmCalls).join('\n'));
} finally {
  await browser.close();
  await cloud.stop();
  endTmuxFolder(tmuxDir);
}
