// The owner tools in headless Chromium against `plorin --headless` on a temporary HOME with the
// owner tools on: the owner manual (search, the Risk filter, Open on a reference falling back to
// the clipboard, Copy checklist), the glossary by its shortcut in both languages, and the
// Marketing Command Center and customer operations centre with pasted multi-line ledgers that
// survive a reload. The startup is granted a folder holding the referenced file, so Open gets as
// far as starting the editor, which this machine does not have.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/owner.test.mjs
//   PLORIN_SHOTS=/tmp/shots saves screenshots of each screen.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, unlockOwnerTools, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;
const SID = 'startup-o1-acme';
const project = mkdtempSync(path.join(os.tmpdir(), 'plorin-owner-project-'));
mkdirSync(path.join(project, 'src', 'missions'), { recursive: true });
writeFileSync(path.join(project, 'src', 'missions', 'registry.cpp'), '// registry\n');
after(() => rmSync(project, { recursive: true, force: true }));

const session = sharedSession();

function seedStorage(args) {
  if (sessionStorage.getItem('seeded')) return;
  sessionStorage.setItem('seeded', '1');
  localStorage.clear();
  localStorage.setItem('veskel.onboarded.v1', '1');
  localStorage.setItem('veskel.lang', 'en');
  const grant = { requestedPath: args.project, canonicalPath: args.project, grantedAt: Date.now() };
  localStorage.setItem('veskel.startups.v1', JSON.stringify([{ id: args.sid, name: 'Acme', emoji: '🚀', createdAt: 1, grant }]));
  localStorage.setItem('veskel.activeStartupId.v1', args.sid);
}

async function newPage() {
  const { app, browser } = session;
  const granted = await invokeCommand(app, 'grant_project_path', { startupId: SID, requestedPath: project });
  assert.ok('ok' in granted, JSON.stringify(granted));
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
  await context.addInitScript(seedStorage, { sid: SID, project: granted.ok });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(app.url);
  await shellReady(page);
  await unlockOwnerTools(page);
  return { context, page, problems };
}

const openStartup = (page) => page.getByRole('button', { name: /🗺 Project/ }).click();
const clipboardText = (page) => page.evaluate(() => navigator.clipboard.readText());
async function shoot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `owner-${name}.png`), fullPage: false });
}

test('the owner manual: search, Risk filter, Open falling back to the clipboard, Copy checklist', async () => {
  const { context, page, problems } = await newPage();
  try {
    await openStartup(page);
    const owner = page.getByRole('button', { name: 'Owner', exact: true });
    await owner.hover(); // warms the content module
    await owner.click();
    await page.locator('.owner-manual').getByRole('heading', { name: 'Founder owner manual' }).waitFor(WAIT);
    await page.getByText('Showing 64 of 64 concepts.').waitFor(WAIT);
    await page.getByText('parsed', { exact: true }).waitFor(WAIT);
    await shoot(page, 'manual');

    const search = page.getByLabel('Search product areas');
    await search.fill('physical_merge');
    await page.getByText('1/8 areas').waitFor(WAIT);
    await search.fill('');
    await page.getByRole('button', { name: /^Risk\s*6$/ }).click();
    await page.getByText('6/8 areas').waitFor(WAIT);
    const matching = page.getByLabel('Matching areas');
    assert.equal(await matching.getByRole('button', { name: 'Work Console' }).count(), 0);
    assert.equal(await matching.getByRole('button', { name: 'Operating Memory / GraphStore' }).count(), 1);

    const card = page.getByRole('article', { name: 'Davedaz Udedizo' });
    const ref = card.locator('li.om-ref', { hasText: 'src/missions/registry.cpp' }).first();
    await ref.getByRole('button', { name: 'Open' }).click();
    // the note goes after a moment: its text is what is waited for, not read after it
    await ref.getByRole('status').filter({ hasText: /^open unavailable: [a-z ]+; copied$/ }).waitFor(WAIT);
    assert.equal(await clipboardText(page), 'src/missions/registry.cpp');
    await shoot(page, 'manual-open');

    await card.getByRole('button', { name: 'Copy checklist' }).click();
    await card.getByRole('button', { name: 'Copied' }).waitFor(WAIT);
    const checklist = await clipboardText(page);
    assert.match(checklist, /^Product area: Davedaz Udedizo\nStatus: Partial\n\nConcept explanation:\n/);
    assert.match(checklist, /\nGrounded refs:\n- /);
    await card.getByRole('button', { name: 'Copy checklist' }).waitFor(WAIT); // back after 1.6 s
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the glossary opens by its shortcut, switches to Korean, closes on Escape and reopens in English', async () => {
  const { context, page, problems } = await newPage();
  try {
    await page.keyboard.press('Control+Shift+G');
    const dialog = page.getByRole('dialog', { name: 'Glossary' });
    await dialog.getByRole('heading', { name: '📖 Veskel Glossary' }).waitFor(WAIT);
    await dialog.getByText('Ctrl+Shift+G · Esc').waitFor(WAIT);
    assert.equal(await dialog.locator('[data-term]').count(), 131);
    await shoot(page, 'glossary-en');
    await dialog.getByRole('button', { name: '🇬🇧 English · 한 →' }).click();
    await dialog.getByRole('heading', { name: '📖 톨바네 용어집' }).waitFor(WAIT);
    await dialog.getByText('A single record', { exact: false }).waitFor({ state: 'detached', ...WAIT });
    await shoot(page, 'glossary-ko');
    await dialog.getByText('Hierarchy — 4 levels').click(); // inside: stays open
    await dialog.waitFor(WAIT);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.keyboard.press('Control+Shift+G');
    await dialog.getByRole('heading', { name: '📖 Veskel Glossary' }).waitFor(WAIT);
    await page.mouse.click(5, 5); // the backdrop
    await dialog.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

const MARKETING_HEAD = 'id,segment,name,handle_or_email,channel,source_url,relevance,status,last_touch,next_action,utm_url,objection_or_quote,quote_consent,notes';
const CONTACTS = `${MARKETING_HEAD}\nc1,solo_founder,Mina,@mina,x,,Builds with agents,target,,Send the beta link,,,,"met at a meetup\nasked for a demo, soon"\nc2,newsletter_writer,Joon,joon@letter.example,newsletter,,,replied,,,,,,`;
const WORK_HEAD = 'id,account_id,kind,title,priority,status,due_at,evidence,approval_state,external_action,notes';
const WORK = `${WORK_HEAD}\nw1,a1,refund,Refund the double charge,high,waiting_owner,2026-06-18,payment log,pending,approval_required,"charged twice\ncustomer waiting"\nw2,a1,support,Export broken,medium,new,,,not_required,none,`;

async function pasteSaveReload(page, context, { open, editor, text, counted, shot }) {
  await open();
  const box = page.getByRole('textbox', { name: editor });
  await box.fill(text);
  await page.getByText(counted).waitFor(WAIT);
  await page.getByText(`${editor} / valid`).waitFor(WAIT);
  await page.getByRole('group', { name: editor }).getByRole('button', { name: 'Save CSV' }).click();
  await page.getByText('CSV saved locally.').waitFor(WAIT);
  await shoot(page, shot);
  await page.reload();
  await shellReady(page);
  await open();
  await page.getByText(counted).waitFor(WAIT);
  assert.equal(await page.getByRole('textbox', { name: editor }).inputValue(), text);
}

test('the Marketing Command Center and the customer operations centre keep a pasted multi-line ledger', async () => {
  const { context, page, problems } = await newPage();
  try {
    await pasteSaveReload(page, context, {
      open: async () => {
        await openStartup(page);
        await page.getByRole('button', { name: '⚙ Engines' }).click();
        await page.getByRole('button', { name: /^Marketing Command Center/ }).click();
        await page.getByRole('heading', { name: '📣 Promote · Marketing Command Center' }).waitFor(WAIT);
      },
      editor: 'Contact ledger',
      text: CONTACTS,
      counted: 'Content 0 · Leads 2 · Awaiting approval 0',
      shot: 'marketing',
    });
    const leads = page.getByRole('region', { name: 'Lead list' });
    await leads.getByText('Mina', { exact: true }).waitFor(WAIT);
    assert.equal(await leads.locator('li').count(), 2);

    await pasteSaveReload(page, context, {
      open: async () => {
        await openStartup(page);
        const customers = page.getByRole('button', { name: 'Customers', exact: true });
        if (!(await customers.isVisible())) await page.getByRole('button', { name: /^More/ }).click();
        await customers.click();
        await page.getByRole('heading', { name: 'Sales / Customer / Revenue Ops' }).waitFor(WAIT);
      },
      editor: 'Customer work ledger',
      text: WORK,
      counted: '0 accounts / 0 open deals / 1 approvals',
      shot: 'customers',
    });
    const next = page.getByRole('region', { name: 'Next decision' });
    await next.getByText('refund: Refund the double charge').waitFor(WAIT);
    const support = page.getByRole('region', { name: 'Support queue' });
    await support.getByText('support / Export broken').waitFor(WAIT);
    await page.getByRole('region', { name: 'Revenue and billing' }).getByText('charged twice', { exact: false }).waitFor(WAIT);
    await shoot(page, 'customers-reloaded');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
