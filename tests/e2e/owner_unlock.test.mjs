// The owner tools of a build without an owner-tools digest: the first Ctrl+Shift+9 sets the
// owner's password on this machine through the dialog (only its digest lands in the application
// folder), later ones ask for it, and Ctrl+Shift+9 with the tools shown hides them.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { OWNER_PASSWORD, sharedSession, shellReady, unlockOwnerTools, watchProblems } from './harness.mjs';

const session = sharedSession();
const WAIT = { timeout: 30_000 };

test('set on first use, asked for afterwards, hidden again without a password', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    const importButton = page.getByRole('button', { name: /📥 Import/ });
    assert.equal(await importButton.count(), 0);

    // ---- first use: the password is chosen here, typed twice ----
    await page.keyboard.press('Control+Shift+9');
    const dialog = page.getByRole('dialog', { name: 'Engine tools' });
    await dialog.getByText(/No owner password is set on this machine yet/).waitFor(WAIT);
    await dialog.getByLabel('New password').fill(OWNER_PASSWORD);
    await dialog.getByLabel('Repeat the password').fill(`${OWNER_PASSWORD}!`);
    await dialog.getByRole('button', { name: 'Set password and unlock' }).click();
    await dialog.getByText('The two passwords differ').waitFor(WAIT);
    await dialog.getByLabel('Repeat the password').fill(OWNER_PASSWORD);
    await dialog.getByRole('button', { name: 'Set password and unlock' }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await importButton.waitFor(WAIT);

    const file = path.join(session.app.appDir, 'owner-unlock.sha256');
    const digest = createHash('sha256').update(OWNER_PASSWORD, 'utf8').digest('hex');
    assert.equal(readFileSync(file, 'utf8'), `${digest}\n`);
    assert.equal(statSync(file).mode & 0o777, 0o600);

    // ---- hidden without a password, and still hidden after a reload ----
    await page.keyboard.press('Control+Shift+9');
    await importButton.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await dialog.count(), 0);
    await page.reload();
    await shellReady(page);
    assert.equal(await importButton.count(), 0);

    // ---- asked for: a trailing blank is a different password ----
    await page.keyboard.press('Control+Shift+9');
    const field = dialog.getByLabel('Password', { exact: true });
    await field.fill(`${OWNER_PASSWORD} `);
    await field.press('Enter');
    await dialog.getByText('Wrong password').waitFor(WAIT);
    assert.equal(await field.inputValue(), '');
    await field.fill(OWNER_PASSWORD);
    await dialog.getByText('Wrong password').waitFor({ state: 'detached', ...WAIT });
    await field.press('Enter');
    await importButton.waitFor(WAIT);

    // ---- a second browser on this machine: the same password, through the shared helper ----
    const other = await context.browser().newContext({ viewport: { width: 1400, height: 900 } });
    try {
      const second = await other.newPage();
      await second.goto(session.app.url);
      await shellReady(second);
      await unlockOwnerTools(second);
      await second.getByRole('button', { name: /📥 Import/ }).waitFor(WAIT);
    } finally {
      await other.close();
    }
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
