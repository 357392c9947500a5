import { describe, expect, it } from 'vitest';
import type { ExpectedResult } from '../dispatch';
import { draftRequest } from '../drafting/requestDraft';
import { pastedResultCheck } from '../drafting/pastedCheck';
import type { FinalGate, FinalGateCheck } from '../gates/finalGate';
import type { MergeDecision } from '../records';
import { shorten } from '../drafting/text';
import { registryWorker } from '../testFixtures';
import {
  ACCEPTANCE_TARGET, SMOKE_REQUEST, acceptanceDraft, acceptancePreset, allPacketsText, decisionDraft, decisionPreset, emptyRunForm, evidenceLines,
  executionDraft, emptyExecutionForm, fixReissue, formFromCandidate, gateFinding, learningDraft, mergeArming, mergeReceiptDraft, mergeRequest,
  mergeableWorkers, mergedWorkerOf, needsApproval, openRequestsReissue, pastedFinding, pastedHasFindings, pastedSnapshot, resultRequestReissue,
  runDraft, runPath, trimmedOrNull, withApproval, approvalDraft, emptyApprovalForm, emptyLearningForm, gateSnapshot, presetEvidence,
} from './drafts';

const check = (id: string, status: FinalGateCheck['status'], extra: Partial<FinalGateCheck> = {}): FinalGateCheck => ({
  id, label: `Label ${id}`, status, detail: `detail ${id}`, ...extra,
});

function gateOf(checks: FinalGateCheck[]): FinalGate {
  const counted = checks.filter((c) => !c.informational);
  const blockingChecks = counted.filter((c) => c.status === 'block').length;
  const reviewChecks = counted.filter((c) => c.status === 'review').length;
  const status = blockingChecks > 0 ? 'blocked' : reviewChecks > 0 ? 'needs-review' : 'ready-for-human-merge';
  return { status, summary: `summary ${status}`, checks, blockingChecks, reviewChecks, checklist: `CHECKLIST ${status}` };
}

const INFO = check('manual-merge', 'review', { informational: true });
const READY = gateOf([check('a', 'pass'), INFO]);
const REVIEW = gateOf([check('a', 'pass'), check('b', 'review'), INFO]);
const BLOCKED = gateOf([check('a', 'block'), check('b', 'review'), check('c', 'pass'), INFO]);

const decision = (id: string, status: string, at: number, gate = 'ready-for-human-merge'): MergeDecision => ({
  id, status, final_gate_status: gate, summary: '', note: null, snapshot_id: null, payload: {}, created_at_ms: at,
});

describe('text rules', () => {
  it.each([
    ['comma on one line', 'alpha, beta', ['alpha', 'beta']],
    ['the same line twice', 'alpha\nalpha', ['alpha']],
    ['blank pieces and CRLF', ' a ,, \r\n\r\n b \r c ', ['a', 'b', 'c']],
    ['repeats are exact, not caseless', 'Alpha\nalpha\nAlpha', ['Alpha', 'alpha']],
    ['nothing', '   \n ,', []],
  ])('evidence lines: %s', (_, text, lines) => {
    expect(evidenceLines(text)).toEqual(lines);
  });

  it.each([
    ['short stays', '  a   b ', 10, 'a b'],
    ['exactly n stays', 'abcde', 5, 'abcde'],
    ['longer is cut to n-1 and "…"', 'abcdef', 5, 'abcd…'],
    ['the cut is trimmed before "…"', 'abc defgh', 5, 'abc…'],
  ])('shortening: %s', (_, text, n, out) => {
    expect(shorten(text, n)).toBe(out);
  });

  it('trimmed or null', () => {
    expect(trimmedOrNull('  x ')).toBe('x');
    expect(trimmedOrNull(' \n ')).toBeNull();
  });
});

describe('completion control', () => {
  it('saves the untouched risk level and the texts as typed, without the generated prompt', () => {
    const form = { ...emptyRunForm(), title: '  Run ', outcome: ' works ', captain_note: ' careful ', generated_prompt: 'PROMPT', source_request: ' ask ' };
    form.worker_packets = [{ id: 'W01', title: 'T', focus: 'F', riskLevel: 'standard', suggestedFiles: ['a'], acceptance: ['x'], prompt: 'P' }];
    const draft = runDraft(form);
    expect(draft).toEqual({
      title: '  Run ', source_request: ' ask ', outcome: ' works ', risk_level: 'epic_parallel', captain_note: ' careful ',
      worker_packets: [{ id: 'W01', title: 'T', focus: 'F', risk_level: 'standard', suggested_files: ['a'], acceptance: ['x'], prompt: 'P' }],
    });
    expect(JSON.stringify(draft)).not.toContain('PROMPT');
  });

  it('the smoke request is five lines that draft two parallel packets', () => {
    const lines = SMOKE_REQUEST.split('\n');
    expect(lines).toHaveLength(5);
    expect(lines[0]).toMatch(/^Davedaz Udedizo smoke test:/);
    const d = draftRequest(SMOKE_REQUEST);
    expect(d.suggestedExecution).toBe('parallel_agents');
    expect(d.workerPackets.map((p) => p.id)).toEqual(['W01', 'W02']);
  });

  it.each([
    ['empty form, no runs', {}, 0, ['current', 'locked', 'locked', 'locked', 'locked'], 'Enter the full request exactly as received.'],
    ['request only', { source_request: 'x' }, 0, ['done', 'current', 'locked', 'locked', 'locked'], 'Click Draft Plan From Request.'],
    // a captain note alone counts as drafting for the path but not for the next action
    ['request and a note', { source_request: 'x', captain_note: 'n' }, 0, ['done', 'done', 'locked', 'locked', 'locked'], 'Click Draft Plan From Request.'],
    ['title only', { source_request: 'x', title: 't' }, 0, ['done', 'done', 'locked', 'locked', 'locked'], 'Review or paste a worker prompt before copying.'],
    ['prompt, no outcome', { source_request: 'x', title: 't', generated_prompt: 'p' }, 0, ['done', 'done', 'ready', 'locked', 'locked'], 'Fill title and outcome, then save the run.'],
    ['ready to save', { source_request: 'x', title: 't', outcome: 'o', generated_prompt: 'p' }, 0, ['done', 'done', 'ready', 'ready', 'locked'], 'Copy packets, then Save Controlled Run.'],
    ['saved and reset', {}, 1, ['done', 'done', 'done', 'done', 'current'], 'Read result docs in Result Inbox; paste only if a worker cannot write one.'],
    // the note alone holds the path open, but the next action ignores it
    ['saved, a note typed again', { captain_note: 'n' }, 1, ['current', 'done', 'locked', 'done', 'current'], 'Read result docs in Result Inbox; paste only if a worker cannot write one.'],
  ])('run path: %s', (_, patch, saved, statuses, next) => {
    const path = runPath({ ...emptyRunForm(), ...patch }, saved);
    expect(path.steps.map((s) => s.status)).toEqual(statuses);
    expect(path.next).toBe(next);
  });

  it('copies packets joined by "---" lines, or the prompt without packets', () => {
    expect(allPacketsText(['a', 'b'], 'g')).toBe('a\n\n---\n\nb');
    expect(allPacketsText([], 'g')).toBe('g');
  });
});

const expected = (n: number, status: ExpectedResult['status']): ExpectedResult => ({
  runId: 'run-1', runTitle: 'Run', packetId: `W${String(n).padStart(2, '0')}`, workerId: `run-1-w${n}`, title: `Packet ${n}`,
  resultDocPath: `docs/w${n}.md`, status, matchedTaskId: null, gateSummary: '', nextAction: 'Ask the worker.', resultRequestPrompt: `REQUEST ${n} `.repeat(150),
});

describe('Result Inbox drafts', () => {
  it('a result request names its packet and run, its prompt shortened to 1000 characters', () => {
    const d = resultRequestReissue(expected(1, 'missing'));
    expect(d).toMatchObject({ kind: 'result_request', status: 'sent', worker_id: 'W01', run_id: 'run-1', summary: 'Requested DONE_CANDIDATE result evidence for W01: Ask the worker.' });
    expect(Array.from(d.prompt_excerpt as string)).toHaveLength(1000);
    expect((d.prompt_excerpt as string).endsWith('…')).toBe(true);
  });

  it('the open requests reissue counts and lists every open entry, beyond the twelve listed', () => {
    const open = Array.from({ length: 14 }, (_, i) => expected(i + 1, i % 2 ? 'blocked' : 'missing'));
    const d = openRequestsReissue(open);
    expect(d.summary).toBe('Requested 14 open worker result(s).');
    expect(d.worker_id).toBeNull();
    const payload = d.payload as { count: number; workers: Array<{ packet_id: string }> };
    expect(payload.count).toBe(14);
    expect(payload.workers.map((w) => w.packet_id).at(-1)).toBe('W14');
  });

  const doc = (status: string, risk = '## Risk\n- low\n\n') =>
    `# W3 Result: Part\n\nStatus: ${status}\nCommit: 3fa9c2b1d4e5f60718293a4b5c6d7e8f90a1b2c3\n\n## Changed files\n- \`src/a.ts\`\n\n` +
    `## Verification\n- \`pnpm --filter @shop/web test\` - 12 tests passed, exit code 0\n\n${risk}## Known gaps\n- none\n`;
  const DONE = doc('DONE');
  const REVIEW_ONLY = doc('DONE_CANDIDATE', '## Risk\n- medium\n\n');

  it.each([
    ['a fake DONE: control finding first, P0', DONE, 'P0', /^P0 Worker declared DONE directly: /],
    ['review items only: P1', REVIEW_ONLY, 'P1', /^P2 /],
  ])('pasted finding: %s', (_, text, severity, first) => {
    const v = pastedResultCheck(text, 'w3', 'src/a.ts');
    expect(pastedHasFindings(v)).toBe(true);
    const d = pastedFinding(v);
    expect(d.severity).toBe(severity);
    expect((d.evidence as string[])[0]).toMatch(first);
    expect((d.evidence as string[]).length).toBeLessThanOrEqual(12);
    expect(d).toMatchObject({ source: 'pasted_result_review', status: 'open', run_id: null, title: `${v.workerId} pasted result requires review` });
  });

  it('a passing pasted result offers no finding; its snapshot records the card', () => {
    const v = pastedResultCheck(doc('DONE_CANDIDATE'), 'w5', 'src/a.ts');
    expect(v.status).toBe('passed');
    expect(pastedHasFindings(v)).toBe(false);
    const snap = pastedSnapshot(v);
    expect(snap).toMatchObject({ kind: 'pasted_result_review', worker_id: 'W5', status: 'passed', payload: { parsed: true, commit_status: 'found', fix_prompt: null, parse_error: null } });
  });

  it('an unparsed paste snapshots as "unparsed result" and its fix reissue carries the prompt', () => {
    const v = { ...pastedResultCheck('no result here', 'w6', ''), card: null, parseError: 'unreadable' };
    const snap = pastedSnapshot(v).payload as Record<string, unknown>;
    expect(snap).toMatchObject({ parsed: false, task_id: 'W6', title: 'unparsed result', commit_status: 'unknown' });
    expect(fixReissue(v)).toMatchObject({ kind: 'fix_packet', status: 'sent', worker_id: 'W6', run_id: null });
    expect((fixReissue(v).prompt_excerpt as string).startsWith('FIX PACKET for W6')).toBe(true);
  });
});

describe('Final Gate drafts', () => {
  it.each([
    ['one blocking check', BLOCKED, 'P0', ['Label a: detail a', 'Label b: detail b', 'Label manual-merge: detail manual-merge']],
    ['review checks only', REVIEW, 'P1', ['Label b: detail b', 'Label manual-merge: detail manual-merge']],
  ])('gate finding: %s', (_, gate, severity, evidence) => {
    const d = gateFinding(gate);
    expect(d).toMatchObject({ source: 'final_gate', status: 'open', severity, title: `Final Gate ${gate.status}`, detail: gate.summary, evidence });
    expect((d.payload as { checks: FinalGateCheck[] }).checks.map((c) => c.status)).not.toContain('pass');
  });

  it('a decision while the gate needs review is preset to block and names that gate status', () => {
    expect(decisionPreset(REVIEW)).toBe('blocked');
    expect(decisionPreset(READY)).toBe('approved_for_manual_merge');
    const d = decisionDraft(REVIEW, decisionPreset(REVIEW), '  ', null);
    expect(d).toMatchObject({ status: 'blocked', final_gate_status: 'needs-review', summary: 'Manual merge blocked: summary needs-review', note: null, snapshot_id: null });
    expect(d.payload).toMatchObject({ manual_merge_only: true, snapshot_id: null });
  });

  it('a receipt without a decision has a null decision id; texts trimmed or null', () => {
    const d = mergeReceiptDraft(READY, { status: 'conflict', mergeCommit: '  ', verificationSummary: ' tests ok ', note: '' }, null);
    expect(d).toMatchObject({
      status: 'conflict', decision_id: null, merge_commit: null, verification_summary: 'tests ok', note: null,
      summary: 'Manual merge hit conflicts: summary ready-for-human-merge',
    });
    expect(d.payload).toMatchObject({ decision_id: null, manual_merge_receipt_only: true });
  });
});

describe('the guarded merge button', () => {
  const ready = registryWorker('w1', 'ready', { branch: 'parallel/w1', result_doc_received: true });
  const approved = [decision('merge-old', 'blocked', 1), decision('merge-new', 'approved_for_manual_merge', 2)];

  it('offers only ready workers with a received result and a parallel/* branch', () => {
    const workers = [
      ready,
      registryWorker('w2', 'ready', { branch: 'feature/w2', result_doc_received: true }),
      registryWorker('w3', 'ready', { branch: 'parallel/w3', result_doc_received: false }),
      registryWorker('w4', 'reviewing', { branch: 'parallel/w4', result_doc_received: true }),
      registryWorker('w5', 'ready', { branch: null, result_doc_received: true }),
    ];
    expect(mergeableWorkers(workers).map((w) => w.id)).toEqual(['w1']);
  });

  it.each([
    ['ready gate, newest approved, a worker', READY, approved, ready, null],
    ['gate needs review, whatever the decision', REVIEW, approved, ready, 'gate'],
    ['gate blocked and no worker: the gate first', BLOCKED, approved, undefined, 'gate'],
    ['no decision', READY, [], ready, 'decision'],
    ['an older approval behind a newer block', READY, [decision('merge-a', 'approved_for_manual_merge', 1), decision('merge-b', 'blocked', 2)], ready, 'decision'],
    // same millisecond: the one in front was stored later, as the back end reads it
    ['a tie goes to the record in front', READY, [decision('merge-b', 'blocked', 5), decision('merge-a', 'approved_for_manual_merge', 5)], ready, 'decision'],
    ['no ready worker', READY, approved, undefined, 'worker'],
  ] as const)('%s', (_, gate, decisions, worker, block) => {
    const arming = mergeArming(gate, decisions, worker);
    expect(arming.block).toBe(block);
    expect(arming.armed).toBe(block === null);
  });

  // an approval made before the worker's run was saved (or its last commit) is an earlier mission's
  it.each([
    ['approved after the run and the commit', 1, null],
    ['approved in the same millisecond', 2, null],
    ['approved before them', 3, 'stale-decision'],
  ] as const)('%s', (_, since, block) => {
    const arming = mergeArming(READY, approved, ready, since);
    expect(arming.block).toBe(block);
    expect(arming.armed).toBe(block === null);
  });

  it('sends the worker, its branch and the newest decision, which names no worker', () => {
    const arming = mergeArming(READY, approved, ready);
    expect(mergeRequest(ready, arming.decision!)).toEqual({ worker_id: 'w1', branch_name: 'parallel/w1', decision_id: 'merge-new' });
  });

  it.each([
    ['merged with a worker', { status: 'merged', payload: { worker_id: 'w1' } }, 'w1'],
    ['merged by hand, no worker', { status: 'merged', payload: { manual_merge_receipt_only: true } }, null],
    ['a conflict', { status: 'conflict', payload: { worker_id: 'w1' } }, null],
    ['no payload', { status: 'merged', payload: null }, null],
  ])('the worker a receipt lets the card mark merged: %s', (_, receipt, id) => {
    expect(mergedWorkerOf(receipt)).toBe(id);
  });
});

describe('approvals, learning and acceptance', () => {
  it('execution receipts executed above low risk without an approval id need approval', () => {
    const r = (status: string, risk_level: string, approval_id: string | null) => ({ status, risk_level, approval_id });
    expect(needsApproval([r('executed', 'medium', null), r('executed', 'low', null), r('executed', 'high', 'ap-1'), r('blocked', 'high', null), r('executed', 'critical', ' ')])).toBe(2);
  });

  it('"Use Latest Approval" copies the approval into the form, and its id into the payload', () => {
    const approval = { id: 'ap-1', status: 'approved', action_kind: 'email_send', target: 'list', risk_level: 'medium', summary: '', approval_note: null, rollback_plan: null, evidence: [], payload: {}, created_at_ms: 1 };
    const form = { ...withApproval(emptyExecutionForm(), approval), status: 'executed', summary: ' sent ', evidence: 'a, b\na' };
    expect(executionDraft(form)).toEqual({
      status: 'executed', action_kind: 'email_send', target: 'list', risk_level: 'medium', approval_id: 'ap-1', provider_receipt_id: null,
      summary: 'sent', execution_note: null, evidence: ['a', 'b'],
      payload: { record_only: true, no_provider_call_executed_by_mission_control: true, external_approval_id: 'ap-1' },
    });
  });

  it('"Use Draft" fills the form from a candidate; recording it carries the candidate id', () => {
    const form = formFromCandidate({
      id: 'cand-1', kind: 'risk', source: 'completion_gate', run_id: null, worker_id: 'w1', summary: 'W1 was blocked.', lesson: 'Lesson.',
      follow_up: null, evidence: ['one', 'two'], reason: 'r', severity: 'risk',
    });
    expect(form).toMatchObject({ kind: 'risk', status: 'open', runId: '', workerId: 'w1', evidence: 'one\ntwo', candidateId: 'cand-1' });
    expect(learningDraft(form)).toMatchObject({ run_id: null, worker_id: 'w1', follow_up: null, evidence: ['one', 'two'], payload: { learning_candidate_id: 'cand-1' } });
  });

  it.each([
    ['ready gate', READY, 'accepted', 'Owner accepts Davedaz Udedizo usable v1 after review.'],
    ['gate in review', REVIEW, 'needs_changes', 'Owner needs changes before accepting Davedaz Udedizo usable v1.'],
  ])('acceptance presets follow the gate: %s', (_, gate, status, summary) => {
    expect(acceptancePreset(gate)).toMatchObject({ status, summary, targetId: ACCEPTANCE_TARGET, evidence: gate.checklist });
  });

  it('a blank target sends "mission-control-usable-v1"', () => {
    const d = acceptanceDraft(REVIEW, { ...acceptancePreset(REVIEW), targetId: '   ' });
    expect(d).toMatchObject({ target_kind: 'mission_control_epic', target_id: 'mission-control-usable-v1', final_gate_status: 'needs-review' });
    expect(d.payload).toEqual({ record_only: true, no_ship_or_merge_executed_by_mission_control: true, final_gate_status: 'needs-review', blocking_checks: 0, review_checks: 1 });
  });
});

// Every record form's draft against the back end's limits for its record, with texts far past
// them: Korean sentences with commas (three bytes a syllable, and a comma splits evidence lines).
describe('record drafts within the back end limits', () => {
  const bytes = (text: string) => new TextEncoder().encode(text).length;
  const LONG = '검증 결과를 남기고, 다음 단계로 넘어갑니다. '.repeat(300);
  const longGate: FinalGate = {
    ...gateOf(Array.from({ length: 25 }, (_, i) => check(`c${i}`, i % 3 ? 'review' : 'block', { detail: LONG }))),
    summary: LONG,
    checklist: Array.from({ length: 30 }, (_, i) => `- BLOCK 검사 ${i}: ${LONG}`).join('\n'),
  };
  const review = { ...pastedResultCheck('no result here', 'w6', ''), fixPrompt: LONG };
  const longReview = { ...review, report: { ...review.report, summary: LONG } };
  const longExpected = { ...expected(1, 'missing'), nextAction: LONG, resultRequestPrompt: LONG };

  // [draft, [field, byte limit]…]; `evidence` is held to 1 to 20 items of 2000 bytes
  const CASES: Array<[string, () => Record<string, unknown>, Array<[string, number]>]> = [
    ['result request reissue', () => resultRequestReissue(longExpected), [['summary', 2000], ['prompt_excerpt', 4000]]],
    ['open requests reissue', () => openRequestsReissue([longExpected, longExpected]), [['summary', 2000], ['prompt_excerpt', 4000]]],
    ['fix reissue', () => fixReissue(longReview), [['summary', 2000], ['prompt_excerpt', 4000]]],
    ['pasted review snapshot', () => pastedSnapshot(longReview), [['summary', 2000]]],
    ['pasted review finding', () => pastedFinding(longReview), [['severity', 120], ['title', 300], ['detail', 4000], ['evidence', 2000]]],
    ['final gate snapshot', () => gateSnapshot(longGate), [['summary', 2000]]],
    ['final gate finding', () => gateFinding(longGate), [['severity', 120], ['title', 300], ['detail', 4000], ['evidence', 2000]]],
    ['merge decision', () => decisionDraft(longGate, 'blocked', LONG, null), [['summary', 2000], ['note', 4000]]],
    ['merge receipt', () => mergeReceiptDraft(longGate, { status: 'conflict', mergeCommit: '', verificationSummary: LONG, note: LONG }, null), [['summary', 2000], ['verification_summary', 2000], ['note', 4000]]],
    ['external approval', () => approvalDraft({ ...emptyApprovalForm(), target: LONG, summary: LONG, note: LONG, rollbackPlan: LONG, evidence: LONG }), [['target', 300], ['summary', 2000], ['approval_note', 4000], ['rollback_plan', 4000], ['evidence', 2000]]],
    ['execution receipt', () => executionDraft({ ...emptyExecutionForm(), target: LONG, providerReceiptId: LONG, summary: LONG, note: LONG, evidence: LONG }), [['target', 300], ['provider_receipt_id', 300], ['summary', 2000], ['execution_note', 4000], ['evidence', 2000]]],
    ['learning event', () => learningDraft({ ...emptyLearningForm(), source: LONG, summary: LONG, lesson: LONG, followUp: LONG, evidence: LONG }), [['source', 300], ['summary', 2000], ['lesson', 4000], ['follow_up', 4000], ['evidence', 2000]]],
    ['human acceptance', () => acceptanceDraft(longGate, { ...acceptancePreset(longGate), summary: LONG, note: LONG }), [['final_gate_status', 160], ['summary', 2000], ['note', 4000], ['evidence', 2000]]],
  ];

  it.each(CASES)('%s', (_, make, fields) => {
    const d = make();
    for (const [field, max] of fields) {
      const value = d[field];
      if (field === 'evidence') {
        const items = value as string[];
        expect(items.length, field).toBeGreaterThanOrEqual(1);
        expect(items.length, field).toBeLessThanOrEqual(20);
        for (const item of items) expect(bytes(item.trim()), field).toBeLessThanOrEqual(max);
      } else {
        expect(bytes(String(value ?? '').trim()), field).toBeLessThanOrEqual(max);
      }
    }
  });

  it('a blocked gate\'s long checklist is preset joined into 20 lines, and the form sends those lines', () => {
    const lines = evidenceLines(longGate.checklist);
    expect(lines.length).toBeGreaterThan(20);
    const preset = acceptancePreset(longGate).evidence;
    const shown = preset.split('\n');
    expect(shown).toHaveLength(20);
    shown.forEach((line, i) => {
      expect(bytes(line)).toBeLessThanOrEqual(2000);
      expect(line.startsWith(lines[i]!.slice(0, 20))).toBe(true);
    });
    expect(acceptanceDraft(longGate, acceptancePreset(longGate)).evidence).toEqual(shown);
    // a checklist that fits stays as the gate wrote it
    expect(presetEvidence(BLOCKED.checklist)).toBe(BLOCKED.checklist);
  });

  it('"Use Draft" shows a candidate\'s evidence as the lines that will be sent', () => {
    const evidence = Array.from({ length: 8 }, (_, i) => `gap ${i}: a${i}, b${i}, c${i}`);
    const form = formFromCandidate({
      id: 'c', kind: 'risk', source: 's', run_id: null, worker_id: null, summary: 's', lesson: 'l', follow_up: null, evidence, reason: 'r', severity: 'risk',
    });
    // eight items of three pieces each split into 24 lines at the commas: shown as the 20 that go out
    expect(form.evidence.split('\n')).toHaveLength(20);
    expect(form.evidence.split('\n')[19]).toBe('b6; c6; gap 7: a7; b7; c7');
    expect(learningDraft(form).evidence).toEqual(form.evidence.split('\n'));
  });
});
