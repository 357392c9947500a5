// The Completion Gate: the parsed results' completion gate reports summed up into the
// decision whether any worker may be marked ready.

import type { CompletionGateReport, ParsedResult } from '../parsedResults';

export type CompletionGateStatus = 'empty' | 'blocked' | 'needs-review' | 'passed';

export interface CompletionGate {
  status: CompletionGateStatus;
  summary: string;
  blockers: number;
  review: number;
  passed: number;
  reports: CompletionGateReport[];
  scopeSignals: string[];
}

export function completionGate(results: readonly ParsedResult[]): CompletionGate {
  const reports = results.map((r) => r.gate);
  const blockers = reports.reduce((n, r) => n + r.blockers.length, 0);
  const review = reports.reduce((n, r) => n + r.reviewItems.length, 0);
  const passed = reports.filter((r) => r.status === 'passed').length;
  const status: CompletionGateStatus =
    reports.length === 0 ? 'empty' : blockers > 0 ? 'blocked' : review > 0 ? 'needs-review' : 'passed';
  const summary =
    status === 'empty'
      ? 'No readable worker result docs are available for completion gating.'
      : status === 'blocked'
        ? `Completion Gate blocks ready state with ${blockers} blocker(s).`
        : status === 'needs-review'
          ? `Completion Gate needs captain review for ${review} item(s).`
          : 'Completion Gate passed for all parsed workers.';
  const scopeSignals = results.flatMap(({ card }) => [
    ...(card.risk.level === 'high' ? [`${card.taskId}: high risk`] : []),
    ...(card.gaps.length > 0 ? [`${card.taskId}: ${card.gaps.length} gap(s)`] : []),
    ...(card.scopeFindings.forbiddenTouches.length > 0 ? [`${card.taskId}: forbidden touch mentioned`] : []),
    ...(card.scopeFindings.sharedHubTouches.length > 0 ? [`${card.taskId}: shared hub touch mentioned`] : []),
  ]);
  return { status, summary, blockers, review, passed, reports, scopeSignals };
}
