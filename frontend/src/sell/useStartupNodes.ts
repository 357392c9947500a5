// The startup's graph nodes for the Sell unit, loaded once and on request; a request counter keeps
// a late older answer from replacing a newer one.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { GraphNode } from './sellModel';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function useStartupNodes(startupId: string | undefined, invoke: InvokeFn) {
  const [nodes, setNodes] = useState<GraphNode[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    if (!startupId) return;
    invoke<unknown>('graph_list').then(
      (list) => {
        if (mine !== seq.current) return;
        const kept = (Array.isArray(list) ? list : []).filter((n): n is GraphNode => !!n && typeof n === 'object' && (n as GraphNode).startup_id === startupId);
        setNodes(kept);
        setError(null);
        setLoaded(true);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        setError(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
        setLoaded(true);
      },
    );
  }, [startupId, invoke]);
  useEffect(() => {
    reload();
    return () => {
      seq.current += 1;
    };
  }, [reload]);
  return { nodes, error, loaded, reload };
}
