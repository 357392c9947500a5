// Holds a terminal's redraws back while it goes on parsing. Each scrolled line asks the
// terminal to redraw its rows and to update its scroll area in the next frame, and sets its
// scroll area's size and its input box's place at once; a terminal handed output a little at a
// time would lay out and redraw every frame. Held, all of that is kept, and done together when
// asked to (`draw`) or let go.

import type { HeldDraws } from './outputFeed';

interface RenderInternals {
  refreshRows(start: number, end: number, isRedrawOnly?: boolean): void;
  addRefreshCallback(callback: FrameRequestCallback): number;
}

interface CoreInternals {
  _renderService?: Partial<RenderInternals>;
  _viewport?: unknown;
}

// A method the terminal calls on its own instance: an own property stands in for it, and a
// call while `held` says so is only noted. Answers what runs a noted call (as called with no
// arguments: from the terminal's state then) and whether one is noted, or null where there is no
// such method.
function deferred(owner: unknown, name: string, held: () => boolean): { run(): void; due(): boolean } | null {
  const o = owner as Record<string, unknown> | null | undefined;
  const method = o?.[name];
  if (typeof method !== 'function') return null;
  const call = (method as (...args: unknown[]) => void).bind(o);
  let due = false;
  o![name] = (...args: unknown[]) => {
    if (held()) due = true;
    else call(...args);
  };
  return {
    run: () => {
      if (!due) return;
      due = false;
      call();
    },
    due: () => due,
  };
}

// null for a terminal not yet opened, or not shaped as expected (another version of the library).
export function heldDraws(term: unknown): HeldDraws | null {
  const core = (term as { _core?: CoreInternals } | null)?._core;
  const svc = core?._renderService;
  if (!svc || typeof svc.refreshRows !== 'function' || typeof svc.addRefreshCallback !== 'function') return null;
  const known = patched.get(svc);
  if (known) return known;
  const render = svc as RenderInternals;
  const refreshRows = render.refreshRows.bind(render);
  const addRefreshCallback = render.addRefreshCallback.bind(render);
  let held = false;
  let from = Infinity;
  let to = -1;
  let callbacks: FrameRequestCallback[] = [];
  const syncScrollArea = deferred(core?._viewport, '_sync', () => held);
  const syncInputBox = deferred(core, '_syncTextArea', () => held);
  render.refreshRows = (start, end, isRedrawOnly) => {
    if (!held) return refreshRows(start, end, isRedrawOnly);
    from = Math.min(from, start);
    to = Math.max(to, end);
  };
  // Its callers keep the id only to know one is queued; nothing cancels it.
  render.addRefreshCallback = (callback) => {
    if (!held) return addRefreshCallback(callback);
    callbacks.push(callback);
    return -1;
  };
  const draw = () => {
    syncScrollArea?.run();
    syncInputBox?.run();
    if (to >= 0) {
      const [start, end] = [from, to];
      from = Infinity;
      to = -1;
      refreshRows(start, end);
    }
    const queued = callbacks;
    callbacks = [];
    for (const callback of queued) addRefreshCallback(callback);
  };
  const handle: HeldDraws = {
    hold: (on) => {
      held = on;
      if (!on) draw();
    },
    draw,
    pending: () => to >= 0 || callbacks.length > 0 || (syncScrollArea?.due() ?? false) || (syncInputBox?.due() ?? false),
  };
  patched.set(svc, handle);
  return handle;
}

const patched = new WeakMap<object, HeldDraws>();
