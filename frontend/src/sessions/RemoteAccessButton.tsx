// "🛰 Remote": starts and stops the remote terminal program, shows where it can be opened (the
// token hidden until asked for) and runs a remote task in the startup's project folder. Shown to
// the owner (the top bar decides who that is); the companion web link only when a web base URL
// is configured, and the addresses published only when a publisher is given.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { copyText } from '../terminal/clipboard';
import {
  entitySlug,
  errorText,
  maskToken,
  newTaskId,
  parseReport,
  parseStatus,
  type RemoteStatus,
  type RemoteTaskReport,
} from './remoteAccess';

export { entitySlug } from './remoteAccess';
export type { RemoteStatus } from './remoteAccess';

type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const POLL_MS = 4000;

export interface RemoteAccessProps {
  entityName: string;
  ownerSignedIn?: boolean;
  webBaseUrl?: string;
  // The active startup's granted project folder: where a remote task runs.
  repoPath?: string | null;
  invoke?: InvokeFn;
  // Publishes (status) or withdraws (null) the addresses through the cloud client.
  publish?: (status: RemoteStatus | null) => void;
  alert?: (text: string) => void;
}

function Address({ label, url, token, shown }: { label: string; url: string; token: string | null; shown: boolean }) {
  const { t } = useText();
  const [copied, setCopied] = useState(false);
  return (
    <div className="remote-addr">
      <span>{label}</span> <code data-testid={`remote-${label}`}>{shown ? url : maskToken(url, token)}</code>{' '}
      <button
        type="button"
        onClick={() => void copyText(url).then((ok) => setCopied(ok))}
      >
        {copied ? t('remote.copied') : t('remote.copy')}
      </button>{' '}
      <button type="button" onClick={() => window.open(url, '_blank', 'noopener,noreferrer')}>
        {t('remote.open')}
      </button>
    </div>
  );
}

function RemoteTask({ repoPath, invoke }: { repoPath: string | null; invoke: InvokeFn }) {
  const { t } = useText();
  const [prompt, setPrompt] = useState('');
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<RemoteTaskReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const run = () => {
    if (!repoPath || !prompt.trim()) return;
    setBusy(true);
    setReport(null);
    setError(null);
    invoke<unknown>('run_remote_task', { repoPath, prompt, taskId: newTaskId() })
      .then((r) => alive.current && setReport(parseReport(r)))
      .catch((e) => alive.current && setError(errorText(e)))
      .finally(() => alive.current && setBusy(false));
  };
  return (
    <section className="remote-task">
      <h3>{t('remote.taskTitle')}</h3>
      <p className="muted">{t('remote.taskIntro')}</p>
      {repoPath ? (
        <p>
          {t('remote.taskFolder')}
          <code>{repoPath}</code>
        </p>
      ) : (
        <p className="warning">{t('remote.taskNoFolder')}</p>
      )}
      <textarea
        aria-label={t('remote.taskPrompt')}
        placeholder={t('remote.taskPrompt')}
        value={prompt}
        rows={3}
        style={{ width: '100%', boxSizing: 'border-box' }}
        disabled={!repoPath || busy}
        onChange={(e) => setPrompt(e.target.value)}
      />
      <div className="dialog-actions">
        <button type="button" disabled={!repoPath || busy || !prompt.trim()} onClick={run}>
          {busy ? t('remote.taskRunning') : t('remote.taskRun')}
        </button>
      </div>
      {error && (
        <p className="error" role="alert">
          {t('remote.taskFailed')}
          {error}
        </p>
      )}
      {report && (
        <div className="remote-report" role="status">
          <p>
            <strong>{report.committed ? t('remote.reportCommitted') : t('remote.reportNoChange')}</strong> · {t('remote.reportBranch')}
            <code>{report.branch}</code> ·{' '}
            {report.pushed ? t('remote.reportPushed') : `${t('remote.reportNotPushed')}${report.push_note}`}
          </p>
          {report.pr_url && (
            <p>
              {t('remote.reportPr')}
              <a href={report.pr_url} target="_blank" rel="noopener noreferrer">
                {report.pr_url}
              </a>
            </p>
          )}
          {report.output_excerpt && (
            <details>
              <summary>{t('remote.reportOutput')}</summary>
              <pre>{report.output_excerpt}</pre>
            </details>
          )}
        </div>
      )}
    </section>
  );
}

function RemoteDialog(p: RemoteAccessProps & { onClose: () => void; onStatus: (s: RemoteStatus) => void }) {
  const { t } = useText();
  const invoke = p.invoke ?? ipcInvoke;
  const [status, setStatus] = useState<RemoteStatus | null>(null);
  const [starting, setStarting] = useState(false);
  const [tokenShown, setTokenShown] = useState(false);
  const { onStatus, onClose } = p;
  const poll = useCallback(() => {
    invoke<unknown>('remote_status')
      .then((raw) => {
        const s = parseStatus(raw);
        setStatus(s);
        onStatus(s);
      })
      .catch(() => {});
  }, [invoke, onStatus]);
  useEffect(() => {
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => clearInterval(timer);
  }, [poll]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  const start = () => {
    setStarting(true);
    invoke<unknown>('remote_start')
      .then((raw) => {
        const s = parseStatus(raw);
        setStatus(s);
        onStatus(s);
        p.publish?.(s);
      })
      .catch((e) => (p.alert ?? window.alert)(errorText(e)))
      .finally(() => {
        setStarting(false);
        poll();
      });
  };
  const stop = () =>
    invoke('remote_stop')
      .then(() => p.publish?.(null))
      .catch(() => {})
      .finally(poll);
  const slug = entitySlug(p.entityName);
  const link = p.webBaseUrl && slug ? `${p.webBaseUrl.replace(/\/+$/, '')}/e/${slug}` : null;
  const token = status?.token ?? null;
  return (
    <div className="modal-backdrop" onClick={p.onClose}>
      <div className="modal remote-dialog" role="dialog" aria-label={t('remote.title')} onClick={(e) => e.stopPropagation()}>
        <header className="modal-head">
          <h2>{t('remote.title')}</h2>
          <button type="button" aria-label={t('remote.close')} onClick={p.onClose}>
            ✕
          </button>
        </header>
        <p className="muted">{t('remote.intro')}</p>
        {link && (
          <div>
            <span className="muted">{t('remote.webApp')}</span> <code>{link}</code>{' '}
            <button type="button" onClick={() => window.open(link, '_blank', 'noopener,noreferrer')}>
              {t('remote.open')}
            </button>
          </div>
        )}
        <p>
          <strong>{status?.running ? t('remote.running') : t('remote.stopped')}</strong>{' '}
          {status?.running ? (
            <button type="button" onClick={() => void stop()}>
              {t('remote.stop')}
            </button>
          ) : (
            <button type="button" className="primary" disabled={starting} onClick={start}>
              {starting ? t('remote.starting') : t('remote.start')}
            </button>
          )}
        </p>
        {status?.remote_url && <Address label={t('remote.remoteUrl')} url={status.remote_url} token={token} shown={tokenShown} />}
        {status?.local_url && <Address label={t('remote.localUrl')} url={status.local_url} token={token} shown={tokenShown} />}
        {token && (
          <div className="remote-token">
            <span>{t('remote.token')}</span>{' '}
            {tokenShown ? <code data-testid="remote-token">{token}</code> : <code>{'•'.repeat(8)}</code>}{' '}
            <button type="button" onClick={() => setTokenShown((v) => !v)}>
              {tokenShown ? t('remote.hideToken') : t('remote.showToken')}
            </button>{' '}
            <button type="button" onClick={() => void copyText(token)}>
              {t('remote.copy')}
            </button>
          </div>
        )}
        {status && !status.tailscale_ip && <p className="warning">{t('remote.noTailscale')}</p>}
        {status?.binary_missing && <p className="warning">{t('remote.binaryMissing')}</p>}
        <RemoteTask repoPath={p.repoPath ?? null} invoke={invoke} />
      </div>
    </div>
  );
}

export function RemoteAccessButton(p: RemoteAccessProps) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const [running, setRunning] = useState(false);
  const onStatus = useCallback((s: RemoteStatus) => setRunning(s.running), []);
  const onClose = useCallback(() => setOpen(false), []);
  if (!p.ownerSignedIn) return null;
  return (
    <>
      <button type="button" title={t('remote.buttonTitle')} onClick={() => setOpen(true)}>
        {t('remote.button')}
        {running && <span style={{ color: '#22c55e' }}> ●</span>}
      </button>
      {open && <RemoteDialog {...p} onClose={onClose} onStatus={onStatus} />}
    </>
  );
}
