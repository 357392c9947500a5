import { describe, expect, it, vi } from 'vitest';
import { lookup, type TextKey } from '../i18n/dictionary';
import { memoryStore, type KeyValueStore } from '../state/storage';
import { PHRASES_KEY, TERMS_KEY, createUserBackup, mergePhrases, mergeTerms, restoreStatus, type InvokeFn } from './userBackup';

const AT = new Date('2026-03-04T05:06:07.000Z');

function withBackEnd(store: KeyValueStore, answer: (cmd: string, args?: Record<string, unknown>) => unknown) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return answer(cmd, args);
  }) as unknown as InvokeFn;
  return { backup: createUserBackup({ invoke, store, now: () => AT }), calls };
}

describe('merges', () => {
  it('phrases: current first and untouched; backup items new by id and by ko+en are appended in order', () => {
    const current = [
      { id: '1', ko: '가', en: 'a', ai: 'mine' },
      { id: '2', ko: '나', en: 'b' },
    ];
    const backup = [
      { id: '1', ko: 'changed', en: 'changed' }, // same id
      { id: '9', ko: '나', en: 'b', ai: 'theirs' }, // same pair, other id
      { id: '3', ko: '다', en: 'c' },
      { id: '4', ko: '다', en: 'c' }, // repeats a backup item only: still added
      'junk',
    ];
    expect(mergePhrases(current, backup)).toEqual([...current, backup[2], backup[3]]);
  });

  it('phrases: the pair is the plain join of ko and en', () => {
    expect(mergePhrases([{ id: '1', ko: 'ab', en: 'c' }], [{ id: '2', ko: 'a', en: 'bc' }])).toHaveLength(1);
  });

  it('terms: a backup "API" is not added when the notebook holds "api"', () => {
    const current = [{ id: '1', term: 'api', meaning: 'x' }];
    const backup = [
      { id: '2', term: 'API', meaning: 'y' },
      { id: '1', term: 'other', meaning: 'z' },
      { id: '3', term: 'Queue', meaning: 'q' },
    ];
    expect(mergeTerms(current, backup)).toEqual([current[0], backup[2]]);
  });
});

describe('backupNow', () => {
  it('writes nothing while both notebooks are empty or unreadable', async () => {
    const store = memoryStore({ [PHRASES_KEY]: 'not json', [TERMS_KEY]: '{"an":"object"}' });
    const { backup, calls } = withBackEnd(store, () => '/x');
    await backup.backupNow();
    expect(calls).toEqual([]);
  });

  it('writes the payload of both notebooks, and a failure is silent', async () => {
    const phrases = [{ id: '1', ko: '가', en: 'a' }];
    const store = memoryStore({ [PHRASES_KEY]: JSON.stringify(phrases) });
    const { backup, calls } = withBackEnd(store, () => {
      throw 'no data dir';
    });
    await expect(backup.backupNow()).resolves.toBeUndefined();
    expect(calls).toHaveLength(1);
    expect(calls[0]!.cmd).toBe('user_backup_write');
    expect(JSON.parse(calls[0]!.args!.payload as string)).toEqual({
      version: 1,
      exported_at: '2026-03-04T05:06:07.000Z',
      myPhrases: phrases,
      myTerms: [],
    });
  });
});

describe('restoreLatest', () => {
  it('merges into both notebooks and reports the counts and the backup time', async () => {
    const store = memoryStore({
      [PHRASES_KEY]: JSON.stringify([{ id: '1', ko: '가', en: 'a' }]),
    });
    const payload = JSON.stringify({
      version: 1,
      exported_at: '2026-01-01T00:00:00Z',
      myPhrases: [{ id: '1', ko: '가', en: 'a' }, { id: '2', ko: '나', en: 'b' }],
      myTerms: [{ id: '7', term: 'cache', meaning: 'c' }],
    });
    const { backup } = withBackEnd(store, () => payload);
    expect(await backup.restoreLatest()).toBe('restored: +1 phrases, +1 terms (from 2026-01-01T00:00:00Z)');
    expect(JSON.parse(store.get(PHRASES_KEY)!).map((p: { id: string }) => p.id)).toEqual(['1', '2']);
    expect(JSON.parse(store.get(TERMS_KEY)!)).toEqual([{ id: '7', term: 'cache', meaning: 'c' }]);
  });

  it.each([
    ['the command fails', () => Promise.reject('no backups yet'), 'no backup found (no backups yet)'],
    ['the file is not JSON', () => 'not json{', 'backup file is unreadable'],
    ['no exported_at', () => JSON.stringify({ myPhrases: [] }), 'restored: +0 phrases, +0 terms (from ?)'],
  ])('%s', async (_name, answer, text) => {
    const { backup } = withBackEnd(memoryStore(), answer);
    expect(await backup.restoreLatest()).toBe(text);
  });

  it('reports a store that refuses the write, and never drops what the notebook has', async () => {
    const base = memoryStore({ [PHRASES_KEY]: JSON.stringify([{ id: '1', ko: '가', en: 'a' }]) });
    const refusing: KeyValueStore = { ...base, set: () => false };
    const { backup } = withBackEnd(refusing, () => JSON.stringify({ myPhrases: [{ id: '2', ko: '나', en: 'b' }] }));
    expect(await backup.restoreLatest()).toBe('could not write stores');
    expect(JSON.parse(base.get(PHRASES_KEY)!)).toEqual([{ id: '1', ko: '가', en: 'a' }]);
  });
});

describe('restore status in Korean', () => {
  const ko = (k: TextKey) => lookup('ko', k);
  it.each([
    ['the command fails', () => Promise.reject('no backups yet'), '백업을 찾지 못했어요 (no backups yet)'],
    ['the file is not JSON', () => 'not json{', '백업 파일을 읽을 수 없어요'],
    ['no exported_at', () => JSON.stringify({ myPhrases: [{ id: '1', ko: '가', en: 'a' }] }), '복원됨: 표현 +1개, 용어 +0개 (백업 시각 ?)'],
  ])('%s', async (_name, answer, text) => {
    const { backup } = withBackEnd(memoryStore(), answer);
    expect(restoreStatus(await backup.restore(), ko)).toBe(text);
  });

  it('a store that refuses the write', async () => {
    const refusing: KeyValueStore = { ...memoryStore(), set: () => false };
    const { backup } = withBackEnd(refusing, () => JSON.stringify({ myPhrases: [] }));
    expect(restoreStatus(await backup.restore(), ko)).toBe('저장소에 쓰지 못했어요');
  });
});
