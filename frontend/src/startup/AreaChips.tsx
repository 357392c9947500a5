// The Engines view's area chips: one per area with its record count and its essentials
// checklist progress. The checklist is read again when the cloud sync brings other marks.
import { CLUSTERS, clusterLabel, type ClusterKey } from '../areas/areas';
import { useText } from '../i18n/TextProvider';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { useAreaProgress } from './useAreaProgress';
import { areaChip } from './startupModel';

export interface AreaChipsProps {
  startupId: string;
  counts: Readonly<Record<ClusterKey, number>>;
  // the expert call's recommended area, highlighted
  recommended: ClusterKey | null;
  onOpen: (key: ClusterKey) => void;
  store?: KeyValueStore;
}

export function AreaChips({ startupId, counts, recommended, onOpen, store = defaultStorage }: AreaChipsProps) {
  const { t } = useText();
  const progress = useAreaProgress(startupId, store);
  return (
    <div className="sv-chips" role="group" aria-label={t('sv.areaChips')}>
      {CLUSTERS.map((c) => {
        const count = counts[c.key] ?? 0;
        const label = clusterLabel(c.key, t);
        const chip = areaChip(label, count, progress.get(c.key)!);
        const cls = `chip${chip.dim ? ' dim' : ''}${chip.complete ? ' complete' : ''}${recommended === c.key ? ' active' : ''}`;
        return (
          <button key={c.key} type="button" className={cls} data-area={c.key} title={chip.title} onClick={() => onOpen(c.key)}>
            {c.icon} {label} <b>{count}</b> <span className="chip-progress">{chip.progress}</span>
            {chip.complete && (
              <span className="chip-complete" title={t('sv.areaComplete')}>
                {' ✓'}
              </span>
            )}
          </button>
        );
      })}
    </div>
  );
}
