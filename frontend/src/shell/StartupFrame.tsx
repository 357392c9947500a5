// Stands in for the startup console until it is built.
import { lazy, Suspense, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import type { Startup } from '../state/store';
import { PendingView } from './PendingFrame';

// Loaded on first use, so the work item screen stays out of the first bundle.
const WorkItemsHost = lazy(() => import('../work/WorkItemsHost'));
const StartupTools = lazy(() => import('../workbench/StartupTools'));

export function StartupFrame({
  startup,
  initialPage,
  onWorkspace,
  onHome,
}: {
  startup: Startup;
  initialPage: string | null;
  onWorkspace: () => void;
  onHome: () => void;
}) {
  const { t } = useText();
  const [workItems, setWorkItems] = useState(initialPage === 'workitems');
  if (workItems) {
    return (
      <div className="startup-frame">
        <Suspense fallback={<p className="muted">{t('work.loading')}</p>}>
          <WorkItemsHost key={startup.id} startup={startup} onOpenAgent={onWorkspace} onBack={() => setWorkItems(false)} />
        </Suspense>
      </div>
    );
  }
  return (
    <div className="startup-frame">
      <PendingView title={`${startup.emoji} ${startup.name}${initialPage ? ` · ${initialPage}` : ''}`}>
        {startup.grant && <p className="muted">📁 {startup.grant.canonicalPath}</p>}
        <div className="dialog-actions start">
          <button type="button" onClick={onWorkspace}>
            🔬 {t('shell.openWorkspace')}
          </button>
          <button type="button" onClick={() => setWorkItems(true)}>
            🧩 {t('work.open')}
          </button>
          <button type="button" onClick={onHome}>
            🌐 {t('nav.all')}
          </button>
        </div>
      </PendingView>
      <Suspense fallback={null}>
        <StartupTools key={startup.id} startupId={startup.id} projectPath={startup.grant?.canonicalPath ?? null} />
      </Suspense>
    </div>
  );
}
