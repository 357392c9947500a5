// A lazily loaded screen whose failed load can be asked for again. React's `lazy` keeps a failed
// load's error for good, so without this "try again", or closing and reopening the overlay,
// shows the same failure until the whole page is reloaded.
import { createElement, lazy, type ComponentType } from 'react';

export interface RetryableScreen<P extends object> {
  Screen: ComponentType<P>;
  // After a failed load, the next render loads the script again; otherwise nothing changes
  // (a loaded screen is never loaded twice).
  reset: () => void;
}

export function retryableLazy<P extends object>(load: () => Promise<{ default: ComponentType<P> }>): RetryableScreen<P> {
  let failed = false;
  const make = () =>
    lazy(() =>
      load().catch((e: unknown) => {
        failed = true;
        throw e;
      }),
    );
  let current = make();
  // A stable component type around the current loader, so a reset swaps only what it renders.
  function Screen(props: P) {
    return createElement(current, props);
  }
  return {
    Screen,
    reset: () => {
      if (!failed) return;
      failed = false;
      current = make();
    },
  };
}
