// The AI brain's state in the top bar (engine tools only): asked at once and every 15 s; a
// failed call counts as offline.
import { useEffect, useState } from 'react';
import type { InvokeFn } from './platform';
import { useText } from '../i18n/TextProvider';

export const BRAIN_POLL_MS = 15_000;

interface BrainStatus {
  online: boolean;
  model_loaded: boolean;
}

async function readStatus(invoke: InvokeFn): Promise<BrainStatus> {
  try {
    const v = await invoke<Partial<BrainStatus>>('ai_brain_status');
    return { online: v?.online === true, model_loaded: v?.model_loaded === true };
  } catch {
    return { online: false, model_loaded: false };
  }
}

export function BrainStatusBadge({ onOpenLogs, invoke }: { onOpenLogs: () => void; invoke: InvokeFn }) {
  const { t } = useText();
  const [status, setStatus] = useState<BrainStatus | null>(null);
  useEffect(() => {
    let live = true;
    const tick = () => void readStatus(invoke).then((s) => live && setStatus(s));
    tick();
    const timer = window.setInterval(tick, BRAIN_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [invoke]);
  if (!status) return null;
  const ok = status.online && status.model_loaded;
  const title = t(ok ? 'brain.onlineTitle' : 'brain.offlineTitle');
  return (
    <button
      type="button"
      className={`brain-badge${ok ? '' : ' warn'}`}
      title={`${title}${t('brain.logsHint')}`}
      onClick={onOpenLogs}
    >
      {ok ? '🧠' : t('brain.keyword')}
    </button>
  );
}
