// Tells the user when what they change may not survive: local storage failed (once per window;
// the shell keeps working from memory), or the program's copy of the page's state could not be
// loaded, was found damaged and set aside, or could not be written (each until dismissed; a
// failed write shows again when a later one fails anew after a success).
import { useEffect, useState, useSyncExternalStore } from 'react';
import { BackendError } from '../i18n/BackendError';
import { useText } from '../i18n/TextProvider';
import type { PageStateMirror, PageStateNotice } from '../state/pageState';
import { windowPageState } from '../state/pageStateWindow';
import { storage as defaultStorage, type GuardedStorage, type StorageFailure } from '../state/storage';

function NoticeText({ notice }: { notice: PageStateNotice }) {
  const { t } = useText();
  switch (notice.kind) {
    case 'unreachable':
      return (
        <span>
          {t('shell.pageStateUnreachablePrefix')}
          <BackendError message={notice.error} />
          {t('shell.pageStateUnreachableSuffix')}
        </span>
      );
    case 'damaged':
      return (
        <span>
          {t('shell.pageStateDamagedPrefix')}
          <code translate="no">{notice.file}</code>
          {t('shell.pageStateDamagedSuffix')}
        </span>
      );
    case 'writeFailed':
      return (
        <span>
          {t('shell.pageStateWriteFailedPrefix')}
          <BackendError message={notice.error} />
          {t('shell.pageStateWriteFailedSuffix')}
        </span>
      );
  }
}

export function StorageBanner({ store = defaultStorage, mirror }: { store?: GuardedStorage; mirror?: PageStateMirror }) {
  const { t } = useText();
  const [failure, setFailure] = useState<StorageFailure | null>(() => store.firstFailure());
  const [dismissed, setDismissed] = useState(false);
  const pageState = mirror ?? windowPageState();
  const notices = useSyncExternalStore(pageState.onNotice, pageState.notices, pageState.notices);
  const [hidden, setHidden] = useState<ReadonlySet<PageStateNotice>>(new Set());
  useEffect(() => {
    setFailure(store.firstFailure());
    return store.onFailure(setFailure);
  }, [store]);
  const shown = notices.filter((n) => !hidden.has(n));
  if ((!failure || dismissed) && shown.length === 0) return null;
  return (
    <>
      {failure && !dismissed && (
        <div className="storage-banner" role="alert">
          <span>
            {t('shell.storageFailedPrefix')}
            {failure.error}
            {t('shell.storageFailedSuffix')}
          </span>
          <button type="button" onClick={() => setDismissed(true)}>
            {t('shell.dismiss')}
          </button>
        </div>
      )}
      {shown.map((n) => (
        <div key={n.kind} className="storage-banner" role="alert" data-page-state={n.kind}>
          <NoticeText notice={n} />
          <button type="button" onClick={() => setHidden(new Set([...hidden, n]))}>
            {t('shell.dismiss')}
          </button>
        </div>
      ))}
    </>
  );
}
