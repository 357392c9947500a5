// A one-field dialog: renaming a startup, changing its emoji, or typing a folder's path where
// the shell has no folder dialog.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import type { AskPath } from './platform';
import { isPlainEnter, Modal } from './ui';

interface Props {
  open: boolean;
  title: string;
  initial: string;
  placeholder: string;
  onSubmit: (text: string) => void;
  onClose: () => void;
  // why the last answer was refused, shown under the field
  problem?: string | null;
}

export function PromptDialog({ open, title, initial, placeholder, onSubmit, onClose, problem }: Props) {
  const { t } = useText();
  const [text, setText] = useState(initial);
  const field = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setText(initial);
    // filled, focused and selected when it opens
    queueMicrotask(() => {
      field.current?.focus();
      field.current?.select();
    });
  }, [open, initial]);

  if (!open) return null;
  const submit = () => {
    if (text.trim()) onSubmit(text);
    onClose();
  };
  return (
    <Modal label={title} onClose={onClose} className="prompt-dialog">
      <h2>{title}</h2>
      <input
        ref={field}
        value={text}
        placeholder={placeholder}
        aria-label={placeholder}
        aria-invalid={problem ? true : undefined}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (isPlainEnter(e)) {
            e.preventDefault();
            submit();
          }
        }}
      />
      {problem && <p className="problem">⚠ {problem}</p>}
      <div className="dialog-actions">
        <button type="button" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" className="primary" onClick={submit}>
          {t('prompt.ok')}
        </button>
      </div>
    </Modal>
  );
}

interface Asking {
  title: string;
  problem: string | null;
  initial: string;
  resolve: (path: string | null) => void;
}

// An `AskPath` that shows a path prompt, and the element to render it with. The first answer
// (OK with a path, or a cancel) settles the question.
export function usePathPrompt(): { ask: AskPath; element: ReactNode } {
  const { t } = useText();
  const [asking, setAsking] = useState<Asking | null>(null);
  const last = useRef('');
  const ask = useCallback<AskPath>(
    (title, problem) =>
      new Promise<string | null>((resolve) => {
        setAsking({ title, problem, initial: problem ? last.current : '', resolve });
      }),
    [],
  );
  const settle = (path: string | null) => {
    setAsking((a) => {
      a?.resolve(path);
      return null;
    });
  };
  const element = (
    <PromptDialog
      open={asking !== null}
      title={asking ? `${asking.title} — ${t('unlock.pathTitle')}` : ''}
      initial={asking?.initial ?? ''}
      placeholder={t('unlock.pathPlaceholder')}
      problem={asking?.problem ?? null}
      onSubmit={(text) => {
        last.current = text;
        settle(text);
      }}
      onClose={() => settle(null)}
    />
  );
  return { ask, element };
}
