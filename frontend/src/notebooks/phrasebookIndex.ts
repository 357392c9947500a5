// Lookups over the phrasebook's static content: which item an id names, the group it sits in,
// its label in the interface language, and the search across every text of the book.
import type { Lang, TextKey } from '../i18n/dictionary';
import {
  ARTICLES,
  GROUPS,
  NOTEBOOK_ITEM,
  PHRASE_CATEGORIES,
  SCENARIOS,
  type Article,
  type Group,
  type Phrase,
  type PhraseCategory,
  type Scenario,
  type Titled,
} from './phrasebookData';

export type BookItem =
  | { kind: 'article'; id: string; article: Article }
  | { kind: 'scenario'; id: string; scenario: Scenario }
  | { kind: 'phrases'; id: string; category: PhraseCategory }
  | { kind: 'notebook'; id: string };

const ITEMS = new Map<string, BookItem>([
  ...ARTICLES.map((a) => [a.id, { kind: 'article', id: a.id, article: a }] as const),
  ...SCENARIOS.map((s) => [s.id, { kind: 'scenario', id: s.id, scenario: s }] as const),
  ...PHRASE_CATEGORIES.map((c) => [c.id, { kind: 'phrases', id: c.id, category: c }] as const),
  [NOTEBOOK_ITEM, { kind: 'notebook', id: NOTEBOOK_ITEM }],
]);

export const findItem = (id: string): BookItem | undefined => ITEMS.get(id);
export const groupOf = (id: string): Group | undefined => GROUPS.find((g) => g.items.includes(id));

type T = (key: TextKey) => string;

function titled(it: BookItem): Titled {
  switch (it.kind) {
    case 'article':
      return it.article;
    case 'scenario':
      return it.scenario;
    case 'phrases':
      return it.category;
    case 'notebook':
      return { titleKey: 'notebook.phrasesTitle' };
  }
}

// A keyed title follows the interface language; a data title shows its Korean in Korean.
export function itemLabel(id: string, lang: Lang, t: T): string {
  const it = ITEMS.get(id);
  if (!it) return id;
  const x = titled(it);
  if (x.titleKey) return t(x.titleKey);
  const title = lang === 'ko' && x.titleKo ? x.titleKo : (x.title ?? id);
  return it.kind === 'scenario' ? `${it.scenario.icon} ${title}` : title;
}

// Every searchable line of an item; the English-only texts of a scenario (steps, thinking,
// delegation, pitfalls) count as lines without Korean.
export function itemLines(it: BookItem): Phrase[] {
  const plain = (xs: readonly string[]) => xs.map((en) => ({ en, ko: '' }));
  switch (it.kind) {
    case 'article':
      return it.article.sections.flatMap((s) => s.lines);
    case 'scenario': {
      const s = it.scenario;
      return [
        { en: s.recognizeEn, ko: s.recognizeKo },
        ...plain(s.flow),
        ...plain(s.senior),
        ...plain(s.delegate.ai),
        ...plain(s.delegate.you),
        ...s.sayIt,
        ...plain(s.pitfalls),
      ];
    }
    case 'phrases':
      return it.category.phrases;
    case 'notebook':
      return [];
  }
}

export interface SearchHit {
  itemId: string;
  titleHit: boolean;
  lines: Phrase[];
}

// Case-insensitive; every word of the query must occur somewhere in one line (English, Korean,
// when to use, note or example) or in the item's title. Items come in the order of the groups.
export function searchBook(query: string, lang: Lang, t: T): SearchHit[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return [];
  const matches = (hay: string) => {
    const h = hay.toLowerCase();
    return words.every((w) => h.includes(w));
  };
  const hits: SearchHit[] = [];
  for (const g of GROUPS) {
    for (const id of g.items) {
      const it = ITEMS.get(id);
      if (!it) continue;
      const x = titled(it);
      const titleHit = matches([itemLabel(id, lang, t), x.title ?? '', x.titleKo ?? ''].join('\n'));
      const lines = itemLines(it).filter((p) => matches([p.en, p.ko, p.when ?? '', p.note ?? '', p.example ?? ''].join('\n')));
      if (titleHit || lines.length > 0) hits.push({ itemId: id, titleHit, lines });
    }
  }
  return hits;
}
