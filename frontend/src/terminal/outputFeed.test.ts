import { describe, expect, it } from 'vitest';
import { BACKGROUND_MAX_MS, BACKGROUND_MS, DRAWS_PER_TURN, ECHO_HOLD_MS, FEED_MAX, FEED_MIN, FEED_PER_FRAME, FEED_PIECE, FEED_START, LONG_TURN_MS, OutputFeed, SHORT_TURN_MS, TRICKLE_PIECE, TURN_BYTES, TYPING_BACKGROUND_MAX_MS, TYPING_BACKGROUND_MS, TYPING_MS, type FeedClock, type FeedTarget } from './outputFeed';
import { timeline } from '../testing/timeline';

// A clock whose frames and timers run only when the test says so, and timers the feed sleeps
// on (no frame asked for) when their time has come.
function manualClock() {
  let t = 0;
  let frames: (() => void)[] = [];
  let timers: (() => void)[] = [];
  let sleeps: { at: number; run: () => void }[] = [];
  const clock: FeedClock = {
    now: () => t,
    frame: (run) => {
      frames.push(run);
      return () => (frames = frames.filter((f) => f !== run));
    },
    later: (run, ms) => {
      timers.push(run);
      const sleep = { at: t + ms, run };
      if (frames.length === 0) sleeps.push(sleep);
      return () => {
        timers = timers.filter((f) => f !== run);
        sleeps = sleeps.filter((s) => s !== sleep);
      };
    },
  };
  return {
    clock,
    // Advances the time, running the sleeps that come due on the way, and runs the pending frame.
    frame(ms = 16) {
      const end = t + ms;
      for (;;) {
        const next = sleeps.filter((s) => s.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!next) break;
        sleeps = sleeps.filter((s) => s !== next);
        timers = timers.filter((f) => f !== next.run);
        t = Math.max(t, next.at);
        next.run();
      }
      t = end;
      const run = frames.shift();
      run?.();
      return run !== undefined;
    },
    timer(ms = 0) {
      t += ms;
      const run = timers.shift();
      run?.();
    },
    pending: () => frames.length + timers.length,
  };
}

// A terminal that records what it was handed and parses only when told; `background` as the
// feed asks it (absent: the terminal says nothing about focus).
function terminal(background?: () => boolean) {
  const writes: string[] = [];
  let unparsed: (() => void)[] = [];
  const target: FeedTarget = {
    write(text, parsed) {
      writes.push(text);
      unparsed.push(parsed);
    },
  };
  if (background) target.background = background;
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

  it('hands background terminals output at most every BACKGROUND_MS, in order, and the typed one at once', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    let typedIn = 0; // index of the terminal the user types into
    const panes = Array.from({ length: 4 }, (_, i) => terminal(() => i !== typedIn));
    const sent = panes.map(() => '');
    const handOvers = panes.map(() => [] as number[]);
    const seen = panes.map(() => 0);
    const note = () =>
      panes.forEach((p, i) => {
        if (p.writes.length > seen[i]!) handOvers[i]!.push(c.clock.now());
        seen[i] = p.writes.length;
      });
    const step = () => {
      c.frame(16);
      note();
      for (const p of panes) p.parseAll();
    };
    for (let f = 0; f < 60; f++) {
      panes.forEach((p, i) => {
        const data = `${i}:${f},`;
        sent[i] += data;
        feed.push(p.target, data);
      });
      note();
      if (f === 30) typedIn = 2; // focus moves on; the other terminal's output follows it
      step();
    }
    for (let i = 0; i < 100 && c.pending() > 0; i++) step();
    // nothing lost, nothing reordered
    panes.forEach((p, i) => expect(p.text()).toBe(sent[i]));
    const minGap = (xs: number[]) => Math.min(...xs.slice(1).map((x, k) => x - xs[k]!));
    // pane 1 is always in the background, pane 0 once the focus has moved
    expect(minGap(handOvers[1]!)).toBeGreaterThanOrEqual(BACKGROUND_MS);
    expect(minGap(handOvers[0]!.filter((t) => t > 31 * 16))).toBeGreaterThanOrEqual(BACKGROUND_MS);
    // the typed-into terminal got each frame's output as it came
    expect(handOvers[0]!.filter((t) => t <= 30 * 16).length).toBeGreaterThanOrEqual(30);
  });

  it('passes a background terminal straight through when it was quiet long enough', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const t = terminal(() => true);
    feed.push(t.target, 'a');
    t.parseAll();
    feed.push(t.target, 'b'); // too soon: waits for a frame past the rest
    expect(t.writes).toEqual(['a']);
    c.frame(BACKGROUND_MS / 2);
    expect(t.writes).toEqual(['a']);
    c.frame(BACKGROUND_MS);
    expect(t.writes).toEqual(['a', 'b']);
  });

  // A background terminal streaming while frames come `frameMs` apart for `ms` (a function: the
  // frame's length given whether the frame before handed output over, so has a redraw in it);
  // answers the times it was handed output.
  function stream(c: ReturnType<typeof manualClock>, feed: OutputFeed, t: ReturnType<typeof terminal>, frameMs: number | ((redraw: boolean) => number), ms: number, sent: string[], onFrame = (_at: number) => {}) {
    const at: number[] = [];
    const length = typeof frameMs === 'number' ? () => frameMs : frameMs;
    let redraw = false;
    for (let spent = 0; spent < ms; ) {
      let before = t.writes.length;
      for (const part of ['a', 'b']) {
        const data = `${sent.length}${part},`;
        sent.push(data);
        feed.push(t.target, data);
      }
      onFrame(c.clock.now());
      redraw ||= t.writes.length > before; // passed straight through: drawn in the coming frame
      if (t.writes.length > before) at.push(c.clock.now());
      const step = length(redraw);
      spent += step;
      before = t.writes.length;
      c.frame(step);
      redraw = t.writes.length > before;
      if (redraw) at.push(c.clock.now());
      t.parseAll();
    }
    return at;
  }
  const gaps = (xs: number[]) => xs.slice(1).map((x, k) => x - xs[k]!);

  it('stretches the background interval while frames come late, within bounds, and brings it back when they are quick', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const bg = terminal(() => true);
    const sent: string[] = [];
    expect(feed.backgroundMs).toBe(BACKGROUND_MS);
    // a web view that draws slowly: frames 80 ms apart
    const slow = stream(c, feed, bg, 80, 20_000, sent);
    expect(feed.backgroundMs).toBe(BACKGROUND_MAX_MS);
    expect(Math.min(...gaps(slow.slice(-5)))).toBeGreaterThanOrEqual(BACKGROUND_MAX_MS);
    // frames on time again
    stream(c, feed, bg, 16, 20_000, sent);
    expect(feed.backgroundMs).toBe(BACKGROUND_MS);
    for (let i = 0; i < 20 && c.pending() > 0; i++) (c.frame(16), bg.parseAll());
    expect(bg.text()).toBe(sent.join(''));
  });

  it('brings a stretched interval back while nothing waits, so the first keys after a busy start meet the base interval', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const bg = terminal(() => true);
    const sent: string[] = [];
    stream(c, feed, bg, 80, 20_000, sent);
    expect(feed.backgroundMs).toBe(BACKGROUND_MAX_MS);
    for (let i = 0; i < 100 && c.pending() > 0; i++) (c.frame(100), bg.parseAll());
    expect(c.pending()).toBe(0);
    c.frame(3000); // quiet: no frames asked for
    feed.push(bg.target, 'prompt');
    expect(feed.backgroundMs).toBe(BACKGROUND_MS);
    for (let i = 0; i < 20 && c.pending() > 0; i++) (c.frame(16), bg.parseAll());
    expect(bg.text()).toBe(sent.join('') + 'prompt');
  });

  it('holds background output after a key until the typed terminal has drawn, or ECHO_HOLD_MS at most', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const typed = terminal(() => false);
    const bg = terminal(() => true);
    feed.keyTyped();
    feed.push(bg.target, 'other'); // quiet until now, yet it waits for the echo
    feed.push(typed.target, 'x'); // the echo goes straight through
    expect(typed.writes).toEqual(['x']);
    expect(bg.writes).toEqual([]);
    c.frame(16);
    expect(bg.writes).toEqual([]);
    typed.parseAll();
    feed.rendered(); // the echo is on screen: the others go on
    c.frame(16);
    expect(bg.writes).toEqual(['other']);
    bg.parseAll();
    // a render before the echo was written ends nothing; the hold runs out on its own
    c.frame(TYPING_BACKGROUND_MS);
    feed.keyTyped();
    feed.rendered();
    feed.push(bg.target, 'more');
    c.frame(16);
    expect(bg.writes).toEqual(['other']);
    c.frame(ECHO_HOLD_MS);
    expect(bg.writes).toEqual(['other', 'more']);
  });

  it('hands background terminals output at most every TYPING_BACKGROUND_MS while keys come, and more often after', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const bg = terminal(() => true);
    const sent: string[] = [];
    let nextKey = 0;
    const typing = stream(c, feed, bg, 16, 3000, sent, (at) => {
      if (at >= nextKey) {
        feed.keyTyped();
        nextKey = at + 50;
      }
    });
    expect(Math.min(...gaps(typing))).toBeGreaterThanOrEqual(TYPING_BACKGROUND_MS);
    stream(c, feed, bg, 16, TYPING_MS, sent); // the last key fades
    const after = stream(c, feed, bg, 16, 2000, sent);
    expect(Math.max(...gaps(after))).toBeLessThan(TYPING_BACKGROUND_MS);
    for (let i = 0; i < 20 && c.pending() > 0; i++) (c.frame(16), bg.parseAll());
    expect(bg.text()).toBe(sent.join(''));
  });

  // Eight background terminals streaming while a key comes every 50 ms and its echo is drawn
  // a frame (`frameMs`) later. Answers, per frame, the terminals handed output, whether the feed
  // asked for a frame while only resting output waited, and the background interval at the end.
  function typingOverStream(frameMs = 16) {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const typed = terminal(() => false);
    const panes = Array.from({ length: 8 }, () => terminal(() => true));
    const sent = panes.map(() => '');
    const turns: number[][] = [];
    let idleFrames = 0;
    let key = 0;
    let echo = false;
    let afterTurn = false;
    for (let f = 0; f < 300; f++) {
      const now = c.clock.now();
      panes.forEach((p, i) => {
        const data = `${i}:${f},`;
        sent[i] += data;
        feed.push(p.target, data);
      });
      if (now >= key) {
        feed.keyTyped();
        feed.push(typed.target, 'k'); // the echo
        key = now + 50;
        echo = true;
      }
      const seen = panes.map((p) => p.writes.length);
      const ran = c.frame(frameMs);
      if (echo) {
        typed.parseAll();
        feed.rendered(); // the frame drew the echo
        echo = false;
      }
      const handed = panes.flatMap((p, i) => (p.writes.length > seen[i]! ? [i] : []));
      // the frame after a turn draws it (and times it); any other frame before the next key
      // is one its echo would wait behind (from the third frame: the first keys start it)
      if (handed.length > 0) turns.push(handed);
      else if (ran && !afterTurn && f > 2 && c.clock.now() < key - 16) idleFrames += 1;
      afterTurn = handed.length > 0;
      panes.forEach((p) => p.parseAll());
    }
    const backgroundMs = feed.backgroundMs;
    for (let i = 0; i < 200 && c.pending() > 0; i++) (c.frame(16), panes.forEach((p) => p.parseAll()));
    panes.forEach((p, i) => expect(p.text()).toBe(sent[i]));
    return { turns, idleFrames, backgroundMs };
  }

  it('while keys come, hands the background its output together once the echo is drawn, and asks for no frames between turns', () => {
    const { turns, idleFrames } = typingOverStream();
    // every turn serves all eight, so their redraws share one frame
    expect(turns.length).toBeGreaterThan(5);
    for (const t of turns) expect(t).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    // a turn at most every TYPING_BACKGROUND_MS: 16 ms frames, 300 of them
    expect(turns.length).toBeLessThanOrEqual(Math.ceil((300 * 16) / TYPING_BACKGROUND_MS) + 1);
    expect(idleFrames).toBe(0);
  });

  it('hands a turn taken together at most TURN_BYTES, and the rest of the background with the next echo', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const typed = terminal(() => false);
    const panes = Array.from({ length: 8 }, () => terminal(() => true));
    const piece = Math.ceil(TURN_BYTES / 3); // three panes' worth fill a turn
    feed.keyTyped();
    panes.forEach((p, i) => feed.push(p.target, chunk(String(i), piece)));
    feed.push(typed.target, 'k');
    c.frame(16);
    typed.parseAll();
    feed.rendered();
    const first = panes.filter((p) => p.writes.length > 0).length;
    expect(first).toBeGreaterThanOrEqual(1);
    expect(first * piece).toBeLessThanOrEqual(TURN_BYTES);
    panes.forEach((p) => p.parseAll());
    // the next key's echo takes the next ones
    c.frame(50);
    feed.keyTyped();
    feed.push(typed.target, 'k');
    c.frame(16);
    typed.parseAll();
    feed.rendered();
    const second = panes.filter((p) => p.writes.length > 0).length;
    expect(second).toBeGreaterThan(first);
    for (let i = 0; i < 400 && c.pending() > 0; i++) (c.frame(16), panes.forEach((p) => p.parseAll()));
    panes.forEach((p, i) => expect(p.text()).toBe(chunk(String(i), piece)));
  });

  it('still stretches the interval while keys come on a page whose frames come late, and takes the turns together there too', () => {
    const { turns, backgroundMs } = typingOverStream(80);
    expect(backgroundMs).toBeGreaterThan(BACKGROUND_MS);
    // the turns come further apart, each with all eight: one terminal a frame would leave a
    // frame to come at most keys
    expect(turns.length).toBeGreaterThan(3);
    for (const t of turns) expect(t).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(turns.length).toBeLessThan((300 * 80) / TYPING_BACKGROUND_MS);
  });

  it('lets go of what a flooded pane was handed while its backlog never drains', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const t = terminal(() => true);
    let pushed = 0;
    let most = 0;
    // 40 chunks of 8 KB a frame: more than a frame's budget, so the backlog never empties
    for (let f = 0; f < 100; f++) {
      for (let i = 0; i < 40; i++, pushed++) feed.push(t.target, chunk(String(pushed % 10)));
      c.frame(16);
      t.parseAll();
      const handed = t.text().length;
      most = Math.max(most, feed.held(t.target) - (pushed * 8 * 1024 - handed));
    }
    // what it still holds beyond the waiting backlog stays within a few frames' worth
    expect(most).toBeLessThanOrEqual(128 * 8 * 1024);
    for (let i = 0; i < 10_000 && c.pending() > 0; i++) (c.frame(16), t.parseAll());
    expect(t.text().length).toBe(pushed * 8 * 1024);
    expect(feed.held(t.target)).toBe(0);
  });

  it('grows the budget only on frames that used it, so a rested pane is never handed a backlog grown over idle frames', () => {
    const c = manualClock();
    const feed = new OutputFeed(c.clock);
    const bg = terminal(() => true);
    const sent: string[] = [];
    // 8 KB a frame, frames on time: the pane rests between turns and each turn is small
    for (let f = 0; f < 200; f++) {
      const data = chunk(String(f % 10));
      sent.push(data);
      feed.push(bg.target, data);
      c.frame(16);
      bg.parseAll();
    }
    expect(feed.frameBudget).toBe(FEED_START);
    expect(Math.max(...bg.writes.map((w) => w.length))).toBeLessThanOrEqual(FEED_PIECE);
    for (let i = 0; i < 20 && c.pending() > 0; i++) (c.frame(16), bg.parseAll());
    expect(bg.text()).toBe(sent.join(''));
  });
});

// A clock for the trickled path: timers run in time order as the test moves time on, frames
// and low-priority tasks only when it runs them.
function taskClock() {
  const timers = timeline();
  let frames: (() => void)[] = [];
  let tasks: (() => void)[] = [];
  const clock: FeedClock = {
    now: timers.now,
    frame: (run) => {
      frames.push(run);
      return () => (frames = frames.filter((f) => f !== run));
    },
    later: timers.later,
    soon: (run) => {
      tasks.push(run);
    },
  };
  return {
    clock,
    advance: timers.advance,
    stall: timers.stall,
    frame() {
      const run = frames;
      frames = [];
      for (const f of run) f();
    },
    // runs the low-priority tasks queued now; answers how many
    tasks() {
      const run = tasks;
      tasks = [];
      for (const task of run) task();
      return run.length;
    },
  };
}

// A terminal whose redraws can be held: records each hold, let-go and draw.
function holdingTerminal(background: () => boolean) {
  const t = terminal(background);
  const calls: string[] = [];
  // something to draw: output handed over since the last draw
  let drawnUpTo = 0;
  t.target.draws = () => ({
    hold: (held) => calls.push(held ? 'hold' : 'let go'),
    draw: () => {
      calls.push('draw');
      drawnUpTo = t.writes.length;
    },
    pending: () => t.writes.length > drawnUpTo,
  });
  return { ...t, calls };
}

// A key typed into `typed`, its echo parsed and drawn.
function echoOf(feed: OutputFeed, typed: ReturnType<typeof terminal>) {
  return () => {
    feed.keyTyped();
    feed.push(typed.target, 'k');
    typed.parseAll();
    feed.rendered();
  };
}

describe('output feed, a background that holds its redraws while keys come', () => {
  it('hands it a piece at a time in low-priority tasks, one piece parsing in the page, in turn and in order, never cutting a character', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const a = holdingTerminal(() => true);
    const b = holdingTerminal(() => true);
    feed.keyTyped();
    // a surrogate pair across the first piece's end stays whole
    const first = 'x'.repeat(TRICKLE_PIECE - 1) + '😀' + 'y'.repeat(TRICKLE_PIECE);
    feed.push(a.target, first);
    feed.push(a.target, 'tail');
    feed.push(b.target, chunk('b', 100));
    expect(a.writes).toEqual([]); // nothing in the key's own task
    expect(c.tasks()).toBe(1);
    expect(a.writes).toEqual(['x'.repeat(TRICKLE_PIECE - 1)]);
    expect(a.calls).toEqual(['hold']);
    expect(c.tasks()).toBe(0); // the next waits for that piece's parsing
    a.parseAll();
    c.tasks();
    expect(b.writes).toEqual([chunk('b', 100)]); // the one that waited longest
    b.parseAll();
    for (let i = 0; i < 10; i++) (c.tasks(), a.parseAll());
    expect(a.writes.every((w) => w.length <= TRICKLE_PIECE)).toBe(true);
    expect(a.text()).toBe(first + 'tail');
    expect(b.calls).toEqual(['hold']);
  });

  it('draws what it holds when an echo is drawn and its interval has passed, lets go of the one typed into, and of all once keys stop', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const typed = terminal(() => false);
    let bgTyped = false;
    const a = holdingTerminal(() => !bgTyped);
    const b = holdingTerminal(() => true);
    const echo = echoOf(feed, typed);
    echo();
    feed.push(a.target, 'a1');
    feed.push(b.target, 'b1');
    for (let i = 0; i < 3; i++) (c.tasks(), a.parseAll(), b.parseAll());
    expect([a.calls, b.calls]).toEqual([['hold'], ['hold']]);
    c.advance(50);
    echo(); // never drawn since they were held: both draw with this echo
    expect([a.calls, b.calls]).toEqual([['hold', 'draw'], ['hold', 'draw']]);
    c.advance(50);
    echo(); // drawn just before: not due yet
    expect(a.calls).toEqual(['hold', 'draw']);
    feed.push(a.target, 'a1+');
    feed.push(b.target, 'b1+');
    for (let i = 0; i < 3; i++) (c.tasks(), a.parseAll(), b.parseAll());
    c.advance(TYPING_BACKGROUND_MS);
    echo();
    expect([a.calls, b.calls]).toEqual([['hold', 'draw', 'draw'], ['hold', 'draw', 'draw']]);
    c.frame();
    // typed into, it draws at once again and its output goes straight through
    bgTyped = true;
    feed.keyTyped();
    expect(a.calls).toEqual(['hold', 'draw', 'draw', 'let go']);
    feed.push(a.target, 'a2');
    expect(a.writes).toEqual(['a1', 'a1+', 'a2']);
    // keys stop: the rest is let go, and what waits goes out as usual
    feed.push(b.target, 'b2');
    c.advance(TYPING_MS + 10);
    expect(b.calls.at(-1)).toBe('let go');
    c.frame();
    c.tasks();
    expect(b.text()).toBe('b1b1+b2');
  });

  it('redraws at most DRAWS_PER_TURN held terminals a turn, those waiting longest first, each again once due, and none with nothing new', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const typed = terminal(() => false);
    const panes = Array.from({ length: DRAWS_PER_TURN * 3 }, () => holdingTerminal(() => true));
    const quiet = holdingTerminal(() => true); // output once, then nothing
    // each draw as [pane, when]
    const drawn: [number, number][] = [];
    [...panes, quiet].forEach((p, i) => {
      const draws = p.target.draws!()!;
      p.target.draws = () => ({ ...draws, draw: () => (draws.draw(), drawn.push([i, c.clock.now()])) });
    });
    const echo = echoOf(feed, typed);
    echo();
    feed.push(quiet.target, 'q');
    for (let t = 0; t < TYPING_BACKGROUND_MS * 2; t += 50) {
      panes.forEach((p, i) => feed.push(p.target, `p${i}@${t} `));
      for (let k = 0; k <= panes.length; k++) (c.tasks(), [...panes, quiet].forEach((p) => p.parseAll()));
      c.advance(50);
      echo();
    }
    const perTurn = new Map<number, number>();
    for (const [, at] of drawn) perTurn.set(at, (perTurn.get(at) ?? 0) + 1);
    expect(Math.max(...perTurn.values())).toBe(DRAWS_PER_TURN);
    // all due at once: drawn in the order they were held, then again in the order they were drawn
    const order = drawn.map(([i]) => i).filter((i) => i < panes.length);
    expect(order.slice(0, panes.length * 2)).toEqual([...panes.keys(), ...panes.keys()]);
    // none drawn again before its interval has passed, and the quiet one only once
    for (let i = 0; i < panes.length; i++) {
      const times = drawn.filter(([p]) => p === i).map(([, at]) => at);
      for (let k = 1; k < times.length; k++) expect(times[k]! - times[k - 1]!).toBeGreaterThanOrEqual(TYPING_BACKGROUND_MS);
    }
    expect(drawn.filter(([p]) => p === panes.length)).toHaveLength(1);
    // keys stop: every one is let go, drawn or not
    c.advance(TYPING_MS + 10);
    expect([...panes, quiet].every((p) => p.calls.at(-1) === 'let go')).toBe(true);
  });

  it('draws less often while keys come where a turn’s frame keeps the main thread long, and eases back once turns are quick', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const typed = terminal(() => false);
    const panes = Array.from({ length: 4 }, () => holdingTerminal(() => true));
    const echo = echoOf(feed, typed);
    const draws = () => panes.reduce((n, p) => n + p.calls.filter((x) => x === 'draw').length, 0);
    // keys 50 ms apart for `ms`, the panes streaming; a frame that draws a turn takes `turnMs`
    const type = (ms: number, turnMs: number) => {
      const before = draws();
      for (let t = 0; t < ms; t += 50) {
        panes.forEach((p, i) => feed.push(p.target, `p${i}@${t} `));
        for (let k = 0; k <= panes.length; k++) (c.tasks(), panes.forEach((p) => p.parseAll()));
        const drawn = draws();
        c.advance(50);
        echo();
        c.frame();
        if (draws() > drawn) c.stall(turnMs);
        c.advance(0);
      }
      return draws() - before;
    };
    // a page that draws a turn quickly keeps the usual interval
    expect(type(10_000, SHORT_TURN_MS - 2)).toBeGreaterThan((10_000 / TYPING_BACKGROUND_MS) * 2);
    expect(feed.backgroundMs).toBe(TYPING_BACKGROUND_MS);
    // turns in the middle (neither long nor short) leave it as it is
    type(2_000, (SHORT_TURN_MS + LONG_TURN_MS) / 2);
    expect(feed.backgroundMs).toBe(TYPING_BACKGROUND_MS);
    // long turns double it, turn by turn, to its most, and each pane is then drawn that seldom
    type(10_000, 60);
    expect(feed.backgroundMs).toBe(TYPING_BACKGROUND_MAX_MS);
    expect(type(16_000, 60)).toBeLessThanOrEqual(panes.length * (16_000 / TYPING_BACKGROUND_MAX_MS + 1));
    // quick turns again: back to the usual interval
    type(60_000, 2);
    expect(feed.backgroundMs).toBe(TYPING_BACKGROUND_MS);
    // keys stop: the interval is the page's own again
    c.advance(TYPING_MS + 10);
    expect(feed.backgroundMs).toBeLessThan(TYPING_BACKGROUND_MS);
  });

  it('without an echo, draws when due, but not while a key’s echo may still come', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const a = holdingTerminal(() => true);
    feed.keyTyped(); // a key that never echoes (a password prompt)
    feed.push(a.target, 'a1');
    c.tasks();
    a.parseAll();
    c.advance(ECHO_HOLD_MS - 1);
    expect(a.calls).toEqual(['hold']);
    c.advance(1);
    expect(a.calls).toEqual(['hold', 'draw']);
    feed.push(a.target, 'a2');
    c.tasks();
    a.parseAll();
    // due again TYPING_BACKGROUND_MS after that, but a key 20 ms before holds it back
    for (let key = 100; key <= 300; key += 100) {
      c.advance(100 - (key === 100 ? ECHO_HOLD_MS : 0));
      feed.keyTyped();
    }
    c.advance(ECHO_HOLD_MS - 1);
    expect(a.calls).toEqual(['hold', 'draw']);
    c.advance(1);
    expect(a.calls).toEqual(['hold', 'draw', 'draw']);
  });

  it('hands what waits the usual way to a terminal still parsing as keys stop, and to one the mouse turns to', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const a = holdingTerminal(() => true);
    feed.push(a.target, 'before'); // handed at once: quiet until now
    feed.keyTyped();
    feed.push(a.target, 'more');
    c.tasks(); // still parsing: no piece yet
    expect(a.writes).toEqual(['before']);
    c.advance(TYPING_MS + 10);
    a.parseAll();
    c.frame();
    expect(a.text()).toBe('beforemore');

    let touched = false;
    const b = holdingTerminal(() => !touched);
    feed.keyTyped();
    feed.push(b.target, 'b1');
    c.tasks();
    b.parseAll();
    feed.push(b.target, 'b2');
    expect(b.calls).toEqual(['hold']);
    touched = true;
    feed.release(b.target);
    expect(b.calls).toEqual(['hold', 'let go']);
    c.frame();
    expect(b.text()).toBe('b1b2');
  });

  it('goes on with the others when a terminal is dropped while its piece parses', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const a = holdingTerminal(() => true);
    const b = holdingTerminal(() => true);
    feed.keyTyped();
    feed.push(a.target, 'a1');
    feed.push(b.target, 'b1');
    c.tasks();
    expect(a.writes).toEqual(['a1']);
    feed.drop(a.target); // closed: it never parses that piece
    c.tasks();
    expect(b.writes).toEqual(['b1']);
  });

  it('takes the usual path for a terminal that cannot hold its redraws yet', () => {
    const c = taskClock();
    const feed = new OutputFeed(c.clock);
    const a = terminal(() => true);
    a.target.draws = () => null;
    feed.keyTyped();
    feed.push(a.target, 'a1');
    expect(c.tasks()).toBe(0);
  });
});
