// The mission panel's verification, merge-gate and cleanup sections through `plorin --headless`:
// real allowlisted checks with their exit codes and saved history, the merge queue of two workers
// that change one file, the evidence bundle's full-verify blocker, and the guarded removal of a
// rejected worker's worktree with its receipt.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { invokeCommand, sharedSession, watchProblems } from './harness.mjs';
import {
  RESULTS_FOLDER,
  createMissionRepo,
  git,
  openStartupWithRepo,
  passingResultDoc,
  writeResultDoc,
} from './missions_fixture.mjs';

const session = sharedSession();
const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

// The full verification script takes its exit code from an ignored file, so changing the code
// leaves the checkout clean.
const VERIFY = '#!/bin/sh\ncode=0\n[ -f .verify-exit ] && code=$(cat .verify-exit)\necho "verify-local exit $code"\nexit "$code"\n';

const repo = createMissionRepo({
  name: 'shop',
  files: { '.gitignore': '.veskel/\ndocs/parallel-work/\n.verify-exit\n', 'scripts/verify-local.sh': VERIFY },
});
chmodSync(path.join(repo.root, 'scripts/verify-local.sh'), 0o755);
git(repo.root, 'add', '-A');
git(repo.root, 'commit', '-q', '--amend', '-m', 'initial');
after(() => repo.remove());

async function ok(cmd, args) {
  const reply = await invokeCommand(session.app, cmd, args);
  assert.ok('ok' in reply, `${cmd} failed: ${JSON.stringify(reply)}`);
  return reply.ok;
}

// A worker worktree made by the back end's guarded command, registered under `id`.
async function createWorker(id) {
  const worktree = path.join(repo.parent, `shop-${id}`);
  const answer = await ok('parallel_mission_worktree_create', {
    repoRoot: repo.root,
    request: {
      worker_id: id,
      branch_name: `parallel/${id}`,
      worktree_path: worktree,
      result_doc_path: `${RESULTS_FOLDER}/${id}-result.md`,
    },
  });
  assert.equal(answer.status, 'created', JSON.stringify(answer));
  return { id, path: worktree, branch: `parallel/${id}` };
}

function commitChange(w, file, text) {
  writeFileSync(path.join(w.path, file), text);
  git(w.path, 'add', '-A');
  git(w.path, 'commit', '-q', '-m', `${w.id}: change ${file}`);
  return git(w.path, 'rev-parse', 'HEAD');
}

async function view(panel, label) {
  await panel.getByRole('navigation', { name: 'Mission views' }).getByRole('button', { name: label, exact: true }).click();
}

test('verification, merge gates and cleanup on a repository with three workers', async () => {
  // the grant comes first: every mission command is bounded by the granted folders
  const { context, page } = await openStartupWithRepo(session, { root: repo.root });
  const problems = watchProblems(page);
  const w1 = await createWorker('shop-w1');
  const w2 = await createWorker('shop-w2');
  const w3 = await createWorker('shop-w3');
  for (const w of [w1, w2]) {
    const head = commitChange(w, 'src/app.ts', `export const app = '${w.id}';\n`);
    writeResultDoc(path.join(w.path, RESULTS_FOLDER, `${w.id}-result.md`), passingResultDoc({ id: w.id, head, files: ['src/app.ts'] }));
  }
  // the third worker keeps an uncommitted file of its own
  writeFileSync(path.join(w3.path, 'src/w3.ts'), 'export const w3 = 3;\n');

  // the shell opens on the entity picker: through the entity's home to the startup's view
  await page.getByText('Me', { exact: true }).first().click();
  await page.getByText('Shop', { exact: true }).first().click();
  await page.getByRole('button', { name: 'Mission', exact: true }).click();
  const panel = page.getByTestId('mission-panel');
  await panel.getByRole('heading', { name: 'Davedaz Udedizo', exact: true }).waitFor(WAIT);
  // the Start view's first scan: Read Results' own scan is skipped while the opening load runs
  await panel.getByText(/^Canonical main: /).waitFor(WAIT);

  // ---- Read Results: the real exit-code runner --------------------------------------------
  await view(panel, 'Read Results');
  const checklist = panel.locator('[data-section="verification-checklist"]');
  await checklist.getByRole('heading', { name: 'Verification Checklist' }).waitFor(WAIT);
  await checklist.getByRole('button', { name: 'Run git diff --check' }).click();
  const current = checklist.locator('[data-runner-result]');
  await current.getByText('command exited successfully with code 0').waitFor(WAIT);
  assert.match(await current.innerText(), /passed[\s\S]*exit 0 · \d+ms/);
  const firstReceipt = /receipt: (verification-run-passed-\S+)/.exec(await current.innerText())?.[1];
  assert.ok(firstReceipt, await current.innerText());

  writeFileSync(path.join(repo.root, '.verify-exit'), '3\n');
  await checklist.getByRole('button', { name: 'Run scripts/verify-local.sh' }).click();
  await current.getByText('command exited with code 3').waitFor(WAIT);
  assert.match(await current.innerText(), /failed[\s\S]*exit 3/);
  assert.match(await current.innerText(), /verify-local exit 3/);
  const history = checklist.locator('[data-list="recent-receipts"]');
  await history.getByText(/^failed scripts\/verify-local\.sh · exit 3 · receipt verification-run-failed-/).waitFor(WAIT);
  await history.getByText(`passed git diff --check · exit 0 · receipt ${firstReceipt}`).waitFor(WAIT);
  if (shots) await page.screenshot({ path: path.join(shots, 'missions-gates-results.png'), fullPage: true });

  // ---- Merge Gate: queue and evidence bundle ----------------------------------------------
  await view(panel, 'Merge Gate');
  const queue = panel.locator('[data-section="merge-queue"]');
  await queue.getByRole('heading', { name: 'Merge Queue' }).waitFor(WAIT);
  const order = queue.locator('[data-list="merge-order"] li');
  await order.first().waitFor(WAIT);
  assert.deepEqual(await order.allInnerTexts(), [
    '1. SHOP-W1 needs-captain-review same-file risk: src/app.ts',
    '2. SHOP-W2 needs-captain-review after SHOP-W1 · same-file risk: src/app.ts',
  ]);
  const bundle = panel.locator('[data-section="evidence-bundle"] [data-list="bundle-blockers"]');
  await bundle.getByText(/^Final Gate blocks Full verify receipt: scripts\/verify-local\.sh failed with exit 3/).waitFor(WAIT);

  // a passing full verification takes the blocker away
  writeFileSync(path.join(repo.root, '.verify-exit'), '0\n');
  await view(panel, 'Read Results');
  await checklist.getByRole('button', { name: 'Run scripts/verify-local.sh' }).click();
  await current.getByText('verify-local exit 0').first().waitFor(WAIT);
  await view(panel, 'Merge Gate');
  await bundle.getByText(/^Final Gate blocks /).first().waitFor(WAIT);
  assert.equal(await bundle.getByText(/^Final Gate blocks Full verify receipt/).count(), 0, await bundle.innerText());
  await panel
    .locator('[data-section="final-gate"] [data-check="full-verify-receipt"]')
    .getByText(/scripts\/verify-local\.sh passed with receipt verification-run-passed-/)
    .waitFor(WAIT);
  if (shots) await page.screenshot({ path: path.join(shots, 'missions-gates-merge.png'), fullPage: true });

  // ---- Plan Work: cleanup ---------------------------------------------------------------------
  await view(panel, 'Plan Work');
  const cleanup = panel.locator('[data-section="worktree-cleanup"]');
  await cleanup.getByRole('heading', { name: 'Worktree Cleanup' }).waitFor(WAIT);
  const dirty = cleanup.locator('[data-candidate="dirty-shop-w3"]');
  await dirty.getByText('blocked', { exact: true }).waitFor(WAIT);
  assert.equal(await dirty.getByRole('button', { name: 'Remove Worktree' }).isDisabled(), true);

  await ok('parallel_mission_registry_update_worker', { repoRoot: repo.root, workerId: w2.id, update: { status: 'rejected' } });
  const closed = cleanup.locator('[data-candidate="closed-shop-w2"]');
  await closed.getByText('cleanup-ready', { exact: true }).waitFor(WAIT);
  await closed.getByRole('button', { name: 'Remove Worktree' }).click();
  const removed = cleanup.locator('[data-feedback="cleanup-remove"]');
  await removed.getByText(/^Worktree cleanup receipt removed: Removed clean worktree for shop-w2\. worktree-cleanup-/).waitFor(WAIT);
  assert.equal(existsSync(w2.path), false, 'the worktree folder is gone');
  assert.equal(git(repo.root, 'branch', '--list', w2.branch), w2.branch, 'the branch stays');
  const receiptsPath = path.join(repo.root, '.veskel/mission-control/worktree-cleanup-receipts.json');
  const removedReceipt = JSON.parse(readFileSync(receiptsPath, 'utf8')).receipts.find((r) => r.status === 'removed');
  assert.ok((await removed.innerText()).endsWith(removedReceipt.id));

  // Record Cleanup Receipt "kept": the form starts on "kept" and on the first candidate, which
  // after the rescan is the dirty worker
  await closed.waitFor({ state: 'detached', ...WAIT });
  const form = cleanup.locator('[data-box="cleanup-receipt"]');
  const record = form.getByRole('button', { name: 'Record Cleanup Receipt' });
  assert.equal(await record.isDisabled(), true);
  await form.getByLabel('Summary', { exact: true }).fill('kept shop-w3 for a second look');
  await record.click();
  const recorded = form.locator('[data-feedback="cleanup-record"]');
  await recorded.getByText(/^Recorded kept worktree cleanup receipt\. /).waitFor(WAIT);
  const kept = JSON.parse(readFileSync(receiptsPath, 'utf8')).receipts.find((r) => r.status === 'kept');
  assert.equal(kept.worker_id, 'shop-w3');
  assert.equal(await recorded.innerText(), `Recorded kept worktree cleanup receipt. ${kept.id}`);
  await form.getByText(`Latest cleanup receipt: kept · shop-w3 · kept shop-w3 for a second look`).waitFor(WAIT);
  if (shots) await page.screenshot({ path: path.join(shots, 'missions-gates-plan.png'), fullPage: true });

  assert.deepEqual(problems, []);
  await context.close();
});
