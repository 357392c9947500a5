// The home view: every startup of the selected entity, ranked so the one that needs the founder
// most is on top, the queue of agents waiting for an answer, the newest mail items, and per
// startup its last record, recent issues and weekly friction. It writes nothing.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc';
import { sessionStatus as defaultStatus, type SessionStatusStore } from '../sessions/sessionStatus';
import { useStatusVersion } from '../sessions/useStatusVersion';
import type { Startup } from '../state/store';
import { detectMac, keyLabel } from '../shortcuts/keys';
import { isTextEntry } from '../shortcuts/mainHandler';
import { formatDuration, timeMs } from './duration';
import { clampSelection, deriveHome, greeting, groupNodes, parsePulse, ringArcs, type HomeRow, type PulseRow } from './homeModel';
import { HomePushSetting } from './HomePushSetting';
import type { InvokeFn } from './homePush';
import { buildPaneIndex, type Signal } from './needsYou';
import './home.css';

export const HOME_RELOAD_MS = 60000;

export interface PortfolioHomeProps {
  onOpen: (startupId: string, paneId?: string) => void;
  entityId?: string | null;
  onBack?: () => void;
  onCreateService?: () => void;
  // the shell's startups, so a service created here is listed at once
  startups?: readonly Startup[];
  invoke?: InvokeFn;
  listen?: typeof ipcListen;
  status?: SessionStatusStore;
}

const COLORS: Record<Signal, string> = { blocked: '#f85149', working: '#22d3ee', quiet: '#3a4a5e', none: '#22303f' };
const STATE_WORD: Record<Signal, string> = { blocked: 'NEEDS YOU', working: 'ACTIVE', quiet: 'IDLE', none: 'NO SIGNAL' };
const DOT_HINT = { blocked: 'home.dotWait', working: 'home.dotWorking', quiet: 'home.dotIdle', none: 'home.dotNoSignal' } as const;


export default function PortfolioHome(p: PortfolioHomeProps) {
  const { t, lang } = useText();
  const invoke = p.invoke ?? (ipcInvoke as InvokeFn);
  const listen = p.listen ?? ipcListen;
  const status = p.status ?? defaultStatus;
  const [nodes, setNodes] = useState<Record<string, unknown>[]>([]);
  const [pulse, setPulse] = useState<ReadonlyMap<string, PulseRow>>(new Map());
  const [now, setNow] = useState(() => Date.now());
  const [selected, setSelected] = useState(0);
  const version = useStatusVersion(status);

  // graph records on mount, every 60 s and on every "work:new"; the newest request wins
  const seq = useRef(0);
  useEffect(() => {
    const load = () => {
      const mine = ++seq.current;
      invoke<unknown>('graph_list')
        .then((all) => {
          if (mine === seq.current && Array.isArray(all)) setNodes(all.filter((n) => n && typeof n === 'object') as Record<string, unknown>[]);
        })
        .catch(() => {});
    };
    load();
    invoke<unknown>('usage_pulse')
      .then((r) => setPulse(parsePulse(r)))
      .catch(() => {});
    const every = setInterval(load, HOME_RELOAD_MS);
    const clock = setInterval(() => setNow(Date.now()), 5000);
    const unlisten = listen('work:new', load);
    return () => {
      clearInterval(every);
      clearInterval(clock);
      unlisten();
    };
  }, [invoke, listen]);

  // rebuilt on a status change and whenever the shell's list of startups changes (a new service)
  const index = useMemo(() => buildPaneIndex(), [version, p.startups]); // eslint-disable-line react-hooks/exhaustive-deps
  const grouped = useMemo(() => {
    const begin = performance.now();
    const g = groupNodes(nodes, index);
    performance.measure?.('plorin:home-group', { start: begin, end: performance.now(), detail: { nodes: nodes.length } });
    return g;
  }, [nodes, index]);
  const model = useMemo(() => {
    const begin = performance.now();
    const m = deriveHome({ index, status: (id) => status.get(id), nodes, grouped, pulse, now, entityId: p.entityId ?? null });
    performance.measure?.('plorin:home-derive', { start: begin, end: performance.now(), detail: { nodes: nodes.length } });
    return m;
  }, [index, nodes, grouped, pulse, now, p.entityId, status, version]);
  const rows = model.rows;

  // the selection never points past the last row
  const shown = clampSelection(selected, rows.length);
  const live = useRef({ rows, shown, onOpen: p.onOpen });
  live.current = { rows, shown, onOpen: p.onOpen };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey || e.ctrlKey || e.altKey) return;
      if (isTextEntry(document.activeElement) || isTextEntry(e.target as Element | null)) return;
      const { rows: r, shown: s, onOpen } = live.current;
      if (e.key === 'ArrowDown' || e.key === 'j') setSelected(Math.min(s + 1, Math.max(0, r.length - 1)));
      else if (e.key === 'ArrowUp' || e.key === 'k') setSelected(Math.max(0, s - 1));
      else if (e.key === 'Enter' && !e.isComposing) {
        const row = r[s];
        if (row) onOpen(row.startup.id);
      } else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const mac = detectMac();
  const queue = model.queue;
  const live2 = model.counts.working + model.counts.blocked;
  const arcs = ringArcs(rows.length);
  const names = new Map(rows.map((r) => [r.startup.id, r.startup]));
  for (const e of index) names.set(e.startup.id, e.startup);

  return (
    <div className="portfolio-home">
      <div className="home-top">
          {p.onBack && (
            <button type="button" className="link-button" onClick={p.onBack}>
              ← {t('home.pickEntity')}
            </button>
          )}
          {p.onCreateService && (
            <button type="button" className="link-button" onClick={p.onCreateService}>
              + {t('home.newService')}
            </button>
          )}
          <HomePushSetting invoke={invoke} now={now} />
      </div>
      <p className="home-status" data-testid="home-status">
        {`● ${model.agentsOnline} AGENTS ONLINE · ${live2} COMPANIES LIVE · ${rows.length} TRACKED`}
      </p>
      <div className="home-hero">
        <svg className="home-ring" width="148" height="148" viewBox="0 0 148 148" aria-hidden="true">
          {rows.map((r, i) => {
            const a = arcs[i]!;
            return (
              <circle
                key={r.startup.id}
                cx="74"
                cy="74"
                r="64"
                fill="none"
                stroke={COLORS[r.signal]}
                strokeWidth={r.signal === 'blocked' ? 5 : r.signal === 'working' ? 3.5 : 3}
                strokeOpacity={r.signal === 'none' ? 0.5 : 1}
                strokeDasharray={`${a.length} ${a.circumference - a.length}`}
                strokeDashoffset={-a.offset}
                transform="rotate(-90 74 74)"
                className={`ring-${r.signal}`}
              />
            );
          })}
          <text x="74" y="72" textAnchor="middle" className={queue.length > 0 ? 'ring-count alert' : 'ring-count'}>
            {queue.length > 0 ? queue.length : 'OK'}
          </text>
          <text x="74" y="92" textAnchor="middle" className="ring-sub">
            {queue.length > 0 ? 'need you' : 'all clear'}
          </text>
        </svg>
        <div>
          <h2 className="home-greeting">{t(greeting(new Date(now).getHours()))}</h2>
          <p className="home-readout" data-testid="home-readout">
            {`${rows.length} STARTUPS · ${model.counts.working} WORKING · ${queue.length} NEED YOU · ${model.counts.quiet + model.counts.none} QUIET`}
          </p>
          <p className="home-sub">
            {queue.length > 0
              ? `${t('home.longestWaiting')} — ${queue[0]!.emoji} ${queue[0]!.startupName}, ${formatDuration(queue[0]!.waitMs, lang)}. ${t('home.longestWaitingSuffix')}`
              : model.counts.working > 0
                ? t('home.noBlockers')
                : t('home.quiet')}
          </p>
          <p className="muted small">
            {`${t('home.clickIsWorkspace')} · ${keyLabel({ key: '0' }, mac)} ${t('home.home')} · ${mac ? '⌃' : 'Ctrl+'}1‥9 ${t('home.jumpTo')} · ↑↓ ↵`}
          </p>
        </div>
      </div>

      <section className="home-queue" aria-label="Needs you">
        <h3 className={queue.length > 0 ? 'alert-text' : 'muted'}>
          {queue.length > 0 ? `● NEEDS YOU — ${queue.length} ${t('home.needsYouHeader')}` : `○ NEEDS YOU — ${t('home.needsYouNone')}`}
        </h3>
        {queue.length === 0 ? (
          <p className="muted">{t('home.allRunning')}</p>
        ) : (
          <div className="home-cards">
            {queue.map((q) => (
              <button key={q.paneId} type="button" className="home-wait-card" onClick={() => p.onOpen(q.startupId, q.paneId)}>
                <span>
                  {q.emoji} {q.startupName} <span className="alert-text">{formatDuration(q.waitMs, lang)}</span>
                </span>
                <span className="muted">{q.lastTool ? `${q.lastTool} ${t('home.approvalWait')}` : t('home.waitingInput')}</span>
              </button>
            ))}
          </div>
        )}
      </section>

      {model.mail.length > 0 && (
        <section className="home-mail" aria-label="Mail">
          <h3>{`📨 ${t('home.inboxHeader')} — ${model.mail.length} ${t('home.inboxCount')}`}</h3>
          <div className="home-cards">
            {model.mail.map((n, i) => {
              const sid = String(n.startup_id);
              const st = names.get(sid);
              return (
                <button key={typeof n.node_id === 'string' ? n.node_id : i} type="button" className="home-mail-card" onClick={() => p.onOpen(sid)}>
                  <span>
                    {st ? `${st.emoji} ${st.name}` : sid} <span className="muted">{formatDuration(now - timeMs(n.created_at), lang)}</span>
                  </span>
                  <span>{typeof n.title === 'string' && n.title ? n.title : t('common.noSubject')}</span>
                </button>
              );
            })}
          </div>
        </section>
      )}

      <section className="home-rows" aria-label="Startups">
        {rows.length === 0 ? (
          <p className="muted">
            {t('home.noServices')} <b>+ {t('home.newService')}</b> {t('home.noServicesAbove')}
          </p>
        ) : (
          <ul>
            {rows.map((r, i) => (
              <Row key={r.startup.id} row={r} now={now} selected={i === shown} onHover={() => setSelected(i)} onOpen={() => p.onOpen(r.startup.id)} />
            ))}
          </ul>
        )}
      </section>
      <p className="muted small">{t('home.legend')}</p>
    </div>
  );
}

function Row({ row, now, selected, onHover, onOpen }: { row: HomeRow; now: number; selected: boolean; onHover: () => void; onOpen: () => void }) {
  const { t, lang } = useText();
  const last = row.last;
  const friction = row.pulse ? row.pulse.tool_errors_week + row.pulse.blocks_week : 0;
  const idle = row.pulse?.days_since_active ?? 0;
  return (
    <li
      className={`home-row${selected ? ' selected' : ''}${row.signal === 'blocked' ? ' blocked' : ''}`}
      data-startup-id={row.startup.id}
      aria-selected={selected}
      onPointerEnter={onHover}
      onClick={onOpen}
    >
      <span className={`home-dot dot-${row.signal}`} title={t(DOT_HINT[row.signal])} style={{ background: row.signal === 'none' ? 'transparent' : COLORS[row.signal], borderColor: COLORS[row.signal] }} />
      <span className="home-emoji">{row.startup.emoji}</span>
      <strong>{row.startup.name}</strong>
      <span className="home-word">{STATE_WORD[row.signal]}</span>
      <span className="home-last muted">
        {last ? `${typeof last.title === 'string' ? last.title : ''} · ${formatDuration(now - timeMs(last.created_at), lang)} ${t('time.ago')}` : t('home.noRecords')}
      </span>
      <span className="home-badges">
        {row.waiting.length > 0 && <span className="home-badge red">{`● ${row.waiting.length} · ${formatDuration(row.rank.longestWaitMs, lang)}`}</span>}
        {row.issues > 0 && <span className="home-badge amber">⚠ {row.issues}</span>}
        {friction > 0 && (
          <span className="home-badge" title={t('home.frictionTitle')}>
            🔧 {friction}/wk
          </span>
        )}
        {idle >= 3 && <span className="home-badge">💤 {idle}d</span>}
      </span>
    </li>
  );
}
