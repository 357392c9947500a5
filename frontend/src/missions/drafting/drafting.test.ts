import { describe, expect, it } from 'vitest';
import type { ExecutionReceipt, LearningEvent, MergeReceipt, ReviewFinding } from '../records';
import { completionControlModel } from './completionModel';
import { controlDecision, runControlDecision } from './controlDecision';
import { candidateId, learningCandidates, type LearningInputs } from './learningCandidates';
import { draftRequest, learningContext } from './requestDraft';
import { dedupe, fnv1a64Utf16, shorten } from './text';

describe('text rules', () => {
  it.each([
    ['', 'cbf29ce484222325'],
    ['a', 'af63dc4c8601ec8c'],
    ['foobar', '85944171f73967e8'],
    ['한', 'b037114c8768cf9b'],
  ])('FNV-1a over UTF-16 units of %j is %s', (text, hash) => {
    expect(fnv1a64Utf16(text)).toBe(hash);
  });

  it('shortens by characters behind an ellipsis and dedupes without regard to case', () => {
    expect(shorten('  a   b  ', 10)).toBe('a b');
    expect(shorten('abcdef', 4)).toBe('abc…');
    expect(shorten('ab  cdef', 4)).toBe('ab…');
    expect(shorten('한국어입니다', 3)).toBe('한국…');
    expect(dedupe([' Foo ', 'foo', '', 'bar', 'FOO'])).toEqual(['Foo', 'bar']);
  });
});

describe('control decision', () => {
  it('locks a light run whose outcome mentions a deployment', () => {
    const d = runControlDecision({ risk_level: 'light', title: 'Polish copy', outcome: 'then deploy it', captain_note: '' });
    expect(d.mode).toBe('locked');
    expect(d.reasons).toEqual(['risk=low -> quick', 'auto-locked: production deploy/release']);
    expect(d.autoEscalated).toBe(true);
    expect(d.humanApprovalRequired).toBe(true);
  });

  it('gives a saved epic_parallel run the high risk and the five locked controls', () => {
    const d = runControlDecision({ risk_level: 'epic_parallel', title: 'Split the panel', outcome: 'faster screens' });
    expect(d.workItemRisk).toBe('high');
    expect(d.reasons[0]).toBe('risk=high -> locked');
    expect(d.requiredControls).toEqual(['DIRECTIVE', 'GATE', 'INTENT', 'REVIEW', 'HUMAN_APPROVAL']);
    expect(d.autoEscalated).toBe(false);
  });

  it.each([
    ['low', 'rename a label', 'quick', ['DIRECTIVE', 'GATE']],
    ['medium', 'rename a label', 'guarded', ['DIRECTIVE', 'GATE', 'INTENT', 'REVIEW']],
    [undefined, 'rename a label', 'guarded', ['DIRECTIVE', 'GATE', 'INTENT', 'REVIEW']],
    ['low', 'rotate the api_key', 'locked', ['DIRECTIVE', 'GATE', 'INTENT', 'REVIEW', 'HUMAN_APPROVAL']],
    ['low', '결제 화면 수정', 'locked', ['DIRECTIVE', 'GATE', 'INTENT', 'REVIEW', 'HUMAN_APPROVAL']],
    // whole words only: "posted" and "authoring" are not "post" and "auth"
    ['low', 'authoring tools posted', 'quick', ['DIRECTIVE', 'GATE']],
  ] as const)('risk %s with %j is %s', (risk, title, mode, controls) => {
    const d = controlDecision(risk, title, '', 'x');
    expect(d.mode).toBe(mode);
    expect(d.requiredControls).toEqual(controls);
    expect(d.emitsIntent).toBe(mode !== 'quick');
  });
});

describe('request draft', () => {
  it('drafts a login fix as a locked single-packet high_risk run', () => {
    const d = draftRequest('Fix the login redirect after sign-in');
    expect(d.riskLevel).toBe('high_risk');
    expect(d.suggestedExecution).toBe('single_agent');
    expect(d.riskTriggers).toEqual(['auto-locked: auth/permission']);
    expect(d.workerPackets.map((p) => p.id)).toEqual(['W01']);
    expect(d.workerPackets[0]!.title).toBe('Full controlled run');
    expect(runControlDecision({ risk_level: 'light', title: d.title, outcome: d.outcome }).mode).toBe('locked');
    expect(d.captainNote).toContain('Locked risk triggers: auto-locked: auth/permission');
  });

  it('drafts frontend, backend and test work as two parallel packets', () => {
    const d = draftRequest('Change the frontend, the backend and the test plan');
    expect(d.riskLevel).toBe('epic_parallel');
    expect(d.executionReasons).toEqual(['parallel: multiple work surfaces detected (frontend, backend, test)']);
    expect(d.workerPackets.map((p) => [p.id, p.title])).toEqual([
      ['W01', 'Davedaz Udedizo UI flow'],
      ['W02', 'Verification and eval harness'],
    ]);
    expect(d.captainNote.split('\n').slice(0, 2)).toEqual([
      'Use ZI Ruruzedide Dariruz. Agent is worker; gates/review/human decide completion.',
      'Suggested 2 worker packets; require integration gate before merge.',
    ]);
    expect(d.runPrompt).toContain('Execution shape: parallel_agents (2 suggested workers)');
    const prompt = d.workerPackets[1]!.prompt.split('\n');
    expect(prompt[0]).toBe('PACKET W02: Verification and eval harness');
    expect(prompt).toContain('- STATUS: DONE_CANDIDATE or BLOCKED_REQUEST only.');
    expect(d.workerPackets[1]!.acceptance[0]).toBe(
      'Packet focus is satisfied: Verify real behavior and prevent overfitted or checklist-only tests.',
    );
  });

  it('goes parallel past 900 characters, not at 900', () => {
    const at = (n: number) => draftRequest('x'.repeat(n)).suggestedExecution;
    expect(at(900)).toBe('single_agent');
    expect(at(901)).toBe('parallel_agents');
    // no template matches "xxx…": the first two templates
    expect(draftRequest('x'.repeat(901)).workerPackets.map((p) => p.title)).toEqual([
      'Davedaz Udedizo UI flow',
      'Desktop and GTK state',
    ]);
  });

  it.each([
    ['task:', 'Controlled run'],
    ['1.\nAdd the export button', 'Add the export button'],
    ['Task :  Ship   the  thing', 'Ship the thing'],
    ['요청: 화면 정리', '화면 정리'],
    ['## \n---\nReal title', 'Real title'],
  ])('titles %j as %j', (request, title) => {
    expect(draftRequest(request).title).toBe(title);
  });

  it('sorts lines into constraints, preferences and non-goals', () => {
    const d = draftRequest(
      [
        'Goal: faster panel',
        '- The panel must stay read-only',
        '* It should prefer small diffs',
        'Do not touch the registry format',
        'Never auto-merge',
      ].join('\n'),
    );
    expect(d.outcome).toBe('faster panel');
    expect(d.hardConstraints).toEqual([
      'The panel must stay read-only',
      'Never auto-merge',
      'Worker cannot declare DONE; only DONE_CANDIDATE with evidence.',
      'Run the relevant tests and report actual output.',
    ]);
    expect(d.softPreferences).toEqual(['It should prefer small diffs']);
    expect(d.nonGoals).toEqual(['Do not touch the registry format', 'No auto-merge without explicit captain approval.']);
    expect(d.riskLevel).toBe('standard');
    expect(d.acceptance.slice(-3)).toEqual([
      'Constraint respected: The panel must stay read-only',
      'Constraint respected: Never auto-merge',
      'Constraint respected: Worker cannot declare DONE; only DONE_CANDIDATE with evidence.',
    ]);
  });

  it('carries the weightiest unsuperseded learning events, four at most', () => {
    const ev = (id: string, kind: string, status: string, at: number, source: string | null = 'final_gate'): LearningEvent => ({
      id, kind, status, source, run_id: null, worker_id: null, summary: `S ${id}`, lesson: `L ${id}`,
      follow_up: id === 'a' ? 'F a' : null, evidence: [], payload: {}, created_at_ms: at,
    });
    const events = [
      ev('a', 'pattern', 'applied', 5),
      ev('b', 'risk', 'applied', 1),
      ev('c', 'postmortem', 'open', 2, null),
      ev('d', 'pattern', 'open', 3),
      ev('e', 'follow_up', 'applied', 4),
      ev('f', 'risk', 'superseded', 9),
    ];
    expect(learningContext(events, 4)).toEqual([
      '[postmortem/open] S c Lesson: L c',
      '[risk/applied/final_gate] S b Lesson: L b',
      '[pattern/open/final_gate] S d Lesson: L d',
      '[follow_up/applied/final_gate] S e Lesson: L e',
    ]);
    expect(learningContext(events, 0)).toEqual([]);
    expect(draftRequest('small fix', events).runPrompt).toContain('- [postmortem/open] S c Lesson: L c');
  });
});

describe('completion-control model', () => {
  const base = { parallelWorkers: 0, registryWorkers: 0, readableResults: 0, gateStatus: 'empty', gateBlockers: 0, dirtyWorkers: 0, highRiskResults: 0 };

  it('one registry worker, no parallel worker and no result: light, orchestration and results partial', () => {
    const m = completionControlModel({ ...base, registryWorkers: 1 });
    expect(m.profile.label).toBe('LIGHT');
    const status = Object.fromEntries(m.stages.map((s) => [s.id, s.status]));
    expect(status.orchestration).toBe('partial');
    expect(status.worker_results).toBe('partial');
    expect(status.deterministic_gate).toBe('partial');
    expect([m.implemented, m.partial, m.missing]).toEqual([0, 3, 8]);
    expect(m.runtimeSummary).toBe(
      'LIGHT: current Davedaz Udedizo can inspect/gate existing workers, but 8 control stage(s) remain product gaps.',
    );
    expect(m.nextMoves).toHaveLength(5);
    expect(m.nextMoves[0]).toBe('Intent Compiler: Build product-backed intent records before packet generation.');
  });

  it.each([
    [{ parallelWorkers: 2 }, 'epic_parallel'],
    [{ gateBlockers: 1, gateStatus: 'blocked' }, 'high_risk'],
    [{ highRiskResults: 1 }, 'high_risk'],
    [{ parallelWorkers: 1 }, 'standard'],
    [{ readableResults: 1, gateStatus: 'passed' }, 'standard'],
  ])('profile of %j is %s', (over, level) => {
    expect(completionControlModel({ ...base, ...over }).profile.level).toBe(level);
  });

  it('puts a blocking gate before dirty workers in the runtime summary', () => {
    expect(completionControlModel({ ...base, gateBlockers: 2, dirtyWorkers: 1 }).runtimeSummary).toBe(
      'HIGH RISK: gate is blocking 2 issue(s); do not accept worker completion.',
    );
    expect(completionControlModel({ ...base, dirtyWorkers: 1 }).runtimeSummary).toBe(
      'LIGHT: 1 dirty worker(s); completion is not safe.',
    );
  });
});

describe('learning candidates', () => {
  const finding = (id: string, over: Partial<ReviewFinding> = {}): ReviewFinding => ({
    id, run_id: 'run-1', worker_id: 'w1', source: 'pasted_result', severity: 'P1', status: 'open',
    title: 'Missing tests', detail: 'Add them', evidence: ['line 3'], payload: {}, created_at_ms: 1, ...over,
  });
  const empty: LearningInputs = { results: [], finalGate: null, findings: [], mergeReceipts: [], executionReceipts: [], learningEvents: [] };

  it('makes ids from what a candidate came from', () => {
    expect(candidateId('review-finding', ' Finding ABC!! ', ['x'])).toMatch(/^review-finding-finding-abc-[0-9a-f]{16}$/);
    expect(candidateId('final-gate-blocked', '***')).toMatch(/^final-gate-blocked-candidate-/);
    expect(candidateId('a', 'b', ['c'])).toBe(`a-b-${fnv1a64Utf16('a\u001fb\u001fc')}`);
  });

  it('merges two open findings of one source, worker and title; drops one already recorded', () => {
    const list = learningCandidates({ ...empty, findings: [finding('f1'), finding('f2', { evidence: ['line 9'] }), finding('f3', { status: 'resolved' })] });
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ kind: 'pattern', severity: 'review', summary: 'Missing tests', evidence: ['line 3', 'line 9'] });
    const recorded: LearningEvent = {
      id: 'l1', kind: 'pattern', status: 'open', source: 'other', run_id: null, worker_id: null, summary: 'unrelated',
      lesson: '', follow_up: null, evidence: [], payload: { learning_candidate_id: list[0]!.id }, created_at_ms: 2,
    };
    expect(learningCandidates({ ...empty, findings: [finding('f1'), finding('f2')], learningEvents: [recorded] })).toEqual([]);
    const sameKey = { ...recorded, payload: {}, source: 'PASTED_RESULT ', worker_id: 'W1', summary: 'missing tests' };
    expect(learningCandidates({ ...empty, findings: [finding('f1')], learningEvents: [sameKey] })).toEqual([]);
  });

  it('turns a conflicted merge into a postmortem whose follow-up is its note', () => {
    const receipt: MergeReceipt = {
      id: 'mr-1', status: 'conflict', decision_id: null, merge_commit: null, summary: 'conflicts in a.ts',
      verification_summary: 'aborted', note: 'rebase w2 first', payload: {}, created_at_ms: 1,
    };
    const [c] = learningCandidates({ ...empty, mergeReceipts: [receipt, { ...receipt, id: 'mr-2', status: 'merged' }] });
    expect(c).toMatchObject({
      kind: 'postmortem', source: 'merge_receipt', summary: 'Manual merge ended as conflict.',
      follow_up: 'rebase w2 first', evidence: ['merge receipt: mr-1', 'conflicts in a.ts'], severity: 'risk',
    });
  });

  it('lists a low-risk failed execution after every risk candidate', () => {
    const exec: ExecutionReceipt = {
      id: 'ex-1', status: 'failed', action_kind: 'send_email', target: null, risk_level: 'low', approval_id: null,
      provider_receipt_id: null, summary: 'smtp refused', execution_note: null, evidence: ['550'], payload: {}, created_at_ms: 1,
    };
    const list = learningCandidates({
      ...empty,
      executionReceipts: [exec],
      findings: [finding('f1', { severity: 'p0-critical', title: 'Fake done' })],
      finalGate: { status: 'blocked', checks: [{ id: 'main-clean', label: 'Canonical main', status: 'block', detail: 'dirty' }] },
    });
    expect(list.map((c) => [c.source, c.severity])).toEqual([
      ['final_gate', 'risk'],
      ['pasted_result', 'risk'],
      ['external_execution', 'review'],
    ]);
    expect(list[0]).toMatchObject({ summary: 'Final Gate blocked merge with 1 blocking check(s).', evidence: ['Canonical main: dirty'] });
    expect(list[2]).toMatchObject({ summary: 'send_email execution was failed.', follow_up: 'smtp refused', evidence: ['execution receipt: ex-1', '550'] });
  });

  it('proposes a gap follow-up and a blocked-result risk per parsed result, twelve at most', () => {
    const results = Array.from({ length: 8 }, (_, i) => ({
      taskId: `W${i}`, workerId: `w${i}`, docPath: `docs/w${i}.md`, commitHash: 'abc1234', gaps: ['UI not wired'],
      reportStatus: 'blocked', blockers: [{ title: 'P0 gap remains', detail: 'explicit not-implemented/not-wired gap' }],
    }));
    const list = learningCandidates({ ...empty, results });
    expect(list).toHaveLength(12);
    expect(list.slice(0, 8).every((c) => c.kind === 'risk')).toBe(true);
    expect(list[0]).toMatchObject({
      summary: 'W0 was blocked by the completion gate.',
      follow_up: 'explicit not-implemented/not-wired gap',
      evidence: ['result doc: docs/w0.md', 'commit: abc1234', 'gap: UI not wired', 'blocker: P0 gap remains'],
    });
    expect(list[8]).toMatchObject({ kind: 'follow_up', summary: 'W0 reported 1 open gap(s).', follow_up: 'UI not wired' });
  });
});
