// The code drawer's rules that need no screen: find ranking, size clamps, languages, history
// icons, change badges, the ask panel's arguments, target paths and the save hash.

export type Mode = 'file' | 'diff';
export type Provider = 'claude' | 'codex' | 'agy';
export const PROVIDERS: readonly Provider[] = ['claude', 'codex', 'agy'];

export interface CodeEntry {
  name: string;
  path: string;
  is_dir: boolean;
}
export interface CodeFile {
  path: string;
  text: string;
}
export interface CodeDiff {
  path: string;
  original: string;
  modified: string;
  tracked: boolean;
}
export interface GitChange {
  path: string;
  status: string;
}
export interface GitStatus {
  branch: string;
  files: GitChange[];
}
export interface RunButton {
  label: string;
  command: string;
}
export interface HistoryEntry {
  node_id: string;
  node_type: string;
  title: string;
  body?: string | null;
  date?: string | null;
  provenance?: string | null;
  domain?: string | null;
}

// ---- find --------------------------------------------------------------------------------

export const FIND_LIMIT = 200;

export const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
export const folderOf = (path: string) => {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
};

// Paths containing the query (case ignored): those whose file name holds it first, then the
// shorter path, the rest in list order; at most `limit`.
export function rankMatches(files: readonly string[], query: string, limit = FIND_LIMIT): string[] {
  const q = query.toLowerCase();
  if (q === '') return [];
  const hits: { path: string; byName: boolean; index: number }[] = [];
  files.forEach((path, index) => {
    const lower = path.toLowerCase();
    if (!lower.includes(q)) return;
    hits.push({ path, byName: fileName(lower).includes(q), index });
  });
  hits.sort((a, b) => Number(b.byName) - Number(a.byName) || a.path.length - b.path.length || a.index - b.index);
  return hits.slice(0, limit).map((h) => h.path);
}

// ---- sizes -------------------------------------------------------------------------------

export const MIN_WIDTH = 320;
export const LEFT_MARGIN = 160;
export const MIN_PANEL_HEIGHT = 80;

export function storedWidth(stored: string | null, windowWidth: number): number {
  const n = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return Number.isFinite(n) && n > MIN_WIDTH ? n : Math.round(windowWidth * 0.92);
}

// The width a drag to pointer x gives: the window's width right of the pointer, at least 320
// and leaving at least 160 pixels of window on the left.
export function dragWidth(pointerX: number, windowWidth: number): number {
  return Math.max(MIN_WIDTH, Math.min(windowWidth - LEFT_MARGIN, windowWidth - pointerX));
}

// A panel's height after dragging its bar `movedUp` pixels up from `startHeight`.
export function dragHeight(startHeight: number, movedUp: number, windowHeight: number): number {
  return Math.max(MIN_PANEL_HEIGHT, Math.min(windowHeight * 0.8, startHeight + movedUp));
}

// ---- languages ---------------------------------------------------------------------------

const LANGUAGES: Record<string, string> = {
  ts: 'typescript',
  tsx: 'typescript',
  js: 'javascript',
  jsx: 'javascript',
  rs: 'rust',
  py: 'python',
  go: 'go',
  json: 'json',
  md: 'markdown',
  toml: 'ini',
  yml: 'yaml',
  yaml: 'yaml',
  css: 'css',
  html: 'html',
  sh: 'shell',
};

export function languageOf(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return 'plaintext';
  return LANGUAGES[name.slice(dot + 1).toLowerCase()] ?? 'plaintext';
}

// ---- history and changes -----------------------------------------------------------------

const ICONS: Record<string, string> = {
  decision: '🧭',
  issue: '🐞',
  structure: '🏗',
  change: '📝',
  flow: '🔀',
  metric: '📊',
  identity: '🪪',
  work_item: '✅',
  workitem: '✅',
};

export const historyIcon = (nodeType: string) => ICONS[nodeType] ?? '•';

// The commit a change node names: what follows "/change/" in its id, or null.
export function commitHashOf(nodeId: string): string | null {
  const i = nodeId.indexOf('/change/');
  if (i < 0) return null;
  const hash = nodeId.slice(i + '/change/'.length);
  return hash === '' ? null : hash;
}

export interface Badge {
  letter: string;
  colour: string;
}

const BADGES: Record<string, Badge> = {
  M: { letter: 'M', colour: '#d29922' },
  A: { letter: 'A', colour: '#3fb950' },
  D: { letter: 'D', colour: '#f85149' },
  R: { letter: 'R', colour: '#a371f7' },
};

export const badgeOf = (status: string): Badge => BADGES[status] ?? { letter: 'U', colour: '#58a6ff' };

// ---- ask panel ---------------------------------------------------------------------------

export type Role = 'user' | 'agent' | 'error';
export interface Message {
  role: Role;
  text: string;
}

// The number a provider's button shows: its exchanges, a question without answer counting one.
export const exchangeCount = (messages: readonly Message[]) => Math.ceil(messages.length / 2);

export interface AskInput {
  startupId: string;
  provider: Provider;
  question: string;
  filePath: string | null;
  model: string;
  effort: string;
}

export function askArgs(a: AskInput): Record<string, unknown> {
  const model = a.model.trim();
  return {
    startupId: a.startupId,
    provider: a.provider,
    question: a.question.trim(),
    relPath: a.filePath ?? null,
    model: model === '' ? null : model,
    effort: a.provider === 'claude' && a.effort !== '' ? a.effort : null,
  };
}

// ---- target paths ------------------------------------------------------------------------

export const OUTSIDE_GRANT = 'path is outside the granted project folder';

const parts = (p: string) => p.split('/').filter((s) => s !== '' && s !== '.');

// A path the drawer can open: an absolute path inside the granted folder (compared by whole
// "/" components) becomes relative to it; a relative one loses "." steps. An absolute path
// elsewhere, or with no granted folder known, is refused.
export function toRelative(path: string, root: string | null): { rel: string } | { error: string } {
  if (!path.startsWith('/')) return { rel: parts(path).join('/') };
  if (!root) return { error: OUTSIDE_GRANT };
  const base = parts(root);
  const full = parts(path);
  if (full.length <= base.length || base.some((s, i) => full[i] !== s)) return { error: OUTSIDE_GRANT };
  return { rel: full.slice(base.length).join('/') };
}

// ---- save hash ---------------------------------------------------------------------------

const FNV_OFFSET = 0xcbf29ce484222325n;
const FNV_PRIME = 0x100000001b3n;
const MASK = 0xffffffffffffffffn;

// 64-bit FNV-1a of the text's UTF-8, 16 lower-case hex digits: what the back end compares a
// save's base with. Two 32-bit halves keep it fast on large files (BigInt per byte is not).
export function fnv1aHex(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let hi = Number(FNV_OFFSET >> 32n) >>> 0;
  let lo = Number(FNV_OFFSET & 0xffffffffn) >>> 0;
  for (let i = 0; i < bytes.length; i++) {
    lo = (lo ^ bytes[i]!) >>> 0;
    // h * (2^40 + 0x1b3) mod 2^64: lo * 0x1b3 stays exact in a double
    const p = lo * 0x1b3;
    hi = (Math.imul(hi, 0x1b3) + Math.floor(p / 0x100000000) + (lo << 8)) >>> 0;
    lo = p >>> 0;
  }
  return hi.toString(16).padStart(8, '0') + lo.toString(16).padStart(8, '0');
}

// The plain BigInt form, the reference the fast one is tested against.
export function fnv1aHexReference(text: string): string {
  let h = FNV_OFFSET;
  for (const b of new TextEncoder().encode(text)) h = ((h ^ BigInt(b)) * FNV_PRIME) & MASK;
  return h.toString(16).padStart(16, '0');
}
