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
// The window runs start their own Xvfb and type with xdotool. PROFILE=1 and DETAIL=1 add where
// the page's time goes (headless runs only).

import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, readdirSync, rmSync, writeFileSync, openSync, closeSync, writeSync, readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM_ARGS, endTmuxFolder, invokeCommand, launchBrowser, ninePanes, startPlorin, clickPane } from '../tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
process.env.PLORIN_BINARY ??= path.join(root, 'build/rel/bin/plorin');
// the back end stamps each event's and answer's send time (the detail's hops)
process.env.PLORIN_BENCH_STAMPS = '1';
// CHROMIUM_EXTRA: more browser switches, space-separated (to try the browser's own policies)
if (process.env.CHROMIUM_EXTRA) CHROMIUM_ARGS.push(...process.env.CHROMIUM_EXTRA.split(' ').filter(Boolean));
const KEYS = Number(process.env.KEYS ?? 200);
const GAP_MS = Number(process.env.KEY_GAP_MS ?? 50);
// how long the other panes stream before the keys start
const WARM_MS = Number(process.env.WARM_MS ?? 2000);
const FLOOD_MB = Number(process.env.FLOOD_MB ?? 200);
const BLOCK = 30; // keys per line before the line is cleared (a pane is 56 columns wide)
const WINDOW_BLOCK = 12; // the window's tiles are narrower (its layout halves them in turn)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Eight panes each printing ~120 KB/s: 250 lines of 48 bytes every 0.1 s.
const STREAM = "while :; do seq -f 'steady output line %06g ..........................' 1 250; sleep 0.1; done\r";

// FLOOD_MB of lines and a last line that says so.
function writeFlood(file) {
  const fd = openSync(file, 'w');
  const line = 'flood line of a large file, printed by cat while a key is typed next door ....\n';
  const chunk = line.repeat(Math.floor((1 << 20) / line.length));
  for (let i = 0; i < FLOOD_MB; i++) writeSync(fd, chunk);
  writeSync(fd, 'FLOOD-LAST-LINE\n');
  closeSync(fd);
}

// ---- the in-page probe --------------------------------------------------------------------

// Installed in the page: keydown (capture, before the terminal sees it) notes the key and the
// column it must land in; every render of the pane checks the pending keys against the cursor.
function installProbe(pane) {
  const st = (window.__k2s = { samples: [], pending: [], n: 0, x0: 0, hops: [] });
  // where the time goes: the page's own event stream tells the probe of each event as it comes
  // in and once its handlers ran; with PLORIN_BENCH_STAMPS the back end's send time is the id
  const epoch = (id) => (id ? Number(id) / 1000 - performance.timeOrigin : undefined);
  st.events = 0;
  const mark = `"id":"${pane}"`;
  window.__plorinEventProbe = (name, e, at) => {
    if (name !== 'pty-output') return;
    if (at === 'in') st.events += 1;
    const p = st.pending[0];
    if (!p || !e.data.includes(mark)) return;
    if (at === 'in' && p.arrived === undefined) {
      p.arrived = performance.now();
      console.timeStamp('k2s-in');
      p.left = epoch(e.lastEventId);
    } else if (at === 'out' && p.handled === undefined) p.handled = performance.now();
  };
  // where the time goes (2): the key's own request, sent and answered
  const fetch0 = window.fetch.bind(window);
  // the page's other requests still open as the key's is made: the browser opens at most six
  // connections to one address, and the event stream holds one
  let open = 0;
  const counted = (url, init) => {
    open += 1;
    const r = fetch0(url, init);
    r.finally(() => (open -= 1)).catch(() => {});
    return r;
  };
  window.fetch = (url, init) => {
    const body = typeof init?.body === 'string' ? init.body : '';
    if (!body.includes('"pty_write"') || !body.includes(`"${pane}"`)) return counted(url, init);
    const p = st.pending[st.pending.length - 1];
    if (p && p.sent === undefined) {
      p.sent = performance.now();
      p.open = open;
    }
    return counted(url, init).then((r) => {
      if (p && p.answered === undefined) {
        p.answered = performance.now();
        p.answerLeft = epoch(r.headers.get('X-Plorin-Sent'));
      }
      return r;
    });
  };
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key.length !== 1 || e.ctrlKey) return;
      st.n += 1;
      st.pending.push({ t0: e.timeStamp, seenAt: performance.now(), ch: e.key, x: st.x0 + st.n });
      console.timeStamp('k2s-key');
      (st.keyTimes ??= []).push(e.timeStamp);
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
        console.timeStamp('k2s-screen');
        const rel = (v) => (v === undefined ? null : v - p.t0);
        const parsed = window.__plorinTerminals.stats(pane)?.lastParsedAt;
        st.hops.push({
          t0: p.t0,
          seen: rel(p.seenAt),
          sent: rel(p.sent),
          answerLeft: rel(p.answerLeft),
          answered: rel(p.answered),
          left: rel(p.left),
          arrived: rel(p.arrived),
          handled: rel(p.handled),
          parsed: rel(parsed),
          screen: now - p.t0,
          open: p.open ?? null,
        });
        return false;
      }
      return true;
    });
  });
}

// DETAIL: whether the browser held a key's tasks back, and who had asked for a frame by the end
// of the key's events (a key that ends with a frame to come is held until the frame after it).
// A timer set as the key comes runs at once unless its tasks are held (or the thread is busy).
function installHoldProbe() {
  const keys = (window.__k2sHold = []);
  const asked = new Map();
  const raf0 = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => {
    const who = (new Error().stack ?? '').split('\n').slice(2, 5).map((l) => l.trim().replace(/^at /, '').replace(/\(?https?:\/\/[^ ]*\/([^/:]+):\d+:(\d+)\)?/, '$1:$2')).join(' < ');
    const id = raf0((t) => {
      asked.delete(id);
      cb(t);
    });
    asked.set(id, who);
    return id;
  };
  const caf0 = window.cancelAnimationFrame.bind(window);
  window.cancelAnimationFrame = (id) => {
    asked.delete(id);
    caf0(id);
  };
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key.length !== 1 || e.ctrlKey) return;
      const k = { t0: e.timeStamp, ch: e.key, timer: null, askers: new Set() };
      keys.push(k);
      const at = performance.now();
      setTimeout(() => (k.timer = performance.now() - at), 0);
    },
    true,
  );
  for (const type of ['keydown', 'keypress', 'keyup'])
    window.addEventListener(type, (e) => {
      const k = keys[keys.length - 1];
      if (k && e.key === k.ch) for (const who of asked.values()) k.askers.add(who);
    });
  window.__k2sHoldResult = () => keys.map((k) => ({ t0: k.t0, timer: k.timer, askers: [...k.askers] }));
}

// Keys held (their timer late) against the rest, and the frames asked for by the keys' ends.
function holdLines(hops, keys) {
  const took = new Map(hops.map((h) => [h.t0, h.screen]));
  const line = (f) => {
    const v = stats(keys.filter(f).map((k) => took.get(k.t0)).filter((x) => x !== undefined));
    return `${v.n} keys, p50/p99 ${v.p50?.toFixed(1)}/${v.p99?.toFixed(1)}`;
  };
  const by = new Map();
  for (const k of keys) for (const w of k.askers) by.set(w, (by.get(w) ?? 0) + 1);
  const askers = [...by].sort((a, b) => b[1] - a[1]).slice(0, 4).map(([w, n]) => `${n} by ${w}`).join('; ');
  return `keys held (a timer set at the key ran over 6 ms late): ${line((k) => k.timer > 6)}; the rest: ${line((k) => !(k.timer > 6))}\n    keys that ended with a frame asked for: ${line((k) => k.askers.length > 0)}${askers ? ` (${askers})` : ''}`;
}

// The hops a key passes, each timed in ms after the key's time stamp.
const HOPS = ['seen', 'sent', 'answerLeft', 'answered', 'left', 'arrived', 'handled', 'parsed', 'screen'];

// The five slowest keys, each hop's time after the key: which hop a slow key lost its time in.
const slowest = (hops) =>
  [...hops]
    .sort((a, b) => b.screen - a.screen)
    .slice(0, 5)
    .map((h) => HOPS.map((n) => (h[n] === null || !Number.isFinite(h[n]) ? '-' : h[n].toFixed(0))).join(' '))
    .join(', ');

// Each hop's p50 and p99 over the keys.
function hopLine(hops) {
  return HOPS
    .map((n) => {
      const v = stats(hops.map((h) => h[n]).filter((x) => x !== null && Number.isFinite(x)));
      return v.n ? `${n} ${v.p50.toFixed(1)}/${v.p99.toFixed(1)}` : null;
    })
    .filter(Boolean)
    .join(', ');
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] ?? NaN;
  return { n: s.length, p50: at(50), p90: at(90), p99: at(99), max: s[s.length - 1] ?? NaN };
};

// The hypervisor's share of this machine's processors (steal time, all cores) since `mark`: a
// virtual machine whose host is busy runs everything slower, and this says so in each line.
function cpuTimes() {
  const f = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9).map(Number);
  return { steal: f[7] ?? 0, total: f.reduce((a, b) => a + b, 0) };
}
let stealMark = cpuTimes();
const stealSince = () => {
  const now = cpuTimes();
  return (now.steal - stealMark.steal) / Math.max(1, now.total - stealMark.total);
};

function report(name, r) {
  const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
  const k = stats(r.samples);
  console.log(
    `${name.padEnd(26)} keys ${String(k.n).padStart(3)}/${r.sent}  p50 ${f(k.p50).padStart(5)}  p90 ${f(k.p90).padStart(5)}  ` +
      `p99 ${f(k.p99).padStart(5)}  max ${f(k.max).padStart(6)} ms  main thread ${r.busy === null ? '  -' : (100 * r.busy).toFixed(0).padStart(3)} %  ` +
      `received ${(r.bytesPerSec / 1024).toFixed(0).padStart(5)} KB/s${r.extra ? `  ${r.extra}` : ''}  load ${os.loadavg()[0].toFixed(1)}, steal ${(100 * stealSince()).toFixed(0)} %`,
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

// HEAP=1: allocated bytes per second over the typed span, by the allocating function.
function printAllocations(profile, wall) {
  const self = new Map();
  const walk = (n, up) => {
    const f = n.callFrame;
    const here = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    const key = up ? `${here} < ${up}` : here;
    if (n.selfSize) self.set(key, (self.get(key) ?? 0) + n.selfSize);
    for (const c of n.children ?? []) walk(c, here);
  };
  walk(profile.head, '');
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`  allocated ${(total / wall / 1e6).toFixed(1)} MB/s`);
  for (const [k, b] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  ${(b / wall / 1e6).toFixed(2).padStart(6)} MB/s  ${k}`);
}

function watchOutside(app, pane) {
  const delays = [];
  const ctl = new AbortController();
  const mark = `"id":"${pane}"`;
  (async () => {
    const res = await fetch(`${app.origin}/ipc/events?token=${encodeURIComponent(app.token)}`, { signal: ctl.signal });
    const dec = new TextDecoder();
    let buf = '';
    for await (const part of res.body) {
      const now = Date.now() + (performance.now() % 1);
      buf += dec.decode(part, { stream: true });
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const id = /^id: (\d+)$/m.exec(block);
        if (id && block.includes(mark)) delays.push(now - Number(id[1]) / 1000);
      }
    }
  })().catch(() => {});
  return {
    stop() {
      ctl.abort();
      return delays;
    },
  };
}

// TRACE=1: the page's main thread over the typed span by trace event, ms per second (nested
// events count in their parents too), and its tasks by length.
function startTrace(cdp) {
  const events = [];
  cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
  const started = cdp.send('Tracing.start', {
    categories: process.env.TRACE_CATEGORIES ?? 'devtools.timeline,disabled-by-default-devtools.timeline,toplevel',
    transferMode: 'ReportEvents',
  });
  return {
    async stop() {
      await started;
      const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
      await cdp.send('Tracing.end');
      await done;
      // TRACE_FILE: the whole trace, for chrome://tracing or a closer look
      if (process.env.TRACE_FILE) writeFileSync(process.env.TRACE_FILE, JSON.stringify({ traceEvents: events }));
      return events;
    },
  };
}

// The page's main thread by trace event: nested, self, and script by its entry.
function printTraceTotals(events, wall) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) {
    console.log('  (no renderer main thread in the trace)');
    return null;
  }
  const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && e.dur);
  const by = new Map();
  for (const e of mine) by.set(e.name, (by.get(e.name) ?? 0) + e.dur / 1000);
  for (const [k, ms] of [...by].sort((a, b) => b[1] - a[1]).slice(0, 18)) console.log(`  ${(ms / wall).toFixed(1).padStart(7)} ms/s  ${k}`);
  // self time (an event's time less its children's), and script time by the function called
  // from outside script: what the nested figures hide
  const self = new Map();
  const script = new Map();
  const open = [];
  const sorted = [...mine].sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  for (const e of sorted) {
    while (open.length && open[open.length - 1].ts + open[open.length - 1].dur <= e.ts) open.pop();
    const parent = open[open.length - 1];
    if (parent && e.ts + e.dur <= parent.ts + parent.dur) self.set(parent, (self.get(parent) ?? parent.dur) - e.dur);
    if (e.name === 'FunctionCall' && !open.some((o) => o.name === 'FunctionCall')) {
      const d = e.args?.data ?? {};
      const k = `${d.functionName || '(anonymous)'} ${String(d.url ?? '').split('/').pop()}:${d.lineNumber ?? ''} in ${parent?.name ?? '-'}`;
      script.set(k, (script.get(k) ?? 0) + e.dur / 1000);
    }
    open.push(e);
  }
  const selfBy = new Map();
  for (const e of mine) selfBy.set(e.name, (selfBy.get(e.name) ?? 0) + (self.get(e) ?? e.dur) / 1000);
  console.log('  self time:');
  for (const [k, ms] of [...selfBy].sort((a, b) => b[1] - a[1]).slice(0, 18)) console.log(`  ${(ms / wall).toFixed(1).padStart(7)} ms/s  ${k}`);
  console.log('  script by its entry:');
  for (const [k, ms] of [...script].sort((a, b) => b[1] - a[1]).slice(0, 10)) console.log(`  ${(ms / wall).toFixed(1).padStart(7)} ms/s  ${k}`);
  return { main, mine, sorted };
}

function printTrace(events, wall) {
  const totals = printTraceTotals(events, wall);
  if (!totals) return;
  const { main, mine, sorted } = totals;
  // a few keys: the main thread's tasks from the key to its echo's event, and on to the screen
  const marks = events.filter((e) => e.pid === main.pid && e.name === 'TimeStamp' && /^k2s-/.test(e.args?.data?.message ?? ''));
  const top = [];
  for (const e of sorted) if (!top.length || e.ts >= top[top.length - 1].ts + top[top.length - 1].dur) top.push(e);
  const inside = (t) => mine.filter((e) => e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && e !== t && e.dur > 300);
  // the slowest keys (TRACE_SLOWEST=1) or every 17th
  const keyed = [];
  for (let i = 0; i < marks.length; i++) {
    if (marks[i].args.data.message !== 'k2s-key') continue;
    const rest = marks.slice(i + 1);
    const end = rest.find((m) => m.args.data.message === 'k2s-screen');
    const arrive = rest.find((m) => m.args.data.message === 'k2s-in');
    if (end && arrive) keyed.push({ i, end, arrive, took: end.ts - marks[i].ts });
  }
  const picked = process.env.TRACE_SLOWEST ? [...keyed].sort((a, b) => b.took - a.took).slice(0, 6) : keyed.filter((x) => x.i % 17 === 0).slice(0, 6);
  for (const { i, end, arrive } of picked) {
    const k = marks[i].ts;
    console.log(`  key at 0: echo in at ${((arrive.ts - k) / 1000).toFixed(1)}, on screen at ${((end.ts - k) / 1000).toFixed(1)} ms; tasks over 0.3 ms:`);
    for (const t of top.filter((t) => t.ts + t.dur > k && t.ts < end.ts && t.dur > 300)) {
      const kids = inside(t).map((e) => `${e.name} ${(e.dur / 1000).toFixed(1)}`).slice(0, 8).join(', ');
      console.log(`    ${((t.ts - k) / 1000).toFixed(1).padStart(6)} +${(t.dur / 1000).toFixed(1).padStart(5)}  ${kids}`);
    }
  }
  // every thread's work between each key and its echo's arrival
  const names = new Map(events.filter((e) => e.name === 'thread_name').map((e) => [`${e.pid}/${e.tid}`, e.args.name]));
  const pnames = new Map(events.filter((e) => e.name === 'process_name').map((e) => [e.pid, e.args.name]));
  const spans = [];
  for (let i = 0; i < marks.length; i++) {
    if (marks[i].args.data.message !== 'k2s-key') continue;
    const a = marks.slice(i + 1).find((m) => m.args.data.message !== 'k2s-key');
    if (a?.args.data.message === 'k2s-in') spans.push([marks[i].ts, a.ts]);
  }
  const busyBy = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur) continue;
    for (const [a, b] of spans) {
      const o = Math.min(b, e.ts + e.dur) - Math.max(a, e.ts);
      if (o > 0) {
        const k = `${pnames.get(e.pid) ?? e.pid} ${names.get(`${e.pid}/${e.tid}`) ?? e.tid}: ${e.name}`;
        busyBy.set(k, (busyBy.get(k) ?? 0) + o / 1000);
      }
    }
  }
  const spanMs = spans.reduce((x, [a, b]) => x + (b - a) / 1000, 0);
  console.log(`  between key and echo (${spans.length} keys, ${(spanMs / Math.max(1, spans.length)).toFixed(1)} ms each), share of that time by thread and event:`);
  for (const [k, ms] of [...busyBy].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`    ${((100 * ms) / spanMs).toFixed(0).padStart(4)} %  ${k}`);
  const frames = events.filter((e) => e.pid === main.pid && e.tid === main.tid && /BeginMainThreadFrame|BeginFrame$|FireAnimationFrame/.test(e.name));
  const fcount = new Map();
  for (const e of frames) fcount.set(e.name, (fcount.get(e.name) ?? 0) + 1);
  console.log(`  per second: ${[...fcount].map(([k, n]) => `${k} ${(n / wall).toFixed(0)}`).join(', ')}`);
  // TRACE_CATEGORIES with disabled-by-default-devtools.timeline.invalidationTracking: what
  // invalidated the page between each key and its echo
  const inval = new Map();
  for (const e of events) {
    if (!/InvalidationTracking/.test(e.name)) continue;
    if (!spans.some(([a, b]) => e.ts >= a && e.ts <= b)) continue;
    const d = e.args?.data ?? {};
    const frame = (d.stackTrace ?? [])[0];
    const k = `${e.name} ${d.reason ?? ''} ${d.nodeName ?? ''} ${frame ? `${frame.functionName}@${String(frame.url).split('/').pop()}:${frame.lineNumber}` : ''}`;
    inval.set(k, (inval.get(k) ?? 0) + 1);
  }
  for (const [k, n] of [...inval].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  invalidation ${n}x ${k}`);
  const tasks = mine.filter((e) => e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask').map((e) => e.dur / 1000);
  const t = stats(tasks);
  console.log(`  tasks ${(tasks.length / wall).toFixed(0)}/s, p50 ${t.p50?.toFixed(2)} p90 ${t.p90?.toFixed(2)} p99 ${t.p99?.toFixed(2)} max ${t.max?.toFixed(1)} ms; over 8 ms: ${tasks.filter((x) => x > 8).length}`);
}

// ---- a private tmux and a program per run -----------------------------------------------

function privateTmux() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'k2s-tmux-'));
  return {
    dir,
    end() {
      endTmuxFolder(dir);
    },
  };
}

// The live session brokers: pid and environment of each.
function sessionBrokers() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (!/plorin-session-broker/.test(readFileSync(`/proc/${pid}/cmdline`, 'latin1'))) continue;
      if (/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'latin1'))) continue; // a zombie, already ended
      found.push({ pid: Number(pid), env: readFileSync(`/proc/${pid}/environ`, 'latin1') });
    } catch {
      // gone, or not ours
    }
  }
  return found;
}

// Ends a broker left behind in a run's HOME (it outlives the program by design).
function endBroker(home) {
  for (const { pid, env } of sessionBrokers()) {
    if (!env.includes(`HOME=${home}\0`)) continue;
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // gone meanwhile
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
      const ids = await ninePanes(page, app);
      const [typed, ...others] = ids;
      await clickPane(page, typed);
      await page.evaluate(installProbe, typed);
      // PAGE_CSS: a style sheet of the user's over the page, to try what a part of it costs
      if (process.env.PAGE_CSS)
        await page.evaluate((css) => {
          const sheet = new CSSStyleSheet();
          sheet.replaceSync(css);
          document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
        }, process.env.PAGE_CSS);
      if (process.env.DETAIL) await page.evaluate(installHoldProbe);
      const renderer = await page.evaluate((p) => window.__plorinTerminals.renderer?.(p) ?? 'dom', typed);

      let floodDone = null;
      let flood = null;
      if (mode === 'stream') {
        for (const id of others) await invokeCommand(app, 'pty_write', { id, input: STREAM });
        await sleep(WARM_MS);
      } else if (mode === 'flood') {
        flood = path.join(app.home, 'flood.txt');
        writeFlood(flood);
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

      // DETAIL: the typed pane's events as a client outside the browser gets them, against the
      // back end's stamp (the wire's share of the delay)
      const outside = process.env.DETAIL ? watchOutside(app, typed) : null;
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      // THROTTLE=n: the page's processor n times slower, to try what a slow machine does
      if (process.env.THROTTLE) await cdp.send('Emulation.setCPUThrottlingRate', { rate: Number(process.env.THROTTLE) });
      const metric = async (n) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === n)?.value ?? 0;
      await page.evaluate((list) => list.forEach((id) => window.__plorinTerminals.resetStats(id)), ids);
      if (process.env.PROFILE) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.start');
      }
      // HEAP=1: what the page allocates over the typed span, garbage included, by function
      if (process.env.HEAP) {
        await cdp.send('HeapProfiler.enable');
        await cdp.send('HeapProfiler.startSampling', { samplingInterval: 8192, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true });
      }
      const trace = process.env.TRACE ? startTrace(cdp) : null;
      // TRACE: who asks for animation frames (the page draws back to back while anyone does)
      if (process.env.TRACE)
        await page.evaluate((depth) => {
          const callers = (window.__k2sRaf = new Map());
          const raf = window.requestAnimationFrame.bind(window);
          let inKey = false;
          for (const type of ['keydown', 'keypress', 'input', 'keyup'])
            document.addEventListener(type, () => ((inKey = type), queueMicrotask(() => (inKey = false))), true);
          window.requestAnimationFrame = (cb) => {
            const at = (inKey ? `[in ${inKey}] ` : '') + (new Error().stack ?? '').split('\n').slice(2, 2 + depth).map((l) => l.trim().replace(/^at /, '').replace(/\(.*\/([^/]+)\)/, '($1)')).join(' < ');
            callers.set(at, (callers.get(at) ?? 0) + 1);
            (window.__k2sRafLog ??= []).push([performance.now(), at.slice(0, 60)]);
            return raf(cb);
          };
        }, Number(process.env.RAF_DEPTH ?? 3));
      // DETAIL: the background interval the output feed keeps while the keys come
      if (process.env.DETAIL)
        await page.evaluate(() => {
          const rests = (window.__k2sRests = []);
          window.__k2sRestTimer = setInterval(() => rests.push(window.__plorinTerminals.feed().backgroundMs), 250);
        });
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
      const outsideDelays = outside?.stop();
      if (process.env.PROFILE) printProfile((await cdp.send('Profiler.stop')).profile);
      if (process.env.HEAP) printAllocations((await cdp.send('HeapProfiler.stopSampling')).profile, wall);
      if (trace) printTrace(await trace.stop(), wall);
      if (trace) {
        const anims = await page.evaluate(async () => {
          const seen = new Map();
          for (let i = 0; i < 20; i++) {
            for (const a of document.getAnimations()) {
              const el = a.effect?.target;
              const k = `${a.constructor.name} ${a.transitionProperty ?? a.animationName ?? ''} on ${el?.className?.toString().slice(0, 50)}`;
              seen.set(k, (seen.get(k) ?? 0) + 1);
            }
            await new Promise((r) => setTimeout(r, 100));
          }
          return [...seen];
        });
        console.log(`  animations running (over 20 looks): ${anims.map(([k, n]) => `${n}x ${k}`).join('; ') || 'none'}`);
        const { log, keys } = await page.evaluate(() => ({ log: window.__k2sRafLog ?? [], keys: window.__k2s.keyTimes ?? [] }));
        for (const k of keys.filter((_, i) => i % 15 === 3).slice(0, 6))
          console.log(`  key at ${k.toFixed(0)}: rAF asked at ${log.filter(([t]) => t > k - 25 && t < k + 40).map(([t, w]) => `${(t - k).toFixed(1)} ${w.split(' ')[0]}`).join(', ')}`);
      }
      if (trace)
        for (const [k, n] of await page.evaluate(() => [...window.__k2sRaf].sort((a, b) => b[1] - a[1]).slice(0, 12)))
          console.log(`  rAF ${(n / wall).toFixed(1).padStart(6)}/s  ${k}`);
      const bytes = await totalBytes(page);
      const { samples, hops, renders, events } = await page.evaluate(() => window.__k2s);
      let extra = `renderer ${renderer}`;
      if (process.env.DETAIL) extra += `\n    hops p50/p99 ms after the key: ${hopLine(hops)}\n    other requests open as the key's was made: ${(() => { const v = stats(hops.map((h) => h.open).filter((x) => x !== null)); return `p50 ${v.p50}, p99 ${v.p99}, max ${v.max}`; })()}\n    slowest keys (${HOPS.join(' / ')}): ${slowest(hops)}\n    typed pane's events outside the browser, stamp to arrival p50/p99 ${(() => { const v = stats(outsideDelays ?? []); return `${v.p50?.toFixed(2)}/${v.p99?.toFixed(2)} ms (${v.n})`; })()}\n    other panes' renders ${(renders / wall).toFixed(0)}/s, events ${(events / wall).toFixed(0)}/s, background interval ${await (async () => { const v = stats(await page.evaluate(() => (clearInterval(window.__k2sRestTimer), window.__k2sRests))); return `p50 ${v.p50} ms, max ${v.max} ms`; })()}\n    ${holdLines(hops, await page.evaluate(() => window.__k2sHoldResult()))}\n   `;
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

// ---- the browser's own floor --------------------------------------------------------------

// The same key path with no terminal and no program page: a bare page on the program's address
// posts each key as `pty_write`, reads the echo from the event stream, writes it into the page
// and takes the next frame as its screen. `draw` also writes the other panes' output into eight
// boxes as it comes (the least a page that shows them must draw); `parse` hands it to eight
// terminals that are never opened, so never drawn (the least a page that keeps their screens and
// scrollback must do). What no page can go under on this machine and browser, beside what the
// program's page takes.
function installFloor({ pane, token, draw, parse }) {
  const st = (window.__k2s = { samples: [], pending: [], bytes: 0, hops: [] });
  const typed = document.createElement('pre');
  document.body.append(typed);
  const boxes = new Map();
  const strip = (d) => d.replace(/\x1b\[[0-9;?>=]*[A-Za-z@`]|\x1b[()][0-9A-Z]|\x1b[=>78]|\x1b\][^\x07]*\x07/g, '');
  const source = new EventSource(`/ipc/events?token=${encodeURIComponent(token)}`);
  source.addEventListener('pty-output', (e) => {
    const { id, data } = JSON.parse(e.data);
    st.bytes += data.length;
    if (id !== pane) {
      if (parse) {
        let term = boxes.get(id);
        // as the program's panes are: 56 x 14, 10,000 lines of scrollback
        if (!term) boxes.set(id, (term = new window.Terminal({ cols: 56, rows: 14, scrollback: 10000 })));
        term.write(data);
        return;
      }
      if (!draw) return;
      let box = boxes.get(id);
      if (!box) {
        box = document.createElement('pre');
        box.style.cssText = 'height:14em;overflow:hidden;margin:0;font:12px monospace';
        document.body.append(box);
        boxes.set(id, box);
      }
      box.textContent = (box.textContent + strip(data)).split('\n').slice(-14).join('\n');
      return;
    }
    const text = strip(data);
    const done = st.pending.filter((p) => text.includes(p.ch));
    if (done.length === 0) return;
    st.pending = st.pending.filter((p) => !done.includes(p));
    const arrived = performance.now();
    typed.textContent = text;
    requestAnimationFrame(() => {
      const now = performance.now();
      for (const p of done) {
        st.samples.push(now - p.t0);
        const rel = (v) => (v === undefined ? null : v - p.t0);
        st.hops.push({ seen: rel(p.seen), sent: rel(p.sent), answerLeft: rel(p.answerLeft), answered: rel(p.answered), left: rel(epoch(e.lastEventId)), arrived: arrived - p.t0, screen: now - p.t0 });
      }
    });
  });
  const epoch = (id) => (id ? Number(id) / 1000 - performance.timeOrigin : undefined);
  const post = (input) =>
    fetch('/ipc/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Plorin-Token': token },
      body: JSON.stringify({ cmd: 'pty_write', args: { id: pane, input } }),
    });
  document.addEventListener('keydown', (e) => {
    e.preventDefault();
    if (e.key.length !== 1) return;
    const p = { t0: e.timeStamp, seen: performance.now(), ch: e.key };
    st.pending.push(p);
    p.sent = performance.now();
    post(e.key).then((r) => {
      p.answered = performance.now();
      p.answerLeft = epoch(r.headers.get('X-Plorin-Sent'));
    });
  });
  window.__k2sClear = () => post('\x15');
  return new Promise((resolve) => source.addEventListener('open', resolve, { once: true }));
}

// The floor's keys: KEYS of them, GAP_MS apart, the line cleared (`clear`) every BLOCK keys.
async function floorKeys(clear, press) {
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  for (let sent = 0; sent < KEYS; sent++) {
    if (sent % BLOCK === 0) {
      await clear();
      await sleep(200);
    }
    await press(letters[sent % letters.length]);
    await sleep(GAP_MS);
  }
}

const floorLabel = (mode) => ({ draw: "others' output drawn", parse: "others' output parsed, not drawn" })[mode] ?? "others' output not drawn";

async function floorRun(name, { mode, broker = false }) {
  return withProgram(broker, async (app) => {
    const browser = await launchBrowser();
    try {
      const context = await browser.newContext({ viewport: { width: 1600, height: 900 } });
      const page = await context.newPage();
      const [typed, ...others] = await ninePanes(page, app);
      // a page of the program's origin that is not the program's page (an unknown path)
      await page.goto(`${app.origin}/key-to-screen-floor`);
      await page.setContent('<!doctype html><body style="margin:0"></body>');
      // the terminal library as a script of the page's (the protocol's evaluation: the page's
      // policy allows no inline script)
      if (mode === 'parse') await page.evaluate(readFileSync(path.join(root, 'frontend/node_modules/@xterm/xterm/lib/xterm.js'), 'utf8'));
      await page.evaluate(installFloor, { pane: typed, token: app.token, draw: mode === 'draw', parse: mode === 'parse' });
      if (mode !== 'idle') {
        for (const id of others) await invokeCommand(app, 'pty_write', { id, input: STREAM });
        await sleep(WARM_MS);
      }
      const cdp = await context.newCDPSession(page);
      await cdp.send('Performance.enable');
      const metric = async (n) => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === n)?.value ?? 0;
      // TRACE: the floor's main thread too, to set beside the program page's
      const trace = process.env.TRACE ? startTrace(cdp) : null;
      const t0 = performance.now();
      const task0 = await metric('TaskDuration');
      await page.evaluate(() => (window.__k2s.bytes = 0));
      await floorKeys(() => page.evaluate(() => window.__k2sClear()), (k) => page.keyboard.press(k));
      for (let i = 0; i < 50 && (await page.evaluate(() => window.__k2s.pending.length)) > 0; i++) await sleep(100);
      const wall = (performance.now() - t0) / 1000;
      const busy = ((await metric('TaskDuration')) - task0) / wall;
      if (trace) printTraceTotals(await trace.stop(), wall);
      const { samples, bytes, hops } = await page.evaluate(() => window.__k2s);
      let extra = floorLabel(mode);
      if (process.env.DETAIL) extra += `\n    hops p50/p99 ms after the key: ${hopLine(hops)}\n   `;
      const r = { samples, sent: KEYS, busy, bytesPerSec: bytes / wall, extra };
      report(name, r);
      await context.close();
      return r;
    } finally {
      await browser.close();
    }
  });
}

// ---- the window under Xvfb, keys from xdotool ---------------------------------------------

// The window's self-check (PLORIN_WINDOW_SELFTEST_KEYS) seeds nine panes, writes the runs'
// inputs to the others, focuses the first and reports every key that reaches its screen (the
// same probe, timed inside the web view). The keys come from X input (xdotool). The main
// thread's share is the web process's main thread CPU time (/proc) over the span.

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, stop: () => x.kill('SIGTERM') });
    });
    x.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
}

const ticks = (pid, tid = pid) => {
  try {
    const f = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'latin1');
    const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
    return Number(rest[11]) + Number(rest[12]); // utime + stime, in clock ticks (1/100 s)
  } catch {
    return NaN;
  }
};
const rssMB = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'latin1'))[1]) / 1024;
  } catch {
    return NaN;
  }
};
function webProcessOf(pid) {
  for (const d of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const st = readFileSync(`/proc/${d}/stat`, 'latin1');
      const comm = st.slice(st.indexOf('(') + 1, st.lastIndexOf(')'));
      const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && /WebKitWebProces/.test(comm)) return Number(d);
    } catch {
      // gone
    }
  }
  return null;
}

// JSPROFILE=1 (window): JavaScriptCore's sampling profiler over the typed span, through the web
// view's remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER; its socket speaks the inspector's
// protocol, each message to the page wrapped for its target). Needs a WebSocket client in node
// (22, or 20 with --experimental-websocket).
async function freePort() {
  const server = http.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

const PROFILE_SLICE_MS = 2000;

async function startScriptProfiler(address) {
  if (typeof WebSocket !== 'function') {
    console.log('  JSPROFILE: no WebSocket in this node (run it with --experimental-websocket)');
    return null;
  }
  const list = await (await fetch(`http://${address}/`)).text();
  const socket = /ws=' \+ window\.location\.host \+ '([^']+)'/.exec(list)?.[1];
  if (!socket) throw new Error(`JSPROFILE: no inspectable page at ${address}`);
  const ws = new WebSocket(`ws://${address}${socket}`);
  let target = null;
  let nextId = 1;
  const answers = new Map();
  let done = null;
  const targetSeen = new Promise((resolve) => {
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.method === 'Target.targetCreated') (target = msg.params.targetInfo.targetId), resolve();
      if (msg.method !== 'Target.dispatchMessageFromTarget') return;
      const inner = JSON.parse(msg.params.message);
      if (inner.id && answers.has(inner.id)) answers.get(inner.id)(inner), answers.delete(inner.id);
      if (inner.method === 'ScriptProfiler.trackingComplete') done?.(inner.params.samples);
    };
  });
  await targetSeen;
  const send = (method, params = {}) =>
    new Promise((resolve) => {
      const id = nextId++;
      answers.set(id, resolve);
      const message = JSON.stringify({ id, method, params });
      ws.send(JSON.stringify({ id: nextId++, method: 'Target.sendMessageToTarget', params: { targetId: target, message } }));
    });
  // Tracked in slices: the samples come back in one message, and a whole streaming span's is
  // past what node's WebSocket takes in one message.
  const traces = [];
  let slicing = true;
  let endSlice = () => {};
  const slice = async () => {
    await send('ScriptProfiler.startTracking', { includeSamples: true });
    await new Promise((resolve) => {
      endSlice = resolve;
      setTimeout(resolve, PROFILE_SLICE_MS);
    });
    const samples = new Promise((resolve) => (done = resolve));
    send('ScriptProfiler.stopTracking');
    const got = await Promise.race([samples, sleep(30_000).then(() => null)]);
    if (!got) throw new Error('JSPROFILE: the profiler sent no samples');
    traces.push(...(got.stackTraces ?? []));
  };
  const slices = (async () => {
    while (slicing) await slice();
  })();
  return {
    stop: async () => {
      slicing = false;
      endSlice();
      await slices.catch((e) => console.log(`  ${e.message}`));
      ws.close();
      return { stackTraces: traces };
    },
  };
}

// Script samples (one a millisecond while script runs): the share of the span in script, then
// the top functions by self and by inclusive samples.
function summariseScriptSamples(samples, wall) {
  const traces = samples?.stackTraces ?? [];
  if (traces.length === 0) return '  JSPROFILE: no samples';
  const name = (f) => `${f.name || '(anon)'} ${(f.url || '').split('/').pop()}:${f.line}:${f.column}`;
  const self = new Map();
  const incl = new Map();
  const add = (m, k) => m.set(k, (m.get(k) ?? 0) + 1);
  for (const t of traces) {
    const frames = t.stackFrames ?? [];
    add(self, frames.length ? name(frames[0]) : '(no frames)');
    for (const k of new Set(frames.map(name))) add(incl, k);
  }
  const top = (m, n) =>
    [...m].sort((a, b) => b[1] - a[1]).slice(0, n).map(([k, v]) => `      ${((100 * v) / traces.length).toFixed(1).padStart(5)} %  ${k}`).join('\n');
  return `  script samples ${traces.length} (~${((traces.length / 1000 / wall) * 100).toFixed(0)} % of the span at one a ms)\n    self:\n${top(self, 25)}\n    inclusive:\n${top(incl, 25)}`;
}

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', env: process.env });

async function windowRun(name, { broker, mode }) {
  const x = await startXvfb();
  const tmux = privateTmux();
  const home = mkdtempSync(path.join(os.tmpdir(), 'k2s-window-'));
  const dirs = { HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_STATE_HOME: path.join(home, 'state'), XDG_CONFIG_HOME: path.join(home, 'config') };
  const keysSpec = { write: {}, stalls: Boolean(process.env.DETAIL) };
  if (mode === 'stream') for (let i = 1; i < 9; i++) keysSpec.write[i] = STREAM;
  if (mode === 'flood') {
    const flood = path.join(home, 'flood.txt');
    writeFlood(flood);
    keysSpec.write[1] = `cat ${flood}; echo FLOOD-DONE\r`;
    keysSpec.watch = { pane: 1, pattern: 'FLOOD-LAST-LINE\\s*\\n\\s*FLOOD-DONE' };
  }
  const env = {
    ...process.env,
    ...dirs,
    DISPLAY: x.display,
    TMUX_TMPDIR: tmux.dir,
    PLORIN_RESOURCE_DIR: path.join(home, 'no-resources'),
    PLORIN_EMBEDDING_MODEL_URL: 'http://127.0.0.1:9',
    PLORIN_WINDOW_SELFTEST: '1',
    PLORIN_WINDOW_SELFTEST_PANES: '9',
    PLORIN_WINDOW_SELFTEST_KEYS: JSON.stringify(keysSpec),
  };
  if (broker) env.PLORIN_USE_BROKER = '1';
  else delete env.PLORIN_USE_BROKER;
  if (process.env.GC) env.JSC_logGC = '1';
  const inspector = process.env.JSPROFILE ? `127.0.0.1:${await freePort()}` : null;
  if (inspector) env.WEBKIT_INSPECTOR_HTTP_SERVER = inspector;
  const child = spawn(process.env.PLORIN_BINARY, [], { env, stdio: ['ignore', 'pipe', process.env.GC ? 'pipe' : 'ignore'], detached: true });
  // JavaScriptCore logs each collection's start and end ("GC END!") as they happen
  const gcLog = process.env.GC ? [] : null;
  if (gcLog) {
    let open = null;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => {
      const now = performance.timeOrigin + performance.now();
      for (const line of d.split('\n')) {
        const start = /START \S+ \d+kb => (\w+)Collection/.exec(line);
        if (start) open = { start: now, full: start[1] === 'Full' };
        // its own figure for the main thread's pause
        const pause = /p=([\d.]+)ms \(max [\d.]+\), cycle [\d.]+ms END/.exec(line);
        if (pause && open) open.pause = Number(pause[1]);
        if (/GC END!/.test(line) && open) gcLog.push({ ...open, end: now }), (open = null);
      }
    });
  }
  const lines = [];
  const waiters = [];
  let buf = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      lines.push(line);
      for (const w of [...waiters]) if (w.re.test(line)) (waiters.splice(waiters.indexOf(w), 1), w.resolve(line));
    }
  });
  const waitLine = (re, ms) =>
    new Promise((resolve, reject) => {
      const found = lines.find((l) => re.test(l));
      if (found) return resolve(found);
      const t = setTimeout(() => reject(new Error(`no ${re} within ${ms} ms: ${lines.slice(-3).join(' | ')}`)), ms);
      waiters.push({ re, resolve: (l) => (clearTimeout(t), resolve(l)) });
    });
  try {
    const ready = await waitLine(/PLORIN_SELFTEST (keys-ready|prompts-timeout|panes-timeout)/, 120_000);
    if (!/keys-ready/.test(ready)) throw new Error(ready);
    // the panes' renderers, as "webgl 9" or "dom 9"
    const kinds = (/renderers (\S+)/.exec(ready)?.[1] ?? '').split(',').filter(Boolean);
    const renderers = [...new Set(kinds)].map((k) => `${k} ${kinds.filter((x) => x === k).length}`).join(', ') || '?';
    const env2 = { ...process.env, DISPLAY: x.display };
    const wid = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', 'Plorin'], { encoding: 'utf8', env: env2 }).stdout.trim().split('\n')[0];
    spawnSync('xdotool', ['windowfocus', '--sync', wid], { env: env2 });
    const press = (k) => spawnSync('xdotool', ['key', '--clearmodifiers', k], { env: env2 });
    if (mode === 'stream') await sleep(WARM_MS);
    const web = webProcessOf(child.pid);
    const keyLines = () => lines.filter((l) => /^PLORIN_SELFTEST key /.test(l));
    const before = keyLines().length;
    const floodSeen = () => lines.some((l) => /PLORIN_SELFTEST watch-seen/.test(l));
    const t0 = performance.now();
    const typedFrom = performance.timeOrigin + t0;
    const profiler = inspector ? await startScriptProfiler(inspector) : null;
    const ticks0 = web ? ticks(web) : NaN;
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    let sent = 0;
    const more = () => sent < KEYS || (mode === 'flood' && !floodSeen() && performance.now() - t0 < 600_000);
    while (more()) {
      press('ctrl+u');
      await sleep(300);
      for (let i = 0; i < WINDOW_BLOCK && more(); i++, sent++) {
        press(letters[sent % letters.length]);
        await sleep(GAP_MS);
      }
      await sleep(300);
      if (process.env.DETAIL) console.log(`  block done: ${keyLines().length - before} keys seen`);
    }
    const wall = (performance.now() - t0) / 1000;
    const busy = web ? (ticks(web) - ticks0) / 100 / wall : null;
    if (profiler) console.log(summariseScriptSamples(await profiler.stop(), wall));
    const typed = keyLines().slice(before); // the typed keys' lines, in order
    const got = typed.map((l) => /key (\S+) bytes (\d+)(?: rest (\d+))?/.exec(l));
    const samples = got.map((m) => Number(m[1]));
    const bytes = got.length > 1 ? Number(got[got.length - 1][2]) - Number(got[0][2]) : 0;
    let extra = `web process ${web ?? '?'} rss ${rssMB(web).toFixed(0)} MB  renderers ${renderers}`;
    if (process.env.DETAIL) {
      extra += `  background interval p50 ${stats(got.filter((m) => m[3]).map((m) => Number(m[3]))).p50} ms`;
      const slow = samples.map((v, i) => [v, i]).sort((a, b) => b[0] - a[0]).slice(0, 5);
      extra += `  slowest ${slow.map(([v, i]) => `#${i} ${v.toFixed(0)}`).join(', ')}`;
      // each as key seen by the page / echo's event in the page / on screen, from its time stamp
      // and, where the back end stamps them, its queueing of the echo's event and the batch
      // that carried it leaving for the page
      const when = (i) => /seen (\S+) echo (\S+)(?: queued (\S+) taken (\S+))?/.exec(typed[i] ?? '') ?? [];
      const hop = (i) => (when(i)[3] === undefined ? '' : `${when(i)[3]}/${when(i)[4]}/`);
      // GC=1: the web view's garbage collections (JavaScriptCore's log, stamped as it comes)
      // that overlapped each of them: start..end ms after the key
      if (gcLog) {
        const at = (i) => Number(/ at (\S+)/.exec(typed[i] ?? '')?.[1]);
        extra += `  collections during them ${slow.map(([v, i]) => `#${i} [${gcLog.filter((g) => g.end >= at(i) && g.start <= at(i) + v).map((g) => `${g.full ? 'full ' : ''}${(g.start - at(i)).toFixed(0)}..${(g.end - at(i)).toFixed(0)}`).join(' ')}]`).join(' ')}`;
        const span = gcLog.filter((g) => g.start >= typedFrom);
        extra += `; ${span.length} in the typed span (${span.filter((g) => g.full).length} full), ${span.reduce((a, g) => a + g.end - g.start, 0).toFixed(0)} ms, paused ${span.reduce((a, g) => a + (g.pause ?? 0), 0).toFixed(0)} ms`;
      }
      extra += ` (seen/${when(0)[3] === undefined ? '' : 'queued/taken/'}echo/screen ${slow.map(([v, i]) => `#${i} ${when(i)[1]}/${hop(i)}${when(i)[2]}/${v.toFixed(0)}`).join(', ')})`;
      // the page's own callbacks over each of them: ms all told, the longest stretch with none
      // (and where it began, ms after the key), ms by kind
      extra += `  the page's callbacks in them ${slow.map(([, i]) => `#${i} ${/ tl ours (.*?) \|/.exec(typed[i] ?? '')?.[1] ?? '-'}`).join('; ')}`;
      // the main thread's stalls: ms, ms after keys-ready, ms after the program started, and
      // the page's callbacks over each
      const stalls = lines
        .map((l) => /SELFTEST stall (\d+) at (\d+)(?: tl ours (.*?) \|)?.* ms=(\d+)/.exec(l))
        .filter(Boolean)
        .map((m) => ({ ms: Number(m[1]), ready: Number(m[2]), callbacks: m[3], start: m[4] }));
      const first = stalls.filter((st) => st.ready < 3000);
      extra += `  stalls in the first 3 s ${first.reduce((a, st) => a + st.ms, 0)} ms (${first.map((st) => `${st.ms} at ${st.ready}`).join(', ')})`;
      const later = stalls.filter((st) => st.ready >= 3000);
      extra += `  later stalls ${later.map((st) => `${st.ms} at ${st.start}`).join(', ') || 'none'}`;
      if (process.env.STALLS) for (const st of stalls) console.log(`  stall ${st.ms} ms at ${st.start}: the page's callbacks ${st.callbacks ?? '-'}`);
    }
    if (mode === 'flood') {
      const seen = lines.find((l) => /watch-seen/.test(l));
      extra += seen ? `  flood on screen, last line shown, buffer ${/watch-seen (\d+)/.exec(seen)[1]} lines` : '  flood NOT on screen';
    }
    const r = { samples, sent, busy, bytesPerSec: bytes / wall, extra };
    report(name, r);
    return r;
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // gone
    }
    await Promise.race([new Promise((r) => child.once('exit', r)), sleep(10_000)]);
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // gone
    }
    endBroker(home);
    tmux.end();
    x.stop();
    // the panes' shells may still be writing their history as they go
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      console.log(`  (${home} left behind: ${e.message})`);
    }
  }
}

// ---- main -------------------------------------------------------------------------------

// ---- the web view's own floor ------------------------------------------------------------

// The floor's bare page (above) in the web view the window is made of: the library's own sample
// browser under Xvfb, keys from xdotool. It loads the page from a server on 127.0.0.1 that passes
// the program's event stream and commands through (one origin, as the page expects), and the page
// posts what it measured back to it. The nine panes are opened through the program's page in
// headless Chromium, which is then closed.
const MINIBROWSER = process.env.MINIBROWSER ?? '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

function floorServer(app, { pane, draw, parse }) {
  const target = new URL(app.origin);
  const xterm = readFileSync(path.join(root, 'frontend/node_modules/@xterm/xterm/lib/xterm.js'));
  const boot = `(${installFloor})(${JSON.stringify({ pane, token: app.token, draw, parse })}).then(() => {
    const send = () => { const s = window.__k2s; fetch('/floor-report', { method: 'POST', body: JSON.stringify({ samples: s.samples, hops: s.hops, bytes: s.bytes, at: performance.now() }) }); };
    setInterval(send, 250);
  });`;
  const page = `<!doctype html><body style="margin:0">${parse ? '<script src="/xterm.js"></script>' : ''}<script src="/floor.js"></script></body>`;
  const state = { report: null };
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/ipc/')) {
      const headers = { ...req.headers, host: target.host };
      if (headers.origin) headers.origin = app.origin;
      delete headers.referer;
      const out = http.request({ host: target.hostname, port: target.port, path: req.url, method: req.method, headers }, (up) => {
        res.writeHead(up.statusCode, up.headers);
        up.pipe(res);
      });
      out.on('error', () => res.destroy());
      req.pipe(out);
      return;
    }
    if (req.method === 'POST' && req.url === '/floor-report') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        state.report = JSON.parse(body);
        res.end();
      });
      return;
    }
    const files = { '/floor': ['text/html', page], '/floor.js': ['text/javascript', boot], '/xterm.js': ['text/javascript', xterm] };
    const file = files[req.url];
    if (!file) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': file[0], 'Cache-Control': 'no-store' }).end(file[1]);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/floor`, state, close: () => server.close() })));
}

async function windowFloorRun(name, { mode, broker = false }) {
  return withProgram(broker, async (app) => {
    let typed, others;
    const browser = await launchBrowser();
    try {
      const page = await (await browser.newContext({ viewport: { width: 1600, height: 900 } })).newPage();
      [typed, ...others] = await ninePanes(page, app);
    } finally {
      await browser.close();
    }
    const floor = await floorServer(app, { pane: typed, draw: mode === 'draw', parse: mode === 'parse' });
    const x = await startXvfb();
    const home = mkdtempSync(path.join(os.tmpdir(), 'k2s-floor-'));
    const env = { ...process.env, DISPLAY: x.display, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'), XDG_CONFIG_HOME: path.join(home, 'config') };
    const mb = spawn(MINIBROWSER, [floor.url], { env, stdio: 'ignore', detached: true });
    try {
      for (let i = 0; i < 300 && !floor.state.report; i++) await sleep(100);
      if (!floor.state.report) throw new Error('the floor page never reported');
      const wid = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--class', 'MiniBrowser'], { encoding: 'utf8', env }).stdout.trim().split('\n')[0];
      spawnSync('xdotool', ['windowfocus', '--sync', wid], { env });
      // into the page (not the address bar)
      spawnSync('xdotool', ['mousemove', '--window', wid, '400', '400', 'click', '1'], { env });
      const press = (k) => spawnSync('xdotool', ['key', '--clearmodifiers', k], { env });
      if (mode !== 'idle') {
        for (const id of others) await invokeCommand(app, 'pty_write', { id, input: STREAM });
        await sleep(WARM_MS);
      }
      const web = webProcessOf(mb.pid);
      const first = floor.state.report;
      const t0 = performance.now();
      const ticks0 = web ? ticks(web) : NaN;
      await floorKeys(() => invokeCommand(app, 'pty_write', { id: typed, input: '\x15' }), press);
      await sleep(1000);
      const wall = (performance.now() - t0) / 1000;
      const busy = web ? (ticks(web) - ticks0) / 100 / wall : null;
      const last = floor.state.report;
      const samples = last.samples.slice(first.samples.length);
      let extra = `web process ${web ?? '?'} rss ${rssMB(web).toFixed(0)} MB  ${floorLabel(mode)}`;
      if (process.env.DETAIL) extra += `\n    hops p50/p99 ms after the key: ${hopLine(last.hops.slice(first.hops.length))}\n   `;
      const r = { samples, sent: KEYS, busy, bytesPerSec: ((last.bytes - first.bytes) * 1000) / (last.at - first.at), extra };
      report(name, r);
      return r;
    } finally {
      try {
        process.kill(-mb.pid, 'SIGTERM');
      } catch {
        // gone
      }
      x.stop();
      floor.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
}

const RUNS = {
  'page tmux idle': () => pageRun('page tmux idle', { broker: false, mode: 'idle' }),
  'page tmux streaming': () => pageRun('page tmux streaming', { broker: false, mode: 'stream' }),
  'page broker idle': () => pageRun('page broker idle', { broker: true, mode: 'idle' }),
  'page broker streaming': () => pageRun('page broker streaming', { broker: true, mode: 'stream' }),
  'page tmux flood': () => pageRun('page tmux flood', { broker: false, mode: 'flood' }),
  'page floor idle': () => floorRun('page floor idle', { mode: 'idle' }),
  'page floor streaming': () => floorRun('page floor streaming', { mode: 'stream' }),
  'page floor drawing': () => floorRun('page floor drawing', { mode: 'draw' }),
  'page floor parsing': () => floorRun('page floor parsing', { mode: 'parse' }),
  'page floor broker streaming': () => floorRun('page floor broker streaming', { mode: 'stream', broker: true }),
  'page floor broker parsing': () => floorRun('page floor broker parsing', { mode: 'parse', broker: true }),
  'window floor idle': () => windowFloorRun('window floor idle', { mode: 'idle' }),
  'window floor streaming': () => windowFloorRun('window floor streaming', { mode: 'stream' }),
  'window floor parsing': () => windowFloorRun('window floor parsing', { mode: 'parse' }),
  'window floor broker streaming': () => windowFloorRun('window floor broker streaming', { mode: 'stream', broker: true }),
  'window floor broker parsing': () => windowFloorRun('window floor broker parsing', { mode: 'parse', broker: true }),
  'window tmux idle': () => windowRun('window tmux idle', { broker: false, mode: 'idle' }),
  'window tmux streaming': () => windowRun('window tmux streaming', { broker: false, mode: 'stream' }),
  'window broker idle': () => windowRun('window broker idle', { broker: true, mode: 'idle' }),
  'window broker streaming': () => windowRun('window broker streaming', { broker: true, mode: 'stream' }),
  'window tmux flood': () => windowRun('window tmux flood', { broker: false, mode: 'flood' }),
};

const wanted = process.env.RUNS ? process.env.RUNS.split(',').map((s) => s.trim()) : Object.keys(RUNS);
console.log(`key to screen: ${KEYS} keys ${GAP_MS} ms apart, ${process.env.PLORIN_BINARY}`);
// A session broker outlives its program by design; one left by an interrupted run keeps its
// shells printing, and every figure after it carries that load.
const strayBrokers = sessionBrokers().map((b) => b.pid);
if (strayBrokers.length > 0) console.log(`warning: ${strayBrokers.length} session broker(s) already running (pids ${strayBrokers.join(' ')}): their shells load the machine`);
for (const name of wanted) {
  if (!RUNS[name]) throw new Error(`no run "${name}"; runs: ${Object.keys(RUNS).join(', ')}`);
  stealMark = cpuTimes();
  try {
    await RUNS[name]();
  } catch (e) {
    console.log(`${name.padEnd(26)} failed: ${e.message.split('\n')[0]}`);
  }
}
