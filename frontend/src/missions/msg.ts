// The texts that the panel's pure modules compose: each module takes the interface language
// (English unless told) and looks its sentences up by key, holes filled with counts and names.
import { lookup, type Lang } from '../i18n/dictionary';
import { fill } from './fill';

export type Msg = (key: string, holes?: Record<string, string | number>) => string;

export function msgOf(lang: Lang = 'en'): Msg {
  return (key, holes) => (holes ? fill(lookup(lang, key), holes) : lookup(lang, key));
}

/** A status word in the interface language; a value with no key of its own is shown as it is. */
export function statusWord(t: (key: string) => string, status: string): string {
  const key = `mview.status.${status}`;
  const text = t(key);
  return text === key ? status : text;
}
