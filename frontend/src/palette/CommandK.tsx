// The command palette: free text in, ranked actions out, plus two questions to the company
// memory (the active startup's, or the one whose mail is connected). Every key typed in the field
// stays here: the shell's window handler skips presses from inside "data-palette" except the
// palette's own toggle, and the field stops each press from travelling on.
import { RecallBadge } from '../memory/RecallBadge';
import { recallMark, type RecallMark } from '../memory/recallMark';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { clusterByKey } from '../areas/areas';
import { checklistItem, playbookFor, rolePreamble } from '../areas/essentials';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import { detectMac, keyLabel, toPress, translate } from '../shortcuts/keys';
import { rankPalette, type PaletteItem, type PaletteStartup } from './rank';
import './palette.css';
import { backendErrorText, errorMessage } from '../i18n/backendErrors';
import { KeywordRecallList } from '../memory/KeywordRecallList';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface CommandKProps {
  open: boolean;
  startups: readonly PaletteStartup[];
  activeStartupId: string | null;
  onClose: () => void;
  onNav: (view: 'home' | 'work') => void;
  onOpenFactory: () => void;
  onOpenStartup: (startupId: string) => void;
  onDispatch: (startupId: string, text: string, zone?: string) => void;
  invoke?: InvokeFn;
}

interface Answer {
  text: string;
  cited: string[];
  mark?: RecallMark;
  /** No agent answered: what the memory holds for the question, in this company's memory. */
  unanswered?: { question: string; company: string | null };
}

const lastSegment = (id: string) => id.split('/').filter(Boolean).pop() ?? id;

// The text a playbook item hands to its area's agent: the area's role, then the prompt.
export function playbookText(itemId: string): { zone: string; text: string } | null {
  const item = checklistItem(itemId);
  const pb = playbookFor(itemId);
  if (!item || !pb) return null;
  return { zone: item.area, text: rolePreamble(clusterByKey(item.area)?.label ?? item.area) + pb.agentPrompt };
}

export function CommandK(props: CommandKProps) {
  const { open, startups, activeStartupId } = props;
  const { t, lang } = useText();
  const invoke = props.invoke ?? (ipcInvoke as InvokeFn);
  const mac = detectMac();
  const [text, setText] = useState('');
  const [selected, setSelected] = useState(0);
  const [busy, setBusy] = useState<'memory' | 'inbox' | null>(null);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [inboxCompany, setInboxCompany] = useState<string | null>(null);
  const field = useRef<HTMLInputElement | null>(null);
  const busyRef = useRef(false);

  useEffect(() => {
    if (!open) return;
    setText('');
    setSelected(0);
    setAnswer(null);
    const timer = setTimeout(() => field.current?.focus(), 30);
    return () => clearTimeout(timer);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    let live = true;
    invoke<unknown>('connections_list').then(
      (list) => {
        if (!live) return;
        const companies = (Array.isArray(list) ? list : [])
          .map((c) => (c && typeof c === 'object' ? (c as Record<string, unknown>).company : undefined))
          .filter((c): c is string => typeof c === 'string' && c !== '');
        setInboxCompany(activeStartupId !== null && companies.includes(activeStartupId) ? activeStartupId : (companies[0] ?? null));
      },
      () => live && setInboxCompany(null),
    );
    return () => {
      live = false;
    };
  }, [open, activeStartupId, invoke]);

  const items = useMemo(() => rankPalette(text, startups, activeStartupId), [text, startups, activeStartupId]);
  const trimmed = text.trim();

  if (!open) return null;

  const startupOf = (id: string) => startups.find((s) => s.id === id);

  // One question at a time, to the given company's memory (none: every startup's).
  const ask = (company: string | null, kind: 'memory' | 'inbox') => {
    if (trimmed === '' || busyRef.current) return;
    busyRef.current = true;
    setAnswer(null);
    setBusy(kind);
    invoke<{ answer?: unknown; cited_node_ids?: unknown }>('memory_answer', { query: { text: trimmed, startup_id: company, k: 6, expand: true } })
      .then(
        (r) =>
          setAnswer({
            text: typeof r?.answer === 'string' ? r.answer : '',
            cited: Array.isArray(r?.cited_node_ids) ? r.cited_node_ids.filter((c): c is string => typeof c === 'string') : [],
            mark: recallMark(r),
          }),
        (e: unknown) =>
          setAnswer({
            text: `${t('palette.memoryFailed')}\n(${backendErrorText(errorMessage(e), lang).text})`,
            cited: [],
            unanswered: { question: trimmed, company },
          }),
      )
      .finally(() => {
        busyRef.current = false;
        setBusy(null);
      });
  };
  const askMemory = () => ask(activeStartupId, 'memory');
  const askInbox = () => {
    if (trimmed === '' || busyRef.current) return;
    if (inboxCompany === null) setAnswer({ text: t('palette.noMail'), cited: [] });
    else ask(inboxCompany, 'inbox');
  };

  const run = (item: PaletteItem) => {
    props.onClose();
    switch (item.kind) {
      case 'nav':
        return props.onNav(item.target);
      case 'factory':
        return props.onOpenFactory();
      case 'startup':
        return props.onOpenStartup(item.startupId);
      case 'playbook': {
        const handed = playbookText(item.itemId);
        if (handed) props.onDispatch(item.startupId, handed.text, handed.zone);
        return;
      }
      case 'raw':
        return props.onDispatch(item.startupId, item.text, 'main');
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    e.stopPropagation();
    const composing = e.nativeEvent.isComposing || e.keyCode === 229;
    const p = translate(toPress(e), mac);
    if (e.key === 'Escape') {
      e.preventDefault();
      props.onClose();
    } else if (e.key === 'Enter' && p.meta && !p.ctrl && !composing) {
      e.preventDefault();
      askMemory();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      setSelected((i) => Math.min(i + 1, Math.max(items.length - 1, 0)));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((i) => Math.max(i - 1, 0));
    } else if (e.key === 'Enter' && !composing && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      const item = items[selected];
      if (item) run(item);
    }
  };

  const label = (item: PaletteItem): string => {
    switch (item.kind) {
      case 'nav':
        return t(item.target === 'home' ? 'palette.navHome' : 'palette.navWork');
      case 'factory':
        return t('palette.factory');
      case 'startup': {
        const s = startupOf(item.startupId);
        return `${s?.emoji ?? ''} ${t('palette.open')} ${s?.name ?? item.startupId}`;
      }
      case 'playbook': {
        const s = startupOf(item.startupId);
        const key = `essential.${item.itemId}`;
        const translated = t(key);
        const itemLabel = translated !== key ? translated : (checklistItem(item.itemId)?.label ?? item.itemId);
        return `🤖 ${itemLabel} — ${s?.emoji ?? ''} ${item.startupName}`;
      }
      case 'raw': {
        const s = startupOf(item.startupId);
        return `${t('palette.rawPrefix')}${s?.emoji ?? ''} ${item.startupName}${t('palette.rawSuffix')}`;
      }
    }
  };
  // ⌘↵ on a Mac; elsewhere the chord the fallback translation reads, Ctrl+Shift+Enter
  const memoryKey = mac ? '⌘↵' : keyLabel({ key: 'Enter' }, false);

  return (
    <div className="palette-backdrop" onClick={props.onClose}>
      <div className="palette" data-palette="" role="dialog" aria-label={t('palette.label')} onClick={(e) => e.stopPropagation()}>
        <input
          ref={field}
          className="palette-field"
          value={text}
          placeholder={t('palette.placeholder')}
          aria-label={t('palette.label')}
          onChange={(e) => {
            setText(e.target.value);
            setSelected(0);
            setAnswer(null);
          }}
          onKeyDown={onKeyDown}
        />
        {trimmed !== '' && (
          <div className="palette-asks">
            <button type="button" className="palette-ask" disabled={busy !== null} onClick={askMemory}>
              <span>{busy === 'memory' ? t('palette.askMemoryBusy') : `${t('palette.askMemory')}"${trimmed}"`}</span>
              <kbd>{memoryKey}</kbd>
            </button>
            <button type="button" className="palette-ask" disabled={busy !== null} onClick={askInbox}>
              <span>{busy === 'inbox' ? t('palette.askInboxBusy') : `${t('palette.askInbox')}"${trimmed}"`}</span>
            </button>
          </div>
        )}
        {answer && (
          <div className="palette-answer" role="status">
            <p>{answer.text}</p>
            {answer.mark && <RecallBadge mark={answer.mark} />}
            {answer.unanswered && <KeywordRecallList question={answer.unanswered.question} startupId={answer.unanswered.company} invoke={invoke} />}
            {answer.cited.length > 0 && (
              <p className="muted">{`${t('palette.sourcesPrefix')}${answer.cited.length}${t('palette.sourcesSuffix')}${answer.cited.map(lastSegment).join(', ')}`}</p>
            )}
          </div>
        )}
        {items.length > 0 && (
          <ul className="palette-items" role="listbox" aria-label={t('palette.label')}>
            {items.map((item, i) => (
              <li
                key={`${item.kind}-${i}`}
                role="option"
                aria-selected={i === selected}
                className={i === selected ? 'selected' : undefined}
                onMouseEnter={() => setSelected(i)}
                onClick={() => run(item)}
              >
                <span>{label(item)}</span>
                {item.kind === 'playbook' && <span className="palette-hint">{t('palette.hintPlaybook')}</span>}
                {item.kind === 'raw' && <span className="palette-hint">{t('palette.hintRaw')}</span>}
              </li>
            ))}
          </ul>
        )}
        <p className="palette-foot">{`${t('palette.footPrefix')}${memoryKey}${t('palette.footSuffix')}`}</p>
      </div>
    </div>
  );
}

export default CommandK;
