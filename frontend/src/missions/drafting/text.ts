// Small text rules the drafting models share.

// Trimmed, white space runs made one blank; a text longer than `n` characters becomes its first
// n - 1 characters, trimmed, and "…".
export function shorten(text: string, n: number): string {
  const flat = text.trim().replace(/\s+/g, ' ');
  const chars = Array.from(flat);
  if (chars.length <= n) return flat;
  return `${chars.slice(0, Math.max(0, n - 1)).join('').trim()}…`;
}

// Trimmed, blanks dropped, the first of texts equal without regard to case kept.
export function dedupe(texts: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of texts) {
    const t = raw.trim();
    if (!t) continue;
    const key = t.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(t);
  }
  return out;
}

function escape(word: string): string {
  return word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// One of `words` as a whole word (letters, digits and "_" on neither side), any case.
export function wholeWords(words: readonly string[]): RegExp {
  return new RegExp(`(?<![\\p{L}\\p{N}_])(?:${words.map(escape).join('|')})(?![\\p{L}\\p{N}_])`, 'iu');
}

// One of `words` anywhere, any case.
export function anywhere(words: readonly string[]): RegExp {
  return new RegExp(words.map(escape).join('|'), 'iu');
}

// 64-bit FNV-1a over the UTF-16 units of `text`, each unit combined whole, as sixteen lower-case
// hex digits.
export function fnv1a64Utf16(text: string): string {
  const mask = (1n << 64n) - 1n;
  let h = 0xcbf29ce484222325n;
  for (let i = 0; i < text.length; i++) {
    h ^= BigInt(text.charCodeAt(i));
    h = (h * 0x100000001b3n) & mask;
  }
  return h.toString(16).padStart(16, '0');
}
