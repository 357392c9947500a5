// Small pieces every shell dialog shares: a key cap, Escape handling and the modal frame.
import { useLayoutEffect, useRef, type ReactNode } from 'react';

export function KeyCap({ label }: { label: string }) {
  return <kbd className="keycap">{label}</kbd>;
}

// Open dialogs, newest last: Escape closes only the newest one and is consumed, before the
// window-wide handler or a pane sees it.
const escapeStack: { current: () => void }[] = [];
let escapeInstalled = false;

function onEscapeKey(e: KeyboardEvent): void {
  if (e.key !== 'Escape' || e.isComposing) return;
  const top = escapeStack[escapeStack.length - 1];
  if (!top) return;
  e.preventDefault();
  e.stopPropagation();
  top.current();
}

export function useEscape(active: boolean, onEscape: () => void): void {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  // Registered as the dialog commits, so an Escape right after it appears already reaches it.
  useLayoutEffect(() => {
    if (!active) return;
    if (!escapeInstalled) {
      window.addEventListener('keydown', onEscapeKey, true);
      escapeInstalled = true;
    }
    const entry = latest;
    escapeStack.push(entry);
    return () => {
      const i = escapeStack.lastIndexOf(entry);
      if (i >= 0) escapeStack.splice(i, 1);
    };
  }, [active]);
}

export function Modal({
  label,
  onClose,
  className,
  children,
}: {
  label: string;
  onClose: () => void;
  className?: string;
  children: ReactNode;
}) {
  useEscape(true, onClose);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className={`modal ${className ?? ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onClick={(e) => e.stopPropagation()}
      >
        {children}
      </div>
    </div>
  );
}

// What an overlay shows while its script loads: its loading line, closed by Escape or a click
// outside like the overlay it stands for.
export function OverlayLoading({ text, onClose }: { text: string; onClose: () => void }) {
  useEscape(true, onClose);
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <p className="modal muted" role="status" onClick={(e) => e.stopPropagation()}>
        {text}
      </p>
    </div>
  );
}

// Enter submits only when no input-method composition is in progress (Korean input).
export function isPlainEnter(e: { key: string; nativeEvent: { isComposing?: boolean }; keyCode?: number }): boolean {
  return e.key === 'Enter' && !e.nativeEvent.isComposing && e.keyCode !== 229;
}
