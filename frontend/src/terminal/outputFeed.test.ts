import { describe, expect, it } from 'vitest';
import { FEED_MAX, FEED_MIN, FEED_PER_FRAME, FEED_PIECE, FEED_START, OutputFeed, type FeedClock, type FeedTarget } from './outputFeed';

// A clock whose frames and timers run only when the test says so.
function manualClock() {
  let t = 0;
  let frames: (() => void)[] = [];
  let timers: (() => void)[] = [];
  const clock: FeedClock = {
    now: () => t,
    frame: (run) => {
      frames.push(run);
      return () => (frames = frames.filter((f) => f !== run));
    },
    later: (run) => {
      timers.push(run);
      return () => (timers = timers.filter((f) => f !== run));
    },
  };
  return {
    clock,
    // Advances the time and runs the pending frame.
    frame(ms = 16) {
      t += ms;
      const run = frames.shift();
      run?.();
      return run !== undefined;
    },
    timer() {
      const run = timers.shift();
      run?.();
    },
    pending: () => frames.length + timers.length,
  };
}

// A terminal that records what it was handed and parses only when told.
function terminal() {
  const writes: string[] = [];
  let unparsed: (() => void)[] = [];
  const target: FeedTarget = {
    write(text, parsed) {
      writes.push(text);
      unparsed.push(parsed);
    },
  };
  return {
    target,
    writes,
    text: () => writes.join(''),
    parseAll() {
      for (const p of unparsed) p();
      unparsed = [];
    },
  };
}

const chunk = (tag: string, n = 8 * 1024) => tag.repeat(n);

describe('output feed', () => {
  it('passes a quiet pane straight through and queues only behind unparsed output', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const t = terminal();
    feed.push(t.target, 'prompt$ ');
    expect(t.writes).toEqual(['prompt$ ']);
    expect(c.pending()).toBe(0);
    // still parsing: the next output waits for the frame
    feed.push(t.target, 'a');
    feed.push(t.target, 'b');
    expect(t.writes).toEqual(['prompt$ ']);
    c.frame();
    expect(t.writes).toEqual(['prompt$ ', 'ab']);
    t.parseAll();
    expect(c.pending()).toBe(0);
    feed.push(t.target, 'c');
    expect(t.writes.at(-1)).toBe('c');
  });

  it('keeps each pane in order and lets a quiet pane through while others stream', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const streams = Array.from({ length: 8 }, () => terminal());
    const quiet = terminal();
    const sent = new Map(streams.map((s) => [s, ''] as [ReturnType<typeof terminal>, string]));
    for (let i = 0; i < 200; i++)
      for (const s of streams) {
        const data = `${i},`.repeat(1000);
        sent.set(s, sent.get(s)! + data);
        feed.push(s.target, data);
      }
    // Each stream's first chunk went straight through; after that a frame feeds only a few of
    // them, and every one gets its turn.
    const given = () => streams.map((s) => s.writes.length);
    const before = given();
    c.frame();
    expect(given().filter((n, i) => n > before[i]!).length).toBe(FEED_PER_FRAME);
    for (let f = 1; f < streams.length / FEED_PER_FRAME; f++) {
      for (const s of streams) s.parseAll();
      c.frame();
    }
    expect(given().every((n, i) => n > before[i]!)).toBe(true);
    // the streams are still behind when the key's echo arrives
    for (const s of streams) expect(s.text().length).toBeLessThan(sent.get(s)!.length);
    feed.push(quiet.target, 'q');
    expect(quiet.writes).toEqual(['q']);
    // everything arrives, in order, once the terminals keep parsing
    for (let i = 0; i < 1000 && c.pending() > 0; i++) {
      for (const s of streams) s.parseAll();
      c.frame();
    }
    for (const s of streams) expect(s.text()).toBe(sent.get(s));
    // no single write is larger than a piece, unless one chunk is
    for (const s of streams) for (const w of s.writes) expect(w.length).toBeLessThanOrEqual(FEED_PIECE);
  });

  it('never cuts a chunk, however large', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const t = terminal();
    feed.push(t.target, 'x');
    const big = chunk('é', FEED_MAX);
    feed.push(t.target, big);
    c.frame();
    expect(t.writes).toEqual(['x', big]);
  });

  it.each([
    ['fast frames grow the budget', 10, (b: number) => b > FEED_START],
    ['slow frames shrink it', 80, (b: number) => b < FEED_START],
  ])('%s', (_name, gap, check) => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const t = terminal();
    feed.push(t.target, 'x');
    for (let i = 0; i < 400; i++) feed.push(t.target, chunk('y'));
    for (let i = 0; i < 5; i++) {
      t.parseAll();
      c.frame(gap);
    }
    expect(check(feed.frameBudget)).toBe(true);
    expect(feed.frameBudget).toBeGreaterThanOrEqual(FEED_MIN);
    expect(feed.frameBudget).toBeLessThanOrEqual(FEED_MAX);
  });

  it('moves on without frames (hidden window) and forgets a dropped pane', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const t = terminal();
    const gone = terminal();
    feed.push(t.target, 'a');
    feed.push(t.target, 'b');
    feed.push(gone.target, '1');
    feed.push(gone.target, '2');
    feed.drop(gone.target);
    c.timer();
    expect(t.writes).toEqual(['a', 'b']);
    expect(gone.writes).toEqual(['1']);
  });
});
