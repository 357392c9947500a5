// The cuts that hold record texts to the back end's byte limits: every result within its limit,
// cut only between grapheme clusters, as long as the limit allows, and the "…" counted inside.
import { describe, expect, it } from 'vitest';
import { fitBytes, fitList, fitOrNull, sentenceItems, sentences, splitAtBytes, utf8Bytes } from './byteLimits';

const bytes = (text: string) => new TextEncoder().encode(text).length;
const clusters = (text: string) => [...new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text)].map((s) => s.segment);

// texts whose clusters take 1 to 25 bytes: ASCII, Latin with accents, Hangul syllables, decomposed
// Hangul (three code points a syllable), emoji outside the BMP, flags, ZWJ families
const TEXTS: Record<string, string> = {
  ascii: 'The quick brown fox jumps over the lazy dog and keeps on running far away',
  latin: 'Ça déjà été créé à Zürich, naïve façade, über alles, señor ñandú',
  hangul: '결제 화면의 환불 버튼을 고치고 사용자에게 보이는 문구를 정리해야 합니다 반드시 테스트를 돌려요',
  jamo: '\u1112\u1161\u11ab\u1100\u1173\u11af'.repeat(12),
  emoji: '😀🎉🚀✅🔥'.repeat(8),
  flags: '🇰🇷🇯🇵🇺🇸🇩🇪'.repeat(6),
  family: '👨‍👩‍👧‍👦 팀 '.repeat(8),
};

describe('byte counts', () => {
  it.each([
    ['', 0],
    ['a', 1],
    ['é', 2],
    ['한', 3],
    ['😀', 4],
    ['a한😀', 8],
    // a lone surrogate goes out as U+FFFD
    ['\ud800', 3],
  ])('%j is %d bytes', (text, n) => {
    expect(utf8Bytes(text)).toBe(n);
  });

  it('agrees with the encoder on every sample', () => {
    for (const text of Object.values(TEXTS)) expect(utf8Bytes(text)).toBe(bytes(text));
  });
});

describe('cutting to a byte limit', () => {
  it.each(Object.entries(TEXTS))('%s: within the limit, on a cluster boundary, and as long as the limit allows', (_, text) => {
    const all = clusters(text);
    // from a limit above the largest sample cluster (a family of four: 25 bytes) up
    for (let max = 28; max <= bytes(text) + 1; max += 1) {
      const cut = fitBytes(text, max);
      // what the back end counts: the trimmed text
      expect(bytes(cut.trim()), `max ${max}`).toBeLessThanOrEqual(max);
      if (bytes(text.trim()) <= max) {
        expect(cut).toBe(text);
        continue;
      }
      // the most whole clusters that fit beside the mark, trimmed at the end
      let k = 0;
      while (bytes(all.slice(0, k + 1).join('')) + 3 <= max) k += 1;
      expect(cut, `max ${max}`).toBe(`${all.slice(0, k).join('').trimEnd()}…`);
    }
  });

  it('keeps a text that fits exactly as it was typed, blanks around it included', () => {
    expect(fitBytes('  제목  ', 6)).toBe('  제목  ');
    expect(fitBytes('  제목입니다  ', 8)).toBe('제…');
    expect(fitOrNull('   ', 10)).toBeNull();
    expect(fitOrNull(' 메모 ', 10)).toBe('메모');
  });

  it('splits a cluster too long for the limit between code points, never inside a surrogate pair', () => {
    // one cluster of a base letter and 600 combining marks: 1201 bytes
    const pile = `a${'\u0301'.repeat(600)}`;
    expect(clusters(pile)).toHaveLength(1);
    const cut = fitBytes(pile, 800);
    expect(bytes(cut)).toBeLessThanOrEqual(800);
    expect(cut.length).toBeGreaterThan(300);
    const [head] = splitAtBytes('😀😀', 5);
    expect(head).toBe('😀');
    expect(splitAtBytes('😀', 3)[0]).toBe('');
  });
});

describe('lists held to their limits', () => {
  it.each([
    ['short lists keep their items, trimmed, blanks dropped', [' a ', '', 'b', '  '], 3, 10, ['a', 'b']],
    ['blank items do not count against the limit', ['a', '', '', 'b', 'c'], 3, 10, ['a', 'b', 'c']],
    ['the items from the limit on join the last one', ['a', 'b', 'c', 'd', 'e'], 3, 20, ['a', 'b', 'c; d; e']],
    ['every item is cut to its bytes', ['한국어입니다', 'ok'], 5, 7, ['한…', 'ok']],
    ['a joined item is cut too', ['a', '가나다', '라마바'], 2, 10, ['a', '가나…']],
  ])('%s', (_, items, max, maxBytes, out) => {
    expect(fitList(items, max, maxBytes)).toEqual(out);
  });

  it('joins 25 evidence lines into 20, the last within 2000 bytes', () => {
    const items = Array.from({ length: 25 }, (_, i) => `항목 ${i + 1}: ${'검증 결과 '.repeat(40).trim()}`);
    const out = fitList(items, 20, 2000);
    expect(out).toHaveLength(20);
    expect(out.slice(0, 19)).toEqual(items.slice(0, 19));
    expect(out[19]!.startsWith(`${items[19]}; 항목 21:`)).toBe(true);
    for (const item of out) expect(bytes(item)).toBeLessThanOrEqual(2000);
  });
});

describe('sentences', () => {
  it.each([
    ['English ends', 'One. Two! Three? Four', ['One.', 'Two!', 'Three?', 'Four']],
    ['a point inside a word or number is no end', 'Bump v1.2 in app.ts now. Done.', ['Bump v1.2 in app.ts now.', 'Done.']],
    ['Korean endings, with or without a blank after them', '저장합니다.다음은 화면이에요.끝', ['저장합니다.', '다음은 화면이에요.', '끝']],
    ['the ideographic full stop', '保存する。次へ。', ['保存する。', '次へ。']],
    ['blank pieces dropped', '  A.   ', ['A.']],
  ])('%s', (_, text, out) => {
    expect(sentences(text)).toEqual(out);
  });
});

describe('sentence items', () => {
  const lead = 'User outcome is satisfied: ';
  it.each([
    ['a short outcome is one item behind the lead', '화면을 고칩니다.', 800, [`${lead}화면을 고칩니다.`]],
    ['sentences fill an item while they fit', 'A a. B b. C c.', 40, [`${lead}A a. B b.`, 'C c.']],
  ])('%s', (_, text, max, out) => {
    expect(sentenceItems(text, max, lead)).toEqual(out);
  });

  it('splits a long Korean outcome at sentence ends, every item within its bytes, nothing lost', () => {
    const sentence = (i: number) => `${i}번째 요구는 결제 화면의 환불 버튼과 안내 문구를 사용자에게 분명하게 보여 주는 것입니다.`;
    const text = Array.from({ length: 12 }, (_, i) => sentence(i + 1)).join(' ');
    const items = sentenceItems(text, 800, lead);
    expect(items.length).toBeGreaterThan(1);
    expect(items[0]!.startsWith(lead)).toBe(true);
    for (const item of items) {
      expect(bytes(item)).toBeLessThanOrEqual(800);
      // every item ends at a sentence end
      expect(item.endsWith('다.')).toBe(true);
    }
    expect(items.join(' ')).toBe(`${lead}${text}`);
  });

  it('cuts a sentence longer than an item, marked, and carries the rest on', () => {
    const text = `${'가'.repeat(700)}. 끝.`;
    const items = sentenceItems(text, 800, lead);
    for (const item of items) expect(bytes(item)).toBeLessThanOrEqual(800);
    expect(items[0]!.endsWith('…')).toBe(true);
    // the cuts fall inside the one long sentence: the items joined give the outcome back
    expect(items.map((i) => i.replace(/…$/, '')).join('')).toBe(`${lead}${text}`);
    expect(items.at(-1)!.endsWith('. 끝.')).toBe(true);
  });
});
