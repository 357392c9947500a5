// The wording patterns shared by the mock-claim scan of action results and the text rules of the
// quality gates: one claim pattern and one hedge pattern, so a sentence is judged the same way
// wherever it is read.

/** Word boundaries that also work for words ending in a symbol (c++, todo!). */
const WORD_START = '(?<![A-Za-z0-9_])';
const WORD_END = '(?![A-Za-z0-9_])';

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** A case-insensitive whole-word pattern for the phrases; blanks inside a phrase match any run of white space. */
export function wholeWords(phrases: readonly string[]): RegExp {
  const alternatives = phrases
    .filter((phrase) => phrase.trim() !== '')
    .map((phrase) => phrase.trim().split(/\s+/).map(escapeRegExp).join('\\s+'))
    .sort((a, b) => b.length - a.length);
  if (alternatives.length === 0) return /(?!)/;
  return new RegExp(`${WORD_START}(?:${alternatives.join('|')})${WORD_END}`, 'i');
}

const CLAIM_WORDS = [
  'sent', 'published', 'uploaded', 'deployed', 'executed', 'completed', 'refunded', 'deleted', 'posted',
  'charged', 'voided', 'released',
  'successfully sent', 'successfully published', 'successfully uploaded', 'successfully deployed',
  'successfully posted', 'successfully refunded', 'successfully deleted',
  'money moved', 'provider confirmed', 'live provider',
];

const HEDGE_WORDS = [
  'no', 'not', 'never', 'without', 'blocked', 'pending', 'draft only', 'mock', 'fixture', 'simulated',
  'planned', 'staged', 'requires', 'cannot', 'did not', 'not yet',
];

/** Words that report an outside effect as done. */
export const CLAIM_PATTERN = wholeWords(CLAIM_WORDS);
/** Words that keep such a report from being a claim. */
export const HEDGE_PATTERN = wholeWords(HEDGE_WORDS);

/** A claim word without any hedge word in the same text. */
export function isUnhedgedClaim(text: string): boolean {
  return CLAIM_PATTERN.test(text) && !HEDGE_PATTERN.test(text);
}

/**
 * Sentences of a text, each with the 1-based number of the line it came from: lines are split at
 * ".", "!" or "?" followed by white space and at list bullets, blanks collapsed, empty parts dropped.
 */
export function sentencesOf(lines: ReadonlyArray<{ text: string; line: number }>): Array<{ text: string; line: number }> {
  const out: Array<{ text: string; line: number }> = [];
  for (const { text, line } of lines) {
    const collapsed = text.replace(/[ \t]+/g, ' ');
    for (const part of collapsed.split(/(?<=[.!?])\s+|(?:^|(?<=\s))[-*](?=\s)/)) {
      const sentence = part.trim();
      if (sentence !== '') out.push({ text: sentence, line });
    }
  }
  return out;
}

/** Sentences of free text (no line numbers kept). */
export function splitSentences(text: string): string[] {
  const lines = text.split(/\n+/).map((part, index) => ({ text: part, line: index + 1 }));
  return sentencesOf(lines).map((s) => s.text);
}
