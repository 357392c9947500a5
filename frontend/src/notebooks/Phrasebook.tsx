// The phrasebook overlay as the shell mounts it. The book and its reference content load on
// first open, in a chunk of their own, so the start-up bundle stays small; until then the
// frame shows a loading line and Escape already closes it.
import './notebooks.css';
import { lazy, Suspense } from 'react';
import { useText } from '../i18n/TextProvider';
import { Modal } from '../shell/ui';
import type { InvokeFn } from '../summary/summaryState';

const PhrasebookBook = lazy(() => import('./PhrasebookBook'));

export function Phrasebook({ invoke, onClose }: { invoke: InvokeFn; onClose: () => void }) {
  const { t } = useText();
  const loading = (
    <Modal label={t('phrasebook.title')} onClose={onClose} className="phrasebook full">
      <p className="muted">{t('phrasebook.loading')}</p>
    </Modal>
  );
  return (
    <Suspense fallback={loading}>
      <PhrasebookBook invoke={invoke} onClose={onClose} />
    </Suspense>
  );
}
