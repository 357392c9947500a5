// docs/SHORTCUTS.md, which the shortcuts guide names as the canonical list, against the tables
// in code: every binding and every code-drawer chord is documented with the chords the labels
// show, every documented chord exists (a table entry, or a press the key handler acts on), and
// the labels it quotes from the guide are the guide's, in both languages.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { BINDINGS, CODE_DRAWER_CHORDS, DRAWER_FIRST, caps, keyLabel, translate, type Press } from './keys';
import { decide, type KeyState } from './mainHandler';
import { shortcutSections } from './ShortcutsOverlay';

const doc = readFileSync(new URL('../../../docs/SHORTCUTS.md', import.meta.url), 'utf8');

// The rows of the first table under the heading `title`, as cells without their code marks.
function table(title: string): string[][] {
  const lines = doc.split('\n');
  const at = lines.findIndex((l) => l.replace(/^#+\s*/, '') === title && l.startsWith('#'));
  if (at < 0) throw new Error(`no heading "${title}" in docs/SHORTCUTS.md`);
  const rows: string[][] = [];
  let started = false;
  for (const line of lines.slice(at + 1)) {
    if (line.startsWith('#')) break;
    if (!line.startsWith('|')) {
      if (started) break;
      continue;
    }
    started = true;
    rows.push(line.slice(1, -1).split('|').map((c) => c.trim().replace(/^`(.*)`$/, '$1')));
  }
  expect(rows.length, `the table under "${title}"`).toBeGreaterThan(2);
  expect(rows[1]!.every((c) => /^-+$/.test(c))).toBe(true);
  return rows.slice(2);
}

interface GuideRow {
  mac: string;
  other: string;
  en: string;
  ko: string;
}

const en = shortcutSections(true, 'en');
const ko = shortcutSections(true, 'ko');
const guide: GuideRow[] = en.flatMap((sec, i) =>
  sec.rows.map((row, j) => ({ mac: row.keys.join(''), other: caps(row.keys, false).join('+'), en: row.label, ko: ko[i]!.rows[j]!.label })),
);
const drawerLabels = new Set(CODE_DRAWER_CHORDS.map((d) => d.label));
const windowGuide = guide.filter((g) => !drawerLabels.has(g.en));

const ARROWS: Record<string, string> = { '←': 'ArrowLeft', '→': 'ArrowRight', '↑': 'ArrowUp', '↓': 'ArrowDown' };
const keysOf = (k: string): string[] => (k === '1–9' ? ['1', '9'] : [ARROWS[k] ?? k]);

// "⌘⌥←", "⌃1–9" → the presses they stand for (a range as its two ends).
function macPresses(text: string): Press[] {
  const mods = { meta: false, ctrl: false, alt: false, shift: false };
  let i = 0;
  const marks: Record<string, keyof typeof mods> = { '⌘': 'meta', '⌃': 'ctrl', '⌥': 'alt', '⇧': 'shift' };
  while (i < text.length && marks[text[i]!]) mods[marks[text[i++]!]!] = true;
  return keysOf(text.slice(i)).map((key) => ({ key, ...mods }));
}

// "Ctrl+Shift+Alt+←" → the presses it stands for.
function otherPresses(text: string): Press[] {
  const parts = text.split('+');
  const key = parts.pop()!;
  const mods = { meta: false, ctrl: parts.includes('Ctrl'), shift: parts.includes('Shift'), alt: parts.includes('Alt') };
  expect(parts.every((p) => ['Ctrl', 'Shift', 'Alt'].includes(p)), text).toBe(true);
  return keysOf(key).map((k) => ({ key: k, ...mods }));
}

// A window with something to act on for every rule: nine panes, two pages, three startups.
const busy: KeyState = {
  codeDrawerOpen: false,
  fromCodeDrawer: false,
  activeStartupId: 's1',
  startupIds: ['s1', 's2', 's3'],
  storedStartupIds: ['s1', 's2', 's3', 's4', 's5', 's6', 's7', 's8', 's9'],
  focusedPane: 'p2',
  panes: ['p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'p8', 'p9'],
  pageCount: 2,
  activePage: 0,
  summaryShown: false,
  logShown: false,
  engineShown: false,
};
const acts = (p: Press, mac: boolean) => decide(translate(p, mac), busy).outcome !== 'ignore';

describe('docs/SHORTCUTS.md', () => {
  it('lists every binding, in order, with the chords its labels show, and no other', () => {
    const documented = table('Bindings').map(([label, mac, other]) => [label, mac, other]);
    expect(documented).toEqual(BINDINGS.map((b) => [b.label, keyLabel(b.mac, true), keyLabel(b.mac, false)]));
  });

  it("quotes the guide's row of a binding in both languages, and only where the guide has one", () => {
    const wrong = table('Bindings').flatMap(([label, mac, , inGuide, korean]) => {
      const row = windowGuide.find((g) => g.mac === mac);
      const want = row ? [row.en, row.ko] : ['—', '—'];
      return want[0] === inGuide && want[1] === korean ? [] : [`${label}: documented [${inGuide} / ${korean}], the guide has [${want.join(' / ')}]`];
    });
    expect(wrong).toEqual([]);
  });

  it("lists the key handler's other chords as the guide does, and each one acts on both platforms", () => {
    const documented = table('Other keys of the window');
    const wrong = documented.flatMap(([label, mac, other, korean]) => {
      const row = windowGuide.find((g) => g.en === label);
      const problems: string[] = [];
      if (!row || row.mac !== mac || row.other !== other || row.ko !== korean) problems.push(`${label}: not the guide's row ${JSON.stringify(row)}`);
      for (const p of macPresses(mac!)) if (!acts(p, true)) problems.push(`${label}: ${mac} does nothing on a Mac`);
      for (const p of otherPresses(other!)) if (!acts(p, false)) problems.push(`${label}: ${other} does nothing outside Mac mode`);
      return problems;
    });
    expect(wrong).toEqual([]);
    // and the guide has no chord the handler acts on that the document leaves out
    const bindingChords = new Set(BINDINGS.map((b) => keyLabel(b.mac, true)));
    const missing = windowGuide
      .filter((g) => !bindingChords.has(g.mac) && /^[⌘⌃]/.test(g.mac) && macPresses(g.mac).every((p) => acts(p, true)))
      .filter((g) => !documented.some(([label]) => label === g.en))
      .map((g) => g.en);
    expect(missing).toEqual([]);
  });

  it("lists the code drawer's chords with their labels in both languages", () => {
    expect(table('While the code drawer is open')).toEqual(
      CODE_DRAWER_CHORDS.map((d) => [d.label, keyLabel(d.mac, true), keyLabel(d.mac, false), d.ko]),
    );
  });

  it('names each chord that means one thing in the drawer and another elsewhere, with both meanings', () => {
    const shared = DRAWER_FIRST.map((d) => {
      const elsewhere = BINDINGS.find((b) => keyLabel(b.mac, false) === keyLabel(d.mac, false) && b.mac.key !== d.mac.key);
      return [keyLabel(d.mac, false), d.label, elsewhere?.label ?? '—'];
    });
    expect(shared.map((s) => s[0])).toEqual(['Ctrl+Shift+J', 'Ctrl+Shift+S']);
    expect(table('One chord, two meanings')).toEqual(shared);
  });
});
