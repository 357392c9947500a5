import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LANG_KEY, type Lang } from '../i18n/dictionary';
import { TextProvider, useText } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import type { InvokeFn } from '../summary/summaryState';
import { Phrasebook } from './Phrasebook';
import { SCENARIOS } from './phrasebookData';

afterEach(cleanup);

function LangSwitch() {
  const { lang, setLang } = useText();
  return (
    <button type="button" onClick={() => setLang(lang === 'en' ? 'ko' : 'en')}>
      switch language
    </button>
  );
}

const never = (() => new Promise(() => {})) as unknown as InvokeFn;

// The book arrives in a lazy chunk: wait for its first page, not just for the frame.
async function openBook(lang: Lang = 'en', onClose = () => {}) {
  render(
    <TextProvider store={memoryStore({ [LANG_KEY]: lang })}>
      <LangSwitch />
      <Phrasebook invoke={never} onClose={onClose} />
    </TextProvider>,
  );
  await screen.findByRole('heading', { name: lang === 'en' ? 'How to use this book' : '이 책 사용법' }, { timeout: 5000 });
}
const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const search = (text: string) => fireEvent.change(screen.getByRole('textbox'), { target: { value: text } });
const escape = () => act(() => fireEvent.keyDown(window, { key: 'Escape' }));

describe('phrasebook', () => {
  it('opens on the overview with only its group unfolded, and lists the groups in order', async () => {
    await openBook();
    expect(screen.getByRole('dialog', { name: '🗣 AI pairing — backend' })).toBeTruthy();
    const groups = screen.getAllByRole('button', { expanded: false }).concat(screen.getAllByRole('button', { expanded: true }));
    expect(groups.map((b) => b.textContent).sort()).toEqual(
      [
        '▾ Overview',
        '▸ Interview prep — backend company',
        '▸ System design — concepts',
        '▸ System design — full designs',
        '▸ Scenarios',
        '▸ Reference',
        '▸ Phrases',
      ].sort(),
    );
    click('▸ System design — full designs');
    expect(screen.getByRole('button', { name: 'Component palette' })).toBeTruthy();
    click('▸ Reference');
    for (const name of ['Phrasal verbs', 'Tech terms', 'Design patterns', 'Must-code problems']) expect(screen.getByRole('button', { name })).toBeTruthy();
  });

  it.each(SCENARIOS.map((s) => [`${s.icon} ${s.title}`, s] as const))('renders "%s" with all six sections', async (label, s) => {
    await openBook();
    click('▸ Scenarios');
    click(label);
    expect(screen.getByRole('heading', { level: 3, name: label })).toBeTruthy();
    const section = (name: string) => within(screen.getByRole('region', { name }));
    const recognize = section('HOW TO RECOGNIZE THIS');
    expect(recognize.getByText(s.recognizeEn)).toBeTruthy();
    expect(recognize.getByText(s.recognizeKo)).toBeTruthy();
    const table: [string, string[]][] = [
      ['Flow — how this scenario should go', s.flow],
      ['Senior thinking', s.senior],
      ['Delegate to AI vs. do yourself', [...s.delegate.ai, ...s.delegate.you]],
      ['Say it out loud', s.sayIt.flatMap((p) => [p.en, p.ko])],
      ['Pitfalls', s.pitfalls],
    ];
    for (const [name, texts] of table) {
      expect(texts.length, name).toBeGreaterThan(0);
      for (const t of texts) expect(section(name).getByText(t)).toBeTruthy();
    }
    expect(section('Flow — how this scenario should go').getAllByRole('listitem')).toHaveLength(s.flow.length);
  });

  it.each([
    ['feature flag', 'en', ['Scenarios › 🚨 Triage a production incident', 'Reference › Tech terms', 'Phrases › Wrapping up'], "In production I'd roll this out behind a feature flag."],
    ['back off', 'en', ['System design — concepts › Idempotency and retries', 'Scenarios › 🚨 Triage a production incident', 'Reference › Phrasal verbs', 'Reference › Design patterns'], 'back off'],
    ['멱등', 'ko', ['시스템 설계 — 개념 › 멱등성과 재시도', '시스템 설계 — 전체 설계 › 알림 시스템', '참고 자료 › 기술 용어'], '멱등한 — 여러 번 해도 한 번 한 것과 결과가 같음'],
  ] as const)('search "%s" (%s) finds lines across groups', async (query, lang, where, line) => {
    await openBook(lang);
    search(query);
    for (const w of where) expect(screen.getByRole('button', { name: `${w} ↗` })).toBeTruthy();
    expect(screen.getAllByText(line).length).toBeGreaterThan(0);
    expect(screen.getByText(lang === 'en' ? /^Found \d+ matching lines$/ : /^일치하는 줄 \d+개$/)).toBeTruthy();
  });

  it.each([
    ['en', 'No match.'],
    ['ko', '일치하는 내용이 없어요.'],
  ] as const)('a search without hits says so (%s)', async (lang, text) => {
    await openBook(lang);
    search('qqqq-nothing');
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('a hit opens its item, unfolds its group and clears the search', async () => {
    await openBook();
    search('circuit breaker');
    click('Reference › Design patterns ↗');
    expect(screen.getByRole('heading', { level: 3, name: 'Design patterns' })).toBeTruthy();
    expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe('');
    expect(screen.getByRole('button', { name: '▾ Reference' })).toBeTruthy();
  });

  it('Escape clears the search first and closes on the next press', async () => {
    const onClose = vi.fn();
    await openBook('en', onClose);
    search('hypothesis');
    expect(screen.getByText('My hypothesis is that the cache returns stale entries after a restart.')).toBeTruthy();
    escape();
    expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe('');
    expect(onClose).not.toHaveBeenCalled();
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('follows a language switch in place, keeping the open item', async () => {
    await openBook();
    click('▸ Scenarios');
    click('🐞 Debug a failing service with the AI');
    expect(screen.getByRole('region', { name: 'HOW TO RECOGNIZE THIS' })).toBeTruthy();
    act(() => fireEvent.click(screen.getByRole('button', { name: 'switch language' })));
    expect(screen.getByRole('dialog', { name: '🗣 AI 페어링 — 백엔드' })).toBeTruthy();
    expect(screen.getByPlaceholderText('전체 검색…')).toBeTruthy();
    for (const name of ['이런 상황인지 알아보는 법', '흐름 — 이 시나리오는 이렇게 진행돼요', '시니어는 이렇게 생각해요', 'AI에게 맡길 일 vs. 직접 할 일', '소리 내어 말해 보기', '빠지기 쉬운 함정'])
      expect(screen.getByRole('region', { name })).toBeTruthy();
    expect(screen.getByRole('button', { name: '▾ 시나리오' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '🐞 AI와 함께 실패하는 서비스 디버깅하기' })).toBeTruthy();
    // the reference content itself stays as written
    expect(screen.getByRole('heading', { level: 3, name: '🐞 Debug a failing service with the AI' })).toBeTruthy();
  });

  it('reaches My phrases inside the book and comes back to it', async () => {
    await openBook();
    click('📝 My phrases');
    expect(screen.getByRole('dialog', { name: '📝 My phrases' })).toBeTruthy();
    click('✕ Close');
    expect(screen.getByRole('heading', { name: 'How to use this book' })).toBeTruthy();
  });
});
