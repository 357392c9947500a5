// The window-wide key rules, as a pure decision: given a (translated) press and what the shell
// shows, the first rule that applies answers what to do with the press and which action to run.
// "consume" cancels the default and stops the press; "cancel" only cancels the default.
import { CODE_DRAWER_CHORDS, type DrawerChord, type Press } from './keys';

export type Outcome = 'ignore' | 'consume' | 'cancel';

export type ToggleOverlay =
  | 'palette'
  | 'shortcuts'
  | 'glossary'
  | 'conflicts'
  | 'phrasebook'
  | 'arch'
  | 'myPhrases'
  | 'myTerms';

export type Action =
  | { type: 'toggleCodeDrawer' }
  | { type: 'dispatch'; name: string; detail?: Record<string, unknown> }
  | { type: 'toggle'; overlay: ToggleOverlay }
  | { type: 'view'; view: 'home' | 'entities' | 'startup' | 'work' }
  | { type: 'split'; direction: 'row' | 'column' }
  | { type: 'closePane' }
  | { type: 'controlRoom' }
  | { type: 'openFactory' }
  | { type: 'closeSummary' }
  | { type: 'requestSummary'; paneId: string }
  | { type: 'scrollMode'; paneId: string }
  | { type: 'closeLog' }
  | { type: 'openLog'; paneId: string }
  | { type: 'hideEngine' }
  | { type: 'openEngineDialog' }
  | { type: 'selectStartup'; id: string }
  | { type: 'focusPane'; id: string }
  | { type: 'switchPage'; index: number };

export interface KeyState {
  codeDrawerOpen: boolean;
  // The press comes from inside the code drawer (an element with "data-code-drawer" or in one).
  fromCodeDrawer: boolean;
  // The press comes from inside the command palette ("data-palette"): the palette handles its
  // own keys, and only its toggle reaches the rules here.
  fromPalette?: boolean;
  // The press comes from a text field, text area or editable element (not a pane's terminal,
  // whose keys are the shell's): the field keeps its keys and only the palette's toggle acts
  // (Escape is each field's own).
  fromTextField?: boolean;
  activeStartupId: string | null;
  // The rail's listed startups (cycling) and the whole stored list (Ctrl+digit reaches every
  // startup, also while the rail shows only one entity's).
  startupIds: readonly string[];
  storedStartupIds: readonly string[];
  focusedPane: string | null;
  // The current page's panes in tree order.
  panes: readonly string[];
  pageCount: number;
  activePage: number;
  summaryShown: boolean;
  logShown: boolean;
  engineShown: boolean;
}

export interface Decision {
  outcome: Outcome;
  action?: Action;
}

const ignore: Decision = { outcome: 'ignore' };
const consume = (action?: Action): Decision => (action ? { outcome: 'consume', action } : { outcome: 'consume' });
const cancel = (action?: Action): Decision => (action ? { outcome: 'cancel', action } : { outcome: 'cancel' });

const wrap = (i: number, n: number) => ((i % n) + n) % n;

// The code drawer's chords while it is open: ⌘ alone (Option free) or ⌘⇧, by key.
const drawerAction = (d: DrawerChord): Action => (d.detail ? { type: 'dispatch', name: d.event, detail: d.detail } : { type: 'dispatch', name: d.event });
const DRAWER_ALONE = new Map(CODE_DRAWER_CHORDS.filter((d) => !d.mac.shift).map((d) => [d.mac.key, drawerAction(d)]));
const DRAWER_SHIFT = new Map(CODE_DRAWER_CHORDS.filter((d) => d.mac.shift).map((d) => [d.mac.key, drawerAction(d)]));

export function decide(p: Press, st: KeyState): Decision {
  const key = p.key.length === 1 ? p.key.toLowerCase() : p.key;
  const cmd = p.meta;
  const noCtrl = !p.ctrl;
  const alone = cmd && noCtrl && !p.shift; // ⌘ without Control or Shift (Option free)
  const cmdShift = cmd && p.shift;

  if (!cmd && !p.ctrl) return ignore;
  // The code editor is a text field too, but the code drawer's own chords are its keys.
  if (st.fromPalette || (st.fromTextField && !st.fromCodeDrawer)) {
    return alone && key === 'k' ? consume({ type: 'toggle', overlay: 'palette' }) : ignore;
  }
  if (alone && key === 'b') return consume({ type: 'toggleCodeDrawer' });

  if (st.codeDrawerOpen && alone) {
    const action = DRAWER_ALONE.get(key);
    if (action) return consume(action);
  }
  if (st.codeDrawerOpen && cmdShift && noCtrl) {
    const action = DRAWER_SHIFT.get(key);
    if (action) return consume(action);
  }
  if (st.fromCodeDrawer) return ignore;

  const active = st.activeStartupId !== null;
  if (alone && key === 'k') return consume({ type: 'toggle', overlay: 'palette' });
  if (alone && key === '0') return consume({ type: 'view', view: 'home' });
  if (alone && key === 'e') return consume({ type: 'view', view: 'entities' });
  if (alone && key === 'p') return consume(active ? { type: 'view', view: 'startup' } : undefined);
  if (alone && key === 't') return consume(active ? { type: 'view', view: 'work' } : undefined);
  if (cmd && noCtrl && key === 'd') return consume({ type: 'split', direction: p.shift ? 'column' : 'row' });
  if (cmd && noCtrl && key === 'w') return consume({ type: 'closePane' });
  if (cmd && key === '/') return cancel({ type: 'toggle', overlay: 'shortcuts' });
  if (cmdShift && key === 'g') return cancel({ type: 'toggle', overlay: 'glossary' });
  if (cmdShift && key === 'c') return consume({ type: 'toggle', overlay: 'conflicts' });
  if (cmdShift && key === 'm') return cancel(active ? { type: 'controlRoom' } : undefined);
  if (cmdShift && key === 'p') return cancel({ type: 'toggle', overlay: 'phrasebook' });
  if (cmdShift && noCtrl && key === 'f') return consume({ type: 'openFactory' });
  if (cmdShift && key === 'a') return cancel({ type: 'toggle', overlay: 'arch' });
  if (cmdShift && key === 'o') return cancel({ type: 'toggle', overlay: 'myPhrases' });
  if (cmdShift && noCtrl && key === 'i') return cancel({ type: 'toggle', overlay: 'myTerms' });
  if (alone && key === 'i') {
    if (st.summaryShown) return consume({ type: 'closeSummary' });
    return consume(st.focusedPane ? { type: 'requestSummary', paneId: st.focusedPane } : undefined);
  }
  if (cmd && noCtrl && !p.alt && key === 'ArrowUp') {
    return cancel(st.focusedPane ? { type: 'scrollMode', paneId: st.focusedPane } : undefined);
  }
  if (alone && key === 'l') {
    if (st.logShown) return cancel({ type: 'closeLog' });
    return cancel(st.focusedPane ? { type: 'openLog', paneId: st.focusedPane } : undefined);
  }
  if (alone && !p.alt && key === 'u') return consume({ type: 'dispatch', name: 'veskel:toggle-usage' });
  if (cmdShift && noCtrl && !p.alt && key === 'e') {
    return consume(st.engineShown ? { type: 'hideEngine' } : { type: 'openEngineDialog' });
  }

  const digit = /^[1-9]$/.test(key) ? Number(key) : 0;
  if (p.ctrl && !cmd && !p.shift && digit) {
    const id = st.storedStartupIds[digit - 1];
    return consume(id !== undefined ? { type: 'selectStartup', id } : undefined);
  }
  if (alone && digit) {
    const id = st.panes[digit - 1];
    return id !== undefined ? cancel({ type: 'focusPane', id }) : ignore;
  }
  if (cmd && noCtrl && p.alt && (key === 'ArrowUp' || key === 'ArrowDown')) {
    return cancel(cycleStartup(st, key === 'ArrowDown' ? 1 : -1));
  }
  if (cmd && noCtrl && p.alt && (key === 'ArrowLeft' || key === 'ArrowRight')) {
    if (st.pageCount < 2) return consume();
    const index = wrap(st.activePage + (key === 'ArrowRight' ? 1 : -1), st.pageCount);
    return consume({ type: 'switchPage', index });
  }
  if (p.ctrl && !cmd && key === 'Tab') return consume(cycleStartup(st, p.shift ? -1 : 1));
  if (cmd && noCtrl && (key === '[' || key === ']')) {
    if (st.panes.length < 2) return cancel();
    const at = st.focusedPane === null ? -1 : st.panes.indexOf(st.focusedPane);
    const from = at < 0 ? 0 : at;
    const id = st.panes[wrap(from + (key === ']' ? 1 : -1), st.panes.length)]!;
    return cancel({ type: 'focusPane', id });
  }
  return ignore;
}

function cycleStartup(st: KeyState, step: number): Action | undefined {
  if (st.activeStartupId === null || st.startupIds.length < 2) return undefined;
  const at = st.startupIds.indexOf(st.activeStartupId);
  const id = st.startupIds[wrap((at < 0 ? 0 : at) + step, st.startupIds.length)]!;
  return { type: 'selectStartup', id };
}

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number', 'date', 'time', 'datetime-local', 'month', 'week']);

/** Whether a key press aimed at this element belongs to a field the user is typing in. A pane's
 * terminal also types through a hidden text area, but its chords are the shell's. */
export function isTextEntry(target: Element | null): boolean {
  if (!target || typeof target.closest !== 'function') return false;
  if (target.closest('.xterm')) return false;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') return TEXT_INPUT_TYPES.has(((target as HTMLInputElement).type || 'text').toLowerCase());
  return (target as HTMLElement).isContentEditable === true || target.closest('[contenteditable=""], [contenteditable="true"]') !== null;
}
