import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { checklistKey } from '../areas/zoneStore';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { BusinessMap, mapAge, newestByArea, progressPercent } from './BusinessMap';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const at = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

afterEach(cleanup);

describe('business map', () => {
  it.each([
    [0, '1m'],
    [-30, '1m'],
    [59, '1m'],
    [3599, '59m'],
    [3600, '1h'],
    [86_399, '23h'],
    [86_400, '1d'],
    [10 * 86_400, '10d'],
  ])('a newest record %i s old reads %s', (seconds, text) => {
    expect(mapAge(NOW - seconds * 1000, NOW)).toBe(text);
  });

  it.each([
    [{ done: 0, total: 0 }, 0],
    [{ done: 1, total: 3 }, 33],
    [{ done: 2, total: 3 }, 67],
    [{ done: 4, total: 4 }, 100],
  ])('progress %j is %i%%', (p, pct) => {
    expect(progressPercent(p)).toBe(pct);
  });

  it('takes each area’s newest created_at, skipping unreadable times', () => {
    const m = newestByArea([
      { node_type: 'change', created_at: at(7200) },
      { node_type: 'change', created_at: at(60) },
      { node_type: 'change', created_at: 'soon' },
      { node_type: 'metric', created_at: 'never' },
      { node_type: 'policy', created_at: at(1) },
    ]);
    expect(m.get('lab')).toBe(NOW - 60_000);
    expect(m.has('earn')).toBe(false);
    expect(m.has('steer')).toBe(false);
  });

  it('shows ages, essentials and setup-needed per card in both languages and hands the key on', () => {
    const store = memoryStore({ [checklistKey('s')]: JSON.stringify({ 'earn-payment': { c: true, t: 1 }, 'lab-x': { c: true, t: 1 }, 'build-release': { c: true, t: 1 } }) });
    const onZone = vi.fn();
    const nodes = [{ node_type: 'change', created_at: at(120) }, { node_type: 'issue', domain: 'ci', created_at: at(3 * 86_400) }];
    const { rerender } = render(
      <TextProvider>
        <BusinessMap startupId="s" nodes={nodes} now={NOW} onZone={onZone} store={store} />
      </TextProvider>,
    );
    const card = (area: string) => document.querySelector<HTMLElement>(`[data-area="${area}"]`)!;
    const cards = [...document.querySelectorAll<HTMLElement>('.bmap-card')].map((c) => c.dataset.area);
    expect(cards).toEqual(['build', 'lab', 'run', 'reach', 'sell', 'earn', 'guard', 'steer']);
    expect(within(card('lab')).getByText('Lab → Terminal')).toBeTruthy();
    expect(within(card('lab')).getByTestId('map-age').textContent).toBe('2m ago');
    expect(within(card('run')).getByTestId('map-age').textContent).toBe('3d ago');
    expect(within(card('earn')).getByTestId('map-age').textContent).toBe('—');
    expect(within(card('earn')).getByText('Essential 1/4 — setup needed')).toBeTruthy();
    expect(within(card('earn')).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    expect(within(card('build')).getByText('Essential 1/1')).toBeTruthy();
    fireEvent.click(card('run'));
    expect(onZone).toHaveBeenCalledWith('run');

    localStorage.setItem('veskel.lang', 'ko');
    rerender(
      <TextProvider key="ko">
        <BusinessMap startupId="s" nodes={nodes} now={NOW} onZone={onZone} store={store} />
      </TextProvider>,
    );
    expect(within(card('earn')).getByText('필수 1/4 — 셋업 필요')).toBeTruthy();
    expect(within(card('lab')).getByTestId('map-age').textContent).toBe('2m 전');
    localStorage.removeItem('veskel.lang');
    expect(screen.getAllByRole('button')).toHaveLength(8);
  });
});
