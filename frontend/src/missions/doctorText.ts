// The State Doctor's check labels, details and repair candidates in the interface language. The
// back end writes them in English, and its copyable report and repair plan keep that wording;
// on screen each text the dictionary knows (its English form with the holes as wildcards) is
// shown by its Korean form with the same parts. Anything else is shown as the back end wrote it.
import { DICTIONARY, lookup, type Lang } from '../i18n/dictionary';
import { fill } from './fill';

interface Form {
  pattern: RegExp;
  key: string;
  holes: string[];
}

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

let forms: Form[] | null = null;

function doctorForms(): Form[] {
  if (forms) return forms;
  forms = Object.entries(DICTIONARY.en)
    .filter(([key]) => key.startsWith('mdoc.'))
    .map(([key, text]) => {
      const holes: string[] = [];
      const source = text
        .split(/(\{\w+\})/)
        .map((part) => {
          const hole = /^\{(\w+)\}$/.exec(part);
          if (!hole) return escape(part);
          holes.push(hole[1]!);
          return '([\\s\\S]+?)';
        })
        .join('');
      return { pattern: new RegExp(`^${source}$`), key, holes };
    })
    // a fixed text before one with holes that could swallow it
    .sort((a, b) => a.holes.length - b.holes.length);
  return forms;
}

export function doctorText(text: string, lang: Lang): string {
  if (lang === 'en') return text;
  for (const form of doctorForms()) {
    const found = form.pattern.exec(text);
    if (!found) continue;
    const holes = Object.fromEntries(form.holes.map((name, i) => [name, found[i + 1]!]));
    return fill(lookup(lang, form.key), holes);
  }
  return text;
}
