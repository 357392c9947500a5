import { describe, expect, it } from 'vitest';
import { BINDINGS, caps, isMacPlatform, keyLabel, pressKey, symbol, translate, type Press } from './keys';
import { decide, isTextEntry, type KeyState } from './mainHandler';

const press = (spec: string): Press => {
  // "meta+shift+d", "ctrl+ArrowUp", …
  const parts = spec.split('+');
  const key = parts.pop()!;
  return {
    key,
    meta: parts.includes('meta'),
    ctrl: parts.includes('ctrl'),
    shift: parts.includes('shift'),
    alt: parts.includes('alt'),
  };
};

const base: KeyState = {
  codeDrawerOpen: false,
  fromCodeDrawer: false,
  activeStartupId: 's1',
  startupIds: ['s1', 's2', 's3'],
  storedStartupIds: ['s1', 's2', 's3'],
  focusedPane: 'p2',
  panes: ['p1', 'p2', 'p3'],
  pageCount: 2,
  activePage: 0,
  summaryShown: false,
  logShown: false,
  engineShown: false,
};

describe('platform and labels', () => {
  it.each([
    ['MacIntel', '', true],
    ['', 'Mozilla/5.0 (iPad; CPU OS 17_0)', true],
    ['iPhone', '', true],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64) … Safari', false],
    ['Win32', '', false],
  ])('platform %s / %s is Mac: %s', (platform, ua, mac) => {
    expect(isMacPlatform(platform, ua)).toBe(mac);
  });

  it.each([
    [{ key: 'k' }, '⌘K', 'Ctrl+Shift+K'],
    [{ key: 'd', shift: true }, '⌘⇧D', 'Ctrl+Shift+S'],
    [{ key: 'l', shift: true }, '⌘⇧L', 'Ctrl+Shift+J'],
    [{ key: 'e', shift: true }, '⌘⇧E', 'Ctrl+Shift+9'],
    [{ key: '/' }, '⌘/', 'Ctrl+Shift+/'],
    [{ key: 'ArrowLeft', alt: true }, '⌘⌥←', 'Ctrl+Shift+Alt+←'],
  ])('label of %o: %s on a Mac, %s elsewhere', (chord, mac, other) => {
    expect(keyLabel(chord, true)).toBe(mac);
    expect(keyLabel(chord, false)).toBe(other);
  });

  it('maps symbols outside Mac mode and shows the real chord in guide rows', () => {
    expect(['⌘', '⌃', '⌥', '⇧', 'Tab'].map((s) => symbol(s, false))).toEqual(['Ctrl', 'Ctrl', 'Alt', 'Shift', 'Tab']);
    expect(symbol('⌘', true)).toBe('⌘');
    expect(caps(['⌘', '⇧', 'D'], false)).toEqual(['Ctrl', 'Shift', 'S']);
    expect(caps(['⌘', '1–9'], false)).toEqual(['Ctrl', 'Shift', '1–9']);
    expect(caps(['⌘', '⌥', '↑'], false)).toEqual(['Ctrl', 'Shift', 'Alt', '↑']);
    expect(caps(['⌃', 'Tab'], false)).toEqual(['Ctrl', 'Tab']);
    expect(caps(['⌘', '⇧', 'D'], true)).toEqual(['⌘', '⇧', 'D']);
  });

  it('reads the key from its physical code where Shift or Option changed the character', () => {
    expect(pressKey({ key: '?', code: 'Slash' })).toBe('/');
    expect(pressKey({ key: '(', code: 'Digit9' })).toBe('9');
    expect(pressKey({ key: '˚', code: 'KeyK' })).toBe('k');
    expect(pressKey({ key: 'ㅏ', code: 'KeyK' })).toBe('k');
    expect(pressKey({ key: 'K', code: 'KeyK' })).toBe('K');
    expect(pressKey({ key: 'ArrowUp', code: 'ArrowUp' })).toBe('ArrowUp');
  });
});

describe('translation of other platforms chords', () => {
  it('never gives two bindings the same chord, so no entry shadows another', () => {
    const mac = new Set(BINDINGS.map((b) => `${b.mac.shift ? 'S' : ''}${b.mac.key}`));
    const other = new Set(BINDINGS.map((b) => b.other.key));
    expect([mac.size, other.size]).toEqual([BINDINGS.length, BINDINGS.length]);
  });

  it.each([
    ['ctrl+shift+S', 'meta+shift+d'],
    ['ctrl+shift+D', 'meta+d'],
    ['ctrl+shift+L', 'meta+l'],
    ['ctrl+shift+J', 'meta+shift+l'],
    ['ctrl+shift+N', 'meta+n'],
    ['ctrl+shift+H', 'meta+shift+p'],
    ['ctrl+shift+Y', 'meta+shift+i'],
    ['ctrl+shift+9', 'meta+shift+e'],
    ['ctrl+shift+0', 'meta+0'],
    ['ctrl+shift+3', 'meta+3'],
    ['ctrl+shift+alt+ArrowDown', 'meta+alt+ArrowDown'],
    ['ctrl+shift+[', 'meta+['],
    ['ctrl+1', 'ctrl+1'],
    ['ctrl+Tab', 'ctrl+Tab'],
    ['ctrl+shift+alt+k', 'ctrl+shift+alt+k'],
  ])('outside Mac mode %s acts as %s', (real, mac) => {
    expect(translate(press(real), false)).toEqual(press(mac));
  });

  it('changes nothing in Mac mode', () => {
    expect(translate(press('ctrl+shift+S'), true)).toEqual(press('ctrl+shift+S'));
    expect(translate(press('ctrl+shift+J'), true, { codeDrawerOpen: true })).toEqual(press('ctrl+shift+J'));
  });

  // While the drawer is open its Ask and Save take their chords from the Log page and Stack;
  // every other chord keeps its meaning, and Ctrl+Shift+V stays the drawer's own key.
  it.each([
    ['ctrl+shift+J', true, 'meta+j'],
    ['ctrl+shift+S', true, 'meta+s'],
    ['ctrl+shift+J', false, 'meta+shift+l'],
    ['ctrl+shift+S', false, 'meta+shift+d'],
    ['ctrl+shift+D', true, 'meta+d'],
    ['ctrl+shift+P', true, 'meta+p'],
    ['ctrl+shift+F', true, 'meta+shift+f'],
    ['ctrl+shift+1', true, 'meta+1'],
    ['ctrl+shift+V', true, 'ctrl+shift+V'],
    ['ctrl+shift+alt+J', true, 'ctrl+shift+alt+J'],
  ])('outside Mac mode %s with the code drawer open: %s acts as %s', (real, open, mac) => {
    expect(translate(press(real), false, { codeDrawerOpen: open })).toEqual(press(mac));
  });

  it('labels the drawer chords with the keys that reach them', () => {
    expect([{ key: 'j' }, { key: 's' }, { key: 'v', shift: true }, { key: '4' }].map((c) => keyLabel(c, false))).toEqual([
      'Ctrl+Shift+J',
      'Ctrl+Shift+S',
      'Ctrl+Shift+V',
      'Ctrl+Shift+4',
    ]);
  });
});

describe('main handler', () => {
  const on = (spec: string, st: Partial<KeyState> = {}) => decide(press(spec), { ...base, ...st });

  it.each<[string, Partial<KeyState>, string, unknown]>([
    ['meta+b', {}, 'consume', { type: 'toggleCodeDrawer' }],
    ['meta+k', {}, 'consume', { type: 'toggle', overlay: 'palette' }],
    ['meta+0', {}, 'consume', { type: 'view', view: 'home' }],
    ['meta+e', {}, 'consume', { type: 'view', view: 'entities' }],
    ['meta+p', {}, 'consume', { type: 'view', view: 'startup' }],
    ['meta+p', { activeStartupId: null }, 'consume', undefined],
    ['meta+t', {}, 'consume', { type: 'view', view: 'work' }],
    ['meta+d', {}, 'consume', { type: 'split', direction: 'row' }],
    ['meta+shift+d', {}, 'consume', { type: 'split', direction: 'column' }],
    ['meta+shift+w', {}, 'consume', { type: 'closePane' }],
    ['meta+/', {}, 'cancel', { type: 'toggle', overlay: 'shortcuts' }],
    ['meta+shift+g', {}, 'cancel', { type: 'toggle', overlay: 'glossary' }],
    ['meta+shift+c', {}, 'consume', { type: 'toggle', overlay: 'conflicts' }],
    ['meta+shift+m', {}, 'cancel', { type: 'controlRoom' }],
    ['meta+shift+p', {}, 'cancel', { type: 'toggle', overlay: 'phrasebook' }],
    ['meta+shift+f', {}, 'consume', { type: 'openFactory' }],
    ['meta+shift+a', {}, 'cancel', { type: 'toggle', overlay: 'arch' }],
    ['meta+shift+o', {}, 'cancel', { type: 'toggle', overlay: 'myPhrases' }],
    ['meta+shift+i', {}, 'cancel', { type: 'toggle', overlay: 'myTerms' }],
    ['meta+i', {}, 'consume', { type: 'requestSummary', paneId: 'p2' }],
    ['meta+i', { summaryShown: true }, 'consume', { type: 'closeSummary' }],
    ['meta+i', { focusedPane: null }, 'consume', undefined],
    ['meta+ArrowUp', {}, 'cancel', { type: 'scrollMode', paneId: 'p2' }],
    ['meta+l', {}, 'cancel', { type: 'openLog', paneId: 'p2' }],
    ['meta+l', { logShown: true }, 'cancel', { type: 'closeLog' }],
    ['meta+u', {}, 'consume', { type: 'dispatch', name: 'veskel:toggle-usage' }],
    ['meta+shift+e', {}, 'consume', { type: 'openEngineDialog' }],
    ['meta+shift+e', { engineShown: true }, 'consume', { type: 'hideEngine' }],
    ['ctrl+2', {}, 'consume', { type: 'selectStartup', id: 's2' }],
    // the stored list, not the rail's filtered one
    ['ctrl+2', { startupIds: ['s1', 's3'], storedStartupIds: ['s1', 's9', 's3'] }, 'consume', { type: 'selectStartup', id: 's9' }],
    ['ctrl+7', {}, 'consume', undefined],
    ['meta+3', {}, 'cancel', { type: 'focusPane', id: 'p3' }],
    ['meta+alt+ArrowUp', {}, 'cancel', { type: 'selectStartup', id: 's3' }],
    ['meta+alt+ArrowDown', {}, 'cancel', { type: 'selectStartup', id: 's2' }],
    ['meta+alt+ArrowDown', { startupIds: ['s1'] }, 'cancel', undefined],
    ['meta+alt+ArrowLeft', {}, 'consume', { type: 'switchPage', index: 1 }],
    ['meta+alt+ArrowRight', { pageCount: 1 }, 'consume', undefined],
    ['ctrl+Tab', {}, 'consume', { type: 'selectStartup', id: 's2' }],
    ['ctrl+shift+Tab', {}, 'consume', { type: 'selectStartup', id: 's3' }],
    ['meta+]', {}, 'cancel', { type: 'focusPane', id: 'p3' }],
    ['meta+[', { focusedPane: 'p1' }, 'cancel', { type: 'focusPane', id: 'p3' }],
    ['meta+]', { focusedPane: 'elsewhere' }, 'cancel', { type: 'focusPane', id: 'p2' }],
    ['meta+]', { panes: ['p1'] }, 'cancel', undefined],
  ])('%s with %o: %s', (spec, st, outcome, action) => {
    expect(on(spec, st)).toEqual(action === undefined ? { outcome } : { outcome, action });
  });

  it.each([
    ['a plain key', 'k'],
    ['Shift alone', 'shift+K'],
    ['⌘4 on a page of three panes', 'meta+4'],
    ['⌘N (the page tabs handle it)', 'meta+n'],
    ['⌘⇧L (the top bar handles it)', 'meta+shift+l'],
  ])('leaves %s alone', (_, spec) => {
    expect(on(spec)).toEqual({ outcome: 'ignore' });
  });

  it('with the code drawer open ⌘1 switches its tab instead of focusing pane 1', () => {
    expect(on('meta+1', { codeDrawerOpen: true })).toEqual({
      outcome: 'consume',
      action: { type: 'dispatch', name: 'veskel:code-tab', detail: { provider: 'claude' } },
    });
    expect(on('meta+shift+v', { codeDrawerOpen: true }).action).toEqual({ type: 'dispatch', name: 'veskel:code-view' });
    expect(on('meta+1').action).toEqual({ type: 'focusPane', id: 'p1' });
  });

  it('leaves presses typed inside the code drawer to it, except ⌘B', () => {
    expect(on('meta+k', { fromCodeDrawer: true })).toEqual({ outcome: 'ignore' });
    expect(on('meta+b', { fromCodeDrawer: true }).action).toEqual({ type: 'toggleCodeDrawer' });
  });

  it('leaves the keys of a text field to it, but for the palette toggle', () => {
    for (const spec of ['meta+shift+w', 'meta+w', 'meta+d', 'meta+shift+c', 'meta+1', 'ctrl+2', 'meta+b', 'meta+shift+e']) {
      expect(on(spec, { fromTextField: true })).toEqual({ outcome: 'ignore' });
    }
    expect(on('meta+k', { fromTextField: true })).toEqual({ outcome: 'consume', action: { type: 'toggle', overlay: 'palette' } });
    // the code editor is a text field whose drawer chords still act
    expect(on('meta+s', { fromTextField: true, fromCodeDrawer: true, codeDrawerOpen: true }).action).toEqual({
      type: 'dispatch',
      name: 'veskel:code-save',
    });
  });

  it.each<[string, string, boolean]>([
    ['a text input', '<input type="text">', true],
    ['an input without a type', '<input>', true],
    ['a password input', '<input type="password">', true],
    ['a text area', '<textarea></textarea>', true],
    ['a select', '<select><option>a</option></select>', true],
    ['an editable block', '<div contenteditable="true"></div>', true],
    ['a span inside an editable block', '<div contenteditable="true"><span id="t">x</span></div>', true],
    ['a checkbox', '<input type="checkbox">', false],
    ['a button', '<button>go</button>', false],
    ['a pane terminal text area', '<div class="xterm"><textarea class="xterm-helper-textarea"></textarea></div>', false],
    ['a plain block', '<div></div>', false],
  ])('%s is a text entry: %s', (_, html, expected) => {
    const host = document.createElement('div');
    host.innerHTML = html;
    document.body.append(host);
    const el = host.querySelector('#t') ?? host.firstElementChild;
    expect(isTextEntry(el)).toBe(expected);
    host.remove();
  });

  it.each<[string, boolean, unknown]>([
    ['ctrl+shift+J', true, { type: 'dispatch', name: 'veskel:code-ask' }],
    ['ctrl+shift+S', true, { type: 'dispatch', name: 'veskel:code-save' }],
    ['ctrl+shift+S', false, { type: 'split', direction: 'column' }],
    ['ctrl+shift+D', true, { type: 'split', direction: 'row' }],
    ['ctrl+shift+2', true, { type: 'dispatch', name: 'veskel:code-tab', detail: { provider: 'codex' } }],
    ['ctrl+shift+C', true, { type: 'dispatch', name: 'veskel:code-changes' }],
    ['ctrl+shift+C', false, { type: 'toggle', overlay: 'conflicts' }],
  ])('outside Mac mode %s with the code drawer open (%s) reaches %o', (spec, open, action) => {
    const st = { ...base, codeDrawerOpen: open };
    expect(decide(translate(press(spec), false, { codeDrawerOpen: open }), st).action).toEqual(action);
  });

  it('with the code drawer open, its Ask and Save chords act from its editor too', () => {
    const inEditor = { ...base, codeDrawerOpen: true, fromCodeDrawer: true, fromTextField: true };
    expect(decide(translate(press('ctrl+shift+J'), false, { codeDrawerOpen: true }), inEditor)).toEqual({
      outcome: 'consume',
      action: { type: 'dispatch', name: 'veskel:code-ask' },
    });
    // a text field outside the drawer keeps its keys
    expect(decide(translate(press('ctrl+shift+S'), false, { codeDrawerOpen: true }), { ...base, codeDrawerOpen: true, fromTextField: true })).toEqual({
      outcome: 'ignore',
    });
  });

  it.each([
    ['ctrl+shift+S', { type: 'split', direction: 'column' }],
    ['ctrl+shift+H', { type: 'toggle', overlay: 'phrasebook' }],
    ['ctrl+shift+L', { type: 'openLog', paneId: 'p2' }],
    ['ctrl+shift+9', { type: 'openEngineDialog' }],
    ['ctrl+1', { type: 'selectStartup', id: 's1' }],
    ['ctrl+shift+2', { type: 'focusPane', id: 'p2' }],
  ])('outside Mac mode %s reaches %o', (spec, action) => {
    expect(decide(translate(press(spec), false), base).action).toEqual(action);
  });
});
