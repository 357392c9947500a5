// Each area's checklist progress for a startup, read again when a cloud sync may have brought
// other checklist marks.

import { useEffect, useMemo, useState } from 'react';
import { CLUSTERS, type ClusterKey } from '../areas/areas';
import { checklistProgress } from '../areas/essentials';
import type { KeyValueStore } from '../state/storage';

export function useAreaProgress(startupId: string, store: KeyValueStore): Map<ClusterKey, { done: number; total: number }> {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const bump = () => setVersion((v) => v + 1);
    window.addEventListener('veskel:remote-data', bump);
    return () => window.removeEventListener('veskel:remote-data', bump);
  }, []);
  return useMemo(
    () => new Map(CLUSTERS.map((c) => [c.key, checklistProgress(startupId, c.key, store)])),
    [startupId, store, version], // eslint-disable-line react-hooks/exhaustive-deps
  );
}
