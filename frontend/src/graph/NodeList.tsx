// Every node of the scope: searched by `graph_query` when text is given (its ranking is kept),
// filtered by type, domain and provenance, sorted by time; a row opens the node's detail.
import { useEffect, useMemo, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import type { InvokeFn } from '../shell/platform';
import { colourOf, facetValues, matchesFilter, sortByTime, toNode, type GNode } from './model';

const ROWS_SHOWN = 200;
const SEARCH_LIMIT = 2000;

export default function NodeList({
  nodes,
  scope,
  invoke,
  onOpen,
}: {
  nodes: readonly GNode[];
  scope: string | null;
  invoke?: InvokeFn | undefined;
  onOpen: (id: string) => void;
}) {
  const { t } = useText();
  const [text, setText] = useState('');
  const [query, setQuery] = useState('');
  const [type, setType] = useState('');
  const [domain, setDomain] = useState('');
  const [provenance, setProvenance] = useState('');
  const [order, setOrder] = useState<'newest' | 'oldest' | 'best'>('newest');
  const [hits, setHits] = useState<string[] | null>(null);
  const [error, setError] = useState('');
  const [shown, setShown] = useState(ROWS_SHOWN);

  // The search runs in the back end, so it answers as fast as the graph's own query.
  useEffect(() => {
    const q = query.trim();
    if (q === '' || !invoke) {
      setHits(null);
      setError('');
      return;
    }
    let live = true;
    const args: Record<string, unknown> = { nodeTypes: type ? [type] : [], text: q, limit: SEARCH_LIMIT };
    if (scope) args.startupId = scope;
    if (domain) args.domain = domain;
    if (provenance) args.provenance = [provenance];
    invoke<unknown[]>('graph_query', args).then(
      (rows) => {
        if (!live) return;
        const ids = (Array.isArray(rows) ? rows : []).map(toNode).filter((n): n is GNode => n !== null).map((n) => n.id);
        setHits(ids);
        setError('');
        setOrder('best');
      },
      (e) => {
        if (!live) return;
        setHits([]);
        setError(String(e));
      },
    );
    return () => {
      live = false;
    };
  }, [query, type, domain, provenance, scope, invoke]);

  const types = useMemo(() => facetValues(nodes, 'type'), [nodes]);
  const domains = useMemo(() => facetValues(nodes, 'domain'), [nodes]);
  const provenances = useMemo(() => facetValues(nodes, 'provenance'), [nodes]);
  const byId = useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const rows = useMemo(() => {
    const f = { types: type ? [type] : [], domain, provenance };
    if (hits) {
      const found = hits.map((id) => byId.get(id)).filter((n): n is GNode => !!n && matchesFilter(n, f));
      return order === 'best' ? found : sortByTime(found, order);
    }
    return sortByTime(
      nodes.filter((n) => matchesFilter(n, f)),
      order === 'oldest' ? 'oldest' : 'newest',
    );
  }, [nodes, byId, hits, type, domain, provenance, order]);

  const select = (label: string, value: string, set: (v: string) => void, values: string[]) => (
    <label>
      {label}{' '}
      <select value={value} onChange={(e) => set(e.target.value)}>
        <option value="">{t('graph.any')}</option>
        {values.map((v) => (
          <option key={v} value={v}>
            {v}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <div className="graph-list" data-testid="graph-list">
      <form
        className="graph-filters"
        onSubmit={(e) => {
          e.preventDefault();
          setQuery(text);
        }}
      >
        <input
          type="search"
          value={text}
          placeholder={t('graph.searchPlaceholder')}
          aria-label={t('graph.search')}
          onChange={(e) => {
            setText(e.target.value);
            if (e.target.value.trim() === '') setQuery('');
          }}
        />
        <button type="submit">{t('graph.search')}</button>
        {select(t('graph.filterType'), type, setType, types)}
        {select(t('graph.filterDomain'), domain, setDomain, domains)}
        {select(t('graph.filterProvenance'), provenance, setProvenance, provenances)}
        <label>
          {t('graph.sort')}{' '}
          <select value={order} onChange={(e) => setOrder(e.target.value as typeof order)}>
            {hits && <option value="best">{t('graph.sortBest')}</option>}
            <option value="newest">{t('graph.sortNewest')}</option>
            <option value="oldest">{t('graph.sortOldest')}</option>
          </select>
        </label>
      </form>
      {error && <p className="error" role="alert">{error}</p>}
      <p className="muted" data-testid="graph-list-count">
        {rows.length.toLocaleString('en-US')}
        {t('graph.rowCount')}
      </p>
      {rows.length === 0 ? (
        <p className="muted">{t('graph.empty')}</p>
      ) : (
        <table className="graph-table">
          <thead>
            <tr>
              <th>{t('graph.colTitle')}</th>
              <th>{t('graph.filterType')}</th>
              <th>{t('graph.filterDomain')}</th>
              <th>{t('graph.filterProvenance')}</th>
              <th>{t('graph.colCreated')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.slice(0, shown).map((n) => (
              <tr key={n.id} data-testid="graph-list-row">
                <td>
                  <button type="button" className="link-button" onClick={() => onOpen(n.id)}>
                    {n.title}
                  </button>
                </td>
                <td>
                  <span className="graph-swatch" style={{ background: colourOf(n.type) }} /> {n.type}
                </td>
                <td>{n.domain}</td>
                <td>{n.provenance}</td>
                <td>{n.createdAt}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {rows.length > shown && (
        <button type="button" onClick={() => setShown((s) => s + ROWS_SHOWN)}>
          {t('activity.more')}
        </button>
      )}
    </div>
  );
}
