// The terminal workspace in headless Chromium against `plorin --headless` on a temporary HOME
// and a private tmux server: typing reaches the shell and its output is rendered, tiles split
// and move, and a reload finds the panes reattached with their screen text.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/terminal.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves a screenshot of the workspace.
//   PLORIN_MEASURE=1 adds the throughput run (50 MiB through one pane, then eight panes at once
//   with a keystroke timed in a ninth) and prints its numbers; it asserts nothing about speed.
//   PLORIN_MEASURE_MIB sets the volume (default 50; the eight panes share it). With
//   PLORIN_USE_BROKER=1 the panes are the broker's plain pseudo-terminals, so every byte reaches
//   the terminal; through tmux (the default) the server sends screen updates instead.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import {
  clickPane,
  invokeCommand,
  ninePanes,
  paneScreen,
  queryDelays,
  sharedSession,
  shellReady,
  showWorkspace,
  typeInto,
  until,
  waitForPrompt,
  waitForScreen,
  watchProblems,
  watchTerminalQueries,
} from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

const session = sharedSession();

async function openWorkspace(page) {
  await page.goto(session.app.url);
  await shellReady(page);
  await showWorkspace(page);
  await page.locator('.terminal-pane .xterm').first().waitFor(WAIT);
}

const paneIds = (page) =>
  page.locator('.terminal-pane[data-pane-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-pane-id')));

test('two panes: typing, split and drag, and both reattached after a reload', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await openWorkspace(page);
    const [first] = await paneIds(page);
    assert.ok(first);

    await page.getByRole('button', { name: /⇆ Split/ }).click();
    await page.waitForFunction(() => document.querySelectorAll('.terminal-pane[data-pane-id]').length === 2, null, WAIT);
    const ids = await paneIds(page);
    const second = ids.find((i) => i !== first);
    assert.ok(second);
    await page.getByTestId('pane-count').getByText('2 panes').waitFor(WAIT);

    await waitForPrompt(page, first);
    await typeInto(page, first, 'echo hello');
    // the echoed command and its output line
    await waitForScreen(page, first, /^hello\s*$/m);
    // and drawn: a row of the rendered screen reads "hello"
    await page.waitForFunction(
      (id) =>
        [...document.querySelectorAll(`.terminal-pane[data-pane-id="${id}"] .xterm-rows > div`)].some(
          (row) => row.textContent.trim() === 'hello',
        ),
      first,
      WAIT,
    );
    await waitForPrompt(page, second);
    await typeInto(page, second, 'echo "second-$((40+2))"');
    await waitForScreen(page, second, /^second-42\s*$/m);

    // drag the second tile by its title bar onto the first tile's left edge: they swap sides
    const box = await page.locator(`.terminal-pane[data-pane-id="${first}"]`).boundingBox();
    await page
      .locator('.mosaic-window', { has: page.locator(`[data-pane-id="${second}"]`) })
      .locator('.mosaic-window-toolbar.draggable')
      .first()
      .dragTo(page.locator('.mosaic-window', { has: page.locator(`[data-pane-id="${first}"]`) }).first(), {
        targetPosition: { x: 12, y: box.height / 2 },
      });
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('.terminal-pane[data-pane-id]')].map((e) => e.dataset.paneId)[0] === want,
      second,
      WAIT,
    );
    const left = await page.locator(`.terminal-pane[data-pane-id="${second}"]`).boundingBox();
    const right = await page.locator(`.terminal-pane[data-pane-id="${first}"]`).boundingBox();
    assert.ok(left.x < right.x, 'the dragged tile is now on the left');
    // the terminals moved with their tiles; nothing was re-created
    await waitForScreen(page, first, /^hello\s*$/m);

    if (shots) await page.screenshot({ path: path.join(shots, 'workspace-two-panes.png') });

    await page.reload();
    await shellReady(page);
    await showWorkspace(page);
    await page.waitForFunction(() => document.querySelectorAll('.terminal-pane .xterm').length === 2, null, WAIT);
    assert.deepEqual(new Set(await paneIds(page)), new Set([first, second]));
    // tmux redraws the sessions' screens on attach
    await waitForScreen(page, first, /^hello\s*$/m);
    await waitForScreen(page, second, /^second-42\s*$/m);
    if (shots) await page.screenshot({ path: path.join(shots, 'workspace-after-reload.png') });

    assert.deepEqual(
      problems.filter((p) => !/not implemented yet/.test(p)),
      [],
    );
  } finally {
    await context.close();
  }
});

test('switching pages keeps each terminal and its scrollback; no pane is spawned twice', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const spawned = [];
    page.on('request', (r) => {
      if (!r.url().includes('/ipc/invoke')) return;
      try {
        const body = JSON.parse(r.postData() ?? '');
        if (body.cmd === 'pty_spawn') spawned.push(body.args.id);
      } catch {
        // not a command body
      }
    });
    await openWorkspace(page);
    const [first] = await paneIds(page);
    await waitForPrompt(page, first);
    await typeInto(page, first, 'echo "page-one-$((6*7))"');
    await waitForScreen(page, first, /^page-one-42\s*$/m);

    await page.getByRole('button', { name: /＋ Page/ }).click();
    await page.waitForFunction((id) => {
      const shown = [...document.querySelectorAll('.terminal-pane[data-pane-id]')].map((e) => e.dataset.paneId);
      return shown.length === 1 && shown[0] !== id;
    }, first, WAIT);
    const [second] = await paneIds(page);
    await waitForPrompt(page, second);

    await page.getByRole('button', { name: '📄 1' }).click();
    await page.locator(`.terminal-pane[data-pane-id="${first}"] .xterm`).waitFor(WAIT);
    await waitForScreen(page, first, /^page-one-42\s*$/m);
    await page.waitForFunction(
      (id) =>
        [...document.querySelectorAll(`.terminal-pane[data-pane-id="${id}"] .xterm-rows > div`)].some(
          (row) => row.textContent.trim() === 'page-one-42',
        ),
      first,
      WAIT,
    );
    assert.deepEqual(
      spawned.filter((id) => id === first || id === second),
      [first, second],
    );
  } finally {
    await context.close();
  }
});

// tmux asks each newly attached terminal what it is and waits 5 s for the answer; an answer
// that comes later is taken for keys and typed into the pane's shell.
test('nine panes opened together each answer their terminal query at once', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1600, height: 900 } });
  try {
    const page = await context.newPage();
    await watchTerminalQueries(page);
    const ids = await ninePanes(page, session.app);
    await until(async () => Object.values(await queryDelays(page)).filter((ms) => ms >= 0).length >= 9, 'nine answers', 60_000);
    const delays = await queryDelays(page);
    // An answer tmux no longer waited for is typed at the pane's prompt: each pane is looked at
    // once tmux's wait is over for every query (the page's own delays go into the message).
    await new Promise((r) => setTimeout(r, 6_000));
    for (const id of ids) {
      const screen = await paneScreen(page, id);
      assert.doesNotMatch(screen, /\d+;\d+;\d+c/, `${id}, answered ${Math.round(delays[id])} ms after its query, got it typed:\n${screen}`);
    }
  } finally {
    await context.close();
  }
});

test('a file location after wide characters is a link over its own cells', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    await openWorkspace(page);
    const [id] = await paneIds(page);
    await waitForPrompt(page, id);
    // "수정" fills four cells, so the location starts two columns after its text index
    await typeInto(page, id, "printf '\\354\\210\\230\\354\\240\\225 src/a.ts:3\\n'");
    await waitForScreen(page, id, /^수정 src\/a\.ts:3\s*$/m);
    await page.evaluate(() => window.addEventListener('veskel:open-code-at', (e) => (window.__opened = e.detail)));
    // the buffer holds the line a frame before the rendered rows do
    await page.waitForFunction(
      (pane) =>
        [...document.querySelectorAll(`.terminal-pane[data-pane-id="${pane}"] .xterm-rows > div`)].some(
          (r) => r.textContent.trim() === '수정 src/a.ts:3',
        ),
      id,
      WAIT,
    );
    // the middle of the location's last character, where the rendered row draws it
    const at = await page.evaluate((pane) => {
      const row = [...document.querySelectorAll(`.terminal-pane[data-pane-id="${pane}"] .xterm-rows > div`)].find(
        (r) => r.textContent.trim() === '수정 src/a.ts:3',
      );
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      let last = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const i = n.textContent.lastIndexOf('3');
        if (i >= 0) last = [n, i];
      }
      const range = document.createRange();
      range.setStart(last[0], last[1]);
      range.setEnd(last[0], last[1] + 1);
      const r = range.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    }, id);
    await page.mouse.move(at.x, at.y);
    await page.locator(`.terminal-pane[data-pane-id="${id}"] .xterm-cursor-pointer`).waitFor(WAIT);
    await page.mouse.click(at.x, at.y);
    await page.waitForFunction(() => window.__opened, null, WAIT);
    assert.deepEqual(await page.evaluate(() => window.__opened), { paneId: id, path: 'src/a.ts', line: 3 });
  } finally {
    await context.close();
  }
});

// Starts `bytes` of output in each pane, written through the back end as typed lines, so no
// click lands on a tile. Answers a promise of, per pane, the time from its first "pty-output"
// event of the run to the frame in which its end mark is on screen, and the bytes delivered.
async function streamRun(page, ids, bytes) {
  await page.evaluate((list) => list.forEach((id) => window.__plorinTerminals.resetStats(id)), ids);
  const cmd = (tag) => `head -c ${bytes} /dev/zero | tr '\\0' 'a' | fold -w 120; echo; echo END-$((1000+${tag}))\r`;
  const done = page.evaluate(
    (list) =>
      new Promise((resolve) => {
        const pending = new Map(list.map((id, i) => [id, new RegExp(`^END-${1000 + i}\\s*$`, 'm')]));
        const result = {};
        const tick = () => {
          for (const [id, mark] of [...pending]) {
            if (mark.test(window.__plorinTerminals.text(id, 6) ?? '')) {
              const s = window.__plorinTerminals.stats(id);
              result[id] = { ms: performance.now() - s.firstOutputAt, bytes: s.bytes };
              pending.delete(id);
            }
          }
          if (pending.size === 0) resolve(result);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    ids,
  );
  for (const [i, id] of ids.entries()) {
    const r = await invokeCommand(session.app, 'pty_write', { id, input: cmd(i) });
    assert.ok('ok' in r, JSON.stringify(r));
  }
  return done;
}

// Types one key into the focused pane and answers the milliseconds until it is on screen.
async function echoMs(page, id, ch) {
  await page.evaluate(() => (window.__keyT0 = performance.now()));
  await page.keyboard.type(ch);
  return page.evaluate(
    ([pane, c]) =>
      new Promise((resolve, reject) => {
        const tick = () => {
          const lines = (window.__plorinTerminals.text(pane) ?? '').trimEnd().split('\n');
          if ((lines[lines.length - 1] ?? '').endsWith(c)) resolve(performance.now() - window.__keyT0);
          else if (performance.now() - window.__keyT0 > 30_000) reject(new Error(`no echo of ${c}: ${lines.join(' | ')}`));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    [id, ch],
  );
}

// A 3 x 3 grid of new panes for the active startup's page, stored the way the workspace stores
// it; the reload then mounts and spawns them all at a usable size.
async function nineGrid(page) {
  return page.evaluate(() => {
    const key = Object.keys(localStorage).find((k) => /^veskel\.pages\..+\.v1$/.test(k));
    const ids = Array.from({ length: 9 }, (_, i) => `pane-${Date.now().toString(36)}-g${i}${Math.random().toString(36).slice(2, 4)}`);
    const row = (a, b, c) => ({ direction: 'row', first: a, second: { direction: 'row', first: b, second: c }, splitPercentage: 33.3 });
    const col = (a, b, c) => ({ direction: 'column', first: a, second: { direction: 'column', first: b, second: c }, splitPercentage: 33.3 });
    const tree = col(row(ids[0], ids[1], ids[2]), row(ids[3], ids[4], ids[5]), row(ids[6], ids[7], ids[8]));
    localStorage.setItem(key, JSON.stringify({ pages: [tree], active: 0 }));
    return ids;
  });
}

const MiB = 1024 * 1024;
const rate = (mib, ms) => (mib / (ms / 1000)).toFixed(1);
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];

test('throughput measurement', { skip: process.env.PLORIN_MEASURE ? false : 'set PLORIN_MEASURE=1 to measure' }, async () => {
  const context = await session.browser.newContext({ viewport: { width: 1600, height: 1000 } });
  try {
    const page = await context.newPage();
    await openWorkspace(page);
    await page.getByRole('button', { name: /⟲ Reset/ }).click();
    await page.waitForFunction(() => document.querySelectorAll('.terminal-pane[data-pane-id]').length === 1, null, WAIT);
    const [one] = await paneIds(page);
    await waitForPrompt(page, one);
    const size = Number(process.env.PLORIN_MEASURE_MIB ?? 50);
    const single = (await streamRun(page, [one], size * MiB))[one];
    console.log(
      `one pane: ${size} MiB generated, ${(single.bytes / MiB).toFixed(1)} MiB of events, on screen after ` +
        `${single.ms.toFixed(0)} ms = ${rate(size, single.ms)} MiB/s generated, ${rate(single.bytes / MiB, single.ms)} MiB/s delivered`,
    );

    // eight streaming panes and a ninth, the top-left one, for the keystrokes
    const ids = await nineGrid(page);
    await page.reload();
    await shellReady(page);
    await showWorkspace(page);
    await page.waitForFunction(() => document.querySelectorAll('.terminal-pane .xterm').length === 9, null, WAIT);
    for (const id of ids) await waitForPrompt(page, id);
    const [quiet, ...streaming] = ids;
    await clickPane(page, quiet);
    const idle = [];
    for (const ch of 'abcde') idle.push(await echoMs(page, quiet, ch));

    const eachMiB = size / 8;
    const run = streamRun(page, streaming, eachMiB * MiB);
    let finished = null;
    run.then((r) => (finished = r));
    const busy = [];
    const keys = 'qwertyuiopasdfghjklzxcvbnm';
    for (let k = 0; finished === null; k++) {
      busy.push(await echoMs(page, quiet, keys[k % keys.length]));
      await new Promise((r) => setTimeout(r, 150));
    }
    const all = await run;
    const delivered = Object.values(all).reduce((a, r) => a + r.bytes, 0) / MiB;
    const slowest = Math.max(...Object.values(all).map((r) => r.ms));
    console.log(
      `eight panes: ${size} MiB generated, ${delivered.toFixed(1)} MiB of events, last pane on screen after ${slowest.toFixed(0)} ms = ` +
        `${rate(size, slowest)} MiB/s generated, ${rate(delivered, slowest)} MiB/s delivered`,
    );
    const ms = (xs) => `median ${percentile(xs, 50).toFixed(0)} ms, p90 ${percentile(xs, 90).toFixed(0)} ms, max ${Math.max(...xs).toFixed(0)} ms`;
    console.log(`keystroke echo in the ninth pane: idle ${ms(idle)}; while the eight stream (${busy.length} keys) ${ms(busy)}`);
    if (shots) await page.screenshot({ path: path.join(shots, 'workspace-nine-panes.png') });
  } finally {
    await context.close();
  }
});
