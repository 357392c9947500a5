import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RememberWindow, undoLabel, type WindowTimers } from './rememberWindow';

const fakeTimers = (): WindowTimers => ({
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
});

describe('undo window', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const make = () => {
    const writes: string[] = [];
    const labels: string[] = [];
    const w = new RememberWindow<string>(
      (s) => writes.push(s),
      (st) => {
        const l = undoLabel(st.remainingMs);
        labels.push(st.staged === null ? '-' : l.key === 'undo' ? `${l.seconds}s` : 'now');
      },
      fakeTimers(),
    );
    return { w, writes, labels };
  };

  it('writes once when the window ends, counting down whole seconds rounded up every 250 ms', () => {
    const { w, writes, labels } = make();
    expect(w.stage('snap')).toBe(true);
    vi.advanceTimersByTime(4999);
    expect(writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(writes).toEqual(['snap']);
    vi.advanceTimersByTime(20_000);
    expect(writes).toEqual(['snap']);
    // 5s at staging; each 250 ms tick re-reads the remaining time (4750 ms still shows 5s).
    expect(labels.slice(0, 6)).toEqual(['5s', '5s', '5s', '5s', '4s', '4s']);
    expect(labels.filter((l) => l === '1s')).toHaveLength(4);
    expect(labels[labels.length - 1]).toBe('-');
  });

  it('writes nothing after Cancel, and can be staged again', () => {
    const { w, writes } = make();
    w.stage('first');
    vi.advanceTimersByTime(3000);
    expect(w.cancel()).toBe(true);
    vi.advanceTimersByTime(10_000);
    expect(writes).toEqual([]);
    expect(w.cancel()).toBe(false);
    w.stage('second');
    vi.advanceTimersByTime(5000);
    expect(writes).toEqual(['second']);
  });

  it('Remember now writes at once, and the timer does not write it a second time', () => {
    const { w, writes } = make();
    w.stage('snap');
    vi.advanceTimersByTime(1000);
    w.now();
    w.now();
    vi.advanceTimersByTime(10_000);
    expect(writes).toEqual(['snap']);
  });

  it('refuses a second snapshot while one waits, and keeps the first', () => {
    const { w, writes } = make();
    w.stage('first');
    expect(w.stage('second')).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(writes).toEqual(['first']);
  });

  it('a disposed window never writes', () => {
    const { w, writes } = make();
    w.stage('snap');
    w.dispose();
    vi.advanceTimersByTime(10_000);
    expect(writes).toEqual([]);
  });

  it.each([
    [5000, 'undo', 5],
    [4001, 'undo', 5],
    [4000, 'undo', 4],
    [1, 'undo', 1],
    [0, 'now', 0],
    [-5, 'now', 0],
  ])('label at %i ms', (ms, key, seconds) => {
    expect(undoLabel(ms)).toEqual({ key, seconds });
  });
});
