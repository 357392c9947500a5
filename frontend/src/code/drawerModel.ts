// The code drawer's state and actions, apart from the screen: which file is open in which mode,
// its edits and their save, the per-startup memory, the tabs and panels. Back-end calls and the
// discard confirmation come in as dependencies, so every rule runs in a test without a page.
//
// Unsaved edits are never dropped without the user saying so: every action that replaces the
// open content asks first while the file is edited, and a failed save keeps the edits.
import type { KeyValueStore } from '../state/storage';
import {
  fnv1aHex,
  OUTSIDE_GRANT,
  PROVIDERS,
  toRelative,
  type CodeDiff,
  type CodeFile,
  type Mode,
  type Provider,
  type RunButton,
} from './logic';

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const ACTIVE_KEY = 'veskel.codeAsk.active';
export const WIDTH_KEY = 'veskel.codeDrawer.width';
export const CHANGED_ON_DISK = 'file changed on disk';

export interface Notice {
  text: string;
  // the back end refused because the file changed since it was loaded
  conflict: boolean;
}

export interface DrawerState {
  startupId: string | null;
  root: string | null;
  mode: Mode;
  selected: string | null;
  line: number | null;
  file: CodeFile | null;
  diff: CodeDiff | null;
  error: string | null;
  // shown above the still-live view: a failed save, a refused target while editing
  notice: Notice | null;
  edited: string | null;
  saving: boolean;
  tab: 'files' | 'changes';
  askOpen: boolean;
  termCreated: boolean;
  termShown: boolean;
  provider: Provider;
  historyOpen: boolean;
  revealPath: string | null;
  reload: number;
  runButtons: RunButton[];
}

interface Remembered {
  path: string | null;
  mode: Mode;
  line: number | null;
  edited: string | null;
  base: string | null;
}

export interface DrawerDeps {
  invoke: Invoke;
  // Answers whether the unsaved edits of `path` may be discarded.
  confirmDiscard: (path: string) => boolean;
  storage: KeyValueStore;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function readProvider(s: KeyValueStore): Provider {
  const v = s.get(ACTIVE_KEY);
  return (PROVIDERS as readonly string[]).includes(v ?? '') ? (v as Provider) : 'claude';
}

export function isEdited(s: Pick<DrawerState, 'edited' | 'file'>): boolean {
  return s.edited !== null && s.edited !== (s.file?.text ?? null);
}

// The content the main view may show: the loaded result of the selected path in this mode.
export function loadedFor(s: DrawerState): CodeFile | CodeDiff | null {
  if (s.selected === null) return null;
  const c = s.mode === 'diff' ? s.diff : s.file;
  return c && c.path === s.selected ? c : null;
}

export class DrawerModel {
  private s: DrawerState;
  private readonly listeners = new Set<() => void>();
  private readonly memory = new Map<string, Remembered>();
  // Each open or commit request takes a number; a result counts only while it is the latest.
  private seq = 0;
  // The hash of the text the edits were made against (not the text loaded later, when edits
  // come back from the per-startup memory).
  private base: string | null = null;
  private keepBase: string | null = null;
  private started = false;

  constructor(private readonly deps: DrawerDeps) {
    this.s = {
      startupId: null,
      root: null,
      mode: 'file',
      selected: null,
      line: null,
      file: null,
      diff: null,
      error: null,
      notice: null,
      edited: null,
      saving: false,
      tab: 'files',
      askOpen: false,
      termCreated: false,
      termShown: false,
      provider: readProvider(deps.storage),
      historyOpen: false,
      revealPath: null,
      reload: 0,
      runButtons: [],
    };
  }

  get state(): DrawerState {
    return this.s;
  }
  get baseHash(): string | null {
    return this.base;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getState = (): DrawerState => this.s;

  private set(patch: Partial<DrawerState>): void {
    this.s = { ...this.s, ...patch };
    for (const l of [...this.listeners]) l();
  }

  // True when nothing unsaved would be lost, or the user agreed to lose it.
  private mayDiscard(): boolean {
    if (!isEdited(this.s) || this.s.selected === null) return true;
    return this.deps.confirmDiscard(this.s.selected);
  }

  private open(path: string, mode: Mode): void {
    const startupId = this.s.startupId;
    if (startupId === null) return;
    const seq = ++this.seq;
    const keep = this.keepBase;
    this.keepBase = null;
    this.base = keep;
    this.set({ selected: path, edited: null, error: null, notice: null, saving: false });
    const cmd = mode === 'diff' ? 'code_git_diff' : 'code_read_file';
    this.deps.invoke<CodeFile | CodeDiff>(cmd, { startupId, relPath: path }).then(
      (r) => {
        if (seq !== this.seq) return;
        // The result belongs to this request whatever spelling of the path the back end used.
        if (mode === 'diff') this.set({ diff: { ...(r as CodeDiff), path } });
        else {
          const file = { ...(r as CodeFile), path };
          if (keep === null) this.base = fnv1aHex(file.text);
          this.set({ file });
        }
      },
      (e) => {
        if (seq === this.seq) this.set({ error: errText(e) });
      },
    );
  }

  // ---- inputs from the shell ---------------------------------------------------------------

  setStartup(startupId: string | null, root: string | null): void {
    const prev = this.s.startupId;
    if (this.started && prev === startupId) {
      if (root !== this.s.root) this.set({ root });
      return;
    }
    const first = !this.started;
    this.started = true;
    if (!first && prev !== null) {
      this.memory.set(prev, {
        path: this.s.selected,
        mode: this.s.mode,
        line: this.s.line,
        edited: isEdited(this.s) ? this.s.edited : null,
        base: this.base,
      });
    }
    this.seq++;
    this.set({ startupId, root, historyOpen: false, tab: 'files', runButtons: [], notice: null });
    const back = startupId === null ? undefined : this.memory.get(startupId);
    if (!first && back?.path) {
      this.set({ mode: back.mode, line: back.line });
      if (back.edited !== null) this.keepBase = back.base;
      this.open(back.path, back.mode);
      if (back.edited !== null) this.set({ edited: back.edited });
    } else if (!first) {
      this.base = null;
      this.set({ selected: null, file: null, diff: null, error: null, edited: null, line: null, mode: 'file' });
    }
    this.fetchRunButtons();
  }

  private fetchRunButtons(): void {
    const startupId = this.s.startupId;
    if (startupId === null) return;
    this.deps.invoke<RunButton[]>('code_detect_commands', { startupId }).then(
      (rows) => {
        if (this.s.startupId === startupId) this.set({ runButtons: Array.isArray(rows) ? rows : [] });
      },
      () => {
        if (this.s.startupId === startupId) this.set({ runButtons: [] });
      },
    );
  }

  // A request to open a file at a line ("veskel:open-code-at", the architecture map, links).
  openTarget(path: string, line: number | null): void {
    if (this.s.startupId === null) return;
    const r = toRelative(path, this.s.root);
    if ('error' in r || r.rel === '') {
      const text = 'error' in r ? r.error : OUTSIDE_GRANT;
      if (isEdited(this.s)) this.set({ notice: { text, conflict: false } });
      else this.set({ error: text });
      return;
    }
    // The edited file itself: only move to the line, the edits stay.
    if (r.rel === this.s.selected && isEdited(this.s)) {
      this.set({ line });
      return;
    }
    if (!this.mayDiscard()) return;
    this.set({ line });
    this.open(r.rel, this.s.mode);
  }

  // ---- actions -----------------------------------------------------------------------------

  selectFile(path: string): void {
    if (!this.mayDiscard()) return;
    this.set({ line: null });
    this.open(path, this.s.mode);
  }

  selectChange(path: string): void {
    if (!this.mayDiscard()) return;
    this.set({ line: null, mode: 'diff' });
    this.open(path, 'diff');
  }

  toggleMode(): void {
    if (!this.mayDiscard()) return;
    const mode: Mode = this.s.mode === 'file' ? 'diff' : 'file';
    this.set({ mode });
    if (this.s.selected !== null) this.open(this.s.selected, mode);
  }

  view(): void {
    const path = this.s.selected;
    if (path === null || !this.mayDiscard()) return;
    this.set({ mode: 'file', tab: 'files', revealPath: path });
    this.open(path, 'file');
  }

  openCommit(hash: string, path: string): void {
    const startupId = this.s.startupId;
    if (startupId === null || !hash || !path || !this.mayDiscard()) return;
    const seq = ++this.seq;
    this.base = null;
    this.set({ historyOpen: false, line: null, mode: 'diff', selected: path, edited: null, notice: null, error: null });
    this.deps.invoke<CodeDiff>('code_commit_file_diff', { startupId, hash, relPath: path }).then(
      (r) => {
        if (seq === this.seq) this.set({ diff: { ...r, path }, error: null });
      },
      (e) => {
        if (seq === this.seq) this.set({ error: errText(e) });
      },
    );
  }

  edit(text: string): void {
    this.set({ edited: text });
  }

  // Saves the edits against the text they were made on; `overwrite` saves whatever is on disk.
  async save(overwrite = false): Promise<void> {
    const { startupId, selected, edited, saving } = this.s;
    if (startupId === null || selected === null || edited === null || saving || !isEdited(this.s)) return;
    const seq = this.seq;
    const args: Record<string, unknown> = { startupId, relPath: selected, text: edited };
    if (!overwrite && this.base !== null) args.baseHash = this.base;
    this.set({ saving: true });
    try {
      await this.deps.invoke('code_write_file', args);
      if (seq !== this.seq) return;
      this.base = fnv1aHex(edited);
      // Typing that went on during the save stays as edits on top of what was saved.
      const later = this.s.edited;
      this.set({ file: { path: selected, text: edited }, edited: later === edited ? null : later, notice: null, saving: false });
    } catch (e) {
      if (seq !== this.seq) return;
      const text = errText(e);
      this.set({ notice: { text, conflict: text.includes(CHANGED_ON_DISK) }, saving: false });
    }
  }

  // After a refusal: the file as it is on disk now, once the user agreed to drop the edits.
  reloadFile(): void {
    const path = this.s.selected;
    if (path === null || !this.mayDiscard()) return;
    this.set({ mode: 'file' });
    this.open(path, 'file');
  }

  showNotice(text: string): void {
    this.set({ notice: { text, conflict: false } });
  }

  dismissNotice(): void {
    this.set({ notice: null });
  }

  setTab(tab: 'files' | 'changes'): void {
    this.set({ tab });
  }
  toggleHistory(): void {
    this.set({ historyOpen: !this.s.historyOpen });
  }
  closeHistory(): void {
    this.set({ historyOpen: false });
  }
  bumpReload(): void {
    this.set({ reload: this.s.reload + 1 });
  }

  toggleAsk(): void {
    this.set({ askOpen: !this.s.askOpen });
  }
  openAsk(): void {
    this.set({ askOpen: true });
  }
  pickProvider(provider: Provider): void {
    this.deps.storage.set(ACTIVE_KEY, provider);
    this.set({ provider });
  }
  openAskWith(provider: Provider): void {
    this.pickProvider(provider);
    this.openAsk();
  }

  // Creates the terminal on first use; afterwards shows or hides it (it keeps running hidden).
  toggleTerminal(): void {
    if (!this.s.termCreated) this.set({ termCreated: true, termShown: true });
    else this.set({ termShown: !this.s.termShown });
  }
  showTerminal(): boolean {
    const existed = this.s.termCreated;
    this.set({ termCreated: true, termShown: true });
    return existed;
  }
}
