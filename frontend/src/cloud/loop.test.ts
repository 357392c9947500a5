import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startSyncLoop, SYNC_EVENT } from './loop';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// A run that stays open until the test ends it.
function runs() {
  const started: number[] = [];
  const pending: Array<() => void> = [];
  const run = () => {
    started.push(Date.now());
    return new Promise<void>((resolve) => pending.push(resolve));
  };
  const finish = async () => {
    pending.shift()?.();
    await vi.advanceTimersByTimeAsync(0);
  };
  return { run, started, finish };
}

describe('the sync loop', () => {
  it('runs at once and every 5 s, skipping ticks while a run is going', async () => {
    const t0 = Date.now();
    const r = runs();
    const stop = startSyncLoop(r.run, new EventTarget());
    expect(r.started).toEqual([t0]);
    await vi.advanceTimersByTimeAsync(5000); // the first run is still going: skipped
    expect(r.started).toHaveLength(1);
    await r.finish();
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.started).toEqual([t0, t0 + 10000]);
    await r.finish();
    stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(r.started).toHaveLength(2);
  });

  it('runs 300 ms after the last "veskel:sync" of a burst, and not after it stopped', async () => {
    const target = new EventTarget();
    const r = runs();
    const t0 = Date.now();
    const stop = startSyncLoop(r.run, target);
    await r.finish();
    for (let i = 0; i < 3; i += 1) {
      target.dispatchEvent(new Event(SYNC_EVENT));
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(r.started).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(r.started).toEqual([t0, t0 + 700]);
    await r.finish();
    target.dispatchEvent(new Event(SYNC_EVENT));
    stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(r.started).toHaveLength(2);
  });

  it('keeps going after a run that throws or rejects', async () => {
    let n = 0;
    const stop = startSyncLoop(() => {
      n += 1;
      if (n === 1) throw new Error('sync threw');
      return Promise.reject(new Error('sync rejected'));
    }, new EventTarget());
    await vi.advanceTimersByTimeAsync(10000);
    expect(n).toBe(3);
    stop();
  });
});
