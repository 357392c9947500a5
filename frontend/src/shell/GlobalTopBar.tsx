// The bar across the top of every view: service switcher, views, tools, language, logs,
// sessions, setup check, notifications and the build label.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { RuntimeLogsDialog } from '../log/RuntimeLogsDialog';
import { detectMac, keyLabel, toPress, translate, type Chord } from '../shortcuts/keys';
import { isTextEntry } from '../shortcuts/mainHandler';
import type { Startup } from '../state/store';
import { BrainStatusBadge } from './BrainStatusBadge';
import { SessionsDialog } from '../sessions/SessionsDialog';
import { RemoteAccessButton } from '../sessions/RemoteAccessButton';
import { publishEndpoints, useCloud, useOwnerGate } from '../cloud/account';
import type { InvokeFn } from './platform';
import { KeyCap } from './ui';

const Notifications = lazy(() => import('../notifications/Notifications'));
const SetupCheckDialog = lazy(() => import('../setup/SetupCheckDialog'));

export type View = 'entities' | 'home' | 'startup' | 'work';

export const PREFLIGHT_SHOWN_KEY = 'preflight.autoShown';

interface Props {
  view: View;
  startups: Startup[];
  activeStartup: Startup | null;
  // the active entity's name, which names the remote-access link
  activeEntityName: string;
  // while the code drawer is open its chords come first (Ctrl+Shift+J is its Ask there)
  codeDrawerOpen?: boolean;
  engineTools: boolean;
  appVersion: string | null;
  onSelectStartup: (id: string) => void;
  onView: (view: View) => void;
  onToggleArch: () => void;
  onOpenImport: () => void;
  onOpenPalette: () => void;
  onOpenShortcuts: () => void;
  onOpenGlossary: () => void;
  onOpenConflicts: () => void;
  onJump: (paneId: string) => void;
  invoke?: InvokeFn;
}

function sessionStore(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

// True when a row the application cannot work without is missing.
export function needsSetup(answer: unknown): boolean {
  const rows = Array.isArray(answer)
    ? answer
    : typeof answer === 'object' && answer !== null && Array.isArray((answer as { rows?: unknown }).rows)
      ? (answer as { rows: unknown[] }).rows
      : [];
  return rows.some((r) => {
    if (typeof r !== 'object' || r === null) return false;
    const row = r as { severity?: unknown; ok?: unknown };
    return row.severity === 'required' && row.ok !== true;
  });
}

const publishRemote = (status: { remote_url: string | null; local_url: string | null } | null) => void publishEndpoints(status);

export function GlobalTopBar(props: Props) {
  const { view, startups, activeStartup, engineTools, appVersion } = props;
  const invoke = props.invoke ?? ipcInvoke;
  const { lang, setLang, t } = useText();
  const mac = detectMac();
  const label = (c: Chord) => keyLabel(c, mac);
  const [logsOpen, setLogsOpen] = useState(false);
  const [setupOpen, setSetupOpen] = useState(false);
  const [sessionsOpen, setSessionsOpen] = useState(false);
  const setupChecked = useRef(false);
  // the remote-access button follows the owner account when the cloud is on, the owner tools when not
  const cloud = useCloud();
  const ownerSignedIn = useOwnerGate(engineTools);

  // Once per window session, not once per view: the session-storage mark survives re-mounts.
  useEffect(() => {
    if (setupChecked.current) return;
    setupChecked.current = true;
    const ss = sessionStore();
    try {
      if (ss && ss.getItem(PREFLIGHT_SHOWN_KEY) !== null) return;
      ss?.setItem(PREFLIGHT_SHOWN_KEY, '1');
    } catch {
      // without session storage the check still runs, once for this mount
    }
    invoke<unknown>('preflight_check')
      .then((answer) => {
        if (needsSetup(answer)) setSetupOpen(true);
      })
      .catch(() => {});
  }, [invoke]);

  // The logs key, before any other handler; it reads the translated chord, so on Linux
  // Ctrl+Shift+J (⌘⇧L) toggles the logs while Ctrl+Shift+L (⌘L) stays the pane log, and while
  // the code drawer is open Ctrl+Shift+J is the drawer's Ask instead.
  const drawerOpen = useRef(!!props.codeDrawerOpen);
  drawerOpen.current = !!props.codeDrawerOpen;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const p = translate(toPress(e), mac, { codeDrawerOpen: drawerOpen.current });
      if (p.key.toLowerCase() !== 'l' || !p.shift || !(p.meta || p.ctrl)) return;
      if (isTextEntry(e.target as Element | null)) return;
      e.preventDefault();
      e.stopPropagation();
      setLogsOpen((o) => !o);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [mac]);

  const nav = (
    icon: string,
    key: Parameters<typeof t>[0],
    chord: Chord | null,
    title: string,
    onClick: () => void,
    opts: { current?: boolean; disabled?: boolean } = {},
  ) => (
    <button
      type="button"
      className={`nav-button${opts.current ? ' current' : ''}`}
      aria-current={opts.current ? 'page' : undefined}
      disabled={opts.disabled}
      title={chord ? `${title} (${label(chord)})` : title}
      onClick={onClick}
    >
      {icon} {t(key)}
      {chord && <KeyCap label={label(chord)} />}
    </button>
  );

  const noStartup = activeStartup === null;
  return (
    <header className="top-bar">
      <span className="brand">🐤 톨바네</span>
      {startups.length > 0 && (
        <span className="service-switcher">
          <span aria-hidden="true">{activeStartup?.emoji || '•'}</span>
          <select
            aria-label={t('chrome.switchService')}
            title={`${t('chrome.switchService')} (${label({ key: 'ArrowUp', alt: true })} / ${label({ key: 'ArrowDown', alt: true })})`}
            value={activeStartup?.id ?? ''}
            onChange={(e) => props.onSelectStartup(e.target.value)}
          >
            {activeStartup === null && <option value="">—</option>}
            {startups.map((s) => (
              <option key={s.id} value={s.id}>
                {s.emoji} {s.name}
              </option>
            ))}
          </select>
        </span>
      )}
      <nav className="nav-group">
        {nav('🗂', 'nav.entities', { key: 'e' }, 'Select entity — top level', () => props.onView('entities'), {
          current: view === 'entities',
        })}
        {nav('🌐', 'nav.all', { key: '0' }, 'All services dashboard', () => props.onView('home'), {
          current: view === 'home',
        })}
        {nav('🗺', 'nav.project', { key: 'p' }, 'Current project dashboard', () => props.onView('startup'), {
          current: view === 'startup',
          disabled: noStartup,
        })}
        {nav('🔬', 'nav.terminal', { key: 't' }, 'Current project terminal & lab', () => props.onView('work'), {
          current: view === 'work',
          disabled: noStartup,
        })}
        {nav(
          '🏗',
          'nav.arch',
          { key: 'a', shift: true },
          "This project's architecture map — code structure at a glance",
          props.onToggleArch,
          { disabled: noStartup },
        )}
        {engineTools && nav('📥', 'nav.import', null, 'Import', props.onOpenImport)}
        {nav('🔍', 'nav.search', { key: 'k' }, t('nav.search'), props.onOpenPalette)}
        {nav('⌨', 'nav.shortcuts', { key: '/' }, t('nav.shortcuts'), props.onOpenShortcuts)}
        {nav('📖', 'nav.glossary', { key: 'g', shift: true }, t('nav.glossary'), props.onOpenGlossary)}
        {nav('⚠️', 'nav.conflicts', { key: 'c', shift: true }, t('nav.conflicts'), props.onOpenConflicts)}
      </nav>
      <span className="top-right">
      <button
        type="button"
        className="lang-button"
        title={t('chrome.langTitle')}
        onClick={() => setLang(lang === 'en' ? 'ko' : 'en')}
      >
        🌐 {lang.toUpperCase()}
      </button>
      <button
        type="button"
        title={`${t('chrome.logsTitle')} (${label({ key: 'l', shift: true })})`}
        onClick={() => setLogsOpen((o) => !o)}
      >
        {t('chrome.logs')}
        <KeyCap label={label({ key: 'l', shift: true })} />
      </button>
      <button
        type="button"
        title={t('chrome.sessionsTitle')}
        onClick={() => setSessionsOpen(true)}
      >
        {t('chrome.sessions')}
      </button>
      <button type="button" title={t('setup.buttonTitle')} onClick={() => setSetupOpen(true)}>
        {t('setup.button')}
      </button>
      {engineTools && <BrainStatusBadge onOpenLogs={() => setLogsOpen(true)} invoke={invoke} />}
      <RemoteAccessButton
        entityName={props.activeEntityName}
        ownerSignedIn={ownerSignedIn}
        {...(cloud.config?.enabled ? { webBaseUrl: cloud.config.webAppUrl, publish: publishRemote } : {})}
        repoPath={activeStartup?.grant?.canonicalPath ?? null}
        invoke={invoke}
      />
      <Suspense fallback={null}>
        <Notifications onJump={props.onJump} />
      </Suspense>
      <span
        className="build-label"
        title={t('chrome.buildTitle')}
      >
        APP{appVersion ? ` v${appVersion}` : ''}
      </span>
      </span>
      {logsOpen && <RuntimeLogsDialog onClose={() => setLogsOpen(false)} invoke={invoke} />}
      {sessionsOpen && <SessionsDialog onClose={() => setSessionsOpen(false)} startups={startups} />}
      {setupOpen && (
        <Suspense fallback={null}>
          <SetupCheckDialog onClose={() => setSetupOpen(false)} invoke={invoke} />
        </Suspense>
      )}
    </header>
  );
}
