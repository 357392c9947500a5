// The area inbox screens: one card and one full screen per connector area, and the Run screen,
// which groups failed CI runs by workflow and has each workflow diagnosed once. Each loads the
// startup's nodes itself; outside texts (titles, bodies, summaries, logs) are shown as text, and
// marked as not the interface's own language.
import type { TextKey } from '../i18n/dictionary';
import { useText } from '../i18n/TextProvider';
import { WithBackendError } from '../i18n/BackendError';
import { useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from 'react';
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
  workflowLabel,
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

function Chip({ children, bad, data }: { children: ReactNode; bad?: boolean; data?: boolean }) {
  return (
    <span className={bad ? 'inbox-chip bad' : 'inbox-chip'} translate={data ? 'no' : undefined}>
      {children}
    </span>
  );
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
  const ago = t('time.ago');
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
              <span className="inbox-title" translate="no">{str(n.title)}</span>
              <span className="inbox-meta">
                <Chip>{str(n.domain) || d.cluster}</Chip>
                <span className="w-dim">{relTime(eventTime(n), now, ago)}</span>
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
  const { lang, t } = useText();
  const { nodes } = useStartupNodes(startupId, invoke);
  const n = useMemo(() => runItems(nodes).length, [nodes]);
  return (
    <div className="inbox-card" data-inbox={RUN_SCREEN.type}>
      <strong>
        {RUN_SCREEN.emoji} {t(RUN_SCREEN.labelKey)}
      </strong>
      <span className="w-dim">{n === 0 ? t('inbox.run.allClear') : countLine(n, lang)}</span>
    </div>
  );
}

export function RunScreen({ startupId, invoke = ipcInvoke as InvokeFn }: ScreenProps) {
  const { t } = useText();
  const { nodes, reload } = useStartupNodes(startupId, invoke);
  const now = useNow();
  const items = useMemo(() => runItems(nodes), [nodes]);
  const groups = useMemo(() => ciGroups(items), [items]);
  const incidents = useMemo(() => items.filter((n) => !isCiItem(n)), [items]);
  const ago = t('time.ago');
  const other = t('inbox.run.other');
  const banner = ciBanner(groups, now, { failing: t('inbox.run.failing'), latest: t('inbox.run.latest'), ago, other });
  const title = `${RUN_SCREEN.emoji} ${t('inbox.run.area')} — ${t(RUN_SCREEN.labelKey)}`;

  // One walker for the life of the screen; it reads the newest nodes through the ref.
  const latest = useRef({ startupId: startupId ?? '', nodes: nodes as readonly GraphNode[] });
  latest.current = { startupId: startupId ?? '', nodes };
  const walker = useRef<ReturnType<typeof createDiagnosisWalker> | null>(null);
  // The walker's calls starting and ending redraw the screen: "analysing", or the error.
  const [, walked] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const w = createDiagnosisWalker({ invoke, reload, state: () => latest.current, onChange: walked });
    walker.current = w;
    return () => w.stop();
  }, [invoke, reload]);
  useEffect(() => {
    if (startupId) walker.current?.kick();
  }, [nodes.length, startupId]);

  return (
    <section className="inbox-screen" aria-label={title} data-inbox={RUN_SCREEN.type}>
      <header className="inbox-head">
        <div>
          <h3>{title}</h3>
          <p className="w-dim">{t('inbox.run.blurb')}</p>
        </div>
        <SyncButton invoke={invoke} reload={reload} />
      </header>
      {items.length === 0 && (
        <p className="inbox-empty">
          {t('inbox.run.emptyPrefix')}
          <b>{t('inbox.run.connectCenter')}</b>
          {t('inbox.run.emptySuffix')}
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
        const sid = startupId ?? '';
        const walk = walker.current?.status(sid, g.workflow) ?? null;
        const asking = walk?.kind === 'asking';
        const askAgain = (runUrl: string) => walker.current?.askAgain(sid, g.workflow, runUrl);
        const firstLink = isLinkBody(first.body) ? first.body : '';
        return (
          <article key={g.workflow} className="inbox-group" aria-label={g.workflow}>
            <header className="inbox-meta">
              <b>{workflowLabel(g.workflow, other)}</b>
              <span>{`${t('inbox.run.failedPrefix')}${g.items.length}${t('inbox.run.failedSuffix')}`}</span>
              <span className="w-dim">{`${t('inbox.run.latest')} ${relTime(eventTime(first), now, ago)}`}</span>
              {diag?.step && (
                <Chip bad data>
                  {diag.step}
                </Chip>
              )}
            </header>
            {diag && !diag.agentFailed ? (
              <p className="inbox-summary" translate="no">
                {diag.summary}
              </p>
            ) : diag ? (
              // The agent gave no answer: the failed job's error lines are the cause.
              <div className="inbox-noanswer" role="status">
                <p className="w-dim">{t('inbox.run.noAnswer')}</p>
                <pre className="inbox-log" translate="no">
                  {diag.errorLines || diag.summary}
                </pre>
                {asking ? (
                  <p className="w-dim">{t('inbox.run.analyzing')}</p>
                ) : (
                  <button type="button" className="w-btn" onClick={() => askAgain(diag.runUrl || firstLink)}>
                    {t('inbox.run.askAgain')}
                  </button>
                )}
              </div>
            ) : walk?.kind === 'failed' ? (
              <div className="inbox-noanswer" role="alert">
                <p>
                  <WithBackendError text={t('inbox.run.diagnosisFailed')} message={walk.error} />
                </p>
                <button type="button" className="w-btn" onClick={() => askAgain(firstLink)}>
                  {t('inbox.run.askAgain')}
                </button>
              </div>
            ) : asking || firstLink ? (
              <p className="w-dim">{t('inbox.run.analyzing')}</p>
            ) : (
              <p className="w-dim">{t('inbox.run.noLink')}</p>
            )}
            {diag && !diag.agentFailed && diag.errorLines && (
              <details>
                <summary>{t('inbox.run.viewLog')}</summary>
                <pre className="inbox-log" translate="no">
                  {diag.errorLines}
                </pre>
              </details>
            )}
            <details>
              <summary>{`${t('inbox.run.viewAllPrefix')}${g.items.length}${t('inbox.run.viewAllSuffix')}`}</summary>
              <ul className="inbox-list">
                {g.items.map((n, i) => (
                  <li key={str(n.node_id) || i} className="inbox-item">
                    <span className="inbox-title" translate="no">
                      {str(n.title)}
                    </span>
                    <span className="inbox-meta">
                      <span className="w-dim">{relTime(eventTime(n), now, ago)}</span>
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
              <span className="inbox-title" translate="no">
                {str(n.title)}
              </span>
              <span className="inbox-meta">
                <Chip bad>{str(n.domain) || t('inbox.run.domain')}</Chip>
                <span className="w-dim">{relTime(eventTime(n), now, ago)}</span>
                <OpenLink body={n.body} invoke={invoke} />
              </span>
              {!isLinkBody(n.body) && str(n.body) && (
                <details>
                  <summary>{t('inbox.run.details')}</summary>
                  <p className="inbox-summary" translate="no">
                    {str(n.body)}
                  </p>
                </details>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
