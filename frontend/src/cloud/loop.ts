// When the cloud sync runs: at once, every 5 s, and 300 ms after the last "veskel:sync" (the
// checklist's change signal), never two runs at a time — a tick that finds a run going is
// skipped, the next one catches up.
export const SYNC_EVERY_MS = 5000;
export const SYNC_DEBOUNCE_MS = 300;
export const SYNC_EVENT = 'veskel:sync';
// A user-timing measure per run, from its start to its end (the benchmarks observe it); only the
// last run's stays in the timeline, so a page left open does not pile them up.
export const SYNC_RUN_MEASURE = 'plorin:cloud-sync-run';

function measureRun(start: number): void {
  try {
    performance.clearMeasures(SYNC_RUN_MEASURE);
    performance.measure(SYNC_RUN_MEASURE, { start, end: performance.now() });
  } catch {
    // no user timing here: nothing to mark
  }
}

// Starts the loop; answers the function that stops it (timers, listener, and any run's result
// is no longer wanted).
export function startSyncLoop(run: () => Promise<unknown>, target: EventTarget = window): () => void {
  let alive = true;
  let running = false;
  let debounce: ReturnType<typeof setTimeout> | undefined;
  const tick = () => {
    if (!alive || running) return;
    running = true;
    const start = performance.now();
    let p: Promise<unknown>;
    try {
      p = run();
    } catch (e) {
      p = Promise.reject(e);
    }
    void p
      .catch(() => {})
      .finally(() => {
        running = false;
        measureRun(start);
      });
  };
  const onSync = () => {
    clearTimeout(debounce);
    debounce = setTimeout(tick, SYNC_DEBOUNCE_MS);
  };
  target.addEventListener(SYNC_EVENT, onSync);
  const every = setInterval(tick, SYNC_EVERY_MS);
  tick();
  return () => {
    alive = false;
    clearInterval(every);
    clearTimeout(debounce);
    target.removeEventListener(SYNC_EVENT, onSync);
  };
}
