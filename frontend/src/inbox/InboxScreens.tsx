// The area inbox screens: one card and one full screen per connector area, and the Run screen,
// which groups failed CI runs by workflow and has each workflow diagnosed once. Each loads the
// startup's nodes itself; outside texts (titles, bodies, summaries, logs) are shown as text.
// Their texts are the screens' own English, not the dictionary's.
import type { TextKey } from '../i18n/dictionary';
import { useText } from '../i18n/TextProvider';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import {
  ciBanner,
  ciGroups,
  countLine,
  inboxKeys,
  createDiagnosisWalker,
  diagnosisOf,
  eventTime,
  inboxItems,
  isCiItem,
  isLinkBody,
  openableUrl,
  relTime,
  runItems,
  RUN_SCREEN,
  type GraphNode,
  type InboxDescription,
  type InvokeFn,
} from './inboxModel';
import { useNow, useStartupNodes } from '../widgets/screenData';
import './inbox.css';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface ScreenProps {
  startupId?: string;
  invoke?: InvokeFn;
}

function OpenLink({ body, invoke }: { body: unknown; invoke: InvokeFn }) {
  const { t } = useText();
  if (!isLinkBody(body)) return null;
  const url = openableUrl(body);
  return (
    <a
      className="inbox-open"
      href={url ?? undefined}
      rel="noopener noreferrer"
      onClick={(e) => {
        e.preventDefault();
        if (url) invoke('plugin:opener|open_url', { url }).catch(() => {});
      }}
    >
      {t('inbox.open')}
    </a>
  );
}

function SyncButton({ invoke, reload }: { invoke: InvokeFn; reload: () => Promise<unknown> }) {
  const { t } = useText();
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const sync = () => {
    setBusy(true);
    invoke('sync_now')
      .catch(() => {}) // a failed sync is ignored; the list shows what it last loaded
      .then(() => live.current && reload())
      .finally(() => live.current && setBusy(false));
  };
  return (
    <button type="button" className="w-btn" disabled={busy} onClick={sync}>
      {busy ? t('inbox.syncing') : t('inbox.sync')}
    </button>
  );
}

function Chip({ children, bad }: { children: ReactNode; bad?: boolean }) {
  return <span className={bad ? 'inbox-chip bad' : 'inbox-chip'}>{children}</span>;
}

// ---- connector inbox screens --------------------------------------------------------------

export function ConnectorInboxCard({ d, startupId, invoke = ipcInvoke as InvokeFn }: ScreenProps & { d: InboxDescription }) {
  const { lang, t } = useText();
  const keys = inboxKeys(d);
  const { nodes } = useStartupNodes(startupId, invoke);
  const n = useMemo(() => inboxItems(nodes, d).length, [nodes, d]);
  return (
    <div className="inbox-card" data-inbox={d.type}>
      <strong>
        {d.emoji} {t(keys.label as TextKey)}
      </strong>
      <span className="w-dim">{n === 0 ? t('inbox.empty') : countLine(n, lang)}</span>
    </div>
  );
}

export function ConnectorInboxScreen({ d, startupId, invoke = ipcInvoke as InvokeFn }: ScreenProps & { d: InboxDescription }) {
  const { t } = useText();
  const keys = inboxKeys(d);
  const { nodes, reload } = useStartupNodes(startupId, invoke);
  const items = useMemo(() => inboxItems(nodes, d), [nodes, d]);
  const now = useNow();
  return (
    <section className="inbox-screen" aria-label={d.label} data-inbox={d.type}>
      <header className="inbox-head">
        <div>
          <h3>
            {d.emoji} {t(keys.label as TextKey)}
          </h3>
          <p className="w-dim">{t(keys.blurb as TextKey)}</p>
        </div>
        <SyncButton invoke={invoke} reload={reload} />
      </header>
      {items.length === 0 ? (
        <p className="inbox-empty">{t(keys.empty as TextKey)}</p>
      ) : (
        <ul className="inbox-list">
          {items.map((n, i) => (
            <li key={str(n.node_id) || i} className="inbox-item">
              <span className="inbox-title">{str(n.title)}</span>
              <span className="inbox-meta">
                <Chip>{str(n.domain) || d.cluster}</Chip>
                <span className="w-dim">{relTime(eventTime(n), now)}</span>
                <OpenLink body={n.body} invoke={invoke} />
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

// ---- the Run screen -----------------------------------------------------------------------

export function RunCard({ startupId, invoke = ipcInvoke as InvokeFn }: ScreenProps) {
  const { nodes } = useStartupNodes(startupId, invoke);
  const n = useMemo(() => runItems(nodes).length, [nodes]);
  return (
    <div className="inbox-card" data-inbox={RUN_SCREEN.type}>
      <strong>
        {RUN_SCREEN.emoji} {RUN_SCREEN.label}
      </strong>
      <span className="w-dim">{n === 0 ? 'All clear' : countLine(n)}</span>
    </div>
  );
}

export function RunScreen({ startupId, invoke = ipcInvoke as InvokeFn }: ScreenProps) {
  const { nodes, reload } = useStartupNodes(startupId, invoke);
  const now = useNow();
  const items = useMemo(() => runItems(nodes), [nodes]);
  const groups = useMemo(() => ciGroups(items), [items]);
  const incidents = useMemo(() => items.filter((n) => !isCiItem(n)), [items]);
  const banner = ciBanner(groups, now);

  // One walker for the life of the screen; it reads the newest nodes through the ref.
  const latest = useRef({ startupId: startupId ?? '', nodes: nodes as readonly GraphNode[] });
  latest.current = { startupId: startupId ?? '', nodes };
  const walker = useRef<ReturnType<typeof createDiagnosisWalker> | null>(null);
  useEffect(() => {
    const w = createDiagnosisWalker({ invoke, reload, state: () => latest.current });
    walker.current = w;
    return () => w.stop();
  }, [invoke, reload]);
  useEffect(() => {
    if (startupId) walker.current?.kick();
  }, [nodes.length, startupId]);

  return (
    <section className="inbox-screen" aria-label={`${RUN_SCREEN.emoji} Run — ${RUN_SCREEN.label}`} data-inbox={RUN_SCREEN.type}>
      <header className="inbox-head">
        <div>
          <h3>
            {RUN_SCREEN.emoji} Run — {RUN_SCREEN.label}
          </h3>
          <p className="w-dim">Grouped by cause, so you can see what broke, why, and what to do about it.</p>
        </div>
        <SyncButton invoke={invoke} reload={reload} />
      </header>
      {items.length === 0 && (
        <p className="inbox-empty">
          No CI/deploy items yet. Connect GitHub (a repo) in the <b>Connect Center</b> and failed CI runs will land here.
        </p>
      )}
      {banner && (
        <p className="inbox-banner" role="status">
          {banner}
        </p>
      )}
      {groups.map((g) => {
        const diag = diagnosisOf(nodes, g.workflow);
        const first = g.items[0]!;
        return (
          <article key={g.workflow} className="inbox-group" aria-label={g.workflow}>
            <header className="inbox-meta">
              <b>{g.workflow}</b>
              <span>🔁 failed {g.items.length}×</span>
              <span className="w-dim">latest {relTime(eventTime(first), now)}</span>
              {diag?.step && <Chip bad>{diag.step}</Chip>}
            </header>
            {diag ? <p className="inbox-summary">{diag.summary}</p> : <p className="w-dim">Analyzing the cause… (just once; instant from cache after that)</p>}
            {diag?.errorLines && (
              <details>
                <summary>View the actual log</summary>
                <pre className="inbox-log">{diag.errorLines}</pre>
              </details>
            )}
            <details>
              <summary>View all {g.items.length}</summary>
              <ul className="inbox-list">
                {g.items.map((n, i) => (
                  <li key={str(n.node_id) || i} className="inbox-item">
                    <span className="inbox-title">{str(n.title)}</span>
                    <span className="inbox-meta">
                      <span className="w-dim">{relTime(eventTime(n), now)}</span>
                      <OpenLink body={n.body} invoke={invoke} />
                    </span>
                  </li>
                ))}
              </ul>
            </details>
          </article>
        );
      })}
      {incidents.length > 0 && (
        <ul className="inbox-list">
          {incidents.map((n, i) => (
            <li key={str(n.node_id) || i} className="inbox-item inbox-incident">
              <span className="inbox-title">{str(n.title)}</span>
              <span className="inbox-meta">
                <Chip bad>{str(n.domain) || 'run'}</Chip>
                <span className="w-dim">{relTime(eventTime(n), now)}</span>
                <OpenLink body={n.body} invoke={invoke} />
              </span>
              {!isLinkBody(n.body) && str(n.body) && (
                <details>
                  <summary>Details · log ▾</summary>
                  <p className="inbox-summary">{str(n.body)}</p>
                </details>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
