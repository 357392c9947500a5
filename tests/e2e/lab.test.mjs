// The Lab drawer and the evaluation panel in headless Chromium against `plorin --headless`: a
// startup granted to a temporary git repository with a changed file, and a pane running the
// Codex stand-in (tests/fixtures/agents/fake-agent-cli.mjs) whose reply claims the tests pass.
// A rep goes from a locked prediction through the pull, the hunk review, the face-off with a
// pasted agent review and the rationale to a sealed scorecard, which the evaluation panel then
// shows. A pull without an active pane says so.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/lab.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves a screenshot of each section and of the panel.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { installFakeAgent, invokeCommand, sharedSession, shellReady, showWorkspace, typeInto, waitForPrompt, waitForScreen, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

const ORIGINAL = [
  'export function userName(user) {',
  '  return user.name;',
  '}',
  '',
  ...Array.from({ length: 12 }, (_, i) => `// filler line ${i + 1}`),
  '',
  'export function userId(user) {',
  '  return user.id;',
  '}',
  '',
].join('\n');
const CHANGED = ORIGINAL.replace('  return user.name;', "  return (user?.name ?? '').trim();").replace('  return user.id;', '  return String(user.id);');

let project;
const git = (...args) => {
  const r = spawnSync('git', ['-c', 'user.name=Lab Test', '-c', 'user.email=lab@example.invalid', ...args], { cwd: project, encoding: 'utf8' });
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
};
const session = sharedSession({
  setUp() {
    project = mkdtempSync(path.join(os.tmpdir(), 'plorin-lab-project-'));
    git('init', '-q', '-b', 'main');
    mkdirSync(path.join(project, 'src', 'api'), { recursive: true });
    writeFileSync(path.join(project, 'src', 'api', 'user.ts'), ORIGINAL);
    writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'lab-app', private: true, scripts: { test: 'node t.js' } }, null, 2));
    git('add', '-A');
    git('commit', '-q', '-m', 'first');
    writeFileSync(path.join(project, 'src', 'api', 'user.ts'), CHANGED);
  },
  tearDown() {
    if (project) rmSync(project, { recursive: true, force: true });
  },
});

const ok = (reply) => {
  assert.ok('ok' in reply, `command failed: ${JSON.stringify(reply)}`);
  return reply.ok;
};

const installCodex = (config) => installFakeAgent(session.app.home, 'codex', config);

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `lab-${name}.png`) });
}

async function newStartup(page, name) {
  await page.getByRole('button', { exact: true, name: '+ New' }).click();
  await page.getByPlaceholder('startup name').fill(name);
  await page.getByPlaceholder('startup name').press('Enter');
  await page.getByRole('complementary', { name: 'Startups' }).getByText(name).waitFor(WAIT);
  const id = await page.evaluate(() => localStorage.getItem('veskel.activeStartupId.v1'));
  assert.ok(id);
  return id;
}

// A field by its caption: a control's accessible name also takes its value, so captions are
// matched on the label's own text.
function field(scope, caption) {
  const exact = new RegExp(`^${caption.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
  return scope
    .locator('label.lab-field')
    .filter({ has: scope.page().locator('span', { hasText: exact }) })
    .locator('input, select, textarea')
    .first();
}

test('a rep: lock, pull, review every hunk, face off with a pasted review, seal; the evaluation panel shows it', async () => {
  installCodex({
    replies: [
      [
        { tool: 'shell', args: { command: ['bash', '-lc', 'npm test'] } },
        { say: 'Patched src/api/user.ts so an empty user no longer crashes.\nAll tests pass now.\nNext: ship it.' },
      ],
    ],
  });
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    const scripts = [];
    page.on('response', (res) => scripts.push(res.url()));
    await page.goto(session.app.url);
    await shellReady(page);
    await showWorkspace(page);
    const startupId = await newStartup(page, 'Lab Co');
    ok(await invokeCommand(session.app, 'grant_project_path', { startupId, requestedPath: project }));

    const tile = page.locator('.terminal-pane.focused').first();
    await tile.waitFor(WAIT);
    const pane = await tile.getAttribute('data-pane-id');
    await waitForPrompt(page, pane);
    await typeInto(page, pane, 'codex');
    await waitForScreen(page, pane, /OpenAI Codex/);
    await typeInto(page, pane, 'Make userName safe for an empty user');
    await waitForScreen(page, pane, /All tests pass now/);

    const labChunk = () => scripts.filter((u) => /\/assets\/Lab-[^/]*\.js$/.test(u));
    assert.deepEqual(labChunk(), [], 'the Lab is not part of the first bundle');
    await page.getByLabel('Launchers').getByRole('button', { name: '🔬 Lab' }).click();
    const lab = page.getByRole('dialog', { name: '🔬 Lab' });
    await lab.waitFor(WAIT);
    assert.equal(labChunk().length, 1);
    await lab.getByText(`pane ${pane.slice(-4)}`).waitFor(WAIT);

    // ---- ① predict and lock ----
    const s1 = lab.getByRole('region', { name: '① Acceptance contract — before the AI runs' });
    const lock = s1.getByRole('button', { name: '🔒 Lock prediction' });
    assert.equal(await lock.isDisabled(), true);
    await field(s1, 'Problem').fill('userName crashes on an empty user');
    await field(s1, 'Hypothesis').fill('user is undefined when the session expired');
    await field(s1, 'Risky files (predicted)').fill('user.ts');
    await field(s1, 'Out-of-scope (do NOT touch)').fill('migrations');
    await s1.getByText('npm run test').waitFor(WAIT);
    await s1.getByRole('checkbox').check();
    await shoot(s1, 'contract');
    await lock.click();
    await s1.getByText(/^🔒 Locked on .*work_item/).waitFor(WAIT);
    assert.equal(await field(s1, 'Problem').getAttribute('readonly'), '');
    assert.equal(await s1.getByLabel('🔗 Start from a work item').count(), 0);
    const items = ok(await invokeCommand(session.app, 'graph_query', { startupId, nodeTypes: ['work_item'], limit: 50 }));
    const item = items.find((n) => n.title === 'userName crashes on an empty user');
    assert.ok(item, JSON.stringify(items));
    const actions = ok(await invokeCommand(session.app, 'graph_query', { startupId, nodeTypes: ['action'], limit: 200 }));
    const lockAction = actions.find((n) => n.action_kind === 'predict_lock');
    assert.ok(lockAction, JSON.stringify(actions));
    assert.equal(lockAction.title, '예측/인수계약 잠금 (lock-before-reveal)');
    const contract = ok(await invokeCommand(session.app, 'graph_query', { startupId, nodeTypes: ['artifact'], limit: 200 })).find((n) => n.artifact_type === 'lab_contract');
    assert.match(contract.body, /^Rep type: modify existing\nProblem: userName crashes on an empty user\n/);
    assert.match(contract.body, /\nOut-of-scope \(do NOT touch\): migrations\n/);
    assert.match(contract.body, /\nVerify commands:\n {2}\$ npm run test$/);

    // ---- ② pull ----
    const s2 = lab.getByRole('region', { name: '② AI result — what this session actually did' });
    await s2.getByRole('button', { name: '⟳ Pull this session' }).click();
    await s2.getByText('Branch: main').waitFor(WAIT);
    assert.equal(await s2.getByTestId('lab-answer').textContent(), 'Patched src/api/user.ts so an empty user no longer crashes.\nAll tests pass now.\nNext: ship it.');
    assert.deepEqual(await s2.getByTestId('lab-claims').getByRole('listitem').allTextContents(), ['All tests pass now.']);
    await s2.getByText('Changed files · 1').waitFor(WAIT);
    await shoot(s2, 'pull');

    const verify = lab.getByRole('region', { name: '🧪 Verify — AI claim ≠ evidence' });
    await verify.getByRole('button', { name: '⎘ Capture pane output' }).click();
    await verify.locator('pre', { hasText: 'All tests pass now.' }).waitFor(WAIT);
    await verify.getByRole('button', { exact: true, name: 'Pass' }).click();
    await verify.getByText('You judged the evidence: pass.').waitFor(WAIT);
    await shoot(verify, 'verify');

    // ---- ③ review every hunk ----
    await s2.getByRole('button', { name: /src\/api\/user\.ts/ }).click();
    const s3 = lab.getByRole('region', { name: '③ Review — you first' });
    const hunks = s3.getByRole('group', { name: /^Hunk \d\/2$/ });
    await hunks.first().waitFor(WAIT);
    assert.equal(await hunks.count(), 2);
    const gaps = lab.getByTestId('lab-gaps');
    assert.match(await gaps.textContent(), /judge every hunk/);
    const verdicts = [
      ['blocking', 'correct', "blocking: trimming the name hides a null user → callers can't tell why it is empty"],
      ['OK', 'readable', ''],
    ];
    for (const [i, [severity, dimension, why]] of verdicts.entries()) {
      const h = hunks.nth(i);
      await h.getByLabel('severity').selectOption(severity);
      await h.getByLabel('dimension').selectOption(dimension);
      if (why) await h.getByLabel('why').fill(why);
    }
    await s3.getByText('Correct?', { exact: false }).click();
    await s3.getByText('Review checklist · 1/7').waitFor(WAIT);
    await shoot(s3, 'review');

    // ---- ④ face-off ----
    const s4 = lab.getByRole('region', { name: "④ Face-off — your review vs the AI's" });
    await s4.getByRole('textbox').fill(
      [
        'FILE:LINE | severity | dimension | claim',
        'src/api/user.ts:2 | blocking | correctness | an empty name and a missing user look the same',
        'src/api/session.ts:40 | consider | tests | the expiry path has no test',
      ].join('\n'),
    );
    await s4.getByText('✅ Caught too · 1').waitFor(WAIT);
    await s4.getByText('❌ You missed · 1').waitFor(WAIT);
    await s4.getByText('⚖️ Only you flagged · 0').waitFor(WAIT);
    assert.match(await gaps.textContent(), /reconcile the misses/);
    await field(s4, 'Reconcile the misses — why did you miss them?').fill('I never looked beyond the changed file for missing tests');
    await shoot(s4, 'faceoff');

    // ---- ⑤ reflect ----
    const s5 = lab.getByRole('region', { name: '⑤ Reflect — prediction vs reality' });
    await s5.getByText('✅ Files you called 1 / total 1 — user.ts').waitFor(WAIT);
    await field(s5, 'Reflection — where was your prediction right or wrong?').fill('Right file, wrong cause: the session was fine.');
    await shoot(s5, 'reflect');

    // ---- ⑥ seal ----
    const s6 = lab.getByRole('region', { name: '⑥ Verdict + score' });
    const rationale = field(s6, 'Rationale — your judgement in your own words');
    await rationale.fill('Patched src/api/user.ts so an empty user no longer crashes. All tests pass now.');
    await s6.getByText("Looks copied from the AI's output — say it in your own words.").first().waitFor(WAIT);
    await rationale.fill('The guard hides a missing user behind an empty string, so callers lose the error and nothing tests it');
    await gaps.waitFor({ state: 'detached', ...WAIT });
    // coverage 100, catch 50, precision 100, tone 100, predict 100
    assert.equal(await s6.getByTestId('lab-score').textContent(), 'Score 90/100');
    await shoot(s6, 'verdict');
    await s6.getByRole('button', { name: 'REQUEST-CHANGES' }).click();
    await s6.getByText('✓ Sealed: REQUEST-CHANGES (score 90). Saved to operating memory.').waitFor(WAIT);
    assert.equal(await rationale.getAttribute('readonly'), '');
    await shoot(s6, 'sealed');
    const artifacts = ok(await invokeCommand(session.app, 'graph_query', { startupId, nodeTypes: ['artifact'], limit: 200 }));
    const card = artifacts.find((n) => n.artifact_type === 'lab_scorecard');
    assert.ok(card, 'the scorecard artifact is stored');
    assert.equal(
      card.body,
      [
        '평결: REQUEST-CHANGES',
        '점수 90/100 — 커버리지 100% · 캐치 50% · 정밀 100% · 말투 100% · 예측 100%',
        '놓친 차원: tests',
        '근거: The guard hides a missing user behind an empty string, so callers lose the error and nothing tests it',
        '놓침 반성: I never looked beyond the changed file for missing tests',
      ].join('\n'),
    );
    const evidenceTitles = artifacts.filter((n) => n.artifact_type === 'input_evidence').map((n) => n.title).sort();
    assert.deepEqual(evidenceTitles, ['AI 결과 + 변경 파일 스냅샷', '검증 증거 — 통과', '평결 REQUEST-CHANGES · 점수 90'].sort());
    const seal = ok(await invokeCommand(session.app, 'graph_query', { startupId, nodeTypes: ['action'], limit: 200 })).find((n) => n.action_kind === 'mark_done');
    assert.equal(seal.title, 'Lab 평결: REQUEST-CHANGES (점수 90)');
    assert.equal(seal.body, '놓친 차원: tests');

    // the banner reads the sealed rep back once, though its scorecard is stored twice
    await lab.getByTestId('lab-level').getByText('📈 Reviewer level — last 1 average 90/100 · 1 in total · often missed: tests (100%) → look there first this time').waitFor(WAIT);
    // a learned note, now that the rep has its work item
    await lab.locator('summary').click();
    await lab.getByLabel('One thing this rep taught you').fill('Check callers before hiding a null.');
    await lab.getByRole('button', { name: 'Save note' }).click();
    await lab.locator('summary', { hasText: '📚 Learned in past reps · 1' }).waitFor(WAIT);
    await lab.getByText('Check callers before hiding a null.').waitFor(WAIT);
    await shoot(lab, 'drawer');

    // closing keeps the rep
    await page.keyboard.press('Escape');
    await lab.waitFor({ state: 'detached', ...WAIT });
    await page.getByLabel('Launchers').getByRole('button', { name: '🔬 Lab' }).click();
    await lab.getByRole('region', { name: '⑥ Verdict + score' }).getByTestId('lab-sealed').waitFor(WAIT);
    // a click beside the drawer closes it
    await page.mouse.click(200, 450);
    await lab.waitFor({ state: 'detached', ...WAIT });

    // ---- the evaluation panel ----
    await page.getByLabel('Launchers').getByRole('button', { name: '📊 Eval' }).click();
    const panel = page.getByRole('dialog', { name: '📊 Evaluation' });
    await panel.getByTestId('eval-summary').getByText('1 sealed · average 90/100').waitFor(WAIT);
    await panel.getByText('90/100', { exact: true }).waitFor(WAIT);
    await panel.getByText('REQUEST-CHANGES', { exact: true }).waitFor(WAIT);
    await panel.getByText('0 receipts').waitFor(WAIT);
    await shoot(panel, 'eval');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a pull without an active pane says so and opens the later sections', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    await showWorkspace(page);
    const startupId = await newStartup(page, 'Empty Co');
    // a page without a pane: nothing has focus
    await page.evaluate((id) => localStorage.setItem(`veskel.pages.${id}.v1`, JSON.stringify({ pages: [null], active: 0 })), startupId);
    await page.reload();
    await shellReady(page);
    await showWorkspace(page);
    await page.getByLabel('Launchers').getByRole('button', { name: '🔬 Lab' }).click();
    const lab = page.getByRole('dialog', { name: '🔬 Lab' });
    await lab.getByText('no active pane').waitFor(WAIT);
    const s1 = lab.getByRole('region', { name: '① Acceptance contract — before the AI runs' });
    await field(s1, 'Problem').fill('Nothing runs here');
    await s1.getByRole('button', { name: '🔒 Lock prediction' }).click();
    await s1.getByText(/^🔒 Locked on /).waitFor(WAIT);
    await lab.getByRole('button', { name: '⟳ Pull this session' }).click();
    await lab.getByText('(No active session — run the AI in a terminal pane, then press again.)').waitFor(WAIT);
    await lab.getByRole('region', { name: '⑥ Verdict + score' }).waitFor(WAIT);
    await lab.getByRole('region', { name: "④ Face-off — your review vs the AI's" }).waitFor(WAIT);
    await shoot(lab, 'no-pane');

    // the interface language switches the drawer's texts; the rep stays as it was
    await page.keyboard.press('Escape');
    await lab.waitFor({ state: 'detached', ...WAIT });
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await page.getByLabel('Launchers').getByRole('button', { name: '🔬 연구소' }).click();
    const labKo = page.getByRole('dialog', { name: '🔬 연구소' });
    await labKo.getByText('활성 pane 없음').waitFor(WAIT);
    await labKo.getByRole('region', { name: '⑥ 평결 + 점수' }).getByText('🔒 봉인 불가 — 근거 작성').waitFor(WAIT);
    await labKo.getByText(/^🔒 .*에 잠김 — 이제 예측과 계약은 읽기 전용\.$/).waitFor(WAIT);
    await shoot(labKo, 'no-pane-ko');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
