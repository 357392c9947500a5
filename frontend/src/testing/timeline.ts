// Timers for tests: they run in time order, only as the test moves the time on.
export function timeline() {
  let t = 0;
  let timers: { at: number; run: () => void }[] = [];
  return {
    now: () => t,
    later(run: () => void, ms: number): () => void {
      const timer = { at: t + ms, run };
      timers.push(timer);
      return () => (timers = timers.filter((x) => x !== timer));
    },
    advance(ms: number) {
      const end = t + ms;
      for (;;) {
        const next = timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!next) break;
        timers = timers.filter((x) => x !== next);
        t = Math.max(t, next.at);
        next.run();
      }
      t = end;
    },
    // The time moves on and nothing runs, as on a busy thread: timers due meanwhile run late.
    stall(ms: number) {
      t += ms;
    },
    pending: () => timers.length,
  };
}
