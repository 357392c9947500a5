// The rules and documents screens in headless Chromium against `plorin --headless`: a rule
// added, listed and removed; a temp file connected and read; an edit proposal appended to the
// startup's graph file by an outside writer shown with its diff, approved, the file changed and
// its backup counted.
//
//   PLORIN_BINARY=… node --test tests/e2e/sources_rules_docs.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, watchProblems } from './harness.mjs';
import { shoot } from './sources_peers.mjs';

const WAIT = { timeout: 30_000 };
const HOSTILE = '<img src=x onerror=window.__hit=1>';
const work = mkdtempSync(path.join(os.tmpdir(), 'plorin-sources-docs-'));
const session = sharedSession({ tearDown: () => rmSync(work, { recursive: true, force: true }) });

const dialog = (page, name) => page.getByRole('dialog', { name });

async function openShell() {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  const startupId = await page.evaluate(() => JSON.parse(localStorage.getItem('veskel.startups.v1'))[0].id);
  return { context, page, problems, startupId };
}

test('rules: add one, see it listed, remove it', async () => {
  const { context, page, problems } = await openShell();
  try {
    await page.getByRole('button', { name: '🗂️ Rules' }).click();
    const rules = dialog(page, '🗂️ Auto-sort rules');
    await rules.getByText(/No rules yet/).waitFor(WAIT);
    const field = rules.getByPlaceholder('stripe.com');
    await field.fill('  billing@stripe.com ');
    await rules.getByRole('combobox').selectOption('revenue');
    await field.press('Enter');
    await rules.getByText('✅ Mail from "billing@stripe.com" → revenue').waitFor(WAIT);
    assert.equal(await field.inputValue(), '');
    await rules.locator('.rule-row').filter({ hasText: 'billing@stripe.com' }).waitFor(WAIT);
    await rules.getByPlaceholder('stripe.com').fill(HOSTILE);
    await rules.getByRole('button', { name: 'Add' }).click();
    await rules.locator('.rule-row').nth(1).waitFor(WAIT);
    await shoot(page, 'rules');
    const listed = (await invokeCommand(session.app, 'list_rules')).ok;
    assert.deepEqual(listed.map((r) => [r.match_value, r.target_domain]).sort(), [['billing@stripe.com', 'revenue'], [HOSTILE, 'revenue']].sort());

    await rules.locator('.rule-row').filter({ hasText: 'billing@stripe.com' }).getByRole('button', { name: 'Remove' }).click();
    await rules.getByText('🗑️ Removed rule for "billing@stripe.com"').waitFor(WAIT);
    assert.equal(await rules.locator('.rule-row').count(), 1);
    assert.deepEqual((await invokeCommand(session.app, 'list_rules')).ok.map((r) => r.match_value), [HOSTILE]);
    await rules.getByRole('button', { name: '✕' }).click();
    await rules.waitFor({ state: 'detached' });
    // reopened, the list comes from the back end again
    await page.getByRole('button', { name: '🗂️ Rules' }).click();
    await dialog(page, '🗂️ Auto-sort rules').locator('.rule-row').filter({ hasText: HOSTILE }).waitFor(WAIT);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('documents: connect, read, an outside edit proposal approved with its diff, the backup counted', async () => {
  const { context, page, problems, startupId } = await openShell();
  try {
    const file = path.join(work, 'plan.md');
    writeFileSync(file, '# Plan\n\nship the beta\nhire a designer\n');
    await page.getByRole('button', { name: '📄 Docs' }).click();
    const docs = dialog(page, '📄 Documents');
    await docs.getByText('No documents connected yet.').waitFor(WAIT);
    const field = docs.getByPlaceholder('/home/you/notes/plan.md');
    await field.fill(path.join(work, 'missing.md'));
    await docs.getByRole('button', { name: 'Connect' }).click();
    await docs.getByText(`⚠️ no file at ${path.join(work, 'missing.md')}`).waitFor(WAIT);
    await field.fill(` ${file} `);
    await field.press('Enter');
    await docs.getByText(`📄 Connected ${file}`).waitFor(WAIT);
    const row = docs.locator('.doc-row').first();
    await row.getByRole('button', { name: 'Read' }).click();
    await docs.locator('.docs-viewer pre').filter({ hasText: 'ship the beta' }).waitFor(WAIT);
    assert.equal(await docs.locator('.docs-viewer .badge').count(), 0);
    await shoot(page, 'documents');
    await page.keyboard.press('Escape');
    await docs.waitFor({ state: 'detached' });

    // an outside writer (an agent's tool) appends the proposal to the startup's graph file
    const newContent = `# Plan\n\nship the beta ${HOSTILE}\nhire a designer\nwrite the launch post\n`;
    const createdAt = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    const proposalId = `${startupId}/proposal/00000000e2e0d0c1`;
    const graphDir = path.join(session.app.appDir, 'graph');
    mkdirSync(graphDir, { recursive: true });
    appendFileSync(
      path.join(graphDir, `${startupId}.jsonl`),
      `${JSON.stringify({
        action_kind: 'edit_document',
        body: `Edit ${file}`,
        created_at: createdAt,
        domain: 'docs',
        evidence: { occurred_at: createdAt, source: 'agent_proposal' },
        node_id: proposalId,
        node_type: 'proposed_action',
        payload: { new_content: newContent, path: file },
        provenance: 'inferred',
        schema_version: 1,
        startup_id: startupId,
        status: 'pending',
        title: 'Tidy up plan.md',
      })}\n`,
    );

    await page.getByRole('button', { name: '📥 Approvals' }).click();
    const approvals = dialog(page, '📥 Approvals');
    const proposal = approvals.locator(`[data-node-id="${proposalId}"]`);
    await proposal.locator('.source-diff').waitFor(WAIT);
    assert.deepEqual(await proposal.locator('.diff-del').allInnerTexts(), ['-ship the beta']);
    assert.deepEqual(await proposal.locator('.diff-add').allInnerTexts(), [`+ship the beta ${HOSTILE}`, '+write the launch post']);
    assert.equal(await proposal.locator('.proposal-detail').textContent(), `→ ${file} (${newContent.length} chars, current backed up)`);
    await shoot(page, 'approvals-diff');
    await proposal.getByRole('button', { name: 'Approve' }).click();
    await approvals.getByText('✅ Approved & executed — Tidy up plan.md').waitFor(WAIT);
    assert.equal(readFileSync(file, 'utf8'), newContent);
    const backups = readdirSync(path.join(work, '.veskel-versions'));
    assert.equal(backups.length, 1);
    assert.match(backups[0], /^plan\.md\.\d{8}T\d{6}Z\.bak$/);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: '📄 Docs' }).click();
    const again = dialog(page, '📄 Documents');
    await again.locator('.doc-row').first().getByRole('button', { name: 'Read' }).click();
    await again.getByText('🗄 1 backup').waitFor(WAIT);
    await again.locator('.docs-viewer pre').filter({ hasText: 'write the launch post' }).waitFor(WAIT);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__hit), undefined);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
