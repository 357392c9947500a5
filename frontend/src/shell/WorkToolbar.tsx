// The toolbar above the panes in the work view.
import { lazy, Suspense, useState } from 'react';
import { detectMac, keyLabel, type Chord } from '../shortcuts/keys';
import type { Startup } from '../state/store';
import { KeyCap } from './ui';
import { useText } from '../i18n/TextProvider';

// The picker drives the terminals, so it brings xterm: loaded when first opened.
const ThemePicker = lazy(() => import('../terminal/ThemePicker').then((m) => ({ default: m.ThemePicker })));
const UsageGauges = lazy(() => import('../usage/UsageGauges'));

interface Props {
  startup: Startup | null;
  paneCount: number;
  focusedPane: string | null;
  appVersion: string | null;
  engineTools: boolean;
  switching: boolean;
  onOpenStartup: () => void;
  onWorkItems: () => void;
  onOpenFactory: () => void;
  onPrefetchFactory: () => void;
  onSplit: (direction: 'row' | 'column') => void;
  onToggleCode: () => void;
  onClosePane: () => void;
  onResetPage: () => void;
  onOpenGraph: () => void;
  onSummary: () => void;
  onLog: () => void;
}

export function WorkToolbar(p: Props) {
  const mac = detectMac();
  const { t } = useText();
  const [themeOpen, setThemeOpen] = useState(false);
  const label = (c: Chord) => keyLabel(c, mac);
  const tool = (text: string, chord: Chord | null, title: string | undefined, onClick: () => void) => (
    <button type="button" title={title && chord ? `${title} (${label(chord)})` : title} onClick={onClick}>
      {text}
      {chord && <KeyCap label={label(chord)} />}
    </button>
  );
  return (
    <div className="work-toolbar" role="toolbar" aria-label={t('toolbar.label')}>
      <strong>VeskelAI</strong>
      {p.startup && (
        <span
          className="toolbar-startup"
          role="button"
          tabIndex={0}
          title={t('toolbar.startupTitle')}
          onClick={p.onOpenStartup}
          onKeyDown={(e) => e.key === 'Enter' && p.onOpenStartup()}
        >
          · {p.startup.emoji} {p.startup.name}
        </span>
      )}
      {p.startup && (
        <span className="muted" data-testid="pane-count">
          {p.paneCount}
          {t(p.paneCount === 1 ? 'toolbar.pane' : 'toolbar.panes')}
        </span>
      )}
      <span
        className="build-label"
        title={t('chrome.buildTitle')}
      >
        APP{p.appVersion ? ` v${p.appVersion}` : ''}
      </span>
      {p.engineTools && tool(t('toolbar.workItems'), null, t('toolbar.workItemsTitle'), p.onWorkItems)}
      {p.engineTools && (
        <button
          type="button"
          title={t('toolbar.factoryTitle')}
          onClick={p.onOpenFactory}
          onPointerEnter={p.onPrefetchFactory}
          onFocus={p.onPrefetchFactory}
        >
          {t('toolbar.factory')}
        </button>
      )}
      {p.switching && <span className="switching">{t('toolbar.switching')}</span>}
      <span className="top-spacer" />
      {tool(t('toolbar.split'), { key: 'd' }, t('toolbar.splitTitle'), () => p.onSplit('row'))}
      {tool(t('toolbar.stack'), { key: 'd', shift: true }, t('toolbar.stackTitle'), () => p.onSplit('column'))}
      {tool(t('toolbar.code'), { key: 'b' }, t('toolbar.codeTitle'), p.onToggleCode)}
      {tool(t('toolbar.close'), { key: 'w' }, t('toolbar.closeTitle'), p.onClosePane)}
      {tool(t('toolbar.reset'), null, undefined, p.onResetPage)}
      {tool(t('toolbar.graph'), null, t('toolbar.graphTitle'), p.onOpenGraph)}
      {tool(t('toolbar.summary'), { key: 'i' }, t('toolbar.summaryTitle'), p.onSummary)}
      {tool(t('toolbar.log'), { key: 'l' }, t('toolbar.logTitle'), p.onLog)}
      {tool('🎨', null, t('toolbar.themeTitle'), () => setThemeOpen(true))}
      <span className="muted focus-hint" data-testid="focus-hint">
        {p.focusedPane ? p.focusedPane.slice(-4) : '—'}
      </span>
      <Suspense fallback={null}>
        <UsageGauges />
      </Suspense>
      {themeOpen && (
        <Suspense fallback={null}>
          <ThemePicker onClose={() => setThemeOpen(false)} />
        </Suspense>
      )}
    </div>
  );
}
