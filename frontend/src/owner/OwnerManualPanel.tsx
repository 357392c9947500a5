// The owner manual as the startup view mounts it: the content module (texts and all) is loaded
// on first use, and warmed when the pointer or the focus reaches the "Owner" button.
import { lazy, Suspense } from 'react';
import { useText } from '../i18n/TextProvider';
import type { InvokeFn } from './OwnerManualPanelContent';

let pending: Promise<typeof import('./OwnerManualPanelContent')> | null = null;
const load = () => (pending ??= import('./OwnerManualPanelContent'));

export function preloadOwnerManualPanelContent(): void {
  void load().catch(() => {
    pending = null; // a failed load may be tried again
  });
}

const OwnerManualPanelContent = lazy(load);

export function OwnerManualPanel({ startupId, invoke }: { startupId: string; invoke?: InvokeFn }) {
  const { t } = useText();
  return (
    <Suspense fallback={<p className="om-loading">{t('om.loading')}</p>}>
      <OwnerManualPanelContent startupId={startupId} invoke={invoke} />
    </Suspense>
  );
}
