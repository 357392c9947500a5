// The documents screen: connect a file to a startup, read it with its backup count, open it in
// its own application.
import { useEffect, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import type { InvokeFn } from '../shell/platform';
import { isPlainEnter } from '../shell/ui';
import { NOTHING, SourceFrame, SourceMessage, errorText, say, useFill, type Said } from './SourceFrame';
import './sources.css';

interface DocNode {
  node_id?: unknown;
  title?: unknown;
  path?: unknown;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

type Viewer = { path: string; text: string; backups: number } | { path: string; error: string } | null;

export function DocumentsPanel({
  open,
  onClose,
  startupId,
  invoke = ipcInvoke,
  onAskAssistant,
}: {
  open: boolean;
  onClose: () => void;
  startupId: string | null;
  invoke?: InvokeFn;
  // the edit request goes to the assistant, which proposes the new version in Approvals
  onAskAssistant?: (path: string) => void;
}) {
  const f = useFill();
  const [docs, setDocs] = useState<DocNode[] | null>(null);
  const [path, setPath] = useState('');
  const [connecting, setConnecting] = useState(false);
  const [message, setMessage] = useState<Said>(NOTHING);
  const [viewer, setViewer] = useState<Viewer>(null);

  const load = () =>
    invoke<unknown>('doc_list')
      .then((list) => setDocs(Array.isArray(list) ? (list as DocNode[]) : []))
      .catch(() => setDocs([]));

  useEffect(() => {
    if (!open) return;
    setDocs(null);
    setMessage(NOTHING);
    setViewer(null);
    void load();
  }, [open, invoke]);

  if (!open) return null;
  const canConnect = path.trim() !== '' && startupId !== null && !connecting;

  const connect = async () => {
    if (!canConnect || startupId === null) return;
    const p = path.trim();
    setConnecting(true);
    try {
      await invoke('doc_connect', { startupId, path: p });
      setMessage(say('sources.docs.connected', { path: p }));
      setPath('');
      await load();
    } catch (e) {
      setMessage(say('sources.docs.failed', { error: errorText(e) }));
    } finally {
      setConnecting(false);
    }
  };

  const read = async (p: string) => {
    try {
      const text = await invoke<unknown>('doc_read', { path: p });
      let backups = 0;
      try {
        const versions = await invoke<unknown>('doc_versions', { path: p });
        backups = Array.isArray(versions) ? versions.length : 0;
      } catch {
        // no backup list counts as none
      }
      setViewer({ path: p, text: typeof text === 'string' ? text : '', backups });
    } catch (e) {
      setViewer({ path: p, error: errorText(e) });
    }
  };

  const openInApp = async (p: string) => {
    try {
      await invoke('doc_open', { path: p });
      setMessage(say('sources.docs.opened', { path: p }));
    } catch (e) {
      setMessage(say('sources.docs.failed', { error: errorText(e) }));
    }
  };

  return (
    <SourceFrame title={f('sources.docs.title')} onClose={onClose} className="docs-screen">
      <p className="muted">{f('sources.docs.line')}</p>
      <div className="source-add-row">
        <input
          aria-label={f('sources.docs.placeholder')}
          value={path}
          placeholder={f('sources.docs.placeholder')}
          onChange={(e) => setPath(e.target.value)}
          onKeyDown={(e) => {
            if (isPlainEnter(e)) {
              e.preventDefault();
              void connect();
            }
          }}
        />
        <button type="button" className="primary" disabled={!canConnect} onClick={() => void connect()}>
          {connecting ? f('sources.busy') : f('sources.docs.connect')}
        </button>
      </div>
      {startupId === null && <p className="muted">{f('sources.docs.noStartup')}</p>}
      <SourceMessage said={message} />
      <div className="docs-columns">
        <div className="docs-list">
          {docs === null ? (
            <p className="muted">{f('sources.loading')}</p>
          ) : docs.length === 0 ? (
            <p className="muted source-empty">{f('sources.docs.empty')}</p>
          ) : (
            <ul className="source-list">
              {docs.map((d, i) => {
                const p = str(d.path);
                const title = str(d.title) !== '' ? str(d.title) : p;
                return (
                  <li key={`${str(d.node_id)}-${i}`} className={`doc-row${viewer?.path === p ? ' viewing' : ''}`} title={p}>
                    <span className="doc-title">{title}</span>
                    <button type="button" onClick={() => void read(p)}>
                      {f('sources.docs.read')}
                    </button>
                    <button type="button" onClick={() => void openInApp(p)}>
                      {f('sources.docs.open')}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
        <div className="docs-viewer" aria-label={f('sources.docs.read')}>
          {viewer === null ? (
            <p className="muted">{f('sources.docs.pick')}</p>
          ) : 'error' in viewer ? (
            <p className="source-message">{f('sources.docs.failed', { error: viewer.error })}</p>
          ) : (
            <>
              <header className="viewer-head">
                <code>{viewer.path}</code>
                {viewer.backups > 0 && (
                  <span className="badge">{f(viewer.backups === 1 ? 'sources.docs.backupOne' : 'sources.docs.backupMany', { n: viewer.backups })}</span>
                )}
              </header>
              <pre className="source-text">{viewer.text === '' ? f('sources.docs.emptyFile') : viewer.text}</pre>
              <p className="muted">{f('sources.docs.editHint')}</p>
              {onAskAssistant && (
                <button type="button" onClick={() => onAskAssistant(viewer.path)}>
                  {f('assistant.askToEdit')}
                </button>
              )}
            </>
          )}
        </div>
      </div>
    </SourceFrame>
  );
}

export default DocumentsPanel;
