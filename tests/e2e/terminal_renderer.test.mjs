// Which renderer draws a terminal, and that its text is drawn either way: WebGL where a GPU
// draws it, the DOM renderer where WebGL is missing or only a software rasteriser offers it,
// and the DOM renderer again once a WebGL context is lost.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/terminal_renderer.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { clickPane, invokeCommand, ninePanes, openPane, sharedSession, typeInto, waitForScreen } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const session = sharedSession();

// The page's WebGL as on a machine without it.
function noWebgl() {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
    return type === 'webgl2' || type === 'webgl' ? null : getContext.call(this, type, ...rest);
  };
}

// The page's software WebGL as though a GPU drew it (headless Chromium has none).
function gpuWebgl() {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, attrs, ...rest) {
    if (type === 'webgl2' && attrs) {
      attrs = { ...attrs };
      delete attrs.failIfMajorPerformanceCaveat;
    }
    return getContext.call(this, type, attrs, ...rest);
  };
  const getParameter = WebGL2RenderingContext.prototype.getParameter;
  WebGL2RenderingContext.prototype.getParameter = function (p) {
    return p === 0x9246 /* UNMASKED_RENDERER_WEBGL */ ? 'Test GPU' : getParameter.call(this, p);
  };
}

const renderer = (page, id) => page.evaluate((p) => window.__plorinTerminals.renderer(p), id);

// A row of the DOM renderer's screen reads `text`.
const drawnRow = (page, id, text) =>
  page.waitForFunction(
    ([pane, t]) =>
      [...document.querySelectorAll(`.terminal-pane[data-pane-id="${pane}"] .xterm-rows > div`)].some((r) => r.textContent.trim() === t),
    [id, text],
    WAIT,
  );

for (const [name, setUp] of [
  ['WebGL missing', noWebgl],
  ['only a software rasteriser (headless Chromium as it is)', null],
]) {
  test(`the DOM renderer draws the terminal: ${name}`, async () => {
    const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
    try {
      if (setUp) await context.addInitScript(setUp);
      const { page, id } = await openPane(context, session.app);
      assert.equal(await renderer(page, id), 'dom');
      await typeInto(page, id, 'echo "dom-$((40+2))"');
      await waitForScreen(page, id, /^dom-42\s*$/m);
      await drawnRow(page, id, 'dom-42');
    } finally {
      await context.close();
    }
  });
}

test('a lost WebGL context hands the terminal back to the DOM renderer, with its text', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    await context.addInitScript(gpuWebgl);
    const { page, id, problems } = await openPane(context, session.app);
    assert.equal(await renderer(page, id), 'webgl');
    // drawn on a canvas: the DOM renderer's rows are gone
    assert.equal(await page.locator(`.terminal-pane[data-pane-id="${id}"] .xterm-screen canvas`).count() > 0, true);
    await typeInto(page, id, 'echo "before-$((40+2))"');
    await waitForScreen(page, id, /^before-42\s*$/m);

    await page.evaluate((pane) => {
      for (const c of document.querySelectorAll(`.terminal-pane[data-pane-id="${pane}"] canvas`))
        c.getContext('webgl2')?.getExtension('WEBGL_lose_context')?.loseContext();
    }, id);
    await page.waitForFunction((p) => window.__plorinTerminals.renderer(p) === 'dom', id, WAIT);
    // what was on screen is drawn again, and new output too
    await drawnRow(page, id, 'before-42');
    await typeInto(page, id, 'echo "after-$((40+2))"');
    await drawnRow(page, id, 'after-42');
    assert.deepEqual(
      problems.filter((p) => !/not implemented yet/.test(p)),
      [],
    );
  } finally {
    await context.close();
  }
});

// Every blurred box shadow in the terminal workspace, as "<element>: <shadow>". A web view that
// paints in software (the desktop window) blurs such a shadow again whenever the tile under it
// repaints, which a streaming pane does every frame; a sharp shadow is a plain fill.
function blurredShadows() {
  const found = [];
  for (const el of document.querySelectorAll('.mosaic-host, .mosaic-host *')) {
    const shadow = getComputedStyle(el).boxShadow;
    if (!shadow || shadow === 'none') continue;
    // one shadow per comma outside parentheses; its lengths are x, y, blur, spread
    for (const one of shadow.split(/,(?![^(]*\))/)) {
      const lengths = one.replace(/rgba?\([^)]*\)|#[0-9a-f]+|inset/gi, '').trim().split(/\s+/);
      if (parseFloat(lengths[2] ?? '0') > 0) found.push(`${el.className}: ${one.trim()}`);
    }
  }
  return found;
}

test('the tiles, their toolbars and the panes in them draw no blurred shadow', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page } = await openPane(context, session.app);
    assert.ok((await page.locator('.mosaic-window').count()) > 0);
    assert.deepEqual(await page.evaluate(blurredShadows), []);
  } finally {
    await context.close();
  }
});

// How often the DOM renderer redrew a pane's selection (it empties the selection's layer and
// draws every row again each time) while `run` goes on.
async function selectionRedraws(page, id, run) {
  await page.evaluate((pane) => {
    const layer = document.querySelector(`.terminal-pane[data-pane-id="${pane}"] .xterm-selection`);
    const st = (window.__selectionRedraws = { count: 0 });
    const replace = layer.replaceChildren;
    layer.replaceChildren = function (...nodes) {
      st.count += 1;
      return replace.apply(this, nodes);
    };
  }, id);
  await run();
  return page.evaluate(() => window.__selectionRedraws.count);
}

// The selection's boxes drawn in a pane.
const selectionBoxes = (page, id) =>
  page.evaluate((pane) => document.querySelectorAll(`.terminal-pane[data-pane-id="${pane}"] .xterm-selection > div`).length, id);

test('streaming output with nothing selected redraws no selection; a selection stays drawn and clears', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, id } = await openPane(context, session.app);
    assert.equal(await renderer(page, id), 'dom');
    // The terminal asks for a selection redraw at every scrolled line; with nothing selected
    // each one drew every row again, in a frame of its own (11 times or more in this flow).
    const redraws = await selectionRedraws(page, id, async () => {
      await typeInto(page, id, 'for i in $(seq 1 20); do seq -f "stream %g" 1 200; sleep 0.05; done; echo stream-$((40+2))');
      await waitForScreen(page, id, /^stream-42\s*$/m, 30_000);
    });
    // a resize of the pane redraws it too (a slow machine's layout may still settle): a few
    assert.ok(redraws <= 3, `the selection was redrawn ${redraws} times with nothing selected`);

    // a selection is drawn, stays through more output, and is drawn away once cleared
    await typeInto(page, id, 'clear; seq 1 60; echo pick-$((40+2))');
    await drawnRow(page, id, 'pick-42');
    // the prompt after it is there too: nothing moves under the mouse
    await waitForScreen(page, id, /^pick-42\s*\n.*[$#]\s*$/m);
    const word = page.locator(`.terminal-pane[data-pane-id="${id}"] .xterm-rows > div`, { hasText: /^pick-42\s*$/ });
    const box = await word.boundingBox();
    await page.mouse.dblclick(box.x + 10, box.y + box.height / 2);
    await page.waitForFunction((pane) => document.querySelector(`.terminal-pane[data-pane-id="${pane}"] .xterm-selection > div`), id, WAIT);
    // output that does not come from a key (a key clears the selection) leaves it drawn
    await invokeCommand(session.app, 'pty_write', { id, input: 'echo one; echo two\r' });
    await waitForScreen(page, id, /^two\s*$/m);
    assert.ok((await selectionBoxes(page, id)) > 0, 'the selection is still drawn after more output');
    // a click clears it, and the cleared selection is drawn away
    const b = await page.locator(`.terminal-pane[data-pane-id="${id}"] .terminal-host`).boundingBox();
    await page.mouse.click(b.x + b.width / 2, b.y + 8);
    await page.waitForFunction((pane) => !document.querySelector(`.terminal-pane[data-pane-id="${pane}"] .xterm-selection > div`), id, WAIT);
  } finally {
    await context.close();
  }
});

// What a pane's screen shows (the DOM renderer's rows), and its buffer's last line.
const drawnAndParsed = (page, id) =>
  page.evaluate((pane) => {
    const rows = [...document.querySelectorAll(`.terminal-pane[data-pane-id="${pane}"] .xterm-rows > div`)].map((r) => r.textContent.trimEnd());
    const lines = (window.__plorinTerminals.text(pane) ?? '').trimEnd().split('\n');
    return { drawn: rows.filter((r) => r !== '').join('\n'), parsed: lines.at(-1) };
  }, id);

test('while keys go to one pane, another streaming pane parses its output as it comes, is redrawn now and then, and shows all of it once keys stop', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1600, height: 900 } });
  const scratch = mkdtempSync(path.join(os.tmpdir(), 'plorin-stream-'));
  try {
    const page = await context.newPage();
    const [typed, other] = await ninePanes(page, session.app);
    // The stream runs until the test has looked, however slow the machine: a loop of fixed
    // length could end before the page first looked, and no line of it would be on the screen.
    const stop = path.join(scratch, 'stop');
    await invokeCommand(session.app, 'pty_write', { id: other, input: `i=0; while [ ! -e '${stop}' ]; do i=$((i+1)); echo "bg $i"; sleep 0.01; done; echo bg-$((40+2))\r` });
    await waitForScreen(page, other, /^bg \d+\s*$/m);
    await clickPane(page, typed);
    const seen = [];
    for (let k = 0; k < 60; k++) {
      await page.keyboard.press('a');
      await new Promise((r) => setTimeout(r, 50));
      if (k % 2 === 1) seen.push(await drawnAndParsed(page, other));
    }
    await waitForScreen(page, typed, /(?:a\n?){60}\s*$/); // the line wraps in a small tile
    const changes = (key) => seen.filter((s, i) => i > 0 && s[key] !== seen[i - 1][key]).length;
    // parsed as it comes, drawn in turns now and then
    assert.ok(changes('parsed') >= seen.length / 2, `the buffer moved on at ${changes('parsed')} of ${seen.length} looks`);
    assert.ok(changes('drawn') >= 1, 'the streaming pane was redrawn while keys came');
    assert.ok(changes('drawn') < changes('parsed'), `redrawn at ${changes('drawn')} looks, parsed on at ${changes('parsed')}`);
    // once keys stop, its screen shows its output to the last line
    writeFileSync(stop, '');
    await waitForScreen(page, other, /^bg-42\s*$/m, 60_000);
    await drawnRow(page, other, 'bg-42');
    await page.keyboard.press('Control+U');
  } finally {
    // Ends the stream whatever happened; the loop sees it long before the folder goes.
    writeFileSync(path.join(scratch, 'stop'), '');
    await context.close();
    rmSync(scratch, { recursive: true, force: true });
  }
});
