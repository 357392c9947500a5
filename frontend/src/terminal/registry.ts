// One terminal emulator per pane id for as long as the window runs: created when its tile first
// mounts, moved between tiles and pages without being re-created, ended only by destroyTerminal.
// It owns the pane's "pty-output" subscription, the keyboard path to `pty_write`, the output
// event batching, selection copy and the two link providers.
import { ClipboardAddon } from '@xterm/addon-clipboard';
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal, type IBufferLine, type ILink } from '@xterm/xterm';
import { keepEmptyLineMaps } from './lineReuse';
import { skipIdleSelectionRedraws } from './selectionRefresh';
import { invoke, listen, type Unlisten } from '../ipc';
import { registerTerminal } from '../panes/terminalRegistry';
import { sessionStatus } from '../sessions/sessionStatus';
import { copyText } from './clipboard';
import { CursorBlink, domBlinkTarget } from './cursorBlink';
import { cleanSelection } from './fixCard';
import { colouredRuns, findFileLocations, lineText, type Cell } from './links';
import { OutputParser } from './outputEvents';
import { OutputFeed, TYPING_MS, type FeedTarget } from './outputFeed';
import { heldDraws } from './drawHold';
import { readTheme, type TerminalTheme } from './themes';
import { showToast } from './toast';

export { copyText };
import { agentStarted, isTerminalReport, stripFocusReports, TypedLine } from './typedLine';

const PARSE_DELAY_MS = 250;
const COPY_DELAY_MS = 120;
const ROLLOUT_POLLS_MS = [300, 700, 1200, 2000, 3500, 5500, 8000];

export const FONT_FAMILY = 'Menlo, "JetBrains Mono", "SF Mono", "Apple SD Gothic Neo", monospace';

export interface TerminalEntry {
  paneId: string;
  term: Terminal;
  fit: FitAddon;
  spawned: boolean;
  // the tile the user types into: its output is handed over first, the others' less often
  focused: boolean;
  renderer: RendererKind;
  typed: TypedLine;
  // Measured for the workspace's diagnostics: first output, bytes in, last chunk parsed.
  stats: { firstOutputAt: number | null; bytes: number; lastParsedAt: number | null };
  // the mouse scrolled or pressed in the terminal: it draws at once, as one typed into does
  touched?: () => void;
  dispose: () => void;
}

const feed = new OutputFeed();

export type RendererKind = 'webgl' | 'dom';

// WebGL only where a GPU draws it: a software rasteriser (a web view without one, headless
// Chromium) does the same work on the CPU and is no faster than the DOM renderer. Asked once per
// page, with a context that is dropped again; a page has only a handful of them.
let gpuWebgl: boolean | null = null;
const SOFTWARE = /swiftshader|llvmpipe|softpipe|software|lavapipe/i;

// Not every browser honours `failIfMajorPerformanceCaveat`; the renderer's own name tells. WebKit
// does neither: it names every renderer "Apple GPU", so the desktop window takes WebGL on Mesa's
// llvmpipe too (measured there as quick as the DOM renderer: bench/README.md, "Key to screen").
export function softwareRenderer(gl: WebGL2RenderingContext): boolean {
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? '');
  return SOFTWARE.test(name);
}
export function webglAvailable(): boolean {
  if (gpuWebgl !== null) return gpuWebgl;
  try {
    const gl = document.createElement('canvas').getContext('webgl2', { failIfMajorPerformanceCaveat: true });
    gpuWebgl = gl !== null && !softwareRenderer(gl);
    gl?.getExtension('WEBGL_lose_context')?.loseContext();
  } catch {
    gpuWebgl = false;
  }
  return gpuWebgl;
}

// Draws the terminal with WebGL where it can; a lost context (the GPU reset, too many contexts
// in the page) hands it back to the DOM renderer, which redraws the same buffer.
function useWebgl(entry: TerminalEntry): void {
  if (!webglAvailable()) return;
  try {
    const addon = new WebglAddon();
    addon.onContextLoss(() => {
      entry.renderer = 'dom';
      addon.dispose();
    });
    entry.term.loadAddon(addon);
    entry.renderer = 'webgl';
  } catch (e) {
    entry.renderer = 'dom';
    console.warn(`terminal ${entry.paneId} stays with the DOM renderer:`, e);
  }
}

export interface SelectionGhost {
  paneId: string;
  text: string;
  commandExcerpt?: string;
  copiedAt: string;
}

export const SELECTION_EVENT = 'veskel:terminal-selection-ghost';
export const OPEN_CODE_EVENT = 'veskel:open-code-at';

const entries = new Map<string, TerminalEntry>();
let theme: TerminalTheme | null = null;

const currentTheme = () => (theme ??= readTheme());

export function getEntry(paneId: string): TerminalEntry | undefined {
  return entries.get(paneId);
}

export function applyTheme(next: TerminalTheme): void {
  theme = next;
  for (const e of entries.values()) {
    e.term.options.theme = next.colors;
    e.term.options.minimumContrastRatio = next.minimumContrastRatio;
    cursorColour(e);
  }
}

// The blinking cursor's off phase draws the character under it in the cursor's colour.
function cursorColour(entry: TerminalEntry): void {
  const c = currentTheme().colors.cursor;
  if (c) entry.term.element?.style.setProperty('--plorin-cursor', c);
}

const toastText = (text: string) => `✓ ${text.length > 34 ? `${text.slice(0, 33)}…` : text}`;

function copyWithToast(entry: TerminalEntry, text: string): Promise<boolean> {
  return copyText(text, () => entry.term.focus()).then((ok) => {
    if (ok) showToast(toastText(text));
    return ok;
  });
}

// The polls are the entry's timers, so destroying the pane stops them; an answer that comes
// back after that is dropped, or it would store a status for a pane that is gone.
function pollRollout(paneId: string, timers: Set<ReturnType<typeof setTimeout>>) {
  const mine = entries.get(paneId);
  for (const ms of ROLLOUT_POLLS_MS) {
    const t = setTimeout(() => {
      timers.delete(t);
      invoke<unknown>('pane_codex_rollout_path', { id: paneId })
        .then((p) => {
          if (entries.get(paneId) !== mine) return;
          if (typeof p === 'string' && p !== '') sessionStatus.setProviderAndTranscript(paneId, 'codex', p);
        })
        .catch(() => {});
    }, ms);
    timers.add(t);
  }
}

// The second column of a wide character is a cell of width 0; it is left out, and the wide
// cell keeps its two columns.
function lineCells(line: IBufferLine, cols: number): Cell[] {
  const cells: Cell[] = [];
  for (let x = 0; x < cols; x++) {
    const c = line.getCell(x);
    if (!c) break;
    const width = c.getWidth();
    if (width === 0) continue;
    cells.push({ ch: c.getChars(), plain: c.isFgDefault(), col: x, width });
  }
  return cells;
}

function linkProviders(entry: TerminalEntry) {
  const { term, paneId } = entry;
  const lineAt = (y: number) => term.buffer.active.getLine(y - 1);
  term.registerLinkProvider({
    provideLinks(y, callback) {
      const line = lineAt(y);
      if (!line) return callback(undefined);
      const { text, columns } = lineText(lineCells(line, term.cols));
      const locs = findFileLocations(text);
      if (locs.length === 0) return callback(undefined);
      callback(
        locs.map<ILink>((l) => {
          const span = columns(l.start, l.start + l.text.length);
          return {
            text: l.text,
            range: { start: { x: span.start + 1, y }, end: { x: span.end, y } },
            activate: () => {
              window.dispatchEvent(new CustomEvent(OPEN_CODE_EVENT, { detail: { paneId, path: l.path, line: l.line } }));
              showToast(`opened ${l.text}`);
            },
          };
        }),
      );
    },
  });
  term.registerLinkProvider({
    provideLinks(y, callback) {
      const line = lineAt(y);
      if (!line) return callback(undefined);
      const cells = lineCells(line, term.cols);
      if (findFileLocations(lineText(cells).text).length > 0) return callback(undefined);
      const runs = colouredRuns(cells);
      if (runs.length === 0) return callback(undefined);
      callback(
        runs.map<ILink>((r) => ({
          text: r.text,
          range: { start: { x: r.start + 1, y }, end: { x: r.end, y } },
          activate: () => void copyWithToast(entry, r.text.trim()),
        })),
      );
    },
  });
}

export function getOrCreateEntry(paneId: string): TerminalEntry {
  const existing = entries.get(paneId);
  if (existing) return existing;
  const th = currentTheme();
  const term = new Terminal({
    cursorBlink: true,
    fontFamily: FONT_FAMILY,
    fontSize: 13,
    scrollback: 10000,
    theme: th.colors,
    minimumContrastRatio: th.minimumContrastRatio,
    allowProposedApi: true,
  });
  keepEmptyLineMaps((term.buffer.active.getLine(0) as unknown as { _line?: unknown } | undefined)?._line);
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new ClipboardAddon());

  const parser = new OutputParser();
  let pending = '';
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  let copyTimer: ReturnType<typeof setTimeout> | null = null;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  let typedAt = -Infinity; // the last input from this terminal's keyboard
  let touchedAt = -Infinity; // the last wheel or press of the mouse in it
  const entry: TerminalEntry = {
    paneId,
    term,
    fit,
    spawned: false,
    focused: false,
    renderer: 'dom',
    typed: new TypedLine(),
    stats: { firstOutputAt: null, bytes: 0, lastParsedAt: null },
    dispose: () => {},
  };
  const target: FeedTarget = {
    write: (text, parsed) =>
      term.write(text, () => {
        entry.stats.lastParsedAt = performance.now();
        parsed();
      }),
    // The terminal typed into is served first even before the workspace has marked its tile
    // focused (or when it never does): its echo must not wait out a background interval.
    background: () => !entry.focused && performance.now() - Math.max(typedAt, touchedAt) > TYPING_MS,
    draws: () => heldDraws(term),
  };
  entry.touched = () => {
    touchedAt = performance.now();
    feed.release(target);
  };

  const flush = () => {
    flushTimer = null;
    const text = pending;
    pending = '';
    try {
      const events = parser.feed(text);
      if (events.length > 0) invoke('log_viruzezod_events', { id: paneId, events }).catch(() => {});
    } catch (e) {
      console.warn('viruzezod parser threw:', e);
    }
  };

  const onOutput = (payload: { id?: unknown; data?: unknown }) => {
    if (!payload || payload.id !== paneId || typeof payload.data !== 'string') return;
    const data = payload.data;
    const st = entry.stats;
    if (st.firstOutputAt === null) st.firstOutputAt = performance.now();
    st.bytes += data.length;
    feed.push(target, data);
    pending += data;
    if (flushTimer === null) flushTimer = setTimeout(flush, PARSE_DELAY_MS);
  };
  let unlisten: Unlisten | null = listen<{ id?: unknown; data?: unknown }>('pty-output', onOutput);

  term.onData((raw) => {
    const chunk = stripFocusReports(raw);
    for (const line of entry.typed.feed(chunk)) {
      const provider = agentStarted(line);
      if (provider === null) continue;
      sessionStatus.setProvider(paneId, provider);
      if (provider === 'codex') pollRollout(paneId, timers);
    }
    if (chunk === '') return;
    // Only the terminal holding the keyboard is typed into, and its own answers to its program
    // are not typing either. Input from another one is its answer to a query of its program
    // (device attributes, a cursor report) or a mouse report: no key waits for an echo there,
    // and counted as typing it held the other panes' output, and so their own answers, behind an
    // echo that never came. Nine panes opened at once answered tmux one a second, and an answer
    // later than tmux waits was typed into a shell; the focused pane's answer at attach held the
    // eight others so on a loaded machine.
    if (term.textarea !== undefined && document.activeElement === term.textarea && !isTerminalReport(chunk)) {
      typedAt = performance.now();
      feed.keyTyped();
    }
    invoke('pty_write', { id: paneId, input: chunk }).catch(() => {});
  });
  const blink = new CursorBlink(domBlinkTarget(() => term.element));
  // The typed terminal's redraw ends the hold on the other panes' output that a key started.
  term.onRender(() => {
    if (entry.focused) feed.rendered();
    blink.restart();
  });

  term.onSelectionChange(() => {
    const sel = term.getSelection();
    if (sel === '') return; // an emptied selection leaves a pending copy in place
    if (copyTimer !== null) clearTimeout(copyTimer);
    copyTimer = null;
    const text = cleanSelection(sel);
    if (text === '') return;
    copyTimer = setTimeout(() => {
      copyTimer = null;
      const copiedAt = new Date().toISOString();
      void copyWithToast(entry, text).then((ok) => {
        if (!ok) return;
        const detail: SelectionGhost = { paneId, text, copiedAt };
        if (entry.typed.lastCommand !== null) detail.commandExcerpt = entry.typed.lastCommand;
        window.dispatchEvent(new CustomEvent(SELECTION_EVENT, { detail }));
      });
    }, COPY_DELAY_MS);
  });

  linkProviders(entry);

  entry.dispose = () => {
    unlisten?.();
    unlisten = null;
    if (flushTimer !== null) clearTimeout(flushTimer);
    if (copyTimer !== null) clearTimeout(copyTimer);
    for (const t of timers) clearTimeout(t);
    blink.stop();
    pending = '';
    feed.drop(target);
    entries.delete(paneId);
    term.dispose();
  };
  entries.set(paneId, entry);
  registerTerminal(paneId, { dispose: () => entry.dispose() });
  return entry;
}

// Puts the terminal into a tile: its existing element moves there, with its scrollback.
export function attachEntry(entry: TerminalEntry, host: HTMLElement): void {
  const el = entry.term.element;
  if (el) {
    if (el.parentElement !== host) host.appendChild(el);
  } else {
    entry.term.open(host);
    const touched = () => entry.touched?.();
    for (const type of ['wheel', 'mousedown'] as const) entry.term.element?.addEventListener(type, touched, { capture: true, passive: true });
    skipIdleSelectionRedraws(entry.term);
    cursorColour(entry);
    useWebgl(entry);
  }
}

// A tile squeezed to a sliver (the dragged tile, which the layout hides while a drag is under
// way; a split pulled to an edge) is no size to give a shell: tmux reflows the screen to it and
// the shell's redraw at that width wipes the lines above its prompt, so the screen is gone for
// good once the tile is back. Below these the terminal keeps its last size.
export const MIN_FIT_COLS = 20;
export const MIN_FIT_ROWS = 3;

// Fits the terminal to its tile, unless the tile has no usable size; answers the size it has.
export function fitEntry(entry: TerminalEntry): { cols: number; rows: number } {
  try {
    const proposed = entry.fit.proposeDimensions();
    if (proposed && proposed.cols >= MIN_FIT_COLS && proposed.rows >= MIN_FIT_ROWS) entry.fit.fit();
  } catch {
    // a hidden tile has no size; keep the last one
  }
  return { cols: entry.term.cols, rows: entry.term.rows };
}

// The pane's spawn under way, so a second caller waits for the same one.
const spawning = new WeakMap<TerminalEntry, Promise<void>>();

// Resolves once the pane's session has started (or failed: `entry.spawned` is false again);
// a caller that comes while the spawn is under way waits for that spawn.
export function spawnEntry(entry: TerminalEntry, cwd: string | null): Promise<void> {
  if (entry.spawned) return spawning.get(entry) ?? Promise.resolve();
  entry.spawned = true;
  const { cols, rows } = fitEntry(entry);
  const run = invoke('pty_spawn', { id: entry.paneId, cols, rows, cwd }).then(
    () => {},
    (e: unknown) => {
      entry.spawned = false;
      console.warn(`pty_spawn failed for ${entry.paneId}:`, e);
    },
  );
  spawning.set(entry, run);
  return run;
}

// Read-only view for diagnostics and the browser tests: a pane's screen text and its counters.
export function screenText(paneId: string, lastLines?: number): string | null {
  const e = entries.get(paneId);
  if (!e) return null;
  const buf = e.term.buffer.active;
  const lines: string[] = [];
  for (let y = lastLines ? Math.max(0, buf.length - lastLines) : 0; y < buf.length; y++) lines.push(buf.getLine(y)?.translateToString(true) ?? '');
  return lines.join('\n');
}

declare global {
  interface Window {
    __plorinTerminals?: {
      ids: () => string[];
      text: (paneId: string, lastLines?: number) => string | null;
      stats: (paneId: string) => TerminalEntry['stats'] | null;
      resetStats: (paneId: string) => void;
      // the cursor's row as text and its column, for timing an echo
      cursor: (paneId: string) => { x: number; line: string } | null;
      // runs after every render of the pane's rows; answers the unsubscribe
      onRender: (paneId: string, run: () => void) => (() => void) | null;
      renderer: (paneId: string) => RendererKind | null;
      // the output feed's pacing now: characters per frame, the background interval
      feed: () => { budget: number; backgroundMs: number };
    };
  }
}

if (typeof window !== 'undefined') {
  window.__plorinTerminals = {
    ids: () => [...entries.keys()],
    text: screenText,
    stats: (id) => (entries.get(id) ? { ...entries.get(id)!.stats } : null),
    resetStats: (id) => {
      const e = entries.get(id);
      if (e) e.stats = { firstOutputAt: null, bytes: 0, lastParsedAt: null };
    },
    cursor: (id) => {
      const e = entries.get(id);
      if (!e) return null;
      const buf = e.term.buffer.active;
      return { x: buf.cursorX, line: buf.getLine(buf.baseY + buf.cursorY)?.translateToString(true) ?? '' };
    },
    renderer: (id) => entries.get(id)?.renderer ?? null,
    feed: () => ({ budget: feed.frameBudget, backgroundMs: feed.backgroundMs }),
    onRender: (id, run) => {
      const e = entries.get(id);
      if (!e) return null;
      const d = e.term.onRender(() => run());
      return () => d.dispose();
    },
  };
}
