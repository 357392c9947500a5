// The stand-in host of the work item screen inside the startup frame: the startup's graph records,
// reloaded after every write, and agent hooks that say plainly that area agents are not here yet.
// The startup console mounts the same screen later with its real dispatcher.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as defaultInvoke } from '../ipc';
import type { GraphNode } from './model';
import { WorkItemSpine, type InvokeFn, type RunAgentAnswer, type SpineStartup } from './WorkItemSpine';

export const AREA_AGENTS_MISSING = 'area agents are not built yet';

export default function WorkItemsHost({
  startup,
  onOpenAgent,
  onBack,
  invoke = defaultInvoke as InvokeFn,
}: {
  startup: SpineStartup;
  onOpenAgent: () => void;
  onBack: () => void;
  invoke?: InvokeFn;
}) {
  const { t } = useText();
  const [nodes, setNodes] = useState<GraphNode[]>([]);

  // The newest reload wins; an older answer arriving late is dropped.
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    invoke<GraphNode[]>('graph_list')
      .then((all) => mine === seq.current && setNodes(Array.isArray(all) ? all.filter((n) => n && n.startup_id === startup.id) : []))
      .catch(() => mine === seq.current && setNodes([]));
  }, [invoke, startup.id]);

  useEffect(() => {
    invoke('workitem_opened', { startupId: startup.id, origin: 'startup_view' }).catch(() => {});
    reload();
  }, [invoke, startup.id, reload]);

  const onRunAgent = useCallback(async (): Promise<RunAgentAnswer> => ({ delivered: false, paneId: null, reason: AREA_AGENTS_MISSING }), []);

  return (
    <div className="work-host">
      <div className="work-row">
        <button type="button" onClick={onBack}>
          {t('work.backToStartup')}
        </button>
        <strong>{`${startup.emoji ?? ''} ${startup.name} · ${t('work.open')}`.trim()}</strong>
      </div>
      <WorkItemSpine
        startups={[startup]}
        scope={startup.id}
        nodes={nodes}
        onRefresh={reload}
        onRunAgent={onRunAgent}
        onOpenAgent={() => onOpenAgent()}
        invoke={invoke}
      />
    </div>
  );
}
