// An agent that cannot answer, in headless Chromium against `plorin --headless`: the stand-in
// `claude` (tests/fixtures/agents/fake-agent-cli.mjs) in ~/.local/bin prints "Not logged in ·
// Please run /login" on standard output and exits 1, as a Claude Code that is not signed in does.
// The assistant, the startup console's memory question and the palette's ask each say why, in the
// interface's language with what to do, and list what the company memory holds for the question,
// found without an agent (keyword recall: the test machine has no embedding model).
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/agent_reasons.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves screenshots of each screen.

import assert from 'node:assert/strict';
import { mkdirSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fakeAgentFile, installFakeAgent, invokeCommand, jsonLines, seedStartupStorage, sharedSession, shellReady, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const AGENT_WAIT = { timeout: 90_000 };
const shots = process.env.PLORIN_SHOTS;
const HANGUL = /[\uac00-\ud7a3]/;

const ALPHA = 'startup-r1-alpha';
const SAID = 'Not logged in · Please run /login';
const QUESTION = 'Which payment provider did we choose?';
const DECISION = { title: 'Payment provider: Stripe, chosen over Paddle', body: 'Stripe wins on fees for our volume.' };
const SIGNED_OUT_EN = `Claude Code is not signed in, so it could not answer. Sign in with \`claude\` in a pane (type /login there), then ask again. (It said: ${SAID})`;
const SIGNED_OUT_KO = `Claude Code에 로그인되어 있지 않아 답하지 못했어요. pane에서 \`claude\`를 실행해 로그인(/login)한 뒤 다시 물어보세요. (Claude Code의 말: ${SAID})`;

let project;
const session = sharedSession({
  prepare(dirs) {
    project = path.join(dirs.HOME, 'alpha-project');
    mkdirSync(project);
    project = realpathSync(project);
    installFakeAgent(dirs.HOME, 'claude', { replies: [[{ say: 'Ready.' }]], oneShotFail: { stdout: SAID, stderr: '', exit: 1 } });
  },
});


async function shoot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `agent-reasons-${name}.png`) });
}

let decisionId;
async function seedDecision() {
  if (decisionId) return decisionId;
  const r = await invokeCommand(session.app, 'memory_add_node', {
    node: { startup_id: ALPHA, node_type: 'decision', domain: 'earn', provenance: 'confirmed', ...DECISION },
  });
  assert.ok('ok' in r, `memory_add_node: ${r.err}`);
  decisionId = r.ok;
  assert.match(decisionId, new RegExp(`^${ALPHA}/manual/\\d+$`));
  return decisionId;
}

// The recalled memories under a failure: the seeded decision with its provenance and date.
async function expectRecalled(scope, head) {
  const found = scope.getByTestId('keyword-recall');
  await found.getByText(head).waitFor(AGENT_WAIT);
  const entry = found.locator(`li[data-memory-id="${decisionId}"]`);
  await entry.waitFor(WAIT);
  assert.equal(await entry.locator('.keyword-recall-title').textContent(), DECISION.title);
  assert.match(await entry.locator('.keyword-recall-meta').textContent(), /^confirmed · earn · \d{4}-\d\d-\d\d$/);
  return found;
}

test('each ask says why the agent could not answer, with what to do, and lists what keyword recall finds', async () => {
  await seedDecision();
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    await context.addInitScript(seedStartupStorage, { id: ALPHA, grant: project });
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);

    // ---- the assistant ----
    await page.getByRole('button', { name: '🧞 Assistant' }).click();
    const panel = page.getByRole('dialog', { name: '🧞 Assistant' });
    const box = panel.getByRole('textbox', { name: 'Message' });
    await box.fill(QUESTION);
    await box.press('Enter');
    const alert = panel.getByRole('alert');
    await alert.getByText(SIGNED_OUT_EN).waitFor(AGENT_WAIT);
    assert.equal(await alert.textContent(), `⚠️ ${SIGNED_OUT_EN}`);
    const found = await expectRecalled(panel, '🔤 Found by keyword, without an agent:');
    await found.getByRole('button', { name: DECISION.title }).click();
    await panel.getByRole('complementary', { name: 'Cited memory' }).getByText(DECISION.body).waitFor(WAIT);
    // the agent was asked in print mode, and its refusal is what the page shows
    const asked = jsonLines(fakeAgentFile(session.app.home, 'claude.calls.jsonl')).find((c) => Array.isArray(c.args) && c.args[1] === QUESTION);
    assert.ok(asked && asked.args[0] === '-p', JSON.stringify(asked));
    await shoot(page, 'assistant');
    await panel.getByRole('button', { name: '✕' }).first().click();
    await panel.waitFor({ state: 'detached', ...WAIT });

    // ---- the memory question of the startup console ----
    await page.getByRole('button', { name: /🌐 All/ }).click();
    await page.locator('.home-row', { hasText: 'Alpha' }).click();
    const memory = page.getByRole('region', { name: 'Ask the company memory' }).first();
    await memory.getByTestId('memory-input').fill(QUESTION);
    await memory.getByRole('button', { name: 'Ask' }).click();
    const why = memory.locator('.error-text');
    await why.getByText(SIGNED_OUT_EN).waitFor(AGENT_WAIT);
    assert.equal(await why.textContent(), `⚠ ${SIGNED_OUT_EN}`);
    // the back end's own words stay at hand
    assert.match(await why.locator('[data-backend-error]').getAttribute('title'), /claude -p 실패: Not logged in · Please run \/login$/);
    await expectRecalled(memory, '🔤 Found by keyword, without an agent:');
    await shoot(page, 'memory-box');

    // ---- the palette's ask ----
    await page.getByRole('button', { name: /🔍 Search/ }).click();
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.getByRole('textbox').fill(QUESTION);
    await palette.getByRole('button', { name: /🧠 Ask company memory/ }).click();
    const answer = palette.getByRole('status');
    await answer.getByText(SIGNED_OUT_EN, { exact: false }).waitFor(AGENT_WAIT);
    assert.equal(await answer.locator('p').first().textContent(), `❌ Memory search failed — please try again in a moment.\n(${SIGNED_OUT_EN})`);
    assert.doesNotMatch(await answer.textContent(), HANGUL, 'no Korean in the English interface');
    await expectRecalled(answer, '🔤 Found by keyword, without an agent:');
    await shoot(page, 'palette');

    // ---- in Korean the same ask says it in Korean ----
    await palette.getByRole('textbox').press('Escape');
    await palette.waitFor({ state: 'detached', ...WAIT });
    await page.getByRole('button', { name: '🌐 EN' }).click();
    await page.getByRole('button', { name: /🔍 검색/ }).click();
    const paletteKo = page.getByRole('dialog', { name: '명령 팔레트' });
    await paletteKo.getByRole('textbox').fill(QUESTION);
    await paletteKo.getByRole('button', { name: /🧠 회사 기억에 묻기/ }).click();
    const answerKo = paletteKo.getByRole('status');
    await answerKo.getByText(SIGNED_OUT_KO, { exact: false }).waitFor(AGENT_WAIT);
    assert.equal(await answerKo.locator('p').first().textContent(), `❌ 기억 검색 실패 — 잠시 후 다시 시도해 주세요.\n(${SIGNED_OUT_KO})`);
    await expectRecalled(answerKo, '🔤 에이전트 없이 키워드로 찾았어요:');
    await shoot(page, 'palette-ko');

    // one run per ask, each ended before its failure was answered
    const runs = jsonLines(fakeAgentFile(session.app.home, 'claude.runs.jsonl'));
    assert.deepEqual([runs.filter((r) => r.event === 'start').length, runs.filter((r) => r.event === 'end').length], [4, 4]);
    assert.deepEqual(problems.filter((p) => !/HTTP 4\d\d/.test(p)), []);
  } finally {
    await context.close();
  }
});
