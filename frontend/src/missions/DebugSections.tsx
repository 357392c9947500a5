// The Debug view's sections: Worker Triage with the registry and scanner-only cards, the
// Collision Heatmap, the Worker Status Board and the scanner's warnings. Registry cards change a
// worker only through the registry update command; agent-written text is shown as text.
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { statusWord } from './msg';
import { fill } from './fill';
import {
  TRIAGE_GROUPS, changesText, collisionTone, gateForWorker, parallelWorkers, registryCardState, resultDocState, statusTone,
  worktreeState, type TriageEntry,
} from './panelModel';
import type { MissionSectionContext } from './sectionContext';
import { Tile } from './Tile';
import { recordsOf, type WorkerWorktreeStatus } from './types';
import { mergedWorkerOf } from './records/drafts';
import type { PartValues } from './panelStore';

/** Workers a "merged" receipt names. */
function mergedWorkerIds(file: PartValues['merge_receipts']): Set<string> {
  const ids = new Set<string>();
  for (const r of recordsOf(file) as unknown as Array<{ status: string; payload: unknown }>) {
    const id = mergedWorkerOf(r);
    if (id) ids.add(id);
  }
  return ids;
}

export function WorkerTriageSection({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const triage = ctx.models.triage;
  const registryPath = ctx.state.values.registry?.registry_path ?? '.veskel/mission-control/registry.json';
  const empty = TRIAGE_GROUPS.every((g) => triage.groups[g.id].length === 0);
  return (
    <section className="mc-section" aria-label={t('mission.workerTriage')} data-testid="mission-triage">
      <div className="mc-section-head">
        <h3>
          {t('mission.workerTriage')} <span className="muted mc-mono">{registryPath}</span>
        </h3>
        <button type="button" disabled={ctx.state.busy} onClick={() => void ctx.store.refreshFromScan()}>
          {t('mission.refreshFromScan')}
        </button>
      </div>
      <p>{triage.headline}</p>
      <div className="mc-tiles">
        <Tile label={t('mission.tileNeedAction')} value={triage.actionCount} />
        <Tile label={t('mission.tileActive')} value={triage.groups.active_now.length} />
        <Tile label={t('mission.tileReview')} value={triage.groups.needs_review.length} />
        <Tile label={t('mission.tileReady')} value={triage.groups.ready_to_integrate.length} />
        <Tile label={t('mission.tileHistory')} value={triage.groups.archived.length + triage.groups.recently_integrated.length} />
        <Tile label={t('mission.tileScannerSeen')} value={triage.scannerSeen} />
        <Tile label={t('mission.tileScannerOnly')} value={triage.scannerOnly} />
      </div>
      {empty ? (
        <div className="mc-empty">
          <strong>{t('mission.noTracked')}</strong>
          <span className="muted">{t('mission.noTrackedText')}</span>
        </div>
      ) : (
        TRIAGE_GROUPS.map((group) => <TriageGroup key={group.id} ctx={ctx} group={group} entries={triage.groups[group.id]} />)
      )}
    </section>
  );
}

function TriageGroup({ ctx, group, entries }: { ctx: MissionSectionContext; group: (typeof TRIAGE_GROUPS)[number]; entries: TriageEntry[] }) {
  const { t } = useText();
  const [expanded, setExpanded] = useState(false);
  const everything = ctx.view === 'all';
  const shown = everything || expanded ? entries : entries.slice(0, group.limit);
  const hidden = entries.length - group.limit;
  return (
    <details className="mc-group" open={group.open} data-group={group.id}>
      <summary>
        {`${t(`mission.group.${group.id}`)} · ${entries.length}`} <span className="muted">{t(`mission.group.${group.id}.text`)}</span>
      </summary>
      {entries.length === 0 ? (
        <p className="muted">{t('mission.emptyGroup')}</p>
      ) : (
        <div className="mc-worker-cards">
          {shown.map((entry) =>
            entry.registry ? <RegistryWorkerCard key={`r:${entry.id}`} ctx={ctx} entry={entry} /> : <ScannerOnlyCard key={`s:${entry.id}`} entry={entry} />,
          )}
        </div>
      )}
      {!everything && hidden > 0 && (
        <button type="button" onClick={() => setExpanded((e) => !e)}>
          {expanded ? t('mission.showLess') : fill(t('mission.showMore'), { n: hidden })}
        </button>
      )}
    </details>
  );
}

function RegistryWorkerCard({ ctx, entry }: { ctx: MissionSectionContext; entry: TriageEntry }) {
  const { t } = useText();
  const paired = entry.registry!;
  const worker = paired.worker;
  const gate = gateForWorker(worker.id, ctx.models.parsed.results);
  const card = registryCardState(paired, gate, ctx.state.busy);
  const [note, setNote] = useState(worker.captain_note ?? '');
  const update = (u: Parameters<typeof ctx.store.updateWorker>[1]) => void ctx.store.updateWorker(worker.id, u);
  const mergedIds = mergedWorkerIds(ctx.state.values.merge_receipts);
  return (
    <article className="mc-worker" data-worker={worker.id} aria-label={worker.id.toUpperCase()}>
      <header>
        <strong>{worker.id.toUpperCase()}</strong>
        <span className="mc-mono">{worker.branch ?? t('mission.branchUnknown')}</span>
        <span className={`mc-chip tone-${statusTone(worker.status)}`} data-testid="worker-status">{worker.status}</span>
      </header>
      <div className="mc-tiles small">
        <Tile label={t('mission.cardScan')} value={card.scan === 'seen' ? t('mission.seen') : t('mission.missing')} />
        <Tile label={t('mission.cardHead')} value={card.head === 'unknown' ? t('mission.unknown') : card.head} />
        <Tile label={t('mission.cardResult')} value={card.result === 'received' ? t('mission.received') : t('mission.open')} />
        <Tile label={t('mission.cardGate')} value={card.gate} tone={statusTone(card.gate)} />
        <Tile label={t('mission.cardBlocks')} value={card.blocks} />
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
        <div className="mc-ready-blocked" data-testid="ready-blocked">{`${t('mission.readyBlocked')}${card.readyBlocked}`}</div>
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
        {worker.status !== 'merged' && mergedIds.has(worker.id) && (
          // The guarded merge leaves the registry as it was; this closes the worker so its
          // worktree becomes a cleanup candidate.
          <button type="button" disabled={ctx.state.busy} onClick={() => update({ status: 'merged' })}>{t('mrec.markMerged')}</button>
        )}
      </div>
    </article>
  );
}

function ScannerOnlyCard({ entry }: { entry: TriageEntry }) {
  const { t, lang } = useText();
  const worktree = entry.worktree as WorkerWorktreeStatus;
  return (
    <article className="mc-worker scanner-only" data-worker={entry.id} aria-label={entry.id.toUpperCase()}>
      <header>
        <strong>{entry.id.toUpperCase()}</strong>
        <span className="mc-chip">{t('mission.notTracked')}</span>
      </header>
      <div className="mc-mono">{`${worktree.branch ?? t('mission.detached')} · ${changesText(worktree, false, lang)}`}</div>
      <div>{entry.reason}</div>
    </article>
  );
}

// The text of a key, else the back end's own words.
function known(t: (key: string) => string, key: string, otherwise: string): string {
  const text = t(key);
  return text === key ? otherwise : text;
}

export function CollisionHeatmap({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const collisions = ctx.state.values.scan?.collisions ?? [];
  if (collisions.length === 0) return <p className="muted mc-section">{t('mission.noCollisions')}</p>;
  return (
    <section className="mc-section" aria-label={t('mission.collisionHeatmap')} data-testid="mission-collisions">
      <h3>
        {t('mission.collisionHeatmap')} <span className="muted">{fill(t('mission.risks'), { n: collisions.length })}</span>
      </h3>
      <ul className="mc-list">
        {collisions.map((c) => (
          <li key={c.path} className={`collision tone-${collisionTone(c.risk)}`} data-risk={collisionTone(c.risk)}>
            <span className="mc-mono" translate="no">{c.path}</span>
            <div>
              {known(t, `mview.risk.${c.risk}`, c.risk.toUpperCase())} · <span translate="no">{c.workers.join(', ')}</span> ·{' '}
              {known(t, `mview.collision.${c.risk}`, c.reason)}
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function WorkerStatusBoard({ ctx }: { ctx: MissionSectionContext }) {
  const { t, lang } = useText();
  const scan = ctx.state.values.scan;
  const worktrees = scan?.worktrees ?? [];
  const workers = parallelWorkers(scan);
  return (
    <details className="mc-section" open={worktrees.length <= 8} data-testid="mission-status-board">
      <summary>{fill(t('mission.statusBoard'), { worktrees: worktrees.length, workers: workers.length })}</summary>
      <p className="muted">{t('mission.statusBoardNote')}</p>
      {worktrees.length === 0 ? (
        <p className="muted">{t('mission.noWorktrees')}</p>
      ) : (
        <table className="mc-table">
          <thead>
            <tr>
              <th>{t('mission.colWorker')}</th>
              <th>{t('mission.colBranch')}</th>
              <th>{t('mission.colHead')}</th>
              <th>{t('mission.colState')}</th>
              <th>{t('mission.colChanges')}</th>
              <th>{t('mission.colResultDoc')}</th>
            </tr>
          </thead>
          <tbody>
            {worktrees.map((w) => (
              <tr key={w.path}>
                <td>
                  <strong>{w.id}</strong>
                  <div className="muted mc-mono">{w.path}</div>
                </td>
                <td className="mc-mono">{w.branch ?? t('mission.detached')}</td>
                <td className="mc-mono">{w.head ? w.head.slice(0, 7) : ''}</td>
                <td>{statusWord(t, worktreeState(w))}</td>
                <td>{changesText(w, true, lang)}</td>
                <td>
                  {statusWord(t, resultDocState(w))}
                  {w.result_doc.read_error && <div className="tone-red">{w.result_doc.read_error}</div>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </details>
  );
}

export function ScannerWarnings({ ctx }: { ctx: MissionSectionContext }) {
  const { t } = useText();
  const warnings = ctx.state.values.scan?.warnings ?? [];
  if (warnings.length === 0) return null;
  return (
    <section className="mc-section" aria-label={t('mission.scannerWarnings')}>
      <h3>{t('mission.scannerWarnings')}</h3>
      <ul className="mc-list">
        {warnings.slice(0, 6).map((w, i) => (
          // the scanner's warnings carry git's own messages
          <li key={i} translate="no">
            {w}
          </li>
        ))}
      </ul>
    </section>
  );
}
