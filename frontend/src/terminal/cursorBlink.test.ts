// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { BLINK_MS, CURSOR_OFF_CLASS, CursorBlink, domBlinkTarget, type BlinkClock } from './cursorBlink';
import { timeline } from '../testing/timeline';

// Timers that run only when the test moves the time on.
function manualClock() {
  const timers = timeline();
  const clock: BlinkClock = { later: timers.later };
  return { clock, advance: timers.advance, pending: timers.pending };
}

// A cursor that blinks while `blinks` says so, recording what it was shown as.
function cursor() {
  const st = { blinks: true, on: true, shows: [] as boolean[] };
  return {
    st,
    target: {
      blinking: () => st.blinks,
      show: (on: boolean) => {
        st.on = on;
        st.shows.push(on);
      },
    },
  };
}

describe('CursorBlink', () => {
  it('turns a blinking cursor off and on every half second', () => {
    const m = manualClock();
    const c = cursor();
    const b = new CursorBlink(c.target, m.clock);
    b.restart();
    m.advance(BLINK_MS - 1);
    expect(c.st.shows).toEqual([]);
    m.advance(1);
    expect(c.st.on).toBe(false);
    m.advance(BLINK_MS);
    expect(c.st.on).toBe(true);
    m.advance(4 * BLINK_MS);
    expect(c.st.shows).toEqual([false, true, false, true, false, true]);
  });

  it('starts over, on, whenever the terminal draws, so the cursor stays on while keys come', () => {
    const m = manualClock();
    const c = cursor();
    const b = new CursorBlink(c.target, m.clock);
    b.restart();
    m.advance(BLINK_MS); // off
    expect(c.st.on).toBe(false);
    for (let i = 0; i < 10; i++) {
      b.restart();
      expect(c.st.on).toBe(true);
      m.advance(BLINK_MS / 2);
      expect(c.st.on).toBe(true);
    }
    expect(m.pending()).toBe(1); // one cycle, not one per render
  });

  it('leaves the cursor on and stops once it no longer blinks, until the next draw', () => {
    const m = manualClock();
    const c = cursor();
    const b = new CursorBlink(c.target, m.clock);
    b.restart();
    m.advance(BLINK_MS); // off
    c.st.blinks = false; // focus gone, or a program switched blinking off
    m.advance(BLINK_MS);
    expect(c.st.on).toBe(true);
    expect(m.pending()).toBe(0);
    b.restart(); // drawn again, still not blinking: no timer runs for it
    expect(m.pending()).toBe(0);
    c.st.blinks = true;
    b.restart();
    m.advance(BLINK_MS);
    expect(c.st.on).toBe(false);
    b.stop();
    expect(m.pending()).toBe(0);
  });
});

describe('domBlinkTarget', () => {
  it('blinks only the cursor the terminal marks for blinking, and shows it again', () => {
    const el = document.createElement('div');
    el.innerHTML = '<div class="xterm-rows"><div><span>$ </span><span class="xterm-cursor xterm-cursor-blink xterm-cursor-block"> </span></div></div>';
    const t = domBlinkTarget(() => el);
    expect(t.blinking()).toBe(true);
    t.show(false);
    const span = el.querySelector('.xterm-cursor')!;
    expect(span.classList.contains(CURSOR_OFF_CLASS)).toBe(true);
    t.show(true);
    expect(span.classList.contains(CURSOR_OFF_CLASS)).toBe(false);

    // unfocused: the terminal draws an outline that does not blink
    el.innerHTML = '<div class="xterm-rows"><div><span class="xterm-cursor xterm-cursor-outline"> </span></div></div>';
    expect(t.blinking()).toBe(false);
    t.show(false);
    expect(el.querySelector(`.${CURSOR_OFF_CLASS}`)).toBeNull();
    expect(domBlinkTarget(() => undefined).blinking()).toBe(false);
  });
});
