// The Debug view's sections: Worker Triage with the registry and scanner-only cards, the
// Collision Heatmap, the Worker Status Board and the scanner's warnings. The registry card is
// shared with Read Results (WorkerCards.tsx); agent-written text is shown as text.
import { useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { statusWord } from './msg';
import { fill } from './fill';
import { TRIAGE_GROUPS, changesText, collisionTone, parallelWorkers, resultDocState, worktreeState, type TriageEntry } from './panelModel';
import type { MissionSectionContext } from './sectionContext';
import { Tile } from './Tile';
import type { WorkerWorktreeStatus } from './types';
import { RegistryWorkerCard } from './WorkerCards';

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
