// Where a text the palette dispatches goes: an area's agent, a pane of the page on screen, or,
// for another startup, its first pane once its page has loaded. Kept apart from the shell so the
// choice and the delayed write can be tested on their own.

export const PENDING_WRITE_MS = 700;

export type DispatchPlan =
  | { kind: 'zone'; startupId: string; zone: string; text: string }
  | { kind: 'pane'; paneId: string; text: string }
  | { kind: 'pending'; startupId: string; text: string }
  | { kind: 'none' };

export interface DispatchView {
  activeStartupId: string | null;
  // the active startup's current page: its panes in tree order (none without a page)
  pagePanes: readonly string[] | null;
  focusedPane: string | null;
}

export function planDispatch(view: DispatchView, startupId: string, text: string, zone = 'main'): DispatchPlan {
  if (zone !== 'main') return { kind: 'zone', startupId, zone, text };
  if (startupId === view.activeStartupId && view.pagePanes !== null) {
    const panes = view.pagePanes;
    const paneId = view.focusedPane !== null && panes.includes(view.focusedPane) ? view.focusedPane : (panes[0] ?? null);
    return paneId === null ? { kind: 'none' } : { kind: 'pane', paneId, text };
  }
  return { kind: 'pending', startupId, text };
}

export interface Timers {
  set: (fn: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// The dispatch waiting for its startup's page. `pageChanged` is called on every change of the
// current page; for the awaited startup it answers the pane to focus and writes the text there
// 700 ms later, unless the page changes again first.
export class PendingDispatch {
  private pending: { startupId: string; text: string } | null = null;
  private timer: unknown = null;

  constructor(
    private readonly write: (paneId: string, text: string) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  set(startupId: string, text: string): void {
    this.pending = { startupId, text };
  }

  get waiting(): boolean {
    return this.pending !== null;
  }

  pageChanged(activeStartupId: string | null, pagePanes: readonly string[]): string | null {
    this.cancelWrite();
    const p = this.pending;
    if (p === null || p.startupId !== activeStartupId) return null;
    this.pending = null;
    const paneId = pagePanes[0];
    if (paneId === undefined) return null;
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.write(paneId, p.text);
    }, PENDING_WRITE_MS);
    return paneId;
  }

  cancelWrite(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  dispose(): void {
    this.cancelWrite();
    this.pending = null;
  }
}
