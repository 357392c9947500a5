// The whole conversation of one pane, read once when opened: the last 60 messages first, 80 more
// per "load older", each with its speaker, time, card headline, decisions, markdown text and
// tools. Inline code that is one file location jumps to it; other code is copied.
import './agent.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { Modal } from '../shell/ui';
import type { InvokeFn, LogRequest } from '../summary/summaryState';
import { errorText } from '../summary/summaryState';
import { exactReference, formatLocation, jumpFailureReason } from '../text/sourceLocations';
import {
  cardData,
  cardHeadline,
  clock,
  dayLabel,
  isObject,
  messageCard,
  parseTs,
  providerLabel,
  readMessages,
  sameDay,
  shortPane,
  toolsLine,
  withoutBlocks,
  type TranscriptMessage,
} from './format';
import { renderMarkdown } from './markdown';

export const FIRST_SHOWN = 60;
export const MORE_STEP = 80;

type Loaded = { state: 'loading' } | { state: 'error'; error: string } | { state: 'done'; messages: TranscriptMessage[]; truncated: boolean; total: number };

export async function loadLog(invoke: InvokeFn, req: LogRequest): Promise<unknown> {
  switch (req.provider) {
    case 'claude':
      if (!req.tpath) throw new Error('no Claude transcript for this pane yet');
      return invoke('read_transcript', { transcriptPath: req.tpath });
    case 'codex':
      return invoke('read_codex_transcript', {
        path: req.tpath ?? null,
        cwd: req.cwd ?? null,
        sinceMs: req.sinceMs ?? null,
        allowLatest: req.allowLatest ?? false,
      });
    case 'antigravity':
      return invoke('read_antigravity_transcript', { path: req.tpath ?? null, sinceMs: req.sinceMs ?? null, allowLatest: req.allowLatest });
    default:
      throw new Error('Gemini history is not wired yet');
  }
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function MarkdownText({ text, onCode }: { text: string; onCode: (el: HTMLElement) => void }) {
  const { t } = useText();
  const box = useRef<HTMLDivElement>(null);
  const html = renderMarkdown(text);
  useLayoutEffect(() => {
    const root = box.current;
    if (!root) return;
    for (const pre of root.querySelectorAll('pre')) {
      if (pre.querySelector('.code-copy')) continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'code-copy';
      b.textContent = t('agent.copy');
      pre.prepend(b);
    }
  }, [html, t]);
  return (
    <div
      ref={box}
      className="md"
      onClick={(e) => {
        const el = e.target as HTMLElement;
        if (el.classList.contains('code-copy')) {
          const code = el.parentElement?.querySelector('code')?.textContent ?? '';
          void copyText(code).then((ok) => (el.textContent = ok ? t('agent.copied') : t('agent.copyFailed')));
          return;
        }
        if (el.tagName === 'CODE' && !el.closest('pre')) onCode(el);
      }}
      // sanitized by DOMPurify in renderMarkdown
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}

function Message({ m, provider, onCode }: { m: TranscriptMessage; provider: string; onCode: (el: HTMLElement) => void }) {
  const { t } = useText();
  const [copied, setCopied] = useState(false);
  const at = parseTs(m.ts);
  const card = messageCard(m);
  const headline = card ? cardHeadline(card) : null;
  const text = m.role === 'assistant' ? withoutBlocks(m.text) : m.text;
  const options = card && card.kind === 'question' ? (Array.isArray(cardData(card).options) ? (cardData(card).options as unknown[]) : []) : [];
  return (
    <article className={`log-msg log-${m.role}`}>
      <div className="log-meta">
        <span className="speaker">{m.role === 'user' ? `🧑 ${t('agent.you')}` : `✨ ${providerLabel(provider)}`}</span>
        <button
          type="button"
          className="msg-copy"
          onClick={() => void copyText(text).then((ok) => ok && setCopied(true))}
        >
          {copied ? `✓ ${t('agent.copiedWord')}` : `⧉ ${t('agent.copyWord')}`}
        </button>
        {at && <time className="muted">{clock(at)}</time>}
      </div>
      {headline !== null && <div className="log-card">✦ {headline}</div>}
      {options.length > 0 && (
        <ul className="log-card-options">
          {options.filter(isObject).map((o, i) => (
            <li key={i}>
              {o.recommended === true ? '★' : '•'} {typeof o.label === 'string' ? o.label : ''}
            </li>
          ))}
        </ul>
      )}
      {(m.decisions ?? []).map((d, i) => (
        <div key={i} className="log-decision">
          <div>🔀 {d.question ?? ''}</div>
          <ul>
            {d.options.map((o, j) => (
              <li key={j}>{d.selected.includes(o) ? `✓ ${o} ← 선택` : `○ ${o}`}</li>
            ))}
          </ul>
        </div>
      ))}
      {text !== '' && <MarkdownText text={text} onCode={onCode} />}
      {m.tools.length > 0 && <div className="log-tools muted">🔧 {toolsLine(m.tools)}</div>}
    </article>
  );
}

export function ConversationLog({ request, invoke, onClose }: { request: LogRequest; invoke: InvokeFn; onClose: () => void }) {
  const { t, lang } = useText();
  const [loaded, setLoaded] = useState<Loaded>({ state: 'loading' });
  const [shown, setShown] = useState(FIRST_SHOWN);
  const [note, setNote] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const noteTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let alive = true;
    setLoaded({ state: 'loading' });
    setShown(FIRST_SHOWN);
    loadLog(invoke, request).then(
      (v) => alive && setLoaded({ state: 'done', ...readMessages(v) }),
      (e) => alive && setLoaded({ state: 'error', error: errorText(e) }),
    );
    return () => {
      alive = false;
    };
  }, [invoke, request]);

  useLayoutEffect(() => {
    // first paint of the list lands at the newest message
    if (loaded.state === 'done' && shown === FIRST_SHOWN && scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
  }, [loaded, shown]);

  useEffect(() => () => void (noteTimer.current && clearTimeout(noteTimer.current)), []);

  const flash = (text: string) => {
    setNote(text);
    if (noteTimer.current) clearTimeout(noteTimer.current);
    noteTimer.current = setTimeout(() => setNote(null), 2200);
  };

  const onCode = (el: HTMLElement) => {
    const text = el.textContent ?? '';
    const langClass = [...el.classList].some((c) => c.startsWith('language-'));
    if (text.includes('\n') || langClass) return;
    const loc = exactReference(text);
    if (loc) {
      invoke('open_terminal_source_location', {
        paneId: request.paneId,
        path: loc.path,
        line: loc.line,
        column: loc.column ?? null,
        editor: 'cursor',
      }).then(
        () => flash(`opened ${formatLocation(loc)}`),
        (e) => void copyText(text).then(() => flash(`jump unavailable: ${jumpFailureReason(e)}; copied`)),
      );
      return;
    }
    void copyText(text).then((ok) => flash(ok ? t('agent.copied') : t('agent.copyFailed')));
  };

  const title = `💬 ${t('agent.logTitle')}`;
  let count = '';
  if (loaded.state === 'done') {
    const n = loaded.truncated ? `${t('agent.recent')} ${loaded.messages.length} / ${loaded.total}` : String(loaded.total);
    count = ` · ${n} ${t('agent.turns')}`;
  }
  const now = new Date();
  const locale = lang === 'ko' ? 'ko-KR' : 'en-US';

  let body;
  if (loaded.state === 'loading') body = <p className="muted">{t('agent.readingLog')}</p>;
  else if (loaded.state === 'error') body = <p className="error-text">{loaded.error}</p>;
  else if (loaded.messages.length === 0) body = <p className="muted">{t('agent.noConversation')}</p>;
  else {
    const all = loaded.messages;
    const from = Math.max(0, all.length - shown);
    const older = Math.min(MORE_STEP, from);
    body = (
      <>
        {from > 0 && (
          <button type="button" className="load-older" onClick={() => setShown((s) => s + MORE_STEP)}>
            ↑ {t('agent.loadOlderPrefix')}
            {older}
            {t('agent.loadOlderSuffix')}
          </button>
        )}
        {all.slice(from).map((m, i) => {
          const at = parseTs(m.ts);
          const prevAt = i > 0 ? parseTs(all[from + i - 1]!.ts) : null;
          const sep = at !== null && (prevAt === null || !sameDay(at, prevAt));
          return (
            <div key={from + i}>
              {sep && <div className="day-sep">{dayLabel(at, now, t('agent.today'), t('agent.yesterday'), locale)}</div>}
              <Message m={m} provider={request.provider} onCode={onCode} />
            </div>
          );
        })}
      </>
    );
  }

  return (
    <Modal label={title} onClose={onClose} className="agent-log">
      <header className="modal-head">
        <h2>
          {title}{' '}
          <span className="muted log-head-meta">
            · pane {shortPane(request.paneId)} · {providerLabel(request.provider)}
            {count}
          </span>
        </h2>
        <button type="button" className="close-button" onClick={onClose}>
          ✕ {t('common.close')}
        </button>
      </header>
      <div className="log-scroll" ref={scroller}>
        {body}
      </div>
      {note && (
        <div className="log-note" role="status">
          {note}
        </div>
      )}
    </Modal>
  );
}
