import { lazy, Suspense, useEffect, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import type { TextKey } from '../i18n/dictionary';
import type { InvokeFn } from '../work/lab/pull';

// Loaded when first opened, so neither is part of the first bundle.
const Lab = lazy(() => import('../work/Lab'));
const EvalPanel = lazy(() => import('../work/EvalPanel'));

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

// A launcher shows only its icon, the text's first word ("📅 Upcoming" → "📅").
export const launcherIcon = (text: string): string => text.split(' ')[0] ?? text;

// The Lab and the evaluation panel are the launchers' own: they open here with the startup and
// the focused pane; every other launcher asks the shell to open its overlay.
export function FloatingLaunchers({
  showStartupTools,
  onOpen,
  startupId = null,
  focusedPane = null,
  invoke,
}: {
  showStartupTools: boolean;
  onOpen: (key: LauncherKey) => void;
  startupId?: string | null;
  focusedPane?: string | null;
  invoke?: InvokeFn;
}) {
  const { t } = useText();
  const [own, setOwn] = useState<'lab' | 'eval' | null>(null);
  const available = showStartupTools && startupId !== null;
  useEffect(() => {
    if (!available) setOwn(null);
  }, [available]);
  const open = (key: LauncherKey) => {
    if ((key === 'lab' || key === 'eval') && startupId !== null) setOwn(key);
    else onOpen(key);
  };
  const close = () => setOwn(null);
  return (
    <>
      <div className="launchers" aria-label="Launchers">
        {LAUNCHERS.filter((l) => showStartupTools || !l.needsStartup).map((l) => (
          <button
            key={l.key}
            type="button"
            className="launcher"
            aria-label={t(l.text)}
            title={t(l.title)}
            onClick={() => open(l.key)}
          >
            <span aria-hidden="true">{launcherIcon(t(l.text))}</span>
          </button>
        ))}
      </div>
      {available && own !== null && (
        <Suspense fallback={null}>
          {own === 'lab' ? (
            <Lab startupId={startupId} paneId={focusedPane} onClose={close} {...(invoke ? { invoke } : {})} />
          ) : (
            <EvalPanel startupId={startupId} onClose={close} {...(invoke ? { invoke } : {})} />
          )}
        </Suspense>
      )}
    </>
  );
}
