// The Evidence Bundle: the final review packet for the owner, from the Final Gate, the expected
// results and the record files. Copy-only: it runs nothing.

import type { ExpectedResult } from '../dispatch';
import { latest, type ExecutionReceipt, type HumanAcceptance, type MergeDecision, type MergeReceipt, type ReviewFinding } from '../records';
import { countedChecks, type FinalGate } from './finalGate';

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

export function evidenceBundle(inp: EvidenceBundleInputs): EvidenceBundle {
  const gate = inp.finalGate;
  const counted = countedChecks(gate.checks);
  const acceptance = latest(inp.acceptances);
  const decision = latest(inp.decisions);
  const receipt = latest(inp.mergeReceipts);
  const open = inp.findings.filter(isOpenFinding);
  const severe = (f: ReviewFinding) => BLOCKING_SEVERITIES.has(f.severity.trim().toLowerCase());

  const blockers = [
    ...counted.filter((c) => c.status === 'block').map((c) => `Final Gate blocks ${c.label}: ${c.detail}`),
    ...inp.expected
      .filter((e) => e.status === 'missing' || e.status === 'blocked')
      .map((e) => `${e.workerId} ${e.status}: ${e.nextAction}`),
    ...open.filter(severe).map((f) => `${f.severity} open finding ${f.id}: ${f.title}`),
    ...inp.executionReceipts
      .filter((r) => r.status === 'blocked' || r.status === 'failed')
      .map((r) => `${r.action_kind} execution ${r.status}: ${r.summary}`),
    ...(acceptance?.status === 'rejected' ? [`Human acceptance rejected: ${acceptance.summary}`] : []),
    ...(receipt && ['conflict', 'failed', 'aborted'].includes(receipt.status)
      ? [`Latest merge receipt is ${receipt.status}: ${receipt.summary}`]
      : []),
  ];

  const reviewItems = [
    ...(gate.status === 'needs-review' ? [gate.summary] : []),
    ...counted.filter((c) => c.status === 'review').map((c) => `Review ${c.label}: ${c.detail}`),
    ...inp.expected.filter((e) => e.status === 'needs-review').map((e) => `${e.workerId} needs review: ${e.gateSummary}`),
    ...open.filter((f) => !severe(f)).map((f) => `Open finding ${f.id}: ${f.title}`),
    ...(acceptance ? [] : ['No human acceptance record exists for the current Davedaz Udedizo flow.']),
    ...(acceptance?.status === 'needs_changes' ? [`Human acceptance needs changes: ${acceptance.summary}`] : []),
    ...(!decision
      ? ['No human merge decision is recorded yet.']
      : decision.status !== 'approved_for_manual_merge'
        ? [`Latest merge decision is ${decision.status}: ${decision.summary}`]
        : []),
  ];

  const c = inp.counts;
  const badExpected = inp.expected.filter((e) => e.status === 'missing' || e.status === 'blocked').length;
  const reviewExpected = inp.expected.filter((e) => e.status === 'needs-review').length;
  const evidence = [
    `Final Gate: ${gate.status} - ${gate.summary}`,
    `Scanner workers: ${c.scannerWorkers}; registry workers: ${c.registryWorkers}`,
    `Readable result docs: ${c.readableDocs}; unreadable result docs: ${c.unreadableDocs}`,
    `Expected worker results: ${inp.expected.length}; blocked/missing: ${badExpected}; review: ${reviewExpected}`,
    `Review findings: ${inp.findings.length}; open: ${open.length}`,
    `External approvals: ${c.externalApprovals}; execution receipts: ${inp.executionReceipts.length}`,
    `Learning events: ${c.learningEvents}`,
    acceptance ? `Human acceptance: ${acceptance.status} - ${acceptance.summary}` : 'Human acceptance: none',
    decision ? `Latest merge decision: ${decision.status} - ${decision.summary}` : 'Latest merge decision: none',
    receipt ? `Latest merge receipt: ${receipt.status} - ${receipt.summary}` : 'Latest merge receipt: none',
    'Policy: no auto-merge, no auto-push, no provider execution from this bundle.',
  ];

  const ready = gate.status === 'ready-for-human-merge';
  const status: BundleStatus =
    blockers.length > 0 ? 'blocked' : acceptance?.status === 'accepted' && ready ? 'accepted' : ready ? 'ready-for-acceptance' : 'needs-review';
  const summary =
    status === 'blocked'
      ? `Evidence bundle blocks completion with ${blockers.length} blocker(s).`
      : status === 'accepted'
        ? 'Evidence bundle has owner acceptance; manual merge/push is still outside Davedaz Udedizo.'
        : status === 'ready-for-acceptance'
          ? 'Evidence bundle is ready for owner acceptance review.'
          : `Evidence bundle needs review with ${reviewItems.length} review item(s).`;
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
