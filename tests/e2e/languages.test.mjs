// One language at a time: the shell's screens are opened as a user opens them (the top bar, the
// launcher column, the home and work views), in English and then in Korean, and the rendered
// text is walked against the dictionary. English shows no Hangul, Korean shows no text the
// dictionary gives only in English.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/languages.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { frontendDir, sharedSession, shellReady, unlockOwnerTools } from './harness.mjs';

const WAIT = { timeout: 15_000 };
const session = sharedSession();

// What stands in one language in both modes: the brand, the language switch, the build label,
// the terminal theme's own name, generated pane names and the log's own lines.
const ONE_LANGUAGE = [/🐤 톨바네/g, /🌐 (EN|KO)/g, /\bAPP( v[\d.]+)?/g, /\(기본\)/g, /🏷 [a-z]+-[a-z]+-[0-9a-f]{4}/g, /^\d{4}-\d\d-\d\dT.*$/gm];
// Words that stand in a Korean button as they are: product and program names, keys.
const KEPT_WORDS = /\b(Founder Ops|Claude|Codex|tmux|VeskelAI|Plorin|Ctrl|Shift|Alt|Esc|Tab|PageUp|Enter|GDPR|pane|diff|Git|GitHub|Gmail|Slack|Notion|Google|MCP|API|CLI|URL|PR|CI|KO|EN)\b/g;
const HANGUL = /[\uac00-\ud7a3]+/g;
const HAS_HANGUL = /[\uac00-\ud7a3]/;

// The English texts of the dictionary whose Korean differs: the words a Korean screen must not
// show. Short ones (a key cap, "OK", a file name) are left out, as they stand in both.
function englishOnlyTexts() {
  const src = path.join(frontendDir, 'src/i18n');
  const texts = new Set();
  const grab = (file) => {
    // `'key': 'text',` pairs, in single or double quotes
    const body = readFileSync(path.join(src, file), 'utf8');
    const pairs = [...body.matchAll(/^\s*'([\w.]+)':\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")/gm)];
    return pairs.map((m) => [m[1], (m[2] ?? m[3]).replace(/\\'/g, "'")]);
  };
  const byKey = new Map();
  const families = [...readFileSync(path.join(src, 'dictionary.ts'), 'utf8').matchAll(/from '\.\/(\w+)'/g)].map((m) => `${m[1]}.ts`);
  for (const file of ['dictionary.ts', ...families]) {
    for (const [key, text] of grab(file)) {
      const entry = byKey.get(key) ?? [];
      entry.push(text);
      byKey.set(key, entry);
    }
  }
  for (const [, [en, ko]] of byKey) {
    if (!en || !ko || en === ko || HAS_HANGUL.test(en)) continue;
    const words = en.replace(/\{[^}]*\}/g, ' ').trim();
    if (words.split(/\s+/).length >= 2 && /[a-z]{3}/.test(words)) texts.add(words);
  }
  return [...texts];
}

async function visibleText(page) {
  return page.evaluate(() => document.body.innerText);
}

// The words on the visible buttons, key caps left out.
async function buttonWords(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('button, [role="tab"]')]
      .filter((b) => b.getClientRects().length > 0)
      .map((b) => {
        const c = b.cloneNode(true);
        c.querySelectorAll('kbd, .keycap, .key-cap').forEach((k) => k.remove());
        return c.textContent.trim();
      })
      .filter(Boolean),
  );
}

// Each screen the user reaches from the shell, as a function that opens it and answers a
// function that closes it again.
async function screens(page, unclosable) {
  const out = [];
  const header = page.locator('header.top-bar');
  const openDialog = async (name, click) => {
    await click();
    // a popover (the alerts) opens no dialog: it is read as it stands and clicked shut
    const dialog = await page.locator('[role="dialog"]').first().waitFor({ timeout: 3_000 }).then(() => true, () => false);
    await page.waitForTimeout(400); // lazy screens fill in
    out.push([name, await visibleText(page), await buttonWords(page)]);
    if (!dialog) {
      // the drawer slides over its own button: its ✕ closes it
      const shut = page.locator('.notif-center button.icon-button[aria-label]').first();
      if (await shut.count()) await shut.first().click();
      return;
    }
    // Escape closes a screen, as every dialog of the shell promises
    for (let i = 0; i < 3 && (await page.locator('[role="dialog"]').count()) > 0; i += 1) {
      await page.keyboard.press('Escape');
      await page.waitForTimeout(200);
    }
    if ((await page.locator('[role="dialog"]').count()) > 0) unclosable.push(name);
    while ((await page.locator('[role="dialog"]').count()) > 0) {
      await page.locator('[role="dialog"]').last().locator('button', { hasText: '✕' }).first().click();
      await page.waitForTimeout(200);
    }
  };
  // the home view, then the work view of the active startup
  await header.locator('.nav-button').nth(1).click();
  await page.waitForTimeout(300);
  out.push(['home', await visibleText(page), await buttonWords(page)]);
  await header.locator('.nav-button').nth(0).click();
  await page.waitForTimeout(300);
  out.push(['entities', await visibleText(page), await buttonWords(page)]);
  await header.locator('.nav-button').nth(3).click();
  await page.waitForTimeout(500);
  out.push(['work', await visibleText(page), await buttonWords(page)]);
  // the startup view, and its first area's page
  await header.locator('.nav-button').nth(2).click();
  await page.locator('.sv-map-card').first().waitFor(WAIT);
  await page.waitForTimeout(300);
  out.push(['startup view', await visibleText(page), await buttonWords(page)]);
  await page.locator('.sv-map-card').first().click();
  await page.waitForTimeout(800);
  out.push(['area page', await visibleText(page), await buttonWords(page)]);
  await header.locator('.nav-button').nth(3).click();

  const launchers = page.locator('.launchers .launcher');
  const n = await launchers.count();
  for (let i = 0; i < n; i += 1) {
    const title = (await launchers.nth(i).textContent()) ?? `launcher ${i}`;
    await openDialog(`launcher ${i} ${title}`, () => launchers.nth(i).click());
  }
  // the top bar's own dialogs: search, shortcuts, glossary, conflicts, logs, sessions, setup
  const navCount = await header.locator('.nav-group .nav-button').count();
  for (let i = 4; i < navCount; i += 1) {
    const b = header.locator('.nav-group .nav-button').nth(i);
    if (await b.isDisabled()) continue;
    // the glossary shows both languages by design, with a language switch of its own
    if ((await b.textContent()).startsWith('📖')) continue;
    await openDialog(`nav ${i} ${await b.textContent()}`, () => b.click());
  }
  const right = header.locator('.top-right > button:not(.lang-button)');
  const rightCount = await right.count();
  for (let i = 0; i < rightCount; i += 1) {
    await openDialog(`top ${i} ${await right.nth(i).textContent()}`, () => right.nth(i).click());
  }
  return out;
}

function strip(text) {
  let t = text;
  for (const re of ONE_LANGUAGE) t = t.replace(re, ' ');
  return t;
}

test('each mode shows only its own language on every screen the shell opens', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  try {
    const page = await context.newPage();
    await page.goto(session.app.url);
    await shellReady(page);
    // the owner tools add their own buttons and screens to the shell
    await unlockOwnerTools(page);

    const problems = [];
    const unclosable = [];
    for (const [name, text] of await screens(page, unclosable)) {
      const hangul = strip(text).match(HANGUL);
      if (hangul) problems.push(`en ${name}: ${[...new Set(hangul)].slice(0, 8).join(' · ')}`);
    }

    await page.locator('header.top-bar .lang-button').click();
    await page.locator('header.top-bar .lang-button', { hasText: 'KO' }).waitFor(WAIT);
    const english = englishOnlyTexts();
    assert.ok(english.length > 200, 'the dictionary is read');
    for (const [name, text, buttons] of await screens(page, unclosable)) {
      const shown = strip(text);
      const englishButtons = buttons.map(strip).filter((b) => /[A-Za-z]{3,}/.test(b.replace(KEPT_WORDS, '')));
      const found = english.filter((e) => shown.includes(e));
      // lines of plain English words (three or more) that no dictionary key supplied
      const lines = shown
        .split('\n')
        .map((l) => l.trim())
        .filter((l) => !HAS_HANGUL.test(l) && /\b[A-Za-z]{2,}\b(\s+\b[A-Za-z]{2,}\b){2,}/.test(l));
      const all = [...new Set([...found, ...lines, ...englishButtons])];
      if (all.length) problems.push(`ko ${name}: ${all.slice(0, 16).join(' · ')}`);
    }
    if (process.env.PLORIN_LANG_REPORT) console.log(problems.join('\n'));
    assert.deepEqual(problems, []);
    assert.deepEqual(unclosable, [], 'screens Escape does not close');
  } finally {
    await context.close();
  }
});
