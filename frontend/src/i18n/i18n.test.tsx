import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { DICTIONARY, LANG_KEY, lookup } from './dictionary';
import { TextProvider, useText } from './TextProvider';

afterEach(cleanup);

function Probe() {
  const { lang, setLang, t } = useText();
  return (
    <button type="button" onClick={() => setLang(lang === 'en' ? 'ko' : 'en')}>
      {lang}:{t('nav.terminal')}|{t('session.blocked')}
    </button>
  );
}

describe('dictionary', () => {
  it('falls back to English, then to the key itself', () => {
    const tables = { en: { 'x.onlyEn': 'English only' }, ko: {} };
    expect(lookup('ko', 'x.onlyEn', tables)).toBe('English only');
    expect(lookup('ko', 'x.nowhere', tables)).toBe('x.nowhere');
    expect(lookup('ko', 'common.close')).toBe('닫기');
  });

  it('splits every wrapped text into both halves', () => {
    const keys = new Set(Object.keys(DICTIONARY.en));
    const halves = [...keys].filter((k) => k.endsWith('Prefix')).map((k) => [k, k.replace(/Prefix$/, 'Suffix')]);
    expect(halves.length).toBeGreaterThan(0);
    expect(halves.filter(([, suffix]) => !keys.has(suffix!))).toEqual([]);
    // a suffix pairs with its prefix, or with the bare key when the value comes first
    expect([...keys].filter((k) => k.endsWith('Suffix') && !keys.has(k.replace(/Suffix$/, 'Prefix')) && !keys.has(k.replace(/Suffix$/, '')))).toEqual([]);
  });

  it('gives every key to one family only, so no screen takes over another screen\'s text', () => {
    const families = import.meta.glob<Record<string, unknown>>(['./*.ts', '!./*.test.ts'], { eager: true });
    const owner = new Map<string, string>();
    const twice: string[] = [];
    for (const [file, mod] of Object.entries(families)) {
      for (const [name, table] of Object.entries(mod)) {
        if (!name.endsWith('En') || typeof table !== 'object' || table === null) continue;
        for (const key of Object.keys(table)) {
          const first = owner.get(key);
          if (first !== undefined && first !== file) twice.push(`${key}: ${first} and ${file}`);
          owner.set(key, file);
        }
      }
    }
    expect(owner.size).toBeGreaterThan(500);
    expect(twice).toEqual([]);
  });

  it('gives every key a text in both languages', () => {
    const en = Object.keys(DICTIONARY.en).sort();
    expect(Object.keys(DICTIONARY.ko).sort()).toEqual(en);
    for (const key of en) expect(DICTIONARY.ko[key]!.trim(), key).not.toBe('');
  });
});

describe('TextProvider', () => {
  it.each([
    ['nothing stored', {}, 'en'],
    ['"ko" stored', { [LANG_KEY]: 'ko' }, 'ko'],
    ['"de" stored', { [LANG_KEY]: 'de' }, 'en'],
  ])('starts in the stored language: %s', (_, stored, lang) => {
    render(
      <TextProvider store={memoryStore(stored)}>
        <Probe />
      </TextProvider>,
    );
    expect(screen.getByRole('button').textContent!.startsWith(`${lang}:`)).toBe(true);
  });

  it('switches every keyed text at once and stores the choice; "de" is replaced only on a switch', () => {
    const store = memoryStore({ [LANG_KEY]: 'de' });
    render(
      <TextProvider store={store}>
        <Probe />
        <Probe />
      </TextProvider>,
    );
    expect(store.get(LANG_KEY)).toBe('de');
    act(() => fireEvent.click(screen.getAllByRole('button')[0]!));
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['ko:터미널|확인 필요', 'ko:터미널|확인 필요']);
    expect(store.get(LANG_KEY)).toBe('ko');
  });

  it('outside a provider reads English and ignores switches', () => {
    render(<Probe />);
    fireEvent.click(screen.getByRole('button'));
    expect(screen.getByRole('button').textContent).toBe('en:Terminal|needs you');
  });
});
