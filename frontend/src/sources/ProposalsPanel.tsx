// The approvals screen: every pending proposal of every startup with the whole payload it will
// act on, approved or rejected one row at a time. A proposal whose action may already have run
// (the program stopped mid-way) offers instead to mark it done or, after a warning, to run it
// again.
import { useEffect, useState } from 'react';
import { invoke as ipcInvoke } from '../ipc';
import type { InvokeFn } from '../shell/platform';
import type { TextKey } from '../i18n/dictionary';
import { detailLine, lineDiff, payloadView, proposalIcon, unknownOutcome, type Proposal, type UnknownOutcome } from './approvals';
import { NOTHING, SourceFrame, SourceMessage, errorText, say, useFill, type Said } from './SourceFrame';
import './sources.css';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

function DocumentDiff({ path, newContent, invoke }: { path: string; newContent: string; invoke: InvokeFn }) {
  const f = useFill();
  const [current, setCurrent] = useState<{ text: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    invoke<unknown>('doc_read', { path })
      .then((text) => live && setCurrent({ text: typeof text === 'string' ? text : '' }))
      .catch((e: unknown) => live && setCurrent({ error: errorText(e) }));
    return () => {
      live = false;
    };
  }, [invoke, path]);
  if (current === null) return <p className="muted">{f('sources.approvals.diffLoading')}</p>;
  if ('error' in current)
    return (
      <>
        <p className="muted">{f('sources.approvals.unreadable', { error: current.error })}</p>
        <pre className="source-text">{newContent}</pre>
      </>
    );
  const diff = lineDiff(current.text, newContent);
  if (diff.every((d) => d.op === ' ')) return <p className="muted">{f('sources.approvals.noChange')}</p>;
  return (
    <div className="source-diff" aria-label={f('sources.approvals.diff')}>
      {diff.map((d, i) => (
        <div key={i} className={`diff-line diff-${d.op === '+' ? 'add' : d.op === '-' ? 'del' : 'same'}`}>
          <span className="diff-op">{d.op}</span>
          {d.text}
        </div>
      ))}
    </div>
  );
}

function PayloadDetails({ p, invoke }: { p: Proposal; invoke: InvokeFn }) {
  const f = useFill();
  const v = payloadView(p);
  const field = (label: string, value: string) =>
    value !== '' && (
      <div className="payload-field">
        <dt>{label}</dt>
        <dd>{value}</dd>
      </div>
    );
  switch (v.kind) {
    case 'reply':
      return (
        <dl className="payload">
          {field(f('sources.approvals.to'), v.to)}
          {field(f('sources.approvals.cc'), v.cc)}
          {field(f('sources.approvals.subject'), v.subject)}
          <div className="payload-field">
            <dt>{f('sources.approvals.body')}</dt>
            <dd>
              <pre className="source-text">{v.body}</pre>
            </dd>
          </div>
        </dl>
      );
    case 'event':
      return <dl className="payload">{field(f('sources.approvals.event'), v.text)}</dl>;
    case 'document':
      return (
        <dl className="payload">
          {field(f('sources.approvals.file'), v.path)}
          <div className="payload-field">
            <dt>{f('sources.approvals.diff')}</dt>
            <dd>
              <DocumentDiff path={v.path} newContent={v.newContent} invoke={invoke} />
            </dd>
          </div>
        </dl>
      );
    default:
      return v.payload !== '' ? (
        <dl className="payload">
          <div className="payload-field">
            <dt>{f('sources.approvals.payload')}</dt>
            <dd>
              <pre className="source-text">{v.payload}</pre>
            </dd>
          </div>
        </dl>
      ) : null;
  }
}

const UNKNOWN_TEXTS: Record<UnknownOutcome['kind'], { line: TextKey; mark: TextKey; again: TextKey; warn: TextKey; confirm: TextKey }> = {
  reply: {
    line: 'approvals.unknown.reply',
    mark: 'approvals.unknown.markSent',
    again: 'approvals.unknown.sendAgain',
    warn: 'approvals.unknown.warnReply',
    confirm: 'approvals.unknown.confirmReply',
  },
  event: {
    line: 'approvals.unknown.event',
    mark: 'approvals.unknown.markAdded',
    again: 'approvals.unknown.addAgain',
    warn: 'approvals.unknown.warnEvent',
    confirm: 'approvals.unknown.confirmEvent',
  },
  other: {
    line: 'approvals.unknown.other',
    mark: 'approvals.unknown.markDone',
    again: 'approvals.unknown.runAgain',
    warn: 'approvals.unknown.warnOther',
    confirm: 'approvals.unknown.confirmOther',
  },
};

function UnknownChoices({
  u,
  running,
  confirming,
  onMark,
  onAskAgain,
  onAgain,
  onCancel,
}: {
  u: UnknownOutcome;
  running: boolean;
  confirming: boolean;
  onMark: () => void;
  onAskAgain: () => void;
  onAgain: () => void;
  onCancel: () => void;
}) {
  const f = useFill();
  const t = UNKNOWN_TEXTS[u.kind];
  return (
    <div className="proposal-unknown" role="group" aria-label={f('approvals.unknown.badge')}>
      <p>
        <strong className="proposal-unknown-badge">{f('approvals.unknown.badge')}</strong> {f(t.line, { at: u.at })}
      </p>
      {u.messageId !== '' && (
        <p className="muted proposal-detail">
          {f('approvals.unknown.messageId')}: <code>{u.messageId}</code>
        </p>
      )}
      {confirming ? (
        <div className="proposal-confirm">
          <p role="alert">{f(t.warn)}</p>
          <div className="proposal-actions">
            <button type="button" className="danger-button" disabled={running} onClick={onAgain}>
              {running ? f('sources.busy') : f(t.confirm)}
            </button>
            <button type="button" disabled={running} onClick={onCancel}>
              {f('approvals.unknown.cancel')}
            </button>
          </div>
        </div>
      ) : (
        <div className="proposal-actions">
          <button type="button" className="primary" disabled={running} onClick={onMark}>
            {running ? f('sources.busy') : f(t.mark)}
          </button>
          <button type="button" disabled={running} onClick={onAskAgain}>
            {f(t.again)}
          </button>
        </div>
      )}
    </div>
  );
}

export function ProposalsPanel({ open, onClose, invoke = ipcInvoke }: { open: boolean; onClose: () => void; invoke?: InvokeFn }) {
  const f = useFill();
  const [rows, setRows] = useState<Proposal[] | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [message, setMessage] = useState<Said>(NOTHING);
  const [confirming, setConfirming] = useState<string | null>(null);

  useEffect(() => {
    if (!open) return;
    let live = true;
    setRows(null);
    setMessage(NOTHING);
    invoke<unknown>('list_all_proposals')
      .then((list) => live && setRows(Array.isArray(list) ? (list as Proposal[]) : []))
      .catch(() => live && setRows([]));
    return () => {
      live = false;
    };
  }, [open, invoke]);

  if (!open) return null;

  // One decision on a row; on success the row leaves the list.
  const run = async (p: Proposal, cmd: string, extra: Record<string, unknown>, done: TextKey, failed: TextKey) => {
    const id = str(p.node_id);
    setBusy(id);
    try {
      await invoke(cmd, { startupId: str(p.startup_id), proposalId: id, ...extra });
      setRows((cur) => (cur ?? []).filter((r) => r !== p));
      setConfirming(null);
      setMessage(say(done, { title: str(p.title) }));
    } catch (e) {
      setMessage(say(failed, { error: errorText(e) }));
    } finally {
      setBusy(null);
    }
  };
  const decide = (p: Proposal, approve: boolean) =>
    approve
      ? run(p, 'approve_proposal', {}, 'sources.approvals.approved', 'sources.approvals.approveFailed')
      : run(p, 'reject_proposal', {}, 'sources.approvals.rejected', 'sources.approvals.rejectFailed');

  const n = rows?.length ?? 0;
  const line =
    rows === null
      ? undefined
      : n === 0
        ? f('sources.approvals.emptyLine')
        : f(n === 1 ? 'sources.approvals.countOne' : 'sources.approvals.countMany', { n });

  return (
    <SourceFrame title={f('sources.approvals.title')} line={line} onClose={onClose} className="approvals-screen">
      <SourceMessage said={message} />
      {rows === null ? (
        <p className="muted">{f('sources.loading')}</p>
      ) : rows.length === 0 ? (
        <p className="muted source-empty">{f('sources.approvals.empty')}</p>
      ) : (
        <ul className="source-list">
          {rows.map((p, i) => {
            const id = str(p.node_id);
            const running = busy === id;
            const unknown = unknownOutcome(p);
            return (
              <li key={`${id}-${i}`} className="proposal-row" data-node-id={id}>
                <div className="proposal-head">
                  <span className="proposal-icon" aria-hidden="true">
                    {proposalIcon(p.action_kind)}
                  </span>
                  <div className="proposal-text">
                    <strong>{str(p.title)}</strong>
                    <div className="muted proposal-detail">{detailLine(p, (c) => f('sources.approvals.chars', { n: c }))}</div>
                  </div>
                  {unknown === null && (
                    <div className="proposal-actions">
                      <button type="button" className="primary" disabled={running} onClick={() => void decide(p, true)}>
                        {running ? f('sources.busy') : f('sources.approvals.approve')}
                      </button>
                      <button type="button" disabled={running} onClick={() => void decide(p, false)}>
                        {f('sources.approvals.reject')}
                      </button>
                    </div>
                  )}
                </div>
                {unknown !== null && (
                  <UnknownChoices
                    u={unknown}
                    running={running}
                    confirming={confirming === id}
                    onMark={() =>
                      void run(p, 'approve_proposal', { markDone: true }, 'approvals.unknown.marked', 'approvals.unknown.markFailed')
                    }
                    onAskAgain={() => setConfirming(id)}
                    onAgain={() =>
                      void run(p, 'approve_proposal', { sendAgain: true }, 'sources.approvals.approved', 'sources.approvals.approveFailed')
                    }
                    onCancel={() => setConfirming(null)}
                  />
                )}
                <PayloadDetails p={p} invoke={invoke} />
              </li>
            );
          })}
        </ul>
      )}
    </SourceFrame>
  );
}

export default ProposalsPanel;
