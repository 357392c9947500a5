// One tile of the workspace: the pane's terminal, its status line, its session-name chip and
// the hint box for copied selections. Unmounting stops only the size watch; the terminal and its
// back-end pane live on in the registry.
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../ipc';
import { useText } from '../i18n/TextProvider';
import type { TextKey } from '../i18n/dictionary';
import { sessionStatus, usePaneStatus, type PaneState } from '../sessions/sessionStatus';
import { copyText } from '../terminal/clipboard';
import { evidenceBody, makeFixCard, selectionHint, sourceContext, workItemBody, type SelectionHint } from '../terminal/fixCard';
import {
  attachEntry,
  fitEntry,
  getEntry,
  getOrCreateEntry,
  SELECTION_EVENT,
  spawnEntry,
  type SelectionGhost,
} from '../terminal/registry';

const RESIZE_QUIET_MS = 120;
const HINT_MS = 6200;

const STATE_LOOK: Record<PaneState, { colour: string; key: TextKey; pulse: boolean }> = {
  idle: { colour: '#6e7681', key: 'terminal.idle', pulse: false },
  thinking: { colour: '#58a6ff', key: 'terminal.thinking', pulse: true },
  'tool-call': { colour: '#3fb950', key: 'terminal.working', pulse: true },
  blocked: { colour: '#f85149', key: 'terminal.blocked', pulse: true },
  completed: { colour: '#3fb950', key: 'terminal.done', pulse: false },
};

export interface TerminalPaneProps {
  paneId: string;
  focused: boolean;
  startupId: string | null;
  cwd: string | null;
  summaryOpen?: boolean;
  onFocus: () => void;
  onSummary?: () => void;
}

function StatusLine({ paneId, onSummary }: { paneId: string; onSummary?: () => void }) {
  const { t } = useText();
  const st = usePaneStatus(paneId);
  if (st.updatedAt === 0) return null;
  const look = STATE_LOOK[st.state];
  return (
    <div className="pane-status-line" data-testid="pane-status">
      <span className={`status-dot${look.pulse ? ' pulsing' : ''}`} style={{ background: look.colour }} />
      <span>
        {t(look.key)}
        {st.state === 'tool-call' && st.lastTool ? ` · ${st.lastTool}` : ''}
      </span>
      <span className="top-spacer" />
      <button
        type="button"
        className="summarize-button"
        style={{ color: st.tpath ? '#58a6ff' : '#6e7681' }}
        onClick={onSummary}
      >
        ✨ {t('terminal.summarize')}
      </button>
    </div>
  );
}

function NameChip({ paneId }: { paneId: string }) {
  const [name, setName] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let alive = true;
    invoke<unknown>('pane_name', { paneId })
      .then((n) => alive && typeof n === 'string' && n !== '' && setName(n))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [paneId]);
  if (name === null) return null;
  return (
    <button
      type="button"
      className="pane-name-chip"
      title={`Click to copy session name "${name}" (pane ${paneId}). Work is attributed to this name in memory.`}
      onClick={() => {
        void copyText(name).then(() => {
          setCopied(true);
          setTimeout(() => setCopied(false), 1200);
        });
      }}
    >
      {copied ? '✓' : `🏷 ${name}`}
    </button>
  );
}

interface HintState {
  hint: SelectionHint;
  ghost: SelectionGhost;
  note: string | null;
  busy: boolean;
}

function HintBox({ state, onCreate }: { state: HintState; onCreate: () => void }) {
  const { hint } = state;
  return (
    <div className={`pane-hint kind-${hint.kind}`} role="status" data-testid="pane-hint">
      <strong>{hint.title}</strong> <span>{hint.detail}</span> <code>{hint.snippet}</code>
      {hint.kind === 'fix-card' && (
        <button
          type="button"
          disabled={state.busy}
          title="Creates a WorkItem from the selected terminal error and attaches terminal evidence. No fix command is executed."
          onClick={onCreate}
        >
          {state.busy ? 'Creating...' : 'Create WorkItem'}
        </button>
      )}
      {state.note && <div className="hint-note">{state.note}</div>}
    </div>
  );
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function createWorkItemFromSelection(
  ghost: SelectionGhost,
  startupId: string | null,
  cwd: string | null,
  call: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T> = invoke,
): Promise<string> {
  if (!startupId) throw new Error('startup id unavailable; cannot create WorkItem');
  const card = makeFixCard(ghost.text);
  if (!card) throw new Error('no terminal fix card was detected for this selection');
  const st = sessionStatus.get(ghost.paneId);
  const ctx = sourceContext({
    paneId: ghost.paneId,
    tpath: st.tpath,
    provider: st.provider,
    agentStartedAt: st.agentStartedAt,
    lastCommand: ghost.commandExcerpt,
    cwd: cwd ?? undefined,
    copiedAt: ghost.copiedAt,
  });
  const created = await call<{ node_id?: string; title?: string }>('workitem_create', {
    startupId,
    title: `Fix terminal error: ${card.title}`,
    body: workItemBody(card, ctx),
    domain: 'code',
    sourceKind: 'terminal_error',
    risk: 'medium',
  });
  try {
    await call('workitem_attach_evidence', {
      startupId,
      workItemId: created?.node_id ?? '',
      title: `Terminal evidence: ${card.title}`,
      body: evidenceBody(card, ctx),
      uri: ctx.transcript === 'unknown' ? '' : ctx.transcript,
      evidenceKind: 'terminal_error',
    });
  } catch {
    // the work item stays without its evidence
  }
  return created?.title ?? '';
}

export function TerminalPane(p: TerminalPaneProps) {
  const host = useRef<HTMLDivElement>(null);
  const [hint, setHint] = useState<HintState | null>(null);
  const hintTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The selection the box shows; a work item created for an older one must not report there.
  const hintGhost = useRef<SelectionGhost | null>(null);
  const latest = useRef(p);
  latest.current = p;

  // Attach, fit and spawn; then watch the size.
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let entry: ReturnType<typeof getOrCreateEntry>;
    try {
      entry = getOrCreateEntry(p.paneId);
      attachEntry(entry, el);
    } catch (e) {
      // a web view that cannot host the emulator leaves the tile empty rather than the page broken
      console.warn(`terminal for ${p.paneId} could not open:`, e);
      try {
        getEntry(p.paneId)?.dispose();
      } catch {
        // half-made; nothing more to end
      }
      return;
    }
    let cancelled = false;
    const first = requestAnimationFrame(() => {
      if (cancelled) return;
      void spawnEntry(entry, latest.current.cwd);
    });
    let timer: ReturnType<typeof setTimeout> | null = null;
    let last = { cols: entry.term.cols, rows: entry.term.rows };
    const ro = new ResizeObserver(() => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        const size = fitEntry(entry);
        if (!entry.spawned || (size.cols === last.cols && size.rows === last.rows)) return;
        last = size;
        invoke('pty_resize', { id: p.paneId, cols: size.cols, rows: size.rows }).catch(() => {});
      }, RESIZE_QUIET_MS);
    });
    ro.observe(el);
    return () => {
      cancelled = true;
      cancelAnimationFrame(first);
      if (timer !== null) clearTimeout(timer);
      ro.disconnect();
    };
  }, [p.paneId]);

  // The focused tile's output is handed to its terminal ahead of the others' (and a tile
  // taken off the screen is nobody's focus).
  useEffect(() => {
    const entry = getEntry(p.paneId);
    if (!entry || !p.focused) return;
    entry.focused = true;
    return () => {
      entry.focused = false;
    };
  }, [p.focused, p.paneId]);

  // Keyboard focus follows the shell's focus, unless another text field holds it.
  useEffect(() => {
    if (!p.focused) return;
    const give = () => {
      const a = document.activeElement;
      const other =
        a instanceof HTMLElement &&
        (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable) &&
        !a.classList.contains('xterm-helper-textarea');
      if (!other) getEntry(p.paneId)?.term.focus();
    };
    give();
    window.addEventListener('focus', give);
    return () => window.removeEventListener('focus', give);
  }, [p.focused, p.paneId]);

  useEffect(() => {
    const onGhost = (e: Event) => {
      const ghost = (e as CustomEvent<SelectionGhost>).detail;
      if (!ghost || ghost.paneId !== p.paneId || !ghost.text) return;
      const h = selectionHint(ghost.text);
      if (!h) return;
      hintGhost.current = ghost;
      setHint({ hint: h, ghost, note: null, busy: false });
      if (hintTimer.current) clearTimeout(hintTimer.current);
      hintTimer.current = setTimeout(() => setHint(null), HINT_MS);
    };
    window.addEventListener(SELECTION_EVENT, onGhost);
    return () => {
      window.removeEventListener(SELECTION_EVENT, onGhost);
      if (hintTimer.current) clearTimeout(hintTimer.current);
    };
  }, [p.paneId]);

  const create = () => {
    if (!hint) return;
    const ghost = hint.ghost;
    if (hintTimer.current) clearTimeout(hintTimer.current);
    setHint({ ...hint, busy: true, note: 'Creating WorkItem and attaching terminal evidence. No fix command is running.' });
    const done = (note: string) => {
      if (hintGhost.current !== ghost) return; // a newer selection's hint has the box now
      setHint((h) => h && { ...h, busy: false, note });
      hintTimer.current = setTimeout(() => setHint(null), HINT_MS);
    };
    createWorkItemFromSelection(ghost, latest.current.startupId, latest.current.cwd).then(
      (title) => done(`WorkItem created and terminal evidence attached: ${title}`),
      (e: unknown) => done(`WorkItem create failed: ${errText(e)}`),
    );
  };

  return (
    <div
      className={`terminal-pane${p.focused ? ' focused' : ''}${p.summaryOpen ? ' summary-open' : ''}`}
      data-pane-id={p.paneId}
      onMouseDown={() => !latest.current.focused && latest.current.onFocus()}
    >
      <StatusLine paneId={p.paneId} onSummary={p.onSummary} />
      <div className="terminal-host" ref={host} />
      <NameChip paneId={p.paneId} />
      {hint && <HintBox state={hint} onCreate={create} />}
    </div>
  );
}
