import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { LANG_KEY, type Lang } from '../i18n/dictionary';
import { TextProvider, useText } from '../i18n/TextProvider';
import { memoryStore, type KeyValueStore } from '../state/storage';
import type { InvokeFn } from '../summary/summaryState';
import { MyPhrases, MyTerms } from './Notebooks';
import { PHRASES_KEY, PHRASE_STORIES_KEY, TERMS_KEY } from './notebookStore';

afterEach(cleanup);

function LangSwitch() {
  const { lang, setLang } = useText();
  return (
    <button type="button" onClick={() => setLang(lang === 'en' ? 'ko' : 'en')}>
      switch language
    </button>
  );
}

function renderIn(lang: Lang, ui: ReactNode) {
  render(
    <TextProvider store={memoryStore({ [LANG_KEY]: lang })}>
      <LangSwitch />
      {ui}
    </TextProvider>,
  );
}
const switchLanguage = () => act(() => fireEvent.click(screen.getByRole('button', { name: 'switch language' })));

const never = (() => new Promise(() => {})) as unknown as InvokeFn;
const noop = () => {};

const PHRASES = [
  { id: '1', ko: '회의를 미뤄도 될까요?', en: 'first draft', ai: 'Can we push back the meeting?', storyId: 'default', chunks: [{ chunk: 'push back', kind: 'phrasal verb', pattern: 'push back + N', note: 'postpone' }] },
  { id: '2', ko: '자기소개', en: 'I am engineer', ctx: 'opening', storyId: 'story-a' },
];
const TERMS = [{ id: '1', term: 'idempotent', meaning: '멱등', example: 'PUT is idempotent.' }];
const stores = () =>
  memoryStore({
    [PHRASES_KEY]: JSON.stringify(PHRASES),
    [PHRASE_STORIES_KEY]: JSON.stringify([{ id: 'story-a', name: 'Interview intro' }]),
    [TERMS_KEY]: JSON.stringify(TERMS),
  });

describe('notebook texts in both languages', () => {
  const phrases = (store: KeyValueStore) => <MyPhrases invoke={never} onClose={noop} store={store} />;
  const terms = (store: KeyValueStore) => <MyTerms invoke={never} onClose={noop} store={store} />;
  it.each([
    {
      screen: 'My phrases',
      lang: 'en' as Lang,
      ui: phrases,
      dialog: '📝 My phrases',
      placeholders: ['한국어 (Korean)', 'My English draft', 'Situation (optional)', 'Search'],
      buttons: ['✨ Correct', '+ Save', '⤓ Restore backup', 'All', '➕ Story', '✕ Close', '📖 Uncategorized 1', '📖 Interview intro 1'],
      texts: ['draft: first draft', '📍 opening', '📖 Interview intro'],
      titles: ['copy', 'edit', 'Re-correct with my Claude', 'delete'],
      story: 'Uncategorized',
    },
    {
      screen: 'My phrases',
      lang: 'ko' as Lang,
      ui: phrases,
      dialog: '📝 내 표현',
      placeholders: ['한국어 (하고 싶은 말)', '내 영어 초안', '상황 (선택)', '검색'],
      buttons: ['✨ 교정', '+ 저장', '⤓ 백업 복원', '전체', '➕ 스토리', '✕ 닫기', '📖 미분류 1', '📖 Interview intro 1'],
      texts: ['초안: first draft', '📍 opening', '📖 Interview intro'],
      titles: ['복사', '편집', '내 Claude로 다시 교정', '삭제'],
      story: '미분류',
    },
    {
      screen: 'My terms',
      lang: 'en' as Lang,
      ui: terms,
      dialog: '📚 My terms',
      placeholders: ['Term', 'Meaning', 'Example (optional)', 'Search'],
      buttons: ['+ Save', '⤓ Restore backup', 'All', '➕ Story', '✕ Close', '📖 Uncategorized 1'],
      texts: ['e.g. PUT is idempotent.'],
      titles: ['copy', 'edit', 'delete'],
      story: 'Uncategorized',
    },
    {
      screen: 'My terms',
      lang: 'ko' as Lang,
      ui: terms,
      dialog: '📚 내 용어',
      placeholders: ['용어', '뜻', '예문 (선택)', '검색'],
      buttons: ['+ 저장', '⤓ 백업 복원', '전체', '➕ 스토리', '✕ 닫기', '📖 미분류 1'],
      texts: ['예: PUT is idempotent.'],
      titles: ['복사', '편집', '삭제'],
      story: '미분류',
    },
  ])('$screen in $lang', ({ lang, ui, dialog, placeholders, buttons, texts, titles, story }) => {
    renderIn(lang, ui(stores()));
    const d = within(screen.getByRole('dialog', { name: dialog }));
    for (const p of placeholders) expect(d.getByPlaceholderText(p)).toBeTruthy();
    for (const b of buttons) expect(d.getByRole('button', { name: b })).toBeTruthy();
    for (const t of texts) expect(d.getByText(t)).toBeTruthy();
    for (const t of titles) expect(d.getAllByTitle(t).length).toBeGreaterThan(0);
    const select = d.getByRole('combobox', { name: lang === 'en' ? 'Story' : '스토리' }) as HTMLSelectElement;
    expect(select.options[0]!.textContent).toBe(story);
  });
});

describe('switching the language', () => {
  it('re-renders My phrases in place: typed text, the prior-lines note, an open chunk and the restore status follow', async () => {
    const store = stores();
    const backup = JSON.stringify({ version: 1, exported_at: '2026-01-01T00:00:00Z', myPhrases: [{ id: '9', ko: '새', en: 'new one' }], myTerms: [] });
    const invoke = (async () => backup) as unknown as InvokeFn;
    renderIn('en', <MyPhrases invoke={invoke} onClose={noop} store={store} />);

    fireEvent.change(screen.getByPlaceholderText('한국어 (Korean)'), { target: { value: '다' } });
    expect(screen.getByText("📖 1 prior line from 'Uncategorized' feed into ✨ — it's corrected as the next line in the story")).toBeTruthy();
    fireEvent.click(screen.getByText('push back'));
    expect(screen.getByText('phrasal verb')).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '⤓ Restore backup' })));
    expect(screen.getByText('restored: +1 phrases, +0 terms (from 2026-01-01T00:00:00Z)')).toBeTruthy();

    switchLanguage();
    expect((screen.getByPlaceholderText('한국어 (하고 싶은 말)') as HTMLInputElement).value).toBe('다');
    // the restored phrase has no story, so it joined the default one
    expect(screen.getByText("📖 이전 줄 2개가 '미분류' 스토리에서 ✨로 들어가요 — 이 스토리의 다음 줄로 교정돼요")).toBeTruthy();
    expect(screen.getByText('구동사 (phrasal verb)')).toBeTruthy();
    expect(screen.getByText('복원됨: 표현 +1개, 용어 +0개 (백업 시각 2026-01-01T00:00:00Z)')).toBeTruthy();
    expect(screen.getByText('new one')).toBeTruthy();

    switchLanguage();
    expect(screen.getByRole('dialog', { name: '📝 My phrases' })).toBeTruthy();
    expect(screen.getByText('restored: +1 phrases, +0 terms (from 2026-01-01T00:00:00Z)')).toBeTruthy();
  });

  it('shows the default story translated but stores it, and new stories, under their own names', () => {
    const store = stores();
    renderIn('ko', <MyPhrases invoke={never} onClose={noop} store={store} />);
    fireEvent.click(screen.getByRole('button', { name: '➕ 스토리' }));
    const name = screen.getByPlaceholderText('스토리 이름 (예: 면접 자기소개)');
    fireEvent.change(name, { target: { value: 'DB 설계' } });
    fireEvent.keyDown(name, { key: 'Enter' });
    const stored = JSON.parse(store.get(PHRASE_STORIES_KEY)!) as { id: string; name: string }[];
    expect(stored.map((s) => s.name)).toEqual(['Interview intro', 'DB 설계']);

    fireEvent.change(screen.getByPlaceholderText('내 영어 초안'), { target: { value: 'saved in Korean' } });
    fireEvent.click(screen.getByRole('button', { name: '+ 저장' }));
    const saved = JSON.parse(store.get(PHRASES_KEY)!) as { en: string; storyId: string }[];
    expect(saved.at(-1)).toMatchObject({ en: 'saved in Korean', storyId: 'default' });

    fireEvent.click(screen.getByRole('button', { name: '📖 Interview intro 1' }));
    expect(screen.getByRole('button', { name: "'Interview intro' 스토리 삭제" })).toBeTruthy();
    switchLanguage();
    expect(screen.getByRole('button', { name: "delete story 'Interview intro'" })).toBeTruthy();
  });
});
