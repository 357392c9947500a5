// The graph overlay's frame: its title (with the startup it is scoped to) and a row of tabs.
// The graph views come with their own screens; the pulse is the first tab.
import { lazy, Suspense, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import type { Startup } from '../state/store';
import type { InvokeFn } from './platform';
import { Modal } from './ui';

const PulsePanel = lazy(() => import('../usage/PulsePanel'));

type Tab = 'pulse';

export default function GraphOverlay({
  startups,
  scope,
  invoke,
  onClose,
}: {
  startups: Startup[];
  scope: string | null;
  invoke?: InvokeFn;
  onClose: () => void;
}) {
  const { t } = useText();
  const [tab, setTab] = useState<Tab>('pulse');
  let title = t('overlay.graph');
  if (scope) {
    const st = startups.find((s) => s.id === scope);
    title = `${title} · ${st ? `${st.emoji} ${st.name}` : scope}`;
  }
  return (
    <Modal label={title} onClose={onClose} className="graph-overlay full">
      <header className="modal-head">
        <h2>{title}</h2>
        <span className="top-spacer" />
        <button type="button" className="close-button" onClick={onClose}>
          ✕ {t('common.close')}
        </button>
      </header>
      <div className="graph-tabs" role="tablist" aria-label={t('graph.tabs')}>
        <button type="button" role="tab" aria-selected={tab === 'pulse'} onClick={() => setTab('pulse')}>
          📈 {t('pulse.tab')}
        </button>
      </div>
      <Suspense fallback={<p className="muted">{t('pulse.loading')}</p>}>
        {tab === 'pulse' && <PulsePanel startups={startups} startupId={scope} invoke={invoke} />}
      </Suspense>
    </Modal>
  );
}
