// The dialog frame the source screens share: a titled card over the window that closes on its
// close button, on Escape and on a click outside it.
import type { ReactNode } from 'react';
import { Modal } from '../shell/ui';
import { useText } from '../i18n/TextProvider';
import { fill } from '../i18n/code';
import type { TextKey } from '../i18n/dictionary';

export function SourceFrame({
  title,
  line,
  onClose,
  className,
  closeMark = '✕',
  children,
}: {
  title: string;
  line?: ReactNode;
  onClose: () => void;
  className?: string;
  closeMark?: string;
  children: ReactNode;
}) {
  const { t } = useText();
  return (
    <Modal label={title} onClose={onClose} className={`source-screen ${className ?? ''}`}>
      <header className="modal-head">
        <h2>{title}</h2>
        {line !== undefined && <span className="muted source-line">{line}</span>}
        <button type="button" className="close-button" title={t('common.close')} onClick={onClose}>
          {closeMark}
        </button>
      </header>
      {children}
    </Modal>
  );
}

// A keyed text with its holes filled.
export function useFill(): (key: TextKey, values?: Record<string, string | number>) => string {
  const { t } = useText();
  return (key, values = {}) => fill(t(key), values);
}

// A message kept as its keys and values, so it follows a language switch while it shows.
export type Said = ReadonlyArray<{ key: TextKey; values: Record<string, string | number> }>;
export const say = (key: TextKey, values: Record<string, string | number> = {}): Said => [{ key, values }];
export const NOTHING: Said = [];

export function SourceMessage({ said }: { said: Said }) {
  const f = useFill();
  if (said.length === 0) return null;
  return (
    <p className="source-message" role="status">
      {said.map((s) => f(s.key, s.values)).join('')}
    </p>
  );
}

export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
