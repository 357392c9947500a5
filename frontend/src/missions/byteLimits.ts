// The back end's byte limits on record texts, and the cuts that keep a drafted text inside them.
// The back end counts UTF-8 bytes of the trimmed text, so a Korean syllable costs three bytes: a
// cut by characters that suits English (80 characters under a 160-byte limit) overruns it. Every
// cut here falls between grapheme clusters (a code point where one cluster alone is too long, never
// inside a surrogate pair), and its "…" mark is counted inside the limit.

/** The limits the record commands enforce: bytes per text, items per list. */
export const LIMITS = {
  run: { title: 160, sourceRequest: 20000, outcome: 2000, packets: 12, phase: 120, nextAction: 300 },
  packet: { title: 160, focus: 800, prompt: 20000, suggestedFile: 300, suggestedFiles: 40, acceptanceItem: 800, acceptanceItems: 30 },
  evidence: { item: 2000, items: 20 },
  reissue: { summary: 2000, promptExcerpt: 4000 },
  snapshot: { summary: 2000 },
  finding: { severity: 120, title: 300, detail: 4000 },
  decision: { summary: 2000, note: 4000 },
  receipt: { summary: 2000, verificationSummary: 2000, note: 4000 },
  approval: { target: 300, summary: 2000, note: 4000, rollbackPlan: 4000 },
  execution: { target: 300, providerReceiptId: 300, summary: 2000, note: 4000 },
  learning: { source: 300, summary: 2000, lesson: 4000, followUp: 4000 },
  acceptance: { finalGateStatus: 160, summary: 2000, note: 4000 },
} as const;

export const MARK = '…';
const MARK_BYTES = 3;

/** UTF-8 bytes of `text`; a lone surrogate counts as the three bytes of the replacement it becomes. */
export function utf8Bytes(text: string): number {
  let n = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return n;
}

const segmenter: { segment(text: string): Iterable<{ segment: string }> } | null =
  typeof Intl !== 'undefined' && 'Segmenter' in Intl ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

function* clusters(text: string): Generator<string> {
  if (segmenter) for (const s of segmenter.segment(text)) yield s.segment;
  else yield* text;
}

/**
 * `text` split where its first part is the longest run of whole grapheme clusters that fits in
 * `room` bytes. A cluster that alone exceeds `room` at the start (a pile of combining marks) is
 * split between its code points rather than left whole, so the head is never empty for room >= 4.
 */
export function splitAtBytes(text: string, room: number): [string, string] {
  let used = 0;
  let at = 0;
  for (const c of clusters(text)) {
    const size = utf8Bytes(c);
    if (used + size > room) {
      if (at === 0) {
        for (const ch of c) {
          const b = utf8Bytes(ch);
          if (used + b > room) break;
          used += b;
          at += ch.length;
        }
      }
      break;
    }
    used += size;
    at += c.length;
  }
  return [text.slice(0, at), text.slice(at)];
}

/**
 * `text` as it is when its trimmed form (what the back end counts) holds at most `max` bytes;
 * else the trimmed text's head that fits with "…" behind it.
 */
export function fitBytes(text: string, max: number): string {
  const t = text.trim();
  if (utf8Bytes(t) <= max) return text;
  if (max < MARK_BYTES) return splitAtBytes(t, max)[0];
  return `${splitAtBytes(t, max - MARK_BYTES)[0].trimEnd()}${MARK}`;
}

/** As `fitBytes`, and null for a text blank after trimming. */
export function fitOrNull(text: string | null | undefined, max: number): string | null {
  const t = (text ?? '').trim();
  return t === '' ? null : fitBytes(t, max);
}

/**
 * A list held to `maxItems` items of `maxBytes` each: items trimmed and blanks dropped (the back
 * end counts a blank item against the list's limit), the items from `maxItems` on joined with
 * "; " into the last one, so nothing is dropped short of the byte cut.
 */
export function fitList(items: readonly string[], maxItems: number, maxBytes: number): string[] {
  const kept = items.map((i) => i.trim()).filter((i) => i !== '');
  const joined = kept.length > maxItems ? [...kept.slice(0, maxItems - 1), kept.slice(maxItems - 1).join('; ')] : kept;
  return joined.map((i) => fitBytes(i, maxBytes));
}

// A sentence ends at ".", "!" or "?" before white space or the end, at the Korean endings "다."
// and "요." wherever they stand, and at the ideographic full stop.
const SENTENCE_END = /(?:다\.|요\.|。|[.!?](?=\s|$))\s*/gu;

/** The sentences of `text`, trimmed, blanks dropped. */
export function sentences(text: string): string[] {
  const out: string[] = [];
  let from = 0;
  for (const m of text.matchAll(SENTENCE_END)) {
    const to = m.index! + m[0].length;
    out.push(text.slice(from, to));
    from = to;
  }
  out.push(text.slice(from));
  return out.map((s) => s.trim()).filter((s) => s !== '');
}

/**
 * `text` as list items of at most `maxBytes` each, split at sentence ends: sentences fill an item
 * while they fit; a sentence too long for an item of its own is cut at a cluster boundary, "…"
 * ending the cut part and the rest carried on in the next item. The first item begins with `lead`.
 */
export function sentenceItems(text: string, maxBytes: number, lead = ''): string[] {
  const items: string[] = [];
  let cur = lead;
  let fresh = true;
  const push = () => {
    if (!fresh) items.push(cur.trim());
    cur = '';
    fresh = true;
  };
  for (const sentence of sentences(text)) {
    let s = sentence;
    while (s !== '') {
      const glue = fresh ? '' : ' ';
      if (utf8Bytes(cur + glue + s) <= maxBytes) {
        cur += glue + s;
        fresh = false;
        break;
      }
      if (!fresh) {
        push();
        continue;
      }
      let [head, rest] = splitAtBytes(s, maxBytes - utf8Bytes(cur) - MARK_BYTES);
      // a lead that leaves no room for one character: the sentence starts an item of its own
      if (head === '' && cur !== '') {
        cur = '';
        continue;
      }
      // a limit below one character and the mark: one code point anyway, so the loop ends
      if (head === '') {
        const first = String.fromCodePoint(s.codePointAt(0)!);
        [head, rest] = [first, s.slice(first.length)];
      }
      cur += `${head.trimEnd()}${MARK}`;
      fresh = false;
      push();
      s = rest.trimStart();
    }
  }
  push();
  return items;
}
