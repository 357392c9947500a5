// The phrase and term notebooks in local storage: entries, stories, and the pure rules the
// screens apply (prior lines of a story, search, chunk highlighting, term upsert, reordering).
import { PHRASES_KEY, TERMS_KEY } from '../backup/userBackup';
import { readJson, writeJson, type KeyValueStore } from '../state/storage';

export { PHRASES_KEY, TERMS_KEY };
export const PHRASE_STORIES_KEY = 'tv.phraseStories.v1';
export const TERM_STORIES_KEY = 'tv.termStories.v1';
export const DEFAULT_STORY = 'default';

export interface PhraseChunk {
  chunk: string;
  kind: string;
  // left out when the correction gave none
  pattern?: string;
  note: string;
}
export interface PhraseEntry {
  id: string;
  ko: string;
  en: string;
  ctx?: string;
  ai?: string;
  chunks?: PhraseChunk[];
  storyId?: string;
}
export interface TermEntry {
  id: string;
  term: string;
  meaning: string;
  example?: string;
  storyId?: string;
}
export interface Story {
  id: string;
  name: string;
}

export const CHUNK_COLOURS: Record<string, string> = {
  collocation: '#7dd3fc',
  'phrasal verb': '#fbbf24',
  pattern: '#c4b5fd',
  idiom: '#f9a8d4',
};

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readArray<T>(s: KeyValueStore, key: string): T[] {
  const v = readJson(s, key);
  return Array.isArray(v) ? (v.filter(isObj) as unknown as T[]) : [];
}

export const readPhrases = (s: KeyValueStore) => readArray<PhraseEntry>(s, PHRASES_KEY);
export const readTerms = (s: KeyValueStore) => readArray<TermEntry>(s, TERMS_KEY);
export const writePhrases = (s: KeyValueStore, list: PhraseEntry[]) => writeJson(s, PHRASES_KEY, list);
export const writeTerms = (s: KeyValueStore, list: TermEntry[]) => writeJson(s, TERMS_KEY, list);

// The default story always exists and always comes first.
export function readStories(s: KeyValueStore, key: string): Story[] {
  const stored = readArray<Story>(s, key).filter((x) => typeof x.id === 'string' && typeof x.name === 'string' && x.id !== DEFAULT_STORY);
  return [{ id: DEFAULT_STORY, name: 'Uncategorized' }, ...stored];
}
export const writeStories = (s: KeyValueStore, key: string, list: Story[]) => writeJson(s, key, list);

export function newStoryId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 4; i += 1) tail += Math.floor(random() * 36).toString(36);
  return `story-${now.toString(36)}-${tail}`;
}

export const storyOf = (e: { storyId?: string }) => e.storyId || DEFAULT_STORY;

// The story's lines before `beforeId` (all of them when null): corrected line else draft,
// trimmed, empties skipped, the last 12. A line may itself hold a line feed, so the count shown
// is taken from this list, not from the joined text.
export function priorLineList(list: readonly PhraseEntry[], storyId: string, beforeId: string | null): string[] {
  const lines: string[] = [];
  for (const e of list) {
    if (beforeId !== null && e.id === beforeId) break;
    if (storyOf(e) !== storyId) continue;
    const line = (e.ai?.trim() || e.en?.trim() || '').trim();
    if (line !== '') lines.push(line);
  }
  return lines.slice(-12);
}

// The `story` sent with a correction: those lines joined by line feeds; none gives null.
export function priorLines(list: readonly PhraseEntry[], storyId: string, beforeId: string | null): string | null {
  const lines = priorLineList(list, storyId, beforeId);
  return lines.length === 0 ? null : lines.join('\n');
}

// A clock-made id not yet in `list`: the next free millisecond.
export function freshId(list: readonly { id: string }[], now: number): string {
  let n = now;
  while (list.some((e) => e.id === String(n))) n += 1;
  return String(n);
}

export function phraseMatches(e: PhraseEntry, q: string): boolean {
  const needle = q.trim().toLowerCase();
  if (needle === '') return true;
  const hay = [e.ko, e.en, e.ctx, e.ai, ...(e.chunks ?? []).flatMap((c) => [c.chunk, c.pattern, c.note])];
  return hay.some((h) => typeof h === 'string' && h.toLowerCase().includes(needle));
}

export function termMatches(e: TermEntry, q: string): boolean {
  const needle = q.trim().toLowerCase();
  if (needle === '') return true;
  return [e.term, e.meaning, e.example].some((h) => typeof h === 'string' && h.toLowerCase().includes(needle));
}

export interface ChunkHit {
  start: number;
  end: number;
  chunk: PhraseChunk;
}

// Each chunk at its first case-insensitive occurrence; sorted by position; a hit overlapping an
// earlier one is dropped. Chunks not in the line stay stored but are not drawn.
export function chunkHits(line: string, chunks: readonly PhraseChunk[]): ChunkHit[] {
  const lower = line.toLowerCase();
  const hits: ChunkHit[] = [];
  for (const c of chunks) {
    if (typeof c.chunk !== 'string' || c.chunk === '') continue;
    const at = lower.indexOf(c.chunk.toLowerCase());
    if (at >= 0) hits.push({ start: at, end: at + c.chunk.length, chunk: c });
  }
  hits.sort((a, b) => a.start - b.start);
  const out: ChunkHit[] = [];
  for (const h of hits) if (out.length === 0 || h.start >= out[out.length - 1]!.end) out.push(h);
  return out;
}

// A new term equal to an existing one ignoring case refreshes that entry with its non-empty new
// values; an edited entry is updated in place; anything else is appended.
export function upsertTerm(list: readonly TermEntry[], input: { term: string; meaning: string; example: string; storyId: string }, editingId: string | null, now: number): TermEntry[] {
  const term = input.term.trim();
  const meaning = input.meaning.trim();
  const example = input.example.trim();
  if (term === '') return [...list];
  const build = (base: TermEntry): TermEntry => {
    const e: TermEntry = { id: base.id, term, meaning, storyId: input.storyId };
    if (example !== '') e.example = example;
    return e;
  };
  if (editingId !== null && list.some((e) => e.id === editingId)) return list.map((e) => (e.id === editingId ? build(e) : e));
  const same = list.findIndex((e) => typeof e.term === 'string' && e.term.toLowerCase() === term.toLowerCase());
  if (same >= 0) {
    return list.map((e, i) => {
      if (i !== same) return e;
      const next: TermEntry = { ...e };
      if (meaning !== '') next.meaning = meaning;
      if (example !== '') next.example = example;
      return next;
    });
  }
  return [...list, build({ id: freshId(list, now), term, meaning })];
}

// Swaps the entry with the nearest entry of the same story above (-1) or below (+1).
export function moveInStory<T extends { id: string; storyId?: string }>(list: readonly T[], id: string, dir: -1 | 1): T[] {
  const at = list.findIndex((e) => e.id === id);
  if (at < 0) return [...list];
  const story = storyOf(list[at]!);
  for (let j = at + dir; j >= 0 && j < list.length; j += dir) {
    if (storyOf(list[j]!) === story) {
      const out = [...list];
      [out[at], out[j]] = [out[j]!, out[at]!];
      return out;
    }
  }
  return [...list];
}

export function buildPhrase(
  id: string,
  f: { ko: string; en: string; ctx: string; ai: string; chunks: PhraseChunk[] },
  storyId: string,
): PhraseEntry {
  const e: PhraseEntry = { id, ko: f.ko.trim(), en: f.en.trim(), storyId };
  if (f.ctx.trim() !== '') e.ctx = f.ctx.trim();
  if (f.ai.trim() !== '') e.ai = f.ai.trim();
  if (f.chunks.length > 0) e.chunks = f.chunks;
  return e;
}

export function readChunks(v: unknown): PhraseChunk[] {
  if (!Array.isArray(v)) return [];
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return v.filter(isObj).map((c) =>
    typeof c.pattern === 'string'
      ? { chunk: text(c.chunk), kind: text(c.kind), pattern: c.pattern, note: text(c.note) }
      : { chunk: text(c.chunk), kind: text(c.kind), note: text(c.note) },
  );
}
