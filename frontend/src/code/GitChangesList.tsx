// The Changes tab: the uncommitted changes of the granted folder with their status badges.
import { useEffect, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { badgeOf, fileName, folderOf, type GitStatus } from './logic';
import type { Invoke } from './drawerModel';
import { BackendError } from '../i18n/BackendError';

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

type Status = { state: 'loading' } | { state: 'error'; error: string } | { state: 'ok'; status: GitStatus };

export function GitChangesList(p: {
  invoke: Invoke;
  startupId: string;
  selected: string | null;
  reload: number;
  onSelect: (path: string) => void;
}) {
  const { t } = useText();
  const [status, setStatus] = useState<Status>({ state: 'loading' });
  const [refresh, setRefresh] = useState(0);
  useEffect(() => {
    let alive = true;
    setStatus({ state: 'loading' });
    p.invoke<GitStatus>('code_git_status', { startupId: p.startupId }).then(
      (s) => alive && setStatus({ state: 'ok', status: { branch: s?.branch ?? '', files: Array.isArray(s?.files) ? s.files : [] } }),
      (e) => alive && setStatus({ state: 'error', error: errText(e) }),
    );
    return () => {
      alive = false;
    };
  }, [p.invoke, p.startupId, p.reload, refresh]);

  const files = status.state === 'ok' ? status.status.files : [];
  return (
    <div className="code-changes">
      <div className="code-changes-head">
        <span>⎇ {status.state === 'ok' ? status.status.branch : '…'}</span>
        <span className="code-dim">{files.length}</span>
        <span className="code-spacer" />
        <button type="button" className="code-icon-button" title={t('code.refresh')} aria-label={t('code.refresh')} onClick={() => setRefresh((n) => n + 1)}>
          ↻
        </button>
      </div>
      <div className="code-list">
        {status.state === 'loading' && <div className="code-muted">{t('code.loading')}</div>}
        {status.state === 'error' && <div className="code-error"><BackendError message={status.error} /></div>}
        {status.state === 'ok' && files.length === 0 && <div className="code-muted">{t('code.noChanges')}</div>}
        {files.map((f) => {
          const badge = badgeOf(f.status);
          return (
            <div
              key={f.path}
              className={`code-tree-row${p.selected === f.path ? ' selected' : ''}`}
              title={f.path}
              role="option"
              aria-selected={p.selected === f.path}
              onClick={() => p.onSelect(f.path)}
            >
              <span className="code-badge" style={{ color: badge.colour }} data-status={badge.letter}>
                {badge.letter}
              </span>{' '}
              {fileName(f.path)} <span className="code-dim">{folderOf(f.path)}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
