// The assistant overlay: chat with an agent about the startup outside any pane. Conversations
// and their turns are the startup's graph nodes; an answer's cited memories open their nodes,
// proposals it made wait in Approvals, and a reply can be sent to the agent in the active pane.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import { WithBackendError } from '../i18n/BackendError';
import { errorMessage } from '../i18n/backendErrors';
import { useText } from '../i18n/TextProvider';
import { fill } from '../i18n/code';
import { KeywordRecallList } from '../memory/KeywordRecallList';
import type { TextKey } from '../i18n/dictionary';
import type { InvokeFn } from '../shell/platform';
import { Modal, isPlainEnter } from '../shell/ui';
import {
  AGENTS,
  appendTurns,
  citedNodeIds,
  dayFilter,
  newConversationId,
  newProposals,
  parseConversations,
  parseProposals,
  parseTurns,
  type AgentChoice,
  type Conversation,
  type Proposal,
  type Turn,
} from './assistant';
import './assistant.css';

type Range = 'all' | 'today' | 'month';
type Said = { key: TextKey; values?: Record<string, string | number>; error?: string } | null;

interface NodeView {
  nodeId: string;
  title: string;
  body: string;
  nodeType: string;
  createdAt: string;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const systemNow = () => new Date();

export function AssistantPanel({
  open,
  onClose,
  startupId,
  onSendToAgent,
  onOpenNode,
  onOpenApprovals,
  initialText = '',
  invoke = ipcInvoke,
  now = systemNow,
}: {
  open: boolean;
  onClose: () => void;
  startupId: string | null;
  onSendToAgent: (text: string) => boolean | Promise<boolean>;
  onOpenNode?: (nodeId: string) => void;
  onOpenApprovals?: () => void;
  initialText?: string;
  invoke?: InvokeFn;
  now?: () => Date;
}) {
  const { t } = useText();
  const f = (key: TextKey, values: Record<string, string | number> = {}) => fill(t(key), values);
  const [range, setRange] = useState<Range>('all');
  const [conversations, setConversations] = useState<Conversation[] | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [turns, setTurns] = useState<Turn[]>([]);
  const [agent, setAgent] = useState<AgentChoice>('claude');
  const [text, setText] = useState(initialText);
  const [running, setRunning] = useState(false);
  const [said, setSaid] = useState<Said>(null);
  const [proposed, setProposed] = useState<Proposal[]>([]);
  const [nodes, setNodes] = useState<Map<string, NodeView>>(new Map());
  const [shownNode, setShownNode] = useState<string | null>(null);
  const [sent, setSent] = useState<Record<string, boolean>>({});
  // The question no agent answered, for what the memory holds about it.
  const [unanswered, setUnanswered] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const filters = useCallback((): Record<string, string> => {
    if (range === 'all') return {};
    const d = dayFilter(now());
    return range === 'today' ? { day: d.day } : { month: d.month };
  }, [range, now]);

  const loadConversations = useCallback(async () => {
    if (startupId === null) return;
    try {
      const raw = await invoke<unknown>('assistant_conversations', { startupId, ...filters() });
      if (live.current) setConversations(parseConversations(raw));
    } catch {
      if (live.current) setConversations([]);
    }
  }, [invoke, startupId, filters]);

  const loadHistory = useCallback(
    async (conversationId: string) => {
      if (startupId === null) return;
      try {
        const raw = await invoke<unknown>('assistant_history', { startupId, conversationId });
        if (live.current) setTurns(parseTurns(raw));
      } catch (e) {
        if (live.current) setSaid({ key: 'assistant.historyFailed', error: errorMessage(e) });
      }
    },
    [invoke, startupId],
  );

  // The startup's nodes, for the cited memories' titles and the short ids an answer may use.
  const loadNodes = useCallback(async () => {
    if (startupId === null) return;
    try {
      const all = await invoke<unknown>('graph_list');
      const map = new Map<string, NodeView>();
      if (Array.isArray(all))
        for (const n of all) {
          if (typeof n !== 'object' || n === null) continue;
          const r = n as Record<string, unknown>;
          if (r.startup_id !== startupId || typeof r.node_id !== 'string' || r.node_type === 'assistant_turn') continue;
          map.set(r.node_id, { nodeId: r.node_id, title: str(r.title), body: str(r.body), nodeType: str(r.node_type), createdAt: str(r.created_at) });
        }
      if (live.current) setNodes(map);
    } catch {
      // without the list, cited ids still show, untitled
    }
  }, [invoke, startupId]);

  useEffect(() => {
    if (!open) return;
    setCurrent(null);
    setTurns([]);
    setSaid(null);
    setUnanswered(null);
    setProposed([]);
    setShownNode(null);
    setConversations(null);
  }, [open, startupId]);

  useEffect(() => {
    if (!open) return;
    void loadConversations();
  }, [open, loadConversations]);

  useEffect(() => {
    if (open) void loadNodes();
  }, [open, loadNodes]);

  useEffect(() => {
    if (open && initialText !== '') setText(initialText);
  }, [open, initialText]);

  if (!open) return null;

  const select = (id: string) => {
    setCurrent(id);
    setSaid(null);
    setUnanswered(null);
    setProposed([]);
    setShownNode(null);
    void loadHistory(id);
  };

  const startNew = () => {
    setCurrent(null);
    setTurns([]);
    setSaid(null);
    setUnanswered(null);
    setProposed([]);
  };

  const listProposals = async (): Promise<Proposal[] | null> => {
    try {
      return parseProposals(await invoke<unknown>('list_all_proposals'));
    } catch {
      return null;
    }
  };

  const send = async () => {
    const message = text.trim();
    if (startupId === null || message === '' || running) return;
    const conversationId = current ?? newConversationId(now().getTime());
    setCurrent(conversationId);
    setRunning(true);
    setSaid(null);
    setUnanswered(null);
    setProposed([]);
    const stamp = now().toISOString();
    setTurns((cur) => appendTurns(cur, { nodeId: '', role: 'user', body: message, createdAt: stamp }));
    setText('');
    const before = await listProposals();
    try {
      await invoke<unknown>('assistant_run', { startupId, conversationId, agent, message });
      const after = before === null ? null : await listProposals();
      if (live.current && after !== null) setProposed(newProposals(before!, after));
    } catch (e) {
      // The user's turn is stored before the agent runs, so it stays listed after a failure.
      if (live.current) {
        setSaid({ key: 'assistant.runFailed', error: errorMessage(e) });
        setUnanswered(message);
      }
    } finally {
      if (live.current) {
        setRunning(false);
        await loadHistory(conversationId);
        await loadConversations();
      }
    }
  };

  const sendToAgent = async (turn: Turn, key: string) => {
    let ok = false;
    try {
      ok = await onSendToAgent(turn.body);
    } catch {
      ok = false;
    }
    if (live.current) setSent((s) => ({ ...s, [key]: ok }));
  };

  const knownIds = [...nodes.keys()];
  const citations = (turn: Turn, key: string) => {
    const ids = citedNodeIds(turn.body, knownIds);
    if (ids.length === 0) return null;
    return (
      <div className="assistant-cited" aria-label={t('assistant.cited')}>
        <span className="muted">{t('assistant.cited')}</span>
        {ids.map((id) => (
          <button
            key={`${key}-${id}`}
            type="button"
            className={`assistant-cite ${shownNode === id ? 'active' : ''}`}
            title={id}
            onClick={() => setShownNode(shownNode === id ? null : id)}
          >
            {nodes.get(id)?.title || id}
          </button>
        ))}
      </div>
    );
  };

  const nodeDetail = () => {
    if (shownNode === null) return null;
    const n = nodes.get(shownNode);
    return (
      <aside className="assistant-node" aria-label={t('assistant.nodeLabel')}>
        <header>
          <strong>{n?.title || shownNode}</strong>
          <button type="button" className="close-button" title={t('common.close')} onClick={() => setShownNode(null)}>
            ✕
          </button>
        </header>
        {n ? (
          <>
            <p className="muted">
              {n.nodeType} · {n.createdAt}
            </p>
            {n.body !== '' && <p className="assistant-node-body">{n.body}</p>}
          </>
        ) : (
          <p className="muted">{t('assistant.nodeMissing')}</p>
        )}
        <code>{shownNode}</code>
        {onOpenNode && (
          <button type="button" onClick={() => onOpenNode(shownNode)}>
            {t('assistant.openInGraph')}
          </button>
        )}
      </aside>
    );
  };

  const title = t('assistant.title');
  return (
    <Modal label={title} onClose={onClose} className="assistant-panel">
      <header className="modal-head">
        <h2>{title}</h2>
        <button type="button" className="close-button" title={t('common.close')} onClick={onClose}>
          ✕
        </button>
      </header>
      {startupId === null ? (
        <p className="muted">{t('assistant.noStartup')}</p>
      ) : (
        <div className="assistant-body">
          <nav className="assistant-conversations" aria-label={t('assistant.conversations')}>
            <button type="button" className="primary" onClick={startNew}>
              {t('assistant.new')}
            </button>
            <select aria-label={t('assistant.range')} value={range} onChange={(e) => setRange(e.target.value as Range)}>
              <option value="all">{t('assistant.rangeAll')}</option>
              <option value="today">{t('assistant.rangeToday')}</option>
              <option value="month">{t('assistant.rangeMonth')}</option>
            </select>
            {conversations === null ? (
              <p className="muted">{t('assistant.loading')}</p>
            ) : conversations.length === 0 ? (
              <p className="muted">{t('assistant.noConversations')}</p>
            ) : (
              <ul>
                {conversations.map((c) => (
                  <li key={c.id}>
                    <button
                      type="button"
                      className={`assistant-conversation ${c.id === current ? 'active' : ''}`}
                      aria-current={c.id === current ? 'true' : undefined}
                      onClick={() => select(c.id)}
                    >
                      <span className="assistant-conversation-title">{c.title}</span>
                      <span className="muted">{f(c.turnCount === 1 ? 'assistant.turnOne' : 'assistant.turnMany', { n: c.turnCount })}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </nav>
          <section className="assistant-chat" aria-label={t('assistant.chat')}>
            <ol className="assistant-turns">
              {turns.length === 0 && <li className="muted">{t('assistant.empty')}</li>}
              {turns.map((turn, i) => {
                const key = turn.nodeId || `pending-${i}`;
                return (
                  <li key={key} className={`assistant-turn role-${turn.role === 'user' ? 'user' : 'assistant'}`} data-role={turn.role}>
                    <span className="assistant-role">{turn.role === 'user' ? t('assistant.you') : t('assistant.agent')}</span>
                    <p className="assistant-text">{turn.body}</p>
                    {turn.role !== 'user' && (
                      <>
                        {citations(turn, key)}
                        <div className="assistant-turn-actions">
                          <button type="button" onClick={() => void sendToAgent(turn, key)}>
                            {t('assistant.sendToAgent')}
                          </button>
                          {sent[key] !== undefined && (
                            <span role="status" className={sent[key] ? 'assistant-sent' : 'assistant-not-sent'}>
                              {t(sent[key] ? 'assistant.sent' : 'assistant.notSent')}
                            </span>
                          )}
                        </div>
                      </>
                    )}
                  </li>
                );
              })}
              {running && <li className="muted assistant-running">{t('assistant.thinking')}</li>}
            </ol>
            {nodeDetail()}
            {said && (
              <p className="assistant-message error" role="alert">
                {said.error !== undefined ? <WithBackendError text={f(said.key, said.values)} message={said.error} /> : f(said.key, said.values)}
              </p>
            )}
            {unanswered !== null && (
              <KeywordRecallList
                question={unanswered}
                startupId={startupId}
                invoke={invoke}
                onOpen={setShownNode}
              />
            )}
            {proposed.length > 0 && (
              <div className="assistant-proposed" role="status">
                <span>{f(proposed.length === 1 ? 'assistant.proposedOne' : 'assistant.proposedMany', { n: proposed.length })}</span>
                {onOpenApprovals && (
                  <button type="button" onClick={onOpenApprovals}>
                    {t('assistant.openApprovals')}
                  </button>
                )}
              </div>
            )}
            <div className="assistant-compose">
              <select aria-label={t('assistant.agentLabel')} value={agent} onChange={(e) => setAgent(e.target.value as AgentChoice)}>
                {AGENTS.map((a) => (
                  <option key={a} value={a}>
                    {t(`assistant.agent.${a}` as TextKey)}
                  </option>
                ))}
              </select>
              <textarea
                aria-label={t('assistant.message')}
                placeholder={t('assistant.placeholder')}
                rows={3}
                value={text}
                onChange={(e) => setText(e.target.value)}
                onKeyDown={(e) => {
                  if (isPlainEnter(e) && !e.shiftKey) {
                    e.preventDefault();
                    void send();
                  }
                }}
              />
              <button type="button" className="primary" disabled={running || text.trim() === ''} onClick={() => void send()}>
                {running ? t('assistant.sending') : t('assistant.send')}
              </button>
            </div>
          </section>
        </div>
      )}
    </Modal>
  );
}

export default AssistantPanel;
