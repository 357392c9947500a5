import { describe, expect, it } from 'vitest';
import { cleanupPlan, cleanupPlanForGate } from '../cleanup/cleanupPlan';
import type { ExpectedResult } from '../dispatch';
import { latestFullVerifyReceipt, latestRunnerReceipt } from '../panelModel';
import { parseScanResults } from '../parsedResults';
import type { ExecutionReceipt, HumanAcceptance, MergeDecision, MergeReceipt, ReviewFinding } from '../records';
import type { MainWorktreeStatus, ParallelMissionScan, RegistryWorker, StateDoctorReport, VerificationRunRecord, WorkerWorktreeStatus } from '../types';
import { completionGate } from './completionGate';
import { evidenceBundle, type EvidenceBundleInputs } from './evidenceBundle';
import { finalGate, type FinalGateInputs } from './finalGate';
import { isResultArtifact, isSharedHub, mergeQueue } from './mergeQueue';

// A result document that passes its completion gate for a worktree at head abc1234….
function passingDoc(id: string, files: string[]): string {
  return [
    `# ${id.toUpperCase()} result`,
    'Status: DONE_CANDIDATE',
    'Commit: abc1234',
    '## Changed files',
    ...files.map((f) => `- \`${f}\``),
    '## Verification',
    '- `git diff --check` - no output, exit code 0',
    '## Risk',
    '- low',
    '## Known gaps',
    '- none',
  ].join('\n');
}

function worker(id: string, files: string[], over: Partial<WorkerWorktreeStatus> & { doc?: string | null } = {}): WorkerWorktreeStatus {
  const doc = over.doc === undefined ? passingDoc(id, files) : over.doc;
  return {
    id,
    path: `/src/repo-${id}`,
    branch: `parallel/${id}`,
    head: 'abc1234def',
    dirty: false,
    status_lines: [],
    changed_files: files.map((path) => ({ path, status: 'modified', source: 'branch', shared_hub: false })),
    is_parallel_worker: true,
    ...over,
    result_doc:
      doc === null
        ? { present: false, path: null, markdown: null, read_error: null, truncated: false }
        : { present: true, path: `docs/parallel-work/2026-06-17-results/${id}-result.md`, markdown: doc, read_error: null, truncated: false },
  };
}

const cleanMain: MainWorktreeStatus = { path: '/src/repo', branch: 'main', head: 'f00', dirty: false, status_lines: ['## main'], ahead: 0, behind: 0, diverged: false };

function scanOf(workers: WorkerWorktreeStatus[], main: Partial<MainWorktreeStatus> = {}): ParallelMissionScan {
  return { repo_root: '/src/repo', scanned_at_ms: 1, main: { ...cleanMain, ...main }, worktrees: workers, collisions: [], warnings: [] };
}

function queueOf(scan: ParallelMissionScan) {
  return mergeQueue(scan, parseScanResults(scan, scan.worktrees.filter((w) => w.is_parallel_worker)).results);
}

describe('merge queue', () => {
  it('puts two workers changing one source file in one serial group, the second after the first', () => {
    const q = queueOf(scanOf([worker('w1', ['src/a.cpp']), worker('w2', ['src/a.cpp', 'src/b.cpp'])]));
    expect(q.serialGroups).toEqual([{ id: 'serial:w1+w2', members: ['w1', 'w2'] }]);
    expect(q.order.map((e) => [e.position, e.workerId, e.after, e.state])).toEqual([
      [1, 'w1', null, 'needs-captain-review'],
      [2, 'w2', 'w1', 'needs-captain-review'],
    ]);
    expect(q.order.map((e) => e.reasons)).toEqual([['same-file risk: src/a.cpp'], ['same-file risk: src/a.cpp']]);
    expect(q.risks.sameFile).toEqual({ present: true, workers: ['w1', 'w2'], paths: ['src/a.cpp'] });
    expect(q.policy.reason).toBe(
      'Davedaz Udedizo merge queue is a review lane; actual merges require an explicit merge captain action. same-file risk must be reviewed',
    );
  });

  it('keeps a shared result artifact blue and out of the queue', () => {
    const doc = 'docs/parallel-work/2026-06-17-results/shared.md';
    const q = queueOf(scanOf([worker('w1', [doc]), worker('w2', [doc])]));
    expect(q.sameFileGroups).toEqual([{ path: doc, workers: ['w1', 'w2'], color: 'blue', needsCaptainNote: false }]);
    expect([q.serialGroups, q.risks.sameFile.present]).toEqual([[], false]);
    expect(q.order.map((e) => e.state)).toEqual(['ready-for-captain-review', 'ready-for-captain-review']);
  });

  it('lets a main behind origin contaminate every unblocked worker', () => {
    const q = queueOf(scanOf([worker('w1', ['src/a.cpp']), worker('w2', ['src/b.cpp'], { doc: null })], { behind: 2 }));
    expect(q.sourceMain.reasons).toEqual(['source main diverged from origin/main (0 ahead, 2 behind)']);
    expect(q.order).toEqual([
      { position: 1, workerId: 'w1', after: null, state: 'needs-captain-note', reasons: ['source-main contamination requires captain review'] },
    ]);
    expect(q.risks.captainNote).toEqual({ required: true, satisfied: false, reasons: ['source-main contamination requires captain note'] });
    expect(q.deadLetter).toEqual([
      {
        workerId: 'w2',
        reasons: ['missing result doc', 'missing verification evidence', 'source-main contamination requires captain review'],
        nextAction: 'Fix w2 blockers, rerun verification, then re-enter merge queue.',
      },
    ]);
  });

  it('keeps the two unblocked members of a serial group of three together', () => {
    const q = queueOf(
      scanOf([worker('w1', ['src/a.cpp']), worker('w2', ['src/a.cpp'], { doc: null }), worker('w3', ['src/a.cpp']), worker('w4', ['src/z.cpp'])]),
    );
    expect(q.serialGroups).toEqual([{ id: 'serial:w1+w2+w3', members: ['w1', 'w2', 'w3'] }]);
    expect(q.order.map((e) => [e.workerId, e.after, e.state])).toEqual([
      ['w1', null, 'needs-captain-note'],
      ['w3', 'w1', 'needs-captain-note'],
      ['w4', null, 'ready-for-captain-review'],
    ]);
    expect(q.deadLetter.map((d) => d.workerId)).toEqual(['w2']);
    expect(q.risks.captainNote.reasons).toEqual(['same-file group with 3 workers touches src/a.cpp']);
  });

  it('takes status-line paths and renames into a worker\'s files, and names main files shared with workers', () => {
    const q = queueOf(
      scanOf([worker('w1', ['src/x.ts'], { status_lines: ['## parallel/w1', ' M "src\\\\y.ts"', 'R  old.ts -> ./src//new.ts'] })], {
        dirty: true,
        status_lines: ['## main', ' M src/x.ts'],
      }),
    );
    expect(q.workers[0]!.changedFiles.map((f) => f.path)).toEqual(['src/new.ts', 'src/x.ts', 'src/y.ts']);
    expect(q.sourceMain.reasons).toEqual([
      'canonical main is dirty or diverged during scan',
      'source main contains files also changed by worker branches',
      'source main has dirty files',
      'source main was explicitly marked contaminated',
    ]);
  });

  it('marks a hub red with two workers and orange with one, always needing a note', () => {
    const q = queueOf(scanOf([worker('w1', ['package.json', 'apps/web/src/App.tsx']), worker('w2', ['package.json'])]));
    expect(q.sharedHubGroups.map((g) => [g.path, g.color])).toEqual([
      ['apps/web/src/App.tsx', 'orange'],
      ['package.json', 'red'],
    ]);
    expect(q.workers[0]!.state).toBe('needs-captain-note');
    expect(q.workers[0]!.reviewReasons).toEqual(['same-file risk: package.json', 'shared-hub risk: apps/web/src/App.tsx, package.json']);
  });

  it.each([
    ['package.json', true],
    ['web/package.json', true],
    ['yarn.lock', true],
    ['sub/yarn.lock', false],
    ['crates/x/Cargo.lock', true],
    ['apps/desktop/src/App.css', true],
    ['pnpm-lock.yaml', true],
    ['src/pnpm-lock.yaml', false],
  ])('shared hub %s: %s', (path, hub) => {
    expect(isSharedHub(path)).toBe(hub);
  });

  it.each([
    ['docs/parallel-work/2026-06-17-results/w1-result.md', true],
    ['docs/parallel-work/x-results/sub/w1.md', true],
    ['docs/parallel-work/results/w1.md', false],
    ['docs/parallel-work/a/b-results/w1.md', false],
    ['docs/parallel-work/2026-06-17-results/w1.txt', false],
  ])('result artifact %s: %s', (path, artifact) => {
    expect(isResultArtifact(path)).toBe(artifact);
  });
});

describe('completion gate', () => {
  it.each([
    [[], 'empty', 'No readable worker result docs are available for completion gating.'],
    [[worker('w1', ['docs/notes.md'])], 'passed', 'Completion Gate passed for all parsed workers.'],
    [[worker('w1', ['docs/notes.md'], { dirty: true })], 'blocked', 'Completion Gate blocks ready state with 1 blocker(s).'],
    [[worker('w1', ['docs/notes.md'], { head: null, doc: passingDoc('w1', ['docs/notes.md']).replace('Commit: abc1234', '') })], 'blocked', 'Completion Gate blocks ready state with 1 blocker(s).'],
    [[worker('w1', ['docs/notes.md'], { doc: passingDoc('w1', ['docs/notes.md']).replace('Commit: abc1234', '') })], 'needs-review', 'Completion Gate needs captain review for 2 item(s).'],
  ])('case %#', (workers, status, summary) => {
    const scan = scanOf(workers);
    const g = completionGate(parseScanResults(scan).results);
    expect([g.status, g.summary]).toEqual([status, summary]);
  });

  it('lists scope signals per card', () => {
    const doc = passingDoc('w1', ['docs/notes.md']).replace('- low', '- high: forbidden file touched, shared hub overlap').replace('- none', '- UI not wired');
    const g = completionGate(parseScanResults(scanOf([worker('w1', ['docs/notes.md'], { doc })])).results);
    expect(g.scopeSignals).toEqual(expect.arrayContaining(['W1: high risk', 'W1: 1 gap(s)']));
  });
});

const run = (id: string, command: string, status: string, at: number): VerificationRunRecord => ({
  id, command, argv: [], cwd: '/src/repo', status, exit_code: status === 'passed' ? 0 : 3, duration_ms: 9,
  stdout_tail: '', stderr_tail: '', evidence_markdown: '', created_at_ms: at,
});
const expectedOf = (status: ExpectedResult['status'], workerId = 'run-w01'): ExpectedResult => ({
  runId: 'run', runTitle: 'Run', packetId: 'W01', workerId, title: 'T', resultDocPath: 'p', status, matchedTaskId: null,
  gateSummary: 'Needs captain review for 1 non-blocking finding(s).', nextAction: 'Ask the worker for a DONE_CANDIDATE result at the required result doc path.', resultRequestPrompt: '',
});
const doctor = (statuses: string[]): StateDoctorReport => ({
  repo_root: '/src/repo', checked_at_ms: 1, status: 'pass', repair_candidates: [], copyable_report: '',
  checks: statuses.map((s, i) => ({ id: `c${i}`, label: `C${i}`, status: s, detail: '', path: null, destructive: false })),
});

// Everything passing: one worker alone, a full verify after every change, a clean doctor.
function passingInputs(): FinalGateInputs {
  const scan = scanOf([worker('w1', ['docs/notes.md'])]);
  const results = parseScanResults(scan).results;
  const runs = [run('v1', 'scripts/verify-local.sh', 'passed', 50)];
  return {
    main: scan.main,
    expected: [expectedOf('passed')],
    completionGate: completionGate(results),
    verificationStatus: 'pass',
    runnerReceipt: latestRunnerReceipt(null, runs),
    fullVerifyReceipt: latestFullVerifyReceipt(null, runs),
    fullVerifyRequiredAfter: { atMs: 40, label: 'worker registry' },
    stateDoctor: doctor(['pass']),
    cleanupPlan: cleanupPlanForGate(cleanupPlan(scan, [{ id: 'w1', status: 'ready' } as RegistryWorker])),
    mergeQueue: mergeQueue(scan, results),
  };
}

const checkOf = (inp: FinalGateInputs, id: string) => finalGate(inp).checks.find((c) => c.id === id)!;

describe('final gate', () => {
  it('is ready for human merge when every counted check passes; the manual-merge line is shown but not counted', () => {
    const g = finalGate(passingInputs());
    expect(g.checks.map((c) => [c.id, c.status])).toEqual([
      ['main-clean', 'pass'],
      ['expected-results', 'pass'],
      ['completion-gate', 'pass'],
      ['verification', 'pass'],
      ['real-exit-code-receipt', 'pass'],
      ['full-verify-receipt', 'pass'],
      ['state-doctor', 'pass'],
      ['worktree-cleanup', 'pass'],
      ['merge-risk', 'pass'],
      ['manual-merge', 'review'],
    ]);
    expect([g.status, g.blockingChecks, g.reviewChecks]).toEqual(['ready-for-human-merge', 0, 0]);
    expect(g.summary).toBe('Final Gate is ready for human merge review; automatic merge is still disabled.');
    expect(g.checklist).toContain(
      '- REVIEW Manual merge policy: No auto-merge. Captain must review commands, branch state, and final diff manually.',
    );
    expect(g.checklist.split('\n').slice(-3)).toEqual(['Policy:', '- No auto-merge.', '- Review final diff and run integration verification before pushing.']);
  });

  it('judges the cleanup plan without the ready worker that is about to merge', () => {
    const inp = passingInputs();
    const scan = scanOf([worker('w1', ['docs/notes.md'], { result_doc: { present: true } as WorkerWorktreeStatus['result_doc'] })]);
    const whole = cleanupPlan(scan, [{ id: 'w1', status: 'ready' } as RegistryWorker]);
    expect(whole.status).toBe('review');
    expect(checkOf({ ...inp, cleanupPlan: cleanupPlanForGate(whole) }, 'worktree-cleanup').status).toBe('pass');
    expect(checkOf({ ...inp, cleanupPlan: whole }, 'worktree-cleanup')).toMatchObject({ status: 'review', detail: whole.summary });
    expect(checkOf({ ...inp, cleanupPlan: null }, 'worktree-cleanup').status).toBe('review');
  });

  type Row = [string, (i: FinalGateInputs) => FinalGateInputs, string, string, string];
  const rows: Row[] = [
    ['main-clean', (i) => ({ ...i, main: { ...cleanMain, diverged: true } }), 'block', 'Main worktree is dirty or diverged; do not merge worker output yet.', 'blocked'],
    ['expected-results', (i) => ({ ...i, expected: [] }), 'review', 'No saved dispatch packet checklist is available; use scanner/result docs manually.', 'needs-review'],
    ['expected-results', (i) => ({ ...i, expected: [expectedOf('passed'), expectedOf('missing')] }), 'block', '1 expected worker result(s) are missing or blocked.', 'blocked'],
    ['expected-results', (i) => ({ ...i, expected: [expectedOf('needs-review')] }), 'review', '1 expected worker result(s) need captain review.', 'needs-review'],
    ['completion-gate', (i) => ({ ...i, completionGate: completionGate([]) }), 'block', 'No readable worker result docs are available for completion gating.', 'blocked'],
    ['verification', (i) => ({ ...i, verificationStatus: 'fail' }), 'block', 'Failed or blocked verification evidence remains.', 'blocked'],
    ['verification', (i) => ({ ...i, verificationStatus: 'empty' }), 'review', 'Verification evidence is missing, unknown, or only partially parsed.', 'needs-review'],
    ['real-exit-code-receipt', (i) => ({ ...i, runnerReceipt: null }), 'review', 'No explicit verification runner receipt is visible in this UI session.', 'needs-review'],
    ['real-exit-code-receipt', (i) => ({ ...i, runnerReceipt: latestRunnerReceipt(run('s1', 'git diff --check', 'failed', 60), []) }), 'block', 'git diff --check failed with exit 3: saved runner receipt failed in 9ms', 'blocked'],
    ['real-exit-code-receipt', (i) => ({ ...i, runnerReceipt: latestRunnerReceipt(run('s1', 'git diff --check', 'passed', 60), []) }), 'pass', 'git diff --check passed with receipt s1.', 'ready-for-human-merge'],
    ['real-exit-code-receipt', (i) => ({ ...i, runnerReceipt: latestRunnerReceipt(run('', 'git diff --check', 'passed', 60), []) }), 'review', 'git diff --check passed, but no persisted receipt id is visible.', 'needs-review'],
    ['full-verify-receipt', (i) => ({ ...i, fullVerifyReceipt: null }), 'block', 'No saved scripts/verify-local.sh receipt is visible; do not approve final merge readiness from a narrow command.', 'blocked'],
    ['full-verify-receipt', (i) => ({ ...i, fullVerifyRequiredAfter: { atMs: 51, label: 'worktree cleanup receipts' } }), 'block', 'scripts/verify-local.sh receipt v1 is older than latest relevant Davedaz Udedizo state change: worktree cleanup receipts.', 'blocked'],
    ['full-verify-receipt', (i) => ({ ...i, fullVerifyRequiredAfter: { atMs: 50, label: 'worker registry' } }), 'pass', 'scripts/verify-local.sh passed with receipt v1 from saved history.', 'ready-for-human-merge'],
    ['full-verify-receipt', (i) => ({ ...i, fullVerifyReceipt: latestFullVerifyReceipt(null, [run('v2', 'scripts/verify-local.sh', 'failed', 70)]) }), 'block', 'scripts/verify-local.sh failed with exit 3: saved scripts/verify-local.sh receipt failed in 9ms', 'blocked'],
    // a receipt of this session whose run the file does not hold counts as old
    ['full-verify-receipt', (i) => ({ ...i, fullVerifyReceipt: latestFullVerifyReceipt(run('s9', 'scripts/verify-local.sh', 'passed', 0), []) }), 'block', 'scripts/verify-local.sh receipt s9 is older than latest relevant Davedaz Udedizo state change: worker registry.', 'blocked'],
    ['state-doctor', (i) => ({ ...i, stateDoctor: null }), 'review', 'State Doctor has not run yet; run it before manual merge review.', 'needs-review'],
    ['state-doctor', (i) => ({ ...i, stateDoctor: doctor(['block', 'review', 'block']) }), 'block', '2 State Doctor check(s) block manual merge.', 'blocked'],
    ['state-doctor', (i) => ({ ...i, stateDoctor: doctor(['pass', 'review']) }), 'review', '1 State Doctor check(s) need captain review.', 'needs-review'],
    ['merge-risk', (i) => ({ ...i, mergeQueue: queueOf(scanOf([worker('w1', ['a.ts']), worker('w2', ['a.ts'])])) }), 'block', 'Merge queue has blocked workers or same-file collision risk.', 'blocked'],
    ['merge-risk', (i) => ({ ...i, mergeQueue: queueOf(scanOf([worker('w1', ['package.json'])])) }), 'review', 'Shared hub or captain-note review is required before merge.', 'needs-review'],
  ];
  it.each(rows)('%s: %#', (id, change, status, detail, gateStatus) => {
    const g = finalGate(change(passingInputs()));
    expect(g.checks.find((c) => c.id === id)).toMatchObject({ status, detail });
    expect(g.status).toBe(gateStatus);
  });

  it('takes the later-stored of two saved full-verify runs of one millisecond', () => {
    // the file holds the later-stored first: a failing run stored after a passing one blocks
    const runs = [run('v-late', 'scripts/verify-local.sh', 'failed', 50), run('v-early', 'scripts/verify-local.sh', 'passed', 50)];
    const check = checkOf({ ...passingInputs(), fullVerifyReceipt: latestFullVerifyReceipt(null, runs) }, 'full-verify-receipt');
    expect(check.status).toBe('block');
  });

  it('counts blocking and review checks without the manual-merge line', () => {
    const g = finalGate({ ...passingInputs(), stateDoctor: null, fullVerifyReceipt: null });
    expect([g.status, g.blockingChecks, g.reviewChecks]).toEqual(['blocked', 1, 1]);
    expect(g.summary).toBe('Final Gate blocks merge with 1 blocking check(s).');
    expect(finalGate({ ...passingInputs(), stateDoctor: null }).summary).toBe('Final Gate has no blocker, but 1 human review check(s) remain.');
  });
});

describe('evidence bundle', () => {
  const finding = (id: string, severity: string, status = 'open'): ReviewFinding => ({
    id, run_id: null, worker_id: 'w1', source: 'manual', severity, status, title: `T ${id}`, detail: '', evidence: [], payload: {}, created_at_ms: 1,
  });
  const acceptance = (status: string, at: number): HumanAcceptance => ({
    id: `a-${status}`, status, target_kind: 'final_gate', target_id: null, final_gate_status: null, summary: `S ${status}`, note: null, evidence: [], payload: {}, created_at_ms: at,
  });
  const decision = (status: string, at: number): MergeDecision => ({
    id: `d-${status}`, status, final_gate_status: 'ready-for-human-merge', summary: `D ${status}`, note: null, snapshot_id: null, payload: {}, created_at_ms: at,
  });
  const receipt = (status: string, at: number): MergeReceipt => ({
    id: `m-${status}`, status, decision_id: null, merge_commit: null, summary: `M ${status}`, verification_summary: null, note: null, payload: {}, created_at_ms: at,
  });
  const exec = (status: string): ExecutionReceipt => ({
    id: `e-${status}`, status, action_kind: 'deploy', target: null, risk_level: 'high', approval_id: null, provider_receipt_id: null,
    summary: `E ${status}`, execution_note: null, evidence: [], payload: {}, created_at_ms: 1,
  });
  const counts = { scannerWorkers: 2, registryWorkers: 3, readableDocs: 1, unreadableDocs: 1, externalApprovals: 0, learningEvents: 4 };
  const base = (over: Partial<EvidenceBundleInputs> = {}): EvidenceBundleInputs => ({
    finalGate: finalGate(passingInputs()), expected: [], findings: [], executionReceipts: [], acceptances: [], decisions: [], mergeReceipts: [], counts, ...over,
  });

  it('blocks on an open "High" finding and reviews a "P2" one', () => {
    const b = evidenceBundle(base({ findings: [finding('f1', 'High'), finding('f2', 'P2'), finding('f3', 'critical', 'resolved')] }));
    expect(b.blockers).toEqual(['High open finding f1: T f1']);
    expect(b.reviewItems).toContain('Open finding f2: T f2');
    expect(b.status).toBe('blocked');
    expect(b.summary).toBe('Evidence bundle blocks completion with 1 blocker(s).');
    expect(b.evidence).toContain('Review findings: 3; open: 2');
  });

  it('lists blocking gate checks, missing results, failed executions and a conflicted latest merge; not the manual-merge line', () => {
    const gate = finalGate({ ...passingInputs(), fullVerifyReceipt: null });
    const b = evidenceBundle(
      base({
        finalGate: gate,
        expected: [expectedOf('missing', 'run-w02'), expectedOf('needs-review', 'run-w03')],
        executionReceipts: [exec('failed'), exec('executed')],
        acceptances: [acceptance('accepted', 1), acceptance('rejected', 2)],
        mergeReceipts: [receipt('merged', 9), receipt('conflict', 10)],
        decisions: [decision('approved_for_manual_merge', 5), decision('blocked', 5)],
      }),
    );
    expect(b.blockers).toEqual([
      'Final Gate blocks Full verify receipt: No saved scripts/verify-local.sh receipt is visible; do not approve final merge readiness from a narrow command.',
      'run-w02 missing: Ask the worker for a DONE_CANDIDATE result at the required result doc path.',
      'deploy execution failed: E failed',
      'Human acceptance rejected: S rejected',
      'Latest merge receipt is conflict: M conflict',
    ]);
    // the decision of the same millisecond stored first in the file is the latest
    expect(b.reviewItems).toEqual(['run-w03 needs review: Needs captain review for 1 non-blocking finding(s).']);
    expect(b.reviewItems.some((r) => r.includes('Manual merge policy'))).toBe(false);
  });

  it.each([
    [{}, 'ready-for-acceptance', 'Evidence bundle is ready for owner acceptance review.'],
    [{ acceptances: [acceptance('accepted', 1)] }, 'accepted', 'Evidence bundle has owner acceptance; manual merge/push is still outside Davedaz Udedizo.'],
  ])('status %#', (over, status, summary) => {
    const b = evidenceBundle(base(over));
    expect([b.status, b.summary]).toEqual([status, summary]);
  });

  it('needs review without acceptance or decision on a gate in review, and copies all three lists', () => {
    const b = evidenceBundle(base({ finalGate: finalGate({ ...passingInputs(), stateDoctor: null }), acceptances: [acceptance('needs_changes', 1)] }));
    expect(b.reviewItems).toEqual([
      'Final Gate has no blocker, but 1 human review check(s) remain.',
      'Review Davedaz Udedizo state health: State Doctor has not run yet; run it before manual merge review.',
      'Human acceptance needs changes: S needs_changes',
      'No human merge decision is recorded yet.',
    ]);
    expect(b.status).toBe('needs-review');
    expect(b.summary).toBe('Evidence bundle needs review with 4 review item(s).');
    expect(b.copyable.split('\n').slice(0, 6)).toEqual(['DAVEDAZ UDEDIZO EVIDENCE BUNDLE', 'Status: needs-review', b.summary, '', 'Blockers:', '- none']);
    expect(b.evidence).toEqual([
      'Final Gate: needs-review - Final Gate has no blocker, but 1 human review check(s) remain.',
      'Scanner workers: 2; registry workers: 3',
      'Readable result docs: 1; unreadable result docs: 1',
      'Expected worker results: 0; blocked/missing: 0; review: 0',
      'Review findings: 0; open: 0',
      'External approvals: 0; execution receipts: 0',
      'Learning events: 4',
      'Human acceptance: needs_changes - S needs_changes',
      'Latest merge decision: none',
      'Latest merge receipt: none',
      'Policy: no auto-merge, no auto-push, no provider execution from this bundle.',
    ]);
  });
});

describe('gate models', () => {
  it('takes no state change from a record file without records (the back end stamps an empty one with the read time)', async () => {
    const { gateModels } = await import('./model');
    const envelope = (key: string, records: unknown[], at: number) => ({ schema_version: 1, repo_root: '/src/repo', state_path: 's', updated_at_ms: at, [key]: records });
    const scan = scanOf([worker('w1', ['docs/notes.md'])]);
    const values = {
      scan, registry: null, completion_runs: envelope('runs', [], 999), review_findings: envelope('findings', [], 999),
      worktree_cleanup_receipts: envelope('receipts', [], 999),
      verification_runs: envelope('runs', [run('v1', 'scripts/verify-local.sh', 'passed', 50)], 50),
    } as never;
    const m = gateModels({ values, sessionRun: null, parsed: parseScanResults(scan), expected: [] });
    expect(m.finalGate.checks.find((c) => c.id === 'full-verify-receipt')?.status).toBe('pass');
    const withFinding = { ...(values as object), review_findings: envelope('findings', [{ id: 'f', run_id: null, worker_id: null, source: 'manual', severity: 'P2', status: 'resolved', title: 't', detail: '', evidence: [], payload: {}, created_at_ms: 60 }], 60) } as never;
    const stale = gateModels({ values: withFinding, sessionRun: null, parsed: parseScanResults(scan), expected: [] });
    expect(stale.finalGate.checks.find((c) => c.id === 'full-verify-receipt')?.detail).toBe(
      'scripts/verify-local.sh receipt v1 is older than latest relevant Davedaz Udedizo state change: review findings.',
    );
  });
});

describe('what makes a full verify stale', () => {
  const envelope = (key: string, records: unknown[], at: number) => ({ schema_version: 1, repo_root: '/src/repo', state_path: 's', updated_at_ms: at, [key]: records });
  const completion = (id: string, createdAt: number, updatedAt: number) => ({
    id, title: id, outcome: 'o', risk_level: 'standard', status: 'planned', current_phase: 'plan', required_controls: [], human_approval_required: false,
    next_actions: [], worker_packets: [], created_at_ms: createdAt, updated_at_ms: updatedAt,
  });
  const finding = (at: number) => ({ id: 'f', run_id: null, worker_id: null, source: 'manual', severity: 'P2', status: 'open', title: 't', detail: '', evidence: [], payload: {}, created_at_ms: at });
  // A full verify receipt at 100, over a worker whose head was committed at 50.
  const base = {
    scan: scanOf([worker('w1', ['src/a.ts'], { head_committed_at_ms: 50 })]),
    registry: { schema_version: 1, repo_root: '/src/repo', registry_path: 'r', workers: [], updated_at_ms: 10 },
    completion_runs: envelope('runs', [completion('run-1', 10, 10)], 10),
    review_findings: envelope('findings', [], 999),
    worktree_cleanup_receipts: envelope('receipts', [], 999),
    verification_runs: envelope('runs', [run('v1', 'scripts/verify-local.sh', 'passed', 100)], 100),
  };
  const registryAt = (at: number) => ({ ...base.registry, updated_at_ms: at, workers: [{ id: 'w1', status: 'ready', updated_at_ms: at }] });

  it.each([
    ['nothing changed since', {}, null],
    ['Mark Ready, a note or the received flag rewrote the registry', { registry: registryAt(500) }, null],
    ['the run\'s phase or next actions were updated', { completion_runs: envelope('runs', [completion('run-1', 10, 500)], 500) }, null],
    ['a scan saw the same worker head', { scan: scanOf([worker('w1', ['src/a.ts'], { head_committed_at_ms: 50 })]) }, null],
    ['a scanner without commit times', { scan: scanOf([worker('w1', ['src/a.ts'], { head_committed_at_ms: null })]) }, null],
    ['a new run was created', { completion_runs: envelope('runs', [completion('run-2', 300, 300), completion('run-1', 10, 10)], 300) }, 'controlled run packets'],
    ['a worker committed again', { scan: scanOf([worker('w1', ['src/a.ts'], { head_committed_at_ms: 50 }), worker('w2', ['src/b.ts'], { head_committed_at_ms: 400 })]) }, 'worker head'],
    ['a review finding was recorded', { review_findings: envelope('findings', [finding(200)], 200) }, 'review findings'],
  ] as const)('%s', async (_, change, staleBy) => {
    const { gateModels } = await import('./model');
    const values = { ...base, ...change } as never;
    const check = gateModels({ values, sessionRun: null, parsed: parseScanResults((values as { scan: ParallelMissionScan }).scan), expected: [] })
      .finalGate.checks.find((c) => c.id === 'full-verify-receipt')!;
    if (staleBy === null) expect(check.status).toBe('pass');
    else expect(check.detail).toBe(`scripts/verify-local.sh receipt v1 is older than latest relevant Davedaz Udedizo state change: ${staleBy}.`);
  });
});
