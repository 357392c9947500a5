// The Completion Gate: the parsed results' completion gate reports summed up into the
// decision whether any worker may be marked ready.

import type { CompletionGateReport, ParsedResult } from '../parsedResults';
import type { Lang } from '../../i18n/dictionary';
import { msgOf } from '../msg';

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

export function completionGate(results: readonly ParsedResult[], lang: Lang = 'en'): CompletionGate {
  const m = msgOf(lang);
  const reports = results.map((r) => r.gate);
  const blockers = reports.reduce((n, r) => n + r.blockers.length, 0);
  const review = reports.reduce((n, r) => n + r.reviewItems.length, 0);
  const passed = reports.filter((r) => r.status === 'passed').length;
  const status: CompletionGateStatus =
    reports.length === 0 ? 'empty' : blockers > 0 ? 'blocked' : review > 0 ? 'needs-review' : 'passed';
  const summary =
    status === 'empty'
      ? m('mview.cg.empty')
      : status === 'blocked'
        ? m('mview.cg.blocked', { n: blockers })
        : status === 'needs-review'
          ? m('mview.cg.review', { n: review })
          : m('mview.cg.passed');
  const scopeSignals = results.flatMap(({ card }) => [
    ...(card.risk.level === 'high' ? [m('mview.cg.high', { id: card.taskId })] : []),
    ...(card.gaps.length > 0 ? [m('mview.cg.gaps', { id: card.taskId, n: card.gaps.length })] : []),
    ...(card.scopeFindings.forbiddenTouches.length > 0 ? [m('mview.cg.forbidden', { id: card.taskId })] : []),
    ...(card.scopeFindings.sharedHubTouches.length > 0 ? [m('mview.cg.hub', { id: card.taskId })] : []),
  ]);
  return { status, summary, blockers, review, passed, reports, scopeSignals };
}
