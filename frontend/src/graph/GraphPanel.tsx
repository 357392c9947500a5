// The connective graph overlay's content: the scope (all startups or one), the tabs and the
// detail of the node last opened. The records come from `graph_list` and `graph_edges`, read
// again every few seconds and on "work:new", and redrawn only when the listing changed.
import './graph.css';
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc';
import { useText } from '../i18n/TextProvider';
import type { InvokeFn } from '../shell/platform';
import type { Startup } from '../state/store';
import { degrees, pollDelay, scopeGraph, signature } from './model';
import { mark } from './timing';
import NodeDetail from './NodeDetail';

// The overlay opens on the live view: its script starts loading with this module, beside the
// first listing, instead of after it.
const graphViewModule = import('./GraphView');
const GraphView = lazy(() => graphViewModule);
const DependencyView = lazy(() => import('./DependencyView'));
const ActivityView = lazy(() => import('./ActivityView'));
const NodeList = lazy(() => import('./NodeList'));
const OrchestrationView = lazy(() => import('./OrchestrationView'));
const PulsePanel = lazy(() => import('../usage/PulsePanel'));

export type GraphTab = 'live' | 'deps' | 'activity' | 'list' | 'orchestration' | 'pulse';
const TABS: readonly { id: GraphTab; icon: string; key: string }[] = [
  { id: 'live', icon: '🌐', key: 'graph.graph' },
  { id: 'deps', icon: '🕸', key: 'graph.deps' },
  { id: 'activity', icon: '📅', key: 'graph.activity' },
  { id: 'list', icon: '📋', key: 'graph.list' },
  { id: 'orchestration', icon: '🎛', key: 'graph.orchestration' },
  { id: 'pulse', icon: '📈', key: 'pulse.tab' },
];

interface Listing {
  nodes: unknown[];
  edges: unknown[];
  sig: string;
}

function useGraphListing(invoke: InvokeFn, listen: typeof ipcListen) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState('');
  const sigRef = useRef('');
  const ticket = useRef(0);
  const load = useCallback(async () => {
    const mine = ++ticket.current;
    try {
      const [nodes, edges] = await Promise.all([invoke<unknown[]>('graph_list'), invoke<unknown[]>('graph_edges')]);
      if (mine !== ticket.current) return;
      const n = Array.isArray(nodes) ? nodes : [];
      const e = Array.isArray(edges) ? edges : [];
      const sig = signature(n, e);
      setError('');
      if (sig === sigRef.current) return;
      sigRef.current = sig;
      countRef.current = n.length;
      mark('graph-overlay:listed');
      setListing({ nodes: n, edges: e, sig });
    } catch (err) {
      if (mine === ticket.current) setError(String(err));
    }
  }, [invoke]);
  const countRef = useRef(0);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let live = true;
    const tick = async () => {
      if (document.visibilityState !== 'hidden') await load();
      if (live) timer = setTimeout(() => void tick(), pollDelay(countRef.current));
    };
    void tick();
    let unlisten: (() => void) | null = null;
    try {
      unlisten = listen('work:new', () => void load());
    } catch {
      // no event channel: the poll still brings new records
    }
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
      unlisten?.();
    };
  }, [load, listen]);
  return { listing, error, reload: load };
}

export default function GraphPanel({
  startups,
  scope: initialScope,
  focusNodeId = null,
  invoke = ipcInvoke,
  listen = ipcListen,
  onOpenCode,
  onJumpToPane,
}: {
  startups: Startup[];
  scope: string | null;
  focusNodeId?: string | null;
  invoke?: InvokeFn | undefined;
  listen?: typeof ipcListen;
  onClose?: () => void;
  onOpenCode?: ((path: string, line: number | null) => void) | undefined;
  onJumpToPane?: ((paneId: string) => void) | undefined;
}) {
  const { t } = useText();
  const [tab, setTab] = useState<GraphTab>('live');
  const [scope, setScope] = useState<string | null>(initialScope);
  const [openId, setOpenId] = useState<string | null>(focusNodeId);
  useEffect(() => {
    if (focusNodeId) setOpenId(focusNodeId);
  }, [focusNodeId]);
  const [depRoot, setDepRoot] = useState<string | null>(null);
  const [capture, setCapture] = useState('');
  const { listing, error, reload } = useGraphListing(invoke, listen);

  const graph = useMemo(() => scopeGraph(listing?.nodes ?? [], listing?.edges ?? [], scope), [listing, scope]);
  const degree = useMemo(() => degrees(graph.nodes, graph.edges), [graph]);
  const byId = useMemo(() => new Map(graph.nodes.map((n) => [n.id, n])), [graph]);
  const open = openId ? byId.get(openId) : undefined;
  const rootForDeps = useMemo(() => {
    if (depRoot && byId.has(depRoot)) return depRoot;
    let best: string | null = null;
    let most = -1;
    for (const [id, d] of degree) if (d > most) [best, most] = [id, d];
    return best;
  }, [depRoot, byId, degree]);

  const captureNow = async () => {
    setCapture('…');
    try {
      await invoke('capture_now');
      setCapture('');
      await reload();
    } catch (e) {
      setCapture(String(e));
    }
  };

  const loading = <p className="muted">{t('graph.loading')}</p>;
  return (
    <div className="graph-panel">
      <div className="graph-toolbar">
        <div className="graph-tabs" role="tablist" aria-label={t('graph.tabs')}>
          {TABS.map((x) => (
            <button key={x.id} type="button" role="tab" aria-selected={tab === x.id} onClick={() => setTab(x.id)}>
              {x.icon} {t(x.key)}
            </button>
          ))}
        </div>
        <span className="top-spacer" />
        <label>
          {t('graph.scope')}{' '}
          <select value={scope ?? ''} onChange={(e) => setScope(e.target.value || null)}>
            <option value="">{t('graph.allStartups')}</option>
            {startups.map((s) => (
              <option key={s.id} value={s.id}>
                {s.emoji} {s.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => void reload()}>
          {t('graph.refresh')}
        </button>
        <button type="button" onClick={() => void captureNow()} title={t('graph.realHint')}>
          {t('graph.captureNow')}
        </button>
      </div>
      {capture && capture !== '…' && <p className="error" role="alert">{capture}</p>}
      {error && <p className="error" role="alert">{error}</p>}
      <div className="graph-body">
        <div className="graph-main">
          <Suspense fallback={loading}>
            {tab === 'pulse' ? (
              <PulsePanel startups={startups} startupId={scope} invoke={invoke} />
            ) : tab === 'orchestration' ? (
              <OrchestrationView startups={startups} scope={scope} invoke={invoke} onJumpToPane={onJumpToPane} />
            ) : tab === 'live' ? (
              listing !== null && graph.nodes.length === 0 ? (
                <p className="muted">{t('graph.empty')}</p>
              ) : (
                // mounted before the first listing, so the renderer starts while it loads
                <GraphView nodes={graph.nodes} edges={graph.edges} degree={degree} selectedId={openId} onOpen={setOpenId} loading={listing === null} />
              )
            ) : listing === null ? (
              loading
            ) : tab === 'deps' ? (
              <DependencyView rootId={rootForDeps} nodes={graph.nodes} edges={graph.edges} onOpen={setOpenId} onPickRoot={setDepRoot} />
            ) : tab === 'activity' ? (
              <ActivityView nodes={graph.nodes} onOpen={setOpenId} />
            ) : (
              <NodeList nodes={graph.nodes} scope={scope} invoke={invoke} onOpen={setOpenId} />
            )}
          </Suspense>
        </div>
        {open && tab !== 'pulse' && tab !== 'orchestration' && (
          <NodeDetail
            node={open}
            edges={graph.edges}
            byId={byId}
            onOpen={setOpenId}
            onShowDeps={(id) => {
              setDepRoot(id);
              setTab('deps');
            }}
            onOpenCode={onOpenCode}
            onClose={() => setOpenId(null)}
          />
        )}
      </div>
    </div>
  );
}
