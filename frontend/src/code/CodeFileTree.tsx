// The Files tab: a find box over the whole file list, and the folder tree of the granted folder
// fetched one folder at a time.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState, type KeyboardEvent } from 'react';
import { useText } from '../i18n/TextProvider';
import { fileName, folderOf, rankMatches, type CodeEntry } from './logic';
import type { Invoke } from './drawerModel';
import { BackendError } from '../i18n/BackendError';

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

interface TreeProps {
  invoke: Invoke;
  startupId: string;
  selected: string | null;
  revealPath: string | null;
  reload: number;
  findHint: string;
  onSelect: (path: string) => void;
}

export interface FileTreeHandle {
  focusFind: () => void;
}

type Listing = { state: 'loading' } | { state: 'error'; error: string } | { state: 'ok'; rows: CodeEntry[] };

function useListing(invoke: Invoke, startupId: string, relPath: string, active: boolean, reload: number): Listing {
  const [listing, setListing] = useState<Listing>({ state: 'loading' });
  useEffect(() => {
    if (!active) return;
    let alive = true;
    setListing({ state: 'loading' });
    invoke<CodeEntry[]>('code_list_dir', { startupId, relPath }).then(
      (rows) => alive && setListing({ state: 'ok', rows: Array.isArray(rows) ? rows : [] }),
      (e) => alive && setListing({ state: 'error', error: errText(e) }),
    );
    return () => {
      alive = false;
    };
  }, [invoke, startupId, relPath, active, reload]);
  return listing;
}

function CodeTreeNode(p: {
  entry: CodeEntry;
  depth: number;
  invoke: Invoke;
  startupId: string;
  selected: string | null;
  revealPath: string | null;
  reload: number;
  onSelect: (path: string) => void;
}) {
  const { entry } = p;
  const wantsOpen = (reveal: string | null) => reveal !== null && (reveal === entry.path || reveal.startsWith(`${entry.path}/`));
  const [open, setOpen] = useState(() => entry.is_dir && wantsOpen(p.revealPath));
  const [fetched, setFetched] = useState(open);
  // Only a new reveal path opens the folder; closing it by hand afterwards sticks.
  useEffect(() => {
    if (entry.is_dir && wantsOpen(p.revealPath)) {
      setOpen(true);
      setFetched(true);
    }
  }, [p.revealPath]);
  const listing = useListing(p.invoke, p.startupId, entry.path, entry.is_dir && fetched, p.reload);
  const indent = { paddingLeft: 6 + p.depth * 12 };
  if (!entry.is_dir) {
    return (
      <div
        className={`code-tree-row${p.selected === entry.path ? ' selected' : ''}`}
        style={indent}
        title={entry.path}
        role="treeitem"
        aria-selected={p.selected === entry.path}
        onClick={() => p.onSelect(entry.path)}
      >
        {'  '}📄 {entry.name}
      </div>
    );
  }
  return (
    <div role="group">
      <div
        className="code-tree-row folder"
        style={indent}
        title={entry.path}
        role="treeitem"
        aria-expanded={open}
        onClick={() => {
          setOpen(!open);
          setFetched(true);
        }}
      >
        {open ? '▾ ' : '▸ '}📁 {entry.name}
      </div>
      {open && listing.state === 'error' && (
        <div className="code-error" style={{ paddingLeft: 18 + p.depth * 12 }}>
          <BackendError message={listing.error} />
        </div>
      )}
      {open &&
        listing.state === 'ok' &&
        listing.rows.map((child) => <CodeTreeNode key={child.path} {...p} entry={child} depth={p.depth + 1} />)}
    </div>
  );
}

type FileList = { state: 'loading' } | { state: 'error'; error: string } | { state: 'ok'; files: string[] };

export const CodeFileTree = forwardRef<FileTreeHandle, TreeProps>(function CodeFileTree(p, ref) {
  const { t } = useText();
  const [query, setQuery] = useState('');
  // The whole file list of one startup, fetched when the box first holds a query and kept while
  // the tab is shown; a list of another startup counts as none.
  const [files, setFiles] = useState<{ startupId: string; list: FileList } | null>(null);
  const find = useRef<HTMLInputElement>(null);
  const live = useRef({ mounted: true, startupId: p.startupId });
  live.current.startupId = p.startupId;
  useEffect(() => {
    live.current.mounted = true;
    return () => {
      live.current.mounted = false;
    };
  }, []);
  const root = useListing(p.invoke, p.startupId, '', true, p.reload);

  useImperativeHandle(ref, () => ({
    focusFind: () => {
      find.current?.focus();
      find.current?.select();
    },
  }));

  // A new reveal path shows the tree.
  useEffect(() => {
    if (p.revealPath !== null) setQuery('');
  }, [p.revealPath]);

  const current = files !== null && files.startupId === p.startupId ? files.list : null;
  const needed = query !== '' && current === null;
  useEffect(() => {
    if (!needed) return;
    const startupId = p.startupId;
    const land = (list: FileList) => {
      if (live.current.mounted && live.current.startupId === startupId) setFiles({ startupId, list });
    };
    setFiles({ startupId, list: { state: 'loading' } });
    p.invoke<string[]>('code_list_files', { startupId }).then(
      (list) => land({ state: 'ok', files: Array.isArray(list) ? list : [] }),
      (e) => land({ state: 'error', error: errText(e) }),
    );
  }, [needed, p.startupId, p.invoke]);

  const matches = current?.state === 'ok' ? rankMatches(current.files, query) : [];

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      if (matches[0] !== undefined) p.onSelect(matches[0]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      setQuery('');
    }
  };

  let body;
  if (query !== '') {
    if (current?.state === 'error') body = <div className="code-error"><BackendError message={current.error} /></div>;
    else if (current?.state !== 'ok') body = <div className="code-muted">{t('code.searching')}</div>;
    else if (matches.length === 0) body = <div className="code-muted">{t('code.noMatches')}</div>;
    else
      body = matches.map((path) => (
        <div
          key={path}
          className={`code-tree-row${p.selected === path ? ' selected' : ''}`}
          title={path}
          role="option"
          aria-selected={p.selected === path}
          onClick={() => p.onSelect(path)}
        >
          📄 {fileName(path)} <span className="code-dim">{folderOf(path)}</span>
        </div>
      ));
  } else if (root.state === 'loading') {
    body = <div className="code-muted">{t('code.loading')}</div>;
  } else if (root.state === 'error') {
    body = (
      <div className="code-error">
        <BackendError message={root.error} />
        {root.error.includes('grant') && (
          <div>
            <button
              type="button"
              className="code-button"
              onClick={() => window.dispatchEvent(new CustomEvent('veskel:request-grant', { detail: { startupId: p.startupId } }))}
            >
              {t('code.grant')}
            </button>
          </div>
        )}
      </div>
    );
  } else {
    body = (
      <div role="tree" key={p.startupId}>
        {root.rows.map((entry) => (
          <CodeTreeNode
            key={entry.path}
            entry={entry}
            depth={0}
            invoke={p.invoke}
            startupId={p.startupId}
            selected={p.selected}
            revealPath={p.revealPath}
            reload={p.reload}
            onSelect={p.onSelect}
          />
        ))}
      </div>
    );
  }

  return (
    <div className="code-files">
      <div className="code-find">
        <input
          ref={find}
          value={query}
          placeholder={t('code.findPlaceholder')}
          aria-label={t('code.findPlaceholder')}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKey}
        />
        <span className="code-keyhint">{p.findHint}</span>
      </div>
      <div className="code-list">{body}</div>
    </div>
  );
});
