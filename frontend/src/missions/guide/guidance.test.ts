import { describe, expect, it } from 'vitest';
import type { CompletionGate } from '../gates/completionGate';
import type { EvidenceBundle } from '../gates/evidenceBundle';
import type { FinalGate } from '../gates/finalGate';
import type { RunnerReceipt } from '../panelModel';
import type { HumanAcceptance, ReviewFinding } from '../records';
import type { StateDoctorReport, VerificationRunRecord } from '../types';
import { guidance, isHighRiskFinding, type GuidanceInputs } from './guidance';

const passedGate: CompletionGate = { status: 'passed', summary: 'Completion Gate passed for all parsed workers.', blockers: 0, review: 0, passed: 1, reports: [], scopeSignals: [] };
const gate = (status: FinalGate['status']): FinalGate => ({ status, summary: `gate ${status}`, checks: [], blockingChecks: status === 'blocked' ? 1 : 0, reviewChecks: 0, checklist: '' });
const bundle = (status: EvidenceBundle['status'], blockers: string[] = []): EvidenceBundle => ({ status, summary: `bundle ${status}`, blockers, reviewItems: [], evidence: [], copyable: '' });

function run(command: string, status: string, id = 'vr-1', created = 10): RunnerReceipt {
  const r: VerificationRunRecord = { id, command, argv: [], cwd: '/r', status, exit_code: status === 'passed' ? 0 : 2, duration_ms: 1, stdout_tail: '', stderr_tail: '', evidence_markdown: '', created_at_ms: created };
  return { run: r, message: `saved ${command} receipt ${status}`, fromThisSession: false };
}

const doctor = (...statuses: string[]): StateDoctorReport => ({
  repo_root: '/r', checked_at_ms: 1, status: 'x', repair_candidates: [], copyable_report: '',
  checks: statuses.map((s, i) => ({ id: `c${i}`, label: 'l', status: s, detail: 'd', path: null, destructive: false })),
});

const acceptance = (status: string): HumanAcceptance => ({
  id: `acc-${status}`, status, target_kind: 'mission_control_epic', target_id: null, final_gate_status: null, summary: `owner ${status}`, note: null, evidence: [], payload: {}, created_at_ms: 1,
});

// Nothing saved, nothing run: what a panel shows on a fresh repository.
function fresh(over: Partial<GuidanceInputs> = {}): GuidanceInputs {
  return {
    doctor: null, cleanupPlan: null, runnerReceipt: null, fullVerifyReceipt: null, fullVerifyRequiredAfter: null,
    completionGate: { ...passedGate, status: 'empty', summary: 'No readable worker result docs are available for completion gating.', passed: 0 },
    finalGate: null, evidenceBundle: null, expected: [], missingStages: 8, learningCandidates: 0, runs: [], registryWorkers: 0, parallelWorkers: 0,
    findings: [], acceptances: [], decisions: [], mergeReceipts: [], ...over,
  };
}

const ids = (g: ReturnType<typeof guidance>) => g.next.actions.map((a) => a.id);
const scenario = (g: ReturnType<typeof guidance>, id: string) => g.hardening.scenarios.find((s) => s.id === id)!;
const step = (g: ReturnType<typeof guidance>, id: string) => g.smoke.steps.find((s) => s.id === id)!;

describe('captain guidance', () => {
  it('before State Doctor runs, both state scenarios are in review and the next actions ask for it', () => {
    const g = guidance(fresh());
    expect(scenario(g, 'state-locking')).toMatchObject({ status: 'review', detail: 'State Doctor has not checked `.lock`/`.tmp` residue in this UI session.' });
    expect(scenario(g, 'state-divergence').status).toBe('review');
    expect(ids(g)).toContain('run-state-doctor');
    expect(g.hardening.scenarios).toHaveLength(14);
  });

  it('without a verification run, the full verify action (now) stands before every review action', () => {
    const g = guidance(fresh({ runs: [{ worker_packets: [{}] }], registryWorkers: 1 }));
    const list = ids(g);
    expect(list).toContain('run-real-exit-code-verification');
    const full = list.indexOf('run-full-verify-receipt');
    const firstReview = g.next.actions.findIndex((a) => a.severity === 'review');
    expect(full).toBeGreaterThanOrEqual(0);
    expect(full).toBeLessThan(firstReview);
    expect(g.next.status).toBe('action-required');
    expect(g.next.copyable.split('\n')[0]).toBe('DAVEDAZ UDEDIZO NEXT ACTIONS');
  });

  it('with a scan and nothing saved, the blocked Final Gate blocks the smoke checklist, which has started', () => {
    const g = guidance(fresh({ finalGate: gate('blocked'), evidenceBundle: bundle('blocked', ['x']) }));
    expect(step(g, 'final-gate').status).toBe('blocked');
    expect(g.smoke.status).toBe('blocked');
    expect(g.smoke.summary).toBe('Davedaz Udedizo smoke flow is blocked by 2 step(s).');
  });

  it('an accepted latest acceptance makes the smoke checklist accepted while another step blocks', () => {
    const g = guidance(fresh({ finalGate: gate('blocked'), acceptances: [acceptance('accepted')] }));
    expect(step(g, 'final-gate').status).toBe('blocked');
    expect(g.smoke.status).toBe('accepted');
    expect(step(g, 'human-acceptance').status).toBe('done');
  });

  it.each([
    ['no receipt', null, 'review', 'No explicit runner receipt is visible in this UI session.', 'review'],
    ['a failed receipt', run('git diff --check', 'failed'), 'block', 'git diff --check failed with exit 2.', 'block'],
    ['a passed receipt', run('git diff --check', 'passed'), 'pass', 'git diff --check passed with receipt vr-1.', 'review'],
    ['passed without an id', run('git diff --check', 'passed', ''), 'review', 'git diff --check passed without a visible receipt id.', 'review'],
  ])('the runner scenario and the secret one: %s', (_, receipt, status, detail, secret) => {
    const g = guidance(fresh({ runnerReceipt: receipt }));
    expect(scenario(g, 'physical-exit-code')).toMatchObject({ status, detail });
    expect(scenario(g, 'secret-leakage').status).toBe(secret);
  });

  it.each([
    ['a passing report', doctor('pass'), 'review-state-doctor-findings', false, 'pass'],
    ['a review check', doctor('pass', 'review'), 'review-state-doctor-findings', true, 'review'],
    ['a blocking check', doctor('block', 'review'), 'resolve-state-doctor-blockers', true, 'block'],
  ])('State Doctor: %s', (_, report, id, present, schema) => {
    const g = guidance(fresh({ doctor: report }));
    expect(ids(g).includes(id)).toBe(present);
    expect(ids(g)).not.toContain('run-state-doctor');
    expect(scenario(g, 'schema-skew').status).toBe(schema === 'block' ? 'block' : 'review');
    expect(scenario(g, 'state-locking').status).toBe(schema);
  });

  it.each([
    ['no full verify', null, null, 'run-full-verify-receipt'],
    ['a failed one', run('scripts/verify-local.sh', 'failed'), null, 'fix-full-verify-receipt'],
    ['older than the last change', run('scripts/verify-local.sh', 'passed', 'vr-1', 10), { atMs: 20, label: 'review findings' }, 'rerun-stale-full-verify-receipt'],
    ['newer than the last change', run('scripts/verify-local.sh', 'passed', 'vr-1', 30), { atMs: 20, label: 'review findings' }, null],
  ])('full verification: %s', (_, full, after, id) => {
    const g = guidance(fresh({ fullVerifyReceipt: full, fullVerifyRequiredAfter: after }));
    const found = ids(g).filter((a) => a.includes('full-verify'));
    expect(found).toEqual(id ? [id] : []);
    if (id === 'rerun-stale-full-verify-receipt')
      expect(g.next.actions.find((a) => a.id === id)!.detail).toBe('The saved scripts/verify-local.sh receipt is older than review findings.');
  });

  it.each([
    ['open P0', { status: 'open', severity: 'P0' }, true],
    ['open "High " any case', { status: 'open', severity: ' High ' }, true],
    ['open P1', { status: 'open', severity: 'P1' }, false],
    ['resolved P0', { status: 'resolved', severity: 'P0' }, false],
  ])('high-risk findings: %s', (_, f, high) => {
    expect(isHighRiskFinding(f as ReviewFinding)).toBe(high);
  });

  it.each([
    ['no acceptance', [], 'record-human-acceptance', 'review'],
    ['rejected', [acceptance('rejected')], 'address-human-acceptance', 'now'],
    ['needs changes', [acceptance('needs_changes')], 'address-human-acceptance', 'review'],
    ['accepted, no decision', [acceptance('accepted')], 'record-merge-decision', 'review'],
  ])('acceptance actions: %s', (_, acceptances, id, severity) => {
    const g = guidance(fresh({ acceptances }));
    expect(g.next.actions.find((a) => a.id === id)?.severity).toBe(severity);
  });

  it('an approved decision without a receipt asks for the merge receipt', () => {
    const decisions = [{ id: 'm1', status: 'approved_for_manual_merge', final_gate_status: 'ready-for-human-merge', summary: '', note: null, snapshot_id: null, payload: {}, created_at_ms: 1 }];
    expect(ids(guidance(fresh({ decisions })))).toContain('record-merge-receipt');
  });

  it('a ready bundle without acceptance puts the acceptance step current and the flow ready for acceptance', () => {
    const g = guidance(fresh({ finalGate: gate('ready-for-human-merge'), evidenceBundle: bundle('ready-for-acceptance'), runs: [{ worker_packets: [{}] }], registryWorkers: 1, expected: [] }));
    expect(step(g, 'human-acceptance').status).toBe('current');
    expect(g.smoke.status).toBe('ready-for-acceptance');
  });
});
