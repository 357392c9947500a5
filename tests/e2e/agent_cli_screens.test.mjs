// The agent session screens for Codex and Antigravity panes, end to end: headless Chromium
// against `plorin --headless` on a temporary HOME and a private tmux server. Stand-ins for
// `codex` and `agy` (tests/fixtures/agents/fake-agent-cli.mjs, installed in ~/.local/bin, which
// the panes' PATH and the back end's program lookup both search) are
// started by typing their names in a pane; they write their transcripts in the real programs'
// formats and places, and the Codex one keeps its rollout open, so the back end's own process
// inspection, transcript readers and card generation are what the summary, the conversation log
// and the Session Flow show.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/agent_cli_screens.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves screenshots of the screens.

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fakeAgentFile, installFakeAgent, jsonLines, sharedSession, shellReady, showWorkspace, typeInto, waitForPrompt, waitForScreen, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

// the stand-in agents end with their panes' tmux server
const session = sharedSession();

// Puts the stand-in under the agent's name in ~/.local/bin, with what it will answer, and starts
// its record of calls afresh. The back end finds the same file for its one-shot runs by its own
// lookup.
function installAgent(name, config) {
  installFakeAgent(session.app.home, name, config);
  rmSync(fakeAgentFile(session.app.home, `${name}.calls.jsonl`), { force: true });
}

const agentCalls = (name) => jsonLines(fakeAgentFile(session.app.home, `${name}.calls.jsonl`));

function filesNamed(dir, test) {
  const out = [];
  const walk = (d) => {
    let entries = [];
    try {
      entries = readdirSync(d, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (test(e.name)) out.push(p);
    }
  };
  walk(dir);
  return out.sort();
}

async function openWork(context) {
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  await showWorkspace(page);
  const tile = page.locator('.terminal-pane.focused').first();
  await tile.waitFor(WAIT);
  const pane = await tile.getAttribute('data-pane-id');
  await waitForPrompt(page, pane);
  return { page, problems, pane };
}

const storedStatus = async (page, id) =>
  JSON.parse((await page.evaluate((pane) => localStorage.getItem(`veskel.sessionStatus.${pane}`), id)) ?? 'null');

const flat = (s) => s.replace(/\s+/g, ' ').trim();

const block = (card) => `<tv-summary>${JSON.stringify(card)}</tv-summary>`;

const codexPlan = {
  kind: 'plan',
  data: {
    title: 'Fixing the login check',
    phase: 'working',
    steps: [
      { name: 'find the failing check', status: 'done' },
      { name: 'patch the session test', status: 'now' },
    ],
  },
};
const codexRecap = {
  kind: 'recap',
  data: {
    headline: 'Login check repaired',
    tone: 'success',
    changed: [{ change: 'edited', what: 'expiry comparison', path: 'src/session.ts' }],
    next_step: 'log in once by hand',
    verify: { confirmed: ['npm test passes'], unverified: ['Safari not tried'] },
  },
};

test('a Codex pane: its held-open rollout feeds the summary, the conversation log and the Session Flow', async () => {
  installAgent('codex', {
    replies: [
      [
        { tool: 'shell', args: { command: ['bash', '-lc', 'rg -n expires src'] } },
        { say: `The expiry check compares seconds with milliseconds.\n${block(codexPlan)}` },
      ],
      [
        { tool: 'shell', args: { command: ['npm', 'test'] } },
        { patch: '*** Begin Patch\n*** Update File: src/session.ts\n*** End Patch' },
        { say: 'Patched `src/session.ts` so both sides are milliseconds.' },
        { say: `All 12 tests pass now.\n${block(codexRecap)}` },
      ],
    ],
  });
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems, pane } = await openWork(context);
    await typeInto(page, pane, 'codex');
    await waitForScreen(page, pane, /OpenAI Codex/);
    const started = await storedStatus(page, pane);
    assert.equal(started?.provider, 'codex');
    assert.equal(typeof started.agentStartedAt, 'number');

    // A rollout no pane holds open, newer than the pane's and started nearer its start time:
    // picking the newest, or the best start-time match, would show this one.
    const decoyDir = path.join(session.app.home, '.codex', 'sessions', '2099', '01', '01');
    mkdirSync(decoyDir, { recursive: true });
    const decoyAt = new Date(started.agentStartedAt - 500).toISOString();
    writeFileSync(
      path.join(decoyDir, 'rollout-2099-01-01T00-00-00-decoy.jsonl'),
      [
        { timestamp: decoyAt, type: 'session_meta', payload: { id: 'decoy', timestamp: decoyAt, cwd: session.app.home } },
        { timestamp: decoyAt, type: 'event_msg', payload: { type: 'user_message', message: 'decoy prompt' } },
        { timestamp: decoyAt, type: 'event_msg', payload: { type: 'agent_message', message: `Decoy reply ${block({ kind: 'note', data: { title: 'Decoy session' } })}` } },
      ]
        .map((l) => JSON.stringify(l))
        .join('\n') + '\n',
    );

    await typeInto(page, pane, 'Why does login fail after an hour?');
    await waitForScreen(page, pane, /seconds with milliseconds/);
    await typeInto(page, pane, 'Fix it and run the tests');
    await waitForScreen(page, pane, /All 12 tests pass now/);

    const [rollout] = filesNamed(path.join(session.app.home, '.codex', 'sessions'), (n) => n.startsWith('rollout-') && !n.includes('decoy'));
    assert.ok(rollout, 'the stand-in wrote its rollout');

    // summary: the toolbar button
    await page.getByRole('button', { name: /✨ Summary/ }).first().click();
    const summary = page.getByRole('dialog', { name: '✨ Session summary' });
    await summary.getByText('Login check repaired').waitFor(WAIT);
    const text = flat(await summary.textContent());
    assert.match(text, /expiry comparison/);
    assert.match(text, /src\/session\.ts/);
    assert.match(text, /log in once by hand/);
    assert.match(text, /✓ npm test passes/);
    assert.match(text, /\? Safari not tried/);
    assert.doesNotMatch(text, /Decoy/);
    // Codex reports no token usage to these screens
    assert.equal(await summary.locator('.usage-row').count(), 0);
    if (shots) await page.screenshot({ path: path.join(shots, 'codex-summary.png') });
    // the pane is now known by the rollout its process holds open
    assert.equal((await storedStatus(page, pane)).tpath, realpathSync(rollout));
    await page.keyboard.press('Control+Shift+I');
    await summary.waitFor({ state: 'detached', ...WAIT });

    // log: the keyboard
    await page.keyboard.press('Control+Shift+L');
    const log = page.getByRole('dialog', { name: '💬 Conversation log' });
    await log.getByText('All 12 tests pass now.').waitFor(WAIT);
    assert.equal(flat(await log.locator('.log-head-meta').textContent()), `· pane ${pane.slice(-4)} · Codex · 4 turns`);
    const speakers = await log.locator('.log-msg .speaker').allTextContents();
    assert.deepEqual(speakers, ['🧑 You', '✨ Codex', '🧑 You', '✨ Codex']);
    const msgs = (await log.locator('.log-msg').allInnerTexts()).map(flat);
    assert.match(msgs[0], /Why does login fail after an hour\?/);
    assert.match(msgs[1], /✦ Fixing the login check/);
    assert.match(msgs[1], /🔧 shell$/);
    assert.match(msgs[3], /Patched src\/session\.ts so both sides are milliseconds\. All 12 tests pass now\./);
    assert.match(msgs[3], /✦ Login check repaired/);
    assert.match(msgs[3], /🔧 shell · apply_patch$/);
    const body = await log.textContent();
    // the card is drawn as its headline, not shown as the block's raw JSON
    assert.doesNotMatch(body, /tv-summary|"kind"/);
    assert.doesNotMatch(body, /environment_context|Decoy/);
    assert.match(body, /Today/);
    if (shots) await page.screenshot({ path: path.join(shots, 'codex-log.png') });
    await page.keyboard.press('Escape');
    await log.waitFor({ state: 'detached', ...WAIT });

    // the Session Flow: both cards of the pane, in order
    await page.getByRole('button', { name: '🧭 Flow' }).click();
    const flow = page.getByRole('dialog', { name: '🧭 Session Flow' });
    const column = flow.getByRole('region', { name: pane });
    await column.getByText('Login check repaired').waitFor(WAIT);
    assert.match(flat(await column.locator('.flow-head').textContent()), new RegExp(`^${pane.slice(-4).toUpperCase()} Codex 2 steps$`));
    const cards = (await column.locator('.flow-cards > li').allInnerTexts()).map(flat);
    assert.equal(cards.length, 2);
    assert.match(cards[0], /^1 Fixing the login check/);
    assert.match(cards[1], /^2 ✅ Login check repaired/);
    assert.equal(
      await column.locator('.flow-dot').evaluate((e) => getComputedStyle(e).backgroundColor),
      'rgb(16, 163, 127)',
    );
    if (shots) await page.screenshot({ path: path.join(shots, 'codex-flow.png') });
    await page.keyboard.press('Escape');
    await flow.waitFor({ state: 'detached', ...WAIT });

    // the card came from the agent's own block: no one-shot run was needed
    assert.deepEqual(agentCalls('codex').filter((c) => c.args?.[0] === 'exec'), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

const agyQuestion = {
  kind: 'question',
  data: {
    question: 'Which login provider should stay?',
    urgency: 'blocking',
    context: 'Two providers are configured',
    options: [
      { label: 'Keep GitHub', pros: ['already used by the team'], recommended: true },
      { label: 'Keep Google', cons: ['needs a new client id'] },
    ],
  },
};

test('an Antigravity pane: its transcript feeds the summary, the conversation log and the Session Flow', async () => {
  installAgent('agy', {
    replies: [[{ tools: ['view_file', 'grep_search', 'view_file'] }, { say: `Both providers are wired in \`src/auth.ts\`.\n${block(agyQuestion)}` }]],
  });
  // An older conversation, written last so it is the newest file: only the pane's start time
  // tells the two apart.
  const old = path.join(session.app.home, '.gemini', 'antigravity-cli', 'brain', 'old-conversation', '.system_generated', 'logs');
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems, pane } = await openWork(context);
    await typeInto(page, pane, 'agy');
    await waitForScreen(page, pane, /Antigravity CLI/);
    assert.equal((await storedStatus(page, pane))?.provider, 'antigravity');
    await typeInto(page, pane, 'Which login providers do we have?');
    await waitForScreen(page, pane, /Both providers are wired/);
    mkdirSync(old, { recursive: true });
    const yesterday = new Date(Date.now() - 86_400_000).toISOString();
    writeFileSync(
      path.join(old, 'transcript.jsonl'),
      [
        { type: 'USER_INPUT', content: 'an old question', created_at: yesterday },
        { type: 'PLANNER_RESPONSE', content: `Old answer ${block({ kind: 'note', data: { title: 'Old conversation' } })}`, created_at: yesterday },
      ]
        .map((l) => JSON.stringify(l))
        .join('\n') + '\n',
    );

    // summary: the keyboard
    await page.keyboard.press('Control+Shift+I');
    const summary = page.getByRole('dialog', { name: '✨ Session summary' });
    await summary.getByText('Which login provider should stay?').waitFor(WAIT);
    const text = flat(await summary.textContent());
    assert.match(text, /Needs you/);
    assert.match(text, /Keep GitHub/);
    assert.match(text, /Recommended/);
    assert.match(text, /needs a new client id/);
    assert.doesNotMatch(text, /Old conversation/);
    if (shots) await page.screenshot({ path: path.join(shots, 'agy-summary.png') });
    await page.keyboard.press('Escape');
    await summary.waitFor({ state: 'detached', ...WAIT });

    // log: the toolbar button
    await page.getByRole('button', { name: /💬 Log/ }).first().click();
    const log = page.getByRole('dialog', { name: '💬 Conversation log' });
    await log.getByText(/Both providers are wired in/).waitFor(WAIT);
    // the tool calls and the reply are two lines of the transcript, so two messages
    assert.equal(flat(await log.locator('.log-head-meta').textContent()), `· pane ${pane.slice(-4)} · Antigravity · 3 turns`);
    const msgs = (await log.locator('.log-msg').allInnerTexts()).map(flat);
    assert.match(msgs[0], /^🧑 You.*Which login providers do we have\?/);
    assert.match(msgs[1], /^✨ Antigravity.*🔧 view_file ×2 · grep_search$/);
    assert.match(msgs[2], /✦ Which login provider should stay\?/);
    assert.match(msgs[2], /★ Keep GitHub • Keep Google/);
    const body = await log.textContent();
    assert.doesNotMatch(body, /tv-summary|"kind"|Old answer/);
    if (shots) await page.screenshot({ path: path.join(shots, 'agy-log.png') });
    await page.keyboard.press('Escape');
    await log.waitFor({ state: 'detached', ...WAIT });

    // the Session Flow
    await page.getByRole('button', { name: '🧭 Flow' }).click();
    const flow = page.getByRole('dialog', { name: '🧭 Session Flow' });
    const column = flow.getByRole('region', { name: pane });
    await column.getByText('Which login provider should stay?').waitFor(WAIT);
    assert.match(flat(await column.locator('.flow-head').textContent()), new RegExp(`^${pane.slice(-4).toUpperCase()} Antigravity 1 step$`));
    assert.doesNotMatch(await column.textContent(), /Old conversation/);
    if (shots) await page.screenshot({ path: path.join(shots, 'agy-flow.png') });
    await page.keyboard.press('Escape');

    assert.deepEqual(agentCalls('agy').filter((c) => c.prompt !== undefined), []);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("replies without a summary block get a card from the agent's own one-shot run", async () => {
  installAgent('codex', {
    replies: [[{ tool: 'shell', args: { command: ['git', 'status'] } }, { say: 'The working tree is clean; nothing to commit.' }]],
    card: { kind: 'note', data: { title: 'Nothing to commit', tone: 'info', body: 'The working tree is clean.' } },
  });
  installAgent('agy', {
    replies: [[{ say: 'The build uses Vite 7 and writes to dist/.', tools: ['view_file'] }]],
    card: { kind: 'note', data: { title: 'Vite builds into dist', tone: 'success' } },
  });
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems, pane: codexPane } = await openWork(context);
    await typeInto(page, codexPane, 'codex');
    await waitForScreen(page, codexPane, /OpenAI Codex/);
    await typeInto(page, codexPane, 'Anything to commit?');
    await waitForScreen(page, codexPane, /nothing to commit/);

    await page.getByRole('button', { name: /✨ Summary/ }).first().click();
    const summary = page.getByRole('dialog', { name: '✨ Session summary' });
    await summary.getByText('Nothing to commit').waitFor(WAIT);
    assert.match(flat(await summary.textContent()), /The working tree is clean\./);
    if (shots) await page.screenshot({ path: path.join(shots, 'codex-generated-summary.png') });
    await page.keyboard.press('Escape');
    await summary.waitFor({ state: 'detached', ...WAIT });
    // one `codex exec` run, read-only, given the reply and the tools it used
    const runs = agentCalls('codex').filter((c) => c.args?.[0] === 'exec');
    assert.equal(runs.length, 1);
    assert.deepEqual(runs[0].args.slice(0, 7), ['exec', '--ephemeral', '--ignore-rules', '--skip-git-repo-check', '--sandbox', 'read-only', '-o']);
    const prompt = agentCalls('codex').find((c) => c.prompt !== undefined).prompt;
    assert.match(prompt, /PREVIOUS_CODEX_ASSISTANT_RESPONSE:\nThe working tree is clean; nothing to commit\.\n\nOBSERVED_TOOLS:\n\["shell"\]\n$/);

    // asked again: the card comes from the back end's cache, without another run
    await page.keyboard.press('Control+Shift+I');
    await summary.getByText('Nothing to commit').waitFor(WAIT);
    await page.keyboard.press('Escape');
    assert.equal(agentCalls('codex').filter((c) => c.args?.[0] === 'exec').length, 1);

    // an Antigravity pane beside it
    await page.getByRole('button', { name: /⇆ Split/ }).click();
    await page.waitForFunction(() => document.querySelectorAll('.terminal-pane[data-pane-id]').length === 2, null, WAIT);
    const agyPane = await page.locator('.terminal-pane.focused').first().getAttribute('data-pane-id');
    assert.notEqual(agyPane, codexPane);
    await waitForPrompt(page, agyPane);
    await typeInto(page, agyPane, 'agy');
    await waitForScreen(page, agyPane, /Antigravity CLI/);
    await typeInto(page, agyPane, 'How is the front end built?');
    await waitForScreen(page, agyPane, /writes to dist/);
    await page.getByRole('button', { name: /✨ Summary/ }).first().click();
    await summary.getByText('Vite builds into dist').waitFor(WAIT);
    assert.match(flat(await summary.textContent()), new RegExp(`· ${agyPane.slice(-4)}`));
    if (shots) await page.screenshot({ path: path.join(shots, 'agy-generated-summary.png') });
    await page.keyboard.press('Escape');
    const agyRuns = agentCalls('agy').filter((c) => c.prompt !== undefined);
    assert.equal(agyRuns.length, 1);
    assert.match(agyRuns[0].prompt, /PREVIOUS_ANTIGRAVITY_ASSISTANT_RESPONSE:\nThe build uses Vite 7 and writes to dist\/\.\n\nOBSERVED_TOOLS:\n\["view_file"\]\n$/);
    assert.deepEqual(
      agentCalls('agy').filter((c) => c.args?.includes('-p')).map((c) => c.args.slice(0, 4)),
      [['--sandbox', '--print-timeout', '90s', '-p']],
    );

    // the flow shows both panes with their own providers; neither reply carried a card
    await page.getByRole('button', { name: '🧭 Flow' }).click();
    const flow = page.getByRole('dialog', { name: '🧭 Session Flow' });
    await flow.getByRole('region', { name: agyPane }).waitFor(WAIT);
    const heads = (await flow.locator('.flow-head').allTextContents()).map(flat);
    assert.deepEqual(heads, [`${codexPane.slice(-4).toUpperCase()} Codex 0 steps`, `${agyPane.slice(-4).toUpperCase()} Antigravity 0 steps`]);
    await page.keyboard.press('Escape');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("a resumed Codex session: the rollout the pane holds open counts whole, its earlier turns and card included", async () => {
  installAgent('codex', {
    replies: [[{ say: 'unused' }]],
    card: { kind: 'note', data: { title: 'Generated card' } },
  });
  // yesterday's session, which `codex resume` goes on writing to
  const at = (min) => new Date(Date.now() - 86_400_000 + min * 60_000).toISOString();
  const dir = path.join(session.app.home, '.codex', 'sessions', '2026', '01', '02');
  mkdirSync(dir, { recursive: true });
  const id = '0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001';
  const rollout = path.join(dir, `rollout-2026-01-02T09-00-00-${id}.jsonl`);
  const card = { kind: 'recap', data: { headline: 'Checkout flow merged', tone: 'success', changed: [] } };
  writeFileSync(
    rollout,
    [
      { timestamp: at(0), type: 'session_meta', payload: { id, timestamp: at(0), cwd: session.app.home, originator: 'codex_cli_rs', cli_version: '0.46.0' } },
      { timestamp: at(1), type: 'event_msg', payload: { type: 'user_message', message: 'Merge the checkout branch', images: [] } },
      { timestamp: at(2), type: 'response_item', payload: { type: 'function_call', name: 'shell', arguments: '{"command":["git","merge","checkout"]}', call_id: 'call_1' } },
      { timestamp: at(3), type: 'event_msg', payload: { type: 'agent_message', message: `Merged.\n${block(card)}` } },
    ]
      .map((l) => JSON.stringify(l))
      .join('\n') + '\n',
  );
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems, pane } = await openWork(context);
    await typeInto(page, pane, `codex resume ${id}`);
    await waitForScreen(page, pane, /OpenAI Codex/);
    assert.equal((await storedStatus(page, pane))?.provider, 'codex');

    await page.getByRole('button', { name: /✨ Summary/ }).first().click();
    const summary = page.getByRole('dialog', { name: '✨ Session summary' });
    await summary.getByText('Checkout flow merged').waitFor(WAIT);
    assert.equal((await storedStatus(page, pane)).tpath, realpathSync(rollout));
    await page.keyboard.press('Escape');
    await summary.waitFor({ state: 'detached', ...WAIT });
    // the agent's own card was there: nothing was generated in its place
    assert.deepEqual(agentCalls('codex').filter((c) => c.args?.[0] === 'exec'), []);

    await page.keyboard.press('Control+Shift+L');
    const log = page.getByRole('dialog', { name: '💬 Conversation log' });
    await log.getByText('Merge the checkout branch').waitFor(WAIT);
    assert.equal(flat(await log.locator('.log-head-meta').textContent()), `· pane ${pane.slice(-4)} · Codex · 2 turns`);
    assert.match(flat(await log.textContent()), /Yesterday/);
    await page.keyboard.press('Escape');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the first line typed in a fresh pane is read for an agent start', async () => {
  installAgent('codex', { replies: [[{ say: 'ok' }]] });
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, pane } = await openWork(context);
    await typeInto(page, pane, 'codex');
    await waitForScreen(page, pane, /OpenAI Codex/);
    assert.equal((await storedStatus(page, pane))?.provider, 'codex');
  } finally {
    await context.close();
  }
});

test("the pane status line's ✨ Summarize button opens the pane's summary", async () => {
  installAgent('codex', { replies: [[{ say: `Done.\n${block({ kind: 'note', data: { title: 'From the status line' } })}` }]] });
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, pane } = await openWork(context);
    await typeInto(page, pane, 'codex');
    await waitForScreen(page, pane, /OpenAI Codex/);
    await typeInto(page, pane, 'go');
    await waitForScreen(page, pane, /Done\./);
    // The button summarises with what the pane already knows: its rollout, which the polls
    // after "codex" was typed find.
    await page.waitForFunction((id) => JSON.parse(localStorage.getItem(`veskel.sessionStatus.${id}`) ?? '{}').tpath, pane, WAIT);
    await page.locator(`.terminal-pane[data-pane-id="${pane}"] .pane-status-line`).getByRole('button', { name: /✨/ }).click({ timeout: 5_000 });
    await page.getByRole('dialog', { name: '✨ Session summary' }).getByText('From the status line').waitFor(WAIT);
  } finally {
    await context.close();
  }
});
