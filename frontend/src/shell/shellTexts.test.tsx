// The page bar's tooltips and hint, and the one-field prompt's buttons, in the interface
// language: no English left in Korean mode, no Hangul in English mode.
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { PageTabs } from './PageTabs';
import { PromptDialog } from './PromptDialog';

const HANGUL = /[\uac00-\ud7a3]/;
const pages = { pages: ['p1', 'p2', 'p3'], active: 1 } as never;

beforeEach(() => localStorage.clear());
afterEach(cleanup);

function inLang(lang: 'en' | 'ko', ui: React.ReactElement) {
  localStorage.setItem('veskel.lang', lang);
  return render(<TextProvider>{ui}</TextProvider>);
}

describe('the page bar', () => {
  it.each<['en' | 'ko', RegExp, RegExp, RegExp]>([
    ['en', /^Page 2 — .+ \/ .+ to switch$/, /^.+ → switch$/, /^Switch pages with .+ and .+$/],
    ['ko', /^2페이지 — .+ \/ .+로 전환$/, /^.+ → 전환$/, /^.+와 .+로 페이지 전환$/],
  ])('%s', (lang, chipTitle, hint, hintTitle) => {
    const { container } = inLang(lang, <PageTabs layout={pages} onSwitch={() => {}} onAdd={() => {}} onClose={() => {}} />);
    const chip = screen.getByRole('button', { name: '📄 2' });
    expect(chip.title).toMatch(chipTitle);
    const hintEl = container.querySelector('.page-hint') as HTMLElement;
    expect(hintEl.textContent).toMatch(hint);
    expect(hintEl.title).toMatch(hintTitle);
    const shown = [...container.querySelectorAll('[title]')].map((e) => (e as HTMLElement).title).join(' ') + container.textContent;
    if (lang === 'en') expect(shown).not.toMatch(HANGUL);
    else expect(shown).not.toMatch(/\b(?:Page|switch|Switch|Add|Close)\b/);
  });
});

describe('the one-field prompt', () => {
  it.each<['en' | 'ko', string, string]>([
    ['en', 'Cancel', 'OK'],
    ['ko', '취소', '확인'],
  ])('%s', (lang, cancel, ok) => {
    inLang(lang, <PromptDialog open title="t" initial="" placeholder="p" onSubmit={() => {}} onClose={() => {}} />);
    expect(screen.getByRole('button', { name: cancel })).toBeTruthy();
    expect(screen.getByRole('button', { name: ok })).toBeTruthy();
  });
});
