import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { fill } from './fill';
import { parseScanResults } from './parsedResults';
import {
  canonicalMainLine, currentStep, currentWorkersLine, currentWorkersText, eventConcernsRepo, fullVerifyRequiredAfter, gateForWorker,
  latestFullVerifyReceipt, latestRunnerReceipt, liveUpdateLine, mergedWorkerIds, missionDone, pairRegistryWorkers, registryCardState,
  repairPlanText, runFlow, runIdForWorker, startHereCards, triageWorkers, viewNeeds, type RecordCounts,
} from './panelModel';
import { HEAD, registryWorker, scanOf, scannedWorker } from './testFixtures';
import type { CompletionRun, StateDoctorReport, VerificationRunRecord } from './types';

const doc = (present: boolean) => ({ present, path: present ? 'd/w-result.md' : null, markdown: present ? '# x' : null, read_error: null, truncated: false });

describe('worker triage', () => {
  it.each([
    ['merged', {}, {}, 'recently_integrated', 'Registry status is merged.'],
    ['rejected', {}, {}, 'archived', 'Closed or historical registry record kept for traceability.'],
    ['ready', {}, {}, 'ready_to_integrate', 'Captain marked this worker ready.'],
    ['blocked', {}, {}, 'needs_review', 'Worker is blocked and needs a fix or decision.'],
    ['reviewing', {}, {}, 'needs_review', 'Captain review is still required.'],
    ['planned', {}, {}, 'active_now', 'Result is still missing or not marked received.'],
    ['working', { result_doc_received: true }, {}, 'active_now', 'Worker status is working.'],
    ['reported', {}, { dirty: true, result_doc: doc(true) }, 'active_now', 'Scanner still sees uncommitted changes for this worker.'],
    ['reported', {}, { result_doc: doc(true) }, 'archived', 'Reported result is already recorded and no dirty scanned changes are visible.'],
    ['reported', {}, {}, 'active_now', 'Result is still missing or not marked received.'],
  ])('%s %j %j → %s', (status, worker, scanned, group, reason) => {
    const triage = triageWorkers([registryWorker('w1', status, worker)], scanOf([scannedWorker('w1', scanned)]));
    const entries = Object.values(triage.groups).flat();
    expect(entries).toHaveLength(1);
    expect(entries[0]).toMatchObject({ group, reason, status });
  });

  it('adds scanner-only workers to "active now", pairs registered ones by id, sorts and counts', () => {
    const scan = scanOf([
      scannedWorker('w2', { dirty: true }),
      scannedWorker('w1', { result_doc: doc(true) }),
      scannedWorker('w3'),
      { ...scannedWorker('main'), is_parallel_worker: false },
    ]);
    const triage = triageWorkers([registryWorker('w2', 'planned'), registryWorker('w9', 'merged')], scan);
    expect(triage.groups.active_now.map((e) => [e.id, e.status, e.registry ? 'registered' : 'scanner'])).toEqual([
      ['w1', 'scanner-only', 'scanner'],
      ['w2', 'planned', 'registered'],
      ['w3', 'scanner-only', 'scanner'],
    ]);
    expect(triage.scannerOnly).toBe(2);
    expect(triage.scannerSeen).toBe(1);
    expect(triage.headline).toBe('3 worker item(s) need attention: 3 active, 0 review, 0 ready.');
    expect(currentWorkersLine(triage)).toBe('3 worker record needs action.');
  });

  it('words the headline without action', () => {
    const archivedOnly = triageWorkers([registryWorker('w1', 'rejected'), registryWorker('w2', 'rejected')], null);
    expect(archivedOnly.headline).toBe('No current worker action. 2 historical worker record(s) are archived.');
    expect(currentWorkersLine(archivedOnly)).toBe('No current worker action. 2 historical worker records kept for traceability.');
    expect(currentWorkersLine(triageWorkers([registryWorker('w1', 'rejected')], null))).toBe(
      'No current worker action. 1 historical worker record kept for traceability.',
    );
    expect(triageWorkers([], null).headline).toBe('No current worker action.');
  });

  it('words the headline in Korean with the same counts', () => {
    const cases: Array<[Parameters<typeof triageWorkers>[0], string]> = [
      [[registryWorker('w1', 'planned'), registryWorker('w2', 'ready')], '워커 항목 2개에 조치가 필요해요: 진행 1, 검토 0, 준비 1.'],
      [[registryWorker('w1', 'rejected'), registryWorker('w2', 'rejected')], '지금 할 워커 조치가 없어요. 지난 워커 기록 2개는 보관돼 있어요.'],
      [[], '지금 할 워커 조치가 없어요.'],
    ];
    for (const [workers, line] of cases) expect(triageWorkers(workers, null, 'ko').headline).toBe(line);
  });
});

describe('registry cards', () => {
  const passingDoc = `# W1\nStatus: DONE_CANDIDATE\nCommit: ${HEAD.slice(0, 8)}\n## Verification\n- \`pnpm --filter web test\` - 3 tests passed\n## Risk\n- low\n## Gaps\n- none`;
  const scan = scanOf([scannedWorker('w1', { result_doc: { ...doc(true), markdown: passingDoc } })]);
  const results = parseScanResults(scan).results;

  it.each([
    ['reported', true, true, true, true],
    ['reviewing', true, true, false, true],
    ['planned', true, false, true, true],
    ['ready', true, false, true, true],
    ['merged', true, false, true, false],
    ['rejected', true, false, true, false],
  ])('status %s with a passing gate: received %s, ready %s, reviewing %s, block %s', (status, received, ready, reviewing, block) => {
    const [paired] = pairRegistryWorkers([registryWorker('W1'.toLowerCase(), status)], scan);
    const card = registryCardState(paired!, gateForWorker('W1', results), false);
    expect([card.canMarkReceived, card.canMarkReady, card.canMoveToReviewing, card.canBlock]).toEqual([received, ready, reviewing, block]);
    // a planned worker is told the step before Mark Ready
    expect(card.readyBlocked).toBe(status === 'planned' ? 'Completion Gate passed. Move the worker to reviewing, then mark it ready.' : null);
    expect(card.markReadyTitle).toBe('Completion Gate passed.');
  });

  it('without a parsed result the gate is missing, one block, and Mark Ready stays off', () => {
    const [paired] = pairRegistryWorkers([registryWorker('w1', 'reviewing', { result_doc_received: true })], scan);
    const card = registryCardState(paired!, null, false);
    expect(card).toMatchObject({
      scan: 'seen', head: HEAD.slice(0, 7), result: 'received', gate: 'missing', blocks: 1, canMarkReady: false, canMarkReceived: false,
      readyBlocked: 'Completion Gate has no readable result doc for this worker.',
    });
  });

  it('disables everything while busy', () => {
    const [paired] = pairRegistryWorkers([registryWorker('w1', 'reported')], scan);
    const card = registryCardState(paired!, gateForWorker('w1', results), true);
    expect([card.canMarkReceived, card.canMarkReady, card.canMoveToReviewing, card.canBlock]).toEqual([false, false, false, false]);
  });
});

describe('frame lines', () => {
  it('builds the live-update line from what the payload has', () => {
    expect(liveUpdateLine(null, String)).toBeNull();
    expect(liveUpdateLine({ kind: 'registry_worker_update', id: 'w1', changed_at_ms: 5 }, (ms) => `t${ms}`)).toBe(
      'Live update: registry_worker_update · w1 · t5',
    );
    expect(liveUpdateLine({}, String)).toBe('Live update: mission-control state changed');
  });

  it('compares an event with the root git resolved', () => {
    expect(eventConcernsRepo({ repo_root: '/work/shop' }, '/work/shop')).toBe(true);
    expect(eventConcernsRepo({ repo_root: '/work/shop/' }, '/work/shop')).toBe(true);
    expect(eventConcernsRepo({ repo_root: '/work/other' }, '/work/shop')).toBe(false);
    expect(eventConcernsRepo({ repo_root: null }, '/work/shop')).toBe(true);
  });

  it('describes the canonical main', () => {
    const main = { path: '/r', branch: null, head: null, dirty: true, status_lines: ['## main', ' M a', ' M b'], ahead: 2, behind: null, diverged: false };
    expect(canonicalMainLine(main)).toEqual({
      text: 'Canonical main: needs attention /r · detached · unknown · ahead 2 / behind ?',
      attention: true,
      extraLines: [' M a', ' M b'],
    });
  });

  it('computes only the models a view shows', () => {
    expect(viewNeeds('overview')).toMatchObject({ parsed: false, expected: false, cleanup: false });
    expect(viewNeeds('raw').parsed).toBe(false);
    expect(viewNeeds('results')).toMatchObject({ parsed: true, expected: true, finalGate: false });
    expect(Object.values(viewNeeds('all')).every(Boolean)).toBe(true);
  });
});

describe('the Run Flow rail', () => {
  const counts = (o: Partial<RecordCounts> = {}): RecordCounts => ({
    runs: 0, verificationRuns: 0, reviewSnapshots: 0, mergeDecisions: 0, mergeReceipts: 0, cleanupReceipts: 0, reissues: 0,
    findings: 0, approvals: 0, executions: 0, learnings: 0, acceptances: 0, ...o,
  });
  it.each([
    [counts(), 0, 'plan'],
    [counts({ runs: 1 }), 0, 'results'],
    [counts({ runs: 1 }), 1, 'merge'],
    [counts({ runs: 1, findings: 1, verificationRuns: 1 }), 0, 'merge'],
    [counts({ runs: 1, findings: 1, verificationRuns: 1, acceptances: 1 }), 0, 'guide'],
  ])('%j with %i readable → %s', (c, readable, step) => {
    expect(currentStep(c, readable)).toBe(step);
  });

  it('marks done and current steps', () => {
    const rail = runFlow(counts({ runs: 2 }), 0);
    expect(rail.buttons.map((b) => [b.label, b.detail])).toEqual([
      ['✓ Plan', '2 run saved.'],
      ['→ Results', 'Read result docs or use paste fallback.'],
      ['Gate', 'Run real verification, then review Final Gate.'],
      ['Smoke', 'Use only when doing the full manual pass.'],
    ]);
  });
});

describe('the Start view\'s counted sentences', () => {
  const counts = (o: Partial<RecordCounts> = {}): RecordCounts => ({
    runs: 0, verificationRuns: 0, reviewSnapshots: 0, mergeDecisions: 0, mergeReceipts: 0, cleanupReceipts: 0, reissues: 0,
    findings: 0, approvals: 0, executions: 0, learnings: 0, acceptances: 0, ...o,
  });
  const says = (lang: 'en' | 'ko', key: string, values: Record<string, number>) => fill(lookup(lang, key), values);
  const stages = [counts(), counts({ runs: 3 }), counts({ runs: 3, findings: 2, verificationRuns: 1 }), counts({ runs: 3, findings: 2, verificationRuns: 1, acceptances: 4 })];

  // the keyed English is the model's own sentence, and the Korean names the same counts
  it.each(stages.map((c) => [JSON.stringify(c), c]))('cards and rail at %s', (_, c) => {
    for (const card of startHereCards(c)) {
      expect(says('en', card.textKey, { n: card.n })).toBe(card.text);
      expect(says('ko', card.textKey, { n: card.n })).toMatch(/[\uac00-\ud7a3]/);
      if (card.n > 0) expect(says('ko', card.textKey, { n: card.n })).toContain(String(card.n));
    }
    for (const b of runFlow(c, 5).buttons) {
      expect(says('en', b.detailKey, b.values)).toBe(b.detail);
      expect(says('ko', b.detailKey, b.values)).not.toMatch(/\{\w+\}/);
    }
  });

  it.each([
    ['action', [registryWorker('w1', 'planned')]],
    ['one archived', [registryWorker('w1', 'rejected')]],
    ['two archived', [registryWorker('w1', 'rejected'), registryWorker('w2', 'rejected')]],
    ['none', []],
  ])('the Current Workers line: %s', (_, workers) => {
    const triage = triageWorkers(workers, null);
    const { key, n } = currentWorkersText(triage);
    expect(says('en', key, { n })).toBe(currentWorkersLine(triage));
  });
});

describe('receipts', () => {
  const runOf = (command: string, created: number, status = 'passed'): VerificationRunRecord => ({
    id: `r${created}`, command, argv: [], cwd: '/r', status, exit_code: 0, duration_ms: 12, stdout_tail: '', stderr_tail: '', evidence_markdown: '', created_at_ms: created,
  });
  it('prefers this session\'s run, else the newest saved one', () => {
    const saved = [runOf('pnpm lint', 1), runOf('scripts/verify-local.sh', 3, 'failed'), runOf('pnpm lint', 2)];
    expect(latestRunnerReceipt(null, saved)?.message).toBe('saved runner receipt failed in 12ms');
    expect(latestFullVerifyReceipt(null, saved)?.message).toBe('saved scripts/verify-local.sh receipt failed in 12ms');
    expect(latestFullVerifyReceipt(runOf('pnpm lint', 9), saved)?.run.id).toBe('r3');
    expect(latestRunnerReceipt(runOf('pnpm lint', 0), saved)?.fromThisSession).toBe(true);
    expect(fullVerifyRequiredAfter([{ label: 'worker registry', updatedAtMs: 5 }, { label: 'review findings', updatedAtMs: 0 }, { label: 'x', updatedAtMs: null }])).toEqual({ atMs: 5, label: 'worker registry' });
  });
});

describe('the repair plan', () => {
  it('lists the open checks and candidates', () => {
    const report: StateDoctorReport = {
      repo_root: '/r', checked_at_ms: 7, status: 'review', copyable_report: '',
      checks: [
        { id: 'a', label: 'Registry', status: 'pass', detail: 'ok', path: null, destructive: false },
        { id: 'b', label: 'Locks', status: 'review', detail: 'stale lock', path: '.veskel/x.lock', destructive: false },
      ],
      repair_candidates: [{ id: 'c', title: 'Remove lock', detail: 'after checking', path: null, destructive: true }],
    };
    const text = repairPlanText(report);
    expect(text.split('\n').slice(0, 4)).toEqual(['DAVEDAZ UDEDIZO STATE REPAIR PLAN', 'Status: review', 'Repo: /r', 'Checked at: 7']);
    expect(text).toContain('Blocking / review checks:\n- REVIEW Locks: stale lock (.veskel/x.lock)\n\nRepair candidates:\n- Remove lock: after checking\n\n');
    expect(text.endsWith('- Captain note describing what was changed and why.')).toBe(true);
    expect(repairPlanText({ ...report, checks: [], repair_candidates: [] })).toContain('Blocking / review checks:\n- none\n\nRepair candidates:\n- none');
  });
});

// ---- a mission whose workers are merged ----------------------------------------------------------

const completionRun = (id: string, packets: string[], at: number, title = id): CompletionRun => ({
  id, title, outcome: 'o', risk_level: 'standard', status: 'planned', current_phase: 'plan', required_controls: [], human_approval_required: false,
  next_actions: [], worker_packets: packets.map((p) => ({ id: p, title: 'Auth API', focus: '', risk_level: 'low', suggested_files: [], acceptance: [], prompt: 'p' })),
  created_at_ms: at, updated_at_ms: at,
});
const receipt = (status: string, payload: unknown) => ({ id: `r-${status}`, status, payload, created_at_ms: 1 });
const receiptsFile = (...receipts: unknown[]) => ({ schema_version: 1, repo_root: '/r', state_path: 's', updated_at_ms: 1, receipts }) as never;

describe('merged workers', () => {
  const counts = (o: Partial<RecordCounts> = {}): RecordCounts => ({
    runs: 0, verificationRuns: 0, reviewSnapshots: 0, mergeDecisions: 0, mergeReceipts: 0, cleanupReceipts: 0, reissues: 0, findings: 0,
    approvals: 0, executions: 0, learnings: 0, acceptances: 0, ...o,
  });
  it('takes the workers of "merged" receipts only, in lower case', () => {
    const ids = mergedWorkerIds(receiptsFile(
      receipt('merged', { worker_id: 'Run-1-W1' }),
      receipt('conflict', { worker_id: 'run-1-w2' }),
      receipt('merged', { worker_id: '' }),
      receipt('merged', null),
      receipt('merged', { worker_id: 7 }),
    ));
    expect([...ids]).toEqual(['run-1-w1']);
    expect(mergedWorkerIds(null).size).toBe(0);
  });

  it('counts a worker a merged receipt names as integrated before the registry says so', () => {
    const workers = [registryWorker('run-1-w1', 'ready'), registryWorker('run-1-w2', 'ready'), registryWorker('run-1-w3', 'merged')];
    const triage = triageWorkers(workers, null, 'en', new Set(['run-1-w1']));
    expect(triage.groups.recently_integrated.map((e) => [e.id, e.reason])).toEqual([
      ['run-1-w1', 'A merge receipt records this worker as merged.'],
      ['run-1-w3', 'Registry status is merged.'],
    ]);
    expect(triage.groups.ready_to_integrate.map((e) => e.id)).toEqual(['run-1-w2']);
    expect(triage.actionCount).toBe(1);
  });

  it.each([
    ['no saved run', [], ['run-1-w1'], null],
    ['a run without packets dispatched nothing', [completionRun('run-1', [], 5)], [], null],
    ['every packet of the newest run merged', [completionRun('run-1', ['w1', 'w2'], 5, 'Ship')], ['run-1-w1', 'run-1-w2'], { runId: 'run-1', runTitle: 'Ship' }],
    ['one packet still open', [completionRun('run-1', ['w1', 'w2'], 5)], ['run-1-w1'], null],
    ['an older run merged, the newest not', [completionRun('old', ['w1'], 1), completionRun('new', ['w1'], 9)], ['old-w1'], null],
    ['the newest merged, an older one not', [completionRun('old', ['w1'], 1), completionRun('new', ['w1'], 9, 'New')], ['new-w1'], { runId: 'new', runTitle: 'New' }],
  ] as const)('%s', (_, runs, merged, done) => {
    expect(missionDone(runs as unknown as CompletionRun[], new Set(merged))).toEqual(done);
  });

  it('reads "done" on the rail and in Current Workers once the mission is done', () => {
    expect(currentStep(counts({ runs: 1 }), 0, true)).toBe('done');
    const rail = runFlow(counts({ runs: 1 }), 0, true);
    expect(rail.step).toBe('done');
    expect(rail.buttons.some((b) => b.label.startsWith('→ '))).toBe(false);
    const idle = triageWorkers([registryWorker('w1', 'merged')], null);
    expect(currentWorkersText(idle, true)).toEqual({ key: 'mstart.workers.done', n: 0 });
    // work of another run still counts
    expect(currentWorkersText(triageWorkers([registryWorker('w2', 'planned')], null), true).key).toBe('mstart.workers.action');
  });

  it.each([
    ['its id, any case', { id: 'RUN-2-W1', branch: null }, 'run-2'],
    ['its branch', { id: 'renamed', branch: 'parallel/run-1-w1-auth-api' }, 'run-1'],
    ['the newest of two runs whose ids give the same worker id', { id: 'ship-w1', branch: null }, 'ship'],
    ['none', { id: 'stranger', branch: 'parallel/stranger' }, null],
  ] as const)('finds the run that dispatched a worker by %s', (_, worker, runId) => {
    const runs = [completionRun('run-1', ['w1'], 1), completionRun('Ship', ['w1'], 3), completionRun('run-2', ['w1'], 2), completionRun('ship', ['w1'], 4)];
    expect(runIdForWorker(runs, worker)).toBe(runId);
  });
});

