// The window's registry of open terminals, by pane id. The terminal workspace registers each
// terminal it opens; destroying a pane ends it here: its output subscription and timers stop,
// its back-end session is killed (`pty_kill`) and its agent status is cleared. A destroyed pane
// without a terminal open in this window (not opened since launch) still has its session ended,
// or it would run on with nothing left to reach it.
import { invoke } from '../ipc';
import { sessionStatus } from '../sessions/sessionStatus';

export interface OpenTerminal {
  // Stops the output subscription and pending timers and disposes the emulator.
  dispose: () => void;
}

const terminals = new Map<string, OpenTerminal>();

export function registerTerminal(paneId: string, terminal: OpenTerminal): void {
  terminals.set(paneId, terminal);
}

export function hasTerminal(paneId: string): boolean {
  return terminals.has(paneId);
}

export function destroyTerminal(paneId: string): void {
  const t = terminals.get(paneId);
  if (t) {
    terminals.delete(paneId);
    try {
      t.dispose();
    } catch (e) {
      console.warn('[terminalRegistry] dispose failed:', e);
    }
  }
  invoke('pty_kill', { id: paneId }).catch(() => {});
  sessionStatus.clear(paneId);
}

export interface LiveSessionRow {
  pane_id: string;
  startup_id: string | null;
}

/** Every pane of a startup that has a session to end: its stored panes and the live sessions the
 * back end maps to it (panes of pages no longer stored, or opened by an earlier run). */
export function panesOfStartup(startupId: string, stored: readonly string[], live: readonly LiveSessionRow[]): {
  panes: string[];
  running: number;
} {
  const panes = new Set(stored);
  let running = 0;
  for (const row of live) {
    if (row.startup_id !== startupId && !panes.has(row.pane_id)) continue;
    running += 1;
    panes.add(row.pane_id);
  }
  return { panes: [...panes], running };
}
