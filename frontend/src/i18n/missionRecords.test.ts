import { describe, expect, it } from 'vitest';
import { missionRecordsEn, missionRecordsKo } from './missionRecords';

const holes = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('record section texts', () => {
  it('fill the same holes in both languages', () => {
    const keys = Object.keys(missionRecordsEn) as Array<keyof typeof missionRecordsEn>;
    expect(keys.filter((k) => holes(missionRecordsEn[k]).join() !== holes(missionRecordsKo[k]).join())).toEqual([]);
  });
});
