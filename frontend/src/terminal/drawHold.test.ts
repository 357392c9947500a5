import { describe, expect, it } from 'vitest';
import { heldDraws } from './drawHold';

// A terminal's internals as the library shapes them, recording what reaches them.
function fakeTerminal() {
  const calls: string[] = [];
  const core = {
    _renderService: {
      refreshRows: (start: number, end: number) => calls.push(`rows ${start}-${end}`),
      addRefreshCallback: (cb: FrameRequestCallback) => (calls.push('frame'), cb(0), 7),
    },
    _viewport: { _sync: (ydisp?: number) => calls.push(`scroll area ${ydisp ?? 'now'}`) },
    _syncTextArea: () => calls.push('input box'),
  };
  return { term: { _core: core }, core, calls };
}

describe('held draws', () => {
  it('pass every call through as it was made while not held', () => {
    const { term, core, calls } = fakeTerminal();
    const draws = heldDraws(term)!;
    expect(heldDraws(term)).toBe(draws); // patched once
    core._renderService.refreshRows(2, 5);
    core._viewport._sync(40);
    core._syncTextArea();
    expect(core._renderService.addRefreshCallback(() => calls.push('ran'))).toBe(7);
    expect(calls).toEqual(['rows 2-5', 'scroll area 40', 'input box', 'frame', 'ran']);
  });

  it('held, keep the rows asked for, the updates and the frame callbacks, say so, and do each once when drawn or let go', () => {
    const { term, core, calls } = fakeTerminal();
    const draws = heldDraws(term)!;
    draws.hold(true);
    expect(draws.pending()).toBe(false);
    // each kind of held call alone is something to draw
    for (const ask of [() => core._renderService.refreshRows(1, 1), () => core._viewport._sync(1), () => core._syncTextArea(), () => core._renderService.addRefreshCallback(() => {})]) {
      ask();
      expect(draws.pending()).toBe(true);
      draws.draw();
      expect(draws.pending()).toBe(false);
    }
    calls.length = 0;
    core._renderService.refreshRows(3, 4);
    core._renderService.refreshRows(0, 1);
    for (let i = 0; i < 3; i++) (core._viewport._sync(i), core._syncTextArea());
    core._renderService.addRefreshCallback(() => calls.push('ran'));
    expect(calls).toEqual([]);
    draws.draw();
    expect(calls).toEqual(['scroll area now', 'input box', 'rows 0-4', 'frame', 'ran']);
    calls.length = 0;
    draws.draw(); // nothing new held: nothing to do
    expect(calls).toEqual([]);
    core._renderService.refreshRows(6, 6);
    draws.hold(false);
    expect(calls).toEqual(['rows 6-6']);
    core._renderService.refreshRows(1, 1);
    expect(calls).toEqual(['rows 6-6', 'rows 1-1']);
  });

  it('answer null for a terminal not opened yet or shaped otherwise', () => {
    expect(heldDraws({ _core: {} })).toBeNull();
    expect(heldDraws({ _core: { _renderService: { refreshRows: () => {} } } })).toBeNull();
    expect(heldDraws(null)).toBeNull();
  });
});
