// "🩺 Setup check": the preflight rows with a mark each, what to do about the missing ones, and
// per installable row the command to type, a dry run of it streamed from the back end, and the
// install itself in a terminal shown here, where the user types their own password for sudo.
// The rows are probed on opening and on every re-check; an install run re-checks when it ends,
// and only that re-check says whether anything was installed.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { setupRowKo } from '../i18n/setup';
import { invoke as ipcInvoke, listen as ipcListen, type Unlisten } from '../ipc';
import { Modal } from '../shell/ui';
import { InstallTerminal } from './InstallTerminal';
import {
  canFetch,
  embeddingBusy,
  embeddingLine,
  installPaneId,
  installVerdict,
  isWebLink,
  markOf,
  readEmbedding,
  readRows,
  readyCount,
  rowInLanguage,
  signInLine,
  summaryLine,
  type DepRow,
  type EmbeddingStatus,
} from './setupCheck';
import './setup.css';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type ListenFn = <T>(event: string, handler: (payload: T) => void) => Unlisten;

interface LogPayload {
  key?: unknown;
  line?: unknown;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const fill = (text: string, values: Record<string, string | number>) =>
  text.replace(/\{(\w+)\}/g, (h, n: string) => (n in values ? String(values[n]) : h));

export function SetupCheckDialog({
  onClose,
  invoke = ipcInvoke as InvokeFn,
  listen = ipcListen as ListenFn,
}: {
  onClose: () => void;
  invoke?: InvokeFn;
  listen?: ListenFn;
}) {
  const { lang, t } = useText();
  const [rows, setRows] = useState<DepRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  // The last run's output stays under its row after the run ends: here it is the command the
  // user has to type, so it must not vanish with the re-check.
  const [log, setLog] = useState<{ key: string; lines: string[] } | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  // The install terminal of one row: running, ended (the re-check decides) or failed to open.
  const [pane, setPane] = useState<{ key: string; id: string; phase: 'running' | 'ended' | 'failed'; error?: string } | null>(null);
  const open = useRef(true);
  const checkSeq = useRef(0);
  // The embedding model's arrival under the AI-brain row, asked again while it moves.
  const [embedding, setEmbedding] = useState<EmbeddingStatus | null>(null);
  const askModel = useCallback(
    (fetch: boolean) => {
      invoke<unknown>('ai_brain_status', fetch ? { fetch: true } : {}).then(
        (answer) => {
          if (open.current) setEmbedding(readEmbedding(answer));
        },
        () => {},
      );
    },
    [invoke],
  );
  const modelBusy = embeddingBusy(embedding);
  useEffect(() => {
    if (!modelBusy) return;
    const timer = window.setInterval(() => askModel(false), 1000);
    return () => window.clearInterval(timer);
  }, [modelBusy, askModel]);

  const check = useCallback(() => {
    const mine = ++checkSeq.current;
    setRows(null);
    setError(null);
    invoke<unknown>('preflight_check').then(
      (answer) => {
        if (open.current && mine === checkSeq.current) setRows(readRows(answer));
      },
      (e) => {
        if (open.current && mine === checkSeq.current) setError(errorText(e));
      },
    );
  }, [invoke]);

  useEffect(() => {
    open.current = true;
    check();
    askModel(false);
    return () => {
      open.current = false;
    };
  }, [check]);

  // Closing the dialog drops the subscriptions; the run itself goes on in the back end.
  const subscriptions = useRef<Unlisten[]>([]);
  const unsubscribe = () => {
    for (const u of subscriptions.current.splice(0)) u();
  };
  useEffect(() => unsubscribe, []);

  const install = (key: string) => {
    if (installing !== null) return;
    setInstalling(key);
    setLog({ key, lines: [] });
    unsubscribe();
    // Both subscriptions are in place before the call, so no line of the run is missed.
    subscriptions.current.push(
      listen<LogPayload>('install:log', (p) => {
        if (p?.key !== key || typeof p.line !== 'string') return;
        const line = p.line;
        setLog((l) => (l && l.key === key ? { key, lines: [...l.lines, line] } : l));
      }),
      listen<LogPayload>('install:done', (p) => {
        if (p?.key !== key) return;
        unsubscribe();
        setInstalling(null);
        if (open.current) check();
      }),
    );
    invoke('run_install', { key }).catch((e) => {
      unsubscribe();
      setLog((l) => (l && l.key === key ? { key, lines: [...l.lines, `error: ${errorText(e)}`] } : l));
      setInstalling(null);
    });
  };

  const installInPane = (key: string) => {
    if (installing !== null || pane?.phase === 'running') return;
    setPane({ key, id: installPaneId(key), phase: 'running' });
  };
  const paneEnded = (id: string) => {
    setPane((p) => (p && p.id === id ? { ...p, phase: 'ended' } : p));
    if (open.current) check();
  };
  const paneFailed = (id: string, error: string) => setPane((p) => (p && p.id === id ? { ...p, phase: 'failed', error } : p));
  const paneBusy = pane?.phase === 'running';

  const copy = (row: DepRow) => {
    void navigator.clipboard?.writeText(row.install_cmd).then(
      () => {
        setCopied(row.key);
        window.setTimeout(() => setCopied((c) => (c === row.key ? null : c)), 1200);
      },
      () => {},
    );
  };

  const openLink = (url: string) => {
    if (!isWebLink(url)) return;
    invoke('plugin:opener|open_url', { url }).catch(() => {});
  };

  return (
    <Modal label={t('setup.dialog')} onClose={onClose} className="setup-dialog">
      <header className="modal-head">
        <h2>{t('setup.title')}</h2>
        <span className="setup-count muted" data-testid="setup-count">
          {rows ? fill(t('setup.ready'), { ready: readyCount(rows), total: rows.length }) : t('setup.checking')}
        </span>
        <span className="top-spacer" />
        <button
          type="button"
          disabled={paneBusy}
          onClick={() => {
            check();
            askModel(false);
          }}
        >
          {t('setup.recheck')}
        </button>
        <button type="button" aria-label={t('setup.close')} title={t('setup.close')} onClick={onClose}>
          ✕
        </button>
      </header>
      {error !== null ? (
        <p className="setup-error" role="alert">
          {fill(t('setup.failed'), { error })}
        </p>
      ) : rows === null ? (
        <p className="muted">{t('setup.probing')}</p>
      ) : (
        <>
          <p className="setup-summary" data-testid="setup-summary">
            {summaryLine(rows, t)}
          </p>
          {rows.map((probed) => {
            const row = rowInLanguage(probed, lang, setupRowKo);
            // by the back end's own severity: the shown one is translated
            const mark = markOf(probed);
            const busy = installing === row.key;
            const showLog = log !== null && log.key === row.key;
            return (
              <section
                key={row.key}
                className={`setup-row${row.ok ? ' ok' : ''}`}
                aria-label={row.label}
                data-key={row.key}
              >
                <span className="setup-mark" style={{ color: mark.colour }} aria-hidden="true">
                  {mark.symbol}
                </span>
                <div className="setup-body">
                  <div className="setup-title">
                    <strong>{row.label}</strong>
                    {probed.severity !== 'required' && <small className="muted"> {row.severity}</small>}
                  </div>
                  <div className="setup-detail muted">{row.detail}</div>
                  {signInLine(row) !== null && (
                    <div className={`setup-signin ${row.signed_in ? 'ok' : 'no'}`} data-testid="setup-signin">
                      {t(signInLine(row)!)}
                    </div>
                  )}
                  {!row.ok && row.fix_hint && <div className="setup-hint">{row.fix_hint}</div>}
                  {row.key === 'brain' && embedding !== null && (
                    <div className="setup-model" data-testid="setup-model">
                      <div className="muted">{embeddingLine(embedding, t)}</div>
                      {embedding.state !== 'ready' && <div className="setup-hint">{t('recall.model.needs')}</div>}
                      {canFetch(embedding) && (
                        <div className="setup-actions">
                          <button type="button" title={t('recall.model.fetchTitle')} onClick={() => askModel(true)}>
                            {t('recall.model.fetch')}
                          </button>
                        </div>
                      )}
                    </div>
                  )}
                  {!row.ok && (row.install_cmd !== '' || row.help_url !== '') && (
                    <div className="setup-actions">
                      {row.install_cmd !== '' && (
                        <>
                          <button
                            type="button"
                            className={installing !== null && !busy ? 'dimmed' : undefined}
                            disabled={installing !== null || paneBusy}
                            title={t('setup.installTitle')}
                            onClick={() => install(row.key)}
                          >
                            {busy ? t('setup.installing') : t('setup.install')}
                          </button>
                          <button
                            type="button"
                            disabled={installing !== null || paneBusy}
                            title={t('installPane.title')}
                            onClick={() => installInPane(row.key)}
                          >
                            {t('installPane.button')}
                          </button>
                          <code className="setup-cmd">{row.install_cmd}</code>
                          <button type="button" onClick={() => copy(row)}>
                            {copied === row.key ? t('setup.copied') : t('setup.copy')}
                          </button>
                        </>
                      )}
                      {row.help_url !== '' && (
                        <a
                          href={row.help_url}
                          rel="noopener noreferrer"
                          onClick={(e) => {
                            e.preventDefault();
                            openLink(row.help_url);
                          }}
                        >
                          {t('setup.docs')}
                        </a>
                      )}
                    </div>
                  )}
                  {pane !== null && pane.key === row.key && (
                    <div className="setup-pane">
                      <p className="setup-pane-note" role="status">
                        {pane.phase === 'running'
                          ? fill(t('installPane.running'), { command: row.install_cmd })
                          : pane.phase === 'failed'
                            ? fill(t('installPane.failed'), { error: pane.error ?? '' })
                            : installVerdict(rows, row.key) === 'installed'
                              ? fill(t('installPane.installed'), { label: row.label })
                              : fill(t('installPane.missing'), { label: row.label })}
                      </p>
                      {pane.phase === 'running' && (
                        <InstallTerminal
                          key={pane.id}
                          id={pane.id}
                          installKey={row.key}
                          label={t('installPane.terminal')}
                          invoke={invoke}
                          listen={listen}
                          onEnded={() => paneEnded(pane.id)}
                          onFailed={(e) => paneFailed(pane.id, e)}
                        />
                      )}
                    </div>
                  )}
                  {showLog && (
                    <pre className="setup-log" aria-label={t('setup.log')} data-testid="setup-log">
                      {log.lines.length > 0 ? log.lines.join('\n') : busy ? t('setup.starting') : ''}
                    </pre>
                  )}
                </div>
              </section>
            );
          })}
          <p className="setup-footer muted">
            {t('setup.footer')} {t('setup.footerLinux')}
          </p>
        </>
      )}
    </Modal>
  );
}

export default SetupCheckDialog;
