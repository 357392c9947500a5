// The undo window of Remember Approved Action: a snapshot staged now is written once, when the
// window ends or at once on "Remember now", and never after Cancel. Timers are injected so tests
// drive the window without waiting.

export const REMEMBER_APPROVAL_DELAY_MS = 5000;
export const REMEMBER_TICK_MS = 250;

export interface WindowTimers {
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
}

export const realTimers: WindowTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

export interface RememberWindowState<S> {
  staged: S | null;
  remainingMs: number;
}

/** "{n}s undo window", whole seconds rounded up, then "Remembering now" (as [key, n]). */
export function undoLabel(remainingMs: number): { key: 'undo' | 'now'; seconds: number } {
  const seconds = Math.ceil(Math.max(0, remainingMs) / 1000);
  return seconds > 0 ? { key: 'undo', seconds } : { key: 'now', seconds: 0 };
}

export class RememberWindow<S> {
  private staged: S | null = null;
  private deadline = 0;
  private timeout: unknown = null;
  private interval: unknown = null;

  constructor(
    private readonly write: (snapshot: S) => void,
    private readonly onChange: (state: RememberWindowState<S>) => void,
    private readonly timers: WindowTimers = realTimers,
    private readonly delayMs = REMEMBER_APPROVAL_DELAY_MS,
  ) {}

  state(): RememberWindowState<S> {
    return { staged: this.staged, remainingMs: this.staged ? Math.max(0, this.deadline - this.timers.now()) : 0 };
  }

  /** Stages a snapshot; refused (false) while another one waits. */
  stage(snapshot: S): boolean {
    if (this.staged !== null) return false;
    this.staged = snapshot;
    this.deadline = this.timers.now() + this.delayMs;
    this.timeout = this.timers.setTimeout(() => this.flush(), this.delayMs);
    this.interval = this.timers.setInterval(() => this.emit(), REMEMBER_TICK_MS);
    this.emit();
    return true;
  }

  /** Drops the staged snapshot; true when there was one. */
  cancel(): boolean {
    if (this.staged === null) return false;
    this.stop();
    this.staged = null;
    this.emit();
    return true;
  }

  /** Writes the staged snapshot at once. */
  now(): void {
    this.flush();
  }

  dispose(): void {
    this.stop();
    this.staged = null;
  }

  private flush(): void {
    const snapshot = this.staged;
    if (snapshot === null) return;
    // Cleared before the write, so a second trigger (the timer racing Remember now) finds nothing.
    this.stop();
    this.staged = null;
    this.emit();
    this.write(snapshot);
  }

  private stop(): void {
    if (this.timeout !== null) this.timers.clearTimeout(this.timeout);
    if (this.interval !== null) this.timers.clearInterval(this.interval);
    this.timeout = null;
    this.interval = null;
  }

  private emit(): void {
    this.onChange(this.state());
  }
}
