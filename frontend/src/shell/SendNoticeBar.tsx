// The bar that says a send did not arrive, why, and offers its fix; the text is kept to copy.
import { useText } from '../i18n/TextProvider';
import { actionFor, type SendNotice } from './sendNotice';

const ACTION_KEYS = {
  startAgent: 'send.startAgent',
  grant: 'send.grant',
  openArea: 'send.openArea',
  retry: 'send.retry',
} as const;

export function SendNoticeBar({
  notice,
  onAction,
  onDismiss,
}: {
  notice: SendNotice;
  onAction: (n: SendNotice) => void;
  onDismiss: () => void;
}) {
  const { t } = useText();
  const action = actionFor(notice);
  return (
    <div className="send-notice" role="alert" data-reason={notice.reason}>
      <span>{t(`send.why.${notice.reason}`)}</span>
      {action && (
        <button type="button" onClick={() => onAction(notice)}>
          {t(ACTION_KEYS[action])}
        </button>
      )}
      <button type="button" onClick={() => void navigator.clipboard?.writeText(notice.text).catch(() => {})}>
        {t('send.copy')}
      </button>
      <button type="button" className="close-button" aria-label={t('common.close')} onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}
