// The cursor's blink, driven by a timer. The terminal's DOM renderer blinks its cursor with a CSS
// animation that never ends, and a page with an animation running draws every frame for it: an
// echo then waits for the frame under way (about a frame later than on a resting page), and a web
// view that draws in software spends its main thread on those frames. Its stylesheet's animation
// is switched off (terminal.css) and this turns the cursor off and on every BLINK_MS instead, two
// small restyles a second.
//
// What blinks is still the terminal's own decision (its blink setting, which a program may change,
// and its focus): it marks a cursor that should blink, and only such a cursor is turned off. As
// with the animation, which starts over whenever the cursor's row is drawn anew, a render shows
// the cursor and starts the cycle again, so it stays on while keys come.

export const BLINK_MS = 500; // on for half a second, off for half a second

export interface BlinkTarget {
  // A cursor is drawn that should blink.
  blinking(): boolean;
  // Draws the blinking cursor on or off.
  show(on: boolean): void;
}

export interface BlinkClock {
  later(run: () => void, ms: number): () => void; // answers a cancel
}

const timerClock: BlinkClock = {
  later: (run, ms) => {
    const id = setTimeout(run, ms);
    return () => clearTimeout(id);
  },
};

export class CursorBlink {
  private cancel: (() => void) | null = null;
  private on = true;

  constructor(
    private readonly target: BlinkTarget,
    private readonly clock: BlinkClock = timerClock,
  ) {}

  // The terminal drew: a redrawn cursor is on; the cycle starts over from there.
  restart(): void {
    this.cancel?.();
    this.cancel = null;
    if (!this.on) {
      this.on = true;
      this.target.show(true);
    }
    if (this.target.blinking()) this.cancel = this.clock.later(() => this.tick(), BLINK_MS);
  }

  stop(): void {
    this.cancel?.();
    this.cancel = null;
  }

  private tick() {
    this.cancel = null;
    if (!this.target.blinking()) {
      // blinking ended (the terminal lost its focus, or a program switched it off): left on
      if (!this.on) {
        this.on = true;
        this.target.show(true);
      }
      return;
    }
    this.on = !this.on;
    this.target.show(this.on);
    this.cancel = this.clock.later(() => this.tick(), BLINK_MS);
  }
}

// The cursor the DOM renderer marks for blinking, in a terminal's element.
export const BLINK_SELECTOR = '.xterm-rows .xterm-cursor.xterm-cursor-blink';
export const CURSOR_OFF_CLASS = 'plorin-cursor-off';

export function domBlinkTarget(element: () => HTMLElement | undefined): BlinkTarget {
  return {
    blinking: () => element()?.querySelector(BLINK_SELECTOR) != null,
    show: (on) => {
      const el = element();
      if (!el) return;
      if (on) el.querySelectorAll(`.${CURSOR_OFF_CLASS}`).forEach((c) => c.classList.remove(CURSOR_OFF_CLASS));
      else el.querySelector(BLINK_SELECTOR)?.classList.add(CURSOR_OFF_CLASS);
    },
  };
}
