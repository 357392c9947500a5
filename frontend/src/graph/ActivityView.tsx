// Records per day, split by domain and by node type, with filters and the chosen day's records.
import { useMemo, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { bucketByDay, colourOf, facetValues, recordsOfDay, type GNode, type NodeFilter } from './model';

const DAYS_SHOWN = 30;
const RECORDS_SHOWN = 50;

export default function ActivityView({ nodes, onOpen }: { nodes: readonly GNode[]; onOpen: (id: string) => void }) {
  const { t } = useText();
  const [type, setType] = useState('');
  const [domain, setDomain] = useState('');
  const [day, setDay] = useState<string | null>(null);
  const [more, setMore] = useState(false);
  const filter: NodeFilter = useMemo(() => ({ types: type ? [type] : [], domain }), [type, domain]);
  const days = useMemo(() => bucketByDay(nodes, filter), [nodes, filter]);
  const types = useMemo(() => facetValues(nodes, 'type'), [nodes]);
  const domains = useMemo(() => facetValues(nodes, 'domain'), [nodes]);
  const chosen = day ?? days[0]?.day ?? null;
  const records = useMemo(() => (chosen ? recordsOfDay(nodes, chosen, filter) : []), [nodes, chosen, filter]);
  const peak = Math.max(1, ...days.slice(0, DAYS_SHOWN).map((d) => d.total));
  return (
    <div className="graph-activity" data-testid="graph-activity">
      <div className="graph-filters">
        <label>
          {t('graph.filterType')}{' '}
          <select value={type} onChange={(e) => setType(e.target.value)}>
            <option value="">{t('graph.any')}</option>
            {types.map((v) => (
              <option key={v} value={v}>
                {v}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('graph.filterDomain')}{' '}
          <select value={domain} onChange={(e) => setDomain(e.target.value)}>
            <option value="">{t('graph.any')}</option>
            {domains.map((v) => (
              <option key={v} value={v}>
                {v}
              </option>
            ))}
          </select>
        </label>
      </div>
      {days.length === 0 ? (
        <p className="muted">{t('graph.empty')}</p>
      ) : (
        <div className="graph-activity-body">
          <ol className="graph-days" aria-label={t('graph.activity')}>
            {days.slice(0, DAYS_SHOWN).map((d) => (
              <li key={d.day}>
                <button
                  type="button"
                  className="graph-day"
                  aria-pressed={d.day === chosen}
                  data-testid="activity-day"
                  onClick={() => setDay(d.day)}
                >
                  <span className="graph-day-date">{d.day}</span>
                  <span className="graph-day-bar" aria-hidden="true">
                    {[...d.byType.entries()].map(([ty, c]) => (
                      <span key={ty} title={`${ty} ${c}`} style={{ width: `${(c / peak) * 100}%`, background: colourOf(ty) }} />
                    ))}
                  </span>
                  <span className="graph-day-total">
                    {d.total}
                    {t('activity.changes')}
                  </span>
                  <span className="muted graph-day-domains">
                    {[...d.byDomain.entries()].map(([dom, c]) => `${dom || t('graph.noDomain')} ${c}`).join(' · ')}
                  </span>
                </button>
              </li>
            ))}
          </ol>
          <section className="graph-day-records" aria-label={chosen ?? ''}>
            <h3>{chosen}</h3>
            <ul>
              {records.slice(0, more ? records.length : RECORDS_SHOWN).map((n) => (
                <li key={n.id}>
                  <button type="button" className="link-button" onClick={() => onOpen(n.id)}>
                    <span className="graph-swatch" style={{ background: colourOf(n.type) }} /> {n.title}
                  </button>{' '}
                  <span className="muted">
                    {n.type}
                    {n.domain ? ` · ${n.domain}` : ''} · {n.createdAt}
                  </span>
                </li>
              ))}
            </ul>
            {!more && records.length > RECORDS_SHOWN && (
              <button type="button" onClick={() => setMore(true)}>
                {t('activity.more')}
              </button>
            )}
          </section>
        </div>
      )}
    </div>
  );
}
