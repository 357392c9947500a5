// A reply to one inquiry, drafted from company memory and sent with two presses: the first arms
// and says to whom it goes, the second sends. Only receipts the back end mints count as
// approvals, so the send proposes the reply and then approves that proposal (which mints the
// receipt and sends it); a failed approval is rejected at once so no stale proposal lingers.
import { useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { mayHaveRun } from '../sources/approvals';
import { recallOnKeywords } from '../memory/recallMark';
import { senderAddress, text, type GraphNode } from './startupModel';
import { backendErrorText } from '../i18n/backendErrors';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export function QuickReplyForm({ startupId, inquiry, invoke, onClose }: { startupId: string; inquiry: GraphNode; invoke: InvokeFn; onClose: () => void }) {
  const { t, lang } = useText();
  const [to, setTo] = useState(() => senderAddress(inquiry.body));
  const [subject, setSubject] = useState(() => `Re: ${text(inquiry.title)}`);
  const [body, setBody] = useState('');
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState<'draft' | 'send' | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const open = useRef(true);
  useEffect(
    () => () => {
      open.current = false;
    },
    [],
  );
  const nodeId = typeof inquiry.node_id === 'string' && inquiry.node_id !== '' ? inquiry.node_id : null;

  const draft = () => {
    setBusy('draft');
    setStatus(`🤖 ${t('sv.draftingFromMemory')}`);
    invoke<unknown>('draft_reply', { original: `${text(inquiry.title)}\n${text(inquiry.body)}`, startupId })
      .then(async (d) => {
        if (!open.current) return;
        setBody(typeof d === 'string' ? d : '');
        setArmed(false);
        setStatus(`✍ ${t('sv.draftDone')}`);
        if ((await recallOnKeywords(invoke)) && open.current) setStatus(`✍ ${t('sv.draftDone')} ${t('recall.keywordDraft')}`);
      })
      .catch((e: unknown) => open.current && setStatus(`⚠ ${t('sv.draftFailed')}: ${backendErrorText(errText(e), lang).text}`))
      .finally(() => open.current && setBusy(null));
  };

  const send = async () => {
    const dest = to.trim();
    if (!dest || !body.trim()) {
      setArmed(false);
      setStatus(`⚠ ${t('sv.confirmRecipient')}`);
      return;
    }
    if (!armed) {
      setArmed(true);
      setStatus(`⚠ ${dest} ${t('sv.willSendTo')} ${t('sv.pressSendAgain')}`);
      return;
    }
    setArmed(false);
    setBusy('send');
    let proposalId: string | null = null;
    try {
      const args: Record<string, unknown> = { startupId, to: dest, subject: subject.trim() ? subject : '(no subject)', body };
      if (nodeId) args.inReplyTo = nodeId;
      const proposed = await invoke<Record<string, unknown>>('propose_send_reply', args);
      proposalId = proposed && typeof proposed.proposal_id === 'string' ? proposed.proposal_id : null;
      if (!proposalId) throw 'the back end returned no proposal id';
      await invoke('approve_proposal', { startupId, proposalId });
      if (!open.current) return;
      setStatus(`📤 ${dest} ${t('sv.sentTo')} ${t('sv.sentLogged')}`);
      onClose();
    } catch (e) {
      const msg = errText(e);
      if (proposalId && !mayHaveRun(msg)) await invoke('reject_proposal', { startupId, proposalId, reason: `send failed: ${msg}` }).catch(() => {});
      if (open.current) setStatus(`⚠ ${t('sv.sendFailed')}: ${msg}`);
    } finally {
      if (open.current) setBusy(null);
    }
  };

  return (
    <section className="sv-reply" aria-label="Quick reply">
      <label>
        <span>To</span>
        <input
          value={to}
          onChange={(e) => {
            setTo(e.target.value);
            setArmed(false);
          }}
        />
      </label>
      <label>
        <span>Subject</span>
        <input value={subject} onChange={(e) => setSubject(e.target.value)} />
      </label>
      <label>
        <span>Body</span>
        <textarea
          rows={6}
          value={body}
          onChange={(e) => {
            setBody(e.target.value);
            setArmed(false);
          }}
        />
      </label>
      <div className="dialog-actions start">
        <button type="button" disabled={busy !== null} onClick={draft}>
          {busy === 'draft' ? '…' : `🤖 ${t('sv.draft')}`}
        </button>
        <button type="button" className={armed ? 'danger-button' : 'warn-button'} disabled={busy !== null} onClick={() => void send()}>
          {armed ? `✓ ${to.trim()} ${t('sv.sendConfirm')}` : `📤 ${t('sv.send')}`}
        </button>
        <button type="button" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
      {status !== null && (
        <p role="status" className={status.startsWith('⚠') ? 'error-text' : 'ok-text'}>
          {status}
        </p>
      )}
    </section>
  );
}
