// The toolbar above the panes in the work view.
import { lazy, Suspense, useState } from 'react';
import { detectMac, keyLabel, type Chord } from '../shortcuts/keys';
import type { Startup } from '../state/store';
import { KeyCap } from './ui';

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
  const [themeOpen, setThemeOpen] = useState(false);
  const label = (c: Chord) => keyLabel(c, mac);
  const tool = (text: string, chord: Chord | null, title: string | undefined, onClick: () => void) => (
    <button type="button" title={title && chord ? `${title} (${label(chord)})` : title} onClick={onClick}>
      {text}
      {chord && <KeyCap label={label(chord)} />}
    </button>
  );
  return (
    <div className="work-toolbar" role="toolbar" aria-label="Work toolbar">
      <strong>VeskelAI</strong>
      {p.startup && (
        <span
          className="toolbar-startup"
          role="button"
          tabIndex={0}
          title="This project's overview screen (timeline + business map)"
          onClick={p.onOpenStartup}
          onKeyDown={(e) => e.key === 'Enter' && p.onOpenStartup()}
        >
          · {p.startup.emoji} {p.startup.name}
        </span>
      )}
      {p.startup && (
        <span className="muted" data-testid="pane-count">
          {p.paneCount} pane{p.paneCount === 1 ? '' : 's'}
        </span>
      )}
      <span
        className="build-label"
        title="Runtime build identity. If this does not match the build you just started, you are looking at another app window."
      >
        APP{p.appVersion ? ` v${p.appVersion}` : ''}
      </span>
      {p.engineTools && tool('☑ WorkItems', null, "This workspace's WorkItems", p.onWorkItems)}
      {p.engineTools && (
        <button
          type="button"
          title="Screen Factory — create or install workflow screens like refund, invoice, Instagram, GDPR, and expenses"
          onClick={p.onOpenFactory}
          onPointerEnter={p.onPrefetchFactory}
          onFocus={p.onPrefetchFactory}
        >
          Screen Factory
        </button>
      )}
      {p.switching && <span className="switching">SWITCHING...</span>}
      <span className="top-spacer" />
      {tool('⇆ Split', { key: 'd' }, 'Split focused pane horizontally', () => p.onSplit('row'))}
      {tool('⇅ Stack', { key: 'd', shift: true }, 'Stack focused pane vertically', () => p.onSplit('column'))}
      {tool('📄 Code', { key: 'b' }, 'Toggle the code / diff drawer', p.onToggleCode)}
      {tool('✕ Close', { key: 'w' }, 'Close focused pane', p.onClosePane)}
      {tool('⟲ Reset', null, undefined, p.onResetPage)}
      {tool('📊 Graph', null, 'Connective graph — changes captured across all startups', p.onOpenGraph)}
      {tool('✨ Summary', { key: 'i' }, 'Summary of the focused pane', p.onSummary)}
      {tool('💬 Log', { key: 'l' }, 'Conversation log of the focused pane', p.onLog)}
      {tool('🎨', null, 'Terminal theme', () => setThemeOpen(true))}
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
