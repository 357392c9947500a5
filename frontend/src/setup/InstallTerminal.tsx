// The terminal of one install run: subscribed to its pane's output before the back end starts
// the command, the user's keys (their own password for sudo) written to it, and its end told
// once. The pane goes when the terminal does.
import { useEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import type { Unlisten } from '../ipc';
import { paneClosed } from './setupCheck';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type ListenFn = <T>(event: string, handler: (payload: T) => void) => Unlisten;

const COLS = 100;
const ROWS = 12;

export function InstallTerminal({
  id,
  installKey,
  label,
  invoke,
  listen,
  onEnded,
  onFailed,
}: {
  id: string;
  installKey: string;
  label: string;
  invoke: InvokeFn;
  listen: ListenFn;
  onEnded: () => void;
  onFailed: (error: string) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const ended = useRef(onEnded);
  const failed = useRef(onFailed);
  const calls = useRef({ invoke, listen });
  ended.current = onEnded;
  failed.current = onFailed;
  calls.current = { invoke, listen };

  // Once per pane id: a new render of the dialog must never start the command again.
  useEffect(() => {
    const { invoke, listen } = calls.current;
    const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: 2000 });
    if (host.current) term.open(host.current);
    term.focus();
    let done = false;
    const typing = term.onData((input) => void invoke('pty_write', { id, input }).catch(() => {}));
    const unlisten = listen<{ id?: unknown; data?: unknown }>('pty-output', (p) => {
      if (p?.id !== id || typeof p.data !== 'string') return;
      term.write(p.data);
      if (!done && paneClosed(p.data, id)) {
        done = true;
        ended.current();
      }
    });
    invoke('install_in_pane', { key: installKey, id, cols: COLS, rows: ROWS }).catch((e: unknown) => {
      done = true;
      failed.current(e instanceof Error ? e.message : String(e));
    });
    return () => {
      unlisten();
      typing.dispose();
      term.dispose();
      void invoke('pty_kill', { id }).catch(() => {});
    };
  }, [id, installKey]);

  return <div ref={host} className="setup-terminal" role="group" aria-label={label} data-testid="install-terminal" data-pane-id={id} />;
}
