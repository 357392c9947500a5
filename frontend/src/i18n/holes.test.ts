// Every family's texts fill the same "{name}" holes in both languages, so a Korean text never
// drops a count, a path or a name that its English text shows, and an English text holds no Hangul.
import { describe, expect, it } from 'vitest';

const HANGUL = /[\uac00-\ud7a3]/;
const holes = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();

describe('family texts', () => {
  const families = import.meta.glob<Record<string, unknown>>(['./*.ts', '!./*.test.ts'], { eager: true });
  const pairs: Array<[string, Record<string, string>, Record<string, string>]> = [];
  for (const [file, mod] of Object.entries(families)) {
    for (const [name, table] of Object.entries(mod)) {
      if (!name.endsWith('En') || typeof table !== 'object' || table === null) continue;
      const ko = mod[`${name.slice(0, -2)}Ko`];
      if (typeof ko === 'object' && ko !== null) pairs.push([file, table as Record<string, string>, ko as Record<string, string>]);
    }
  }

  it('are found', () => {
    expect(pairs.length).toBeGreaterThan(20);
  });

  it('fill the same holes in both languages', () => {
    const wrong = pairs.flatMap(([file, en, ko]) =>
      Object.keys(en).filter((k) => typeof en[k] === 'string' && holes(en[k]!) !== holes(ko[k] ?? '')).map((k) => `${file} ${k}`),
    );
    expect(wrong).toEqual([]);
  });

  it('hold no Hangul in English, for the mission drafts, the guardrail, the State Doctor and the back-end messages', () => {
    const mine = pairs.filter(([file]) => /missionDrafts|guardrail|missionDoctor|backend/.test(file));
    expect(mine).toHaveLength(4);
    const wrong = mine.flatMap(([file, en, ko]) =>
      Object.keys(en).flatMap((k) => [
        ...(HANGUL.test(en[k]!) ? [`${file} ${k}: Hangul in English`] : []),
        ...(!HANGUL.test(ko[k]!) && !/^ *\[?[\w./{} -]*\]?:? *$/.test(ko[k]!) ? [`${file} ${k}: no Hangul in Korean`] : []),
      ]),
    );
    expect(wrong).toEqual([]);
  });
});
