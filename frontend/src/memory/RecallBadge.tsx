import { useText } from '../i18n/TextProvider';
import type { RecallMark } from './recallMark';

// Said under a recall answer that keyword matching produced, with the back end's notice once.
export function RecallBadge({ mark }: { mark: RecallMark }) {
  const { t } = useText();
  if (!mark.keyword) return null;
  return (
    <p className="muted recall-badge" data-testid="recall-keyword">
      {t('recall.keywordMark')}
      {mark.notice !== null && <span className="recall-notice"> {mark.notice}</span>}
    </p>
  );
}
