// The launcher column never covers a control, and the top bar never hides a button: the work
// view, the startup view, an area page and the system pulse's sessions popup, at 1400 x 900 and
// at the window's minimum 800 x 500, in both languages, with the owner tools on (the fullest
// top bar).
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/layout.test.mjs   (from frontend/)
//   PLORIN_SHOTS=/tmp/shots also saves a screenshot of every view checked.

import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { sharedSession, shellReady, unlockOwnerTools } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const shots = process.env.PLORIN_SHOTS;
const session = sharedSession();

// Every visible control whose middle is not its own at the top of the page: what covers it.
// Controls under an open dialog's backdrop are the dialog's business, not the launchers'.
function coveredControls() {
  const found = [];
  const controls = document.querySelectorAll('button, input, select, textarea, a[href], [role="button"], [role="tab"]');
  for (const el of controls) {
    if (el.closest('.launchers')) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 2 || r.height < 2) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none') continue;
    const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
    const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
    if (r.bottom <= 0 || r.top >= innerHeight || r.right <= 0 || r.left >= innerWidth) continue;
    const top = document.elementFromPoint(x, y);
    if (top && top.closest('.launchers')) found.push((el.getAttribute('aria-label') || el.textContent || el.tagName).trim().slice(0, 40));
  }
  return found;
}

// Top-bar buttons that are cut off or pushed out of the window.
function hiddenTopBarButtons() {
  const bar = document.querySelector('header.top-bar');
  const out = [];
  for (const b of bar.querySelectorAll('button, select')) {
    const r = b.getBoundingClientRect();
    if (r.width === 0) continue;
    const inside = r.left >= 0 && r.right <= innerWidth + 0.5 && r.top >= 0 && r.bottom <= innerHeight;
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!inside || !top || !(b === top || b.contains(top))) out.push((b.textContent || b.getAttribute('aria-label')).trim().slice(0, 30));
  }
  return out;
}

// The view is looked at until it is clear, for up to ten seconds: a view still laying itself out
// (its data arriving, a panel sliding in) may cover a control for a moment on a slow machine,
// where a control the layout itself puts under the launchers stays covered.
async function check(page, where, problems) {
  let covered = [];
  let hidden = [];
  const end = Date.now() + 10_000;
  for (;;) {
    await page.waitForTimeout(300);
    covered = await page.evaluate(coveredControls);
    hidden = await page.evaluate(hiddenTopBarButtons);
    if ((covered.length === 0 && hidden.length === 0) || Date.now() > end) break;
  }
  if (covered.length) problems.push(`${where}: under the launchers: ${covered.join(' · ')}`);
  if (hidden.length) problems.push(`${where}: top bar hides: ${hidden.join(' · ')}`);
  if (shots) await page.screenshot({ path: path.join(shots, `${where.replace(/[^\w]+/g, '-')}.png`) });
}

for (const [width, height] of [
  [1400, 900],
  [800, 500],
]) {
  test(`at ${width} x ${height} the launchers cover no control and the top bar hides no button`, async () => {
    const context = await session.browser.newContext({ viewport: { width, height } });
    try {
      const page = await context.newPage();
      await page.goto(session.app.url);
      await shellReady(page);
      await unlockOwnerTools(page);
      const problems = [];
      for (const lang of ['en', 'ko']) {
        const size = `${width}x${height}-${lang}`;
        await page.locator('header.top-bar .nav-button').nth(3).click();
        await page.locator('.terminal-pane').first().waitFor(WAIT);
        await check(page, `${size} work view`, problems);

        // the system pulse's popup of sessions, opened from the status strip
        await page.locator('.pulse-strip').click();
        await page.locator('.pulse-panel').waitFor(WAIT);
        await check(page, `${size} sessions popup`, problems);
        await page.locator('.pulse-strip').click();

        await page.locator('header.top-bar .nav-button').nth(2).click();
        await page.locator('.sv-map-card').first().waitFor(WAIT);
        await check(page, `${size} startup view`, problems);

        await page.locator('.sv-map-card').first().click();
        await page.getByRole('region', { name: /Dedicated agent|전담 에이전트/ }).first().waitFor(WAIT);
        await check(page, `${size} area page`, problems);

        if (lang === 'en') {
          await page.locator('header.top-bar .lang-button').click();
          await page.locator('header.top-bar .lang-button', { hasText: 'KO' }).waitFor(WAIT);
        }
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}
