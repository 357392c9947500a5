import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { ARTICLES, GROUPS, PHRASE_CATEGORIES, SCENARIOS, type Phrase } from './phrasebookData';
import { findItem, groupOf, itemLabel, itemLines, searchBook } from './phrasebookIndex';

const en = (k: string) => lookup('en', k);
const ko = (k: string) => lookup('ko', k);

describe('phrasebook content', () => {
  it('every item of every group has content and sits in exactly one group', () => {
    const seen = new Map<string, number>();
    for (const g of GROUPS) {
      expect(g.items.length, g.id).toBeGreaterThan(0);
      for (const id of g.items) {
        expect(findItem(id), id).toBeDefined();
        seen.set(id, (seen.get(id) ?? 0) + 1);
      }
    }
    expect([...seen].filter(([, n]) => n !== 1)).toEqual([]);
    // nothing written is left out of the navigation
    for (const id of [...ARTICLES.map((a) => a.id), ...SCENARIOS.map((s) => s.id), ...PHRASE_CATEGORIES.map((c) => c.id)]) expect(seen.has(id), id).toBe(true);
  });

  it('every line to say has its Korean and when to use it; every reference entry has its meaning and a use', () => {
    const missing = (lines: Phrase[], need: (p: Phrase) => boolean) => lines.filter((p) => !(p.en.trim() && p.ko.trim() && need(p))).map((p) => p.en);
    const sayable = [...PHRASE_CATEGORIES.flatMap((c) => c.phrases), ...SCENARIOS.flatMap((s) => s.sayIt)];
    expect(missing(sayable, (p) => !!p.when?.trim())).toEqual([]);
    const reference = ARTICLES.filter((a) => groupOf(a.id)?.id === 'g-reference').flatMap((a) => a.sections.flatMap((s) => s.lines));
    expect(missing(reference, (p) => !!(p.example || p.note || p.when))).toEqual([]);
    for (const a of ARTICLES) for (const l of a.sections.flatMap((s) => s.lines)) expect(l.ko.trim(), l.en).not.toBe('');
  });

  it('labels: keyed titles follow the language, data titles show their Korean, scenarios carry their icon', () => {
    expect(itemLabel('ref-terms', 'en', en)).toBe('Tech terms');
    expect(itemLabel('ref-terms', 'ko', ko)).toBe('기술 용어');
    expect(itemLabel('sd-caching', 'ko', ko)).toBe('캐싱');
    expect(itemLabel('sc-bug', 'en', en)).toBe('🐞 Debug a failing service with the AI');
    expect(itemLabel('notebook', 'ko', ko)).toBe('📝 내 표현');
  });
});

describe('searchBook', () => {
  const ids = (q: string, lang: 'en' | 'ko' = 'en') => searchBook(q, lang, lang === 'en' ? en : ko).map((h) => h.itemId);
  it.each([
    ['case does not matter', 'CIRCUIT Breaker', 'ref-patterns'],
    ['words match in any order within one line', 'breaker circuit', 'ref-patterns'],
    ['the Korean of a line', '서킷 브레이커', 'ref-patterns'],
    ['an example sentence', 'deadlock under load', 'ref-phrasal'],
    ['a note', 'doubly linked list', 'ref-must'],
    ['an English-only scenario step', 'bisect by input', 'sc-bug'],
    ['a title without any matching line', 'Caching', 'sd-caching'],
    ['a Korean data title', '채팅 서비스', 'sd-chat'],
    ['a keyed title in the current language', '구동사', 'ref-phrasal'],
  ])('%s', (_name, q, id) => {
    const lang = /[가-힣]/.test(q) ? 'ko' : 'en';
    expect(ids(q, lang)).toContain(id);
  });

  it('needs every word in the same line, and a blank query finds nothing', () => {
    const hit = searchBook('circuit deadlock', 'en', en);
    expect(hit).toEqual([]);
    expect(searchBook('   ', 'en', en)).toEqual([]);
  });

  it('a title hit lists the item without its unmatched lines, and items come in the order of the groups', () => {
    expect(searchBook('Caching', 'en', en).find((h) => h.itemId === 'sd-caching')).toEqual({ itemId: 'sd-caching', titleHit: true, lines: [] });
    // the words are not split between the title and a line
    expect(searchBook('caching stampede', 'en', en)).toEqual([]);
    const order = GROUPS.flatMap((g) => g.items);
    const found = ids('queue');
    expect(found).toEqual([...found].sort((a, b) => order.indexOf(a) - order.indexOf(b)));
  });

  it('indexes every text of a scenario', () => {
    const s = SCENARIOS[0]!;
    const texts = itemLines(findItem(s.id)!).map((l) => l.en);
    for (const t of [s.recognizeEn, ...s.flow, ...s.senior, ...s.delegate.ai, ...s.delegate.you, ...s.sayIt.map((p) => p.en), ...s.pitfalls]) expect(texts).toContain(t);
  });
});
