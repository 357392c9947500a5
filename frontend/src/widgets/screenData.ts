// What the area screens read: the startup's graph nodes and a clock for relative times.
import { useCallback, useEffect, useRef, useState } from 'react';

export type GraphNode = Record<string, unknown>;
export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const errText = (e: unknown): string => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

// The startup's nodes, loaded on mount and on `reload`. A request counter keeps a late older
// answer (another startup's, say) from replacing a newer one; a failed load keeps the previous
// list and reports its error until a load succeeds; a new startup starts from an empty list.
export function useStartupNodes(startupId: string | undefined, invoke: InvokeFn) {
  const [nodes, setNodes] = useState<GraphNode[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const seq = useRef(0);
  const reload = useCallback(async () => {
    if (!startupId) return;
    const mine = ++seq.current;
    try {
      const all = await invoke<unknown>('graph_list');
      if (mine !== seq.current) return;
      const list = Array.isArray(all) ? all : [];
      setNodes(list.filter((n): n is GraphNode => !!n && typeof n === 'object' && (n as GraphNode).startup_id === startupId));
      setError(null);
    } catch (e) {
      if (mine !== seq.current) return;
      setError(errText(e));
    }
    setLoaded(true);
  }, [startupId, invoke]);
  useEffect(() => {
    setNodes([]);
    setError(null);
    setLoaded(false);
    void reload();
    return () => {
      seq.current += 1; // a load still out for the previous startup is dropped
    };
  }, [reload]);
  return { nodes, error, loaded, reload };
}

// The clock of relative times, moved on every `everyMs`.
export function useNow(everyMs = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}
