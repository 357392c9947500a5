import { useCallback, useRef, useSyncExternalStore } from 'react';
import type { SessionStatusStore } from './sessionStatus';

// A number that changes whenever the store reports a change, so a component re-renders on every
// status update without copying the store's state.
export function useStatusVersion(store: SessionStatusStore): number {
  const counter = useRef(0);
  const subscribe = useCallback(
    (cb: () => void) =>
      store.subscribe(() => {
        counter.current += 1;
        cb();
      }),
    [store],
  );
  return useSyncExternalStore(subscribe, () => counter.current, () => 0);
}
