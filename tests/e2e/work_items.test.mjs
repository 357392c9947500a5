// The work item screen in headless Chromium against `plorin --headless`: a startup granted to a
// temporary project whose `npm test` runs `node t.js`; a work item created from a note, memory
// retrieved, evidence attached, the test command run through the form, an approved action
// remembered through the undo window (cancelled once, then written exactly once), a follow-up
// created and the item closed.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/work_items.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves a screenshot of each panel.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, showWorkspace, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

let project;
const session = sharedSession({
  setUp() {
    project = mkdtempSync(path.join(os.tmpdir(), 'plorin-work-project-'));
    writeFileSync(
      path.join(project, 'package.json'),
      JSON.stringify({ name: 'login-app', version: '1.0.0', private: true, scripts: { test: 'node t.js' } }, null, 2),
    );
    writeFileSync(path.join(project, 't.js'), "console.log('login suite: 3 passed');\nconsole.error('warn: slow test');\n");
    // npm may not look for updates or funding on the network during the test.
    writeFileSync(path.join(project, '.npmrc'), 'update-notifier=false\nfund=false\naudit=false\n');
  },
  tearDown() {
    if (project) rmSync(project, { recursive: true, force: true });
  },
});

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

// A field of the screen by its caption: a control's accessible name also takes its value, so
// captions are matched on the label's own text.
function field(region, caption) {
  const exact = new RegExp(`^${caption.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
  return region
    .locator('label.work-field')
    .filter({ has: region.page().locator('span', { hasText: exact }) })
    .locator('input, select, textarea')
    .first();
}

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `work-${name}.png`) });
}

test('a work item goes from a note to a closed item with evidence, a test run, one remembered action and a follow-up', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    const scripts = [];
    page.on('response', (res) => scripts.push(res.url()));
    await page.goto(session.app.url);
    await shellReady(page);

    await showWorkspace(page);
    await page.getByRole('button', { exact: true, name: '+ New' }).click();
    await page.getByPlaceholder('startup name').fill('Acme Labs');
    await page.getByPlaceholder('startup name').press('Enter');
    await page.getByRole('complementary', { name: 'Startups' }).getByText('Acme Labs').waitFor(WAIT);
    const startupId = await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
    assert.ok(startupId);
    // The headless folder dialog answers "cancelled", so the grant goes straight to the back end.
    ok(await invokeCommand(session.app, 'grant_project_path', { startupId, requestedPath: project }));

    await page.locator('.toolbar-startup').click();
    const workChunk = () => scripts.filter((u) => /\/assets\/WorkItemSpine-[^/]*\.js$/.test(u));
    assert.deepEqual(workChunk(), [], 'the work item screen is not part of the first bundle');
    await page.getByRole('button', { name: /WorkItems/ }).click();

    const intake = page.getByRole('region', { name: '1. Intake' });
    const memory = page.getByRole('region', { name: '2. Memory Context' });
    const actions = page.getByRole('region', { name: '3. Action + Remember' });
    const status = page.locator('.work-status');
    await intake.waitFor(WAIT);
    assert.equal(workChunk().length, 1);
    await intake.getByText('No WorkItems yet for Acme Labs.').waitFor(WAIT);

    // ---- intake: a work item from a note ----
    await field(intake, 'Work track').selectOption('code');
    await intake.getByText('Graph domain: code · cluster: build · risk: medium').waitFor(WAIT);
    await field(intake, 'Raw request / note').fill('  Login page loops after a password reset.\nSeen on Safari 17 only.  ');
    await intake.getByRole('button', { exact: true, name: 'Create WorkItem' }).click();
    await status.getByText('WorkItem stored in graph as code - bugs / refactors / reviews.').waitFor(WAIT);
    await memory.getByRole('heading', { name: 'Login page loops after a password reset.' }).waitFor(WAIT);
    await intake.locator('.work-list').getByText('Login page loops after a password reset.', { exact: true }).waitFor(WAIT);
    await shoot(intake, 'intake');

    // ---- memory ----
    await memory.getByRole('button', { exact: true, name: 'Retrieve Related Memory' }).click();
    await status.getByText(/^Context loaded: \d+ related facts\.$/).waitFor(WAIT);
    const draft = field(actions, 'Draft');
    assert.match(await draft.inputValue(), /WorkItem: Login page loops after a password reset\.\nDetails: Login page loops/);
    assert.match(await draft.inputValue(), /\nApproved copy:\nCode plan \(approved\):$/);
    await memory.getByTestId('loop-stage').getByText('Loop stage: ready_to_apply').waitFor(WAIT);

    // ---- evidence ----
    await field(actions, 'Type').selectOption('url');
    await field(actions, 'Path or URL').fill('https://example.invalid/tickets/42');
    await field(actions, 'Note').fill('Customer ticket with the screen recording.');
    await actions.getByRole('button', { exact: true, name: 'Attach' }).click();
    await status.getByText('Evidence attached; WorkItem is context_ready.').waitFor(WAIT);
    const timeline = memory.getByTestId('timeline');
    await timeline.getByText('42', { exact: true }).waitFor(WAIT);
    await timeline.getByText(/input_evidence · url/).waitFor(WAIT);

    // ---- the test command through the form ----
    await field(actions, 'Action').selectOption({ label: 'Run tests' });
    await field(actions, 'Executor command').fill('npm test');
    const preview = actions.getByTestId('command-preview');
    assert.deepEqual(await preview.locator('code').allTextContents(), ['npm', 'test']);
    await preview.getByText('in granted folder').waitFor(WAIT);
    await actions.getByRole('button', { exact: true, name: 'Run + Remember Output' }).click();
    await status.getByText('Command finished: exit 0, status remembered.').waitFor({ timeout: 70_000 });
    const ran = await draft.inputValue();
    assert.match(ran, /^Command: npm test\nExit code: 0\nStatus after: remembered\n\nSTDOUT:\n/);
    assert.match(ran, /login suite: 3 passed/);
    assert.match(ran, /\nSTDERR:\n[^]*warn: slow test/);
    await timeline.getByText('Run tests (npm test)').waitFor(WAIT);
    await timeline.getByText('Run tests command output').waitFor(WAIT);
    await timeline.getByText(/command_output · exit=0/).waitFor(WAIT);
    await timeline.locator('pre', { hasText: 'Command: `npm test`' }).first().waitFor(WAIT);
    await memory.getByTestId('graph-status').getByText('Graph-derived status: remembered').waitFor(WAIT);
    await shoot(memory, 'memory');

    // ---- remember: cancelled once, then written exactly once ----
    const remembered = async () => {
      const rows = ok(await invokeCommand(session.app, 'graph_query', { startupId, nodeTypes: ['action'], limit: 500 }));
      return rows.filter((n) => n.title === 'Test run remembered').length;
    };
    await actions.getByRole('button', { exact: true, name: 'Remember Approved Action' }).click();
    // the window counts down from 5 s; a loaded machine may first look a second or two in
    await actions.getByTestId('undo-label').getByText(/^[1-5]s undo window$/).waitFor(WAIT);
    await shoot(actions, 'undo-window');
    await actions.getByRole('button', { exact: true, name: 'Cancel' }).click();
    await status.getByText('Remember canceled before graph write.').waitFor(WAIT);
    await page.waitForTimeout(5_600);
    assert.equal(await remembered(), 0, 'a cancelled remember never reaches the graph');

    await actions.getByRole('button', { exact: true, name: 'Remember Approved Action' }).click();
    await actions.getByTestId('undo-label').waitFor(WAIT);
    await actions.getByTestId('saved-card').getByText(/^Saved action\/manual-\d+-test-run-remembered \+ artifact\/manual-\d+-[a-z0-9-]+ with 4 edges\.$/).waitFor(WAIT);
    await page.waitForTimeout(1_500);
    assert.equal(await remembered(), 1, 'the window writes exactly once');
    await shoot(actions.getByTestId('saved-card'), 'saved-card');
    await actions.evaluate((el) => (el.scrollTop = 0));
    await shoot(actions, 'action-top');

    // ---- follow-up ----
    await field(actions, 'Action').selectOption({ label: 'Create follow-up' });
    await field(actions, 'Follow-up title').fill('Check Safari cookie settings');
    await actions.getByRole('button', { exact: true, name: 'Create Follow-up WorkItem' }).click();
    await status.getByText('Follow-up WorkItem created. parent status=remembered').waitFor(WAIT);
    await memory.getByRole('heading', { name: 'Check Safari cookie settings' }).waitFor(WAIT);
    await intake.locator('.work-list').getByText('Check Safari cookie settings', { exact: true }).waitFor(WAIT);

    // ---- back to the parent and close it ----
    await memory.getByRole('button', { exact: true, name: 'Back' }).click();
    await memory.getByRole('heading', { name: 'Login page loops after a password reset.' }).waitFor(WAIT);
    await timeline.getByText('Follow-up created: Check Safari cookie settings').waitFor(WAIT);
    // At once: within one second the record appended later decides the derived status.
    await actions.getByRole('button', { exact: true, name: 'Close WorkItem' }).click();
    await status.getByText('WorkItem closed. status=closed').waitFor(WAIT);
    await memory.getByTestId('graph-status').getByText('Graph-derived status: closed').waitFor(WAIT);
    await memory.getByTestId('next-step').getByText('Closed', { exact: true }).waitFor(WAIT);
    assert.equal(await actions.getByRole('button', { exact: true, name: 'Close WorkItem' }).isDisabled(), true);
    await intake.locator('.work-item', { hasText: 'Login page loops' }).getByText(/· closed ·/).waitFor(WAIT);

    const items = ok(await invokeCommand(session.app, 'graph_query', { startupId, nodeTypes: ['work_item'], limit: 50 }));
    assert.deepEqual(
      items.map((n) => [n.title, n.status]).sort(),
      [
        ['Check Safari cookie settings', 'new'],
        ['Login page loops after a password reset.', 'closed'],
      ],
    );
    await shoot(intake.locator('.work-list'), 'list-closed');
    await shoot(memory, 'memory-closed');
    await shoot(timeline, 'timeline');
    if (shots) await page.screenshot({ path: path.join(shots, 'work-screen.png') });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
