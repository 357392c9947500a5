// A mission from Plan to a merge that reads "Done" on ordinary repositories, through the default
// views only (never Debug or Everything), as a founder does it: the request drafted and saved, the
// worktree created, the worker's commit and result document (the only files this test writes, as
// the worker would), the result read, the worker marked ready where the result is read, the
// verification script the panel proposes written and committed from the panel, run, the State
// Doctor, the human decision and the guarded merge. A Python repository with unittest tests, a
// Node repository with `npm test`, and the Python one again in Korean with a long Korean request;
// on the way, a Human Acceptance "Needs changes" with the preset evidence of a blocked gate.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { invokeCommand, sharedSession, until, watchProblems } from './harness.mjs';
import { createMissionRepo, dictionaryOf, git, openStartupWithRepo, press, writeResultDoc } from './missions_fixture.mjs';

const session = sharedSession();
const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;
const cleanups = [];
after(() => cleanups.forEach((remove) => remove()));

// An ordinary repository: a few commits, a README, its sources and tests; no .gitignore, no scripts/.
function ordinaryRepo(name, commits) {
  const repo = createMissionRepo({ name, commits });
  cleanups.push(() => repo.remove());
  return repo.root;
}

const pythonRepo = () =>
  ordinaryRepo('todo', [
    ['Start the todo tool', { 'README.md': '# todo\n\nA small todo tool.\n', 'todo/main.py': 'def add(a, b):\n    return a - b\n\n\ndef title(text):\n    return text.strip().capitalize()\n' }],
    ['Tests', {
      'tests/test_main.py':
        'import unittest\n\nfrom todo.main import title\n\n\nclass MainTest(unittest.TestCase):\n    def test_title(self):\n        self.assertEqual(title("  milk "), "Milk")\n\n\nif __name__ == "__main__":\n    unittest.main()\n',
    }],
  ]);

const nodeRepo = () =>
  ordinaryRepo('sums', [
    ['Start', { 'README.md': '# sums\n', 'package.json': `${JSON.stringify({ name: 'sums', version: '1.0.0', private: true, scripts: { test: 'node --test' } }, null, 2)}\n`, 'src/add.js': 'exports.add = (a, b) => a - b;\n' }],
    ['Tests', { 'test/add.test.js': "const test = require('node:test');\nconst assert = require('node:assert');\nconst { add } = require('../src/add');\n\ntest('adds zero', () => assert.equal(add(4, 0), 4));\n" }],
  ]);

function run(cwd, argv) {
  // as from the worker's own shell: not as a child of this file's test runner, whose variable
  // would turn the repository's `node --test` into a reporter for it
  const env = { ...process.env, npm_config_update_notifier: 'false' };
  delete env.NODE_TEST_CONTEXT;
  const r = spawnSync(argv[0], argv.slice(1), { cwd, encoding: 'utf8', env });
  return { status: r.status, output: `${r.stdout}${r.stderr}`.trim() };
}

// What the worker does in its worktree: the fix and its test, committed; the check run for real;
// the result document in the format the packet states, left out of git as the packet says. (The
// captain's checkout has the bug but no test of it, so its own check passes before the merge.)
function doTheWork(worker, { files, check, taskId }) {
  for (const [file, content] of Object.entries(files)) writeFileSync(path.join(worker.path, file), content);
  git(worker.path, 'add', ...Object.keys(files));
  git(worker.path, 'commit', '-q', '-m', 'Fix add() and test it');
  const head = git(worker.path, 'rev-parse', 'HEAD');
  const ran = run(worker.path, check.split(' '));
  assert.equal(ran.status, 0, ran.output);
  writeResultDoc(path.join(worker.path, worker.result_doc_path), [
    `# ${taskId} result`,
    '',
    '## Commit',
    head.slice(0, 10),
    '',
    '## Changed files',
    ...Object.keys(files).map((f) => `- \`${f}\``),
    '',
    '## Tests run',
    `- \`${check}\``,
    '',
    '```',
    ran.output,
    '```',
    '',
    'exit 0',
    '',
    '## Gaps',
    'None known.',
    '',
    '## Risk',
    'Low: one function changed.',
    '',
    'DONE_CANDIDATE',
    '',
  ].join('\n'));
}

async function ok(cmd, args) {
  const reply = await invokeCommand(session.app, cmd, args);
  assert.ok('ok' in reply, `${cmd} failed: ${JSON.stringify(reply)}`);
  return reply.ok;
}

const fill = (text, holes) => text.replace(/\{(\w+)\}/g, (whole, name) => (name in holes ? String(holes[name]) : whole));

/** Plan to "Done" on `root`; answers the ms from "Save Controlled Run" to the merge's receipt. */
async function missionToDone(page, { root, lang, request, startupName, work, check, acceptanceOnBlockedGate = false, shot }) {
  const say = dictionaryOf(lang);
  const word = (status) => (say(`mview.status.${status}`) === `mview.status.${status}` ? status : say(`mview.status.${status}`));
  if (lang === 'ko') {
    await page.locator('header.top-bar .lang-button').click();
    await page.locator('header.top-bar .lang-button', { hasText: 'KO' }).waitFor(WAIT);
  }
  await page.getByText('Me', { exact: true }).first().click();
  await page.getByText(startupName, { exact: true }).first().click();
  await page.getByRole('button', { name: say('sv.mission'), exact: true }).click();
  const panel = page.getByTestId('mission-panel');
  await panel.locator('nav.mc-views').waitFor(WAIT);
  const show = async (id) => {
    await panel.locator(`nav.mc-views button[data-view="${id}"]`).click();
    await panel.locator(`nav.mc-views button[data-view="${id}"][aria-pressed="true"]`).waitFor(WAIT);
  };
  // the advanced views stay closed the whole way
  const advanced = async () => panel.locator('nav.mc-views button[data-view="raw"], nav.mc-views button[data-view="all"]').count();
  assert.equal(await advanced(), 0);

  // ---- Plan Work ---------------------------------------------------------------------------------
  await show('plan');
  const plan = panel.locator('[data-section="completion-control"]');
  await plan.getByLabel(say('mrec.cc.request'), { exact: true }).fill(request);
  await press(plan.getByRole('button', { name: say('mrec.cc.draft'), exact: true }));
  await plan.locator('[data-packet]').first().waitFor(WAIT);
  const packets = await plan.locator('[data-packet]').evaluateAll((els) => els.map((e) => e.getAttribute('data-packet')));
  assert.deepEqual(packets, ['W01'], 'an ordinary fix is one worker');
  const saved = Date.now();
  await press(plan.getByRole('button', { name: say('mrec.cc.save'), exact: true }));
  const runs = await until(async () => {
    const r = await ok('parallel_mission_completion_runs_read', { repoRoot: root });
    return r.runs.length === 1 ? r.runs : null;
  }, 'the run to be saved');
  const runRecord = runs[0];
  const card = plan.locator(`[data-run="${runRecord.id}"]`);
  // what the worker is handed is readable on screen, its result-doc format included
  const packetText = card.locator('[data-packet-text="W01"]');
  await packetText.locator('summary').click();
  assert.match(await packetText.locator('pre').innerText(), /## Tests run/);
  await press(card.getByRole('button', { name: fill(say('mrec.cc.createWorktree'), { id: 'W01' }), exact: true }));
  const worker = await until(async () => (await ok('parallel_mission_registry_read', { repoRoot: root })).workers[0] ?? null, 'the worktree to be created');
  await shot('1-planned');

  // ---- the worker --------------------------------------------------------------------------------
  const taskId = path.basename(worker.result_doc_path).replace(/-result\.md$/i, '').replace(/\.md$/i, '');
  doTheWork(worker, { ...work, check, taskId });

  // ---- Merge Gate before verification: "Needs changes" with the blocked gate's preset evidence ----
  if (acceptanceOnBlockedGate) {
    await show('merge');
    const gateStatus = panel.locator('[data-section="final-gate"] [data-testid="final-gate-status"]');
    await gateStatus.getByText(word('blocked'), { exact: true }).waitFor(WAIT);
    const acceptance = panel.locator('[data-section="human-acceptance"]');
    await acceptance.locator('[data-field="acceptance-status"] select').selectOption('needs_changes');
    const evidence = await acceptance.locator('[data-field="acceptance-evidence"] textarea').inputValue();
    assert.ok(evidence.split('\n').filter((l) => l.trim() !== '').length <= 20, 'the preset evidence fits the back end\'s item limit');
    await press(acceptance.getByRole('button', { name: say('mrec.accept.record'), exact: true }));
    const accepted = await until(async () => {
      const a = await ok('parallel_mission_human_acceptances_read', { repoRoot: root });
      return a.acceptances.length === 1 ? a.acceptances[0] : null;
    }, 'the acceptance to be saved');
    assert.equal(accepted.status, 'needs_changes');
    assert.ok(accepted.evidence.length >= 1 && accepted.evidence.length <= 20);
    await shot('2-needs-changes');
  }

  // ---- Read Results: the document read, the worker marked ready here -----------------------------
  await show('results');
  const inbox = panel.locator('[data-section="result-inbox"]');
  await press(inbox.getByRole('button', { name: say('mrec.inbox.read'), exact: true }));
  await inbox.locator('[data-list="expected-results"] li[data-status="passed"]').first().waitFor(WAIT);
  const workerCard = panel.locator(`[data-section="result-workers"] [data-worker="${worker.id}"]`);
  await press(workerCard.getByRole('button', { name: say('mission.markReceived'), exact: true }));
  await press(workerCard.getByRole('button', { name: say('mission.moveReviewing'), exact: true }));
  await workerCard.locator('[data-testid="worker-status"][data-status="reviewing"]').waitFor(WAIT);
  const ready = workerCard.getByRole('button', { name: say('mission.markReady'), exact: true });
  await page.waitForFunction((el) => !el.disabled, await ready.elementHandle(), WAIT);
  await press(ready);
  await workerCard.locator('[data-testid="worker-status"][data-status="ready"]').waitFor(WAIT);

  // ---- verification: the repository's own check, through the script the panel writes and commits --
  const checklist = panel.locator('[data-section="verification-checklist"]');
  const runButton = (command) => checklist.getByRole('button', { name: fill(say('mission.verify.run'), { command }), exact: true });
  await runButton(check).waitFor(WAIT);
  const offered = await checklist.locator('[data-list="runner-commands"] button').allInnerTexts();
  assert.ok(!offered.some((b) => /pnpm|ctest/.test(b)), `only this repository's checks are offered: ${offered}`);
  await press(checklist.getByRole('button', { name: say('mission.verify.createScript'), exact: true }));
  const editor = checklist.locator('textarea');
  assert.match(await editor.inputValue(), new RegExp(`\\n${check.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\n`));
  await press(checklist.getByRole('button', { name: say('mission.verify.writeCommitScript'), exact: true }));
  await press(runButton('scripts/verify-local.sh'));
  const verified = await until(async () => {
    const v = await ok('parallel_mission_verification_runs_read', { repoRoot: root });
    return v.runs.find((r) => r.command === 'scripts/verify-local.sh') ?? null;
  }, 'the verification run to be recorded');
  assert.equal(verified.status, 'passed', verified.stderr_tail || verified.stdout_tail);
  assert.equal(git(root, 'status', '--short'), '', 'the captain checkout stays clean');
  await shot('3-verified');

  // ---- Start: the State Doctor ------------------------------------------------------------------
  await show('overview');
  await press(panel.getByRole('button', { name: say('mission.runDoctor'), exact: true }));
  await panel.getByTestId('mission-counters').getByText(word('pass'), { exact: true }).waitFor(WAIT);

  // ---- Merge Gate: the human decision and the guarded merge --------------------------------------
  await show('merge');
  const gate = panel.locator('[data-section="final-gate"]');
  await gate.getByTestId('final-gate-status').getByText(word('ready-for-human-merge'), { exact: true }).waitFor(WAIT);
  await press(gate.locator('[data-box="decision"]').getByRole('button', { name: say('mrec.gate.recordDecision'), exact: true }));
  await until(async () => (await ok('parallel_mission_merge_decisions_read', { repoRoot: root })).decisions.length === 1 || null, 'the decision to be recorded');
  const merge = gate.locator('[data-box="physical-merge"]').getByRole('button', { name: say('mrec.gate.runMerge'), exact: true });
  await page.waitForFunction((el) => !el.disabled, await merge.elementHandle(), WAIT);
  await press(merge);
  const receipt = await until(async () => (await ok('parallel_mission_merge_receipts_read', { repoRoot: root })).receipts[0] ?? null, 'the merge receipt');
  const took = Date.now() - saved;
  assert.equal(receipt.status, 'merged', receipt.summary);

  // the merge commit: the subject as always, the run's title in its body
  assert.equal(git(root, 'log', '-1', '--format=%s'), `Davedaz Udedizo merge ${worker.id}: ${worker.branch}`);
  const body = git(root, 'log', '-1', '--format=%b');
  assert.ok(body.includes(runRecord.title) && body.includes(`Completion run: ${runRecord.id}`), body);
  for (const [file, content] of Object.entries(work.files)) assert.equal(readFileSync(path.join(root, file), 'utf8'), content);

  // ---- the mission reads as finished ----------------------------------------------------------
  await panel.getByTestId('rail-step').getByText(say('mission.railDone'), { exact: true }).waitFor(WAIT);
  const needAction = panel.getByTestId('mission-counters').locator('.mc-tile').filter({ hasText: say('mission.tileNeedAction') }).locator('.mc-tile-value');
  await needAction.getByText('0', { exact: true }).waitFor(WAIT);
  assert.equal(await advanced(), 0, 'no advanced view was opened');
  await shot('4-done');
  return took;
}

const PYTHON_WORK = {
  files: {
    'todo/main.py': 'def add(a, b):\n    return a + b\n\n\ndef title(text):\n    return text.strip().capitalize()\n',
    'tests/test_main.py':
      'import unittest\n\nfrom todo.main import add, title\n\n\nclass MainTest(unittest.TestCase):\n    def test_add(self):\n        self.assertEqual(add(2, 3), 5)\n\n    def test_title(self):\n        self.assertEqual(title("  milk "), "Milk")\n\n\nif __name__ == "__main__":\n    unittest.main()\n',
  },
};
const PYTHON_CHECK = 'python3 -m unittest discover -s tests';

async function flow(name, { startupId, startupName, root, ...options }) {
  const { context, page } = await openStartupWithRepo(session, { startupId, name: startupName, root });
  const problems = watchProblems(page);
  const shot = async (step) => {
    if (shots) await page.screenshot({ path: path.join(shots, `missions-any-${name}-${step}.png`), fullPage: true });
  };
  try {
    const took = await missionToDone(page, { root, startupName, shot, ...options });
    console.log(`${name}: Save Controlled Run to merged in ${took} ms`);
  } catch (error) {
    await shot('failure');
    throw error;
  }
  assert.deepEqual(problems, []);
  await context.close();
}

test('an ordinary Python repository with unittest tests, from Plan to Done', async () => {
  await flow('python', {
    startupId: 'startup-any-python', startupName: 'Todo', root: pythonRepo(), lang: 'en',
    request: 'Fix add() in todo/main.py: it subtracts instead of adding. Add a unittest test for it in tests/.',
    work: PYTHON_WORK, check: PYTHON_CHECK, acceptanceOnBlockedGate: true,
  });
});

test('an ordinary Node repository with npm test, from Plan to Done', async () => {
  await flow('node', {
    startupId: 'startup-any-node', startupName: 'Sums', root: nodeRepo(), lang: 'en',
    request: 'Fix add() in src/add.js: it subtracts instead of adding, and add a test for it; npm test must pass.',
    work: {
      files: {
        'src/add.js': 'exports.add = (a, b) => a + b;\n',
        'test/add.test.js': "const test = require('node:test');\nconst assert = require('node:assert');\nconst { add } = require('../src/add');\n\ntest('adds', () => assert.equal(add(2, 3), 5));\ntest('adds zero', () => assert.equal(add(4, 0), 4));\n",
      },
    },
    check: 'npm test',
  });
});

// About 400 characters of Korean, in the way a founder writes a request.
const KOREAN_REQUEST = [
  'todo/main.py 파일의 add 함수가 두 숫자를 더하지 않고 빼고 있어서 할 일 합계가 계속 틀리게 나옵니다.',
  '이 함수를 올바르게 고쳐 주시고, 이미 있는 tests 폴더의 unittest 테스트가 모두 통과하는지 확인해 주세요.',
  '다른 함수의 동작은 바꾸지 말아 주시고, 제목을 다듬는 title 함수도 지금처럼 앞뒤 공백을 지우고 첫 글자만 대문자로 만들어야 합니다.',
  '변경한 파일과 실제로 실행한 테스트 명령, 그리고 그 출력 결과를 결과 문서에 빠짐없이 적어 주세요.',
  '혹시 더 손봐야 할 부분이나 알려진 문제가 있으면 따로 정리해서 남겨 주시고, 위험도가 어느 정도인지도 간단히 설명해 주세요.',
  '작업이 끝나면 제가 직접 검토한 뒤에 병합 여부를 결정하겠습니다. 코드는 최대한 작고 읽기 쉽게 유지해 주세요.',
  '작은 도구라서 급하지는 않지만 이번 주 안에는 정리되었으면 좋겠습니다.',
].join(' ');

test('the Python repository again in Korean, with a 400-character Korean request', async () => {
  assert.ok(Array.from(KOREAN_REQUEST).length >= 380, `${Array.from(KOREAN_REQUEST).length} characters`);
  await flow('korean', {
    startupId: 'startup-any-korean', startupName: 'Todo KO', root: pythonRepo(), lang: 'ko',
    request: KOREAN_REQUEST, work: PYTHON_WORK, check: PYTHON_CHECK,
  });
});
