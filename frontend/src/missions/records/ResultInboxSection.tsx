// The Result Inbox of the "results" view: expected worker results with their result requests and
// reissues, the reader of result documents, the paste fallback with its gate check, and one card
// per read result. Everything a worker wrote is shown as text.

import { useMemo, useState } from 'react';
import { useText } from '../../i18n/TextProvider';
import { pastedResultCheck, type PastedReview } from '../drafting/pastedCheck';
import { draftText } from '../drafting/requestDraft';
import { expectedNextActionText } from '../dispatch';
import { fill } from '../fill';
import { statusTone } from '../panelModel';
import type { GateFinding, ParsedResult } from '../parsedResults';
import type { MissionSectionContext } from '../sectionContext';
import { recordsOf } from '../types';
import { recordAction } from './actions';
import {
  fixReissue, isOpenExpected, openRequestsReissue, openRequestsText, pastedFinding, pastedHasFindings, pastedSnapshot, resultRequestReissue,
} from './drafts';
import { CopiedNote, Counts, Items, RecordLineView, SectionHead, TextArea, TextField, useCopy } from './ui';
import { statusWord } from '../msg';

const findingText = (f: GateFinding) => `${f.severity} ${f.title}: ${f.detail}`;

export default function ResultInboxSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const { state, store } = ctx;
  const { copied, copy } = useCopy();
  const [fallbackOpen, setFallbackOpen] = useState(false);
  const [workerId, setWorkerId] = useState('');
  const [files, setFiles] = useState('');
  const [pasted, setPasted] = useState('');
  const expected = ctx.models.expected;
  const parsed = ctx.models.parsed;
  const snapshots = recordsOf(state.values.review_snapshots) as unknown as Array<{ kind: string }>;
  const reviews = snapshots.filter((s) => s.kind === 'pasted_result_review').length;
  const reissues = recordsOf(state.values.reissue_events).length;
  const findings = recordsOf(state.values.review_findings).length;
  const open = expected.filter(isOpenExpected);
  // the records keep the English review, the card shows it in the interface language
  const checkCommands = state.verificationCommands?.check_commands;
  const review = useMemo(
    () => (pasted.trim() === '' ? null : pastedResultCheck(pasted, workerId, files, 'en', { checkCommands })),
    [pasted, workerId, files, checkCommands],
  );
  const shownReview = useMemo(
    () => (pasted.trim() === '' || ctx.lang === undefined || ctx.lang === 'en' ? review : pastedResultCheck(pasted, workerId, files, ctx.lang, { checkCommands })),
    [review, pasted, workerId, files, ctx.lang],
  );
  const busy = state.busy;
  // Each block reports beside its own buttons.
  const record = (line: 'inbox-expected' | 'inbox-paste', id: Parameters<typeof recordAction>[1], holes: Record<string, string>, draft: Record<string, unknown>, snapshotKind?: string) =>
    void store.submitRecord(recordAction(t, id, line, holes, snapshotKind), draft);
  const count = (s: string) => expected.filter((e) => e.status === s).length;

  return (
    <section className="mc-section" data-section="result-inbox" aria-label={t('mrec.inbox.title')}>
      <SectionHead
        title={t('mrec.inbox.title')}
        note={fill(t('mrec.inbox.line'), { parsed: parsed.results.length, unreadable: parsed.unreadable.length, reviews, reissues, findings })}
      />
      {expected.length > 0 && (
        <div className="mc-card" data-card="expected">
          <h4>{t('mrec.inbox.expected')}</h4>
          <Counts
            tiles={[
              [t('mrec.inbox.missing'), count('missing')],
              [t('mrec.inbox.blocked'), count('blocked')],
              [t('mrec.inbox.review'), count('needs-review')],
              [t('mrec.inbox.passed'), count('passed')],
            ]}
          />
          {open.length > 0 && (
            <div className="mc-buttons">
              <button type="button" onClick={() => copy(openRequestsText(open), fill(t('mrec.copied'), { what: t('mrec.inbox.requests') }))}>
                {t('mrec.inbox.copyOpen')}
              </button>
              <button type="button" disabled={busy} onClick={() => record('inbox-expected', 'reissue', { kind: 'open result requests' }, openRequestsReissue(open))}>
                {t('mrec.inbox.recordOpen')}
              </button>
            </div>
          )}
          <ul className="mc-list" data-list="expected-results">
            {expected.slice(0, 12).map((e) => (
              <li key={`${e.runId}:${e.packetId}`} data-expected={e.workerId} data-status={e.status}>
                <strong>{`${e.packetId} · ${draftText(e.title, ctx.lang ?? 'en')}`}</strong> <span className={`mc-chip tone-${statusTone(e.status)}`}>{statusWord(t, e.status)}</span>
                <div className="mc-mono">{e.resultDocPath}</div>
                <div className="muted">{expectedNextActionText(e, ctx.lang ?? 'en')}</div>
                <div className="mc-buttons">
                  <button type="button" onClick={() => copy(e.resultRequestPrompt, fill(t('mrec.copied'), { what: e.packetId }))}>{t('mrec.inbox.copyRequest')}</button>
                  <button type="button" disabled={busy} onClick={() => record('inbox-expected', 'reissue', { kind: 'result request' }, resultRequestReissue(e))}>{t('mrec.inbox.recordReissue')}</button>
                </div>
              </li>
            ))}
          </ul>
          <RecordLineView ctx={ctx} line="inbox-expected" />
        </div>
      )}
      <div className="mc-card" data-card="reader">
        <h4>{t('mrec.inbox.reader')}</h4>
        <div className="mc-buttons">
          <button type="button" disabled={busy} onClick={() => void store.loadSnapshot({ includeScan: true })}>
            {busy ? t('mrec.inbox.reading') : t('mrec.inbox.read')}
          </button>
          <button type="button" aria-expanded={fallbackOpen} onClick={() => setFallbackOpen((o) => !o)}>
            {fallbackOpen ? t('mrec.inbox.hideFallback') : t('mrec.inbox.fallback')}
          </button>
          <span className="mc-chip">{fill(t('mrec.inbox.autoRead'), { n: parsed.results.length })}</span>
          <span className="mc-chip">{fill(t('mrec.inbox.unreadable'), { n: parsed.unreadable.length })}</span>
          <span className="mc-chip">{`${t('mrec.inbox.fallbackChip')}${fallbackOpen ? t('mrec.inbox.open') : t('mrec.inbox.closed')}`}</span>
          <CopiedNote copied={copied} />
        </div>
      </div>
      {(fallbackOpen || pasted !== '') && (
        <div className="mc-card" data-card="paste-fallback">
          <h4>{t('mrec.inbox.pasteTitle')}</h4>
          <TextField name="paste-worker" label={t('mrec.inbox.workerId')} placeholder={t('mrec.inbox.workerIdHint')} value={workerId} onChange={setWorkerId} />
          <TextArea name="paste-files" label={t('mrec.inbox.scannerFiles')} value={files} rows={2} onChange={setFiles} />
          <TextArea name="paste-text" label={t('mrec.inbox.pasted')} value={pasted} rows={6} onChange={setPasted} />
          {review && shownReview && (
            <PastedReviewCard
              review={shownReview}
              busy={busy}
              onCopyFix={() => copy(review.fixPrompt ?? '', fill(t('mrec.copied'), { what: t('mrec.inbox.fixPacket') }))}
              onSnapshot={() => record('inbox-paste', 'snapshot', { kind: 'pasted result review' }, pastedSnapshot(review), 'pasted_result_review')}
              onFinding={() => record('inbox-paste', 'finding', { source: 'pasted result review' }, pastedFinding(review))}
              onFix={() => record('inbox-paste', 'reissue', { kind: 'fix packet' }, fixReissue(review))}
            />
          )}
          <RecordLineView ctx={ctx} line="inbox-paste" />
        </div>
      )}
      {parsed.results.length === 0 && parsed.unreadable.length === 0 ? (
        <div className="mc-empty">
          <strong>{t('mrec.inbox.noCards')}</strong>
        </div>
      ) : (
        <div className="mc-worker-cards">
          {parsed.results.map((r) => (
            <ResultCardView key={r.worktree.path} result={r} />
          ))}
          {parsed.unreadable.map((u) => (
            <article key={u.worktree.path} className="mc-worker" data-unreadable={u.worktree.id}>
              <strong>{u.worktree.id.toUpperCase()}</strong>
              <span className="mc-mono">{u.path ?? t('mrec.inbox.noPath')}</span>
              <span className="tone-red">{u.reason}</span>
            </article>
          ))}
        </div>
      )}
    </section>
  );
}

function PastedReviewCard({ review, busy, onCopyFix, onSnapshot, onFinding, onFix }: {
  review: PastedReview;
  busy: boolean;
  onCopyFix(): void;
  onSnapshot(): void;
  onFinding(): void;
  onFix(): void;
}) {
  const { t } = useText();
  const evidence = review.evidence.map((e) => `${statusWord(t, e.status)} ${e.command}${e.exitCode !== null ? ` (${fill(t('mdraft.paste.exit'), { code: e.exitCode })})` : ''}`);
  return (
    <div className="mc-card" data-card="pasted-review">
      <div>
        <strong>{review.workerId}</strong> <span className={`mc-chip tone-${statusTone(review.status)}`} data-testid="pasted-status">{statusWord(t, review.status)}</span>
      </div>
      <p>{review.report.summary}</p>
      {review.parseError && <p className="tone-red">{review.parseError}</p>}
      <Items name="control-findings" title={t('mrec.inbox.controlFindings')} items={review.controlFindings.map(findingText)} />
      <Items name="verification-evidence" title={t('mrec.inbox.evidence')} items={evidence} />
      <Items name="completion-blockers" title={t('mrec.inbox.blockers')} items={review.report.blockers.map(findingText)} />
      <Items name="review-items" title={t('mrec.inbox.reviewItems')} items={review.report.reviewItems.map(findingText)} />
      <Items name="next-actions" title={t('mrec.inbox.nextActions')} items={review.nextActions} />
      <div className="mc-buttons">
        {review.fixPrompt && <button type="button" onClick={onCopyFix}>{t('mrec.inbox.copyFix')}</button>}
        <button type="button" disabled={busy} onClick={onSnapshot}>{t('mrec.inbox.saveSnapshot')}</button>
        {pastedHasFindings(review) && <button type="button" disabled={busy} onClick={onFinding}>{t('mrec.inbox.recordFinding')}</button>}
        {review.fixPrompt && <button type="button" disabled={busy} onClick={onFix}>{t('mrec.inbox.recordFix')}</button>}
      </div>
    </div>
  );
}

function ResultCardView({ result }: { result: ParsedResult }) {
  const { t } = useText();
  const { card, gate } = result;
  const tests = `${card.evidence.passed}/${card.evidence.failed}/${card.evidence.unknown}`;
  return (
    <article className="mc-worker" data-result={result.worktree.id}>
      <header>
        <strong>{card.taskId}</strong>
        <span>{card.title}</span>
        <span className={`mc-chip tone-${statusTone(gate.status)}`} data-testid="result-gate">{statusWord(t, gate.status)}</span>
      </header>
      <span className="muted">
        {fill(t('mrec.inbox.cardLine'), {
          commit: card.commit.hash ? card.commit.hash.slice(0, 7) : statusWord(t, card.commit.status),
          files: card.changedFiles.length,
          tests,
          gaps: card.gaps.length,
          blocks: gate.blockers.length,
          risk: statusWord(t, card.risk.level),
        })}
      </span>
      <Items name="files" title={t('mrec.inbox.files')} items={card.changedFiles} />
      <Items name="gaps" title={t('mrec.inbox.gaps')} items={card.gaps} />
      <Items name="evidence" title={t('mrec.inbox.evidence')} items={result.evidence.map((e) => `${statusWord(t, e.status)} ${e.command}`)} />
      <Items name="blockers" title={t('mrec.inbox.blockers')} items={gate.blockers.map(findingText)} />
      <Items name="review" title={t('mrec.inbox.reviewItems')} items={gate.reviewItems.map(findingText)} />
    </article>
  );
}
