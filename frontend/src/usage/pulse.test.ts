import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { cardRows, compactNumber, displayName, exploreShare, isRising, isThrash, recency, scopeRows, type PulseStartup } from './pulse';

const en = (k: string) => lookup('en', k);
const ko = (k: string) => lookup('ko', k);

function startup(id: string, over: Partial<PulseStartup> = {}): PulseStartup {
  return {
    startup_id: id,
    output_week: 0,
    active_days_14: 0,
    days_since_active: null,
    steps_recent: 0,
    steps_baseline: 0,
    tool_explore: 0,
    tool_produce: 0,
    tool_other: 0,
    blocks_week: 0,
    tool_errors_week: 0,
    turns_week: 0,
    commits_week: 0,
    daily: [],
    ...over,
  };
}

describe('pulse figures', () => {
  it.each([
    [999, '999'],
    [1_234, '1.2k'],
    [2_500_000, '2.5M'],
    [0, '0'],
  ])('compactNumber(%s) is %s', (n, want) => expect(compactNumber(n)).toBe(want));

  it.each([
    [6, 3, '6d ago', false],
    [7, 3, '⚠️ 7d ago', true],
    [0, 1, 'today', false],
    [0, 0, '⚠️ today', true],
    [null, 5, '⚠️ idle', true],
  ])('recency(%s days, %s active days)', (days, active, text, warn) => {
    expect(recency(days, active, en)).toEqual({ text, warn });
  });

  it('recency in Korean', () => {
    expect(recency(3, 2, ko).text).toBe('3일 전');
    expect(recency(null, 0, ko).text).toBe('⚠️ 쉼');
  });

  it.each([
    [5.1, 4.0, true],
    [5.0, 4.0, false],
    [1, 0, true],
  ])('isRising(%s against %s) is %s', (r, b, want) => expect(isRising(r, b)).toBe(want));

  it('the explore share and thrash', () => {
    expect(exploreShare(3, 1)).toBe(75);
    expect(exploreShare(1, 2)).toBe(33);
    expect(isThrash(4, 0)).toBe(true);
    expect(isThrash(0, 2)).toBe(false);
    expect(isThrash(0, 0)).toBe(false);
  });

  it('names: unassigned, a known startup, else the last 6 characters of the id', () => {
    const startups = [{ id: 'acme', emoji: '🚀', name: 'Acme' }];
    expect(displayName('unassigned', startups, en)).toEqual({ emoji: '•', name: 'Unassigned' });
    expect(displayName('unassigned', startups, ko)).toEqual({ emoji: '•', name: '미할당' });
    expect(displayName('acme', startups, en)).toEqual({ emoji: '🚀', name: 'Acme' });
    expect(displayName('startup-lx2k9a', startups, en)).toEqual({ emoji: '•', name: 'lx2k9a' });
  });
});

describe('pulse cards', () => {
  const result = {
    generated_day: '2026-06-09',
    block_history_since: '2026-05-01',
    startups: [
      startup('a', { output_week: 500, days_since_active: 2, turns_week: 4, tool_explore: 3, tool_produce: 1, steps_baseline: 4 }),
      startup('b', { output_week: 0, days_since_active: 9, commits_week: 2, tool_errors_week: 1 }),
      startup('c', { days_since_active: null }),
    ],
  };

  it('scopes to the one startup, or to none when the result lacks it', () => {
    expect(scopeRows(result).map((s) => s.startup_id)).toEqual(['a', 'b', 'c']);
    expect(scopeRows(result, 'b').map((s) => s.startup_id)).toEqual(['b']);
    const missing = cardRows(scopeRows(result, 'zzz'));
    expect(Object.values(missing).filter(Array.isArray).every((rows) => rows.length === 0)).toBe(true);
  });

  it('picks each card\'s rows; momentum puts never-active first, then the longest idle', () => {
    const cards = cardRows(scopeRows(result));
    expect(cards.effort.map((s) => s.startup_id)).toEqual(['a']);
    expect(cards.effortMax).toBe(500);
    expect(cards.momentum.map((s) => s.startup_id)).toEqual(['c', 'b', 'a']);
    expect(cards.fanout.map((s) => s.startup_id)).toEqual(['a']);
    expect(cards.mix.map((s) => s.startup_id)).toEqual(['a']);
    expect(cards.friction.map((s) => s.startup_id)).toEqual(['b']);
    expect(cards.shipped.map((s) => s.startup_id)).toEqual(['a', 'b']);
  });

  it('no output this week leaves the effort card empty with a maximum of 1', () => {
    const cards = cardRows([startup('x'), startup('y', { days_since_active: 1 })]);
    expect(cards.effort).toEqual([]);
    expect(cards.effortMax).toBe(1);
    expect(cards.momentum).toHaveLength(2);
  });
});
