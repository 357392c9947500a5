// Small pieces the record sections share: the status and error lines of a record action, form
// fields, copy buttons and count tiles. Everything an agent or the back end wrote is text.

import { useId, useState, type ReactNode } from 'react';
import { BackendError } from '../../i18n/BackendError';
import { useText } from '../../i18n/TextProvider';
import { copyText } from '../../terminal/clipboard';
import type { RecordLine } from '../panelStore';
import type { MissionSectionContext } from '../sectionContext';
import { Tile } from '../Tile';
import { statusWord } from '../msg';

/** The status line of a section's last record action, and the error line of a failed one. */
export function RecordLineView({ ctx, line }: { ctx: MissionSectionContext; line: string }) {
  const { t } = useText();
  const value: RecordLine | undefined = ctx.state.recordLines[line];
  if (!value) return null;
  const outcome = t(`mrec.outcome.${value.outcome}`);
  const failed = value.outcome === 'error';
  // a failure's message is the back end's, and so is a guarded command's answer ("{status}:
  // {message}"): both shown in the interface language where they are known
  const answer = value.outcome === 'answered' ? /^([\w-]+): ([\s\S]*)$/.exec(value.message) : null;
  const message = !value.message ? null : failed ? (
    <BackendError message={value.message} />
  ) : answer ? (
    <>
      {`${statusWord(t, answer[1]!)}: `}
      <BackendError message={answer[2]!} />
    </>
  ) : (
    value.message
  );
  return (
    <div className="mc-record-line" data-record-line={line}>
      <p role="status" data-outcome={value.outcome}>
        {`${value.kind} ${outcome}:`}
        {message && <> {message}</>}
        {value.id ? ` ${value.id}` : ''}
      </p>
      {failed && (
        <p className="mc-error" role="alert">
          {`${value.errorLead ?? ''} `}
          {message}
          {value.stored ? ` ${t('mrec.storedReloaded')}` : ''}
        </p>
      )}
      {value.details?.map((d) => (
        <div key={d.label}>
          <span className="muted">{d.label}</span>
          <pre className="mc-box" data-detail={d.label}>{d.text}</pre>
        </div>
      ))}
    </div>
  );
}

export function TextField({ label, value, onChange, placeholder, name }: {
  label: string;
  value: string;
  onChange(v: string): void;
  placeholder?: string;
  name?: string;
}) {
  const id = useId();
  return (
    <div className="mc-field" data-field={name}>
      <label htmlFor={id}>{label}</label>
      <input id={id} type="text" value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

export function TextArea({ label, value, onChange, placeholder, rows = 3, name }: {
  label: string;
  value: string;
  onChange(v: string): void;
  placeholder?: string;
  rows?: number;
  name?: string;
}) {
  const id = useId();
  return (
    <div className="mc-field" data-field={name}>
      <label htmlFor={id}>{label}</label>
      <textarea id={id} value={value} rows={rows} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

export function Choice({ label, value, options, onChange, name }: {
  label: string;
  value: string;
  options: ReadonlyArray<readonly [string, string]>;
  onChange(v: string): void;
  name?: string;
}) {
  const id = useId();
  return (
    <div className="mc-field" data-field={name}>
      <label htmlFor={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>{text}</option>
        ))}
      </select>
    </div>
  );
}

/** A copy button whose confirmation stays until the section's next copy. */
export function useCopy(): { copied: string | null; copy(text: string, done: string): void } {
  const [copied, setCopied] = useState<string | null>(null);
  return {
    copied,
    copy(text, done) {
      void copyText(text).then((ok) => setCopied(ok ? done : null));
    },
  };
}

export function CopiedNote({ copied }: { copied: string | null }) {
  return copied ? <span className="muted" data-copied="">{copied}</span> : null;
}

export function Counts({ tiles }: { tiles: ReadonlyArray<readonly [string, string | number]> }) {
  return (
    <div className="mc-tiles">
      {tiles.map(([label, value]) => (
        <Tile key={label} label={label} value={value} />
      ))}
    </div>
  );
}

export function SectionHead({ title, note, children }: { title: string; note?: string; children?: ReactNode }) {
  return (
    <header className="mc-section-head">
      <h3>{title}</h3>
      {note && <span className="muted">{note}</span>}
      {children}
    </header>
  );
}

export function Items({ title, items, name }: { title: string; items: readonly string[]; name: string }) {
  if (items.length === 0) return null;
  return (
    <div className="mc-list-block" data-list={name}>
      <h4>{title}</h4>
      <ul className="mc-list small">
        {items.map((i, n) => (
          <li key={n}>{i}</li>
        ))}
      </ul>
    </div>
  );
}

// A record's stored code word (an action kind, a learning kind) as the interface shows it: as
// stored in English, where the record lines name the values themselves, and by the form's own
// option text in another language; a code without a text is shown as stored.
export function codeWord(t: (key: string) => string, lang: string | undefined, key: string, value: string): string {
  if (!lang || lang === 'en') return value;
  const text = t(key);
  return text === key ? value : text;
}

const LEARNING_KIND_KEYS: Record<string, string> = {
  postmortem: 'mrec.learn.postmortem',
  decision: 'mrec.learn.decision',
  pattern: 'mrec.learn.pattern',
  risk: 'mrec.learn.riskKind',
  follow_up: 'mrec.learn.followUpKind',
};

export const learningKindKey = (kind: string): string => LEARNING_KIND_KEYS[kind] ?? `mrec.learn.kind.${kind}`;
