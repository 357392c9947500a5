// The window's one mirror of its local storage in the back end (see pageState.ts), made on first
// use: the entry awaits its start before the first render, the storage banner shows its notices.
import { invoke } from '../ipc';
import { createPageStateMirror, type PageStateMirror } from './pageState';
import { SHELL_RESOLVERS } from './pageStateMerge';
import { storage } from './storage';

let mirror: PageStateMirror | null = null;

export function windowPageState(): PageStateMirror {
  mirror ??= createPageStateMirror({
    storage,
    transport: { invoke: (cmd, args, options) => invoke(cmd, args, options) },
    events: {
      addEventListener: (type, listener) => (type === 'pagehide' ? window : document).addEventListener(type, listener),
      visibilityState: () => document.visibilityState,
    },
    resolvers: SHELL_RESOLVERS,
  });
  return mirror;
}
