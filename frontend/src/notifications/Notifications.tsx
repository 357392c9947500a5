// The notification button of the top bar, the toasts and the sliding notification centre.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { useText } from '../i18n/TextProvider';
import { ageText, notifyStore as defaultStore, type Notification, type NotifyStore } from './notifyStore';

function useStore<T>(store: NotifyStore, read: () => T): T {
  return useSyncExternalStore(store.subscribeNotifications, read, read);
}

// Re-renders every 30 s so the ages in the centre stay current.
function useClock(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const t = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(t);
  }, [active]);
  return now;
}

export default function Notifications({
  onJump,
  store = defaultStore,
}: {
  onJump: (paneId: string) => void;
  store?: NotifyStore;
}) {
  const { t } = useText();
  const center = useStore(store, store.getCenter);
  const toasts = useStore(store, store.getToasts);
  const open = useStore(store, store.isDrawerOpen);
  const unread = center.filter((n) => !n.read).length;
  const [nativeResult, setNativeResult] = useState<boolean | null>(null);
  const now = useClock(open);

  const clickToast = (n: Notification) => {
    if (n.paneId) onJump(n.paneId);
    store.dismissToast(n.id);
  };
  const clickEntry = (n: Notification) => {
    if (!n.paneId) return;
    onJump(n.paneId);
    store.setDrawerOpen(false);
  };

  return (
    <>
      {!open && (
        <button
          type="button"
          className={`notif-button${unread > 0 ? ' has-unread' : ''}`}
          title={t('alerts.buttonTitle')}
          onClick={() => store.toggleDrawer()}
        >
          {t('alerts.button')}
          {unread > 0 && <span className="badge">{unread > 9 ? '9+' : unread}</span>}
        </button>
      )}
      {!open && toasts.length > 0 && (
        <div className="toasts" aria-live="polite">
          {toasts.map((n) => (
            <div key={n.id} className="toast" role="status" onClick={() => clickToast(n)}>
              <div className="toast-head">
                <strong>{n.title}</strong>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={t('common.close')}
                  onClick={(e) => {
                    e.stopPropagation();
                    store.dismissToast(n.id);
                  }}
                >
                  ×
                </button>
              </div>
              <div className="toast-body">{n.body}</div>
            </div>
          ))}
        </div>
      )}
      {open && (
        <div className="drawer-backdrop" onClick={() => store.setDrawerOpen(false)}>
          <aside className="notif-center" aria-label={t('alerts.center')} onClick={(e) => e.stopPropagation()}>
            <header className="modal-head">
              <h2>{t('alerts.center')}</h2>
              <button
                type="button"
                title={t('alerts.turnOnTitle')}
                onClick={() => void store.enableNative().then(setNativeResult)}
              >
                {t('alerts.turnOn')}
              </button>
              {center.length > 0 && (
                <button type="button" onClick={() => store.clearCenter()}>
                  {t('alerts.clearAll')}
                </button>
              )}
              <button type="button" className="icon-button" aria-label={t('common.close')} onClick={() => store.setDrawerOpen(false)}>
                ×
              </button>
            </header>
            {nativeResult !== null && (
              <p className="muted">
                {nativeResult
                  ? t('alerts.nativeOn')
                  : t('alerts.nativeOff')}
              </p>
            )}
            {center.length === 0 ? (
              <p className="muted">{t('alerts.none')}</p>
            ) : (
              <ul className="notif-list">
                {center.map((n) => (
                  <li key={n.id} className={n.paneId ? 'jumpable' : undefined} onClick={() => clickEntry(n)}>
                    <div className="toast-head">
                      <strong>{n.title}</strong>
                      <button
                        type="button"
                        className="icon-button"
                        aria-label={t('alerts.delete')}
                        onClick={(e) => {
                          e.stopPropagation();
                          store.removeNotif(n.id);
                        }}
                      >
                        ×
                      </button>
                    </div>
                    <div>{n.body}</div>
                    <div className="muted age">{ageText(n.ts, now)}</div>
                  </li>
                ))}
              </ul>
            )}
          </aside>
        </div>
      )}
    </>
  );
}
