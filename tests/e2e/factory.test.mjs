// The Screen Factory and workflow screens in headless Chromium against `plorin --headless`: a
// request becomes a draft, the draft is moved, resized and renamed on the design board, saved
// and installed into an area, where its dry runs are remembered in the startup's graph; a corrupt
// saved-screen storage is recovered by an import; an area page installs a founder-ops screen.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/factory.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves the Create Screen panel, the design board, a run receipt and the
//   storage panel in recovery.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, showWorkspace, until, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;
const KEY = 'veskel.userScreenSpecs.v1';
const session = sharedSession();

const BILLING_EXAMPLE =
  'Identify a VIP user whose payment failed, review their past payment amounts and support history, draft a tailored grace-period offer email, and make sure no money moves before I approve';

async function shoot(target, name) {
  if (shots) await target.screenshot({ path: path.join(shots, `factory-${name}.png`) });
}

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

async function freshPage(name) {
  const context = await session.browser.newContext({ viewport: { width: 1500, height: 1000 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.app.origin }).catch(() => {});
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  await showWorkspace(page);
  await page.getByRole('button', { exact: true, name: '+ New' }).click();
  await page.getByPlaceholder('startup name').fill(name);
  await page.getByPlaceholder('startup name').press('Enter');
  await page.getByRole('complementary', { name: 'Startups' }).getByText(name).waitFor(WAIT);
  const startupId = await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
  await page.getByRole('button', { name: /🗺 Project/ }).click();
  await page.locator('.sv-map-card').first().waitFor(WAIT);
  return { context, page, problems, startupId };
}

// Ctrl+Shift+F outside Mac mode (⌘⇧F on a Mac); the Factory buttons are owner tools.
async function openFactory(page) {
  await page.locator('body').click({ position: { x: 700, y: 5 } }).catch(() => {});
  await page.keyboard.press('Control+Shift+F');
  const dialog = page.getByRole('dialog', { name: 'Screen Factory' });
  await dialog.waitFor(WAIT);
  return dialog;
}

const blockBox = async (dialog, id) => {
  const style = await dialog.locator(`[data-block-id="${id}"]`).evaluate((el) => ({ left: el.style.left, top: el.style.top, width: el.style.width, height: el.style.height }));
  return Object.fromEntries(Object.entries(style).map(([k, v]) => [k, parseFloat(v)]));
};

test('a request becomes a screen: routed, drafted, moved, resized, renamed, saved, installed, dry-run into the graph, followed up', async () => {
  const { context, page, problems, startupId } = await freshPage('Billing Co');
  try {
    const dialog = await openFactory(page);
    await dialog.getByRole('button', { name: 'Billing/dunning example' }).click();
    assert.equal(await dialog.getByRole('textbox', { name: 'Factory Chat' }).inputValue(), BILLING_EXAMPLE);
    const routing = dialog.getByTestId('routing');
    await routing.getByText(/^Best match: /).waitFor(WAIT);
    const label = await routing.getByText(/^Best match: /).textContent();
    assert.match(await routing.textContent(), /score \d+ · terms: .+ · local catalog routing/);

    await dialog.getByRole('button', { name: 'Create draft' }).click();
    const design = dialog.getByTestId('design-section');
    await design.waitFor(WAIT);
    // the routed template became the draft; its match is marked selected
    const screenTitle = label.replace(/^Best match: /, '');
    await routing.getByRole('button', { name: /selected$/ }).waitFor(WAIT);
    await design.getByRole('heading', { name: new RegExp(screenTitle) }).waitFor(WAIT);
    await design.getByText('contracts valid').waitFor(WAIT);
    await design.evaluate((el) => el.scrollIntoView({ block: 'start' }));
    await shoot(page, 'create-draft');

    const specId = await design.locator('[data-screen-id]').getAttribute('data-screen-id');
    const sources = `${specId}-sources`;
    const before = await blockBox(dialog, sources);
    // move by two cells right and one down, grabbing the block's header
    const head = dialog.locator(`[data-block-id="${sources}"] .fs-block-head`);
    await head.scrollIntoViewIfNeeded();
    const hb = await head.boundingBox();
    await page.mouse.move(hb.x + 20, hb.y + 8);
    await page.mouse.down();
    await page.mouse.move(hb.x + 20 + 80, hb.y + 8 + 40, { steps: 4 });
    await page.mouse.move(hb.x + 20 + 150, hb.y + 8 + 76, { steps: 4 });
    await page.mouse.up();
    await until(async () => (await blockBox(dialog, sources)).left === before.left + 2 * 74, 'the moved block');
    const moved = await blockBox(dialog, sources);
    assert.equal(moved.top, before.top + 74);
    // resize: one cell wider and one taller from the corner handle
    const handle = dialog.locator(`[data-block-id="${sources}"] .fs-resize`);
    const rb = await handle.boundingBox();
    await page.mouse.move(rb.x + 5, rb.y + 5);
    await page.mouse.down();
    await page.mouse.move(rb.x + 5 + 76, rb.y + 5 + 70, { steps: 5 });
    await page.mouse.up();
    await until(async () => (await blockBox(dialog, sources)).width === moved.width + 74, 'the resized block');
    assert.equal((await blockBox(dialog, sources)).height, moved.height + 74);
    await design.getByText(`connector_status · 2,1 4x3`).waitFor(WAIT);

    // pressing an action's own run button does not drag its block
    const firstAction = design.locator('[data-action-block]').first();
    const actionId = await firstAction.getAttribute('data-action-block');
    const actionBefore = await blockBox(dialog, actionId);
    await dialog.locator(`[data-block-id="${actionId}"] .fs-run`).click();
    await dialog.locator(`[data-block-id="${actionId}"] .fs-last-run`).getByText(/graph skipped/).first().waitFor(WAIT);
    assert.deepEqual(await blockBox(dialog, actionId), actionBefore);

    // rename the first action; the binding stays
    await firstAction.fill('Check payment facts');
    await dialog.locator(`[data-block-id="${actionId}"] .fs-block-title`).getByText('Check payment facts').waitFor(WAIT);
    await dialog.getByTestId('design-board').scrollIntoViewIfNeeded();
    await shoot(page, 'design-board');

    await dialog.getByRole('button', { name: 'Save to catalog only' }).click();
    await dialog.getByText('Saved to Factory catalog. To run with graph memory, install/open it inside an Area.').waitFor(WAIT);
    const unit = dialog.locator(`[data-unit-type="screen-${specId}"]`);
    await unit.getByText('Mine').waitFor(WAIT);
    const stored = await page.evaluate((k) => JSON.parse(localStorage.getItem(k)), KEY);
    assert.equal(stored.schemaVersion, 'screen-spec-storage.v2');
    const savedSpec = stored.specs.find((s) => s.id === specId);
    assert.equal(savedSpec.blocks.find((b) => b.id === actionId).title, 'Check payment facts');
    assert.deepEqual(
      ['x', 'y', 'w', 'h'].map((k) => savedSpec.blocks.find((b) => b.id === sources)[k]),
      [2, 1, 4, 3],
    );

    await dialog.getByRole('button', { name: 'Create Screen', exact: true }).click();
    await dialog.getByRole('button', { name: 'Install into active Area and open' }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    // the area page opens on the installed screen
    const screen = page.locator(`.fs-screen[data-screen-id="${specId}"]`);
    await screen.waitFor(WAIT);
    await page.locator('.zp-readout', { hasText: 'Earn' }).waitFor(WAIT);
    await screen.getByText('Area graph on').waitFor(WAIT);

    await screen.getByRole('button', { name: 'Run all dry-runs' }).click();
    const actions = savedSpec.blocks.filter((b) => b.kind === 'action_button');
    await until(async () => (await screen.locator('.fs-last-run').count()) === actions.length && !(await screen.getByRole('button', { name: 'Running...' }).count()), 'every run');
    const result = screen.locator(`[data-block-id="${specId}-result"]`);
    await until(async () => (await result.locator('.fs-receipt-card').count()) >= Math.min(actions.length, 5), 'the receipts in the result block');
    await screen.getByTestId('graph-history').getByText(/graph receipts? remembered\./).waitFor(WAIT);
    const lastRun = screen.locator(`[data-block-id="${actionId}"] .fs-last-run`);
    await lastRun.getByText(/graph saved \(\d+ edges/).waitFor(WAIT);
    await lastRun.scrollIntoViewIfNeeded();
    await shoot(page, 'run-receipt');

    const nodes = ok(await invokeCommand(session.app, 'graph_list')).filter((n) => n.startup_id === startupId);
    for (const b of actions) {
      assert.ok(nodes.some((n) => n.node_type === 'work_item' && n.title === `${savedSpec.title}: ${b.title}`), `work item of ${b.title}`);
      assert.ok(nodes.some((n) => n.node_type === 'action' && n.title === `Dry run: ${b.title}`), `action of ${b.title}`);
      const artifact = nodes.find((n) => n.node_type === 'artifact' && n.title === `${savedSpec.title} ${b.title} dry-run receipt`);
      assert.ok(artifact, `artifact of ${b.title}`);
      assert.equal(artifact.artifact_type, 'connector_action_result');
      assert.equal(JSON.parse(artifact.body).input.dryRun, true);
    }
    assert.ok(!nodes.some((n) => / completed$/.test(n.title ?? '')), 'no run is titled as done');

    await lastRun.getByRole('button', { name: 'Create follow-up' }).click();
    await lastRun.getByText(/^follow-up created · /).waitFor(WAIT);
    const after = ok(await invokeCommand(session.app, 'graph_list')).filter((n) => n.startup_id === startupId);
    assert.ok(after.some((n) => n.node_type === 'work_item' && /^(Approve follow-up|Follow-up): Check payment facts$/.test(n.title)), 'the follow-up work item');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a corrupt saved-screen storage blocks saving until a backup is imported; the last good copy survives', async () => {
  const { context, page, problems } = await freshPage('Recover Co');
  try {
    let dialog = await openFactory(page);
    // two saves: the first envelope becomes the last good copy
    for (const tpl of ['refund-review', 'invoice-reissue']) {
      await dialog.getByRole('button', { name: 'Create Screen', exact: true }).click();
      await dialog.locator(`.fac-template[data-template-id="${tpl}"]`).click();
      await dialog.getByRole('button', { name: 'Save to catalog only' }).click();
      await dialog.getByText('Saved to Factory catalog.', { exact: false }).waitFor(WAIT);
    }
    const lastGood = await page.evaluate((k) => localStorage.getItem(`${k}.lastGood`), KEY);
    assert.deepEqual(JSON.parse(lastGood).specs.map((s) => s.id), ['refund-review']);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });

    await page.evaluate((k) => localStorage.setItem(k, '{"schemaVersion": "screen-spec-storage.v2", "specs": [tru'), KEY);
    dialog = await openFactory(page);
    const panel = dialog.getByTestId('storage-panel');
    await panel.getByTestId('storage-health').getByText('recovery_required').waitFor(WAIT);
    assert.equal(await panel.evaluate((el) => el.classList.contains('fac-storage-recovery')), true);
    await panel.getByText(/^error: ScreenSpec storage JSON is corrupt: /).waitFor(WAIT);
    await panel.getByText('info: A previous ScreenSpec backup is available for recovery.').waitFor(WAIT);
    await panel.getByText('backup', { exact: true }).waitFor(WAIT);

    await dialog.getByRole('button', { name: 'GDPR example' }).click();
    await dialog.getByRole('button', { name: 'Create draft' }).click();
    await dialog.getByRole('button', { name: 'Save to catalog only' }).click();
    const status = dialog.getByTestId('factory-status');
    await status.getByText(/^Save blocked: ScreenSpec storage needs recovery before saving: ScreenSpec storage JSON is corrupt: /).waitFor(WAIT);
    await panel.scrollIntoViewIfNeeded();
    await shoot(page, 'storage-recovery');

    const imported = {
      id: 'imported-desk',
      title: 'Imported desk',
      emoji: '📦',
      domain: 'ops',
      risk: 'low',
      prompt: 'Imported from a <b>backup</b>',
      blocks: [
        { id: 'mem', kind: 'related_memory', title: 'Memory <img src=x onerror=alert(1)>', x: 0, y: 0, w: 3, h: 2 },
        { id: 'out', kind: 'result_artifact', title: 'Receipt', x: 3, y: 0, w: 3, h: 3 },
      ],
      edges: [],
    };
    await panel.getByRole('textbox', { name: 'ScreenSpec backup JSON' }).fill(JSON.stringify(imported));
    await panel.getByRole('button', { name: 'Import backup' }).click();
    await dialog.getByText('Imported 1 ScreenSpec.').waitFor(WAIT);
    await panel.getByTestId('storage-health').getByText('ready').waitFor(WAIT);
    assert.equal(await panel.getByRole('textbox', { name: 'ScreenSpec backup JSON' }).inputValue(), '');

    await dialog.getByRole('button', { name: 'Mine', exact: true }).click();
    const units = dialog.locator('.fac-units [data-unit-type]');
    await until(async () => (await units.count()) === 1, 'one saved screen');
    assert.equal(await units.first().getAttribute('data-unit-type'), 'screen-imported-desk');
    await units.first().click();
    await dialog.getByRole('button', { name: 'Screen', exact: true }).click();
    // spec text is text, never markup
    await dialog.getByTestId('unit-preview').locator('.fs-block-title').getByText('Memory <img src=x onerror=alert(1)>').waitFor(WAIT);
    assert.equal(await dialog.getByTestId('unit-preview').locator('img').count(), 0);

    const keys = await page.evaluate((k) => [localStorage.getItem(`${k}.lastGood`), localStorage.getItem(`${k}.replaced`)], KEY);
    assert.equal(keys[0], lastGood);
    assert.match(keys[1], /\[tru$/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('an area page installs a founder-ops screen from its picker and opens it', async () => {
  const { context, page, problems } = await freshPage('Area Co');
  try {
    await page.locator('.sv-map-card', { hasText: 'Earn' }).click();
    await page.getByRole('button', { name: 'Founder Ops', exact: true }).click();
    const picker = page.getByRole('dialog', { name: 'Founder Ops' });
    await picker.getByPlaceholder('refund, instagram, gdpr, release...').fill('refund');
    await picker.locator('[data-template-id="refund-review"]').click();
    const screen = page.locator('.fs-screen[data-screen-id="refund-review"]');
    await screen.waitFor(WAIT);
    await screen.getByRole('heading', { name: '💸 Refund review' }).waitFor(WAIT);
    await page.getByTitle('Back to the area').click();
    await page.locator('.zp-screens', { hasText: 'Refund review' }).waitFor(WAIT);
    // the "+ Screen" picker lists the workflow templates too
    await page.getByRole('button', { name: '+ Screen' }).click();
    await page.getByRole('group', { name: 'Workflow screens' }).locator('[data-template-id="invoice-reissue"]').waitFor(WAIT);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
