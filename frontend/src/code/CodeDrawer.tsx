// The code drawer: a tall panel on the right over the work view with the active startup's file
// tree and changes, one file in the editor or as a diff, its memory history, run buttons, a
// dedicated terminal and the ask panel. The shell creates it on first open and keeps it, hidden
// while closed, so everything here survives closing.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { useText } from '../i18n/TextProvider';
import { fill } from '../i18n/code';
import { TerminalPane } from '../panes/TerminalPane';
import { detectMac, keyLabel, type Chord } from '../shortcuts/keys';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { stripControls } from '../terminal/typedLine';
import { getOrCreateEntry, spawnEntry } from '../terminal/registry';
import { CodeAskPanel } from './CodeAskPanel';
import { CodeFileTree, type FileTreeHandle } from './CodeFileTree';
import { DrawerModel, isEdited, loadedFor, WIDTH_KEY, type Invoke } from './drawerModel';
import { DiffView, FileView } from './Editors';
import { FileHistoryPopover } from './FileHistoryPopover';
import { GitChangesList } from './GitChangesList';
import { dragHeight, dragWidth, storedWidth, type CodeDiff, type CodeFile, type Provider, type RunButton } from './logic';
import '../terminal/terminal.css';
import './code.css';

export interface CodeDrawerProps {
  startupId: string | null;
  cwd: string | null;
  target: { path: string; line: number | null } | null;
  hidden: boolean;
  onClose: () => void;
  invoke?: Invoke;
  storage?: KeyValueStore;
  confirm?: (text: string) => boolean;
}

const CHORDS = {
  ask: { key: 'j' },
  term: { key: '4' },
  close: { key: 'b' },
  save: { key: 's' },
  view: { key: 'v', shift: true },
  find: { key: 'p' },
} satisfies Record<string, Chord>;

const PROVIDER_IDS: readonly string[] = ['claude', 'codex', 'agy'];

const nextFrame = () =>
  new Promise<void>((resolve) => {
    requestAnimationFrame(() => resolve());
    setTimeout(resolve, 100); // a page in the background gets no frames
  });

function safeConfirm(text: string): boolean {
  try {
    return window.confirm(text);
  } catch {
    return false;
  }
}

// Pointer drags of the width handle and the two panel bars.
function useDrag(onMove: (e: PointerEvent, start: { x: number; y: number }) => void, onEnd?: () => void) {
  const [dragging, setDragging] = useState(false);
  const latest = useRef({ onMove, onEnd });
  latest.current = { onMove, onEnd };
  const start = (e: ReactPointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const origin = { x: e.clientX, y: e.clientY };
    setDragging(true);
    const move = (ev: PointerEvent) => latest.current.onMove(ev, origin);
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setDragging(false);
      latest.current.onEnd?.();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return { dragging, start };
}

export function CodeDrawer(p: CodeDrawerProps) {
  const invoke = p.invoke ?? ipcInvoke;
  const store = p.storage ?? defaultStorage;
  const { t } = useText();
  const mac = detectMac();
  const hint = (c: Chord) => keyLabel(c, mac);
  const tRef = useRef(t);
  tRef.current = t;

  const modelRef = useRef<DrawerModel | null>(null);
  if (modelRef.current === null) {
    modelRef.current = new DrawerModel({
      invoke,
      storage: store,
      confirmDiscard: (path) => (p.confirm ?? safeConfirm)(fill(tRef.current('code.discardConfirm'), { path })),
    });
  }
  const model = modelRef.current;
  const s = useSyncExternalStore(model.subscribe, model.getState);
  const tree = useRef<FileTreeHandle>(null);

  const [width, setWidth] = useState(() => storedWidth(store.get(WIDTH_KEY), window.innerWidth));
  const [askHeight, setAskHeight] = useState(() => Math.round(window.innerHeight * 0.38));
  const [termHeight, setTermHeight] = useState(() => Math.round(window.innerHeight * 0.34));
  const [runError, setRunError] = useState<string | null>(null);
  const widthRef = useRef(width);
  widthRef.current = width;

  useEffect(() => model.setStartup(p.startupId, p.cwd), [model, p.startupId, p.cwd]);
  useEffect(() => {
    if (p.target?.path) model.openTarget(p.target.path, p.target.line);
  }, [model, p.target]);

  // The shell turns the drawer's shortcuts into these events.
  useEffect(() => {
    const on: Record<string, (e: Event) => void> = {
      'veskel:code-tab': (e) => {
        const provider = (e as CustomEvent<{ provider?: string }>).detail?.provider;
        if (provider && PROVIDER_IDS.includes(provider)) model.openAskWith(provider as Provider);
      },
      'veskel:code-ask': () => model.toggleAsk(),
      'veskel:code-term': () => model.toggleTerminal(),
      'veskel:code-files': () => model.setTab('files'),
      'veskel:code-changes': () => model.setTab('changes'),
      'veskel:code-view': () => model.view(),
      'veskel:code-save': () => void model.save(),
      'veskel:code-find': () => {
        if (model.state.tab === 'files') tree.current?.focusFind();
      },
      'veskel:grant-done': () => model.bumpReload(),
      'veskel:open-commit': (e) => {
        const d = (e as CustomEvent<{ hash?: string; path?: string }>).detail;
        if (d?.hash && d.path) model.openCommit(d.hash, d.path);
      },
    };
    for (const [name, fn] of Object.entries(on)) window.addEventListener(name, fn);
    return () => {
      for (const [name, fn] of Object.entries(on)) window.removeEventListener(name, fn);
    };
  }, [model]);

  // Outside Mac mode the hints of Save, Ask and View read Ctrl+Shift+S, J and V, chords the
  // shell's table gives to other rules (or none); pressed inside the drawer they do what the
  // hint says. Ctrl+Shift+V stays plain-text paste in the drawer's own text fields.
  const onDrawerKey = (e: ReactKeyboardEvent) => {
    if (mac || !e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey || e.nativeEvent.isComposing) return;
    const target = e.target as HTMLElement;
    const field = (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA') && !target.closest('.monaco-editor');
    if (e.code === 'KeyS') void model.save();
    else if (e.code === 'KeyJ') model.toggleAsk();
    else if (e.code === 'KeyV' && !field) model.view();
    else return;
    e.preventDefault();
  };

  const widthDrag = useDrag(
    (e) => setWidth(dragWidth(e.clientX, window.innerWidth)),
    () => store.set(WIDTH_KEY, String(Math.round(widthRef.current))),
  );
  const askStart = useRef(askHeight);
  const askDrag = useDrag((e, o) => setAskHeight(dragHeight(askStart.current, o.y - e.clientY, window.innerHeight)));
  const termStart = useRef(termHeight);
  const termDrag = useDrag((e, o) => setTermHeight(dragHeight(termStart.current, o.y - e.clientY, window.innerHeight)));

  const paneId = s.startupId ? `codeterm:${s.startupId}` : null;

  // The command goes in once the terminal's session has started, not after a guessed delay.
  const run = async (b: RunButton) => {
    if (!paneId) return;
    setRunError(null);
    const existed = model.showTerminal();
    if (!existed) {
      // the pane attaches and fits first, so the session starts at the tile's size
      await nextFrame();
      await nextFrame();
    }
    const entry = getOrCreateEntry(paneId);
    await spawnEntry(entry, p.cwd);
    if (!entry.spawned) {
      setRunError(fill(t('code.runFailed'), { command: b.command }));
      return;
    }
    invoke('pty_write', { id: paneId, input: `${stripControls(b.command)}\n` }).catch(() => {});
  };

  const quickReview = () => {
    if (s.selected === null) return;
    const path = s.selected;
    model.openAsk();
    setTimeout(() => window.dispatchEvent(new CustomEvent('veskel:ask-explain', { detail: { path } })), 80);
  };

  const openCursor = () => {
    if (!s.startupId || s.selected === null) return;
    invoke('open_source_location', { startupId: s.startupId, path: s.selected, line: 1, column: null, editor: 'cursor' }).catch(
      (e: unknown) => model.showNotice(e instanceof Error ? e.message : String(e)),
    );
  };

  const edited = isEdited(s);
  const loaded = loadedFor(s);

  let main;
  if (s.error !== null) main = <div className="code-error code-pad">⚠ {s.error}</div>;
  else if (s.selected === null) main = <div className="code-muted code-pad">{t('code.pick')}</div>;
  else if (loaded === null) main = <div className="code-muted code-pad">{t('code.loading')}</div>;
  else {
    const path = s.selected;
    const toolbar = (
      <div className="code-file-toolbar">
        {s.mode === 'file' ? (
          <>
            <button type="button" className="code-button" title={t('code.quickReviewTitle')} onClick={quickReview}>
              {t('code.quickReview')}
            </button>
            <button
              type="button"
              className="code-button"
              title={fill(t('code.saveTitle'), { key: hint(CHORDS.save) })}
              disabled={!edited || s.saving}
              onClick={() => void model.save()}
            >
              {t('code.save')} <span className="code-keyhint">{hint(CHORDS.save)}</span>
            </button>
            {edited && <span className="code-edited">{t('code.edited')}</span>}
          </>
        ) : (
          <button type="button" className="code-button" title={fill(t('code.viewTitle'), { key: hint(CHORDS.view) })} onClick={() => model.view()}>
            {t('code.view')} <span className="code-keyhint">{hint(CHORDS.view)}</span>
          </button>
        )}
        <button
          type="button"
          className={`code-button${s.historyOpen ? ' active' : ''}`}
          title={t('code.historyTitle')}
          aria-pressed={s.historyOpen}
          onClick={() => model.toggleHistory()}
        >
          {t('code.history')}
        </button>
        <span className="code-spacer" />
        <button type="button" className="code-button" title={t('code.cursorTitle')} onClick={openCursor}>
          {t('code.cursor')}
        </button>
        {s.historyOpen && s.startupId && (
          <FileHistoryPopover invoke={invoke} startupId={s.startupId} path={path} onClose={() => model.closeHistory()} />
        )}
      </div>
    );
    let content;
    if (s.mode === 'diff') {
      const d = loaded as CodeDiff;
      content = d.tracked ? (
        <DiffView path={path} original={d.original} modified={d.modified} line={s.line} />
      ) : (
        <>
          <div className="code-banner">{t('code.untracked')}</div>
          <FileView path={path} text={d.modified} readOnly line={s.line} />
        </>
      );
    } else {
      const f = loaded as CodeFile;
      content = (
        <FileView
          path={path}
          text={s.edited ?? f.text}
          readOnly={false}
          line={s.line}
          onChange={(text) => model.edit(text)}
          onSave={() => void model.save()}
        />
      );
    }
    main = (
      <>
        {toolbar}
        {content}
      </>
    );
  }

  const notice = s.notice && (
    <div className={`code-notice${s.notice.conflict ? ' conflict' : ''}`} role="alert">
      <span>⚠ {s.notice.text}</span>
      <span className="code-spacer" />
      {s.notice.conflict && (
        <>
          <button type="button" className="code-button" title={t('code.reloadTitle')} onClick={() => model.reloadFile()}>
            {t('code.reload')}
          </button>
          <button type="button" className="code-button" title={t('code.overwriteTitle')} onClick={() => void model.save(true)}>
            {t('code.overwrite')}
          </button>
        </>
      )}
      <button type="button" className="code-icon-button" title={t('code.dismiss')} aria-label={t('code.dismiss')} onClick={() => model.dismissNotice()}>
        ✕
      </button>
    </div>
  );

  return (
    <aside
      className="code-drawer"
      data-code-drawer=""
      hidden={p.hidden}
      aria-label={t('code.drawerLabel')}
      style={{ width }}
      onKeyDown={onDrawerKey}
    >
      <div
        className={`code-width-handle${widthDrag.dragging ? ' active' : ''}`}
        title={t('code.widthTitle')}
        onPointerDown={widthDrag.start}
      />
      <header className="code-head">
        <strong>{t('code.title')}</strong>
        <button type="button" className="code-button" title={t('code.modeTitle')} onClick={() => model.toggleMode()}>
          {s.mode === 'file' ? t('code.modeFile') : t('code.modeDiff')}
        </button>
        <span className="code-path" title={s.selected ?? undefined}>
          {s.selected ?? t('code.noFile')}
        </span>
        <span className="code-spacer" />
        <button
          type="button"
          className={`code-button${s.askOpen ? ' active' : ''}`}
          title={fill(t('code.askTitle'), { key: hint(CHORDS.ask) })}
          aria-pressed={s.askOpen}
          onClick={() => model.toggleAsk()}
        >
          {t('code.ask')} <span className="code-keyhint">{hint(CHORDS.ask)}</span>
        </button>
        <button
          type="button"
          className={`code-button${s.termShown ? ' active' : ''}`}
          title={fill(t('code.termTitle'), { key: hint(CHORDS.term) })}
          aria-pressed={s.termShown}
          onClick={() => model.toggleTerminal()}
        >
          🖥 <span className="code-keyhint">{hint(CHORDS.term)}</span>
        </button>
        <button type="button" className="code-icon-button" title={fill(t('code.closeTitle'), { key: hint(CHORDS.close) })} onClick={p.onClose}>
          ✕
        </button>
      </header>
      {s.startupId === null ? (
        <div className="code-muted code-pad">{t('code.noStartup')}</div>
      ) : (
        <>
          {s.runButtons.length > 0 && (
            <div className="code-run" role="toolbar" aria-label={t('code.runBar')}>
              <span>▶</span>
              {s.runButtons.map((b) => (
                <button
                  key={`${b.label}\n${b.command}`}
                  type="button"
                  className="code-button"
                  title={fill(t('code.runTitle'), { command: b.command })}
                  onClick={() => void run(b)}
                >
                  {b.label}
                </button>
              ))}
              {runError && <span className="code-error">⚠ {runError}</span>}
            </div>
          )}
          <div className="code-body">
            <div className="code-side">
              <div className="code-tabs" role="tablist">
                <button type="button" role="tab" aria-selected={s.tab === 'files'} className={s.tab === 'files' ? 'active' : ''} onClick={() => model.setTab('files')}>
                  {t('code.tabFiles')}
                </button>
                <button type="button" role="tab" aria-selected={s.tab === 'changes'} className={s.tab === 'changes' ? 'active' : ''} onClick={() => model.setTab('changes')}>
                  {t('code.tabChanges')}
                </button>
              </div>
              {s.tab === 'files' ? (
                <CodeFileTree
                  ref={tree}
                  invoke={invoke}
                  startupId={s.startupId}
                  selected={s.selected}
                  revealPath={s.revealPath}
                  reload={s.reload}
                  findHint={hint(CHORDS.find)}
                  onSelect={(path) => model.selectFile(path)}
                />
              ) : (
                <GitChangesList invoke={invoke} startupId={s.startupId} selected={s.selected} reload={s.reload} onSelect={(path) => model.selectChange(path)} />
              )}
            </div>
            <div className="code-main">
              {notice}
              {main}
            </div>
          </div>
          {s.askOpen && (
            <>
              <div
                className={`code-drag-bar${askDrag.dragging ? ' active' : ''}`}
                title={t('code.dragTitle')}
                onPointerDown={(e) => {
                  askStart.current = askHeight;
                  askDrag.start(e);
                }}
              />
              <div className="code-panel" style={{ height: askHeight }}>
                <CodeAskPanel
                  invoke={invoke}
                  storage={store}
                  startupId={s.startupId}
                  filePath={s.selected}
                  active={s.provider}
                  onPick={(id) => model.pickProvider(id)}
                />
              </div>
            </>
          )}
          {s.termCreated && paneId && (
            <div className="code-term" hidden={!s.termShown}>
              <div
                className={`code-drag-bar${termDrag.dragging ? ' active' : ''}`}
                title={t('code.dragTitle')}
                onPointerDown={(e) => {
                  termStart.current = termHeight;
                  termDrag.start(e);
                }}
              />
              <div className="code-panel" style={{ height: termHeight }}>
                <TerminalPane key={paneId} paneId={paneId} focused={false} startupId={s.startupId} cwd={p.cwd} onFocus={() => {}} />
              </div>
            </div>
          )}
        </>
      )}
    </aside>
  );
}

export default CodeDrawer;
