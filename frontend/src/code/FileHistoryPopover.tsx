// The open file's history in the operating memory: decisions, issues and the commits that
// touched it; a commit opens its diff, anything else unfolds its body.
import { useEffect, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { fill } from '../i18n/code';
import { commitHashOf, historyIcon, type HistoryEntry } from './logic';
import type { Invoke } from './drawerModel';

export function FileHistoryPopover(p: {
  invoke: Invoke;
  startupId: string;
  path: string;
  onClose: () => void;
}) {
  const { t } = useText();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    setEntries(null);
    setOpen(null);
    p.invoke<HistoryEntry[]>('memory_file_history', { startupId: p.startupId, relPath: p.path }).then(
      (rows) => alive && setEntries(Array.isArray(rows) ? rows : []),
      () => alive && setEntries([]),
    );
    return () => {
      alive = false;
    };
  }, [p.invoke, p.startupId, p.path]);

  const click = (e: HistoryEntry) => {
    const hash = e.node_type === 'change' ? commitHashOf(e.node_id) : null;
    if (hash !== null) {
      window.dispatchEvent(new CustomEvent('veskel:open-commit', { detail: { hash, path: p.path } }));
      p.onClose();
      return;
    }
    setOpen(open === e.node_id ? null : e.node_id);
  };

  return (
    <div className="code-history" role="dialog" aria-label={t('code.historyHead')}>
      <div className="code-history-head">
        <strong>{t('code.historyHead')}</strong>
        <span className="code-dim">{entries === null ? '…' : entries.length}</span>
        <span className="code-spacer" />
        <button type="button" className="code-icon-button" title={t('code.close')} aria-label={t('code.close')} onClick={p.onClose}>
          ✕
        </button>
      </div>
      {entries === null && <div className="code-muted">{t('code.loading')}</div>}
      {entries !== null && entries.length === 0 && <div className="code-muted">{t('code.noHistory')}</div>}
      {entries?.map((e) => {
        const change = e.node_type === 'change';
        return (
          <div key={e.node_id} className="code-history-entry">
            <div
              className="code-history-row"
              role="button"
              tabIndex={0}
              title={change ? fill(t('code.commitTitle'), { title: e.title }) : e.title}
              onClick={() => click(e)}
              onKeyDown={(k) => k.key === 'Enter' && click(e)}
            >
              <span>{historyIcon(e.node_type)}</span> <span className="code-history-title">{e.title}</span>
              {e.date && <span className="code-dim"> {e.date}</span>}
              {change && <span className="code-link"> {t('code.toDiff')}</span>}
            </div>
            {open === e.node_id && (
              <div className="code-history-body">
                <div className="code-pre">{e.body || t('code.noBody')}</div>
                <div className="code-dim">
                  {[e.provenance ?? '', ...(e.domain ? [e.domain] : []), e.node_id].join(' · ')}
                </div>
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}
