// The chat with an area's dedicated agent (or a role's): its live status, the conversation read
// from the agent's transcript, answer buttons for its questions, suggested tasks from the area's
// playbooks and a one-line input. Everything typed goes through the area dispatcher's queue.
import { useEffect, useMemo, useRef, useState } from 'react';
import { cardData, cardHeadline, isObject, messageCard, readMessages, withoutBlocks, type TranscriptMessage } from '../agent/format';
import { fillText } from '../i18n/areas';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc';
import { sessionStatus as defaultStatus, type SessionStatusStore } from '../sessions/sessionStatus';
import { useStatusVersion } from '../sessions/useStatusVersion';
import { isPlainEnter } from '../shell/ui';
import { ensureZoneAgent, isZonePaneSpawned, sendToZoneAgent, type InvokeFn } from '../terminal/send';
import { checklistFor, playbookFor, rolePreamble } from './essentials';
import { checkedChecklistItems } from './zoneStore';

export interface ZoneChatProps {
  startupId: string;
  clusterKey: string;
  clusterLabel: string;
  // seams: the shared ones otherwise
  invoke?: InvokeFn;
  listen?: typeof ipcListen;
  status?: SessionStatusStore;
  // the startup's granted folder when the caller holds its record
  grant?: string | null;
}

interface LocalMessage {
  text: string;
  ts: number;
}

// How long a dedicated agent may take to come up before the chat says it did not.
export const START_LIMIT_MS = 30_000;

/** The last `n` lines of a pane's captured text that hold anything, trailing blanks dropped. */
export function lastLines(text: string, n: number): string[] {
  const lines = text.replace(/\r/g, '').split('\n').map((l) => l.trimEnd());
  while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines.slice(-n);
}

const cut = (text: string, max: number) => ([...text].length > max ? `${[...text].slice(0, max).join('')}…` : text);


function AgentMessage({ m, ready, onAnswer }: { m: TranscriptMessage; ready: boolean; onAnswer: (label: string) => void }) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const card = messageCard(m);
  const headline = card ? cardHeadline(card) : null;
  const text = withoutBlocks(m.text);
  const long = [...text].length > 220;
  const data = card ? cardData(card) : null;
  const options = card?.kind === 'question' && data && Array.isArray(data.options) ? data.options.filter(isObject).map((o) => (typeof o.label === 'string' ? o.label : '')).filter((l) => l !== '') : [];
  return (
    <li className="zc-msg zc-agent">
      {card && headline && (
        <div className={`zc-card zc-card-${String(card.kind)}`}>
          <span className="zc-card-kind">{card.kind === 'question' ? t('chat.question') : card.kind === 'recap' ? t('chat.report') : t('chat.note')}</span>
          <strong>{headline}</strong>
          {options.length > 0 && (
            <div className="zc-options">
              {options.map((label) => (
                <button key={label} type="button" disabled={!ready} title={ready ? label : t('chat.notReady')} onClick={() => onAnswer(label)}>
                  {label}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      {text !== '' && <p className="zc-text">{long && !open ? cut(text, 220) : text}</p>}
      {long && (
        <button type="button" className="zc-more" onClick={() => setOpen((o) => !o)}>
          {open ? t('chat.collapse') : t('chat.more')}
        </button>
      )}
    </li>
  );
}

export function ZoneChat(props: ZoneChatProps) {
  const { t } = useText();
  const { startupId, clusterKey, clusterLabel } = props;
  const invoke = props.invoke ?? (ipcInvoke as InvokeFn);
  const listen = props.listen ?? ipcListen;
  const status = props.status ?? defaultStatus;
  const deps = useMemo(() => ({ invoke, listen, grant: props.grant }), [invoke, listen, props.grant]);
  const [pane, setPane] = useState<string | null>(null);
  const [noGrant, setNoGrant] = useState(false);
  const [ready, setReady] = useState(false);
  const [messages, setMessages] = useState<TranscriptMessage[]>([]);
  const [local, setLocal] = useState<LocalMessage[]>([]);
  const [input, setInput] = useState('');
  const [attempt, setAttempt] = useState(0);
  // an agent that is not up within START_LIMIT_MS: its pane's last lines, null before that
  const [stalled, setStalled] = useState<string[] | null>(null);
  const version = useStatusVersion(status);
  const st = pane ? status.get(pane) : null;

  // the pane: found or spawned on opening, again after a grant arrives
  useEffect(() => {
    let live = true;
    setPane(null);
    setReady(false);
    setMessages([]);
    setLocal([]);
    setNoGrant(false);
    ensureZoneAgent(startupId, clusterKey, deps).then(
      (id) => {
        if (!live) return;
        if (id === null) setNoGrant(true);
        else setPane(id);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [startupId, clusterKey, deps, attempt]);

  useEffect(() => {
    const onGrant = (e: Event) => {
      if ((e as CustomEvent<{ startupId?: string }>).detail?.startupId === startupId) setAttempt((a) => a + 1);
    };
    window.addEventListener('veskel:grant-done', onGrant);
    return () => window.removeEventListener('veskel:grant-done', onGrant);
  }, [startupId]);

  // readiness: any agent in the pane; a pane that closed is spawned again
  useEffect(() => {
    if (!pane) return;
    let live = true;
    const poll = () =>
      invoke<unknown>('pane_agent_provider', { id: pane }).then(
        (p) => {
          if (!live) return;
          const up = typeof p === 'string' && p !== '';
          setReady(up);
          if (!up && !isZonePaneSpawned(pane)) void ensureZoneAgent(startupId, clusterKey, deps).catch(() => {});
        },
        () => live && setReady(false),
      );
    void poll();
    const timer = setInterval(poll, 2000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [pane, invoke, startupId, clusterKey, deps]);

  // an agent that does not come up says so, with what its pane shows, instead of waiting forever
  useEffect(() => {
    setStalled(null);
    if (!pane || ready) return;
    let live = true;
    const timer = setTimeout(() => {
      invoke<unknown>('pane_capture_text', { id: pane, lines: 40 }).then(
        (v) => live && setStalled(lastLines(typeof v === 'string' ? v : '', 12)),
        () => live && setStalled([]),
      );
    }, START_LIMIT_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [pane, ready, invoke, attempt]);

  // the conversation, restarted whenever the pane's status changes
  const tpath = st?.tpath;
  useEffect(() => {
    if (!pane || !tpath) return;
    let live = true;
    const poll = () =>
      invoke<unknown>('read_transcript', { transcriptPath: tpath }).then(
        (v) => {
          if (!live) return;
          const got = readMessages(v).messages.slice(-30);
          setMessages(got);
          setLocal((l) => l.filter((m) => !got.some((g) => g.role === 'user' && g.text.includes(m.text))));
        },
        () => {},
      );
    void poll();
    const timer = setInterval(poll, 2500);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [pane, tpath, invoke, version]);

  const stream = useRef<HTMLOListElement | null>(null);
  const count = messages.length + local.length;
  useEffect(() => {
    const el = stream.current?.lastElementChild as HTMLElement | null | undefined;
    el?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [count, st?.state]);

  const send = (raw: string) => {
    const text = raw.trim();
    if (!text || !pane || !ready) return;
    void sendToZoneAgent(pane, text, deps);
    setLocal((l) => [...l, { text, ts: Date.now() }]);
    setInput('');
  };

  // suggested tasks: unchecked items of this area with a playbook, the checked set as opened
  const suggestions = useMemo(() => {
    const checked = checkedChecklistItems(startupId);
    return checklistFor(clusterKey)
      .filter((i) => !checked.has(i.id) && playbookFor(i.id))
      .slice(0, 3);
  }, [startupId, clusterKey]);

  const pill = !ready
    ? stalled !== null
      ? t('chat.failedPill')
      : t('chat.waking')
    : st?.state === 'thinking'
      ? t('chat.thinking')
      : st?.state === 'tool-call'
        ? t('chat.working')
        : st?.state === 'blocked'
          ? t('chat.blocked')
          : t('chat.idle');
  const id4 = pane ? pane.slice(-4) : '';
  const detail = noGrant
    ? t('chat.noGrantDetail')
    : !pane
      ? t('chat.preparing')
      : ready
        ? fillText(t('chat.paneReady'), { id: id4, state: tpath ? t('chat.connected') : t('chat.waiting') })
        : stalled !== null
          ? fillText(t('chat.stalledDetail'), { id: id4 })
          : fillText(t('chat.starting'), { id: id4 });

  return (
    <section className="zone-chat" aria-label={fillText(t('chat.status'), { detail: clusterLabel })}>
      <header className="zc-status">
        <span className={`zc-pill zc-pill-${ready ? (st?.state ?? 'idle') : 'waking'}`} title={t('chat.pillTitle')}>
          {pill}
        </span>
        <span className="muted" data-testid="zone-chat-detail">
          {fillText(t('chat.status'), { detail })}
        </span>
      </header>
      {noGrant ? (
        <div className="zc-nogrant" role="alert">
          <p>{t('zone.noGrant')}</p>
          <button type="button" onClick={() => window.dispatchEvent(new CustomEvent('veskel:request-grant', { detail: { startupId } }))}>
            📁 {t('zone.grant')}
          </button>
        </div>
      ) : (
        <>
          {stalled !== null && pane && (
            <div className="zc-stalled" role="alert" data-testid="zone-chat-stalled">
              <p>{stalled.length > 0 ? t('chat.notStarted') : t('chat.notStartedEmpty')}</p>
              {stalled.length > 0 && <pre className="zc-lastlines">{stalled.join('\n')}</pre>}
              <div className="zc-stalled-actions">
                <button
                  type="button"
                  onClick={() => window.dispatchEvent(new CustomEvent('veskel:open-pane', { detail: { startupId, paneId: pane } }))}
                >
                  {t('chat.openPane')}
                </button>
                <button type="button" onClick={() => setAttempt((a) => a + 1)}>
                  {t('chat.retry')}
                </button>
              </div>
            </div>
          )}
          <ol className="zc-stream" ref={stream}>
            {/* a stalled start says so above: "starting" under it would contradict it */}
            {count === 0 && (ready || stalled === null) && <li className="zc-empty muted">{ready ? t('chat.emptyReady') : t('chat.emptyWaking')}</li>}
            {messages.map((m, i) =>
              m.role === 'user' ? (
                <li key={`m${i}`} className="zc-msg zc-user">
                  {cut(m.text, 160)}
                </li>
              ) : (
                <AgentMessage key={`m${i}`} m={m} ready={ready} onAnswer={send} />
              ),
            )}
            {local.map((m, i) => (
              <li key={`l${i}-${m.ts}`} className="zc-msg zc-user zc-local">
                {cut(m.text, 160)}
              </li>
            ))}
          </ol>
          {suggestions.length > 0 && (
            <div className="zc-suggestions">
              {suggestions.map((item) => (
                <button key={item.id} type="button" className="chip" title={t(`essential.${item.id}.why`)} disabled={!ready || !pane} onClick={() => send(rolePreamble(clusterLabel) + playbookFor(item.id)!.agentPrompt)}>
                  ▸ {t(`essential.${item.id}`)}
                </button>
              ))}
            </div>
          )}
          <div className="zc-input">
            <input
              value={input}
              disabled={!ready}
              placeholder={ready ? t('chat.placeholder') : t('chat.placeholderWaking')}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                // the application's global shortcuts never see what is typed here
                e.stopPropagation();
                if (isPlainEnter(e)) {
                  e.preventDefault();
                  send(input);
                }
              }}
            />
            <button type="button" disabled={!ready || input.trim() === ''} onClick={() => send(input)}>
              {t('chat.send')}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
