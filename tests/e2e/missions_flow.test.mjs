// One whole parallel mission through the panel's record sections and `plorin --headless`, on an
// ordinary repository (no .gitignore, no scripts/ folder, a package.json test script): a
// request drafted into two packets and saved, both worktrees created by the guarded command, the
// workers' commits and result documents read back, a pasted fake DONE recorded as a finding,
// full verification through the script the panel offers to write and commit, and
// State Doctor, the human decision, the guarded physical merge of the first
// worker, which marks its registry card merged, its worktree removed, and the owner's acceptance. At
// the end every record made is in its file and the graph mirror agrees with the state.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { invokeCommand, sharedSession, watchProblems } from './harness.mjs';
import { createMissionRepo, git, openPanelFromHome, openStartupWithRepo, passingResultDoc, press, showView, writeResultDoc } from './missions_fixture.mjs';

const session = sharedSession();
const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

const repo = createMissionRepo({
  gitignore: false,
  files: { 'package.json': JSON.stringify({ name: 'shop', private: true, scripts: { test: 'node -e "console.log(\'verify-local ok\')"' } }) },
});
after(() => repo.remove());

async function ok(cmd, args) {
  const reply = await invokeCommand(session.app, cmd, args);
  assert.ok('ok' in reply, `${cmd} failed: ${JSON.stringify(reply)}`);
  return reply.ok;
}

const REQUEST = 'Change the frontend, the backend and the test plan.';

test('a parallel mission from request to merge, cleanup and acceptance through the record sections', async () => {
  const { context, page } = await openStartupWithRepo(session, { root: repo.root });
  const problems = watchProblems(page);
  const shot = async (name) => {
    if (shots) await page.screenshot({ path: path.join(shots, `missions-flow-${name}.png`), fullPage: true });
  };
  try {
    await flow(page, shot);
  } catch (error) {
    await shot('failure');
    throw error;
  }
  assert.deepEqual(problems, []);
  await context.close();
});

async function flow(page, shot) {
  const panel = await openPanelFromHome(page);
  await panel.getByText(/^Canonical main: /).waitFor(WAIT);

  // ---- Plan Work: draft two packets, save the run, create both worktrees --------------------------
  await showView(panel, 'Plan Work');
  const plan = panel.locator('[data-section="completion-control"]');
  await plan.getByRole('heading', { name: 'RE Rud Evuv EZ' }).waitFor(WAIT);
  await plan.getByLabel('Full request').fill(REQUEST);
  await press(plan.getByRole('button', { name: 'Draft Plan From Request' }));
  await plan.getByTestId('draft-workers').getByText('2 workers', { exact: true }).waitFor(WAIT);
  assert.deepEqual(await plan.locator('[data-packet]').evaluateAll((els) => els.map((e) => e.getAttribute('data-packet'))), ['W01', 'W02']);
  assert.equal(await plan.getByLabel('Risk level').inputValue(), 'epic_parallel');
  await shot('1-drafted');
  await press(plan.getByRole('button', { name: 'Save Controlled Run' }));
  const saved = plan.locator('[data-record-line="completion"] [role="status"]');
  await saved.getByText(/^Controlled run saved: run-/).waitFor(WAIT);
  const runs = await ok('parallel_mission_completion_runs_read', { repoRoot: repo.root });
  assert.equal(runs.runs.length, 1);
  const run = runs.runs[0];
  assert.equal(await saved.innerText(), `Controlled run saved: ${run.id}`);
  assert.equal(run.risk_level, 'epic_parallel');
  assert.equal(run.source_request, REQUEST);
  assert.deepEqual(run.worker_packets.map((p) => p.id), ['W01', 'W02']);
  assert.equal(await plan.getByLabel('Full request').inputValue(), '', 'the form resets after a save');

  const card = plan.locator(`[data-run="${run.id}"]`);
  for (const id of ['W01', 'W02']) {
    await press(card.getByRole('button', { name: `Create Worktree ${id}`, exact: true }));
    await plan.locator('[data-record-line="worktree"] [role="status"]').getByText(new RegExp(`-${id.toLowerCase()} answered: created: `)).waitFor(WAIT);
  }
  const registry = await ok('parallel_mission_registry_read', { repoRoot: repo.root });
  const workers = [...registry.workers].sort((a, b) => a.id.localeCompare(b.id));
  assert.equal(workers.length, 2);
  assert.ok(workers.every((w) => w.branch.startsWith('parallel/') && existsSync(w.path)), JSON.stringify(workers));
  await shot('2-worktrees');

  // ---- the workers: a commit each, on different files, and a result document naming it ----------
  workers.forEach((w, i) => {
    const file = `src/part${i + 1}.ts`;
    writeFileSync(path.join(w.path, file), `export const part${i + 1} = ${i + 1};\n`);
    git(w.path, 'add', '-A');
    git(w.path, 'commit', '-q', '-m', `${w.id}: ${file}`);
    const head = git(w.path, 'rev-parse', 'HEAD');
    writeResultDoc(path.join(w.path, w.result_doc_path), passingResultDoc({ id: w.id, head, files: [file] }));
  });

  // ---- Read Results: both expected results passed ---------------------------------------------------
  await showView(panel, 'Read Results');
  const inbox = panel.locator('[data-section="result-inbox"]');
  await press(inbox.getByRole('button', { name: 'Read Result Docs' }));
  await inbox.locator('[data-list="expected-results"] li[data-status="passed"]').nth(1).waitFor(WAIT);
  assert.equal(await inbox.locator('[data-list="expected-results"] li').count(), 2);
  await shot('3-results');

  // ---- Everything: registry refreshed from the scan, both workers reviewed and ready ---------------
  await showView(panel, 'Everything');
  const triage = panel.getByTestId('mission-triage');
  await press(triage.getByRole('button', { name: 'Refresh From Scan' }));
  for (const w of workers) {
    const workerCard = triage.locator(`[data-worker="${w.id}"]`);
    await press(workerCard.getByRole('button', { name: 'Move To Reviewing' }));
    await workerCard.getByTestId('worker-status').getByText('reviewing', { exact: true }).waitFor(WAIT);
    const ready = workerCard.getByRole('button', { name: 'Mark Ready' });
    await page.waitForFunction((el) => !el.disabled, await ready.elementHandle(), WAIT);
    await press(ready);
    await workerCard.getByTestId('worker-status').getByText('ready', { exact: true }).waitFor(WAIT);
  }
  await shot('4-ready');

  // ---- Read Results: a pasted fake DONE is blocked and its P0 finding recorded ----------------------
  await showView(panel, 'Read Results');
  await press(inbox.getByRole('button', { name: 'Fallback tools' }));
  const paste = inbox.locator('[data-card="paste-fallback"]');
  await paste.getByLabel('Worker ID', { exact: true }).fill('W09');
  await paste.getByLabel('Pasted result').fill('# W09 Result\n\nStatus: DONE\n\n## Changed files\n- `src/app.ts`\n');
  const review = paste.locator('[data-card="pasted-review"]');
  await review.getByTestId('pasted-status').getByText('blocked', { exact: true }).waitFor(WAIT);
  await review.locator('[data-list="control-findings"]').getByText(/^P0 Worker declared DONE directly: /).waitFor(WAIT);
  await press(review.getByRole('button', { name: 'Record Review Finding' }));
  const findingLine = inbox.locator('[data-record-line="inbox-paste"] [role="status"]');
  await findingLine.getByText(/^Review finding recorded: Recorded pasted result review finding\. review-finding-/).waitFor(WAIT);
  await shot('5-fake-done');

  // ---- full verification and State Doctor ------------------------------------------------------------
  // The repository has no script: the panel offers one running its own `npm test`, shown before
  // it is written, and writes and commits it alone.
  const checklist = panel.locator('[data-section="verification-checklist"]');
  const offer = checklist.locator('[data-box="verify-script"]');
  await press(offer.getByRole('button', { name: 'Create scripts/verify-local.sh' }));
  assert.match(await offer.locator('textarea').inputValue(), /\nnpm test\n$/);
  await press(offer.getByRole('button', { name: 'Write and commit' }));
  await offer.getByRole('status').getByText(/^Wrote and committed .+scripts\/verify-local\.sh \([0-9a-f]{7}\)\. Run it now\.$/).waitFor(WAIT);
  assert.match(readFileSync(path.join(repo.root, 'scripts/verify-local.sh'), 'utf8'), /\nnpm test\n$/);
  assert.equal(git(repo.root, 'log', '-1', '--format=%s', '--', 'scripts/verify-local.sh'), 'Add scripts/verify-local.sh: the full local check of mission merges');
  await press(checklist.getByRole('button', { name: 'Run scripts/verify-local.sh' }));
  await checklist.locator('[data-runner-result]').getByText('verify-local ok').first().waitFor(WAIT);
  await showView(panel, 'Start');
  await press(panel.getByRole('button', { name: 'Run State Doctor' }));
  await panel.getByTestId('mission-counters').getByText('pass', { exact: true }).waitFor(WAIT);
  await shot('6-verified');

  // ---- Merge Gate: ready gate, the human decision, the guarded merge of the first worker ------------
  await showView(panel, 'Merge Gate');
  const gate = panel.locator('[data-section="final-gate"]');
  await gate.getByTestId('final-gate-status').getByText('ready-for-human-merge', { exact: true }).waitFor(WAIT);
  const merge = gate.locator('[data-box="physical-merge"]');
  await merge.getByTestId('merge-reason').getByText('Record an approved human merge decision first.', { exact: true }).waitFor(WAIT);
  assert.equal(await merge.getByRole('button', { name: 'Run Physical Merge' }).isDisabled(), true);
  const decisionBox = gate.locator('[data-box="decision"]');
  assert.equal(await decisionBox.getByLabel('Decision').inputValue(), 'approved_for_manual_merge');
  await press(decisionBox.getByRole('button', { name: 'Record Human Decision' }));
  const decisionLine = decisionBox.locator('[data-record-line="decision"] [role="status"]');
  await decisionLine.getByText(/^Merge decision recorded: Recorded approved for manual merge decision\. merge-/).waitFor(WAIT);
  const decisionId = /(merge-\S+)$/.exec(await decisionLine.innerText())[1];

  await merge.getByTestId('merge-chip').getByText('armed', { exact: true }).waitFor(WAIT);
  assert.equal(await merge.getByLabel('Ready worker').inputValue(), workers[0].id);
  await shot('7-armed');
  await press(merge.getByRole('button', { name: 'Run Physical Merge' }));
  const mergeLine = merge.locator('[data-record-line="merge"] [role="status"]');
  await mergeLine.getByText(/^Physical merge answered: merged: /).waitFor(WAIT);
  const receiptId = /(merge-receipt-\S+)$/.exec(await mergeLine.innerText())?.[1];
  assert.ok(receiptId, await mergeLine.innerText());
  assert.match(await merge.locator('[data-detail="command"]').innerText(), /git merge --no-ff/);
  const log = git(repo.root, 'log', '--merges', '--format=%H %s', '-n', '1');
  assert.match(log, new RegExp(`Davedaz Udedizo merge ${workers[0].id}`));
  const receipts = await ok('parallel_mission_merge_receipts_read', { repoRoot: repo.root });
  const receipt = receipts.receipts.find((r) => r.id === receiptId);
  assert.equal(receipt.status, 'merged');
  assert.equal(receipt.decision_id, decisionId);
  assert.equal(receipt.merge_commit, log.split(' ')[0]);
  await shot('8-merged');

  // ---- Everything: the merge marked the worker merged; Plan: the worktree is cleanup-ready and removed
  await showView(panel, 'Everything');
  const merged = triage.locator(`[data-worker="${workers[0].id}"]`);
  // the card moves into the closed "Recently integrated" group
  await merged.getByTestId('worker-status').getByText('merged', { exact: true }).waitFor({ state: 'attached', ...WAIT });
  assert.equal(await merged.getByRole('button', { name: 'Mark Merged' }).count(), 0);
  assert.equal(await triage.locator(`[data-worker="${workers[1].id}"]`).getByRole('button', { name: 'Mark Merged' }).count(), 0);
  await showView(panel, 'Plan Work');
  const cleanup = panel.locator('[data-section="worktree-cleanup"]');
  const candidate = cleanup.locator(`[data-candidate="closed-${workers[0].id}"]`);
  await candidate.getByText('cleanup-ready', { exact: true }).waitFor(WAIT);
  await press(candidate.getByRole('button', { name: 'Remove Worktree' }));
  await cleanup.locator('[data-feedback="cleanup-remove"]').getByText(/^Worktree cleanup receipt removed: /).waitFor(WAIT);
  assert.equal(existsSync(workers[0].path), false);
  await shot('9-cleaned');

  // ---- Merge Gate: the owner's acceptance ------------------------------------------------------------
  await showView(panel, 'Merge Gate');
  const acceptance = panel.locator('[data-section="human-acceptance"]');
  await acceptance.getByLabel('Target id').fill('');
  await acceptance.getByLabel('Owner note').fill('first worker merged; second stays for the next wave');
  await press(acceptance.getByRole('button', { name: 'Record Human Acceptance' }));
  const acceptanceLine = acceptance.locator('[data-record-line="acceptance"] [role="status"]');
  await acceptanceLine.getByText(/^Human acceptance recorded: Recorded .+ human acceptance\. acceptance-/).waitFor(WAIT);
  const acceptanceText = await acceptanceLine.innerText();
  await shot('10-accepted');

  // ---- Approvals: a learning candidate drafted and recorded is proposed no more -------------------
  await showView(panel, 'Approvals');
  const ledger = panel.locator('[data-section="learning-ledger"]');
  const candidate0 = ledger.locator('[data-list="learning-candidates"] li').first();
  await candidate0.waitFor(WAIT);
  const candidateId = await candidate0.getAttribute('data-candidate');
  await press(candidate0.getByRole('button', { name: 'Use Draft' }));
  assert.notEqual(await ledger.getByLabel('Summary', { exact: true }).inputValue(), '');
  assert.equal(await ledger.locator('[data-record-line="learning"]').count(), 0, 'Use Draft records nothing');
  await press(ledger.getByRole('button', { name: 'Record Learning' }));
  await ledger.locator('[data-record-line="learning"] [role="status"]').getByText(/^Learning event recorded: Recorded .+ learning event\. learning-/).waitFor(WAIT);
  await ledger.locator(`[data-candidate="${candidateId}"]`).waitFor({ state: 'detached', ...WAIT });
  await shot('11-learning');

  // ---- How To: the guidance reads the same evidence -------------------------------------------------
  await showView(panel, 'How To');
  const smoke = panel.locator('[data-section="smoke"]');
  await smoke.locator('[data-step="request-intake"][data-status="done"]').waitFor(WAIT);
  await smoke.locator('[data-step="human-acceptance"]').waitFor(WAIT);
  await panel.locator('[data-section="next-actions"] [data-list="next-actions"] li').first().waitFor(WAIT);
  await shot('12-guide');

  // ---- every record is in its file; the graph mirror agrees ----------------------------------------
  const read = async (cmd, key) => (await ok(cmd, { repoRoot: repo.root }))[key];
  assert.deepEqual((await read('parallel_mission_completion_runs_read', 'runs')).map((r) => r.id), [run.id]);
  assert.deepEqual((await read('parallel_mission_merge_receipts_read', 'receipts')).map((r) => r.id), [receiptId]);
  const findings = await read('parallel_mission_review_findings_read', 'findings');
  assert.deepEqual(findings.map((f) => [f.source, f.severity, f.worker_id]), [['pasted_result_review', 'P0', 'W09']]);
  const decisions = await read('parallel_mission_merge_decisions_read', 'decisions');
  assert.deepEqual(decisions.map((d) => [d.id, d.status, d.final_gate_status]), [[decisionId, 'approved_for_manual_merge', 'ready-for-human-merge']]);
  const verification = await read('parallel_mission_verification_runs_read', 'runs');
  assert.ok(verification.some((r) => r.command === 'scripts/verify-local.sh' && r.status === 'passed'));
  const cleanupReceipts = await read('parallel_mission_worktree_cleanup_receipts_read', 'receipts');
  assert.deepEqual(cleanupReceipts.map((r) => [r.worker_id, r.status]), [[workers[0].id, 'removed']]);
  const learning = await read('parallel_mission_learning_events_read', 'events');
  assert.deepEqual(learning.map((e) => e.payload.learning_candidate_id), [candidateId]);
  const acceptances = await read('parallel_mission_human_acceptances_read', 'acceptances');
  assert.equal(acceptances.length, 1);
  assert.equal(acceptances[0].target_id, 'mission-control-usable-v1', 'a blank target sends the default');
  assert.ok(acceptanceText.endsWith(acceptances[0].id), acceptanceText);
  assert.equal(JSON.parse(readFileSync(path.join(repo.root, '.veskel/mission-control/registry.json'), 'utf8')).workers.find((w) => w.id === workers[0].id).status, 'merged');

  const doctor = await ok('parallel_mission_state_doctor', { repoRoot: repo.root });
  const graphIssues = doctor.checks.filter((c) => c.id.startsWith('graphstore-') && c.status !== 'pass');
  assert.deepEqual(graphIssues, [], JSON.stringify(doctor.checks, null, 1));
}
