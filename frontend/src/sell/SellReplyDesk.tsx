// The Sell reply desk: inbound mail of the Sell area in conversations and categories, a draft
// from the company memory per mail, and a send that takes two presses. The confirmed send
// proposes the reply and approves that proposal, so the back end mints the approval receipt and
// sends; the approval and the correction are recorded after it with that receipt. Every message
// line is composed when it is set, so a language switch leaves shown messages as they were.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { mayHaveRun } from '../sources/approvals';
import { recallOnKeywords } from '../memory/recallMark';
import { isPlainEnter } from '../shell/ui';
import { createLimiter } from './draftQueue';
import {
  ageText,
  CATEGORIES,
  categoryByKey,
  conversationKey,
  draftOriginal,
  FALLBACK,
  fewshotClasses,
  groupConversations,
  initialReplyState,
  itemText,
  keywordCategory,
  ledgerOf,
  looksAutomated,
  pickCategory,
  sellItems,
  senderOf,
  signalsOf,
  str,
  type GraphNode,
  type ReplyState,
} from './sellModel';
import './sell.css';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface SellReplyDeskProps {
  startupId: string;
  nodes: readonly GraphNode[];
  now: number;
  onRefresh: () => void;
  invoke: InvokeFn;
}

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const cut = (s: string, n: number) => [...s].slice(0, n).join('');
const FILTERS = ['all', ...CATEGORIES.map((c) => c.key), FALLBACK.key];

export function SellReplyDesk({ startupId, nodes, now, onRefresh, invoke }: SellReplyDeskProps) {
  const { t } = useText();
  const items = useMemo(() => sellItems(nodes), [nodes]);
  const byId = useMemo(() => new Map(items.map((n) => [str(n.node_id), n])), [items]);

  // reply states: mirrored in a ref so the running drafts and sends read the latest
  const live = useRef<Record<string, ReplyState>>({});
  const [replies, setReplies] = useState<Record<string, ReplyState>>({});
  const nodesRef = useRef(nodes);
  nodesRef.current = nodes;
  // An item's first state is kept once built, so its restored message stays in the language it
  // was first shown in.
  const stateOf = (id: string): ReplyState => {
    const held = live.current[id];
    if (held) return held;
    const item = byId.get(id);
    if (!item) return initialReplyState({}, [], t);
    const built = initialReplyState(item, nodesRef.current, t);
    live.current = { ...live.current, [id]: built };
    return built;
  };
  const update = (id: string, change: (s: ReplyState) => ReplyState) => {
    live.current = { ...live.current, [id]: change(stateOf(id)) };
    setReplies(live.current);
  };

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const limiter = useRef(createLimiter());

  const [account, setAccount] = useState<string | null>(null);
  useEffect(() => {
    invoke<unknown>('connector_account').then(
      (a) => alive.current && setAccount(typeof a === 'string' && a !== '' ? a : null),
      () => {},
    );
  }, [invoke]);

  // Few-shot categories, one item at a time; a newer pass discards an older one's merge.
  const [fewshot, setFewshot] = useState<Record<string, string>>({});
  const pass = useRef(0);
  const idKey = items.map((n) => str(n.node_id)).join('\n');
  useEffect(() => {
    const run = ++pass.current;
    const list = items;
    void (async () => {
      const found: Record<string, string> = {};
      for (const n of list) {
        if (run !== pass.current || !alive.current) return;
        const text = itemText(n);
        let category = keywordCategory(text);
        if (text.trim() !== '') {
          try {
            category = pickCategory(await invoke<unknown>('ai_brain_classify_fewshot', { text, classes: fewshotClasses() }), text);
          } catch {
            // the brain is down: the keywords decide
          }
        }
        found[str(n.node_id)] = category;
      }
      if (run !== pass.current || !alive.current) return;
      setFewshot((known) => (Object.entries(found).some(([id, c]) => known[id] !== c) ? { ...known, ...found } : known));
    })();
    return () => {
      pass.current += 1;
    };
  }, [idKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const categoryOf = (n: GraphNode) => fewshot[str(n.node_id)] ?? keywordCategory(itemText(n));

  const [filter, setFilter] = useState('all');
  const [selected, setSelected] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [syncNote, setSyncNote] = useState<string | null>(null);

  // ---- actions ------------------------------------------------------------------------------

  // `onKeywords` asks whether recall ran on keywords; a batch of drafts shares one answer.
  const draft = (item: GraphNode, onKeywords: () => Promise<boolean> = () => recallOnKeywords(invoke)) => {
    const id = str(item.node_id);
    const st = stateOf(id);
    if (st.status === 'drafting' || st.status === 'sending') return;
    update(id, (s) => ({ ...s, status: 'drafting', msg: t('sell.draftingFromMemory'), armed: false }));
    void limiter.current.run(async () => {
      if (!alive.current) return;
      const category = categoryOf(item);
      try {
        const answer = await invoke<unknown>('draft_reply', { original: draftOriginal(item, category), startupId });
        const body = typeof answer === 'string' ? answer : '';
        const cur = stateOf(id);
        let draftNodeId = '';
        try {
          const r = await invoke<{ node_id?: unknown } | null>('remember_reply_draft', { startupId, sourceNodeId: id, intent: category, subject: cur.subject, to: cur.to, body });
          draftNodeId = typeof r?.node_id === 'string' ? r.node_id : '';
        } catch {
          // the draft stays usable without its record
        }
        void invoke('upsert_customer', { startupId, sender: senderOf(str(item.body)) || cur.to }).catch(() => {});
        if (!alive.current) return;
        update(id, (s) => ({ ...s, body, aiDraft: body, draftNodeId, status: 'ready', msg: t('sell.draftReady'), armed: false }));
        if (await onKeywords()) update(id, (s) => (s.status === 'ready' ? { ...s, msg: `${t('sell.draftReady')} ${t('recall.keywordDraft')}` } : s));
      } catch (e) {
        if (alive.current) update(id, (s) => ({ ...s, status: 'error', msg: t('sell.draftFailed') + errText(e) }));
      }
    });
  };

  const draftAll = () => {
    let asked: Promise<boolean> | null = null;
    const onKeywords = () => (asked ??= recallOnKeywords(invoke));
    for (const n of items) {
      const s = stateOf(str(n.node_id)).status;
      if (s === 'idle' || s === 'error') draft(n, onKeywords);
    }
  };

  const send = async (item: GraphNode | null, id: string) => {
    const st = stateOf(id);
    if (st.status === 'sent') return update(id, (s) => ({ ...s, msg: t('sell.alreadySent') }));
    const to = st.to.trim();
    if (to === '' || st.body.trim() === '') return update(id, (s) => ({ ...s, msg: t('sell.checkRecipientBody') }));
    if (!st.armed) {
      const msg = looksAutomated(to) ? t('sell.armWarnAutomatedPrefix') + to + t('sell.armWarnAutomatedSuffix') : t('sell.armWarnPrefix') + to + t('sell.armWarnSuffix');
      return update(id, (s) => ({ ...s, armed: true, msg }));
    }
    update(id, (s) => ({ ...s, armed: false, status: 'sending', msg: t('sell.sending') }));
    const subject = st.subject.trim() ? st.subject : '(no subject)';
    const intent = item ? categoryOf(item) : FALLBACK.key;
    let proposalId: string | null = null;
    try {
      const args: Record<string, unknown> = { startupId, to, subject, body: st.body };
      if (item && id !== '') args.inReplyTo = id;
      if (st.cc.trim() !== '') args.cc = st.cc.trim();
      const proposed = await invoke<{ proposal_id?: unknown } | null>('propose_send_reply', args);
      proposalId = typeof proposed?.proposal_id === 'string' ? proposed.proposal_id : null;
      if (proposalId === null) throw new Error('the back end returned no proposal id');
      const approved = await invoke<{ receipt_id?: unknown } | null>('approve_proposal', { startupId, proposalId });
      const receipt = typeof approved?.receipt_id === 'string' ? approved.receipt_id : '';
      await invoke('remember_reply_approval', { startupId, draftNodeId: st.draftNodeId, approvalReceiptId: receipt, to, subject }).catch(() => {});
      await invoke('remember_reply_correction', { startupId, intent, aiDraft: st.aiDraft, finalBody: st.body }).catch(() => {});
      if (!alive.current) return;
      update(id, (s) => ({ ...s, status: 'sent', msg: t('sell.sentDonePrefix') + to + t('sell.sentDoneSuffix') }));
      onRefresh();
    } catch (e) {
      const msg = errText(e);
      if (proposalId !== null && !mayHaveRun(msg)) await invoke('reject_proposal', { startupId, proposalId, reason: `send failed: ${msg}` }).catch(() => {});
      if (alive.current) update(id, (s) => ({ ...s, status: 'error', msg: t('sell.sendFailed') + msg }));
    }
  };

  const sync = () => {
    setSyncing(true);
    setSyncNote(t('sell.syncInProgress'));
    invoke<{ added?: unknown } | null>('sync_now')
      .then(
        (r) => {
          const added = typeof r?.added === 'number' ? r.added : 0;
          setSyncNote(added > 0 ? t('sell.syncAddedPrefix') + added + t('sell.syncAddedSuffix') : t('sell.syncNone'));
          onRefresh();
        },
        (e: unknown) => setSyncNote(t('sell.syncFailed') + errText(e)),
      )
      .finally(() => setSyncing(false));
  };

  // ---- layout -------------------------------------------------------------------------------

  const syncButton = (
    <button type="button" className="w-btn" disabled={syncing} onClick={sync}>
      {syncing ? t('sell.syncing') : t('sell.sync')}
    </button>
  );
  const note = syncNote && <span className="sell-note">{syncNote}</span>;

  if (items.length === 0) {
    return (
      <div className="sell-desk sell-empty">
        <p className="w-empty">{t('sell.emptyInbox')}</p>
        <div className="w-row">
          {syncButton}
          {note}
        </div>
      </div>
    );
  }

  void replies; // re-render on every state change; reads go through stateOf
  const counts = new Map<string, number>();
  for (const n of items) counts.set(categoryOf(n), (counts.get(categoryOf(n)) ?? 0) + 1);
  const filtered = filter === 'all' ? items : items.filter((n) => categoryOf(n) === filter);
  const groups = groupConversations(filtered);
  const drafting = items.filter((n) => stateOf(str(n.node_id)).status === 'drafting').length;
  const age = (v: unknown) => ageText(v, now);

  const current = selected !== null ? (byId.get(selected) ?? null) : null;

  return (
    <div className="sell-desk">
      <div className="w-row sell-actions">
        {syncButton}
        <button type="button" className="w-btn" onClick={draftAll}>
          {`${t('sell.allDrafts')} (${items.length})`}
        </button>
        {drafting > 0 && <span className="sell-note">{t('sell.draftingNotePrefix') + drafting + t('sell.draftingNoteSuffix')}</span>}
        {note}
      </div>
      <div className="w-row sell-filters" role="tablist">
        {FILTERS.map((key) => {
          const c = key === 'all' ? null : categoryByKey(key);
          const n = key === 'all' ? items.length : (counts.get(key) ?? 0);
          return (
            <button key={key} type="button" role="tab" aria-selected={filter === key} className={filter === key ? 'w-chip w-chip-on' : 'w-chip sell-dim'} onClick={() => setFilter(key)}>
              {`${c ? `${c.icon} ` : ''}${t(`sell.cat.${key}`)} (${n})`}
            </button>
          );
        })}
      </div>
      <div className="sell-split">
        <ul className="sell-list" aria-label={t('sell.title')}>
          {groups.length === 0 && <li className="w-empty">{t('sell.emptyFilter')}</li>}
          {groups.map((g) => {
            const n = g.newest;
            const id = str(n.node_id);
            const c = categoryByKey(categoryOf(n));
            const st = stateOf(id);
            return (
              <li
                key={id}
                className={selected === id ? 'sell-row selected' : 'sell-row'}
                role="button"
                tabIndex={0}
                data-node-id={id}
                onClick={() => setSelected(id)}
                onKeyDown={(e) => {
                  if (e.target === e.currentTarget && isPlainEnter(e)) setSelected(id);
                }}
              >
                <div className="sell-row-head">
                  <span title={c.label}>
                    {c.icon} {c.label}
                  </span>
                  {g.count > 1 && <span className="sell-count">{`💬 ${g.count}`}</span>}
                  {signalsOf(itemText(n)).map((s) => (
                    <span key={s.key} className="sell-chip" title={s.evidence}>
                      {s.icon} {s.label}
                    </span>
                  ))}
                  <span className="w-dim sell-age" title={t('sell.ago')}>
                    {age(n.created_at)}
                  </span>
                </div>
                <div className="sell-row-title">{str(n.title)}</div>
                <button
                  type="button"
                  className={`w-btn sell-badge sell-${st.status}`}
                  disabled={st.status === 'drafting' || st.status === 'sending'}
                  onClick={(e) => {
                    e.stopPropagation();
                    draft(n);
                  }}
                  onKeyDown={(e) => e.stopPropagation()}
                >
                  {t(`sell.badge.${st.status}`)}
                </button>
              </li>
            );
          })}
        </ul>
        <section className="sell-detail" aria-label={current ? str(current.title) : t('sell.selectItem')}>
          {current ? (
            <Detail
              item={current}
              nodes={nodes}
              now={now}
              state={stateOf(str(current.node_id))}
              category={categoryOf(current)}
              account={account}
              onSelect={setSelected}
              onEdit={(patch) => update(str(current.node_id), (s) => ({ ...s, ...patch, armed: 'subject' in patch && Object.keys(patch).length === 1 ? s.armed : false }))}
              onDraft={() => draft(current)}
              onSend={() => void send(current, str(current.node_id))}
            />
          ) : (
            <p className="w-empty">{t('sell.selectItem')}</p>
          )}
        </section>
      </div>
    </div>
  );
}

interface DetailProps {
  item: GraphNode;
  nodes: readonly GraphNode[];
  now: number;
  state: ReplyState;
  category: string;
  account: string | null;
  onSelect: (id: string) => void;
  onEdit: (patch: Partial<Pick<ReplyState, 'to' | 'cc' | 'subject' | 'body'>>) => void;
  onDraft: () => void;
  onSend: () => void;
}

function Detail({ item, nodes, now, state, category, account, onSelect, onEdit, onDraft, onSend }: DetailProps) {
  const { t } = useText();
  const c = categoryByKey(category);
  const ledger = useMemo(() => ledgerOf(item, nodes), [item, nodes]);
  const ago = (v: unknown) => `${ageText(v, now)} ${t('sell.agoSuffix')}`;
  const signals = signalsOf(itemText(item));
  const body = str(item.body);
  const busy = state.status === 'drafting' || state.status === 'sending';
  const { trail, person, threads, conversation } = ledger;
  const ownKey = conversationKey(item);

  const sep = (parts: ReactNode[]) => parts.flatMap((p, i) => (i === 0 ? [p] : [' · ', p]));

  let sendLabel = t('sell.approveAndSend');
  let sendClass = 'sell-send';
  if (state.status === 'sent') {
    sendLabel = t('sell.sentButton');
    sendClass = 'sell-send sent';
  } else if (state.armed) {
    sendLabel = t('sell.confirmSendPrefix') + state.to.trim() + t('sell.confirmSendSuffix');
    sendClass = 'sell-send armed';
  }

  return (
    <div className="sell-detail-body">
      <h3 className="sell-subject">{str(item.title)}</h3>
      <p className="w-dim">
        {`${c.icon} ${c.label} · ${str(item.node_type)}${str(item.domain) ? ` · ${str(item.domain)}` : ''} · ${ago(item.created_at)}`}
      </p>
      {signals.map((s) => (
        <p key={s.key} className="sell-signal" title={t('sell.signalTitle')}>
          {`${s.icon} ${s.label}: “${s.evidence}”`}
        </p>
      ))}
      <pre className="sell-body">{body || t('sell.noBody')}</pre>
      {trail.drafts + trail.approvals + trail.sent > 0 && (
        <p className="sell-ledger" title={t('sell.trailTitle')}>
          {`${t('sell.trailLabel')} `}
          {sep([`${t('sell.trailDraft')} ${trail.drafts}`, `${t('sell.trailApproval')} ${trail.approvals}`, `${t('sell.trailSent')} ${trail.sent}`])}
        </p>
      )}
      {person && (
        <p className="sell-ledger">
          {`${t('sell.personLabel')} `}
          {sep([`${t('sell.personReceived')} ${person.received}`, `${t('sell.personReplied')} ${person.replied}`, `${t('sell.personFirstContact')} ${ago(person.firstContact)}`])}{' '}
          {person.returning ? t('sell.personReturning') : t('sell.personNew')}
        </p>
      )}
      {threads.length >= 2 && (
        <div className="sell-ledger">
          <p>{t('sell.personThreadsLabelPrefix') + threads.length + t('sell.personThreadsLabelSuffix')}</p>
          <ul className="sell-threads">
            {threads.map((th) => {
              const mine = th.key === ownKey;
              return (
                <li key={th.key}>
                  <button type="button" className="sell-link" onClick={() => onSelect(str(th.newest.node_id))}>
                    {mine ? <b>{`▶ ${cut(th.subject || t('sell.noSubject'), 40)}`}</b> : `· ${cut(th.subject || t('sell.noSubject'), 40)}`}
                    {` · 💬 ${th.count} · ${ago(th.newest.created_at)}`}
                  </button>
                </li>
              );
            })}
          </ul>
        </div>
      )}
      {conversation.length >= 2 && (
        <div className="sell-ledger">
          <p>{t('sell.conversationLabelPrefix') + conversation.length + t('sell.conversationLabelSuffix')}</p>
          <ul className="sell-threads">
            {conversation.map((m) => (
              <li key={str(m.node.node_id)}>{`${m.direction === 'in' ? t('sell.dirIn') : t('sell.dirOut')} · ${ago(m.node.created_at)} · ${cut(str(m.node.title), 48)}`}</li>
            ))}
          </ul>
        </div>
      )}

      <div className="sell-form">
        <label>
          <span>{t('sell.fromLabel')}</span>
          <span className="w-dim">{account ?? t('sell.connectedAccount')}</span>
        </label>
        <label>
          <span>{t('sell.toLabel')}</span>
          <input className="w-input" value={state.to} placeholder="customer@example.com" onChange={(e) => onEdit({ to: e.target.value })} />
        </label>
        <label>
          <span>{t('sell.ccLabel')}</span>
          <input className="w-input" value={state.cc} placeholder={t('sell.ccPlaceholder')} onChange={(e) => onEdit({ cc: e.target.value })} />
        </label>
        <label>
          <span>{t('sell.subjectLabel')}</span>
          <input className="w-input" value={state.subject} placeholder={t('sell.subjectPlaceholder')} onChange={(e) => onEdit({ subject: e.target.value })} />
        </label>
        <div className="w-row">
          <button type="button" className="w-btn" disabled={busy} onClick={onDraft}>
            {state.status === 'drafting' ? '…' : t('sell.aiDraft')}
          </button>
          <button type="button" className={`w-btn ${sendClass}`} disabled={busy || state.status === 'sent'} onClick={onSend}>
            {sendLabel}
          </button>
        </div>
        <textarea className="w-input sell-text" rows={9} value={state.body} placeholder={t('sell.bodyPlaceholder')} aria-label={t('sell.bodyPlaceholder')} onChange={(e) => onEdit({ body: e.target.value })} />
        {state.msg !== '' && (
          <p role="status" className={state.msg.startsWith('⚠') ? 'sell-msg bad' : 'sell-msg good'}>
            {state.msg}
          </p>
        )}
      </div>
    </div>
  );
}
