// The conflicts screen and the assistant in headless Chromium against `plorin --headless`: Alpha
// is granted a real git repository, its graph holds two pairs of near-identical memories before
// the program starts, recall runs on the tiny embedding model of the fixtures, and the stand-in
// `claude` and `codex` (tests/fixtures/agents/fake-agent-cli.mjs) are in ~/.local/bin. One flow
// runs a program of its own without the embedding model, where the conflicts scan compares words.
//
//   PLORIN_BINARY=<build>/bin/plorin PLORIN_STAND_IN=<build>/tests/plorin-stand-in \
//     node --test ../tests/e2e/memory_assistant.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves screenshots of each step.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { clickPane, fakeAgentFile, installFakeAgent, invokeCommand, jsonLines, seedStartupStorage, sharedSession, shellReady, showWorkspace, startPlorin, until, waitForScreen, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const AGENT_WAIT = { timeout: 90_000 };
const shots = process.env.PLORIN_SHOTS;
const here = path.dirname(fileURLToPath(import.meta.url));

const ALPHA = 'startup-m1-alpha';
const ALPHA_PANE = 'pane-m1-aaaa';
const now = Date.now();
const iso = (hoursAgo) => new Date(now - hoursAgo * 3_600_000).toISOString().replace(/\.\d+Z$/, 'Z');

const memory = (slug, hoursAgo, title, body) => ({
  schema_version: 1,
  node_id: `${ALPHA}/decision/${slug}`,
  startup_id: ALPHA,
  node_type: 'decision',
  domain: 'product',
  provenance: 'inferred',
  created_at: iso(hoursAgo),
  title,
  body,
});

// Two restatements each, the older first; the write-time check never saw them (they were
// written before the program started), so only the scan finds them.
const PRICE_OLD = memory('price-old', 48, 'Team plan price is 49 dollars a month', 'We charge 49 dollars a month for the team plan.');
const PRICE_NEW = memory('price-new', 2, 'Team plan price is 59 dollars a month', 'We charge 59 dollars a month for the team plan.');
const OFFICE_A = memory('office-a', 30, 'Our office is in Seoul near Gangnam station', 'The office moved to Seoul, near Gangnam station.');
const OFFICE_B = memory('office-b', 5, 'Our office is in Seoul near Gangnam station!', 'The office moved to Seoul, near Gangnam station!');

const VERDICT = { verdict: 'real_conflict', kind: 'reversal', conflicting_ids: [PRICE_OLD.node_id, PRICE_NEW.node_id], current_id: 'price-new', reason: 'The price changed from 49 to 59 dollars.' };
const REPLY = `The team plan costs 59 dollars a month [${PRICE_NEW.node_id}].`;

const agentHome = (name) => fakeAgentFile(session.app.home, name);

let project;
const session = sharedSession({
  prepare(dirs) {
    const graph = path.join(dirs.appDir, 'graph');
    mkdirSync(path.join(graph, 'edges'), { recursive: true });
    const nodes = [PRICE_OLD, OFFICE_A, OFFICE_B, PRICE_NEW];
    writeFileSync(path.join(graph, `${ALPHA}.jsonl`), nodes.map((n) => JSON.stringify(n)).join('\n') + '\n');
    const maker = path.resolve(here, '../fixtures/make_tiny_embedding_model.py');
    const r = spawnSync('/usr/bin/python3', [maker, path.join(dirs.appDir, 'models', 'paraphrase-multilingual-MiniLM-L12-v2')], { encoding: 'utf8' });
    assert.equal(r.status, 0, `tiny model: ${r.stderr}`);
    project = path.join(dirs.HOME, 'alpha-project');
    mkdirSync(project);
    project = realpathSync(project);
    const git = (...args) => assert.equal(spawnSync('git', args, { cwd: project, env: { ...process.env, HOME: dirs.HOME } }).status, 0, `git ${args.join(' ')}`);
    git('init', '-q');
    writeFileSync(path.join(project, 'README.md'), '# Alpha\n');
    git('add', 'README.md');
    git('-c', 'user.name=T', '-c', 'user.email=t@x.example', 'commit', '-qm', 'start');
    // `claude -p` in JSON mode is the judge, in text mode the assistant's reply
    installFakeAgent(dirs.HOME, 'claude', { replies: [[{ say: 'Ready.' }]], answer: `Here is my verdict: ${JSON.stringify(VERDICT)}`, draft: `${REPLY}\n<tv-summary>{"kind":"note"}</tv-summary>` });
    installFakeAgent(dirs.HOME, 'codex', { replies: [[{ say: 'Ready.' }]], card: { kind: 'note', data: {} } });
  },
});


async function newPage() {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(seedStartupStorage, { id: ALPHA, grant: project, pane: ALPHA_PANE });
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  return { context, page, problems };
}

async function shoot(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, `memory-assistant-${name}.png`) });
}

const ok = async (cmd, args) => {
  const r = await invokeCommand(session.app, cmd, args);
  assert.ok('ok' in r, `${cmd}: ${r.err}`);
  return r.ok;
};
const recalled = async (text) => (await ok('memory_query', { query: { startup_id: ALPHA, text } })).map((n) => n.node_id);
const searched = async (text) => (await ok('memory_semantic_search', { query: { text, startup_id: ALPHA, k: 10 } })).map((n) => n.node_id);

test('a near-identical pair is judged, then superseded from the panel and leaves recall; a kept pair stays hidden until a hand-written memory restates it', async () => {
  const { context, page, problems } = await newPage();
  try {
    assert.deepEqual((await recalled('team plan')).sort(), [PRICE_NEW.node_id, PRICE_OLD.node_id].sort());

    // ---- the shortcut opens the panel on the active startup's pairs, each side by side ----
    await page.keyboard.press('Control+Shift+C');
    const panel = page.getByRole('dialog', { name: '⚠️ Memory conflicts' });
    await panel.waitFor(WAIT);
    const pairs = panel.getByRole('region', { name: 'Conflict of 2 memories' });
    await until(async () => (await pairs.count()) === 2, 'both pairs in the panel', 60_000);
    const price = pairs.filter({ hasText: 'Team plan price' });
    const cards = price.locator('.conflict-member');
    assert.deepEqual(await cards.locator('.conflict-title').allTextContents(), [PRICE_OLD.title, PRICE_NEW.title]);
    assert.deepEqual(await cards.locator('.conflict-age').allTextContents(), ['older', 'newer']);
    assert.match(await price.locator('.conflict-similarity').textContent(), /^Similarity (0\.9\d\d|1\.000)$/);
    assert.match(await cards.first().textContent(), /inferred/);
    await shoot(page, 'conflicts');

    // ---- the judge's verdict shows and nothing has changed yet ----
    await price.getByRole('button', { name: '⚖️ Judge' }).click();
    const verdict = price.getByRole('status');
    await verdict.getByText('⚠️ A real conflict').waitFor(AGENT_WAIT);
    assert.match(await verdict.textContent(), /reversal/);
    assert.match(await verdict.textContent(), /The price changed from 49 to 59 dollars\./);
    assert.match(await verdict.textContent(), new RegExp(`Judged current: ${PRICE_NEW.title}`));
    assert.deepEqual((await recalled('team plan')).sort(), [PRICE_NEW.node_id, PRICE_OLD.node_id].sort(), 'the verdict changed nothing');
    const judged = jsonLines(agentHome('claude.calls.jsonl')).find((c) => typeof c.oneShot === 'string' && c.oneShot.includes('RECORDS:'));
    assert.ok(judged?.oneShot.includes(PRICE_OLD.node_id) && judged.oneShot.includes(PRICE_NEW.node_id), 'the judge saw both memories');
    await shoot(page, 'verdict');

    // ---- supersede: the newer replaces the older, which leaves recall and the panel ----
    await price.getByRole('button', { name: 'Supersede the older by the newer' }).click();
    await panel.getByText(`Superseded the older memory by “${PRICE_NEW.title}”.`).waitFor(WAIT);
    await until(async () => (await pairs.count()) === 1, 'the superseded pair gone from the panel');
    assert.deepEqual(await recalled('team plan'), [PRICE_NEW.node_id]);
    const found = await searched('team plan price dollars a month');
    assert.ok(found.includes(PRICE_NEW.node_id) && !found.includes(PRICE_OLD.node_id), `semantic recall: ${found}`);
    const edges = readFileSync(path.join(session.app.appDir, 'graph', 'edges', `${ALPHA}.jsonl`), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.ok(
      edges.some((e) => e.kind === 'supersedes' && e.from === PRICE_NEW.node_id && e.to === PRICE_OLD.node_id && e.evidence?.source === 'user'),
      JSON.stringify(edges),
    );

    // ---- keep both: the pair leaves the panel, for good, and both stay in recall ----
    const office = pairs.filter({ hasText: 'Gangnam' });
    await office.getByRole('button', { name: 'Keep both' }).click();
    await panel.getByText('Kept both — this pair will not be shown again.').waitFor(WAIT);
    await panel.getByText('No near-duplicate memories. Nothing to review.').waitFor(WAIT);
    assert.deepEqual((await recalled('Gangnam')).sort(), [OFFICE_A.node_id, OFFICE_B.node_id].sort());

    // ---- a memory written by hand lands in the graph and in recall ----
    const form = panel.getByRole('form', { name: '✍️ Add a memory by hand' });
    await form.getByLabel('Title').fill('Releases ship every Friday afternoon');
    await form.getByLabel('Details').fill('Friday releases give the weekend for monitoring.');
    await form.getByLabel('Domain').fill('ops');
    await form.getByRole('button', { name: 'Add memory' }).click();
    const added = await panel.getByText(new RegExp(`^Added ${ALPHA}/manual/\\d+`)).textContent({ timeout: 30_000 });
    const manualId = /(startup-m1-alpha\/manual\/\d+)/.exec(added)[1];
    const hits = await ok('memory_query', { query: { startup_id: ALPHA, text: 'Friday' } });
    assert.deepEqual(hits.map((n) => [n.node_id, n.node_type, n.provenance, n.domain]), [[manualId, 'decision', 'confirmed', 'ops']]);
    await shoot(page, 'added');

    // ---- a hand-written restatement of a known memory is linked to it when written ----
    await form.getByLabel('Title').fill(OFFICE_A.title);
    await form.getByLabel('Details').fill(OFFICE_A.body);
    await form.getByRole('button', { name: 'Add memory' }).click();
    const linked = await panel
      .getByText(/^Added startup-m1-alpha\/manual\/\d+ — ⚠️ write-time conflict: similarity \d\.\d\d vs existing \[startup-m1-alpha\/decision\/office-[ab]\]/)
      .textContent({ timeout: 30_000 });
    const restated = /(startup-m1-alpha\/manual\/\d+)/.exec(linked)[1];
    assert.ok((await recalled('Gangnam')).includes(restated), 'the restatement is in recall');

    // ---- after a reload the kept pair is still not shown; the restatement and the office
    // memory it did not replace are a new pair, which is ----
    await page.reload();
    await shellReady(page);
    await page.getByRole('button', { name: /⚠️ Conflicts/ }).click();
    await panel.waitFor(WAIT);
    await until(async () => (await pairs.count()) === 1, 'the new pair after the reload', 60_000);
    const ids = await pairs.locator('.conflict-member').evaluateAll((els) => els.map((e) => e.getAttribute('data-node-id')));
    assert.equal(ids.length, 2);
    assert.equal(ids[1], restated, 'the restatement is the newer');
    assert.ok([OFFICE_A.node_id, OFFICE_B.node_id].includes(ids[0]), ids.join());
    await panel.getByRole('button', { name: '✕' }).click();
    await panel.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(problems.filter((p) => !/HTTP 4\d\d/.test(p)), []);
  } finally {
    await context.close();
  }
});

test('an assistant turn is stored and listed after a reload, its cited memory opens, and its reply is sent to the agent in the active pane', async () => {
  const { context, page, problems } = await newPage();
  try {
    // ---- an agent runs in the workspace's pane ----
    await showWorkspace(page);
    await page.locator(`.terminal-pane[data-pane-id="${ALPHA_PANE}"]`).waitFor(WAIT);
    await waitForScreen(page, ALPHA_PANE, /[$#>%]\s*$/m);

    // ---- before the agent starts, a send is refused: the pane holds a bare shell ----
    await page.getByRole('button', { name: '🧞 Assistant' }).click();
    const panel = page.getByRole('dialog', { name: '🧞 Assistant' });
    await panel.waitFor(WAIT);
    await panel.getByText('No conversations yet.').waitFor(WAIT);
    const box = panel.getByRole('textbox', { name: 'Message' });
    await box.fill('What does the team plan cost?');
    await box.press('Enter');
    const reply = panel.locator('.assistant-turn[data-role="assistant"]');
    await reply.getByText(REPLY).waitFor(AGENT_WAIT);
    assert.deepEqual(await panel.locator('.assistant-turn .assistant-text').allTextContents(), ['What does the team plan cost?', REPLY]);
    await reply.getByRole('button', { name: '➡️ Send to agent' }).click();
    await reply.getByText('Not sent — no agent is running in the active pane.').waitFor(WAIT);
    const asked = jsonLines(agentHome('claude.calls.jsonl')).find((c) => Array.isArray(c.args) && c.args[1] === 'What does the team plan cost?');
    assert.ok(asked && asked.args[0] === '-p' && !asked.args.includes('--output-format'), JSON.stringify(asked));

    // ---- the cited memory opens as its node ----
    await reply.getByRole('button', { name: PRICE_NEW.title }).click();
    const node = panel.getByRole('complementary', { name: 'Cited memory' });
    await node.getByText(PRICE_NEW.body).waitFor(WAIT);
    assert.match(await node.textContent(), new RegExp(PRICE_NEW.node_id));
    await shoot(page, 'assistant-reply');
    await panel.getByRole('button', { name: '✕' }).first().click();
    await panel.waitFor({ state: 'detached', ...WAIT });

    // ---- with the agent running, the reply reaches it and is submitted ----
    await clickPane(page, ALPHA_PANE);
    await page.keyboard.type('claude');
    await page.keyboard.press('Enter');
    await waitForScreen(page, ALPHA_PANE, /Welcome to Claude Code/, 30_000);
    await until(async () => (await ok('pane_agent_provider', { id: ALPHA_PANE })) === 'claude', 'the agent seen in the pane');

    // ---- after a reload the conversation is listed, and opening it shows both turns ----
    await page.reload();
    await shellReady(page);
    await showWorkspace(page);
    await page.locator(`.terminal-pane[data-pane-id="${ALPHA_PANE}"]`).waitFor(WAIT);
    await page.getByRole('button', { name: '🧞 Assistant' }).click();
    await panel.waitFor(WAIT);
    const listed = panel.getByRole('navigation', { name: 'Conversations' }).getByRole('button', { name: /What does the team plan cost\?/ });
    await listed.waitFor(WAIT);
    assert.match(await listed.textContent(), /2 turns/);
    await listed.click();
    await reply.getByText(REPLY).waitFor(WAIT);
    assert.deepEqual(await panel.locator('.assistant-turn .assistant-text').allTextContents(), ['What does the team plan cost?', REPLY]);
    await reply.getByRole('button', { name: '➡️ Send to agent' }).click();
    await reply.getByText('✓ Sent to the active pane').waitFor(WAIT);
    await until(() => jsonLines(agentHome('claude.calls.jsonl')).some((c) => c.prompt === REPLY), 'the reply submitted to the agent');

    // ---- Codex is not a chat agent yet: its message shows, and the user's turn is kept ----
    await panel.getByRole('combobox', { name: 'Agent' }).selectOption('codex');
    await box.fill('And the solo plan?');
    await panel.getByRole('button', { name: 'Send', exact: true }).click();
    await panel.getByRole('alert').getByText('⚠️ Codex chat is coming soon — pick Claude for now.').waitFor(AGENT_WAIT);
    await until(async () => (await panel.locator('.assistant-turn .assistant-text').allTextContents()).at(-1) === 'And the solo plan?', 'the user turn kept');
    const history = await ok('assistant_history', { startupId: ALPHA, conversationId: /conv-\d+/.exec(JSON.stringify(await ok('assistant_conversations', { startupId: ALPHA })))[0] });
    assert.deepEqual(history.map((h) => [h.role, h.body]), [
      ['user', 'What does the team plan cost?'],
      ['assistant', REPLY],
      ['user', 'And the solo plan?'],
    ]);
    await shoot(page, 'assistant-listed');
    assert.deepEqual(problems.filter((p) => !/HTTP 4\d\d/.test(p)), []);
  } finally {
    await context.close();
  }
});

test('the documents screen hands an edit request to the assistant', async () => {
  const { context, page } = await newPage();
  try {
    const doc = path.join(project, 'README.md');
    await page.getByRole('button', { name: '📄 Docs' }).click();
    const docs = page.getByRole('dialog', { name: '📄 Documents' });
    await docs.getByRole('textbox').fill(doc);
    await docs.getByRole('button', { name: 'Connect' }).click();
    await docs.getByRole('button', { name: 'Read' }).first().click({ timeout: 20_000 });
    await docs.getByRole('button', { name: '🧞 Ask the assistant to edit it' }).click();
    const panel = page.getByRole('dialog', { name: '🧞 Assistant' });
    await panel.waitFor(WAIT);
    assert.equal(await panel.getByRole('textbox', { name: 'Message' }).inputValue(), `Edit the connected document ${doc}: `);
  } finally {
    await context.close();
  }
});

// No embedding model on the machine: two memories written by hand a word apart (the word named in
// the title and again in the details) are found by their shared words, and the panel says the
// check ran without the model, before there is a pair and with it.
test('without the embedding model, two memories a word apart are listed as a pair and the panel says it compared words', async () => {
  const BETA = 'startup-m1-beta';
  let folder;
  const app = await startPlorin({
    prepare({ HOME }) {
      folder = path.join(HOME, 'beta-project');
      mkdirSync(folder);
      folder = realpathSync(folder);
    },
  });
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    await context.addInitScript(seedStartupStorage, { id: BETA, grant: folder, pane: 'pane-m1-bbbb' });
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(app.url);
    await shellReady(page);

    await page.getByRole('button', { name: /⚠️ Conflicts/ }).click();
    const panel = page.getByRole('dialog', { name: '⚠️ Memory conflicts' });
    await panel.getByText('No near-duplicate memories. Nothing to review.').waitFor(WAIT);
    const byWords = panel.getByTestId('recall-keyword');
    assert.match(await byWords.textContent(), /^🔤 Checked without the embedding model: near-duplicates were found by shared words/);

    // ---- two memories, the database named in the title and in the details ----
    const form = panel.getByRole('form', { name: '✍️ Add a memory by hand' });
    const added = [];
    for (const db of ['Postgres', 'MySQL']) {
      await form.getByLabel('Title').fill(`Use ${db}`);
      await form.getByLabel('Details').fill(`We use ${db} for the main database of the billing service`);
      await form.getByRole('button', { name: 'Add memory' }).click();
      // the message of this add: it names an id not seen yet (the last add's message stays until then)
      let id = null;
      await until(async () => {
        const said = (await panel.locator('.conflict-message').allTextContents()).join('\n');
        id = new RegExp(`^Added (${BETA}/manual/\\d+)`).exec(said)?.[1] ?? null;
        return id !== null && !added.includes(id);
      }, `the message of the ${db} add`, 30_000);
      added.push(id);
      await until(async () => (await form.getByLabel('Title').inputValue()) === '', 'the form emptied after the add');
    }

    // ---- closed and opened again by clicks: the pair is listed, and the panel says how ----
    await panel.getByRole('button', { name: '✕' }).click();
    await panel.waitFor({ state: 'detached', ...WAIT });
    await page.getByRole('button', { name: /⚠️ Conflicts/ }).click();
    const pair = panel.getByRole('region', { name: 'Conflict of 2 memories' });
    await pair.waitFor(WAIT);
    assert.deepEqual(await pair.locator('.conflict-member').evaluateAll((els) => els.map((e) => e.getAttribute('data-node-id'))), added);
    assert.deepEqual(await pair.locator('.conflict-title').allTextContents(), ['Use Postgres', 'Use MySQL']);
    assert.equal(await pair.locator('.conflict-similarity').textContent(), 'Similarity 0.900');
    assert.match(await byWords.textContent(), /^🔤 Checked without the embedding model/);
    await shoot(page, 'conflicts-by-words');
    assert.deepEqual(problems.filter((p) => !/HTTP 4\d\d/.test(p)), []);
  } finally {
    await context.close();
    await app.stop();
  }
});
