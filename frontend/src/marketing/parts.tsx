// Pieces both ledger screens share: a counted section, a queue row, the CSV editor with its save
// and reset, and the copy button. Every ledger cell and graph text is shown as plain text.
import { useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { fill } from '../missions/fill';
import { readLedgerText, saveLedgerText, type LedgerIssue } from './ledger';
import type { KeyValueStore } from '../state/storage';
import './centres.css';

export function Section({ title, count, empty, className, children }: { title: string; count: number; empty?: string; className?: string; children?: ReactNode }) {
  return (
    <section className={`lc-section${className ? ` ${className}` : ''}`} aria-label={title}>
      <h4>
        {title} <span className="lc-count">{count}</span>
      </h4>
      {count === 0 && empty ? <p className="muted">{empty}</p> : children}
    </section>
  );
}

// Rows show ledger cells and graph texts: the user's own words, marked as not the interface's.
export function QueueRow({ title, body, meta, right }: { title: string; body: string; meta: string; right: readonly string[] }) {
  return (
    <li className="lc-row">
      <div className="lc-row-main" translate="no">
        <strong>{title}</strong>
        <span>{body}</span>
        <span className="muted">{meta}</span>
      </div>
      <div className="lc-row-side">
        {right.map((r, i) => (
          <span key={i} className="lc-pill" translate="no">
            {r}
          </span>
        ))}
      </div>
    </li>
  );
}

export function IssueBox({ issues, limit }: { issues: readonly LedgerIssue[]; limit: number }) {
  const { t } = useText();
  return (
    <div className="lc-errors" role="alert">
      <strong>{t('ledger.errors')}</strong>
      <ul>
        {issues.slice(0, limit).map((i, n) => (
          <li key={n}>{`${i.row !== undefined ? fill(t('ledger.row'), { n: i.row }) : ''}${i.field ? `${i.field}: ` : ''}${i.message}`}</li>
        ))}
      </ul>
    </div>
  );
}

/** The editor text of a ledger, read once from storage when the screen opens ("" when absent). */
export function useLedgerEditor(key: string, store?: KeyValueStore) {
  const [value, setValue] = useState(() => readLedgerText(key, store));
  const [note, setNote] = useState<string | null>(null);
  return { key, value, setValue, note, setNote, store };
}

export type LedgerEditorState = ReturnType<typeof useLedgerEditor>;

export function LedgerEditor({ name, state, errors, template }: { name: string; state: LedgerEditorState; errors: number; template: string }) {
  const { t } = useText();
  const save = () => state.setNote(saveLedgerText(state.key, state.value, state.store) ? t('ledger.saved') : t('ledger.notSaved'));
  const reset = () => {
    state.setValue(template);
    state.setNote(t('ledger.restored'));
  };
  return (
    <div className="lc-editor" role="group" aria-label={name}>
      <label>
        <strong>{errors === 0 ? fill(t('ledger.valid'), { name }) : fill(t('ledger.errorCount'), { name, n: errors })}</strong>
        <textarea
          aria-label={name}
          spellCheck={false}
          value={state.value}
          rows={8}
          onChange={(e) => {
            state.setValue(e.target.value);
            state.setNote(null);
          }}
        />
      </label>
      <div className="lc-editor-buttons">
        <button type="button" onClick={save}>
          {t('ledger.save')}
        </button>
        <button type="button" onClick={reset}>
          {t('ledger.reset')}
        </button>
        {state.note && (
          <span className="muted" role="status">
            {state.note}
          </span>
        )}
      </div>
    </div>
  );
}

export function CopyButton({ text, title }: { text: string; title: string }) {
  const { t } = useText();
  const [done, setDone] = useState<string | null>(null);
  const copy = () => {
    const write = navigator.clipboard?.writeText(text) ?? Promise.reject(new Error('no clipboard'));
    write.then(
      () => setDone(t('ledger.copied')),
      () => setDone(t('ledger.copyFailed')),
    );
    setTimeout(() => setDone(null), 1600);
  };
  return (
    <button type="button" title={title} onClick={copy}>
      {done ?? t('ledger.copyQueue')}
    </button>
  );
}

export const nodeText = (v: unknown) => (typeof v === 'string' ? v : '');
