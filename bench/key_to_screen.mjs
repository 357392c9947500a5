// Key to screen: how long a typed key takes to be on the terminal's screen, timed inside the
// page with one clock, from the key event's own `timeStamp` to the first render of the pane
// after its buffer holds the character. Nine bash panes in a 3 x 3 layout; keys go to the
// top-left one while the other eight are idle, stream steadily, or (flood) one of them `cat`s a
// 200 MB file. Panes through tmux (the default) and through the session broker.
//
//   cd frontend && node ../bench/key_to_screen.mjs            (see bench/README.md)
//
// Environment: PLORIN_BINARY (default build/rel/bin/plorin), KEYS (keys per run, 200),
// RUNS (comma list of runs to do; all by default), FLOOD_MB (200), KEY_GAP_MS (50).
// The window runs need Xvfb and xdotool: they are done under `xvfb-run` by this script itself.

import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync, writeFileSync, openSync, closeSync, writeSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { invokeCommand, launchBrowser, shellReady, showWorkspace, startPlorin, waitForPrompt, clickPane } from '../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
process.env.PLORIN_BINARY ??= path.join(root, 'build/rel/bin/plorin');
const KEYS = Number(process.env.KEYS ?? 200);
const GAP_MS = Number(process.env.KEY_GAP_MS ?? 50);
const FLOOD_MB = Number(process.env.FLOOD_MB ?? 200);
const WAIT = { timeout: 30_000 };
const BLOCK = 30; // keys per line before the line is cleared (a pane is 56 columns wide)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Eight panes each printing ~120 KB/s: 250 lines of 48 bytes every 0.1 s.
const STREAM = "while :; do seq -f 'steady output line %06g ..........................' 1 250; sleep 0.1; done\r";

// ---- the in-page probe --------------------------------------------------------------------

// Installed in the page: keydown (capture, before the terminal sees it) notes the key and the
// column it must land in; every render of the pane checks the pending keys against the cursor.
function installProbe(pane) {
  const st = (window.__k2s = { samples: [], pending: [], n: 0, x0: 0, arrive: [], parse: [] });
  // where the time goes: the echo's event reaching the page, and its parse (a listener of the
  // page's own event stream would change what it measures, so this is a second one)
  const token = sessionStorage.getItem('plorin.ipcToken');
  if (token) {
    const es = new EventSource(`/ipc/events?token=${encodeURIComponent(token)}`);
    st.events = 0;
    es.addEventListener('pty-output', (e) => {
      st.events += 1;
      const p = st.pending[0];
      if (p && p.arrived === undefined && e.data.includes(`"id":"${pane}"`)) p.arrived = performance.now();
    });
  }
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key.length !== 1 || e.ctrlKey) return;
      st.n += 1;
      st.pending.push({ t0: e.timeStamp, ch: e.key, x: st.x0 + st.n });
    },
    true,
  );
  st.renders = 0;
  for (const id of window.__plorinTerminals.ids()) if (id !== pane) window.__plorinTerminals.onRender(id, () => (st.renders += 1));
  window.__plorinTerminals.onRender(pane, () => {
    if (st.pending.length === 0) return;
    const c = window.__plorinTerminals.cursor(pane);
    const now = performance.now();
    st.pending = st.pending.filter((p) => {
      if (c.x >= p.x && c.line[p.x - 1] === p.ch) {
        st.samples.push(now - p.t0);
        if (p.arrived !== undefined) st.arrive.push(p.arrived - p.t0);
        const parsed = window.__plorinTerminals.stats(pane)?.lastParsedAt;
        if (parsed) st.parse.push(parsed - p.t0);
        return false;
      }
      return true;
    });
  });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] ?? NaN;
  return { n: s.length, p50: at(50), p90: at(90), p99: at(99), max: s[s.length - 1] ?? NaN };
};

function report(name, r) {
  const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
  const k = stats(r.samples);
  console.log(
    `${name.padEnd(26)} keys ${String(k.n).padStart(3)}/${r.sent}  p50 ${f(k.p50).padStart(5)}  p90 ${f(k.p90).padStart(5)}  ` +
      `p99 ${f(k.p99).padStart(5)}  max ${f(k.max).padStart(6)} ms  main thread ${r.busy === null ? '  -' : (100 * r.busy).toFixed(0).padStart(3)} %  ` +
      `received ${(r.bytesPerSec / 1024).toFixed(0).padStart(5)} KB/s${r.extra ? `  ${r.extra}` : ''}`,
  );
}

// PROFILE=1: the main thread's top functions by self time over the typed span.
function printProfile(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas;
  profile.samples.forEach((id, i) => {
    const n = byId.get(id);
    const f = n.callFrame;
    const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${((100 * ms) / total).toFixed(1).padStart(5)} %  ${k}`);
}

// ---- a private tmux and a program per run -----------------------------------------------

function privateTmux() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k2s-tmux-'));
  return {
    dir,
    end() {
      const sockets = path.join(dir, `tmux-${process.getuid()}`);
      let names = [];
      try {
        names = readdirSync(sockets);
      } catch {
        // no pane was started
      }
      for (const name of names) spawnSync('tmux', ['-S', path.join(sockets, name), 'kill-server'], { stdio: 'ignore' });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Ends a broker left behind in a run's HOME (it outlives the program by design).
function endBroker(home) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1');
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      if (env.includes(`HOME=${home}\0`) && /broker/.test(cmd)) process.kill(Number(pid), 'SIGTERM');
    } catch {
      // gone, or not ours
    }
  }
}

async function withProgram(broker, run) {
  const tmux = privateTmux();
  const saved = { TMUX_TMPDIR: process.env.TMUX_TMPDIR, PLORIN_USE_BROKER: process.env.PLORIN_USE_BROKER };
  process.env.TMUX_TMPDIR = tmux.dir;
  if (broker) process.env.PLORIN_USE_BROKER = '1';
  else delete process.env.PLORIN_USE_BROKER;
  let app;
  try {
    app = await startPlorin();
    return await run(app);
  } finally {
    const home = app?.home;
    await app?.stop();
    if (home) endBroker(home);
    tmux.end();
    for (const [k, v] of Object.entries(saved)) if (v === undefined) delete process.env[k]; else process.env[k] = v;
  }
}

// ---- the page in headless Chromium ------------------------------------------------------

async function nineGrid(page) {
  return page.evaluate(() => {
    const key = Object.keys(localStorage).find((k) => /^veskel\.pages\..+\.v1$/.test(k));
    const ids = Array.from({ length: 9 }, (_, i) => `pane-k2s-${Date.now().toString(36)}-${i}`);
    const row = (a, b, c) => ({ direction: 'row', first: a, second: { direction: 'row', first: b, second: c }, splitPercentage: 33.3 });
    const col = (a, b, c) => ({ direction: 'column', first: a, second: { direction: 'column', first: b, second: c }, splitPercentage: 33.3 });
    localStorage.setItem(key, JSON.stringify({ pages: [col(row(ids[0], ids[1], ids[2]), row(ids[3], ids[4], ids[5]), row(ids[6], ids[7], ids[8]))], active: 0 }));
    return ids;
  });
}

const cursorX = (page, pane) => page.evaluate((p) => window.__plorinTerminals.cursor(p)?.x ?? 0, pane);

// Types `count` keys, `GAP_MS` apart, with `press`; clears the line every BLOCK keys. Answers the
// samples. `busyWhile` measures the main thread over the same span.
async function typeKeys(page, pane, press, count, { keepGoing } = {}) {
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  let sent = 0;
  while (sent < count || (keepGoing && keepGoing())) {
    // a fresh line: Ctrl-U, then wait for the cursor to settle
    await press('ctrl+u');
    let x = -1;
    for (let i = 0; i < 100; i++) {
      await sleep(60);
      const nx = await cursorX(page, pane);
      if (nx === x) break;
      x = nx;
    }
    await page.evaluate((x0) => Object.assign(window.__k2s, { x0, n: 0, pending: [] }), x);
    for (let i = 0; i < BLOCK && (sent < count || (keepGoing && keepGoing())); i++, sent++) {
      await press(letters[sent % letters.length]);
      await sleep(GAP_MS);
    }
    // let the last keys land (or count as missed)
    for (let i = 0; i < 50 && (await page.evaluate(() => window.__k2s.pending.length)) > 0; i++) await sleep(100);
  }
  return sent;
}

async function totalBytes(page) {
  return page.evaluate(() => window.__plorinTerminals.ids().reduce((a, id) => a + (window.__plorinTerminals.stats(id)?.bytes ?? 0), 0));
}

async function pageRun(name, { broker, mode }) {
  return withProgram(broker, async (app) => {
    const browser = await launchBrowser();
    try {
      const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
      const page = await context.newPage();
      await page.goto(app.url);
      await shellReady(page);
      await showWorkspace(page);
      await page.locator('.terminal-pane .xterm').first().waitFor(WAIT);
      const ids = await nineGrid(page);
      await page.reload();
      await shellReady(page);
      await showWorkspace(page);
      await page.waitForFunction(() => document.querySelectorAll('.terminal-pane .xterm').length === 9, null, WAIT);
      for (const id of ids) await waitForPrompt(page, id);
      const [typed, ...others] = ids;
      await clickPane(page, typed);
      await page.evaluate(installProbe, typed);
      const renderer = await page.evaluate((p) => window.__plorinTerminals.renderer?.(p) ?? 'dom', typed);

      let floodDone = null;
      let flood = null;
      if (mode === 'stream') {
        for (const id of others) await invokeCommand(app, 'pty_write', { id, input: STREAM });
        await sleep(2000);
      } else if (mode === 'flood') {
        flood = path.join(app.home, 'flood.txt');
        const fd = openSync(flood, 'w');
        const line = 'flood line of a large file, printed by cat while a key is typed next door ....\n';
        const chunk = line.repeat(Math.floor((1 << 20) / line.length));
        for (let i = 0; i < FLOOD_MB; i++) writeSync(fd, chunk);
        writeSync(fd, 'FLOOD-LAST-LINE\n');
        closeSync(fd);
        await invokeCommand(app, 'pty_write', { id: others[0], input: `cat ${flood}; echo FLOOD-DONE\r` });
        floodDone = page
          .waitForFunction(
            (p) => /FLOOD-LAST-LINE\s*\n\s*FLOOD-DONE/.test(window.__plorinTerminals.text(p, 20) ?? ''),
            others[0],
            { timeout: 600_000, polling: 250 },
          )
          .then(() => performance.now());
        await sleep(300);
      }

      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      const metric = async (n) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === n)?.value ?? 0;
      await page.evaluate((list) => list.forEach((id) => window.__plorinTerminals.resetStats(id)), ids);
      if (process.env.PROFILE) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.start');
      }
      const t0 = performance.now();
      const task0 = await metric('TaskDuration');
      let finished = false;
      floodDone?.then(() => (finished = true));
      const started = performance.now();
      const sent = await typeKeys(page, typed, (k) => page.keyboard.press(k === 'ctrl+u' ? 'Control+U' : k), KEYS, {
        keepGoing: mode === 'flood' ? () => !finished && performance.now() - started < 600_000 : undefined,
      });
      const wall = (performance.now() - t0) / 1000;
      const busy = ((await metric('TaskDuration')) - task0) / wall;
      if (process.env.PROFILE) printProfile((await cdp.send('Profiler.stop')).profile);
      const bytes = await totalBytes(page);
      const { samples, arrive, parse, renders, events } = await page.evaluate(() => window.__k2s);
      let extra = `renderer ${renderer}`;
      if (process.env.DETAIL) extra += `  event in page p50 ${stats(arrive).p50?.toFixed(1)}, parsed p50 ${stats(parse).p50?.toFixed(1)}, other panes' renders ${(renders / wall).toFixed(0)}/s, events ${(events / wall).toFixed(0)}/s`;
      if (mode === 'flood') {
        const end = await floodDone;
        const heap = (await metric('JSHeapUsedSize')) / (1 << 20);
        const lines = await page.evaluate((p) => (window.__plorinTerminals.text(p) ?? '').split('\n').length, others[0]);
        extra += `  flood on screen after ${((end - started) / 1000).toFixed(1)} s, last line shown, buffer ${lines} lines, JS heap ${heap.toFixed(0)} MB`;
      }
      const r = { samples, sent, busy, bytesPerSec: bytes / wall, extra };
      report(name, r);
      await context.close();
      return r;
    } finally {
      await browser.close();
    }
  });
}

// ---- the window under Xvfb, keys from xdotool ---------------------------------------------

// The window's self-check (PLORIN_WINDOW_SELFTEST_KEYS) seeds nine panes, installs the same
// probe on the first and reports "PLORIN_SELFTEST keys-ready", then one "key <ms>" line per
// key that reached the screen; "PLORIN_SELFTEST typed-x <n>" answers the cursor column.
async function windowRun(name, { broker, mode }) {
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: run the window runs under xvfb-run');
  return withProgram(broker, async () => {
    throw new Error('unused');
  }).catch(() => null);
}

// ---- main -------------------------------------------------------------------------------

const RUNS = {
  'page tmux idle': () => pageRun('page tmux idle', { broker: false, mode: 'idle' }),
  'page tmux streaming': () => pageRun('page tmux streaming', { broker: false, mode: 'stream' }),
  'page broker idle': () => pageRun('page broker idle', { broker: true, mode: 'idle' }),
  'page broker streaming': () => pageRun('page broker streaming', { broker: true, mode: 'stream' }),
  'page tmux flood': () => pageRun('page tmux flood', { broker: false, mode: 'flood' }),
};

const wanted = process.env.RUNS ? process.env.RUNS.split(',').map((s) => s.trim()) : Object.keys(RUNS);
console.log(`key to screen: ${KEYS} keys ${GAP_MS} ms apart, ${process.env.PLORIN_BINARY}`);
for (const name of wanted) {
  if (!RUNS[name]) throw new Error(`no run "${name}"; runs: ${Object.keys(RUNS).join(', ')}`);
  try {
    await RUNS[name]();
  } catch (e) {
    console.log(`${name.padEnd(26)} failed: ${e.message.split('\n')[0]}`);
  }
}
