// The review models of the "merge" view, built from what the panel already holds. Pure: the
// sections only render what this returns.

import { cleanupPlan, cleanupPlanForGate, type CleanupPlan } from '../cleanup/cleanupPlan';
import type { ExpectedResult } from '../dispatch';
import { fullVerifyChangeSources, fullVerifyRequiredAfter, latestFullVerifyReceipt, latestRunnerReceipt, parallelWorkers } from '../panelModel';
import type { ParsedResults } from '../parsedResults';
import type { PartValues } from '../panelStore';
import type { ExecutionReceipt, HumanAcceptance, MergeDecision, MergeReceipt, ReviewFinding } from '../records';
import { recordsOf, type VerificationRunRecord } from '../types';
import { checklistResult, verificationChecklist, type VerificationChecklist } from '../verification/checklist';
import { completionGate, type CompletionGate } from './completionGate';
import { evidenceBundle, type EvidenceBundle } from './evidenceBundle';
import { finalGate, type FinalGate } from './finalGate';
import { mergeQueue, type MergeQueue } from './mergeQueue';
import type { Lang } from '../../i18n/dictionary';

export interface GateSources {
  values: PartValues;
  sessionRun: VerificationRunRecord | null;
  parsed: ParsedResults;
  expected: readonly ExpectedResult[];
  /** The language of the composed findings; English unless given. */
  lang?: Lang;
}

export interface GateModels {
  mergeQueue: MergeQueue;
  completionGate: CompletionGate;
  checklist: VerificationChecklist;
  cleanupPlan: CleanupPlan;
  finalGate: FinalGate;
  evidenceBundle: EvidenceBundle;
}

export function gateModels({ values, sessionRun, parsed, expected, lang = 'en' }: GateSources): GateModels {
  const scan = values.scan;
  const registry = values.registry?.workers ?? [];
  const runs = recordsOf(values.verification_runs);
  const queue = mergeQueue(scan, parsed.results, lang);
  const completion = completionGate(parsed.results, lang);
  const checklist = verificationChecklist(parsed.results.map(checklistResult));
  const plan = cleanupPlan(scan, registry, lang);
  const gate = finalGate({
    main: scan?.main ?? null,
    expected,
    completionGate: completion,
    verificationStatus: checklist.status,
    runnerReceipt: latestRunnerReceipt(sessionRun, runs),
    fullVerifyReceipt: latestFullVerifyReceipt(sessionRun, runs),
    fullVerifyRequiredAfter: fullVerifyRequiredAfter(fullVerifyChangeSources(values, lang)),
    stateDoctor: values.state_doctor,
    cleanupPlan: scan ? cleanupPlanForGate(plan, lang) : null,
    mergeQueue: queue,
  }, lang);
  const bundle = evidenceBundle({
    finalGate: gate,
    expected,
    findings: recordsOf(values.review_findings) as unknown as ReviewFinding[],
    executionReceipts: recordsOf(values.execution_receipts) as unknown as ExecutionReceipt[],
    acceptances: recordsOf(values.human_acceptances) as unknown as HumanAcceptance[],
    decisions: recordsOf(values.merge_decisions) as unknown as MergeDecision[],
    mergeReceipts: recordsOf(values.merge_receipts) as unknown as MergeReceipt[],
    counts: {
      scannerWorkers: parallelWorkers(scan).length,
      registryWorkers: registry.length,
      readableDocs: parsed.results.length,
      unreadableDocs: parsed.unreadable.length,
      externalApprovals: recordsOf(values.external_approvals).length,
      learningEvents: recordsOf(values.learning_events).length,
    },
  }, lang);
  return { mergeQueue: queue, completionGate: completion, checklist, cleanupPlan: plan, finalGate: gate, evidenceBundle: bundle };
}
