// The one-line machine pulse at the bottom of the workspace, opening into per-pane memory with
// kill buttons. It only reads and kills; the panes' tiles stay where they are.
import { useText } from '../i18n/TextProvider';
import type { TextKey } from '../i18n/dictionary';
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { memText, paneKind } from './format';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface PulsePane {
  paneId: string;
  command: string;
  memMb: number;
  idle: boolean;
}

export interface SystemPulse {
  pressure: 'normal' | 'warn' | 'critical' | string;
  swapUsedMb: number;
  swapTotalMb: number;
  load1: number;
  paneTotalMb: number;
  panes: PulsePane[];
}

const PRESSURE: Record<string, { colour: string; label: TextKey }> = {
  normal: { colour: '#22c55e', label: 'syspulse.healthy' },
  warn: { colour: '#f59e0b', label: 'syspulse.pressure' },
  critical: { colour: '#ef4444', label: 'syspulse.critical' },
};

export function PulseBar({ invoke = ipcInvoke }: { invoke?: InvokeFn }) {
  const { t } = useText();
  const [pulse, setPulse] = useState<SystemPulse | null>(null);
  const [open, setOpen] = useState(false);
  const openRef = useRef(open);
  openRef.current = open;

  const poll = useCallback(() => {
    if (!openRef.current && typeof document !== 'undefined' && document.hidden) return;
    invoke<SystemPulse>('system_pulse')
      .then((p) => p && typeof p === 'object' && Array.isArray(p.panes) && setPulse(p))
      .catch(() => {});
  }, [invoke]);

  useEffect(() => {
    poll();
    const timer = setInterval(poll, open ? 3000 : 10000);
    return () => clearInterval(timer);
  }, [open, poll]);

  if (pulse === null) return null;
  const look = PRESSURE[pulse.pressure] ?? PRESSURE.normal!;
  const active = pulse.panes.filter((p) => !p.idle).length;
  const swapWarn = pulse.swapTotalMb > 0 && pulse.swapUsedMb / pulse.swapTotalMb >= 0.85;
  const kill = (id: string) => {
    invoke('pty_kill', { id })
      .catch(() => {})
      .finally(poll);
  };

  return (
    <div className="pulse-bar" data-testid="pulse-bar">
      {open && (
        <div className="pulse-panel">
          <div className="pulse-head">
            <strong>{t('sessions.label')}</strong>{' '}
            <span className="muted">
              {active}
              {t('syspulse.active')} · {memText(pulse.paneTotalMb, true)}
            </span>
          </div>
          {pulse.panes.length === 0 && <div className="muted">{t('syspulse.none')}</div>}
          {pulse.panes.map((p) => (
            <div key={p.paneId} className={`pulse-row${p.idle ? ' idle' : ''}`}>
              <span className="pulse-kind">{paneKind(p.command)}</span>
              <code>{p.paneId.slice(-4)}</code>
              <span className="pulse-meter">
                <span style={{ width: `${Math.min(1, p.memMb / 800) * 100}%` }} />
              </span>
              <span>{memText(p.memMb, true)}</span>
              <button type="button" title={t('syspulse.killTitle')} onClick={() => kill(p.paneId)}>
                ✕
              </button>
            </div>
          ))}
          <div className="muted pulse-note">{t('syspulse.note')}</div>
        </div>
      )}
      <button
        type="button"
        className="pulse-strip"
        title={t('syspulse.title')}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="status-dot" style={{ background: look.colour }} /> {t(look.label)}
        <span> · </span>
        {active}
        {t(active === 1 ? 'syspulse.session' : 'syspulse.sessions')} · {memText(pulse.paneTotalMb, true)}
        <span> · </span>
        <span title={`${t('syspulse.swap')}${memText(pulse.swapUsedMb, true)} / ${memText(pulse.swapTotalMb, true)}`}>
          {t('syspulse.swap')}
          {memText(pulse.swapUsedMb, true)}
          {swapWarn ? ' ⚠' : ''}
        </span>
        <span> · </span>
        <span title={t('syspulse.loadTitle')}>
          {t('syspulse.load')}
          {Number(pulse.load1).toFixed(1)}
        </span>
        <span className="caret">{open ? '▾' : '▴'}</span>
      </button>
    </div>
  );
}
