// The verification, cleanup and merge-gate sections wired to the panel: each takes the section
// context (state, store, the view's models), reads from it and acts through the store.

import { useMemo, useState } from 'react';
import { cleanupPlan } from '../cleanup/cleanupPlan';
import { WorktreeCleanup } from '../cleanup/WorktreeCleanup';
import { parallelWorkers } from '../panelModel';
import type { PanelState } from '../panelStore';
import type { ParsedResults } from '../parsedResults';
import { latest, type VerificationRunsFile, type WorktreeCleanupReceiptsFile } from '../records';
import type { ExpectedResult } from '../dispatch';
import type { MissionSectionContext } from '../sectionContext';
import { recordsOf } from '../types';
import { checklistResult } from '../verification/checklist';
import { VerificationChecklist } from '../verification/VerificationChecklist';
import { CompletionGateSection, EvidenceBundleSection, MergeQueueSection } from './GateSections';
import { gateModels, type GateModels } from './model';

// Of the file the panel holds and the one a command of this section answered, the newer: the
// answer replaces the file at once, and the next snapshot (after the change event) takes over.
function newer<F extends { updated_at_ms: number }>(held: F | null | undefined, answered: F | null): F | null {
  if (!answered) return held ?? null;
  if (!held) return answered;
  return answered.updated_at_ms > held.updated_at_ms ? answered : held;
}

export function VerificationChecklistSection({ ctx }: { ctx: MissionSectionContext }) {
  const { state, store } = ctx;
  const [answered, setAnswered] = useState<VerificationRunsFile | null>(null);
  const results = useMemo(() => ctx.models.parsed.results.map(checklistResult), [ctx.models.parsed]);
  return (
    <VerificationChecklist
      repoRoot={ctx.repoRoot}
      results={results}
      runs={newer(state.values.verification_runs as VerificationRunsFile | null, answered)}
      sessionRun={state.sessionRun}
      busy={state.busy}
      withBusy={(work) => store.withBusy(work)}
      onSessionRun={(run) => store.recordSessionRun(run)}
      onRuns={setAnswered}
      onRunsError={(e) => store.setErrorLine('verification_runs', e)}
      commands={state.verificationCommands}
      commandsError={state.verificationCommandsError}
      onScriptWritten={() => store.loadVerificationCommands()}
    />
  );
}

export function WorktreeCleanupSection({ ctx }: { ctx: MissionSectionContext }) {
  const { state, store } = ctx;
  const [answered, setAnswered] = useState<WorktreeCleanupReceiptsFile | null>(null);
  const lang = ctx.lang ?? 'en';
  const plan = useMemo(
    () => cleanupPlan(state.values.scan, state.values.registry?.workers ?? [], lang),
    [state.values.scan, state.values.registry, lang],
  );
  return (
    <WorktreeCleanup
      repoRoot={ctx.repoRoot}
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

// The four merge-view sections share one computation of the gate models per change of inputs.
let last: { lang: string; values: PanelState['values']; session: PanelState['sessionRun']; parsed: ParsedResults; expected: readonly ExpectedResult[]; models: GateModels } | null =
  null;
export function gateModelsOf(ctx: MissionSectionContext): GateModels {
  const { values, sessionRun } = ctx.state;
  const { parsed, expected } = ctx.models;
  const lang = ctx.lang ?? 'en';
  if (last && last.lang === lang && last.values === values && last.session === sessionRun && last.parsed === parsed && last.expected === expected) return last.models;
  const models = gateModels({ values, sessionRun, parsed, expected, lang });
  last = { lang, values, session: sessionRun, parsed, expected, models };
  return models;
}

export function MergeQueueMount({ ctx }: { ctx: MissionSectionContext }) {
  return <MergeQueueSection queue={gateModelsOf(ctx).mergeQueue} />;
}

export function EvidenceBundleMount({ ctx }: { ctx: MissionSectionContext }) {
  const acceptance = latest(recordsOf(ctx.state.values.human_acceptances) as unknown as Array<{ status: string; created_at_ms: number }>);
  return (
    <EvidenceBundleSection
      bundle={gateModelsOf(ctx).evidenceBundle}
      workers={parallelWorkers(ctx.state.values.scan).length}
      results={ctx.models.parsed.results.length}
      acceptance={acceptance?.status ?? 'none'}
    />
  );
}

export function CompletionGateMount({ ctx }: { ctx: MissionSectionContext }) {
  return <CompletionGateSection gate={gateModelsOf(ctx).completionGate} />;
}
