// The architecture map of a real repository, in headless Chromium against `plorin --headless`,
// with the engine and set-up script the build ships (<build>/share/plorin/scripts, copied into
// the test's resource folder): a git repository in three languages with a history, its areas and
// their churn, an area's files, and "🤖 Set up via agent" handing the prompt to the arch-setup
// area agent (a stand-in `claude`, tests/fixtures/agents/fake-agent-cli.mjs) while the map polls
// until the coverage the agent declared shows.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/arch_companion.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves a screenshot before and after the set-up.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fakeAgentFile, installFakeAgent, jsonLines, newGrantedStartup, openWorkspacePage, sharedSession, until } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const AGENT_WAIT = { timeout: 90_000 };
const shots = process.env.PLORIN_SHOTS;
const shipped = () => path.resolve(path.dirname(process.env.PLORIN_BINARY), '..', 'share', 'plorin', 'scripts');

let tmp;
let project;
const git = (...args) =>
  execFileSync('git', ['-C', project, '-c', 'user.name=Dev', '-c', 'user.email=dev@example.invalid', ...args], { stdio: 'pipe' });
const put = (rel, text) => {
  mkdirSync(path.dirname(path.join(project, rel)), { recursive: true });
  writeFileSync(path.join(project, rel), text);
};

const session = sharedSession({
  setUp() {
    tmp = mkdtempSync(path.join(os.tmpdir(), 'plorin-arch-real-'));
    project = path.join(tmp, 'shop');
    mkdirSync(project);
    git('init', '-q', '-b', 'main');
    put('package.json', '{"name":"shop"}\n');
    put('web/src/cart/Cart.tsx', "// The cart page.\nimport { total } from './total';\nimport { api } from '../net/api';\nexport function Cart() { return total(api()); }\n");
    put('web/src/cart/total.ts', 'export function total(xs: number[]) { return xs.length; }\n');
    put('web/src/net/api.ts', 'export function api() { return []; }\n');
    put('server/pyproject.toml', '[project]\nname = "server"\n');
    put('server/shop/orders/routes.py', '"""HTTP routes for orders."""\nfrom shop.orders import store\n\ndef create():\n    return store.save()\n');
    put('server/shop/orders/store.py', 'def save():\n    return 1\n');
    put('server/shop/mail/send.py', 'def send():\n    pass\n');
    put('worker/go.mod', 'module example.com/worker\n');
    put('worker/jobs/nightly.go', 'package jobs\n\nfunc Nightly() {}\n');
    git('add', '-A');
    git('commit', '-q', '-m', 'first');
    for (let i = 0; i < 4; i += 1) {
      put('web/src/cart/total.ts', `export function total(xs: number[]) { return xs.length + ${i}; }\n`);
      git('commit', '-q', '-am', `total ${i}`);
    }
  },
  tearDown() {
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  },
});

const installClaude = () => installFakeAgent(session.app.home, 'claude', { replies: [[{ say: 'Architecture map set up' }]] });

const reads = () => jsonLines(fakeAgentFile(session.app.home, 'claude.reads.jsonl')).join('');

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `arch-real-${name}.png`) });
}

test('the shipped engine maps a real repository and the set-up via agent raises its coverage', async () => {
  const scripts = path.join(session.app.home, 'no-resources', 'scripts');
  mkdirSync(scripts, { recursive: true });
  for (const name of ['archengine.py', 'archsetup.py']) copyFileSync(path.join(shipped(), name), path.join(scripts, name));
  installClaude();

  const context = await session.browser.newContext({ viewport: { width: 1400, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.app.origin });
  try {
    const { page, problems } = await openWorkspacePage(context, session.app);
    const { root } = await newGrantedStartup(page, 'Shop', project);

    // ---- the map, opened from the top bar ----
    await page.getByRole('button', { name: /🏗 Architecture/ }).click();
    const map = page.getByRole('dialog', { name: '🧭 Shop' });
    const counts = map.getByTestId('arch-counts');
    await counts.waitFor(WAIT);
    assert.match(await counts.textContent(), /^7 files · \d+ symbols · 3 containers · 5 areas · declared 0%$/);
    const banner = map.getByRole('region', { name: "This project isn't set up yet" });
    await banner.waitFor(WAIT);
    const areas = () => map.getByTestId('arch-area').evaluateAll((els) => els.map((e) => e.dataset.area));
    // containers by churn: the web app's cart changed in five commits
    assert.deepEqual(await map.locator('.arch-container h3').allTextContents(), ['Shop 2 areas', 'server 2 areas', 'worker 1 areas']);
    assert.deepEqual((await areas()).slice(0, 2), ['web/src/cart', 'web/src/net']);
    assert.equal(await map.locator('[data-area="web/src/cart"] .arch-doc').textContent(), 'The cart page.');
    assert.equal(await map.locator('[data-area="server/shop/orders"] .arch-doc').textContent(), 'HTTP routes for orders.');
    await shoot(map, 'structure');

    await map.locator('[data-area="web/src/cart"]').click();
    assert.deepEqual(await map.locator('.arch-file-name a').allTextContents(), ['total.ts', 'Cart.tsx']);
    await map.getByRole('navigation', { name: 'breadcrumb' }).getByRole('button', { name: 'Shop' }).click();
    await map.getByTestId('arch-area').first().waitFor(WAIT);

    // ---- set up via agent: the prompt reaches the arch-setup agent ----
    await banner.getByRole('button', { name: '🤖 Set up via agent' }).click();
    await map.getByText('✓ Agent is reading the code and writing… (waiting for auto-refresh)').first().waitFor(AGENT_WAIT);
    await until(() => reads().includes('# Set up the architecture map of Shop'), 'the prompt in the agent', 60_000);
    assert.ok(reads().includes('`web/src/cart`'), 'the prompt names the areas the engine found');
    assert.ok(await banner.getByRole('button', { name: '⏳ Setup in progress…' }).isDisabled());

    // what the agent writes, following the prompt; the map's polling picks it up by itself
    put('.veskel/arch.json', JSON.stringify({
      components: {
        'web/src/cart': { name: 'Cart', summary: 'The cart page and its totals.' },
        'server/shop/orders': { name: 'Orders', summary: 'Order routes and storage.' },
      },
      files: { 'web/src/net/api.ts': 'The client of the shop API.' },
    }));
    put('.veskel/flow.json', JSON.stringify({
      layers: ['Client', 'Server'],
      nodes: [
        { id: 'web', label: 'Web app', layer: 'Client', kind: 'actor', note: 'React' },
        { id: 'api', label: 'Orders API', layer: 'Server', kind: 'service', note: 'Python' },
      ],
      flows: [{ name: 'Checkout', steps: ['Web app → Orders API: POST /orders', 'Orders API: stores the order'] }],
    }));
    await map.getByText('✓ Setup complete — names, summaries, and flows are filled in').first().waitFor(AGENT_WAIT);
    assert.match(await counts.textContent(), /declared 71% · ✓ Setup complete/);
    assert.equal(await banner.count(), 0);
    assert.equal(await map.locator('[data-area="web/src/net"] .arch-doc').textContent(), 'The client of the shop API.');
    await map.getByRole('tab', { name: '🔀 Flow' }).click();
    assert.deepEqual(await map.locator('.arch-layer-name').allTextContents(), ['Client', 'Server']);
    assert.deepEqual(await map.getByTestId('arch-flow').locator('h4').allTextContents(), ['Checkout 2 steps']);
    await shoot(map, 'flow');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
