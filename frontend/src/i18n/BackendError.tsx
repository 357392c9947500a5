// A back-end error message shown in the interface language (see `backendErrors.ts`). A known
// message keeps its original wording in the tooltip; an unknown one is outside text, shown as it
// came and marked so that no translation tool rewrites it.
import type { CSSProperties } from 'react';
import { backendErrorText } from './backendErrors';
import { useText } from './TextProvider';

export function BackendError({ message, className, style, as: Tag = 'span' }: {
  message: string;
  className?: string;
  style?: CSSProperties;
  /** The element that holds the message: a span inside a line, or the line itself. */
  as?: 'span' | 'p' | 'div';
}) {
  const { lang, t } = useText();
  const shown = backendErrorText(message, lang);
  if (!shown.known) {
    return (
      <Tag className={className} style={style} translate="no" data-backend-error="raw">
        {shown.text}
      </Tag>
    );
  }
  const differs = shown.text !== shown.original;
  return (
    <Tag
      className={className}
      style={style}
      data-backend-error="known"
      title={differs ? t('backend.original').replace('{text}', shown.original) : undefined}
    >
      {shown.text}
    </Tag>
  );
}

/** A dictionary text with an "{error}" hole, the hole filled by the back end's message. */
export function WithBackendError({ text, message }: { text: string; message: string }) {
  const at = text.indexOf('{error}');
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <BackendError message={message} />
      {text.slice(at + '{error}'.length)}
    </>
  );
}
