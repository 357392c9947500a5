// The models of the current view, each computed only when a visible section needs it and
// recomputed only when its inputs change.
import { useMemo } from 'react';
import { useText } from '../i18n/TextProvider';
import { dispatchPlans, expectedResults } from './dispatch';
import { parseScanResults, type ParsedResults } from './parsedResults';
import { mergedWorkerIds, parallelWorkers, triageWorkers, viewNeeds, type RecordCounts, type ViewId } from './panelModel';
import type { PanelState } from './panelStore';
import type { PanelModels } from './sectionContext';
import { recordsOf, type CompletionRun, type VerificationRunRecord } from './types';

const EMPTY_PARSED: ParsedResults = { results: [], unreadable: [] };
const NO_CHECK_COMMANDS: readonly string[] = [];

export function recordCounts(values: PanelState['values']): RecordCounts {
  return {
    runs: recordsOf(values.completion_runs).length,
    verificationRuns: recordsOf(values.verification_runs).length,
    reviewSnapshots: recordsOf(values.review_snapshots).length,
    mergeDecisions: recordsOf(values.merge_decisions).length,
    mergeReceipts: recordsOf(values.merge_receipts).length,
    cleanupReceipts: recordsOf(values.worktree_cleanup_receipts).length,
    reissues: recordsOf(values.reissue_events).length,
    findings: recordsOf(values.review_findings).length,
    approvals: recordsOf(values.external_approvals).length,
    executions: recordsOf(values.execution_receipts).length,
    learnings: recordsOf(values.learning_events).length,
    acceptances: recordsOf(values.human_acceptances).length,
  };
}

export function usePanelModels(state: PanelState, view: ViewId): PanelModels {
  const { values } = state;
  const { lang } = useText();
  const needs = viewNeeds(view);
  const scan = values.scan;
  const registryWorkers = useMemo(() => values.registry?.workers ?? [], [values.registry]);
  const runs = useMemo(() => recordsOf<CompletionRun>(values.completion_runs), [values.completion_runs]);
  const verificationRuns = useMemo(() => recordsOf<VerificationRunRecord>(values.verification_runs), [values.verification_runs]);
  // A merged receipt integrates its worker before the registry says so (the panel's follow-up
  // update may still be on its way, or have failed).
  const mergedIds = useMemo(() => mergedWorkerIds(values.merge_receipts), [values.merge_receipts]);
  const triage = useMemo(() => triageWorkers(registryWorkers, scan, lang, mergedIds), [registryWorkers, scan, lang, mergedIds]);
  const counts = useMemo(() => recordCounts(values), [values]);
  // The repository's detected check commands count as test evidence in the workers' documents.
  const checkCommands: readonly string[] = state.verificationCommands?.check_commands ?? NO_CHECK_COMMANDS;
  const parsed = useMemo(
    () => (needs.parsed && scan ? parseScanResults(scan, parallelWorkers(scan), lang, { checkCommands }) : EMPTY_PARSED),
    [needs.parsed, scan, lang, checkCommands],
  );
  // Worktree paths come from the root git resolved, never from the text the panel was opened with.
  const resolvedRoot = scan?.repo_root ?? state.resolvedRoot;
  const plans = useMemo(
    () => (needs.expected && resolvedRoot ? runs.flatMap((run) => dispatchPlans(run, resolvedRoot)) : []),
    [needs.expected, resolvedRoot, runs],
  );
  const expected = useMemo(
    () => (needs.expected && resolvedRoot ? expectedResults({ runs, repoRoot: resolvedRoot, results: parsed.results, registryWorkers }) : []),
    [needs.expected, resolvedRoot, runs, parsed, registryWorkers],
  );
  return { triage, mergedIds, counts, registryWorkers, runs, verificationRuns, parsed, dispatchPlans: plans, expected, resolvedRoot };
}
