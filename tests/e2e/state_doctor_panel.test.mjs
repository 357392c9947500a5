// The State Doctor's card in the parallel-missions panel, in headless Chromium against
// `plorin --headless`, on a repository left in the three half states a program killed inside a
// physical merge or a worktree removal leaves behind: a merge still in progress (MERGE_HEAD), a
// merge commit of the program's own with no merge receipt, and a finished worker whose worktree
// is gone with no cleanup receipt. The user opens the panel and runs the doctor by its button;
// each finding shows with its repair. Once the merge is aborted by hand, the next run no longer
// names it.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/state_doctor_panel.test.mjs

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, watchProblems } from './harness.mjs';
import { addWorker, createMissionRepo, git, openMissionPanel, openStartupWithRepo, press } from './missions_fixture.mjs';

const WAIT = { timeout: 30_000 };

let shop;
let mergeCommit;
let removed;
const session = sharedSession({
  setUp() {
    shop = createMissionRepo({ name: 'shop' });
    const merged = addWorker(shop, { id: 'w1', slug: 'auth', changes: { 'src/auth.ts': 'export const auth = 1;\n' } });
    removed = addWorker(shop, { id: 'w2', slug: 'billing', changes: { 'src/billing.ts': 'export {};\n' } });
    addWorker(shop, { id: 'w3', slug: 'clash', changes: { 'src/app.ts': 'export const app = 3;\n' } });
    // A physical merge that died after git merged and before its receipt: the commit carries the
    // program's own message.
    git(shop.root, 'merge', '--no-ff', '-q', '-m', 'Davedaz Udedizo merge w1', merged.branch);
    mergeCommit = git(shop.root, 'rev-parse', 'HEAD');
    // main changes the file w3 changed too, so merging w3 conflicts.
    writeFileSync(path.join(shop.root, 'src/app.ts'), 'export const app = 2;\n');
    git(shop.root, 'commit', '-q', '-am', 'main changes app');
  },
  tearDown() {
    shop?.remove();
  },
});

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

/** The doctor card's findings and repairs, as the user reads them. */
async function runDoctor(panel) {
  const doctor = panel.getByTestId('mission-doctor');
  await press(doctor.getByRole('button', { name: 'Run State Doctor' }));
  await doctor.getByText('Repair candidates', { exact: true }).waitFor(WAIT);
  await doctor.getByRole('button', { name: 'Run State Doctor' }).waitFor(WAIT);
  return (await doctor.textContent()) ?? '';
}

test('the State Doctor card names each half state a killed merge or removal left, with its repair', async () => {
  const { context, page } = await openStartupWithRepo(session, { root: shop.root });
  const problems = watchProblems(page);
  try {
    // The registry knows the workers from a scan; w2 is finished and its worktree then removed
    // without a receipt, as a removal killed between git and the receipt leaves it.
    ok(await invokeCommand(session.app, 'parallel_mission_registry_refresh_from_scan', { repoRoot: shop.root }));
    ok(await invokeCommand(session.app, 'parallel_mission_registry_update_worker', {
      repoRoot: shop.root, workerId: 'w2', update: { status: 'rejected' },
    }));
    git(shop.root, 'worktree', 'remove', '--force', removed.path);
    assert.equal(existsSync(removed.path), false);
    // The conflicting merge, left in progress as a merge killed before its abort leaves it.
    const conflict = spawnSync('git', ['-C', shop.root, 'merge', '-q', '--no-ff', '-m', 'Davedaz Udedizo merge w3', 'parallel/w3-clash'], { encoding: 'utf8' });
    assert.notEqual(conflict.status, 0, 'the merge of w3 should conflict');
    assert.ok(existsSync(path.join(shop.root, '.git', 'MERGE_HEAD')), 'no merge is in progress');

    const panel = await openMissionPanel(page);
    const text = await runDoctor(panel);
    const short = mergeCommit.slice(0, 12);
    for (const [finding, repair] of [
      ['Interrupted merge', 'Abort the interrupted merge: Review `git status`, then run `git merge --abort`'],
      ['Merge receipt coverage', `Record the receipt of merge ${short}: Record a merge receipt with status merged and merge commit ${mergeCommit}`],
      ['Worktree cleanup receipt coverage', 'Record the cleanup of w2: Check `git worktree list` no longer shows the folder'],
    ]) {
      assert.ok(text.includes(finding), `the card does not name "${finding}":\n${text}`);
      assert.ok(text.includes(repair), `the card does not offer "${repair}":\n${text}`);
    }
    assert.ok(text.includes(`Merge commit ${mergeCommit}`), text);
    assert.ok(text.includes(`Worker w2 worktree ${removed.path} is gone`), text);

    // The user aborts the merge by hand, as the repair says: the next run no longer names it,
    // and the other two stay until their receipts are recorded.
    git(shop.root, 'merge', '--abort');
    const after = await runDoctor(panel);
    assert.ok(!after.includes('Interrupted merge'), after);
    assert.ok(after.includes('Merge receipt coverage'), after);
    assert.ok(after.includes('Worktree cleanup receipt coverage'), after);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
