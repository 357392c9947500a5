// The setup check in headless Chromium against `plorin --headless` started with a PATH of
// stand-ins only: `node` and a signed-in `codex` present, tmux, Python and Claude Code missing,
// and an `apt-get` that records how it was called and answers like a dry run. The dialog opens by
// itself once per window session, streams the dry run of an install and re-checks; an installed
// Claude Code that is not signed in cannot answer, and the check says how to sign in.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/setup_check.test.mjs
//   PLORIN_SHOTS=/tmp/shots also saves a screenshot of each state.

import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { CHROMIUM_ARGS, CHROMIUM_PATH, chromium, sharedSession, shellReady, watchProblems } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;

let bin;
let savedPath;
const tool = (name, body) => {
  const file = path.join(bin, name);
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
};
const session = sharedSession({
  setUp() {
    bin = mkdtempSync(path.join(os.tmpdir(), 'plorin-setup-bin-'));
    tool('node', 'echo v20.19.0');
    // `codex login status` answers as the Codex CLI does when signed in
    tool('codex', `[ "$1 $2" = "login status" ] && echo 'Logged in using ChatGPT' >&2
exit 0`);
    tool(
      'apt-get',
      `echo "$@" >> "${path.join(bin, 'apt-get.calls')}"
echo "NOTE: This is only a simulation!"
echo "Inst tmux (3.3a-3 Debian:12/stable [amd64])"
echo "Conf tmux (3.3a-3 Debian:12/stable [amd64])"
echo "W: stand-in warning" >&2`,
    );
    savedPath = process.env.PATH;
    process.env.PATH = bin;
  },
  tearDown() {
    process.env.PATH = savedPath;
    if (bin) rmSync(bin, { recursive: true, force: true });
  },
});

async function shoot(locator, name) {
  if (shots) await locator.screenshot({ path: path.join(shots, `setup-${name}.png`) });
}

test('the setup check opens by itself, streams the dry run of an install and re-checks', async () => {
  // A browser of this test's own: the shared one marks every page as already checked.
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS });
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.app.origin });
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);

    const dialog = page.getByRole('dialog', { name: 'Setup readiness' });
    await dialog.waitFor(WAIT);
    await dialog.getByTestId('setup-summary').waitFor(WAIT);
    assert.equal(await dialog.getByTestId('setup-summary').textContent(), '2 required items missing — install them below and re-check.');
    assert.match(await dialog.getByTestId('setup-count').textContent(), /^[23]\/6 ready$/);
    const row = (label) => dialog.getByRole('region', { name: label });
    const mark = async (label) => row(label).locator('.setup-mark').textContent();
    assert.equal(await mark('Terminal engine (tmux)'), '✗');
    assert.equal(await mark('Claude Code (your agent)'), '✗');
    assert.equal(await mark('Memory tools runtime (node)'), '✓');
    assert.equal(await mark('Codex (optional agent)'), '✓');
    assert.equal(await mark('AI brain runtime (Python 3)'), '!');
    await row('Memory tools runtime (node)').getByText(`found at ${path.join(bin, 'node')}`).waitFor(WAIT);
    await row('Claude Code (your agent)').getByRole('link', { name: 'docs ↗' }).waitFor(WAIT);
    assert.equal(await row('Claude Code (your agent)').getByRole('button').count(), 0, 'claude has no installer');
    await dialog.getByText(/^Plorin brings your own Claude Code \/ Codex — we never ship the LLM\. The commands install Debian packages/).waitFor(WAIT);

    const tmux = row('Terminal engine (tmux)');
    await tmux.getByText('sudo apt-get install -y tmux').waitFor(WAIT);
    await tmux.getByRole('button', { name: 'copy' }).click();
    await tmux.getByRole('button', { name: 'copied ✓' }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'sudo apt-get install -y tmux');
    await tmux.getByRole('button', { name: 'copy' }).waitFor(WAIT);
    await shoot(dialog, 'missing');

    // ---- the dry run, streamed; its end re-checks and the output stays readable ----
    await tmux.getByRole('button', { name: '⤓ Dry run + command' }).click();
    const log = dialog.getByTestId('setup-log');
    await log.getByText(/Plorin does not run installers as root/).waitFor(WAIT);
    const lines = (await log.textContent()).split('\n');
    assert.equal(lines[0], '$ sudo apt-get install -y tmux');
    assert.ok(lines.includes('Inst tmux (3.3a-3 Debian:12/stable [amd64])'), lines.join('\n'));
    assert.ok(lines.includes('W: stand-in warning'), lines.join('\n'));
    assert.equal(lines.at(-1), 'Plorin does not run installers as root: run `sudo apt-get install -y tmux` in a terminal, then ↻ Re-check.');
    await tmux.getByRole('button', { name: '⤓ Dry run + command' }).waitFor(WAIT);
    assert.equal(readFileSync(path.join(bin, 'apt-get.calls'), 'utf8'), '--simulate install tmux\n');
    await shoot(dialog, 'dry-run');

    // ---- the user installs tmux; the re-check turns the row green ----
    tool('tmux', 'exit 0');
    await dialog.getByRole('button', { name: '↻ Re-check' }).click();
    await dialog.getByTestId('setup-summary').getByText('1 required item missing — install it below and re-check.').waitFor(WAIT);
    assert.equal(await mark('Terminal engine (tmux)'), '✓');
    assert.equal(await row('Terminal engine (tmux)').getByRole('button', { name: '⤓ Dry run + command' }).count(), 0);
    await shoot(dialog, 'rechecked');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    // the first start's welcome card waited beneath it
    await page.getByRole('button', { name: 'Just look around' }).click();

    // once per window session: a reload does not open it again, the top bar button does
    await page.reload();
    await page.getByRole('button', { name: /🪵 Logs/ }).waitFor(WAIT);
    await page.waitForTimeout(500);
    assert.equal(await dialog.count(), 0);
    await page.getByRole('button', { name: '🩺 Setup' }).click();
    await dialog.getByTestId('setup-summary').waitFor(WAIT);
    await page.mouse.click(5, 890);
    await dialog.waitFor({ state: 'detached', ...WAIT });
    assert.ok(!existsSync(path.join(bin, 'sudo')));
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});

// The install itself, in the terminal the dialog shows: a sudo stand-in asks for the password on
// it, as the real one does, and installs (a stand-in tmux) only for the right one; the row turns
// green only when the re-check finds the tool.
test('"Install in a terminal" runs the command where the user types their password; only the re-check says installed', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    if (existsSync(path.join(bin, 'tmux'))) unlinkSync(path.join(bin, 'tmux'));
    const calls = path.join(bin, 'sudo.calls');
    tool(
      'sudo',
      `printf '[sudo] password for me: '
IFS= read -r typed
printf '%s\\n' "$*" >> '${calls}'
if [ "$typed" = 'right password' ]; then
  printf '#!/bin/sh\\nexit 0\\n' > '${path.join(bin, 'tmux')}'
  /bin/chmod 755 '${path.join(bin, 'tmux')}'
  echo 'Setting up tmux (3.3a-3) ...'
else
  echo 'Sorry, try again.'
  exit 1
fi`,
    );
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    await page.getByRole('button', { name: '🩺 Setup' }).click();
    const dialog = page.getByRole('dialog', { name: 'Setup readiness' });
    const tmux = dialog.getByRole('region', { name: 'Terminal engine (tmux)' });
    const terminal = tmux.getByTestId('install-terminal');

    for (const [password, said, mark] of [
      ['wrong password', /nothing was installed/, '✗'],
      ['right password', /^✓ Installed: the re-check finds Terminal engine \(tmux\)\.$/, '✓'],
    ]) {
      await tmux.getByRole('button', { name: '▶ Install in a terminal' }).click();
      await tmux.getByRole('status').getByText(/type your password in the terminal/).waitFor(WAIT);
      await terminal.getByText('[sudo] password for me:').waitFor(WAIT);
      await shoot(dialog, `pane-${mark === '✓' ? 'right' : 'wrong'}`);
      await terminal.click();
      await page.keyboard.type(password);
      await page.keyboard.press('Enter');
      await tmux.getByRole('status').getByText(said).waitFor(WAIT);
      assert.equal(await tmux.locator('.setup-mark').textContent(), mark);
    }
    assert.deepEqual(readFileSync(calls, 'utf8').trim().split('\n'), ['apt-get install -y tmux', 'apt-get install -y tmux']);
    // the password went to sudo alone: not into the program's log
    assert.ok(!session.app.output().includes('right password'));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// Claude Code found but not signed in: `claude auth status` says so (its JSON, exit 1) and the row
// cannot answer; once it says signed in, the re-check turns the row ✓. A stand-in that records
// every call shows the check asked only the status command, never a prompt.
test('an installed Claude Code that is not signed in cannot answer; signed in, the re-check says ✓', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const signedIn = path.join(bin, 'claude.signed-in');
  const calls = path.join(bin, 'claude.calls');
  try {
    tool('tmux', 'exit 0');
    tool(
      'claude',
      `printf '%s\\n' "$*" >> '${calls}'
if [ "$1 $2" = "auth status" ]; then
  if [ -f '${signedIn}' ]; then echo '{"loggedIn": true, "authMethod": "claude.ai"}'; exit 0; fi
  echo '{"loggedIn": false, "authMethod": "none"}'
  exit 1
fi
echo 'Not logged in · Please run /login'
exit 1`,
    );
    const page = await context.newPage();
    const problems = watchProblems(page);
    await page.goto(session.app.url);
    await shellReady(page);
    await page.getByRole('button', { name: '🩺 Setup' }).click();
    const dialog = page.getByRole('dialog', { name: 'Setup readiness' });
    const claude = dialog.getByRole('region', { name: 'Claude Code (your agent)' });
    await dialog.getByTestId('setup-summary').getByText("1 required item can't answer yet — sign in below and re-check.").waitFor(WAIT);
    assert.equal(await claude.locator('.setup-mark').textContent(), '✗');
    await claude.getByText(`found at ${path.join(bin, 'claude')}`).waitFor(WAIT);
    assert.equal(await claude.getByTestId('setup-signin').textContent(), '✗ Not signed in: it cannot answer yet.');
    await claude
      .getByText('Claude Code is installed but not signed in, so it cannot answer: run `claude` in a pane and sign in (/login), or set ANTHROPIC_API_KEY; then ↻ Re-check.')
      .waitFor(WAIT);
    const codex = dialog.getByRole('region', { name: 'Codex (optional agent)' });
    assert.equal(await codex.getByTestId('setup-signin').textContent(), '✓ Signed in: it can answer (its own status command says so).');
    await shoot(dialog, 'signed-out');

    // ---- the user signs in; the re-check finds it can answer ----
    writeFileSync(signedIn, '');
    await dialog.getByRole('button', { name: '↻ Re-check' }).click();
    await dialog.getByTestId('setup-summary').getByText('Core requirements are in place. Anything below with ! is optional polish.').waitFor(WAIT);
    assert.equal(await claude.locator('.setup-mark').textContent(), '✓');
    assert.equal(await claude.getByTestId('setup-signin').textContent(), '✓ Signed in: it can answer (its own status command says so).');
    assert.equal(await claude.locator('.setup-hint').count(), 0);
    await shoot(dialog, 'signed-in');
    // only the status command was run: no prompt, so no model tokens
    assert.deepEqual([...new Set(readFileSync(calls, 'utf8').trim().split('\n'))], ['auth status']);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    for (const f of [path.join(bin, 'claude'), signedIn, calls]) rmSync(f, { force: true });
  }
});
