// One language at a time: the shell's screens are opened as a user opens them (the top bar, the
// launcher column, the home and work views), in English and then in Korean, and the rendered
// text is walked against the dictionary. English shows no Hangul, Korean shows no text the
// dictionary gives only in English.
//
// The startup's graph holds a failed CI run and its diagnosis before the program starts, so the
// Run screen shows a diagnosed group; the fixture's own texts are data and stand in both modes.
//
//   PLORIN_BINARY=<build>/bin/plorin node --test tests/e2e/languages.test.mjs   (from frontend/)

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { frontendDir, invokeCommand, sharedSession, shellReady, unlockOwnerTools } from './harness.mjs';
import { addWorker, createMissionRepo, dictionaryOf, hostileResultDoc, openMissionPanel, openPanelFromHome, openStartupWithRepo, passingResultDoc } from './missions_fixture.mjs';

const WAIT = { timeout: 30_000 };

const SID = 'startup-lang-shop';
const minutesAgo = (m) => new Date(Date.now() - m * 60_000).toISOString();
// A failed CI run (its body is no link, so nothing asks GitHub) and the diagnosis of its workflow.
const FIXTURE = {
  // the title the GitHub fetcher gives a failed run
  runTitle: '[acme/app] CI 실패: unit-tests (main)',
  runBody: 'Job unit-tests exited with code 1 on the main branch',
  summary: 'The cart test expects three items and finds two after the discount refactor',
  step: 'Run the unit tests',
  errorLines: 'FAIL src/cart.test.ts\nError: expected 3 items, got 2',
};
const graphNodes = () => [
  {
    schema_version: 1, node_id: `${SID}/github/ci-1`, startup_id: SID, provenance: 'inferred', created_at: minutesAgo(5),
    node_type: 'issue', domain: 'ci', title: FIXTURE.runTitle, body: FIXTURE.runBody,
    evidence: { source: 'github', occurred_at: minutesAgo(5) },
  },
  {
    schema_version: 1, node_id: `${SID}/ci-diagnosis/unit-tests`, startup_id: SID, provenance: 'inferred', created_at: minutesAgo(4),
    node_type: 'learning', domain: 'ci', title: 'unit-tests', body: FIXTURE.summary,
    evidence: { source: 'agent', workflow: 'unit-tests', failed_step: FIXTURE.step, error_lines: FIXTURE.errorLines },
  },
];
// The mission panel's repository: w1 reports a passing result naming its commit, w2 claims DONE
// without one, and both change one file, so every view past Start has findings to show.
let shop;
const session = sharedSession({
  setUp() {
    shop = createMissionRepo({ name: 'shop' });
    addWorker(shop, {
      id: 'w1',
      slug: 'auth',
      changes: { 'src/app.ts': 'export const app = 2;\n' },
      resultDoc: (head) => passingResultDoc({ id: 'w1', title: 'Auth', head, files: ['src/app.ts'] }),
    });
    addWorker(shop, { id: 'w2', slug: 'billing', changes: { 'src/app.ts': 'export const app = 3;\n' }, resultDoc: hostileResultDoc({ id: 'w2', files: ['src/app.ts'] }) });
  },
  tearDown() {
    shop?.remove();
  },
  prepare(dirs) {
    const graph = path.join(dirs.appDir, 'graph');
    mkdirSync(path.join(graph, 'edges'), { recursive: true });
    writeFileSync(path.join(graph, `${SID}.jsonl`), graphNodes().map((n) => JSON.stringify(n)).join('\n') + '\n');
  },
});

// The startup whose graph the fixture wrote: listed and active on the first load only.
function seedStartup(sid) {
  if (sessionStorage.getItem('lang.seeded')) return;
  sessionStorage.setItem('lang.seeded', '1');
  localStorage.setItem('veskel.startups.v1', JSON.stringify([{ id: sid, name: 'Shop', emoji: '🛍', createdAt: 1 }]));
  localStorage.setItem('veskel.activeStartupId.v1', sid);
}

// What stands in one language in both modes: the brand, the language switch, the build label,
// the terminal theme's own name, generated pane names and the log's own lines.
const ONE_LANGUAGE = [
  // the fixture's records: outside data, shown as they are
  ...Object.values(FIXTURE).flatMap((v) => v.split('\n')).map((v) => new RegExp(v.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'g')),
  // the mission tools' own names, which the Korean texts keep too
  /\b(Davedaz Udedizo|RE Rud Evuv EZ|State Doctor|Final Gate|Completion Gate|GraphStore)\b/g,
  // file names, which stand in either language
  /\bscripts\/verify-local\.sh\b/g,
  /🐤 톨바네/g, /🌐 (EN|KO)/g, /\bAPP( v[\d.]+)?/g, /\(기본\)/g, /🏷 [a-z]+-[a-z]+-[0-9a-f]{4}/g, /^\d{4}-\d\d-\d\dT.*$/gm];
// Words that stand in a Korean button as they are: product and program names, keys.
const KEPT_WORDS = /\b(Founder Ops|Claude|Codex|tmux|VeskelAI|Plorin|Ctrl|Shift|Alt|Esc|Tab|PageUp|Enter|GDPR|CSV|MRR|pane|diff|Git|GitHub|Gmail|Slack|Notion|Google|MCP|API|CLI|URL|PR|CI|KO|EN)\b/g;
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

// The page's text without the parts marked translate="no": documents and other outside text
// that a screen shows as it is, in whatever language they were written.
async function visibleText(page) {
  return page.evaluate(() => {
    const kept = [...document.querySelectorAll('[translate="no"]')].map((el) => [el, el.style.display]);
    for (const [el] of kept) el.style.display = 'none';
    const text = document.body.innerText;
    for (const [el, display] of kept) el.style.display = display;
    return text;
  });
}

// The words on the visible buttons, key caps left out.
async function buttonWords(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('button, [role="tab"]')]
      .filter((b) => b.getClientRects().length > 0 && !b.closest('[translate="no"]'))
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
async function screens(page, unclosable, lang) {
  const out = [];
  const shots = process.env.PLORIN_SHOTS;
  const record = async (name) => {
    if (shots) await page.screenshot({ path: path.join(shots, `lang-${lang}-${name.replace(/[^\w-]+/g, '_').slice(0, 40)}.png`), fullPage: true });
    out.push([name, await visibleText(page), await buttonWords(page)]);
  };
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

  // the Run area's screen, with its diagnosed CI group; its log opened
  const back = () => page.locator('.zone-page .zp-head > button').first().click();
  await back();
  await page.locator('.sv-map-card[data-area="run"]').click();
  await page.locator('.zp-screen-row', { hasText: '⚙️' }).first().click();
  const run = page.locator('section.inbox-screen[data-inbox="run-ops"]');
  await run.locator('.inbox-group .inbox-summary').waitFor(WAIT);
  for (const summary of await run.locator('details > summary').all()) await summary.click();
  await page.waitForTimeout(300);
  await record('run screen');
  await back();
  await back();

  // the startup view's More row: every screen but the Screen Factory, which has its own flow
  await page.locator('.sv-map-card').first().waitFor(WAIT);
  await page.locator('.sv-buttons > button', { hasText: /▸|▾/ }).last().click();
  const more = page.locator('.sv-more > button');
  await more.first().waitFor(WAIT);
  const moreCount = await more.count();
  for (let i = 0; i < moreCount; i += 1) {
    const b = more.nth(i);
    const label = (await b.textContent()).trim();
    if (/Screen Factory|화면 팩토리/.test(label)) continue;
    await b.click();
    await page.waitForTimeout(1_200); // lazy screens load and fill in
    await record(`more ${i} ${label}`);
    if ((await b.getAttribute('class'))?.includes('active')) await b.click();
    await page.waitForTimeout(200);
  }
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

// The English a Korean screen shows: dictionary texts, lines of plain English words (three or
// more) that no dictionary key supplied, and buttons in English.
function englishIn(english, text, buttons) {
  const shown = strip(text);
  const englishButtons = buttons.map(strip).filter((b) => /[A-Za-z]{3,}/.test(b.replace(KEPT_WORDS, '')));
  const found = english.filter((e) => shown.includes(e));
  const lines = shown
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => !HAS_HANGUL.test(l) && /\b[A-Za-z]{2,}\b(\s+\b[A-Za-z]{2,}\b){2,}/.test(l));
  return [...new Set([...found, ...lines, ...englishButtons])];
}

test('each mode shows only its own language on every screen the shell opens', async () => {
  const context = await session.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(seedStartup, SID);
  try {
    const page = await context.newPage();
    await page.goto(session.app.url);
    await shellReady(page);
    // the owner tools add their own buttons and screens to the shell
    await unlockOwnerTools(page);

    const problems = [];
    const unclosable = [];
    for (const [name, text] of await screens(page, unclosable, 'en')) {
      const hangul = strip(text).match(HANGUL);
      if (hangul) problems.push(`en ${name}: ${[...new Set(hangul)].slice(0, 8).join(' · ')}`);
    }

    await page.locator('header.top-bar .lang-button').click();
    await page.locator('header.top-bar .lang-button', { hasText: 'KO' }).waitFor(WAIT);
    const english = englishOnlyTexts();
    assert.ok(english.length > 200, 'the dictionary is read');
    for (const [name, text, buttons] of await screens(page, unclosable, 'ko')) {
      const all = englishIn(english, text, buttons);
      if (all.length) problems.push(`ko ${name}: ${(process.env.PLORIN_LANG_REPORT ? all : all.slice(0, 16)).join(' · ')}`);
    }
    if (process.env.PLORIN_LANG_REPORT) console.log(problems.join('\n'));
    assert.deepEqual(problems, []);
    assert.deepEqual(unclosable, [], 'screens Escape does not close');
  } finally {
    await context.close();
  }
});

// Records of the approvals and merge views, written by the back end's own record commands: an
// external approval that needs changes, a blocked execution of it, and a human acceptance that
// needs changes. Their summaries are the user's own text and stand in both modes.
const RECORDS = [
  ['parallel_mission_external_approval_create', {
    status: 'needs_changes', action_kind: 'deploy_release', target: 'prod', risk_level: 'high', summary: 'Deploy to prod after review',
    approval_note: null, rollback_plan: 'Revert the release tag', evidence: ['w1 result doc'], payload: { record_only: true },
  }],
  ['parallel_mission_execution_receipt_create', {
    status: 'blocked', action_kind: 'deploy_release', target: 'prod', risk_level: 'high', approval_id: null, provider_receipt_id: null,
    summary: 'Release blocked by the gate', execution_note: null, evidence: ['gate blocked'], payload: { record_only: true },
  }],
  ['parallel_mission_human_acceptance_create', {
    status: 'needs_changes', target_kind: 'mission_control_epic', target_id: null, final_gate_status: 'blocked',
    summary: 'Fix the collision first', note: null, evidence: ['merge gate'], payload: { record_only: true },
  }],
];
const RECORD_TEXTS = RECORDS.map(([, draft]) => draft.summary);

// What the captain types in each mode: a request that asks for parallel work on three surfaces,
// with a hard constraint, a preference and a non-goal, and a worker's pasted result that claims
// DONE and names a refused command. The typed lines are data and stand as typed.
const TYPED = {
  en: {
    request: 'Split the frontend, backend and test work in parallel\nYou must keep the current tests passing\nIf possible keep each packet small\nDo not touch the release scripts',
    pasted: '# W01 Result\nStatus: DONE\n## Changed files\n- `src/app.ts`\n## Verification\n- `rm -rf build` - passed',
  },
  ko: {
    request: '프론트엔드 frontend, backend, test 작업을 병렬로 나눠 주세요\n반드시 지금의 테스트가 통과해야 해\n가능하면 패킷을 작게 나눠 주세요\n릴리스 스크립트는 하지 말 것',
    pasted: '# W01 결과\nStatus: DONE\n## Changed files\n- `src/app.ts`\n## Verification\n- `rm -rf build` - passed',
  },
};
// The pasted document's own lines that the review quotes.
const PASTED_DATA = [/Status: DONE/g, /rm -rf build/g, /src\/app\.ts/g];

// The panel's text without the parts marked translate="no", and its buttons' own words.
async function panelText(panel) {
  return panel.evaluate((root) => {
    const kept = [...root.querySelectorAll('[translate="no"]')].map((el) => [el, el.style.display]);
    for (const [el] of kept) el.style.display = 'none';
    const t = root.innerText;
    for (const [el, display] of kept) el.style.display = display;
    return t;
  });
}
async function panelButtons(panel) {
  // a command or path a button names is data, marked translate="no"
  return panel.evaluate((root) =>
    [...root.querySelectorAll('button, [role="tab"]')]
      .filter((b) => b.getClientRects().length > 0 && !b.closest('[translate="no"]'))
      .map((b) => {
        const c = b.cloneNode(true);
        c.querySelectorAll('[translate="no"]').forEach((k) => k.remove());
        return c.textContent.trim();
      })
      .filter(Boolean),
  );
}

// What a view needs before it shows everything it can: the State Doctor run on Start, a drafted
// plan on Plan Work, a pasted result on Read Results. Buttons are found by the dictionary's text
// in the current language, as a user reads them.
async function prepareView(panel, view, lang, say) {
  if (view === 'overview') {
    const doctor = panel.getByTestId('mission-doctor');
    await doctor.getByRole('button', { name: say('mission.runDoctor') }).click();
    await doctor.locator('.mc-tiles').waitFor(WAIT);
  } else if (view === 'plan') {
    await panel.getByLabel(say('mrec.cc.request'), { exact: true }).fill(TYPED[lang].request);
    await panel.getByRole('button', { name: say('mrec.cc.draft') }).click();
    await panel.getByTestId('draft-workers').waitFor(WAIT);
  } else if (view === 'results') {
    const toggle = panel.getByRole('button', { name: say('mrec.inbox.fallback'), exact: true });
    if (await toggle.count()) await toggle.click();
    await panel.getByLabel(say('mrec.inbox.workerId'), { exact: true }).fill('w01');
    await panel.getByLabel(say('mrec.inbox.pasted'), { exact: true }).fill(TYPED[lang].pasted);
    await panel.locator('[data-card="pasted-review"]').waitFor(WAIT);
  }
}


test('each mode shows only its own language in every view of the mission panel, drafts and pasted results included', async () => {
  const { context, page } = await openStartupWithRepo(session, { startupId: 'startup-lang-mission', root: shop.root });
  try {
    for (const [cmd, draft] of RECORDS) {
      const reply = await invokeCommand(session.app, cmd, { repoRoot: shop.root, draft });
      assert.ok('ok' in reply, `${cmd} failed: ${JSON.stringify(reply)}`);
    }
    const panel = await openMissionPanel(page);
    await panel.getByTestId('mission-counters').waitFor(WAIT);
    const english = englishOnlyTexts();
    const bar = panel.locator('nav.mc-views');
    await bar.locator('.mc-advanced-toggle').click();
    const problems = [];
    for (const lang of ['en', 'ko']) {
      if (lang === 'ko') {
        await page.locator('header.top-bar .lang-button').click();
        await page.locator('header.top-bar .lang-button', { hasText: 'KO' }).waitFor(WAIT);
      }
      const say = dictionaryOf(lang);
      const views = bar.locator('button[data-view]');
      const count = await views.count();
      assert.ok(count >= 7, 'the view bar shows every view');
      for (let i = 0; i < count; i += 1) {
        const button = views.nth(i);
        const view = await button.getAttribute('data-view');
        await button.click();
        // lazy sections load; the worker results are read once the view asks for them
        await panel.locator('.mc-sections').waitFor(WAIT);
        await page.waitForTimeout(1_500);
        await prepareView(panel, view, lang, say);
        // closed details hold findings too: open them all
        for (const summary of await panel.locator('details:not([open]) > summary').all()) {
          if (await summary.isVisible()) await summary.click();
        }
        await page.waitForTimeout(300);
        if (process.env.PLORIN_SHOTS) await page.screenshot({ path: path.join(process.env.PLORIN_SHOTS, `lang-mission-${lang}-${view}.png`), fullPage: true });
        let text = RECORD_TEXTS.reduce((t, r) => t.replaceAll(r, ' '), await panelText(panel));
        // the captain's typed lines and the pasted document's quoted lines are data
        for (const line of TYPED[lang].request.split('\n')) text = text.replaceAll(line, ' ');
        for (const re of PASTED_DATA) text = text.replace(re, ' ');
        if (process.env.PLORIN_LANG_DUMP) console.log(`---- ${lang} ${view}\n${text}`);
        if (lang === 'ko') {
          const all = englishIn(english, text, await panelButtons(panel));
          if (all.length) problems.push(`ko mission ${view}: ${(process.env.PLORIN_LANG_REPORT ? all : all.slice(0, 16)).join(' · ')}`);
        } else {
          const hangul = strip(text).match(HANGUL);
          if (hangul) problems.push(`en mission ${view}: ${[...new Set(hangul)].slice(0, 8).join(' · ')}`);
        }
      }
    }
    if (process.env.PLORIN_LANG_REPORT) console.log(problems.join('\n'));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// The back end's own refusals, read in Korean: a granted folder that is no git repository, and a
// granted package folder inside a larger repository. The panel words them in Korean, keeps the
// back end's original in the tooltip, and still offers the grant of the repository's top folder.
test('in Korean, the back end\'s refusals read in Korean with the original kept', async () => {
  const plain = mkdtempSync(path.join(os.tmpdir(), 'plorin-plain-'));
  // A repository no earlier test granted: the shop's top folder is granted already.
  const mono = createMissionRepo({ name: 'mono' });
  const cases = [
    { startupId: 'startup-lang-plain', name: 'Plain', root: plain, korean: 'git 저장소가 아니에요', original: /not a git repository/, grant: false },
    { startupId: 'startup-lang-sub', name: 'Package', root: path.join(mono.root, 'src'), korean: '미션을 실행하려면', original: /to run missions$/, grant: true },
  ];
  try {
    for (const c of cases) {
      const { context, page } = await openStartupWithRepo(session, { startupId: c.startupId, name: c.name, root: c.root });
      try {
        // By name: the session's earlier startups are still there, and one of them may be active.
        const panel = await openPanelFromHome(page, c.name);
        await page.locator('header.top-bar .lang-button').click();
        await page.locator('header.top-bar .lang-button', { hasText: 'KO' }).waitFor(WAIT);
        const line = panel.locator('[data-error]').first();
        await line.waitFor(WAIT);
        const text = await line.innerText();
        assert.ok(text.includes(c.korean), `${c.startupId}: ${text}`);
        assert.ok(!c.original.test(text), `${c.startupId} shows the English: ${text}`);
        const title = await line.locator('[data-backend-error="known"]').getAttribute('title');
        assert.match(title ?? '', c.original);
        if (c.grant) await line.getByRole('button', { name: `${mono.root} 폴더 권한 주기` }).waitFor(WAIT);
      } finally {
        await context.close();
      }
    }
  } finally {
    rmSync(plain, { recursive: true, force: true });
    mono.remove();
  }
});
