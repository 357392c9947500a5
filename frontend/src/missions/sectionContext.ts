// What every section of the panel is handed: the view, the store and its state, and the models
// computed for the current view. Sections read from it and send their commands through the store.

import type { DispatchPlan, ExpectedResult } from './dispatch';
import type { ParsedResults } from './parsedResults';
import type { MissionDone, RecordCounts, Triage, ViewId } from './panelModel';
import type { MissionPanelStore, PanelState } from './panelStore';
import type { Lang } from '../i18n/dictionary';
import type { CompletionRun, RegistryWorker, VerificationRunRecord } from './types';

export interface PanelModels {
  triage: Triage;
  /** Lower-case ids of the workers a "merged" receipt names. */
  mergedIds: ReadonlySet<string>;
  counts: RecordCounts;
  registryWorkers: RegistryWorker[];
  runs: CompletionRun[];
  verificationRuns: VerificationRunRecord[];
  /** Parsed results of the parallel workers; empty in the views that parse nothing. */
  parsed: ParsedResults;
  /** Dispatch plans of every saved run, built from git's top level; empty unless the view needs them. */
  dispatchPlans: DispatchPlan[];
  /** Expected results; empty unless the view needs them. */
  expected: ExpectedResult[];
  /** git's top level as the back end resolved it. */
  resolvedRoot: string | null;
}

export interface MissionSectionContext {
  view: ViewId;
  state: PanelState;
  store: MissionPanelStore;
  models: PanelModels;
  setView(view: ViewId): void;
  startupId: string | null;
  repoRoot: string | null;
  /** The interface language the composed findings are written in; English unless given. */
  lang?: Lang;
  /** The newest run when every one of its workers is merged; null (or absent) otherwise. */
  done?: MissionDone | null;
}
