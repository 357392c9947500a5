// The drawer's lower panel: one small conversation per agent about the open file. Each provider
// has its own answering mark, so all three can have a question out at once, and an answer lands
// with the provider it was asked of whichever one is shown meanwhile.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useText } from '../i18n/TextProvider';
import { fill } from '../i18n/code';
import type { TextKey } from '../i18n/dictionary';
import { detectMac, keyLabel } from '../shortcuts/keys';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { readEffort, readModels, SUGGESTIONS, writeEffort, writeModels, type Models } from './askStore';
import type { Invoke } from './drawerModel';
import { askArgs, exchangeCount, PROVIDERS, type Message, type Provider } from './logic';

export const EXPLAIN_PROMPT =
  'Explain what this file does, focusing on the key parts and anything risky or surprising. Be concise.';

const KEYS: Record<Provider, string> = { claude: '1', codex: '2', agy: '3' };
const EFFORT_TEXT: Record<string, TextKey> = {
  '': 'code.ask.effortAuto',
  low: 'code.ask.effortLow',
  medium: 'code.ask.effortMedium',
  high: 'code.ask.effortHigh',
};

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const empty = (): Record<Provider, Message[]> => ({ claude: [], codex: [], agy: [] });
const idle = (): Record<Provider, boolean> => ({ claude: false, codex: false, agy: false });

export function CodeAskPanel(p: {
  invoke: Invoke;
  startupId: string;
  filePath: string | null;
  active: Provider;
  onPick: (provider: Provider) => void;
  storage?: KeyValueStore;
}) {
  const store = p.storage ?? defaultStorage;
  const { t } = useText();
  const mac = detectMac();
  const [messages, setMessages] = useState(empty);
  const [answering, setAnswering] = useState(idle);
  const [question, setQuestion] = useState('');
  const [models, setModels] = useState<Models>(() => readModels(store));
  const [effort, setEffort] = useState(() => readEffort(store));
  const field = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  // Read by the explain event and the send path, which run outside a render.
  const live = useRef({ ...p, models, effort, answering });
  live.current = { ...p, models, effort, answering };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => field.current?.focus(), [p.active]);

  const label = (id: Provider) => t(`code.ask.${id}` as TextKey);

  const send = (raw: string) => {
    const text = raw.trim();
    const cur = live.current;
    const provider = cur.active;
    if (text === '' || cur.answering[provider]) return;
    // marked at once, so a second send before the next render is refused too
    cur.answering = { ...cur.answering, [provider]: true };
    setQuestion('');
    setMessages((m) => ({ ...m, [provider]: [...m[provider], { role: 'user', text }] }));
    setAnswering((a) => ({ ...a, [provider]: true }));
    const args = askArgs({
      startupId: cur.startupId,
      provider,
      question: text,
      filePath: cur.filePath,
      model: cur.models[provider],
      effort: cur.effort,
    });
    const land = (msg: Message) => {
      if (!mounted.current) return;
      setMessages((m) => ({ ...m, [provider]: [...m[provider], msg] }));
      setAnswering((a) => ({ ...a, [provider]: false }));
      // after the render that enables the field again
      setTimeout(() => field.current?.focus(), 0);
    };
    cur.invoke<unknown>('code_ask', args).then(
      (answer) => {
        const s = typeof answer === 'string' ? answer : answer == null ? '' : String(answer);
        land({ role: 'agent', text: s === '' ? t('code.ask.emptyResponse') : s });
      },
      (e) => land({ role: 'error', text: errText(e) }),
    );
  };
  const sendRef = useRef(send);
  sendRef.current = send;

  useEffect(() => {
    const onExplain = () => sendRef.current(EXPLAIN_PROMPT);
    window.addEventListener('veskel:ask-explain', onExplain);
    return () => window.removeEventListener('veskel:ask-explain', onExplain);
  }, []);

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    send(question);
  };

  const active = p.active;
  const busy = answering[active];
  const list = messages[active];
  const setModel = (value: string) => {
    const next = { ...models, [active]: value };
    setModels(next);
    writeModels(store, next);
  };
  const listId = `code-ask-models-${active}`;
  const chat = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = chat.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [list.length, busy, active]);

  return (
    <div className="code-ask" data-testid="code-ask">
      <div className="code-ask-head">
        {PROVIDERS.map((id) => {
          const n = exchangeCount(messages[id]);
          const key = keyLabel({ key: KEYS[id] }, mac);
          return (
            <button
              key={id}
              type="button"
              className={`code-button${id === active ? ' active' : ''}`}
              title={fill(t('code.ask.providerTitle'), { label: label(id), key })}
              aria-pressed={id === active}
              onClick={() => p.onPick(id)}
            >
              {answering[id] ? '● ' : ''}
              {label(id)}
              {n > 0 ? ` (${n})` : ''} <span className="code-keyhint">{key}</span>
            </button>
          );
        })}
        <input
          className="code-ask-model"
          list={listId}
          value={models[active]}
          placeholder={t(active === 'claude' ? 'code.ask.modelPlaceholderClaude' : 'code.ask.modelPlaceholder')}
          title={t('code.ask.modelTitle')}
          aria-label={t('code.ask.modelTitle')}
          onChange={(e) => setModel(e.target.value)}
        />
        <datalist id={listId}>
          {SUGGESTIONS[active].map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
        {active === 'claude' && (
          <select
            value={effort}
            title={t('code.ask.effortTitle')}
            aria-label={t('code.ask.effortTitle')}
            onChange={(e) => {
              setEffort(e.target.value);
              writeEffort(store, e.target.value);
            }}
          >
            {Object.entries(EFFORT_TEXT).map(([value, key]) => (
              <option key={value} value={value}>
                {t(key)}
              </option>
            ))}
          </select>
        )}
        <span className="code-spacer" />
        <span className="code-dim code-ask-file">
          {p.filePath ? fill(t('code.ask.attached'), { path: p.filePath }) : t('code.ask.noFile')}
        </span>
      </div>
      <div className="code-ask-body" ref={chat}>
        {list.length === 0 && <div className="code-muted">{fill(t('code.ask.empty'), { label: label(active) })}</div>}
        {list.map((m, i) => (
          <div key={i} className={`code-msg ${m.role}`}>
            {m.text}
          </div>
        ))}
        {busy && <div className="code-muted">{t('code.ask.thinking')}</div>}
      </div>
      <div className="code-ask-foot">
        <input
          ref={field}
          className="code-ask-field"
          value={question}
          disabled={busy}
          placeholder={fill(t('code.ask.placeholder'), { label: label(active) })}
          aria-label={fill(t('code.ask.placeholder'), { label: label(active) })}
          onChange={(e) => setQuestion(e.target.value)}
          onKeyDown={onKey}
        />
        <button type="button" className="code-button" title={t('code.ask.sendTitle')} aria-label={t('code.ask.sendTitle')} disabled={busy} onClick={() => send(question)}>
          ↵
        </button>
        <button
          type="button"
          className="code-button"
          title={p.filePath ? fill(t('code.ask.analyzeTitle'), { path: p.filePath }) : t('code.ask.selectFirst')}
          disabled={busy || !p.filePath}
          onClick={() => send(EXPLAIN_PROMPT)}
        >
          {t('code.ask.analyze')}
        </button>
      </div>
    </div>
  );
}
