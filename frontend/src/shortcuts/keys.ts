// The shortcut table, the platform test, key labels and the translation of other platforms'
// chords onto the Mac bindings. Every key listener of the shell works on the translated press,
// so a Linux chord reaches exactly the rule its table entry names.

export interface Press {
  key: string;
  meta: boolean;
  ctrl: boolean;
  shift: boolean;
  alt: boolean;
}

// A chord on the platform's mod key (⌘ on a Mac, Control elsewhere).
export interface Chord {
  key: string;
  shift?: boolean;
  alt?: boolean;
}

export interface Binding {
  label: string;
  mac: Chord;
  other: Chord;
}

const m = (key: string, shift = false): Chord => ({ key, shift });
const o = (key: string): Chord => ({ key, shift: true });

export const BINDINGS: readonly Binding[] = [
  { label: 'Command line', mac: m('k'), other: o('k') },
  { label: 'Portfolio Home', mac: m('0'), other: o('0') },
  { label: 'Entities', mac: m('e'), other: o('e') },
  { label: 'Project map', mac: m('p'), other: o('p') },
  { label: 'Terminal', mac: m('t'), other: o('t') },
  { label: 'Split (row)', mac: m('d'), other: o('d') },
  { label: 'Stack (column)', mac: m('d', true), other: o('s') },
  { label: 'Close pane', mac: m('w'), other: o('w') },
  { label: 'Code drawer', mac: m('b'), other: o('b') },
  { label: 'Shortcuts guide', mac: m('/'), other: o('/') },
  { label: 'Summary', mac: m('i'), other: o('i') },
  { label: 'Pane log', mac: m('l'), other: o('l') },
  { label: 'AI usage', mac: m('u'), other: o('u') },
  { label: 'Add page', mac: m('n'), other: o('n') },
  { label: 'Glossary', mac: m('g', true), other: o('g') },
  { label: 'Conflicts', mac: m('c', true), other: o('c') },
  { label: 'Control room', mac: m('m', true), other: o('m') },
  { label: 'Factory', mac: m('f', true), other: o('f') },
  { label: 'Architecture', mac: m('a', true), other: o('a') },
  { label: 'My phrases', mac: m('o', true), other: o('o') },
  { label: 'Phrasebook', mac: m('p', true), other: o('h') },
  { label: 'My terms', mac: m('i', true), other: o('y') },
  { label: 'Log page', mac: m('l', true), other: o('j') },
  { label: 'Engine mode', mac: m('e', true), other: o('9') },
];

// The code drawer's chords (its shortcuts while it is open), each with the window event the
// shell dispatches for it. Outside Mac mode ⌘J and ⌘S are Ctrl+Shift+J and Ctrl+Shift+S, which
// the table above gives to the Log page and to Stack: while the drawer is open the drawer's
// meaning comes first, so one chord never does two things at once.
export interface DrawerChord extends Binding {
  ko: string;
  event: string;
  detail?: Record<string, string>;
}

export const CODE_DRAWER_CHORDS: readonly DrawerChord[] = [
  { label: 'Ask Claude about the open file', ko: '열린 파일을 Claude에게 묻기', mac: m('1'), other: o('1'), event: 'veskel:code-tab', detail: { provider: 'claude' } },
  { label: 'Ask Codex about the open file', ko: '열린 파일을 Codex에게 묻기', mac: m('2'), other: o('2'), event: 'veskel:code-tab', detail: { provider: 'codex' } },
  { label: 'Ask Gemini about the open file', ko: '열린 파일을 Gemini에게 묻기', mac: m('3'), other: o('3'), event: 'veskel:code-tab', detail: { provider: 'agy' } },
  { label: "🖥 The drawer's own terminal (toggle)", ko: '🖥 코드 서랍 전용 터미널 (토글)', mac: m('4'), other: o('4'), event: 'veskel:code-term' },
  { label: '💬 Ask — the agent chat about the open file (toggle)', ko: '💬 질문 — 열린 파일에 대한 에이전트 대화 (토글)', mac: m('j'), other: o('j'), event: 'veskel:code-ask' },
  { label: '🔍 Find a file', ko: '🔍 파일 찾기', mac: m('p'), other: o('p'), event: 'veskel:code-find' },
  { label: '💾 Save the open file', ko: '💾 열린 파일 저장', mac: m('s'), other: o('s'), event: 'veskel:code-save' },
  { label: '📁 Files tab', ko: '📁 파일 탭', mac: m('f', true), other: o('f'), event: 'veskel:code-files' },
  { label: '⎇ Changes tab', ko: '⎇ 변경 탭', mac: m('c', true), other: o('c'), event: 'veskel:code-changes' },
  { label: '📂 View — the real file in the Files tab (from a diff)', ko: '📂 보기 — 파일 탭에서 실제 파일 (diff에서)', mac: m('v', true), other: o('v'), event: 'veskel:code-view' },
];

const sameKey = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();
const sameChord = (a: Chord, b: Chord) => sameKey(a.key, b.key) && !!a.shift === !!b.shift && !!a.alt === !!b.alt;

// The drawer chords whose other-platform chord the window-wide table gives to another binding.
// The drawer's other chords translate to their own Mac chord through the table already
// (Ctrl+Shift+P is ⌘P either way), and Ctrl+Shift+V, which the table leaves free, is the
// drawer's own key (plain-text paste stays in its text fields).
export const DRAWER_FIRST: readonly DrawerChord[] = CODE_DRAWER_CHORDS.filter((d) =>
  BINDINGS.some((b) => sameChord(b.other, d.other) && !sameChord(b.mac, d.mac)),
);

// What the shell shows that changes what a chord means.
export interface KeyContext {
  codeDrawerOpen?: boolean;
}

export function isMacPlatform(platform: string | undefined, userAgent: string | undefined): boolean {
  const text = platform || userAgent || '';
  return /mac|iphone|ipad/i.test(text);
}

export function detectMac(): boolean {
  if (typeof navigator === 'undefined') return false;
  return isMacPlatform(navigator.platform, navigator.userAgent);
}

// The key a press names, independent of what Shift or Option did to the character: digits and
// the bracket and slash keys by their physical code, letters by code when the character is not
// a plain letter (Option on a Mac, a non-Latin layout such as Korean).
export function pressKey(e: { key: string; code?: string }): string {
  const code = e.code ?? '';
  const digit = /^Digit(\d)$/.exec(code);
  if (digit) return digit[1]!;
  if (code === 'Slash') return '/';
  if (code === 'BracketLeft') return '[';
  if (code === 'BracketRight') return ']';
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter && !/^[a-z]$/i.test(e.key)) return letter[1]!.toLowerCase();
  return e.key;
}

export function toPress(e: {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}): Press {
  return { key: pressKey(e), meta: e.metaKey, ctrl: e.ctrlKey, shift: e.shiftKey, alt: e.altKey };
}

export function matches(press: Press, chord: Chord, modIsMeta: boolean): boolean {
  const mod = modIsMeta ? press.meta : press.ctrl;
  const other = modIsMeta ? press.ctrl : press.meta;
  return mod && !other && press.shift === !!chord.shift && press.alt === !!chord.alt && sameKey(press.key, chord.key);
}

// Keys the Mac bindings use with ⌘ that have no table entry of their own. Outside Mac mode
// Control+Shift with one of them (Option kept) stands for ⌘ with it, so every chord the labels
// show is one the user can press (Enter: the palette's ⌘↵, labelled Ctrl+Shift+Enter).
const FALLBACK_KEYS = new Set(['1', '2', '3', '4', '5', '6', '7', '8', '9', '[', ']', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Enter']);

export function translate(press: Press, mac: boolean, ctx: KeyContext = {}): Press {
  if (mac) return press;
  const first = ctx.codeDrawerOpen ? DRAWER_FIRST : [];
  for (const b of [...first, ...BINDINGS]) {
    if (matches(press, b.other, false)) {
      return { key: b.mac.key, meta: true, ctrl: false, shift: !!b.mac.shift, alt: !!b.mac.alt };
    }
  }
  if (press.ctrl && press.shift && !press.meta && FALLBACK_KEYS.has(press.key)) {
    return { key: press.key, meta: true, ctrl: false, shift: false, alt: press.alt };
  }
  return press;
}

const ARROWS: Record<string, string> = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' };

function keyText(key: string): string {
  return ARROWS[key] ?? (key.length === 1 ? key.toUpperCase() : key);
}

// The label of a Mac chord on this platform: "⌘⌥⇧K" on a Mac; elsewhere the table's own chord
// for it ("Ctrl+Shift+S" for ⌘⇧D), else Ctrl+Shift(+Alt)+key as the fallback translation reads.
export function keyLabel(chord: Chord, mac: boolean): string {
  const key = keyText(chord.key);
  if (mac) return `⌘${chord.alt ? '⌥' : ''}${chord.shift ? '⇧' : ''}${key}`;
  const entry = [...BINDINGS, ...CODE_DRAWER_CHORDS].find((b) => sameChord(b.mac, chord));
  const own = entry ? entry.other : chord;
  return ['Ctrl', 'Shift', ...(own.alt ? ['Alt'] : []), keyText(own.key)].join('+');
}

// Single symbols for display: unchanged on a Mac, else Ctrl / Alt / Shift.
export function symbol(sym: string, mac: boolean): string {
  if (mac) return sym;
  if (sym === '⌘' || sym === '⌃') return 'Ctrl';
  if (sym === '⌥') return 'Alt';
  if (sym === '⇧') return 'Shift';
  return sym;
}

// The key caps of a guide row. A ⌘ row outside Mac mode shows the chord the user really
// presses there: the table's own chord when it has one, else Ctrl, Shift (and Alt) with the key
// as the guide writes it ("1–9", arrows). Other rows pass each symbol through `symbol`.
export function caps(keys: readonly string[], mac: boolean): string[] {
  const plain = keys.slice(1).filter((k) => k !== '⇧' && k !== '⌥');
  if (mac || keys[0] !== '⌘' || plain.length !== 1) return keys.map((k) => symbol(k, mac));
  const shift = keys.includes('⇧');
  const alt = keys.includes('⌥');
  const written = plain[0]!;
  const key = Object.entries(ARROWS).find(([, s]) => s === written)?.[0] ?? written;
  const known = BINDINGS.some((b) => sameKey(b.mac.key, key) && !!b.mac.shift === shift && !!b.mac.alt === alt);
  if (known) return keyLabel({ key, shift, alt }, false).split('+');
  return ['Ctrl', 'Shift', ...(alt ? ['Alt'] : []), written];
}
