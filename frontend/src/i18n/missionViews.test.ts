import { describe, expect, it } from 'vitest';
import { missionViewsEn, missionViewsKo } from './missionViews';

const holes = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('mission view texts', () => {
  it('fill the same holes in both languages', () => {
    const keys = Object.keys(missionViewsEn) as Array<keyof typeof missionViewsEn>;
    expect(keys.filter((k) => holes(missionViewsEn[k]).join() !== holes(missionViewsKo[k]).join())).toEqual([]);
  });
});
