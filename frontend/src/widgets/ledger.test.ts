import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { isMoney, makeTrade, moneyDataKey, moneyMonth, parseAmount, profitOf, readList, tradeStats, usd, won, type MoneyEntry, type Trade } from './ledger';

const at = (y: number, m: number, d: number) => new Date(y, m - 1, d, 12).getTime();
const spend = (amount: number, cat: string, ts: number): MoneyEntry => ({ id: `m-${ts}-${amount}`, amount, cat, memo: '', ts });
const trade = (side: 'long' | 'short', entry: number, exit: number, qty: number): Trade => ({ id: 't', ticker: 'X', side, entry, exit, qty, ts: 0, note: '' });

describe('Money Out', () => {
  it.each([
    ['12,500', 12500],
    [' 1 200.6 ', 1201],
    ['0', null],
    ['-5', null],
    ['abc', null],
    ['', null],
  ])('reads the amount %j as %j', (text, amount) => {
    expect(parseAmount(text)).toBe(amount);
  });

  it('counts only this month: an entry from last month is kept but not summed', () => {
    const now = at(2026, 3, 15);
    const all = [spend(12500, 'food', at(2026, 3, 2)), spend(3000, 'food', at(2026, 3, 10)), spend(40000, 'home', at(2026, 3, 1)), spend(99999, 'subs', at(2026, 2, 27))];
    const m = moneyMonth(all, now);
    expect(m.entries).toHaveLength(3);
    expect(m.total).toBe(55500);
    expect(m.breakdown).toEqual([{ cat: 'home', sum: 40000 }, { cat: 'food', sum: 15500 }]);
    expect(m.average).toBe(18500);
    expect(won(m.total)).toBe('₩55,500');
    expect(moneyMonth([], now).average).toBe(0);
  });

  it('drops stored entries of the wrong shape; an unreadable value reads as empty', () => {
    const good = spend(1, 'food', 1);
    const store = memoryStore({ [moneyDataKey('s.earn.w')]: JSON.stringify([good, { ...good, amount: '1' }, null]) });
    expect(readList(store, moneyDataKey('s.earn.w'), isMoney)).toEqual([good]);
    expect(readList(memoryStore({ k: '{' }), 'k', isMoney)).toEqual([]);
  });
});

describe('Trading Journal', () => {
  it.each([
    ['a short trade that fell', trade('short', 100, 90, 2), 20, '+$20'],
    ['a long trade that fell', trade('long', 100, 90, 2), -20, '−$20'],
    ['a long trade that rose', trade('long', 10, 1010.4, 3), 3001.2, '+$3,001'],
  ])('profit of %s', (_, t, profit, text) => {
    expect(profitOf(t)).toBeCloseTo(profit);
    expect(usd(profitOf(t))).toBe(text);
  });

  it('one win and two losses is a 33 % win rate', () => {
    const s = tradeStats([trade('long', 1, 2, 10), trade('long', 2, 1, 5), trade('short', 1, 2, 1)]);
    expect(s).toEqual({ total: 4, count: 3, winRate: 33, avgWin: 10, avgLoss: -3 });
    expect(tradeStats([])).toEqual({ total: 0, count: 0, winRate: 0, avgWin: 0, avgLoss: 0 });
  });

  it.each([
    ['a blank ticker', { ticker: ' ', entry: '1', exit: '2', qty: '1' }],
    ['a missing price', { ticker: 'a', entry: '', exit: '2', qty: '1' }],
    ['a zero quantity', { ticker: 'a', entry: '1', exit: '2', qty: '0' }],
  ])('stores no trade with %s', (_, f) => {
    expect(makeTrade({ side: 'long', note: '', ...f }, 1)).toBeNull();
  });

  it('trims and upper-cases the ticker and reads grouped numbers', () => {
    expect(makeTrade({ ticker: ' aapl ', side: 'short', entry: '1,000', exit: '990', qty: '2', note: ' why ' }, 5)).toMatchObject({ ticker: 'AAPL', side: 'short', entry: 1000, exit: 990, qty: 2, ts: 5, note: 'why' });
  });
});
