// The agent session screens in headless Chromium against `plorin --headless`: a fake Claude
// session writes its transcript under the temporary HOME and its hook line into the session
// feed; the page then opens that pane's summary and conversation log and the Session Flow.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test ../tests/e2e/agent_screens.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots saves screenshots of the three screens.

import assert from 'node:assert/strict';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { invokeCommand, sharedSession, shellReady, showWorkspace, until, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

// the panes' tmux server is this file's own, ended after the last test
const session = sharedSession();

const card = {
  kind: 'recap',
  data: {
    headline: 'Login page fixed',
    tone: 'success',
    changed: [{ change: 'edited', what: 'session check', path: 'src/session.app.ts', lines: '+4 −1' }],
    next_step: 'try logging in',
    verify: { confirmed: ['unit tests pass'], unverified: [] },
  },
};

// A Claude Code transcript: one prompt, one reply that read and ran things and ended with a card.
function writeTranscript(home) {
  const dir = path.join(home, '.claude', 'projects', '-tmp-demo');
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, '7f0c3d1e-e2e.jsonl');
  const ts = new Date().toISOString();
  const usage = { input_tokens: 1200, output_tokens: 3400, cache_read_input_tokens: 2_000_000, cache_creation_input_tokens: 500 };
  const lines = [
    { type: 'user', timestamp: ts, message: { role: 'user', content: 'Fix the login <b>page</b>, please' } },
    {
      type: 'assistant',
      timestamp: ts,
      message: {
        role: 'assistant',
        usage,
        content: [
          { type: 'tool_use', id: 't1', name: 'Read', input: {} },
          { type: 'tool_use', id: 't2', name: 'Bash', input: {} },
          { type: 'tool_use', id: 't3', name: 'Bash', input: {} },
        ],
      },
    },
    { type: 'user', timestamp: ts, message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't1', content: 'ok' }] } },
    {
      type: 'assistant',
      timestamp: ts,
      message: {
        role: 'assistant',
        usage,
        content: [
          {
            type: 'text',
            text: `Fixed the check in \`src/session.app.ts:3\`. <img src=x onerror="window.__pwned=1">\n\n\`\`\`ts\nconst ok = true;\n\`\`\`\n<tv-summary>${JSON.stringify(card)}</tv-summary>`,
          },
        ],
      },
    },
  ];
  writeFileSync(file, lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  return file;
}

async function openWork(context) {
  const page = await context.newPage();
  const problems = watchProblems(page);
  await page.goto(session.app.url);
  await shellReady(page);
  await showWorkspace(page);
  const tile = page.locator('.terminal-pane.focused, .pane-tile.focused').first();
  await tile.waitFor(WAIT);
  return { page, problems, pane: await tile.getAttribute('data-pane-id') };
}

// Opens the pane's summary (button), closes it (key), opens its log (key) and the Session Flow.
async function checkScreens(page, pane) {
  // summary: the toolbar button
  await page.getByRole('button', { name: /✨ Summary/ }).first().click();
  const summary = page.getByRole('dialog', { name: '✨ Session summary' });
  await summary.getByText('Login page fixed').waitFor(WAIT);
  const text = await summary.textContent();
  // both reply lines follow the last prompt (a tool result is not one): the turn is the session
  const rows = (await summary.locator('.usage-row').allTextContents()).map((r) => r.replace(/\s+/g, ' ').trim());
  assert.deepEqual(rows, ['this turn ↑ 6.8k ↓ 2.4k', 'session total ↑ 6.8k ↓ 2.4k ⛁ 4.0M']);
  assert.match(text, /tokens — not a \$ bill/);
  assert.match(text, /unit tests pass/);
  if (shots) await page.screenshot({ path: path.join(shots, 'summary.png') });
  // ⌘I (Ctrl+Shift+I here) closes it again
  await page.keyboard.press('Control+Shift+I');
  await summary.waitFor({ state: 'detached', ...WAIT });

  // log: the keyboard
  await page.keyboard.press('Control+Shift+L');
  const log = page.getByRole('dialog', { name: '💬 Conversation log' });
  await log.getByText('Fixed the check in').waitFor(WAIT);
  const head = await log.locator('.log-head-meta').textContent();
  assert.equal(head.replace(/\s+/g, ' ').trim(), `· pane ${pane.slice(-4)} · Claude · 2 turns`);
  const body = await log.textContent();
  assert.match(body, /🧑 You/);
  assert.match(body, /Fix the login <b>page<\/b>, please/); // the prompt is text, not markup
  assert.match(body, /✦ Login page fixed/);
  assert.match(body, /🔧 Read · Bash ×2/);
  assert.match(body, /Today/);
  assert.equal(await log.locator('img').count(), 0);
  assert.equal(await log.locator('pre .code-copy').count(), 1);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // the inline file location asks the back end to open it; no editor here, so the jump fails
  await log.locator('p code', { hasText: 'src/session.app.ts:3' }).click();
  // the note goes after a moment: its text is what is waited for, not read after it
  await log.getByRole('status').filter({ hasText: /^(opened src\/session.app\.ts:3|jump unavailable: .+; copied)$/ }).waitFor(WAIT);
  if (shots) await page.screenshot({ path: path.join(shots, 'log.png') });
  await page.keyboard.press('Escape');
  await log.waitFor({ state: 'detached', ...WAIT });

  // the Session Flow shows the pane's card
  await page.getByRole('button', { name: '🧭 Flow' }).click();
  const flow = page.getByRole('dialog', { name: '🧭 Session Flow' });
  const column = flow.getByRole('region', { name: pane });
  await column.getByText('Login page fixed').waitFor(WAIT);
  assert.match(await column.textContent(), new RegExp(`${pane.slice(-4).toUpperCase()}\\s*Claude\\s*1 step`));
  if (shots) await page.screenshot({ path: path.join(shots, 'flow.png') });
  await page.keyboard.press('Escape');
}

test("a Claude pane's summary, conversation log and Session Flow", async (t) => {
  for (const cmd of ['read_transcript', 'read_inline_summary', 'session_usage']) {
    const probe = await invokeCommand(session.app, cmd, { transcriptPath: '' });
    if (typeof probe.err === 'string' && /not implemented/.test(probe.err)) {
      t.skip(`the back end does not serve ${cmd} yet (${probe.err})`);
      return;
    }
  }
  const transcript = writeTranscript(session.app.home);
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems, pane } = await openWork(context);

    // The agent's Stop hook line registers the transcript for the pane; the feed may still be
    // connecting, so the line is appended again, every two seconds, until the page has seen it:
    // its toast, which goes after a few seconds, or the unread mark it leaves on the alerts
    // button, which stays (one toast per pane).
    mkdirSync(session.app.appDir, { recursive: true });
    const toast = page.getByRole('status').filter({ hasText: '✅ Agent finished' });
    const seen = async () => (await toast.count()) > 0 || (await page.locator('.notif-button.has-unread').count()) > 0;
    let looks = 0;
    await until(async () => {
      if (await seen()) return true;
      if (looks++ % 10 === 0) {
        const line = { pane, ts: Math.floor(Date.now() / 1000), session_id: 'e2e', transcript_path: transcript, cwd: session.app.home, hook_event_name: 'Stop' };
        appendFileSync(path.join(session.app.appDir, 'session-events.jsonl'), JSON.stringify(line) + '\n');
      }
      return false;
    }, "the page to take the pane's hook record");

    await checkScreens(page, pane);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("the same screens with the pane's hook record delivered on a stubbed event stream", async (t) => {
  const probe = await invokeCommand(session.app, 'read_transcript', { transcriptPath: '' });
  if (typeof probe.err === 'string' && /not implemented/.test(probe.err)) {
    t.skip(`the back end does not serve read_transcript yet (${probe.err})`);
    return;
  }
  const transcript = writeTranscript(session.app.home);
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    // The event stream is answered in the session.browser with the normalised Stop record of the pane's
    // agent; every command still goes to the real back end, which reads the real transcript.
    let release;
    const paneKnown = new Promise((resolve) => {
      release = resolve;
    });
    await context.route(/\/ipc\/events\?/, async (route) => {
      const pane = await paneKnown;
      const record = JSON.stringify({ cwd: session.app.home, event: 'Stop', pane, tool: '', tpath: transcript, ts: Math.floor(Date.now() / 1000) });
      await route.fulfill({
        status: 200,
        headers: { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' },
        body: `retry: 3600000\nevent: session-hook\ndata: ${JSON.stringify(record)}\n\n`,
      });
    });
    const { page, problems, pane } = await openWork(context);
    release(pane);
    await page.getByRole('status').filter({ hasText: '✅ Agent finished' }).waitFor(WAIT);
    await checkScreens(page, pane);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a pane with no agent transcript says so in the summary and the log', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems } = await openWork(context);
    await page.keyboard.press('Control+Shift+I');
    const summary = page.getByRole('dialog', { name: '✨ Session summary' });
    await summary.getByText('No summary yet — give this session a turn first.').waitFor(WAIT);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: /💬 Log/ }).first().click();
    const log = page.getByRole('dialog', { name: '💬 Conversation log' });
    await log.getByText('no Claude transcript for this pane yet').waitFor(WAIT);
    if (shots) await page.screenshot({ path: path.join(shots, 'log-empty.png') });
    await page.keyboard.press('Escape');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('My phrases saves an entry and restores it from the start-up backup after storage is cleared; the phrasebook opens', async (t) => {
  const probe = await invokeCommand(session.app, 'user_backup_latest');
  if (typeof probe.err === 'string' && /not implemented/.test(probe.err)) {
    t.skip(`the back end does not serve user_backup_latest yet (${probe.err})`);
    return;
  }
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const { page, problems } = await openWork(context);
    await page.keyboard.press('Control+Shift+O');
    const book = page.getByRole('dialog', { name: '📝 My phrases' });
    await book.getByPlaceholder('한국어 (Korean)').fill('회의를 미뤄도 될까요?');
    await book.getByPlaceholder('My English draft').fill('Can we push back the meeting?');
    await book.getByRole('button', { name: '+ Save' }).click();
    await book.locator('.phrase-row').getByText('Can we push back the meeting?').waitFor(WAIT);
    // the next start writes the backup; then the window's storage is lost
    await page.reload();
    await page.getByRole('button', { name: /🪵 Logs/ }).waitFor(WAIT);
    await until(async () => (await invokeCommand(session.app, 'user_backup_latest')).err === undefined, 'the start-up backup');
    await page.evaluate(() => localStorage.removeItem('tv.myPhrases.v1'));
    await page.keyboard.press('Control+Shift+O');
    await book.getByRole('button', { name: '⤓ Restore backup' }).click();
    await book.getByText(/^restored: \+1 phrases, \+0 terms \(from \d{4}-/).waitFor(WAIT);
    await book.locator('.phrase-row').getByText('Can we push back the meeting?').waitFor(WAIT);
    if (shots) await page.screenshot({ path: path.join(shots, 'phrases.png') });
    await page.keyboard.press('Escape');
    await book.waitFor({ state: 'detached', ...WAIT });

    // the phrasebook (⌘⇧P, Ctrl+Shift+H here): Escape clears the search first, then closes
    await page.keyboard.press('Control+Shift+H');
    const pb = page.getByRole('dialog', { name: '🗣 AI pairing — backend' });
    await pb.getByRole('button', { name: /▸ Scenarios/ }).click();
    await pb.getByRole('button', { name: /Debug a failing service/ }).click();
    await pb.getByText('HOW TO RECOGNIZE THIS').waitFor(WAIT);
    if (shots) await page.screenshot({ path: path.join(shots, 'phrasebook.png') });
    await pb.getByPlaceholder('Search everything…').fill('hypothesis');
    await pb.getByText(/My hypothesis is/).waitFor(WAIT);
    await page.keyboard.press('Escape');
    assert.equal(await pb.getByPlaceholder('Search everything…').inputValue(), '');
    await page.keyboard.press('Escape');
    await pb.waitFor({ state: 'detached', ...WAIT });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
