// The startup view's business map: one card per area with the age of its newest record and its
// essentials progress. Choosing a card hands its key to the view, which opens the terminal
// workspace for Lab and the area page for the others.
import { useMemo } from 'react';
import { CLUSTERS, clusterBlurb, clusterLabel, clusterOf, type ClusterKey } from '../areas/areas';
import { useText } from '../i18n/TextProvider';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { useAreaProgress } from './useAreaProgress';
import './BusinessMap.css';

type GraphNode = Record<string, unknown>;

export interface BusinessMapProps {
  startupId: string;
  nodes: readonly GraphNode[];
  now: number;
  onZone: (key: ClusterKey) => void;
  store?: KeyValueStore;
}

// The newest `created_at` of each area, in ms; areas without a readable time are absent.
export function newestByArea(nodes: readonly GraphNode[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const n of nodes) {
    if (!n || typeof n !== 'object' || typeof n.created_at !== 'string') continue;
    const t = Date.parse(n.created_at);
    if (Number.isNaN(t)) continue;
    const area = clusterOf(n);
    if (t > (out.get(area) ?? -Infinity)) out.set(area, t);
  }
  return out;
}

// Whole seconds since `at`: minutes (at least 1) under an hour, hours under a day, else days.
export function mapAge(at: number | undefined, now: number): string | null {
  if (at === undefined) return null;
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 3600) return `${Math.max(1, Math.floor(s / 60))}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86_400)}d`;
}

export const progressPercent = ({ done, total }: { done: number; total: number }) => (total > 0 ? Math.round((done / total) * 100) : 0);

export function BusinessMap({ startupId, nodes, now, onZone, store = defaultStorage }: BusinessMapProps) {
  const { t } = useText();
  const newest = useMemo(() => newestByArea(nodes), [nodes]);
  const progress = useAreaProgress(startupId, store);
  return (
    <section className="bmap" aria-label={t('map.title')}>
      {CLUSTERS.map((c) => {
        const p = progress.get(c.key)!;
        const pct = progressPercent(p);
        const age = mapAge(newest.get(c.key), now);
        return (
          <button key={c.key} type="button" className="sv-map-card bmap-card" data-area={c.key} onClick={() => onZone(c.key)}>
            <span className="bmap-head">
              <span className="bmap-icon">{c.icon}</span>
              <strong>
                {clusterLabel(c.key, t)}
                {c.key === 'lab' && ` → ${t('nav.terminal')}`}
              </strong>
              <span className="bmap-age" data-testid="map-age">
                {age === null ? '—' : `${age} ${t('time.ago')}`}
              </span>
            </span>
            <span className="bmap-blurb">{clusterBlurb(c.key, t)}</span>
            <span className="bmap-bar" role="progressbar" aria-label={t('map.progress')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
              <span style={{ width: `${pct}%` }} />
            </span>
            <span className={p.done < p.total ? 'bmap-essential todo' : 'bmap-essential'}>
              {`${t('map.essential')} ${p.done}/${p.total}`}
              {p.done < p.total && ` — ${t('map.setupNeeded')}`}
            </span>
          </button>
        );
      })}
    </section>
  );
}

export default BusinessMap;
