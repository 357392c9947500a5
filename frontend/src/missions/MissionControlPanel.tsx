// The parallel-missions panel: header, live-update and error lines, counters, the view bar and
// the Run Flow rail; the sections of the chosen view load lazily. All state lives in one store
// whose timers and event subscription end when the panel closes.
import { lazy, Suspense, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc';
import { BackendError } from '../i18n/BackendError';
import { useText } from '../i18n/TextProvider';
import { fill } from './fill';
import { statusWord } from './msg';
import {
  ADVANCED_VIEWS, VIEW_IDS, liveUpdateLine, missionDone, parallelWorkers, repoToGrant, runFlow, type ViewId,
} from './panelModel';
import { MissionPanelStore, type ErrorLine, type PanelDeps, type PartValues } from './panelStore';
import type { MissionSectionContext } from './sectionContext';
import { Tile } from './Tile';
import { usePanelModels } from './usePanelModels';
import './missions.css';

const ViewSections = lazy(() => import('./ViewSections'));

export interface MissionControlPanelProps {
  startupId?: string | null;
  repoRoot?: string | null;
  initialView?: ViewId;
  initial?: Partial<PartValues>;
  /** Stand-ins of the command and event roads, for tests. */
  deps?: Partial<PanelDeps>;
}

const ERROR_LEADS: Partial<Record<ErrorLine, string>> = {
  scan: 'mission.errScan',
  registry: 'mission.errRegistry',
  verification_runs: 'mission.errVerificationRuns',
  cleanup_write: 'mission.errCleanup',
  state_doctor: 'mission.errDoctor',
};

const ERROR_ORDER: ErrorLine[] = [
  'scan', 'registry', 'verification_runs', 'cleanup_write', 'state_doctor', 'completion_runs', 'review_snapshots', 'merge_decisions',
  'merge_receipts', 'worktree_cleanup_receipts', 'reissue_events', 'review_findings', 'external_approvals', 'execution_receipts',
  'learning_events', 'human_acceptances',
];

/** The user-timing mark a bench reads: the first snapshot the panel has rendered. */
export const PANEL_READY_MARK = 'mission-panel-ready';

function defaultDeps(): PanelDeps {
  return {
    invoke: ipcInvoke,
    listen: ipcListen,
    isVisible: () => typeof document === 'undefined' || document.visibilityState !== 'hidden',
  };
}

export function MissionControlPanel({ startupId = null, repoRoot = null, initialView = 'overview', initial, deps }: MissionControlPanelProps) {
  const { t, lang } = useText();
  const [store] = useState(() => new MissionPanelStore({ ...defaultDeps(), ...deps }, repoRoot ?? null, initial));
  const state = useSyncExternalStore(store.subscribe, store.getState, store.getState);
  const [view, setViewState] = useState<ViewId>(initialView);
  const [advancedOpen, setAdvancedOpen] = useState(ADVANCED_VIEWS.has(initialView));

  useEffect(() => {
    store.open(initialView);
    return () => store.close();
  }, [store]); // eslint-disable-line react-hooks/exhaustive-deps

  const setView = (next: ViewId) => {
    setViewState(next);
    store.setView(next);
  };

  const models = usePanelModels(state, view);
  const scan = state.values.scan;
  const done = useMemo(() => missionDone(models.runs, models.mergedIds), [models.runs, models.mergedIds]);
  const ctx: MissionSectionContext = { view, state, store, models, setView, startupId, repoRoot, lang, done };
  const workers = parallelWorkers(scan);
  const readable = models.parsed.results.length;
  const rail = runFlow(models.counts, readable, done !== null);
  const railView: ViewId | null = rail.step === 'done' ? null : rail.step;

  const marked = useRef(false);
  useEffect(() => {
    if (!state.snapshotApplied || marked.current) return;
    marked.current = true;
    try {
      performance.mark(PANEL_READY_MARK);
    } catch {
      // no user timing: nothing to measure
    }
  }, [state.snapshotApplied]);
  const live = liveUpdateLine(state.liveEvent, (ms) => new Date(ms).toLocaleTimeString(), t('mission.liveUpdate'), t('mission.liveDefault'));
  const showAdvanced = advancedOpen || ADVANCED_VIEWS.has(view);
  const triage = models.triage;
  const doctorReport = state.values.state_doctor;
  const doctorStatus = doctorReport ? statusWord(t, doctorReport.status) : t('mission.unknown');
  const counters = { dirty: workers.filter((w) => w.dirty).length, collisions: scan?.collisions.length ?? 0 };

  const errorLines = ERROR_ORDER.flatMap((line) => {
    const error = state.errors[line];
    if (!error) return [];
    const lead = ERROR_LEADS[line]
      ? t(ERROR_LEADS[line] as string)
      : `${t('mission.errRecordPrefix')}${line.replace(/_/g, ' ')}${t('mission.errRecordSuffix')}`;
    return [{ line, lead, error }];
  });

  const railLabel = (name: string) => t(`mission.rail${name}`);
  // the current step by its button's name, in the interface's language
  const stepName = rail.buttons.find((b) => b.view === rail.step)?.name;

  return (
    <div className="mc-panel" data-testid="mission-panel">
      <header className="mc-head">
        <div className="mc-head-text">
          <h2>{t('mission.title')}</h2>
          <p className="muted">
            {t('mission.intro')}
            {[t('mission.limitManual'), t('mission.limitReview'), t('mission.limitNoExec')].join(' · ')}
          </p>
        </div>
        <div className="mc-head-buttons">
          <button type="button" disabled={state.busy} title={t('mission.scanWorktreesTitle')} onClick={() => void store.refreshFromScan()}>
            {t('mission.scanWorktrees')}
          </button>
          <button type="button" disabled={state.busy} title={t('mission.reloadStateTitle')} onClick={() => void store.loadSnapshot({ includeScan: false })}>
            {state.busy ? t('mission.reloading') : t('mission.reloadState')}
          </button>
        </div>
      </header>
      {live && <p className="mc-live" data-testid="mission-live">{live}</p>}
      {errorLines.map((e) => {
        const top = startupId ? repoToGrant(e.error) : null;
        return (
          <p key={e.line} className="mc-error" role="alert" data-error={e.line}>
            {`${e.lead} `}
            <BackendError message={e.error} />
            {top !== null && (
              <>
                {' '}
                <button
                  type="button"
                  onClick={() => window.dispatchEvent(new CustomEvent('veskel:request-grant', { detail: { startupId, path: top } }))}
                >
                  {fill(t('mission.grantRepo'), { path: top })}
                </button>
              </>
            )}
          </p>
        );
      })}
      {!scan && state.scanLoading && (
        <div className="mc-empty">
          <strong>{t('mission.scannerLoading')}</strong>
          <span className="muted">{t('mission.scannerLoadingText')}</span>
        </div>
      )}
      {scan && (
        <div className="mc-counters" data-testid="mission-counters">
          <div className="mc-tiles">
            <Tile label={t('mission.tileNeedAction')} value={triage.actionCount} />
            <Tile label={t('mission.tileActiveNow')} value={triage.groups.active_now.length} />
            <Tile label={t('mission.tileNeedsReview')} value={triage.groups.needs_review.length} />
            <Tile label={t('mission.tileReady')} value={triage.groups.ready_to_integrate.length} />
            <Tile label={t('mission.tileResultDocs')} value={`${workers.filter((w) => w.result_doc.present).length}/${workers.length}`} />
            <Tile label={t('mission.tileStateDoctor')} value={doctorStatus} />
          </div>
          <details className="mc-advanced-counters">
            <summary>{t('mission.advancedCounters')}</summary>
            <div className="mc-tiles">
              <Tile label={t('mission.tileArchived')} value={triage.groups.archived.length} />
              <Tile label={t('mission.tileDirty')} value={counters.dirty} />
              <Tile label={t('mission.tileRawRegistry')} value={models.registryWorkers.length} />
              <Tile label={t('mission.tileSnapshots')} value={models.counts.reviewSnapshots} />
              <Tile label={t('mission.tileDecisions')} value={models.counts.mergeDecisions} />
              <Tile label={t('mission.tileReceipts')} value={models.counts.mergeReceipts} />
              <Tile label={t('mission.tileCleanup')} value={models.counts.cleanupReceipts} />
              <Tile label={t('mission.tileRunner')} value={models.counts.verificationRuns} />
              <Tile label={t('mission.tileReissues')} value={models.counts.reissues} />
              <Tile label={t('mission.tileFindings')} value={models.counts.findings} />
              <Tile label={t('mission.tileApprovals')} value={models.counts.approvals} />
              <Tile label={t('mission.tileExecutions')} value={models.counts.executions} />
              <Tile label={t('mission.tileLearnings')} value={models.counts.learnings} />
              <Tile label={t('mission.tileAcceptance')} value={models.counts.acceptances} />
              <Tile label={t('mission.tileScannerOnly')} value={triage.scannerOnly} />
              <Tile label={t('mission.tileReadable')} value={readable} />
              <Tile label={t('mission.tileCollisions')} value={counters.collisions} />
            </div>
          </details>
        </div>
      )}
      <nav className="mc-views" aria-label={t('mission.viewsLabel')}>
        {VIEW_IDS.filter((id) => showAdvanced || !ADVANCED_VIEWS.has(id)).map((id) => (
          <button
            key={id}
            type="button"
            data-view={id}
            className={view === id ? 'active' : undefined}
            aria-pressed={view === id}
            title={t(`mission.view.${id}.title`)}
            onClick={() => setView(id)}
          >
            {t(`mission.view.${id}`)}
          </button>
        ))}
        <button type="button" className="mc-advanced-toggle" title={t('mission.advancedViewsTitle')} aria-expanded={showAdvanced} onClick={() => setAdvancedOpen((o) => !o)}>
          {t('mission.advancedViews')}
          {showAdvanced ? '▴' : '▾'}
        </button>
      </nav>
      <p className="muted mc-view-note">{t('mission.viewNote')}</p>
      <section className="mc-rail" aria-label={t('mission.railHeading')}>
        <h3>{t('mission.railHeading')}</h3>
        <p className="muted">
          {t('mission.railCurrentPrefix')}
          <span data-testid="rail-step">{rail.step === 'done' ? t('mission.railDone') : stepName ? railLabel(stepName) : rail.step}</span>
          {t('mission.railCurrentSuffix')}
        </p>
        <div className="mc-rail-buttons">
          {rail.buttons.map((b) => (
            <button key={b.name} type="button" className={b.done ? 'done' : rail.step === b.view ? 'current' : undefined} onClick={() => setView(b.view)}>
              <strong>{`${b.done ? '✓ ' : rail.step === b.view ? '→ ' : ''}${railLabel(b.name)}`}</strong>
              <span className="muted">{fill(t(b.detailKey), b.values)}</span>
            </button>
          ))}
          {railView !== null && view !== railView && (
            <button type="button" onClick={() => setView(railView)}>
              {t('mission.goToCurrent')}
            </button>
          )}
        </div>
      </section>
      <Suspense
        fallback={
          <div className="mc-empty">
            <strong>{t('mission.sectionLoading')}</strong>
            <span className="muted">{t('mission.sectionLoadingText')}</span>
          </div>
        }
      >
        <ViewSections ctx={ctx} />
      </Suspense>
    </div>
  );
}

export default MissionControlPanel;
