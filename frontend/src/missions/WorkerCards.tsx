// The registry worker card (status, result flag, captain note, Mark Ready) shared by Debug's
// Worker Triage and the Read Results view, and the Read Results list of the workers whose result
// document was read. A card changes a worker only through the registry update command; text an
// agent wrote is shown as text.
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { gateForWorker, mergedWorkerIds, registryCardState, statusTone, viewParsesResults, type TriageEntry } from './panelModel';
import { statusWord } from './msg';
import type { MissionSectionContext } from './sectionContext';
import { Tile } from './Tile';

export function RegistryWorkerCard({ ctx, entry }: { ctx: MissionSectionContext; entry: TriageEntry }) {
  const { t, lang } = useText();
  const paired = entry.registry!;
  const worker = paired.worker;
  const parsedHere = viewParsesResults(ctx.view);
  const gate = gateForWorker(worker.id, ctx.models.parsed.results);
  const card = registryCardState(paired, gate, ctx.state.busy, { parsedHere, lang });
  const [note, setNote] = useState(worker.captain_note ?? '');
  const update = (u: Parameters<typeof ctx.store.updateWorker>[1]) => void ctx.store.updateWorker(worker.id, u);
  const merged = mergedWorkerIds(ctx.state.values.merge_receipts).has(worker.id.toLowerCase());
  return (
    <article className="mc-worker" data-worker={worker.id} aria-label={worker.id.toUpperCase()}>
      <header>
        <strong>{worker.id.toUpperCase()}</strong>
        <span className="mc-mono">{worker.branch ?? t('mission.branchUnknown')}</span>
        <span className={`mc-chip tone-${statusTone(worker.status)}`} data-testid="worker-status" data-status={worker.status}>{statusWord(t, worker.status)}</span>
      </header>
      <div className="mc-tiles small">
        <Tile label={t('mission.cardScan')} value={card.scan === 'seen' ? t('mission.seen') : t('mission.missing')} />
        <Tile label={t('mission.cardHead')} value={card.head === 'unknown' ? t('mission.unknown') : card.head} />
        <Tile label={t('mission.cardResult')} value={card.result === 'received' ? t('mission.received') : t('mission.open')} />
        <Tile label={t('mission.cardGate')} value={card.gate === 'not-read' ? t('mview.card.notRead') : card.gate} tone={statusTone(card.gate)} />
        <Tile label={t('mission.cardBlocks')} value={card.gate === 'not-read' ? '–' : card.blocks} />
      </div>
      <div className="muted mc-mono">{worker.path ?? paired.worktree?.path ?? t('mission.pathUnknown')}</div>
      <div>{`${t('mission.whyShown')}${entry.reason}`}</div>
      {(worker.result_doc_path ?? paired.worktree?.result_doc.path) && (
        <div className="muted mc-mono">{worker.result_doc_path ?? paired.worktree?.result_doc.path}</div>
      )}
      {paired.worktree?.result_doc.markdown && (
        <details className="mc-doc-details">
          <summary>{t('mission.resultDocText')}</summary>
          <pre className="mc-doc" data-testid="result-doc-text">{paired.worktree.result_doc.markdown.slice(0, 8000)}</pre>
        </details>
      )}
      {card.readyBlocked !== null && (
        <div className="mc-ready-blocked" data-testid="ready-blocked">
          {`${t('mission.readyBlocked')}${card.readyBlocked}`}
          {!parsedHere && (
            <>
              {' '}
              <button type="button" onClick={() => ctx.setView('results')}>{t('mission.openResults')}</button>
            </>
          )}
        </div>
      )}
      {gate && gate.blockers.length > 0 && (
        <ul className="mc-list small">
          {gate.blockers.slice(0, 6).map((b) => (
            <li key={`${b.kind}:${b.title}:${b.evidence.join('|')}`}>
              {`${b.severity} ${b.title}`}
              {b.evidence.length > 0 && <pre className="mc-evidence">{b.evidence.join('\n')}</pre>}
            </li>
          ))}
        </ul>
      )}
      <label className="mc-note">
        <span>{t('mission.captainNote')}</span>
        <textarea value={note} onChange={(e) => setNote(e.target.value)} rows={2} />
      </label>
      <div className="mc-buttons">
        <button type="button" disabled={ctx.state.busy} onClick={() => update({ captain_note: note })}>{t('mission.saveNote')}</button>
        <button type="button" disabled={!card.canMarkReceived} onClick={() => update({ result_doc_received: true })}>{t('mission.markReceived')}</button>
        <button type="button" disabled={!card.canMoveToReviewing} onClick={() => update({ status: 'reviewing' })}>{t('mission.moveReviewing')}</button>
        <button type="button" disabled={!card.canMarkReady} title={card.markReadyTitle} onClick={() => update({ status: 'ready' })}>{t('mission.markReady')}</button>
        {worker.status !== 'merged' && (
          <button type="button" disabled={!card.canBlock} onClick={() => update({ status: 'blocked' })}>{t('mission.blockWorker')}</button>
        )}
        {worker.status !== 'merged' && merged && (
          // The guarded merge leaves the registry as it was and the panel's follow-up update may
          // have failed; this closes the worker so its worktree becomes a cleanup candidate.
          <button type="button" disabled={ctx.state.busy} onClick={() => update({ status: 'merged' })}>{t('mrec.markMerged')}</button>
        )}
      </div>
    </article>
  );
}

/**
 * Read Results: the registry workers whose result document this view read, each on its card, so
 * a passing worker is marked ready where its report is read. Results of workers the registry
 * does not hold yet are counted, with the scan that registers them.
 */
export function ResultWorkersSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const results = ctx.models.parsed.results;
  const groups = ctx.models.triage.groups;
  const entries = [...groups.active_now, ...groups.needs_review, ...groups.ready_to_integrate, ...groups.recently_integrated, ...groups.archived]
    .filter((e) => e.registry !== null && gateForWorker(e.id, results) !== null)
    .sort((a, b) => a.id.localeCompare(b.id));
  const registered = new Set(ctx.models.registryWorkers.map((w) => w.id.toLowerCase()));
  const unregistered = results.filter((r) => !registered.has(r.worktree.id.toLowerCase())).length;
  return (
    <section className="mc-section" data-section="result-workers" aria-label={t('mission.resultWorkers')}>
      <div className="mc-section-head">
        <h3>
          {t('mission.resultWorkers')} <span className="muted">{entries.length}</span>
        </h3>
      </div>
      <p className="muted">{t('mission.resultWorkersNote')}</p>
      {unregistered > 0 && (
        <p data-testid="unregistered-results">
          {`${t('mission.resultWorkersUnregisteredPrefix')}${unregistered}${t('mission.resultWorkersUnregisteredSuffix')}`}{' '}
          <button type="button" disabled={ctx.state.busy} onClick={() => void ctx.store.refreshFromScan()}>{t('mission.refreshFromScan')}</button>
        </p>
      )}
      {entries.length === 0 ? (
        <p className="muted">{t('mission.resultWorkersEmpty')}</p>
      ) : (
        <div className="mc-worker-cards">
          {entries.map((entry) => (
            <RegistryWorkerCard key={entry.id} ctx={ctx} entry={entry} />
          ))}
        </div>
      )}
    </section>
  );
}
