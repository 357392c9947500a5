import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { chunkHits, moveInStory, newStoryId, priorLines, readStories, upsertTerm, type PhraseEntry } from './notebookStore';

const p = (id: string, storyId: string, en: string, ai?: string): PhraseEntry => ({ id, ko: '', en, storyId, ...(ai ? { ai } : {}) });

describe('prior lines of a story', () => {
  const list = [p('1', 's', 'one draft', 'One.'), p('2', 'other', 'x'), p('3', 's', ' two '), p('4', 's', '  ', ''), p('5', 's', 'three', 'Three.')];
  it.each([
    ['a new line sees every line of its story', 's', null, 'One.\ntwo\nThree.'],
    ['editing the second entry sends only the first', 's', '3', 'One.'],
    ['a new story has none', 'new', null, null],
  ])('%s', (_n, story, before, expected) => expect(priorLines(list, story, before)).toBe(expected));

  it('keeps the last 12', () => {
    const many = Array.from({ length: 15 }, (_, i) => p(String(i), 's', `l${i}`));
    expect(priorLines(many, 's', null)!.split('\n')).toEqual(Array.from({ length: 12 }, (_, i) => `l${i + 3}`));
  });
});

describe('chunk highlighting', () => {
  const c = (chunk: string, kind = 'idiom') => ({ chunk, kind, pattern: '', note: '' });
  it('first case-insensitive hit, sorted, overlaps and misses dropped', () => {
    const hits = chunkHits('Let me Figure Out the figure out plan', [c('the plan'), c('figure out'), c('out the'), c('Let me')]);
    expect(hits.map((h) => [h.start, h.chunk.chunk])).toEqual([
      [0, 'Let me'],
      [7, 'figure out'],
    ]);
  });
});

describe('terms', () => {
  it('a term that exists with other case updates it with the non-empty new values', () => {
    const list = [{ id: '1', term: 'API', meaning: 'old', example: 'ex' }];
    expect(upsertTerm(list, { term: 'api', meaning: 'new', example: '', storyId: 'default' }, null, 5)).toEqual([
      { id: '1', term: 'API', meaning: 'new', example: 'ex' },
    ]);
    expect(upsertTerm(list, { term: 'queue', meaning: 'q', example: '', storyId: 'default' }, null, 5)).toHaveLength(2);
    expect(upsertTerm(list, { term: '  ', meaning: 'q', example: '', storyId: 'default' }, null, 5)).toEqual(list);
    // an id made from the clock never repeats a stored one
    expect(upsertTerm([{ id: '5', term: 'a', meaning: '' }], { term: 'b', meaning: '', example: '', storyId: 'default' }, null, 5).map((e) => e.id)).toEqual(['5', '6']);
  });
});

describe('stories', () => {
  it('the default story comes first even when the stored list lacks it', () => {
    const s = memoryStore({ k: JSON.stringify([{ id: 'story-a', name: 'A' }, { id: 'default', name: 'dup' }]) });
    expect(readStories(s, 'k')).toEqual([
      { id: 'default', name: 'Uncategorized' },
      { id: 'story-a', name: 'A' },
    ]);
    expect(newStoryId(36 * 36, () => 0.5)).toBe('story-100-iiii');
  });

  it('moves swap with the nearest entry of the same story', () => {
    const list = [p('1', 's', 'a'), p('2', 'o', 'b'), p('3', 's', 'c')];
    expect(moveInStory(list, '3', -1).map((e) => e.id)).toEqual(['3', '2', '1']);
    expect(moveInStory(list, '1', -1).map((e) => e.id)).toEqual(['1', '2', '3']);
  });
});
