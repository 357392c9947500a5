// Text helpers of the readers of worker results: sentence splitting and whole words (from the
// wording module every quality gate uses; the guardrail itself is the action layer's), the short
// evidence hash and case-insensitive de-duplication.

import { splitSentences, wholeWords } from '../actions/wording';

export { splitSentences, wholeWords };

/**
 * The short hash of evidence and plan ids: from 5381, value = (value * 33) XOR unit over the
 * UTF-16 units, kept to 32 bits, written unsigned in base 36.
 */
export function evidenceHash(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i += 1) h = Math.imul(h, 33) ^ text.charCodeAt(i);
  return (h >>> 0).toString(36);
}

/** Case-insensitive de-duplication that keeps the first form of every text. */
export function uniqueCaseless(texts: Iterable<string>): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const text of texts) {
    const key = text.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(text);
  }
  return out;
}
