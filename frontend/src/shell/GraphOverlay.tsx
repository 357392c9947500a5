// The graph overlay's frame: its title (with the startup it is scoped to) around the graph
// panel, which brings its own tabs and lazily loaded views. The shell loads this frame lazily,
// so the panel comes in the same script.
import { useText } from '../i18n/TextProvider';
import type { Startup } from '../state/store';
import type { InvokeFn } from './platform';
import { Modal } from './ui';
import GraphPanel from '../graph/GraphPanel';


export default function GraphOverlay({
  startups,
  scope,
  focusNodeId = null,
  invoke,
  onClose,
  onOpenCode,
  onJumpToPane,
}: {
  startups: Startup[];
  scope: string | null;
  // a node to open at once (the assistant's and the conflicts' links)
  focusNodeId?: string | null;
  invoke?: InvokeFn;
  onClose: () => void;
  onOpenCode?: (path: string, line: number | null) => void;
  onJumpToPane?: (paneId: string) => void;
}) {
  const { t } = useText();
  let title = t('overlay.graph');
  if (scope) {
    const st = startups.find((s) => s.id === scope);
    title = `${title} · ${st ? `${st.emoji} ${st.name}` : scope}`;
  }
  // Leaving the overlay for the code drawer or a pane closes it, so what it opened is in view.
  const thenClose = <A extends unknown[]>(f?: (...a: A) => void) =>
    f
      ? (...a: A) => {
          onClose();
          f(...a);
        }
      : undefined;
  return (
    <Modal label={title} onClose={onClose} className="graph-overlay full">
      <header className="modal-head">
        <h2>{title}</h2>
        <span className="top-spacer" />
        <button type="button" className="close-button" onClick={onClose}>
          ✕ {t('common.close')}
        </button>
      </header>
      <GraphPanel
        startups={startups}
        scope={scope}
        focusNodeId={focusNodeId}
        invoke={invoke}
        onClose={onClose}
        onOpenCode={thenClose(onOpenCode)}
        onJumpToPane={thenClose(onJumpToPane)}
      />
    </Modal>
  );
}
