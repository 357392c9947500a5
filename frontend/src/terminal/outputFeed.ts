// Hands pane output to the terminals. Output of a pane that is not streaming (an echo, a
// prompt) goes straight through; panes with output still waiting or parsing get it once per
// frame, a few of them in turn, from a budget they share. The budget grows while frames come
// quickly and shrinks when they slow down, so panes streaming megabytes get what the page can
// parse without filling the main thread ahead of its frames: another pane's echo and the
// keyboard stay a frame away. Nothing is dropped and each pane's output keeps its order.
//
// A terminal in the background (not the one typed into) is handed output at most every
// `backgroundMs`: each hand-over costs it a redraw, and eight panes redrawn every frame fill the
// main thread ahead of the typed pane's echo. The interval starts at BACKGROUND_MS and stretches
// (up to BACKGROUND_MAX_MS) while frames come late, and outside turns taken together (below) a
// stretched page draws one background terminal per frame, so a web view that draws in software
// (WebKitGTK without a GPU: a redraw there costs many times what it costs in Chromium) spends a
// bounded share of its main thread on panes nobody types into. Frames are measured only while
// output waits, so a page with none waiting for QUIET_MS relaxes the interval as it rests: one
// stretched while the panes came up does not outlast that load. While keys come the interval is
// TYPING_BACKGROUND_MS at least. The typed pane's output goes first, every frame.
//
// A key typed (`keyTyped`) holds the background back until the typed terminal has drawn the
// output that answered it (`rendered`), or ECHO_HOLD_MS at most: the frame that shows the echo
// then carries no other pane's redraw.
//
// While keys come, the background terminals take their turns together, at once when the echo
// is drawn: their redraws then share the next frame and the page is idle again before the next
// key. Spread over frames in turn they kept frames coming back to back, and a browser holds the
// echo's network task back until the frame after the key is done, then draws it a whole frame
// later. A page whose frames come late takes the same turns, only further apart (the stretched
// interval): one terminal a frame there left a frame to come at one key in six on a slow machine.
// The desktop window takes them too: its terminals draw with WebGL, and one a frame kept a third
// more of its main thread busy than the turns do.
//
// A background terminal that can hold its redraws back (`draws`) is handed its output while
// keys come as it arrives instead, TRICKLE_PIECE at a time, one piece parsing in all the page at
// once, each handed in a task of low priority (`soon`): handed a turn's worth at once, the
// terminal parses in tasks of 12 ms and more, and a key or an echo that comes meanwhile waits
// them out. Its redraws are held and drawn in turns, as an echo is drawn (or, with no echo,
// ECHO_HOLD_MS after the last key) once its interval has passed, at most DRAWS_PER_TURN a turn
// (those waiting longest first): all eight at once made one frame in the desktop window (software
// drawn) long enough for a key to wait it out. A key or the mouse in it, or keys stopping, lets
// them go. Its screen lags, its buffer never does.
//
// What a turn of redraws costs is timed too: from its frame to a timer set in it, the main
// thread's time for that frame. A web view that draws and composites in software (the desktop
// window without a GPU) keeps its main thread 50-80 ms on a turn of two, so every turn meets a
// key or two; there, while keys come, a turn over LONG_TURN_MS stretches the interval (doubled, up
// to TYPING_BACKGROUND_MAX_MS) and turns under SHORT_TURN_MS ease it back. A page that draws a turn
// in a few milliseconds keeps its usual interval.

export interface FeedTarget {
  // Parses `text`; `parsed` runs once it has been.
  write(text: string, parsed: () => void): void;
  // true: the user is typing elsewhere; false: this is the terminal typed into, served first.
  background?(): boolean;
  // Its redraws, where they can be held back; null while they cannot (not drawn yet).
  draws?(): HeldDraws | null;
}

export interface HeldDraws {
  hold(held: boolean): void; // let go, it draws what was held back
  draw(): void; // draws what was held back, and holds on
  pending(): boolean; // something is held back
}

export interface FeedClock {
  now(): number;
  frame(run: () => void): () => void; // answers a cancel
  later(run: () => void, ms: number): () => void;
  // A task that other work (input, network, frames) goes ahead of, where the browser has such.
  soon?(run: () => void): void;
}

// A task the page posts to itself. A message's task has no timer nesting, so a chain of them is
// never held back to 4 ms a step as a chain of zero timeouts is. In WebKit a MessageChannel's
// message goes out to another process and back (a quarter of a millisecond each, measured in
// the window's web view); the window's own postMessage stays in the process (20 µs).

const MARK = '\u0000plorin-task';
const runs: (() => void)[] = [];
let listening = false;

export function pageTask(run: () => void): void {
  if (!listening) {
    listening = true;
    // Capturing on the window itself runs ahead of any other listener there, which then never
    // sees these messages. One with the mark from elsewhere only runs a queued task early.
    window.addEventListener(
      'message',
      (e) => {
        if (e.data !== MARK) return;
        e.stopImmediatePropagation();
        runs.shift()?.();
      },
      true,
    );
  }
  runs.push(run);
  window.postMessage(MARK, '*');
}

interface TaskScheduler {
  postTask(run: () => void, options: { priority: 'background' }): Promise<void>;
}

const browserClock: FeedClock = {
  now: () => performance.now(),
  frame: (run) => {
    const id = requestAnimationFrame(run);
    return () => cancelAnimationFrame(id);
  },
  later: (run, ms) => {
    const id = setTimeout(run, ms);
    return () => clearTimeout(id);
  },
  soon: (run) => {
    const scheduler = (globalThis as { scheduler?: Partial<TaskScheduler> }).scheduler;
    if (typeof scheduler?.postTask !== 'function') return pageTask(run);
    scheduler.postTask(run, { priority: 'background' }).catch(() => {});
  },
};

export const FEED_MIN = 32 * 1024;
export const FEED_MAX = 16 * 1024 * 1024;
export const FEED_START = 256 * 1024;
// The terminal yields to the page only between writes, so each write is a few chunks at most.
export const FEED_PIECE = 32 * 1024;
// Handed-over chunks a lane lets go of at once.
const COMPACT_CHUNKS = 64;
// Streaming terminals given output in one frame.
export const FEED_PER_FRAME = 2;
const FAST_FRAME_MS = 24;
// The least frame interval counted as on time, and the shares of late frames above and below
// which the background interval grows and shrinks.
const FRAME_MS = 20;
export const PACE_SPAN_MS = 250;
const BUSY_HIGH = 0.3;
const BUSY_LOW = 0.1;
// No output waiting for this long leaves the page idle as far as the interval goes.
export const QUIET_MS = 1000;
const SLOW_FRAME_MS = 40;
// Frames stop while the window is hidden; output must still move on then.
const FALLBACK_MS = 100;
// The least time between two hand-overs to a background terminal: ten redraws a second, and
// the most it stretches to when frames are slow.
export const BACKGROUND_MS = 100;
export const BACKGROUND_MAX_MS = 2000;
// While keys come (the last less than TYPING_MS ago), background terminals redraw at most
// every TYPING_BACKGROUND_MS, four times a second.
export const TYPING_MS = 1000;
export const TYPING_BACKGROUND_MS = 250;
// The longest a key holds background output back.
export const ECHO_HOLD_MS = 80;
// Output handed over in one turn taken together (a flooded pane's backlog included).
export const TURN_BYTES = 96 * 1024;
// Output handed at once to a background terminal whose redraws are held: about a millisecond's
// parsing.
export const TRICKLE_PIECE = 8 * 1024;
// While keys come, at most this many held terminals are redrawn in one turn (those waiting
// longest first); the rest are in the turns that follow.
export const DRAWS_PER_TURN = 2;

// A turn of held redraws whose frame keeps the main thread longer than LONG_TURN_MS stretches the
// interval while keys come, up to TYPING_BACKGROUND_MAX_MS; one under SHORT_TURN_MS eases it back.
export const LONG_TURN_MS = 25;
export const SHORT_TURN_MS = 12;
export const TYPING_BACKGROUND_MAX_MS = 8000;

interface Lane {
  chunks: string[];
  head: number; // chunks before this index were handed over
  parsing: number; // characters handed over and not yet parsed
  wroteAt: number | null; // the last hand-over
}

// After a hand-over: whether the lane has nothing left. One that has lets go of what it handed
// over once that is COMPACT_CHUNKS chunks: a pane that never drains (a flood) must not keep it.
function drained(lane: Lane): boolean {
  if (lane.head === lane.chunks.length) {
    lane.chunks = [];
    lane.head = 0;
    return true;
  }
  if (lane.head >= COMPACT_CHUNKS) {
    lane.chunks.splice(0, lane.head);
    lane.head = 0;
  }
  return false;
}

export class OutputFeed {
  private readonly lanes = new Map<FeedTarget, Lane>();
  private readonly waiting = new Set<FeedTarget>();
  private cancels: (() => void)[] = [];
  private budget = FEED_START; // characters per frame, all panes together
  private used = 0; // characters the last feed handed over
  private lastFeedAt: number | null = null; // the previous feed while output kept waiting
  private rest = BACKGROUND_MS; // the background interval now
  private spanStart = 0; // the span over which frames' lateness is summed
  private late = 0;
  private timed = 0; // frame time measured over the span
  private fedAt = -Infinity; // the last feed: output waited until then
  private keyAt = -Infinity; // the last key typed
  private holdUntil = 0; // background output waits until then, or the echo is drawn
  private echo: 'none' | 'awaited' | 'written' = 'none';
  private echoDrawnAt = -Infinity; // the last key's echo drawn
  private sleeping = false; // `cancels` holds the timer of the next turn, no frame
  private measuring = false; // the frames after a turn are being timed
  private timingTurn = false; // that frame draws a turn of held redraws: what it costs is timed
  private typingRest = TYPING_BACKGROUND_MS; // the interval while keys come, as turns cost
  // Background terminals whose redraws are held, and when each last drew.
  private readonly holding = new Map<FeedTarget, { draws: HeldDraws; drawnAt: number }>();
  private trickling = false; // a piece's task is due, or a piece is parsing
  private piece: FeedTarget | null = null; // the terminal parsing that piece
  private cancelDraws: (() => void) | null = null; // the next turn of held redraws without an echo

  constructor(private readonly clock: FeedClock = browserClock) {}

  push(target: FeedTarget, data: string): void {
    const now = this.clock.now();
    if (this.lastFeedAt === null && now - this.fedAt >= QUIET_MS) this.relax(now);
    let lane = this.lanes.get(target);
    if (!lane) this.lanes.set(target, (lane = { chunks: [], head: 0, parsing: 0, wroteAt: null }));
    if (this.trickled(target, now)) {
      lane.chunks.push(data);
      this.waiting.add(target);
      this.trickle();
      return;
    }
    // Taking turns together, a background terminal is not handed output on its own: its redraw
    // would take a frame of its own.
    const alone = this.together(now) && (target.background?.() ?? false);
    if (lane.parsing === 0 && !this.waiting.has(target) && !alone && !this.resting(target, lane, now))
      return this.write(target, lane, data);
    lane.chunks.push(data);
    this.waiting.add(target);
    this.wake(now);
  }

  // The user turned to a background terminal (the mouse): what it holds back is drawn now.
  release(target: FeedTarget): void {
    const h = this.holding.get(target);
    if (!h) return;
    this.holding.delete(target);
    h.draws.hold(false);
    // what waits for it goes the usual way now
    if (this.waiting.has(target)) this.wake(this.clock.now());
  }

  // Forgets a target and whatever of its output has not been handed over.
  drop(target: FeedTarget): void {
    this.lanes.delete(target);
    this.waiting.delete(target);
    this.holding.delete(target);
    // a terminal disposed of never answers for its piece
    if (this.piece === target) {
      this.piece = null;
      this.trickling = false;
      this.trickle();
    }
  }

  // Characters held for a target: waiting, or handed over and still kept.
  held(target: FeedTarget): number {
    const lane = this.lanes.get(target);
    return lane ? lane.chunks.reduce((sum, c) => sum + c.length, 0) : 0;
  }

  get frameBudget(): number {
    return this.budget;
  }

  // The interval now: while keys come, as long as the turns' cost has stretched it.
  get backgroundMs(): number {
    return this.restAt(this.clock.now());
  }

  // The user typed into the foreground terminal: its answer goes out before any other pane's.
  keyTyped(): void {
    this.keyAt = this.clock.now();
    this.holdUntil = this.keyAt + ECHO_HOLD_MS;
    this.echo = 'awaited';
    // the terminal typed into draws at once again
    for (const target of this.holding.keys()) if (!(target.background?.() ?? false)) this.release(target);
    this.trickle();
  }

  // The foreground terminal drew; once that shows output written after the key, the hold ends.
  // What waits goes out at once, so it is parsed before the next frame and drawn in it.
  rendered(): void {
    if (this.echo !== 'written') return;
    this.echo = 'none';
    this.holdUntil = 0;
    this.echoDrawnAt = this.clock.now();
    if (this.holding.size > 0) this.drawTurn(this.echoDrawnAt);
    if (this.waiting.size > 0) this.feed();
  }

  // A background terminal handed output less than the interval ago waits for its next turn, as
  // do all of them while a key's echo is on its way.
  private resting(target: FeedTarget, lane: Lane, now: number): boolean {
    if (!(target.background?.() ?? false)) return false;
    if (this.trickled(target, now)) return true;
    if (now < this.holdUntil) return true;
    if (lane.wroteAt !== null && now - lane.wroteAt < this.restAt(now)) return true;
    return this.together(now) && !this.turnOpen(now);
  }

  // A turn taken together starts only as an echo is drawn (or a key's echo did not come within
  // ECHO_HOLD_MS): one started between keys is parsed after the next key's frame, ahead of
  // that key's echo.
  private turnOpen(now: number): boolean {
    return now === this.echoDrawnAt || (this.echo === 'awaited' && now >= this.holdUntil);
  }

  // Keys come: the background takes its turns together.
  private together(now: number): boolean {
    return now - this.keyAt < TYPING_MS;
  }

  // While the user types, the background redraws at most every TYPING_BACKGROUND_MS, and less
  // often where its turns cost long frames.
  private restAt(now: number): number {
    return now - this.keyAt < TYPING_MS ? Math.max(this.rest, this.typingRest) : this.rest;
  }

  private schedule() {
    if (this.cancels.length > 0 && !this.sleeping) return;
    this.stopWaiting();
    this.cancels = [this.clock.frame(() => this.feed()), this.clock.later(() => this.feed(), FALLBACK_MS)];
  }

  private stopWaiting() {
    for (const cancel of this.cancels) cancel();
    this.cancels = [];
    this.sleeping = false;
  }

  // Taking turns together, with only resting background output waiting, the feed asks for no
  // frames until the next turn is due: a frame asked for every frame keeps the page drawing
  // back to back, and the echo of the next key then waits for a frame already under way.
  private wake(now: number) {
    if (this.cancels.length > 0 && !this.sleeping) return;
    if (!this.together(now) || [...this.waiting].some((t) => !this.resting(t, this.lanes.get(t)!, now))) return this.schedule();
    if (this.sleeping) return;
    // the next turn comes with an echo drawn; without one, when the hold or the typing runs out
    let turn = Infinity;
    for (const t of this.waiting) if (!this.trickled(t, now)) turn = Math.min(turn, (this.lanes.get(t)!.wroteAt ?? -Infinity) + this.restAt(now));
    // only trickled output waits: its pieces and its turns of redraws need no frames
    if (turn === Infinity) return;
    const due = this.echo === 'awaited' ? Math.max(this.holdUntil, turn) : Math.max(turn, this.keyAt + TYPING_MS);
    this.lastFeedAt = null; // the frames skipped say nothing about the page's load
    this.sleeping = true;
    this.cancels = [this.clock.later(() => {
      this.stopWaiting();
      this.wake(this.clock.now());
    }, Math.max(1, due - now))];
  }

  private feed() {
    this.stopWaiting();
    const now = this.clock.now();
    this.fedAt = now;
    if (this.lastFeedAt !== null) {
      const gap = now - this.lastFeedAt;
      // Grown only when the last feed used it up: frames in which every pane rests are quick
      // and say nothing about what the page parses, and a budget grown over them would hand a
      // rested pane its whole backlog at once.
      if (gap < FAST_FRAME_MS && this.used >= this.budget / 2) this.budget = Math.min(FEED_MAX, this.budget * 1.25);
      else if (gap > SLOW_FRAME_MS) this.budget = Math.max(FEED_MIN, this.budget * 0.7);
      this.pace(now, gap);
    }
    // A terminal given output redraws in the next frame, and a frame's cost is mostly those
    // redraws: a few streaming terminals per frame, in turn, keep frames short.
    // The foreground first; background terminals that rested long enough after it.
    const ready = [...this.waiting].filter((t) => !this.resting(t, this.lanes.get(t)!, now));
    const fore = ready.filter((t) => t.background?.() === false);
    // A page that already stretches the interval draws one of them per frame.
    const back = ready.filter((t) => !fore.includes(t));
    const together = this.together(now);
    // Taken together, a turn is as many of them as TURN_BYTES of waiting output allow (one at
    // least), so a turn's parsing is over well before the next key; the rest go with the next echo.
    let perFrame = this.rest > BACKGROUND_MS ? 1 : FEED_PER_FRAME;
    if (together) {
      let bytes = 0;
      perFrame = 0;
      for (const t of back) {
        const lane = this.lanes.get(t)!;
        const waits = lane.chunks.slice(lane.head).reduce((sum, c) => sum + c.length, 0);
        if (perFrame > 0 && bytes + waits > TURN_BYTES) break;
        bytes += waits;
        perFrame += 1;
      }
    }
    const turn = [...fore, ...back.slice(0, perFrame)];
    if (together && back.length > 0) this.measure();
    const share = (together ? Math.min(this.budget, TURN_BYTES) : this.budget) / Math.max(1, turn.length);
    this.used = 0;
    for (const target of turn) {
      const lane = this.lanes.get(target)!;
      // to the back of the line, whether it gets output now or is still parsing
      this.waiting.delete(target);
      this.waiting.add(target);
      const room = share - lane.parsing;
      if (room <= 0) continue; // still parsing what it was given
      // Whole chunks only, so a character is never cut; at least one, however large.
      let given = 0;
      while (lane.head < lane.chunks.length && (given === 0 || given + lane.chunks[lane.head]!.length <= room)) {
        let text = lane.chunks[lane.head++]!;
        while (lane.head < lane.chunks.length && text.length + lane.chunks[lane.head]!.length <= FEED_PIECE)
          text += lane.chunks[lane.head++];
        given += text.length;
        this.used += text.length;
        this.write(target, lane, text);
      }
      if (drained(lane)) this.waiting.delete(target);
    }
    if (this.waiting.size > 0) {
      this.lastFeedAt = now;
      this.wake(now);
    } else {
      this.lastFeedAt = null;
    }
  }

  // Between turns taken together no frames are asked for, so the page's load is judged by the
  // frame after a turn: it comes as late as parsing the turn's output held it up. One frame
  // only: a frame more would be one the next key's echo waits behind. A turn of held redraws is
  // timed in its frame by a timer, which asks for no frame.
  private measure(turn = false) {
    this.timingTurn ||= turn;
    if (this.measuring) return;
    this.measuring = true;
    const asked = this.clock.now();
    this.clock.frame(() => {
      this.measuring = false;
      const now = this.clock.now();
      this.pace(now, now - asked);
      if (!this.timingTurn) return;
      this.timingTurn = false;
      this.clock.later(() => this.turnTook(this.clock.now() - now), 0);
    });
  }

  private turnTook(ms: number) {
    if (ms > LONG_TURN_MS) this.typingRest = Math.min(TYPING_BACKGROUND_MAX_MS, Math.max(this.typingRest, this.rest) * 2);
    else if (ms < SHORT_TURN_MS) this.typingRest = Math.max(TYPING_BACKGROUND_MS, this.typingRest * 0.8);
  }

  // No output waited for QUIET_MS or more: the page drew no backlog meanwhile, so the interval
  // halves for each quiet span, and the next span starts afresh.
  private relax(now: number) {
    const spans = Math.floor(Math.min(now - this.fedAt, 60_000) / PACE_SPAN_MS);
    this.rest = Math.max(BACKGROUND_MS, this.rest * 0.5 ** spans);
    this.fedAt = now;
    this.spanStart = now;
    this.late = 0;
    this.timed = 0;
  }

  // The background interval follows the main thread's load, judged by how late frames come
  // over a span of PACE_SPAN_MS: a frame later than FRAME_MS was held up by that much work.
  // Frames timed now and then (turns taken together) count for the time they cover, not the span.
  private pace(now: number, gap: number) {
    this.late += Math.max(0, Math.min(gap, PACE_SPAN_MS) - FRAME_MS);
    this.timed += Math.min(gap, PACE_SPAN_MS);
    const span = now - this.spanStart;
    if (span < PACE_SPAN_MS) return;
    const busy = this.late / Math.max(1, Math.min(span, this.timed));
    if (busy > BUSY_HIGH) this.rest = Math.min(BACKGROUND_MAX_MS, this.rest * 2);
    else if (busy < BUSY_LOW) this.rest = Math.max(BACKGROUND_MS, this.rest * 0.8);
    this.spanStart = now;
    this.late = 0;
    this.timed = 0;
  }

  private write(target: FeedTarget, lane: Lane, text: string, parsed?: () => void) {
    if (this.echo === 'awaited' && target.background?.() === false) this.echo = 'written';
    lane.parsing += text.length;
    lane.wroteAt = this.clock.now();
    target.write(text, () => {
      lane.parsing -= text.length;
      if (parsed) parsed();
      // a lane still parsing what it was handed before keys came gets no piece meanwhile
      else if (lane.parsing === 0 && this.waiting.has(target)) this.trickle();
    });
  }

  // While keys come, a background terminal that can hold its redraws is handed output a piece
  // at a time, its redraws held.
  private trickled(target: FeedTarget, now: number): boolean {
    if (!this.together(now) || !(target.background?.() ?? false)) return false;
    return this.holding.has(target) || (target.draws?.() ?? null) !== null;
  }

  private trickle() {
    if (this.trickling) return;
    const now = this.clock.now();
    if (![...this.waiting].some((t) => this.trickled(t, now))) {
      // keys stopped: what is left goes the usual way, if nothing will look at it already
      if (this.waiting.size > 0 && this.cancels.length === 0) this.wake(now);
      return;
    }
    this.trickling = true;
    const piece = () => this.handPiece();
    if (this.clock.soon) this.clock.soon(piece);
    else this.clock.later(piece, 0);
  }

  // Hands a piece to the trickled terminal that waited longest; the next piece follows once
  // this one is parsed, so the page parses one piece at a time.
  private handPiece() {
    this.trickling = false;
    const now = this.clock.now();
    const target = [...this.waiting].find((t) => this.trickled(t, now) && this.lanes.get(t)!.parsing === 0);
    if (target === undefined) return; // keys stopped (the draw turn's timer takes over), or all still parsing
    const lane = this.lanes.get(target)!;
    if (!this.holding.has(target)) {
      const draws = target.draws!()!;
      draws.hold(true);
      this.holding.set(target, { draws, drawnAt: lane.wroteAt ?? -Infinity });
    }
    let text = '';
    while (lane.head < lane.chunks.length && text.length < TRICKLE_PIECE) {
      const c = lane.chunks[lane.head]!;
      let room = TRICKLE_PIECE - text.length;
      if (c.length <= room) {
        text += c;
        lane.head += 1;
        continue;
      }
      // cut between two characters, never inside a surrogate pair
      const code = c.charCodeAt(room - 1);
      if (code >= 0xd800 && code <= 0xdbff) room -= 1;
      if (room === 0) break;
      text += c.slice(0, room);
      lane.chunks[lane.head] = c.slice(room);
      break;
    }
    this.waiting.delete(target);
    if (!drained(lane)) this.waiting.add(target); // to the back of the line
    this.trickling = true;
    this.piece = target;
    this.write(target, lane, text, () => {
      if (this.piece !== target) return;
      this.piece = null;
      this.trickling = false;
      this.trickle();
    });
    this.armDraws(now);
  }

  // A turn of held redraws: up to DRAWS_PER_TURN of those whose interval has passed and that
  // hold something draw, the longest waiting first, and all are let go once keys stop (or the
  // user types into one).
  private drawTurn(now: number) {
    const typing = this.together(now);
    const due = new Set(
      [...this.holding]
        .filter(([, h]) => now - h.drawnAt >= this.restAt(now) && h.draws.pending())
        .sort(([, a], [, b]) => a.drawnAt - b.drawnAt)
        .slice(0, DRAWS_PER_TURN)
        .map(([t]) => t),
    );
    // How late the frame that draws them comes tells the page's load, as after a turn of
    // output; asked for first, so their own drawing in that frame is not counted as lateness.
    if (typing && due.size > 0) this.measure(true);
    for (const [target, h] of this.holding) {
      if (!typing || !(target.background?.() ?? false)) this.release(target);
      else if (due.has(target)) {
        h.draws.draw();
        h.drawnAt = now;
      }
    }
  }

  // Without an echo to take it, a turn of held redraws comes when one is due, and not while
  // an echo is on its way; the last comes as keys stop, and the output left goes as usual.
  private armDraws(now: number) {
    if (this.cancelDraws !== null || this.holding.size === 0) return;
    let due = this.keyAt + TYPING_MS;
    for (const h of this.holding.values()) due = Math.min(due, Math.max(h.drawnAt + this.restAt(now), this.keyAt + ECHO_HOLD_MS));
    this.cancelDraws = this.clock.later(() => {
      this.cancelDraws = null;
      const at = this.clock.now();
      if (!(this.echo === 'awaited' && at < this.holdUntil && this.together(at))) this.drawTurn(at);
      this.armDraws(at);
    }, Math.max(1, due - now));
  }
}
