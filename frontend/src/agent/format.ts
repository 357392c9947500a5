// Small text rules of the session screens, kept apart from the components so they are tested.
import type { Provider } from '../sessions/sessionStatus';

export function tokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return String(Math.round(n));
}

export const PROVIDER_LABEL: Record<string, string> = {
  claude: 'Claude',
  codex: 'Codex',
  gemini: 'Gemini',
  antigravity: 'Antigravity',
};
export const providerLabel = (p: Provider | string) => PROVIDER_LABEL[p] ?? p;

export const PROVIDER_DOT: Record<string, string> = { claude: '#d97757', codex: '#10a37f' };

const HEADLINE_KEYS = ['headline', 'title', 'question', 'summary', 'name', 'term', 'concept'];
export type Json = Record<string, unknown>;
export const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

// The card's data (or the card itself), for its headline and members.
export const cardData = (card: Json): Json => (isObject(card.data) ? card.data : card);

export function cardHeadline(card: unknown): string | null {
  if (!isObject(card)) return null;
  const d = cardData(card);
  for (const k of HEADLINE_KEYS) {
    const v = d[k];
    if (typeof v === 'string' && v.trim() !== '') return v;
  }
  return null;
}

// "Edit · Bash ×3 · Read": distinct names in order of first use, repeats counted.
export function toolsLine(tools: readonly string[]): string {
  const counts = new Map<string, number>();
  for (const t of tools) counts.set(t, (counts.get(t) ?? 0) + 1);
  return [...counts].map(([name, n]) => (n > 1 ? `${name} ×${n}` : name)).join(' · ');
}

const dayKey = (d: Date) => `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;

export function parseTs(ts: unknown): Date | null {
  if (typeof ts !== 'string' || ts === '') return null;
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? null : d;
}

// "Today", "Yesterday" or "Mar 4, 2026" (year, short month and day).
export function dayLabel(d: Date, now: Date, today: string, yesterday: string, locale: string): string {
  if (dayKey(d) === dayKey(now)) return today;
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (dayKey(d) === dayKey(y)) return yesterday;
  return d.toLocaleDateString(locale, { year: 'numeric', month: 'short', day: 'numeric' });
}

export const sameDay = (a: Date, b: Date) => dayKey(a) === dayKey(b);

export const clock = (d: Date) => `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;

export const shortPane = (id: string) => id.slice(-4);

export function elapsed(s: unknown): string | null {
  if (typeof s !== 'number' || !Number.isFinite(s) || s < 0) return null;
  const m = Math.floor(s / 60);
  return `${m}:${String(Math.floor(s % 60)).padStart(2, '0')}`;
}

const OPEN = '<tv-summary>';
const CLOSE = '</tv-summary>';

// The complete summary blocks of a text, in order: where each starts, where it ends (after its
// closing tag) and what it holds. An opening tag with no closing tag after it is no block.
function blockSpans(text: string): { start: number; end: number; inner: string }[] {
  const spans: { start: number; end: number; inner: string }[] = [];
  let at = 0;
  for (;;) {
    const s = text.indexOf(OPEN, at);
    if (s < 0) break;
    const e = text.indexOf(CLOSE, s + OPEN.length);
    if (e < 0) break;
    spans.push({ start: s, end: e + CLOSE.length, inner: text.slice(s + OPEN.length, e) });
    at = e + CLOSE.length;
  }
  return spans;
}

// Every complete summary block still in a text, parsed; blocks that are not one JSON object
// with a string `kind` are left out.
export function blocksIn(text: string): Json[] {
  const out: Json[] = [];
  for (const b of blockSpans(text)) {
    try {
      const v = JSON.parse(b.inner.trim()) as unknown;
      if (isObject(v) && typeof v.kind === 'string') out.push(v);
    } catch {
      // not a card
    }
  }
  return out;
}

// The text without its complete summary blocks, as the Claude reader already gives it: Codex and
// Antigravity replies keep the block their agent wrote, and its JSON is no reading matter. An
// opening tag with no closing tag after it stays, as it would in the Claude reader.
export function withoutBlocks(text: string): string {
  let out = '';
  let at = 0;
  for (const b of blockSpans(text)) {
    out += text.slice(at, b.start);
    at = b.end;
  }
  return (out + text.slice(at)).trim();
}

// The card a message is shown with: its own, else the last card still written in its text.
export function messageCard(m: Pick<TranscriptMessage, 'role' | 'summary' | 'text'>): Json | null {
  if (m.role !== 'assistant') return null;
  if (isObject(m.summary)) return m.summary;
  const inText = blocksIn(m.text);
  return inText.length > 0 ? inText[inText.length - 1]! : null;
}

export interface TranscriptMessage {
  role: 'user' | 'assistant';
  text: string;
  tools: string[];
  ts: string;
  summary?: unknown;
  decisions?: { question: string | null; options: string[]; selected: string[] }[];
}

export function readMessages(v: unknown): { messages: TranscriptMessage[]; truncated: boolean; total: number } {
  const raw = isObject(v) && Array.isArray(v.messages) ? v.messages : Array.isArray(v) ? v : [];
  const messages: TranscriptMessage[] = [];
  for (const m of raw) {
    if (!isObject(m)) continue;
    const role = m.role === 'user' ? 'user' : m.role === 'assistant' ? 'assistant' : null;
    if (role === null) continue;
    const msg: TranscriptMessage = {
      role,
      text: typeof m.text === 'string' ? m.text : '',
      tools: Array.isArray(m.tools) ? m.tools.filter((t): t is string => typeof t === 'string') : [],
      ts: typeof m.ts === 'string' ? m.ts : '',
    };
    if (m.summary !== undefined) msg.summary = m.summary;
    if (Array.isArray(m.decisions)) {
      msg.decisions = m.decisions.filter(isObject).map((d) => ({
        question: typeof d.question === 'string' ? d.question : null,
        options: Array.isArray(d.options) ? d.options.filter((o): o is string => typeof o === 'string') : [],
        selected: Array.isArray(d.selected) ? d.selected.filter((o): o is string => typeof o === 'string') : [],
      }));
    }
    messages.push(msg);
  }
  const total = isObject(v) && typeof v.total === 'number' ? v.total : messages.length;
  const truncated = isObject(v) && v.truncated === true;
  return { messages, truncated, total };
}

// The cards of a pane for the flow: each assistant message's own card, then the blocks still in
// its text (one equal to the card is skipped).
export function flowCards(messages: readonly TranscriptMessage[]): Json[] {
  const out: Json[] = [];
  for (const m of messages) {
    if (m.role !== 'assistant') continue;
    const own = isObject(m.summary) && typeof m.summary.kind === 'string' ? m.summary : null;
    if (own) out.push(own);
    const ownText = own ? JSON.stringify(own) : null;
    for (const b of blocksIn(m.text)) if (JSON.stringify(b) !== ownText) out.push(b);
  }
  return out;
}
