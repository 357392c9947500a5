// The Evidence Bundle: the final review packet for the owner, from the Final Gate, the expected
// results and the record files. Copy-only: it runs nothing.

import type { ExpectedResult } from '../dispatch';
import { latest, type ExecutionReceipt, type HumanAcceptance, type MergeDecision, type MergeReceipt, type ReviewFinding } from '../records';
import { countedChecks, type FinalGate } from './finalGate';
import type { Lang } from '../../i18n/dictionary';
import { msgOf, statusWord } from '../msg';

export type BundleStatus = 'blocked' | 'accepted' | 'ready-for-acceptance' | 'needs-review';

export interface EvidenceBundle {
  status: BundleStatus;
  summary: string;
  blockers: string[];
  reviewItems: string[];
  evidence: string[];
  copyable: string;
}

export interface EvidenceBundleInputs {
  finalGate: FinalGate;
  expected: readonly ExpectedResult[];
  findings: readonly ReviewFinding[];
  executionReceipts: readonly ExecutionReceipt[];
  acceptances: readonly HumanAcceptance[];
  decisions: readonly MergeDecision[];
  mergeReceipts: readonly MergeReceipt[];
  counts: {
    scannerWorkers: number;
    registryWorkers: number;
    readableDocs: number;
    unreadableDocs: number;
    externalApprovals: number;
    learningEvents: number;
  };
}

const BLOCKING_SEVERITIES = new Set(['p0', 'block', 'critical', 'high']);

export function isOpenFinding(f: ReviewFinding): boolean {
  return f.status !== 'resolved' && f.status !== 'waived';
}

export function evidenceBundle(inp: EvidenceBundleInputs, lang: Lang = 'en'): EvidenceBundle {
  const m = msgOf(lang);
  const gate = inp.finalGate;
  const counted = countedChecks(gate.checks);
  const acceptance = latest(inp.acceptances);
  const decision = latest(inp.decisions);
  const receipt = latest(inp.mergeReceipts);
  const open = inp.findings.filter(isOpenFinding);
  const severe = (f: ReviewFinding) => BLOCKING_SEVERITIES.has(f.severity.trim().toLowerCase());

  const blockers = [
    ...counted.filter((c) => c.status === 'block').map((c) => m('mview.eb.gateBlocks', { label: c.label, detail: c.detail })),
    ...inp.expected
      .filter((e) => e.status === 'missing' || e.status === 'blocked')
      .map((e) => m('mview.eb.expected', { worker: e.workerId, status: statusWord(m, e.status), next: e.nextAction })),
    ...open.filter(severe).map((f) => m('mview.eb.severe', { severity: f.severity, id: f.id, title: f.title })),
    ...inp.executionReceipts
      .filter((r) => r.status === 'blocked' || r.status === 'failed')
      .map((r) => m('mview.eb.execution', { kind: r.action_kind, status: statusWord(m, r.status), summary: r.summary })),
    ...(acceptance?.status === 'rejected' ? [m('mview.eb.rejected', { summary: acceptance.summary })] : []),
    ...(receipt && ['conflict', 'failed', 'aborted'].includes(receipt.status)
      ? [m('mview.eb.receiptBad', { status: statusWord(m, receipt.status), summary: receipt.summary })]
      : []),
  ];

  const reviewItems = [
    ...(gate.status === 'needs-review' ? [gate.summary] : []),
    ...counted.filter((c) => c.status === 'review').map((c) => m('mview.eb.review', { label: c.label, detail: c.detail })),
    ...inp.expected.filter((e) => e.status === 'needs-review').map((e) => m('mview.eb.expectedReview', { worker: e.workerId, summary: e.gateSummary })),
    ...open.filter((f) => !severe(f)).map((f) => m('mview.eb.openFinding', { id: f.id, title: f.title })),
    ...(acceptance ? [] : [m('mview.eb.noAcceptance')]),
    ...(acceptance?.status === 'needs_changes' ? [m('mview.eb.needsChanges', { summary: acceptance.summary })] : []),
    ...(!decision
      ? [m('mview.eb.noDecision')]
      : decision.status !== 'approved_for_manual_merge'
        ? [m('mview.eb.decision', { status: statusWord(m, decision.status), summary: decision.summary })]
        : []),
  ];

  const c = inp.counts;
  const badExpected = inp.expected.filter((e) => e.status === 'missing' || e.status === 'blocked').length;
  const reviewExpected = inp.expected.filter((e) => e.status === 'needs-review').length;
  const evidence = [
    m('mview.eb.ev.gate', { status: statusWord(m, gate.status), summary: gate.summary }),
    m('mview.eb.ev.workers', { scanner: c.scannerWorkers, registry: c.registryWorkers }),
    m('mview.eb.ev.docs', { readable: c.readableDocs, unreadable: c.unreadableDocs }),
    m('mview.eb.ev.expected', { n: inp.expected.length, bad: badExpected, review: reviewExpected }),
    m('mview.eb.ev.findings', { n: inp.findings.length, open: open.length }),
    m('mview.eb.ev.approvals', { approvals: c.externalApprovals, receipts: inp.executionReceipts.length }),
    m('mview.eb.ev.learning', { n: c.learningEvents }),
    acceptance ? m('mview.eb.ev.acceptance', { status: statusWord(m, acceptance.status), summary: acceptance.summary }) : m('mview.eb.ev.acceptanceNone'),
    decision ? m('mview.eb.ev.decision', { status: statusWord(m, decision.status), summary: decision.summary }) : m('mview.eb.ev.decisionNone'),
    receipt ? m('mview.eb.ev.receipt', { status: statusWord(m, receipt.status), summary: receipt.summary }) : m('mview.eb.ev.receiptNone'),
    m('mview.eb.ev.policy'),
  ];

  const ready = gate.status === 'ready-for-human-merge';
  const status: BundleStatus =
    blockers.length > 0 ? 'blocked' : acceptance?.status === 'accepted' && ready ? 'accepted' : ready ? 'ready-for-acceptance' : 'needs-review';
  const summary =
    status === 'blocked'
      ? m('mview.eb.blocked', { n: blockers.length })
      : status === 'accepted'
        ? m('mview.eb.accepted')
        : status === 'ready-for-acceptance'
          ? m('mview.eb.ready')
          : m('mview.eb.needsReview', { n: reviewItems.length });
  const list = (items: string[]) => (items.length === 0 ? ['- none'] : items.map((i) => `- ${i}`));
  const copyable = [
    'DAVEDAZ UDEDIZO EVIDENCE BUNDLE',
    `Status: ${status}`,
    summary,
    '',
    'Blockers:',
    ...list(blockers),
    '',
    'Review items:',
    ...list(reviewItems),
    '',
    'Evidence:',
    ...list(evidence),
  ].join('\n');
  return { status, summary, blockers, reviewItems, evidence, copyable };
}
