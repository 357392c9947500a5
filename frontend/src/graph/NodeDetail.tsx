// One node: its fields, evidence and edges, with links to the code drawer at a source location
// it names and to the work item it belongs to. Every stored text is shown as text.
import { useMemo } from 'react';
import { useText } from '../i18n/TextProvider';
import { findReferences, formatLocation, type SourceLocation } from '../text/sourceLocations';
import { colourOf, edgesOf, locationTexts, workItemOf, type GEdge, type GNode } from './model';

export default function NodeDetail({
  node,
  edges,
  byId,
  onOpen,
  onShowDeps,
  onOpenCode,
  onClose,
}: {
  node: GNode;
  edges: readonly GEdge[];
  byId: ReadonlyMap<string, GNode>;
  onOpen: (id: string) => void;
  onShowDeps: (id: string) => void;
  onOpenCode?: ((path: string, line: number | null) => void) | undefined;
  onClose: () => void;
}) {
  const { t } = useText();
  const rows = useMemo(() => edgesOf(node.id, edges), [node.id, edges]);
  const workItem = useMemo(() => workItemOf(node, edges, byId), [node, edges, byId]);
  const locations = useMemo(() => {
    const seen = new Map<string, SourceLocation>();
    for (const text of locationTexts(node)) for (const r of findReferences(text)) seen.set(formatLocation(r.location), r.location);
    return [...seen.values()];
  }, [node]);
  const field = (label: string, value: string) =>
    value ? (
      <>
        <dt>{label}</dt>
        <dd>{value}</dd>
      </>
    ) : null;
  return (
    <aside className="graph-detail" aria-label={t('graph.detail')} data-testid="graph-detail">
      <header>
        <span className="graph-swatch" style={{ background: colourOf(node.type) }} />
        <h3>{node.title}</h3>
        <button type="button" className="close-button" onClick={onClose} aria-label={t('common.close')}>
          ✕
        </button>
      </header>
      {node.body && <pre className="graph-detail-body">{node.body}</pre>}
      <dl>
        {field(t('graph.filterType'), node.type)}
        {field(t('graph.filterDomain'), node.domain)}
        {field(t('graph.filterProvenance'), node.provenance)}
        {field(t('graph.status'), node.status)}
        {field(t('graph.colCreated'), node.createdAt)}
        {field(t('graph.invalidAt'), node.invalidAt)}
        {field(t('graph.nodeId'), node.id)}
      </dl>
      {node.evidence && (
        <>
          <h4>{t('graph.evidence')}</h4>
          <dl className="graph-evidence">
            {Object.entries(node.evidence).map(([k, v]) => (
              <div key={k}>
                <dt>{k}</dt>
                <dd>{typeof v === 'string' ? v : JSON.stringify(v)}</dd>
              </div>
            ))}
          </dl>
        </>
      )}
      <div className="graph-detail-links">
        {workItem && (
          <button type="button" className="link-button" onClick={() => onOpen(workItem)}>
            🧩 {t('graph.workItem')}: {byId.get(workItem)?.title ?? workItem}
          </button>
        )}
        {onOpenCode &&
          locations.map((loc) => (
            <button key={formatLocation(loc)} type="button" className="link-button" onClick={() => onOpenCode(loc.path, loc.line)}>
              📄 {formatLocation(loc)}
            </button>
          ))}
        <button type="button" className="link-button" onClick={() => onShowDeps(node.id)}>
          🕸 {t('graph.showDeps')}
        </button>
      </div>
      <h4>
        {t('graph.edges')} ({rows.length})
      </h4>
      {rows.length === 0 ? (
        <p className="muted">{t('graph.noEdges')}</p>
      ) : (
        <ul className="graph-detail-edges">
          {rows.map((r) => (
            <li key={`${r.edge.id}:${r.direction}`}>
              <span className="muted">{r.direction === 'out' ? `${r.edge.kind} →` : `← ${r.edge.kind}`}</span>{' '}
              {byId.has(r.otherId) ? (
                <button type="button" className="link-button" onClick={() => onOpen(r.otherId)}>
                  {byId.get(r.otherId)!.title}
                </button>
              ) : (
                <span>{r.otherId}</span>
              )}
            </li>
          ))}
        </ul>
      )}
    </aside>
  );
}
