// The architecture map in headless Chromium against `plorin --headless`: stand-ins of the
// analysis engine and the setup script in the resource folder, run by the real back end on a
// granted project. Every tab, an area's files, a file link (the "veskel:open-code-at" event it
// dispatches and the code drawer opening on that file), the setup falling back to the clipboard
// when no agent takes the prompt, and the model after the agent's flow file appears.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/arch_map.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves a screenshot of each tab.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { newGrantedStartup, openWorkspacePage, sharedSession } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

let project;
const session = sharedSession({
  setUp() {
    project = mkdtempSync(path.join(os.tmpdir(), 'plorin-arch-shop-'));
    for (const f of ['server/api.py', 'server/db.py', 'web/App.tsx', 'web/cart.tsx', 'tools/seed.py'])
      writeFileSync(path.join(project, f.replace('/', '_')), '# code\n');
  },
  tearDown() {
    if (project) rmSync(project, { recursive: true, force: true });
  },
});

// The engine's contract: argv path, label, scope, output path [, meta]; the model beside the
// output as "<output>.model.json"; the agent's ".veskel/flow.json" raises the coverage.
const ENGINE = String.raw`
import json, os, sys
path, label, scope, out = sys.argv[1:5]
flow_file = os.path.join(path, '.veskel', 'flow.json')
flow = json.load(open(flow_file)) if os.path.exists(flow_file) else None
def f(name, comp, churn, nsym, line, **kw):
    d = dict(id=name, label=name, comp=comp, churn=churn, nsym=nsym, deg=nsym,
             cursor='cursor://file/' + os.path.join(path, name) + ':' + str(line))
    d.update(kw)
    return d
model = dict(
    root=label,
    files=[
        f('server_api.py', 'api', 12, 5, 40, doc='HTTP routes of the shop', dsrc='doc', changed=True),
        f('server_db.py', 'api', 8, 2, 1, doc='Postgres access', dsrc='agent', stale=True),
        f('web_App.tsx', 'web', 9, 7, 3),
        f('web_cart.tsx', 'web', 1, 1, 9, doc='The cart page', dsrc='agent'),
        dict(id='tools_seed.py', label='tools_seed.py', comp='tools', churn=0, nsym=1),
    ],
    symbols=list(range(16)),
    containers=['Server', 'Web'],
    components=[dict(id='api', container='Server'), dict(id='web', container='Web')],
)
if flow is not None:
    model['coverage'] = 60
    model['flow'] = flow
else:
    model['coverage'] = 0
open(out + '.model.json', 'w').write(json.dumps(model))
`;
const SETUP = String.raw`
import os, sys
path, label, scope = sys.argv[1:4]
os.makedirs(os.path.join(path, '.veskel'), exist_ok=True)
open(os.path.join(path, '.veskel', '_setup.md'), 'w').write('# Map ' + label + '\nName every component of ' + path + '.\n')
`;

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `arch-${name}.png`) });
}

test('the architecture map shows every tab, opens files at their line and hands the setup prompt over', async () => {
  const scripts = path.join(session.app.home, 'no-resources', 'scripts');
  mkdirSync(scripts, { recursive: true });
  writeFileSync(path.join(scripts, 'archengine.py'), ENGINE);
  writeFileSync(path.join(scripts, 'archsetup.py'), SETUP);

  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.app.origin });
  try {
    const { page, problems } = await openWorkspacePage(context, session.app);
    const { root } = await newGrantedStartup(page, 'Shop', project);
    // what the code drawer would receive
    await page.evaluate(() => {
      window.__codeAt = [];
      window.addEventListener('veskel:open-code-at', (e) => window.__codeAt.push(e.detail));
    });

    // ---- opened with the shortcut (Ctrl+Shift+A here) ----
    await page.keyboard.press('Control+Shift+A');
    const map = page.getByRole('dialog', { name: '🧭 Shop' });
    const counts = map.getByTestId('arch-counts');
    await counts.waitFor(WAIT);
    assert.equal(await counts.textContent(), '5 files · 16 symbols · 2 containers · 3 areas · declared 0%');
    const banner = map.getByRole('region', { name: "This project isn't set up yet" });
    await banner.waitFor(WAIT);

    const areas = async () =>
      map.getByTestId('arch-area').evaluateAll((els) => els.map((e) => `${e.dataset.area}${e.classList.contains('hot') ? '🔥' : ''}`));
    assert.deepEqual(await map.locator('.arch-container h3').allTextContents(), ['Server 1 areas', 'Web 1 areas', 'Other 1 areas']);
    assert.deepEqual(await areas(), ['api🔥', 'web', 'tools']);
    assert.equal(await map.locator('[data-area="api"] .arch-doc').textContent(), 'HTTP routes of the shop');
    assert.equal(await map.locator('[data-area="tools"] .arch-doc').textContent(), 'No description');
    await shoot(map, 'structure');
    await map.getByRole('tab', { name: '🔥 Hotspots' }).click();
    assert.deepEqual(await areas(), ['api🔥', 'web🔥', 'tools']);
    assert.equal(await map.locator('[data-area="web"] .arch-bar > span').evaluate((e) => e.style.width), '52%');

    // ---- an area and its file links ----
    await map.locator('[data-area="web"]').click();
    assert.deepEqual(await map.locator('.arch-file-name a').allTextContents(), ['web_App.tsx', 'web_cart.tsx']);
    assert.equal(await banner.count(), 0, 'the banner steps aside while an area is open');
    await map.getByRole('link', { name: 'web_cart.tsx' }).click();
    assert.deepEqual(await page.evaluate(() => window.__codeAt), [{ path: path.join(root, 'web_cart.tsx'), line: 9 }]);
    // the shell answers it: the code drawer opens on that file
    const drawer = page.locator('aside[data-code-drawer]');
    await drawer.locator('.monaco-editor .view-lines', { hasText: '# code' }).waitFor(WAIT);
    assert.match(await drawer.locator('.code-head').textContent(), /web_cart\.tsx/);
    await map.getByRole('navigation', { name: 'breadcrumb' }).getByRole('button', { name: 'Shop' }).click();
    await map.getByTestId('arch-area').first().waitFor(WAIT);

    // ---- the feed ----
    await map.getByRole('tab', { name: '📰 Feed' }).click();
    await map.getByText('🔧 Changed 1').waitFor(WAIT);
    await map.getByText('⚠ Summary stale 1').waitFor(WAIT);
    assert.deepEqual(await map.locator('.arch-file-name a').allTextContents(), ['server_api.py', 'server_db.py']);
    await map.getByRole('link', { name: 'server_api.py' }).click();
    assert.deepEqual((await page.evaluate(() => window.__codeAt))[1], { path: path.join(root, 'server_api.py'), line: 40 });
    await shoot(map, 'feed');

    // ---- the flow, before the agent wrote it ----
    await map.getByRole('tab', { name: '🔀 Flow' }).click();
    await map.getByText(/^No flow data — this project needs \.veskel\/flow\.json \(one-time AI synthesis\)\.$/).waitFor(WAIT);

    // ---- setup with no agent to take the prompt: after the wait for one, the clipboard ----
    // The wait is a minute; on a loaded two-core machine the sanitized program's pane checks
    // around it have taken over two more.
    await banner.getByRole('button', { name: '🤖 Set up via agent' }).click();
    // whatever the setup ends with, then that it is the fallback to the clipboard
    const outcome = banner.getByText(/^⚠ /);
    await outcome.waitFor({ timeout: 240_000 }).catch(async (e) => {
      assert.fail(`the setup did not end (${e.message.split('\n')[0]}); the banner reads: ${await banner.innerText()}`);
    });
    assert.equal(await outcome.textContent(), '⚠ Auto-delivery failed (agent_not_ready) — copied to clipboard, paste it into your agent.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `# Map Shop\nName every component of ${root}.\n`);
    await shoot(map, 'setup');

    // ---- the agent wrote its flow: re-analyse ----
    writeFileSync(
      path.join(root, '.veskel', 'flow.json'),
      JSON.stringify({
        layers: ['Client', 'Edge', 'Server', 'Data'],
        nodes: [
          { id: 'u', label: 'Shopper', layer: 'Client', kind: 'actor', note: 'a person' },
          { id: 'w', label: 'Web app', layer: 'Client', kind: 'ui', note: 'React' },
          { id: 'a', label: 'API', layer: 'Server', kind: 'service', note: 'routes' },
          { id: 'p', label: 'Postgres', layer: 'Data', kind: 'datastore', note: 'orders' },
        ],
        flows: [
          { name: 'Checkout', steps: ['Shopper → Web app: presses pay', 'API: writes the order', 'the background payment worker: charges the card'] },
          { name: 'Browse', steps: ['Web app: lists products'] },
        ],
      }),
    );
    await map.getByRole('button', { name: 'Re-analyze (apply manifest)' }).click();
    await counts.getByText(/declared 60%$/).waitFor(WAIT);
    assert.equal(await banner.count(), 0);
    await map.getByRole('tab', { name: '🔀 Flow' }).click();
    assert.deepEqual(await map.locator('.arch-layer-name').allTextContents(), ['Client', 'Server', 'Data']);
    assert.equal(await map.locator('.arch-down').count(), 2);
    const flows = map.getByTestId('arch-flow');
    assert.deepEqual(await flows.locator('h4').allTextContents(), ['Checkout 3 steps', 'Browse 1 steps']);
    assert.deepEqual(await flows.first().locator('.arch-actor').allTextContents(), ['Shopper → Web app', 'API']);
    assert.equal(await flows.nth(1).evaluate((e) => getComputedStyle(e).borderLeftColor), 'rgb(74, 222, 128)');
    await shoot(map, 'flow');

    await page.keyboard.press('Escape');
    await map.waitFor({ state: 'detached', ...WAIT });
    await page.getByRole('button', { name: /🏗 Architecture/ }).click();
    await counts.waitFor(WAIT);
    await map.getByRole('button', { name: 'Close' }).click();
    await map.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
