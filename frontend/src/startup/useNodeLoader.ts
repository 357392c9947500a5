// The startup console's graph records: only the latest load applies its answer, error and
// loading flag, so a slow older answer (another startup's, say) never overwrites a newer one.
// A load is scheduled on entering a view after that view's delay, then repeats every 30 s and
// on each "work:new" naming this startup (or none); leaving the view or the startup cancels all
// three. While one of this startup's loads is under way, a reload asked for meanwhile waits for
// it and then runs once: starting it at once would discard the answer under way, and a load
// slower than the 30 s (a large graph, a loaded machine) or than the agents' events would then
// never show anything.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Unlisten } from '../ipc';
import { loadPlan, viewKey, type GraphNode, type View } from './startupModel';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
export type ListenFn = <T>(event: string, handler: (payload: T) => void) => Unlisten;

export const RELOAD_EVERY_MS = 30000;

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export function wantsReload(payload: unknown, startupId: string): boolean {
  const scopes = payload && typeof payload === 'object' ? (payload as Record<string, unknown>).scopes : undefined;
  if (!Array.isArray(scopes) || scopes.length === 0) return true;
  return scopes.includes(startupId);
}

export function useNodeLoader({ invoke, listen, startupId, view }: { invoke: InvokeFn; listen: ListenFn; startupId: string; view: View }) {
  const [nodes, setNodes] = useState<GraphNode[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const lastLoaded = useRef<{ startupId: string; at: number } | null>(null);
  const sidRef = useRef(startupId);
  sidRef.current = startupId;

  // The latest load while it is under way (its startup, and whether another was asked for
  // meanwhile); an answer applies only while its own load is still this one.
  const underWay = useRef<{ startupId: string; again: boolean } | null>(null);

  const reload = useCallback(
    (background = false) => {
      const sid = sidRef.current;
      const bg = background || lastLoaded.current?.startupId === sid;
      if (!bg) setLoading(true);
      if (underWay.current?.startupId === sid) {
        underWay.current.again = true;
        return;
      }
      const mine = { startupId: sid, again: false };
      underWay.current = mine;
      invoke<unknown>('graph_list')
        .then((all) => {
          if (mine !== underWay.current) return;
          const begin = performance.now();
          const list = Array.isArray(all) ? all : [];
          const kept: GraphNode[] = [];
          for (const n of list) if (n && typeof n === 'object' && (n as GraphNode).startup_id === sid) kept.push(n as GraphNode);
          performance.measure?.('plorin:startup-filter', { start: begin, end: performance.now() });
          setNodes(kept);
          setError(null);
          lastLoaded.current = { startupId: sid, at: Date.now() };
        })
        .catch((e: unknown) => {
          if (mine === underWay.current) setError(errText(e));
        })
        .finally(() => {
          if (mine !== underWay.current) return;
          setLoading(false);
          underWay.current = null;
          if (mine.again) reloadRef.current(true);
        });
    },
    [invoke],
  );
  const reloadRef = useRef(reload);
  reloadRef.current = reload;

  // another startup's records are never shown under this one's header
  const shownFor = useRef(startupId);
  if (shownFor.current !== startupId) {
    shownFor.current = startupId;
    if (nodes.length > 0) setNodes([]);
  }

  const key = viewKey(view);
  useEffect(() => {
    const plan = loadPlan(view, lastLoaded.current?.startupId === startupId);
    if (!plan) return;
    const first = setTimeout(() => reload(plan.background), plan.delayMs);
    const every = setInterval(() => reload(true), RELOAD_EVERY_MS);
    const unlisten = listen<unknown>('work:new', (payload) => {
      if (wantsReload(payload, startupId)) reload(true);
    });
    return () => {
      clearTimeout(first);
      clearInterval(every);
      unlisten();
      // a reload asked for while the view was open is not run after it closed
      if (underWay.current) underWay.current.again = false;
    };
  }, [key, startupId, reload, listen]); // eslint-disable-line react-hooks/exhaustive-deps

  return { nodes, loading, error, reload };
}
