// The titled stand-in of a section that arrives with a later update; it takes the same context
// as the real section so replacing it is a one-line change.
import { useText } from '../i18n/TextProvider';
import type { MissionSectionContext } from './sectionContext';

export function SectionPlaceholder({ title }: { title: string; ctx?: MissionSectionContext }) {
  const { t } = useText();
  return (
    <section className="mc-section mc-placeholder" aria-label={title}>
      <h3>{title}</h3>
      <p className="muted">{t('mission.placeholder')}</p>
    </section>
  );
}
