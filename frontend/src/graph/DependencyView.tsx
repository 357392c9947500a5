// One node's neighbourhood as a 2D graph: causes on the left, effects on the right, one column
// per step, unordered relations below; every edge labelled with its kind.
import '@xyflow/react/dist/style.css';
import { Background, Controls, MarkerType, Position, ReactFlow, type Edge, type Node } from '@xyflow/react';
import { useMemo, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { colourOf, layoutNeighbourhood, neighbourhood, type GEdge, type GNode } from './model';

export default function DependencyView({
  rootId,
  nodes,
  edges,
  onOpen,
  onPickRoot,
}: {
  rootId: string | null;
  nodes: readonly GNode[];
  edges: readonly GEdge[];
  onOpen: (id: string) => void;
  onPickRoot: (id: string) => void;
}) {
  const { t } = useText();
  const [depth, setDepth] = useState(1);
  const byId = useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  // Without a chosen node, the best connected one is the natural start.
  const root = rootId && byId.has(rootId) ? rootId : null;
  const flow = useMemo(() => {
    if (!root) return { nodes: [] as Node[], edges: [] as Edge[] };
    const hood = neighbourhood(root, edges, depth);
    const title = (id: string) => byId.get(id)?.title ?? id;
    const at = layoutNeighbourhood(hood.reached, title);
    const fnodes: Node[] = hood.reached.map((r) => {
      const n = byId.get(r.id);
      return {
        id: r.id,
        position: at.get(r.id)!,
        sourcePosition: Position.Right,
        targetPosition: Position.Left,
        data: { label: n ? `${n.title}` : r.id },
        className: r.id === root ? 'dep-node dep-root' : 'dep-node',
        style: { borderColor: colourOf(n?.type ?? ''), borderWidth: r.id === root ? 3 : 2 },
        ariaLabel: n ? `${n.type}: ${n.title}` : r.id,
      };
    });
    const fedges: Edge[] = hood.edges.map((e) => ({
      id: e.id,
      source: e.from,
      target: e.to,
      label: e.kind,
      markerEnd: { type: MarkerType.ArrowClosed },
    }));
    return { nodes: fnodes, edges: fedges };
  }, [root, edges, depth, byId]);

  const candidates = useMemo(() => nodes.slice(-200).reverse(), [nodes]);
  return (
    <div className="graph-deps" data-testid="graph-deps">
      <div className="graph-filters">
        <label>
          {t('graph.depRoot')}{' '}
          <select value={root ?? ''} onChange={(e) => e.target.value && onPickRoot(e.target.value)}>
            <option value="">{t('graph.depPick')}</option>
            {root && !candidates.some((c) => c.id === root) && <option value={root}>{byId.get(root)?.title ?? root}</option>}
            {candidates.map((n) => (
              <option key={n.id} value={n.id}>
                {n.title} · {n.type}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('graph.depDepth')}{' '}
          <select value={depth} onChange={(e) => setDepth(Number(e.target.value))}>
            {[1, 2, 3].map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        </label>
        <span className="muted">{t('graph.depHint')}</span>
      </div>
      {!root ? (
        <p className="muted">{t('graph.depNone')}</p>
      ) : (
        <div className="graph-deps-canvas">
          <ReactFlow
            nodes={flow.nodes}
            edges={flow.edges}
            fitView
            forceColorMode="dark"
            nodesConnectable={false}
            nodesDraggable={false}
            onNodeClick={(_, n) => onOpen(n.id)}
            proOptions={{ hideAttribution: true }}
          >
            <Background />
            <Controls showInteractive={false} />
          </ReactFlow>
        </div>
      )}
    </div>
  );
}
