import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { ESTIMATE_COLOR, formatTokens, gaugeColor, percentText, planText, resetLabel, shareOf, snapshotTime, valueColor, windowLabel, windowParts, worstPercent } from './gauges';

const en = (k: string) => lookup('en', k);
const ko = (k: string) => lookup('ko', k);

describe('gauges', () => {
  it.each([
    ['no entry', null, null],
    ['both windows', { primary: { used_percent: 30 }, secondary: { used_percent: 80 } }, 80],
    ['secondary null', { primary: { used_percent: 12.5 }, secondary: null }, 12.5],
    ['a non-number is left out', { primary: { used_percent: '90' }, secondary: { used_percent: 5 } }, 5],
    ['neither is a number', { primary: {}, secondary: { used_percent: null } }, null],
  ])('worstPercent: %s', (_, entry, want) => {
    expect(worstPercent(entry as never)).toBe(want);
  });

  it.each([
    [null, '#475569'],
    [0, '#22c55e'],
    [69.6, '#22c55e'],
    [70, '#f59e0b'],
    [89.99, '#f59e0b'],
    [90, '#ef4444'],
    [140, '#ef4444'],
  ])('gaugeColor(%s) is %s, on the unrounded value', (p, colour) => {
    expect(gaugeColor(p)).toBe(colour);
  });

  it('rounds 69.6 to "70%" for the text while the colour stays green', () => {
    expect(windowParts({ used_percent: 69.6 }, false, 0, en)).toEqual(['70%']);
    expect(gaugeColor(69.6)).toBe('#22c55e');
  });

  it.each([
    [300, '5h'],
    [10080, 'Weekly'],
    [60, '60m'],
    ['300', ''],
    [undefined, ''],
  ])('windowLabel(%s) is "%s"', (m, want) => {
    expect(windowLabel(m, en)).toBe(want);
  });

  const now = 1_700_000_000.7;
  it.each([
    [now + 90_000, 'in 1d 1h', '1일 1시간 후'],
    [now + 3_000, 'in 50m', '50분 후'],
    [now + 7_260, 'in 2h 1m', '2시간 1분 후'],
    [now - 10, 'reset', '됨'],
    [Math.floor(now), 'reset', '됨'],
    ['soon', '—', '—'],
  ])('resetLabel(%s) is "%s" / "%s"', (at, english, korean) => {
    expect(resetLabel(at, now, en)).toBe(english);
    expect(resetLabel(at, now, ko)).toBe(korean);
  });

  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [1_200_000, '1.2M'],
    [999_949, '999.9k'],
    [NaN, '—'],
    ['12', '—'],
  ])('formatTokens(%s) is %s', (n, want) => {
    expect(formatTokens(n)).toBe(want);
  });

  it('a Claude estimate reads "~57% · 1.2M tok · estimated" on the 5h line and only tokens on the weekly one', () => {
    expect(windowParts({ used_percent: 57.2, tokens: 1_234_567, window_minutes: 300 }, true, now, en).join(' · ')).toBe(
      '~57% · 1.2M tok · estimated',
    );
    expect(windowParts({ tokens: 4_000_000, window_minutes: 10080 }, true, now, en).join(' · ')).toBe('4.0M tok · estimated');
    expect(windowParts({ used_percent: 10, resets_at: now + 3000 }, true, now, en).join(' · ')).toBe('~10% · resets in 50m');
    expect(windowParts({ used_percent: 10, resets_at: now + 3000 }, false, now, en).join(' · ')).toBe('10% · resets in 50m');
  });

  // An estimate is against an assumed limit: no threshold colour, and "~" before its number.
  it.each([
    ['a measured value over the red threshold', 100, false, '#ef4444', '100%'],
    ['a measured value in the amber band', 75, false, '#f59e0b', '75%'],
    ['a measured low value', 12, false, '#22c55e', '12%'],
    ['an estimate at 100', 100, true, ESTIMATE_COLOR, '~100%'],
    ['an estimate in the amber band', 75.4, true, ESTIMATE_COLOR, '~75%'],
    ['an estimate at 0', 0, true, ESTIMATE_COLOR, '~0%'],
    ['no value, estimate or not', null, true, '#475569', '—'],
  ])('%s: %s%% is drawn in %s as "%s"', (_, percent, estimate, colour, text) => {
    expect(valueColor(percent, estimate)).toBe(colour);
    expect(percentText(percent, estimate)).toBe(text);
  });

  it('the estimate colour is none of the thresholds', () => {
    expect([gaugeColor(95), gaugeColor(75), gaugeColor(10)]).not.toContain(ESTIMATE_COLOR);
  });

  it.each([
    ['Max (20x)', 'Max (20x)'],
    ['', null],
    [false, null],
    [0, null],
    [null, null],
    [7, '7'],
  ])('planText(%s)', (plan, want) => {
    expect(planText(plan)).toBe(want);
  });

  it('bars share the largest entry, with a divisor of at least 1', () => {
    expect(shareOf([{ name: 'a', tokens: 50 }, { name: 'b', tokens: 200 }])(50)).toBe(0.25);
    expect(shareOf([{ name: 'a', tokens: 0 }])(0)).toBe(0);
  });

  it('snapshotTime is "—" for an empty or unparsable time', () => {
    expect(snapshotTime('')).toBe('—');
    expect(snapshotTime('yesterday')).toBe('—');
    expect(snapshotTime(undefined)).toBe('—');
    expect(snapshotTime('2026-06-09T10:05:00Z')).toMatch(/\d{2}.\d{2}/);
  });
});
