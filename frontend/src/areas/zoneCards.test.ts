import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { addCustomCard, ageText, areaRecords, cardCount, cardList, customCardsKey, DEFAULT_AREA_CARDS, frictionOf, readCustomCards, removeCustomCard } from './zoneCards';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const n = (type: string, domain: string, msAgo: number, title = type) => ({ node_type: type, domain, created_at: ago(msAgo), title });
const H = 3_600_000;

describe('area cards', () => {
  it('a custom "Weekly count" counts the area nodes of the last 7 days; removing the second leaves the first', () => {
    const s = memoryStore();
    addCustomCard('s', 'earn', 'count', 'Weekly count', s);
    addCustomCard('s', 'earn', 'list', 'Second', s);
    expect(addCustomCard('s', 'earn', 'list', '   ', s)).toBeNull();
    const [count] = readCustomCards('s', 'earn', s);
    expect(count).toEqual({ kind: 'count', title: 'Weekly count', cluster: 'earn', days: 7 });
    const nodes = [n('x', 'revenue', 2 * H), n('x', 'pricing', 6 * 24 * H), n('x', 'revenue', 8 * 24 * H), n('x', 'code', H)];
    expect(cardCount(nodes, count!, NOW)).toBe(2);
    expect(removeCustomCard('s', 'earn', 1, s)).toEqual([count]);
    expect(readCustomCards('s', 'earn', memoryStore({ [customCardsKey('s', 'earn')]: '{' }))).toEqual([]);
  });

  it('lists match every set field, newest first, cut to the limit', () => {
    const nodes = Array.from({ length: 7 }, (_, i) => n('issue', 'billing', i * H, `i${i}`));
    const [recent] = DEFAULT_AREA_CARDS.run!;
    expect(cardList([...nodes, n('change', 'ops', 0)], recent!).map((x) => x.title)).toEqual(['i0', 'i1', 'i2', 'i3', 'i4']);
    expect(DEFAULT_AREA_CARDS.lab).toEqual([]);
  });

  it.each([
    [30_000, '1m'],
    [59 * 60_000, '59m'],
    [3 * H, '3h'],
    [50 * H, '2d'],
    [-H, '1m'],
  ])('age of a node %i ms old reads %s', (ms, text) => {
    expect(ageText({ created_at: ago(ms) }, NOW)).toBe(text);
  });

  it('records: the area nodes only, at most 40', () => {
    const nodes = Array.from({ length: 45 }, (_, i) => n('issue', '', i * 1000));
    expect(areaRecords([...nodes, n('change', '', 0)], 'run')).toHaveLength(40);
  });

  it('friction adds tool errors and blocks of the startup', () => {
    const pulse = { startups: [{ startup_id: 'o', tool_errors_week: 9, blocks_week: 9 }, { startup_id: 's', tool_errors_week: 2, blocks_week: 3 }] };
    expect(frictionOf(pulse, 's')).toBe(5);
    expect(frictionOf(pulse, 'none')).toBeNull();
    expect(frictionOf(null, 's')).toBeNull();
  });
});
