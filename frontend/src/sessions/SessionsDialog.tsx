// "⚡ Sessions": every live pane of the session backend across all startups, grouped by
// startup, with CPU, memory and last activity; closes panes one by one or all idle shells.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { detectMac, keyLabel } from '../shortcuts/keys';
import { readStartups, type Startup } from '../state/store';
import { zoneRoleOf } from '../terminal/send';
import { useText } from '../i18n/TextProvider';
import { ageColour, ageText, isIdleShell, memColour, memText } from './format';
import { BackendError } from '../i18n/BackendError';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface LiveSession {
  pane_id: string;
  pid: number;
  name: string;
  command: string;
  cpu: number;
  mem_mb: number;
  startup_id: string | null;
  last_activity: number | null;
}

export interface SessionGroup {
  key: string;
  title: string;
  rows: LiveSession[];
}

export function groupSessions(rows: LiveSession[], startups: Startup[]): SessionGroup[] {
  const groups = new Map<string, LiveSession[]>();
  for (const r of rows) {
    const key = r.startup_id ?? '';
    groups.set(key, [...(groups.get(key) ?? []), r]);
  }
  const out: SessionGroup[] = [...groups.entries()].map(([key, list]) => {
    const st = startups.find((s) => s.id === key);
    const name = key === '' ? '— No service' : st ? `${st.emoji} ${st.name}` : key;
    const sorted = [...list].sort((a, b) => (b.last_activity ?? -Infinity) - (a.last_activity ?? -Infinity));
    return { key, title: `${name} · ${list.length}`, rows: sorted };
  });
  return out.sort((a, b) => b.rows.length - a.rows.length);
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function SessionsDialog({
  onClose,
  invoke = ipcInvoke,
  startups,
  now = () => Date.now() / 1000,
}: {
  onClose: () => void;
  invoke?: InvokeFn;
  startups?: Startup[];
  now?: () => number;
}) {
  const { t } = useText();
  const [rows, setRows] = useState<LiveSession[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Kept apart from the poll's error: the poll that follows a failed close succeeds and would
  // otherwise wipe it before it is seen.
  const [closeError, setCloseError] = useState<string | null>(null);
  const [closing, setClosing] = useState<Set<string>>(new Set());
  const box = useRef<HTMLDivElement>(null);

  const poll = useCallback(() => {
    invoke<LiveSession[]>('list_pane_sessions')
      .then((r) => {
        setRows(Array.isArray(r) ? r : []);
        setError(null);
      })
      .catch((e) => setError(errText(e)));
  }, [invoke]);

  useEffect(() => {
    poll();
    const t = setInterval(poll, 5000);
    return () => clearInterval(t);
  }, [poll]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const closeOne = async (paneId: string) => {
    setClosing((s) => new Set(s).add(paneId));
    setCloseError(null);
    try {
      await invoke('close_pane_session', { paneId });
    } catch (e) {
      setCloseError(errText(e));
    } finally {
      setClosing((s) => {
        const n = new Set(s);
        n.delete(paneId);
        return n;
      });
      poll();
    }
  };

  const closeIdle = async () => {
    for (const r of (rows ?? []).filter((x) => isIdleShell(x.command))) {
      await invoke('close_pane_session', { paneId: r.pane_id }).catch(() => {});
    }
    poll();
  };

  const list = rows ?? [];
  const idle = list.filter((r) => isIdleShell(r.command));
  const groups = groupSessions(list, startups ?? readStartups());
  const total = list.reduce((a, r) => a + (Number(r.mem_mb) || 0), 0);
  const nowSec = now();
  const closeKey = keyLabel({ key: 'w' }, detectMac());
  // an area's dedicated agent pane, which no page shows
  const areaOf = (r: LiveSession) => (r.startup_id ? zoneRoleOf(r.startup_id, r.pane_id) : null);

  return (
    <div className="modal-backdrop" onMouseDown={(e) => !box.current?.contains(e.target as Node) && onClose()}>
      <div className="modal sessions-dialog" role="dialog" aria-label={t('sessions.label')} ref={box}>
        <header className="modal-head">
          <h2>{t('chrome.sessions')}</h2>
          <span className="muted" data-testid="sessions-summary">
            {list.length - idle.length}
            {t('sessions.agents')} · {idle.length}
            {t('sessions.idle')} · {groups.length}
            {t('sessions.services')} · {rows === null ? '…' : memText(total, false)}
          </span>
          <span className="top-spacer" />
          <button type="button" title={t('common.refresh')} onClick={poll}>
            ↻
          </button>
          <button type="button" title={t('common.close')} onClick={onClose}>
            ✕
          </button>
        </header>
        <p className="muted">{t('sessions.lead')}</p>
        {idle.length > 0 && (
          <button type="button" onClick={() => void closeIdle()}>
            {t(idle.length > 1 ? 'sessions.closeIdlesPrefix' : 'sessions.closeIdlePrefix')}
            {idle.length}
            {t(idle.length > 1 ? 'sessions.closeIdlesSuffix' : 'sessions.closeIdleSuffix')}
          </button>
        )}
        {error && <BackendError as="p" style={{ color: '#f87171' }} message={error} />}
        {closeError && <BackendError as="p" style={{ color: '#f87171' }} message={closeError} />}
        {rows === null && !error && <p className="muted">{t('sessions.reading')}</p>}
        {rows !== null && rows.length === 0 && <p className="muted">{t('sessions.none')}</p>}
        {groups.map((g) => (
          <section key={g.key} className="session-group">
            <h3>{g.title}</h3>
            {g.rows.map((r) => (
              <div key={r.pane_id} className="session-row" data-pane-id={r.pane_id}>
                <span>{isIdleShell(r.command) ? '💤' : '🤖'}</span>
                <div className="session-main">
                  <div>
                    {r.name} <code>{r.command.trim() === '' ? 'shell' : r.command}</code>
                    {areaOf(r) !== null && <span className="session-area" data-area={areaOf(r)!}>{` · 🧭 ${areaOf(r)}`}</span>}
                  </div>
                  <div className="muted">
                    <span style={{ color: ageColour(r.last_activity, nowSec) }}>{t('sessions.active')}
                      {ageText(r.last_activity, nowSec)}
                    </span> · pid {r.pid}
                  </div>
                </div>
                <div className="session-cost">
                  <div style={{ color: memColour(r.mem_mb) }}>{memText(r.mem_mb, false)}</div>
                  <div className="muted">{Number(r.cpu).toFixed(1)}% cpu</div>
                </div>
                <button type="button" disabled={closing.has(r.pane_id)} onClick={() => void closeOne(r.pane_id)}>
                  {closing.has(r.pane_id) ? '…' : t('sessions.close')}
                </button>
              </div>
            ))}
          </section>
        ))}
        <p className="muted sessions-footer">
          {t('sessions.footPrefix')}
          {closeKey}
          {t('sessions.footSuffix')}
        </p>
      </div>
    </div>
  );
}

export default SessionsDialog;
