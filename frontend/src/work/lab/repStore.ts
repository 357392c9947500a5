// The Lab's reps, one per terminal pane, in memory for as long as the window runs. The drawer
// reads the rep of the pane that has focus: switching panes leaves the old rep under its pane
// and brings back the new pane's (or a blank one); closing the drawer drops nothing. Nothing is
// written to local storage: what outlives the window is what the rep wrote to the graph.
import { useCallback, useSyncExternalStore } from 'react';
import { blankRep, type Rep } from './rep';

/** The key of the rep kept while no pane has focus. */
export const NO_PANE = '';

export interface RepStore {
  get(paneId: string): Rep;
  update(paneId: string, change: (rep: Rep) => Rep): void;
  subscribe(listener: () => void): () => void;
}

export function createRepStore(): RepStore {
  const reps = new Map<string, Rep>();
  const listeners = new Set<() => void>();
  return {
    get(paneId) {
      let rep = reps.get(paneId);
      if (!rep) {
        rep = blankRep();
        reps.set(paneId, rep);
      }
      return rep;
    },
    update(paneId, change) {
      reps.set(paneId, change(this.get(paneId)));
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The window's reps. */
export const repStore: RepStore = createRepStore();

/** The rep of one pane and a patcher for it. */
export function useRep(store: RepStore, paneId: string): [Rep, (patch: Partial<Rep> | ((rep: Rep) => Partial<Rep>)) => void] {
  const rep = useSyncExternalStore(
    store.subscribe,
    () => store.get(paneId),
    () => store.get(paneId),
  );
  const patch = useCallback(
    (p: Partial<Rep> | ((rep: Rep) => Partial<Rep>)) =>
      store.update(paneId, (cur) => ({ ...cur, ...(typeof p === 'function' ? p(cur) : p) })),
    [store, paneId],
  );
  return [rep, patch];
}
