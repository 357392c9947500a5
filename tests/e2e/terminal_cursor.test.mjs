// The focused terminal's cursor blinks by a timer, never by an endless CSS animation (with one
// running the page draws every frame, and every echo waits for the frame under way). The panes
// run through the session broker, whose shells leave blinking as the terminal starts it (on);
// a program that switches blinking off gets a steady cursor. The shells' output scrolls into the
// terminal's own scrollback there, so its scrollbar is checked here too, and its programs'
// queries reach the terminal, whose answers must go out at once whichever pane asks.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/terminal_cursor.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { clickPane, invokeCommand, ninePanes, openPane, queryDelays, sharedSession, typeInto, until, waitForScreen, watchTerminalQueries } from './harness.mjs';

let home = null;

// The broker outlives the program by design: the one this file's program started is ended here.
function endBroker() {
  if (!home) return;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1');
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      if (env.includes(`HOME=${home}\0`) && /plorin-session-broker/.test(cmd)) process.kill(Number(pid), 'SIGTERM');
    } catch {
      // gone, or not ours
    }
  }
}

const saved = process.env.PLORIN_USE_BROKER;
const session = sharedSession({
  setUp: () => {
    process.env.PLORIN_USE_BROKER = '1';
  },
  tearDown: () => {
    endBroker();
    if (saved === undefined) delete process.env.PLORIN_USE_BROKER;
    else process.env.PLORIN_USE_BROKER = saved;
  },
});

// Samples the pane's cursor every 50 ms for `ms`: how often it was seen off and on, and the
// CSS animations running inside the terminal meanwhile.
const sampleCursor = (page, id, ms) =>
  page.evaluate(
    ([pane, span]) =>
      new Promise((resolve) => {
        const term = document.querySelector(`.terminal-pane[data-pane-id="${pane}"] .xterm`);
        const seen = { off: 0, on: 0, animations: 0 };
        const end = performance.now() + span;
        const look = () => {
          const cursor = term.querySelector('.xterm-rows .xterm-cursor');
          if (cursor?.classList.contains('plorin-cursor-off')) seen.off += 1;
          else if (cursor) seen.on += 1;
          seen.animations = Math.max(seen.animations, document.getAnimations().filter((a) => term.contains(a.effect?.target ?? null)).length);
          if (performance.now() < end) setTimeout(look, 50);
          else resolve(seen);
        };
        look();
      }),
    [id, ms],
  );

test('the focused cursor blinks by a timer, and stays on once a program switches blinking off', async () => {
  const context = await session.browser.newContext();
  try {
    home = session.app.home;
    const { page, id, problems } = await openPane(context, session.app);
    await clickPane(page, id);

    // blinking, as the terminal starts: off and on again within a few cycles, no animation (a
    // page too busy to show both phases in one look is looked at again)
    let blinking;
    for (let look = 0; look < 6; look += 1) {
      blinking = await sampleCursor(page, id, 2500);
      if (blinking.off > 0 && blinking.on > 0) break;
    }
    assert.ok(blinking.off > 0 && blinking.on > 0, `the cursor should blink: ${JSON.stringify(blinking)}`);
    assert.equal(blinking.animations, 0, 'no CSS animation may run in the terminal');

    // a key's echo shows the cursor and starts the cycle over: the next off phase comes a
    // whole half cycle after the render that drew the echo, whenever in the cycle the key came
    const watch = page.evaluate(
      (pane) =>
        new Promise((resolve) => {
          const term = document.querySelector(`.terminal-pane[data-pane-id="${pane}"] .xterm`);
          const st = { drawnAt: null, offAt: null };
          const off = window.__plorinTerminals.onRender(pane, () => {
            if (st.drawnAt === null && /x\s*$/.test(window.__plorinTerminals.cursor(pane).line)) st.drawnAt = performance.now();
          });
          const mo = new MutationObserver(() => {
            if (st.drawnAt !== null && st.offAt === null && term.querySelector('.plorin-cursor-off')) st.offAt = performance.now();
          });
          mo.observe(term, { subtree: true, attributes: true, attributeFilter: ['class'] });
          // done once the cursor has gone off after the echo, however long a loaded page takes
          const started = performance.now();
          const look = () => {
            if (st.offAt === null && performance.now() - started < 20_000) return void setTimeout(look, 100);
            off?.();
            mo.disconnect();
            resolve(st);
          };
          look();
        }),
      id,
    );
    await page.keyboard.type('x');
    const cycle = await watch;
    assert.ok(cycle.drawnAt !== null && cycle.offAt !== null, `the echo drawn, then the cursor off: ${JSON.stringify(cycle)}`);
    assert.ok(cycle.offAt - cycle.drawnAt >= 400, `the cursor stays on for half a cycle after a key: ${JSON.stringify(cycle)}`);
    await page.keyboard.press('Backspace');

    // DECRST 12 from the shell: a steady cursor
    await typeInto(page, id, "printf '\\033[?12l'; echo steady-now");
    await waitForScreen(page, id, /^steady-now/m);
    const steady = await sampleCursor(page, id, 1500);
    assert.equal(steady.off, 0, `the cursor no longer blinks: ${JSON.stringify(steady)}`);
    assert.ok(steady.on > 0);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// The scrollbar's slider of a pane, and its track, as page rectangles; its own transform.
const slider = (page, id) =>
  page.evaluate((pane) => {
    const bar = document.querySelector(`.terminal-pane[data-pane-id="${pane}"] .xterm-scrollable-element > .scrollbar.vertical`);
    const s = bar?.querySelector('.slider');
    if (!bar || !s) return null;
    const r = (e) => {
      const b = e.getBoundingClientRect();
      return { top: b.top, bottom: b.bottom, height: b.height };
    };
    return { bar: r(bar), slider: r(s), transform: getComputedStyle(s).transform };
  }, id);

test('the scrollbar slider is painted with the page and still follows the scroll position', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    home = session.app.home;
    const { page, id, problems } = await openPane(context, session.app);
    await typeInto(page, id, 'seq 1 400');
    await waitForScreen(page, id, /^400$/m);
    // at the bottom of the scrollback: the slider ends where its track does
    const end = await until(async () => {
      const s = await slider(page, id);
      return s && s.slider.height > 0 && s.slider.height < s.bar.height ? s : null;
    }, 'the slider to size itself to the scrollback', 30_000);
    assert.equal(end.transform, 'none');
    assert.ok(Math.abs(end.slider.bottom - end.bar.bottom) <= 2, JSON.stringify(end));
    // scrolled up by the wheel, it moves up its track
    const box = await page.locator(`.terminal-pane[data-pane-id="${id}"] .xterm-screen`).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -400);
    const up = await until(async () => {
      const s = await slider(page, id);
      return s && s.slider.top < end.slider.top - 20 ? s : null;
    }, 'the slider to move up', 30_000);
    assert.ok(up.slider.top >= up.bar.top - 1, JSON.stringify(up));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// A pane's answer to its program is not typing: counted as a key it held the other panes'
// output behind an echo that never came, and each pane asking next answered a second later.
test('background panes asking the terminal one after another are each answered at once', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1600, height: 900 } });
  try {
    home = session.app.home;
    const page = await context.newPage();
    await watchTerminalQueries(page);
    const [, ...others] = await ninePanes(page, session.app);
    for (const id of others) {
      await invokeCommand(session.app, 'pty_write', { id, input: "printf '\\033[>c'\r" });
      await new Promise((r) => setTimeout(r, 150));
    }
    await until(async () => Object.values(await queryDelays(page)).filter((ms) => ms >= 0).length >= others.length, 'eight answers', 30_000);
    const delays = await queryDelays(page);
    for (const id of others) assert.ok(delays[id] < 1500, `${id} answered ${Math.round(delays[id])} ms after its query`);
  } finally {
    await context.close();
  }
});
