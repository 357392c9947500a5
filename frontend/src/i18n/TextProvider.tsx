// The interface language for the whole tree: read once from local storage, switched by the top
// bar's language button; every keyed text is looked up at render time, so a switch re-renders
// every open screen without reloading anything.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { LANG_KEY, lookup, parseLang, type Lang, type TextKey } from './dictionary';

export interface TextApi {
  lang: Lang;
  setLang: (lang: Lang) => void;
  t: (key: TextKey | (string & {})) => string;
}

const englishOnly: TextApi = {
  lang: 'en',
  setLang: () => {},
  t: (key) => lookup('en', key),
};

// Null outside a provider: `useText` then answers in English, `useTextAnywhere` in the stored
// language (the application's outermost error panel sits outside the provider).
const TextContext = createContext<TextApi | null>(null);

export function readLang(s: KeyValueStore = defaultStorage): Lang {
  return parseLang(s.get(LANG_KEY));
}

export function TextProvider({ children, store = defaultStorage }: { children: ReactNode; store?: KeyValueStore }) {
  const [lang, setLangState] = useState<Lang>(() => readLang(store));
  const setLang = useCallback(
    (next: Lang) => {
      store.set(LANG_KEY, next);
      setLangState(next);
    },
    [store],
  );
  const api = useMemo<TextApi>(() => ({ lang, setLang, t: (key) => lookup(lang, key) }), [lang, setLang]);
  return <TextContext.Provider value={api}>{children}</TextContext.Provider>;
}

export function useText(): TextApi {
  return useContext(TextContext) ?? englishOnly;
}

export function useTextAnywhere(): TextApi {
  const api = useContext(TextContext);
  if (api) return api;
  const lang = readLang();
  return { lang, setLang: () => {}, t: (key) => lookup(lang, key) };
}
