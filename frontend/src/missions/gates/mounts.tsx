// The verification, cleanup and merge-gate sections wired to the panel's store: each reads the
// store's state and acts through it, so the panel mounts one element per section.

import { useMemo, useState, useSyncExternalStore } from 'react';
import { cleanupPlan } from '../cleanup/cleanupPlan';
import { WorktreeCleanup } from '../cleanup/WorktreeCleanup';
import { expectedResults, type ExpectedResult } from '../dispatch';
import { parallelWorkers } from '../panelModel';
import type { MissionPanelStore, PanelState } from '../panelStore';
import { parseScanResults, type ParsedResults } from '../parsedResults';
import { latest, type VerificationRunsFile, type WorktreeCleanupReceiptsFile } from '../records';
import { recordsOf } from '../types';
import { checklistResult } from '../verification/checklist';
import { VerificationChecklist } from '../verification/VerificationChecklist';
import { CompletionGateSection, EvidenceBundleSection, FinalGateSection, MergeQueueSection } from './GateSections';
import { gateModels } from './model';

export interface SectionMountProps {
  store: MissionPanelStore;
  repoRoot: string | null;
  // The panel's own parsed results and expected results, when it has them; else made here.
  parsed?: ParsedResults;
  expected?: readonly ExpectedResult[];
}

function usePanelState(store: MissionPanelStore): PanelState {
  return useSyncExternalStore(store.subscribe, store.getState);
}

// Of the file the store holds and the one a command of this section answered, the newer: the
// answer replaces the file at once, and the next snapshot (after the change event) takes over.
function newer<F extends { updated_at_ms: number }>(held: F | null | undefined, answered: F | null): F | null {
  if (!answered) return held ?? null;
  if (!held) return answered;
  return answered.updated_at_ms > held.updated_at_ms ? answered : held;
}

function useDerived(state: PanelState, parsed?: ParsedResults, expected?: readonly ExpectedResult[]) {
  const scan = state.values.scan;
  const registry = state.values.registry;
  const runs = state.values.completion_runs;
  const ownParsed = useMemo(() => parsed ?? parseScanResults(scan, parallelWorkers(scan)), [parsed, scan]);
  const ownExpected = useMemo(
    () =>
      expected ??
      expectedResults({
        runs: recordsOf(runs),
        repoRoot: state.resolvedRoot ?? scan?.repo_root ?? '',
        results: ownParsed.results,
        registryWorkers: registry?.workers ?? [],
      }),
    [expected, runs, state.resolvedRoot, scan, ownParsed, registry],
  );
  return { parsed: ownParsed, expected: ownExpected };
}

export function VerificationChecklistMount({ store, repoRoot, parsed }: SectionMountProps) {
  const state = usePanelState(store);
  const [answered, setAnswered] = useState<VerificationRunsFile | null>(null);
  const own = useMemo(() => parsed ?? parseScanResults(state.values.scan, parallelWorkers(state.values.scan)), [parsed, state.values.scan]);
  const results = useMemo(() => own.results.map(checklistResult), [own]);
  return (
    <VerificationChecklist
      repoRoot={repoRoot}
      results={results}
      runs={newer(state.values.verification_runs as VerificationRunsFile | null, answered)}
      sessionRun={state.sessionRun}
      busy={state.busy}
      withBusy={(work) => store.withBusy(work)}
      onSessionRun={(run) => store.recordSessionRun(run)}
      onRuns={setAnswered}
      onRunsError={(e) => store.setErrorLine('verification_runs', e)}
    />
  );
}

export function WorktreeCleanupMount({ store, repoRoot }: SectionMountProps) {
  const state = usePanelState(store);
  const [answered, setAnswered] = useState<WorktreeCleanupReceiptsFile | null>(null);
  const plan = useMemo(
    () => cleanupPlan(state.values.scan, state.values.registry?.workers ?? []),
    [state.values.scan, state.values.registry],
  );
  return (
    <WorktreeCleanup
      repoRoot={repoRoot}
      plan={plan}
      receipts={newer(state.values.worktree_cleanup_receipts as WorktreeCleanupReceiptsFile | null, answered)}
      busy={state.busy}
      withBusy={(work) => store.withBusy(work)}
      onReceipts={setAnswered}
      onCleanupError={(e) => store.setErrorLine('cleanup_write', e)}
      onRemoved={() => {
        void store.loadSnapshot({ includeScan: false, quiet: true });
        void store.scanRefresh(true);
      }}
    />
  );
}

// The four sections of the "merge" view, in one element or one at a time.
export function MergeGateMount({
  store,
  parsed,
  expected,
  only,
}: SectionMountProps & { only?: 'merge-queue' | 'final-gate' | 'evidence-bundle' | 'completion-gate' }) {
  const state = usePanelState(store);
  const derived = useDerived(state, parsed, expected);
  const models = useMemo(
    () => gateModels({ values: state.values, sessionRun: state.sessionRun, parsed: derived.parsed, expected: derived.expected }),
    [state.values, state.sessionRun, derived],
  );
  const acceptance = latest(recordsOf(state.values.human_acceptances) as unknown as Array<{ status: string; created_at_ms: number }>);
  const show = (name: string) => only === undefined || only === name;
  return (
    <>
      {show('merge-queue') && <MergeQueueSection queue={models.mergeQueue} />}
      {show('final-gate') && <FinalGateSection gate={models.finalGate} />}
      {show('evidence-bundle') && (
        <EvidenceBundleSection
          bundle={models.evidenceBundle}
          workers={parallelWorkers(state.values.scan).length}
          results={derived.parsed.results.length}
          acceptance={acceptance?.status ?? 'none'}
        />
      )}
      {show('completion-gate') && <CompletionGateSection gate={models.completionGate} />}
    </>
  );
}
