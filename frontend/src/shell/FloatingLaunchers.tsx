import { useText } from '../i18n/TextProvider';
import type { TextKey } from '../i18n/dictionary';

// The launcher column at the right edge, listed from the bottom up.
export type LauncherKey =
  | 'upcoming'
  | 'approvals'
  | 'rules'
  | 'assistant'
  | 'docs'
  | 'lab'
  | 'sessionFlow'
  | 'eval'
  | 'theme';

export const LAUNCHERS: ReadonlyArray<{ key: LauncherKey; text: TextKey; title: TextKey; needsStartup: boolean }> = [
  { key: 'upcoming', text: 'launcher.upcoming', title: 'launcher.upcomingTitle', needsStartup: false },
  { key: 'approvals', text: 'launcher.approvals', title: 'launcher.approvalsTitle', needsStartup: false },
  { key: 'rules', text: 'launcher.rules', title: 'launcher.rulesTitle', needsStartup: false },
  { key: 'assistant', text: 'launcher.assistant', title: 'launcher.assistantTitle', needsStartup: false },
  { key: 'docs', text: 'launcher.docs', title: 'launcher.docsTitle', needsStartup: false },
  { key: 'lab', text: 'launcher.lab', title: 'launcher.labTitle', needsStartup: true },
  { key: 'sessionFlow', text: 'launcher.sessionFlow', title: 'launcher.sessionFlowTitle', needsStartup: true },
  { key: 'eval', text: 'launcher.eval', title: 'launcher.evalTitle', needsStartup: true },
  { key: 'theme', text: 'launcher.theme', title: 'launcher.themeTitle', needsStartup: true },
];

export function FloatingLaunchers({
  showStartupTools,
  onOpen,
}: {
  showStartupTools: boolean;
  onOpen: (key: LauncherKey) => void;
}) {
  const { t } = useText();
  return (
    <div className="launchers" aria-label="Launchers">
      {LAUNCHERS.filter((l) => showStartupTools || !l.needsStartup).map((l) => (
        <button key={l.key} type="button" className="launcher" title={t(l.title)} onClick={() => onOpen(l.key)}>
          {t(l.text)}
        </button>
      ))}
    </div>
  );
}
