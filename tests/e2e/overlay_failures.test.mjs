// Overlays fail alone, in headless Chromium against `plorin --headless`: the graph overlay's and
// the architecture map's scripts are refused or altered on their way to the page, and each
// failure shows that overlay's own error panel while the shell around it stays; Escape or ✕
// closes it, the rail goes on working, and the overlay opens once its script arrives again.
// The graph overlay says "Loading graph..." while its script is held back.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/overlay_failures.test.mjs

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { seedStartupStorage, sharedSession, shellReady, showWorkspace, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const GRAPH_CHUNK = /\/assets\/GraphOverlay-[^/]*\.js(\?.*)?$/;
const ARCH_CHUNK = /\/assets\/ArchPanel-[^/]*\.js(\?.*)?$/;

const session = sharedSession();

const SEED = [
  { id: 'st-one', name: 'One', emoji: '🥇' },
  { id: 'st-two', name: 'Two', emoji: '🥈' },
];

async function openShell() {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(seedStartupStorage, SEED);
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  await showWorkspace(page);
  return { context, page, problems };
}

// The script with its screen replaced by one that throws as it renders: the module's default
// export (as a namespace object the entry reads, or a plain default) becomes the thrower.
function breakDefaultExport(source, message) {
  const thrower = `(()=>{throw new Error(${JSON.stringify(message)})})`;
  const namespace = /\{__proto__:null,default:[\w$]+\}/;
  if (namespace.test(source)) return source.replace(namespace, `{__proto__:null,default:${thrower}}`);
  const plain = /([\w$]+) as default\b/;
  assert.match(source, plain, 'the overlay script exports its screen as its default');
  return `${source.replace(plain, '__plorinBroken as default')}\nconst __plorinBroken=${thrower};`;
}

// Only what a refused or broken overlay script makes the page report.
function unexpected(problems, boundary) {
  return problems.filter(
    (p) =>
      !p.includes(`[ErrorBoundary ${boundary}] render crash:`) &&
      !/Failed to load resource|Failed to fetch dynamically imported module|ERR_FAILED|exploded/.test(p),
  );
}

test('the graph overlay: loading line, refused script, its own panel, the rail still works, Escape and ✕ close it', async () => {
  const { context, page, problems } = await openShell();
  try {
    const rail = page.getByRole('complementary', { name: 'Startups' });
    const toolbar = page.getByRole('toolbar', { name: 'Work toolbar' });
    const panel = page.getByRole('alert').filter({ has: page.getByRole('heading', { name: 'Render error · graph' }) });

    // ---- the script is refused: the graph's panel, not the whole window's ----
    let refuse = true;
    let held = null;
    await page.route(GRAPH_CHUNK, async (route) => {
      if (refuse) return route.abort('failed');
      if (held) await held;
      return route.continue();
    });
    await toolbar.getByRole('button', { name: /📊 Graph/ }).click();
    await panel.waitFor(WAIT);
    assert.ok(await panel.getByRole('button', { name: 'Try again' }).isVisible());
    assert.ok(await panel.getByRole('button', { name: 'Reload' }).isVisible());
    assert.equal(await page.getByRole('heading', { name: /· app$/ }).count(), 0, 'the whole window did not fail');
    assert.ok(await rail.isVisible(), 'the shell stays mounted around the panel');

    // ---- Escape closes it; the rail works ----
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached', ...WAIT });
    await rail.getByText('Two', { exact: true }).click();
    await toolbar.getByText('Two').waitFor(WAIT);

    // ---- opened again while the script is still refused: the panel again, closed by ✕ ----
    await toolbar.getByRole('button', { name: /📊 Graph/ }).click();
    await panel.waitFor(WAIT);
    await panel.getByRole('button', { name: 'Close' }).click();
    await panel.waitFor({ state: 'detached', ...WAIT });

    // ---- the script comes again, held back for a moment: the loading line, then the graph ----
    refuse = false;
    let release;
    held = new Promise((r) => (release = r));
    await toolbar.getByRole('button', { name: /📊 Graph/ }).click();
    await page.getByRole('status').filter({ hasText: 'Loading graph...' }).waitFor(WAIT);
    release();
    const overlay = page.getByRole('dialog', { name: /Connective graph/ });
    await overlay.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await overlay.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(unexpected(problems, 'graph'), []);
  } finally {
    await context.close();
  }
});

test('a failed script is asked for again by "Try again"', async () => {
  const { context, page, problems } = await openShell();
  try {
    let refuse = true;
    await page.route(GRAPH_CHUNK, (route) => (refuse ? route.abort('failed') : route.continue()));
    await page.getByRole('button', { name: /📊 Graph/ }).click();
    const panel = page.getByRole('alert').filter({ hasText: 'Render error · graph' });
    await panel.waitFor(WAIT);
    refuse = false;
    await panel.getByRole('button', { name: 'Try again' }).click();
    await page.getByRole('dialog', { name: /Connective graph/ }).waitFor(WAIT);
    assert.deepEqual(unexpected(problems, 'graph'), []);
  } finally {
    await context.close();
  }
});

test('in Korean: a graph overlay that throws as it renders, and an architecture map whose script is refused, each fail alone', async () => {
  const { context, page, problems } = await openShell();
  try {
    await page.route(GRAPH_CHUNK, async (route) => {
      const original = await route.fetch();
      await route.fulfill({ response: original, body: breakDefaultExport(await original.text(), 'the graph overlay exploded') });
    });
    await page.route(ARCH_CHUNK, (route) => route.abort('failed'));
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await page.getByRole('button', { name: '🌐 KO' }).waitFor(WAIT);

    // ---- the graph ----
    await page.getByRole('button', { name: /📊 그래프/ }).click();
    const graphPanel = page.getByRole('alert').filter({ has: page.getByRole('heading', { name: '화면 렌더 오류 · graph' }) });
    await graphPanel.waitFor(WAIT);
    await graphPanel.getByText('the graph overlay exploded', { exact: true }).waitFor(WAIT);
    assert.ok(await graphPanel.getByRole('button', { name: '다시 시도' }).isVisible());
    assert.ok(await graphPanel.getByRole('button', { name: '새로고침' }).isVisible());
    // "Try again" renders it again, and it throws again: still the graph's own panel
    await graphPanel.getByRole('button', { name: '다시 시도' }).click();
    await graphPanel.getByText('the graph overlay exploded', { exact: true }).waitFor(WAIT);
    await graphPanel.getByRole('button', { name: '닫기' }).click();
    await graphPanel.waitFor({ state: 'detached', ...WAIT });

    // ---- the architecture map, from its key ----
    await page.keyboard.press('Control+Shift+A');
    const archPanel = page.getByRole('alert').filter({ has: page.getByRole('heading', { name: '화면 렌더 오류 · arch' }) });
    await archPanel.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await archPanel.waitFor({ state: 'detached', ...WAIT });

    // the shell is whole: its rail and top bar answer
    await page.getByRole('complementary').getByText('Two', { exact: true }).click();
    await page.getByRole('toolbar').getByText('Two').waitFor(WAIT);
    assert.deepEqual(
      unexpected(problems, 'graph').filter((p) => !p.includes('[ErrorBoundary arch] render crash:')),
      [],
    );
  } finally {
    await context.close();
  }
});
