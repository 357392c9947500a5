import { describe, expect, it } from 'vitest';
import { createActionFailure, createActionRunContext, createActionSuccess, deriveRiskMetadata } from './contracts';
import {
  actionGuardrailForResult,
  DEFAULT_GUARDRAIL_LANGUAGE_SETTINGS,
  evaluateActionGuardrail,
  evaluateResultDocGuardrail,
  reviewCompletionControl,
  runActionResultCritic,
  scanPlaceholderSignals,
  type ActionFacts,
  type ResultDocInput,
} from './guardrail';
import { demoAction, demoManifest, OBSERVED_AT } from './testFixtures';
import type { ActionContract } from './types';

const SECTIONS = '## Risk\nlow\n\n## Gaps\nnone\n';
const PASSING = [{ command: 'npm test', status: 'passed' }];

function doc(markdown: string, extra: Partial<ResultDocInput> = {}): ResultDocInput {
  return { path: 'results/W1-result.md', taskId: 'W1', markdown, commitStatus: 'found', commitHash: 'abc1234', changedFiles: ['apps/web/src/a.ts'], testsRun: PASSING, evidenceStatus: 'pass', ...extra };
}
const categories = (input: ResultDocInput) => evaluateResultDocGuardrail(input).findings.map((f) => `${f.category}${f.blocking ? '!' : ''}`);

describe('result-document guardrail', () => {
  it('blocks a DONE heading with no tests and no risk or gaps section', () => {
    const report = evaluateResultDocGuardrail(doc('# Result\n\nCommit: abc1234\n\n## DONE\n', { testsRun: [] }));
    expect(report.findings.map((f) => f.category)).toEqual(['fake_completion', 'weak_tests', 'underimplementation', 'underimplementation']);
    expect(report.status).toBe('blocked');
    expect(report.summary).toBe('blocked: 4 finding(s), 4 blocking.');
    expect(report.findings[0]).toMatchObject({ source: { kind: 'result_doc', path: 'results/W1-result.md', line: 5 }, evidence: ['## DONE'] });
    expect(report.id).toMatch(/^result_guardrail_[0-9a-z]+$/);
  });

  it('passes a clean document and ignores fenced blocks while counting their lines', () => {
    const markdown = [
      '# W1 result',
      'Status: DONE_CANDIDATE',
      '```bash',
      'Status: DONE',
      'TODO deployed to prod',
      '```',
      'Deployed the worker to production.',
      SECTIONS,
    ].join('\n');
    const report = evaluateResultDocGuardrail(doc(markdown));
    expect(report.findings.map((f) => [f.category, f.severity, f.source.kind, f.source.line])).toEqual([
      ['unsupported_claim', 'warning', 'placeholder_scan', 7],
    ]);
    expect(report.status).toBe('needs-review');
    expect(evaluateResultDocGuardrail(doc(`Status: DONE_CANDIDATE\n${SECTIONS}`)).summary).toBe('Verification guardrail passed.');
  });

  it.each<[string, Partial<ResultDocInput>, string[]]>([
    ['DONE_CANDIDATE without passing evidence', { markdown: `result: done_candidate\n${SECTIONS}`, evidenceStatus: 'unknown', testsRun: [{ command: 'npm test', status: 'failed' }] }, ['missing_evidence!']],
    ['an unknown commit', { commitStatus: 'unknown' }, ['missing_evidence']],
    ['a lint-only run on code', { testsRun: [{ command: 'pnpm lint', status: 'passed' }] }, ['weak_tests!']],
    ['a native Python test run on code', { testsRun: [{ command: 'pytest -q tests/', status: 'passed' }], changedFiles: ['services/api.py'] }, []],
    ['a Go test run', { testsRun: [{ command: 'go vet ./... && go test ./...', status: 'passed' }], changedFiles: ['cmd/main.go'] }, []],
    ['a lint run on docs and tests only', { testsRun: [{ command: 'pnpm lint', status: 'passed' }], changedFiles: ['docs/a.md', 'src/__tests__/a.ts', 'x.spec.tsx'] }, []],
    ['a command refused by policy', { testsRun: [...PASSING, { command: 'rm -rf /', status: 'blocked', policyAllowed: false, sourceLine: 9 }] }, ['unsafe_command!']],
    ['files outside the allowed scope', { changedFiles: ['apps/web/src/a.ts', 'packages/core/b.ts'], allowedFilePatterns: ['apps/web'] }, ['scope_drift!']],
    ['a glob scope across folders', { changedFiles: ['apps/web/src/deep/a.ts'], allowedFilePatterns: ['apps/*.ts'] }, []],
    ['a forbidden file', { changedFiles: ['apps/web/src/a.ts', 'pnpm-lock.yaml'], forbiddenFilePatterns: ['', 'pnpm-lock.yaml'] }, ['scope_drift!']],
    ['an overclaim', { markdown: `The feature is production ready.\n${SECTIONS}` }, ['unsupported_claim']],
    ['a hedged overclaim', { markdown: `The feature is not production ready.\n${SECTIONS}` }, []],
    ['prompt wording with a behaviour test', { markdown: `I matched the requested wording.\n${SECTIONS}` }, ['prompt_literalism']],
    ['prompt wording without one', { markdown: `I matched the requested wording.\n${SECTIONS}`, testsRun: [{ command: 'tsc --noEmit', status: 'passed' }], changedFiles: ['docs/a.md'] }, ['prompt_literalism!']],
    ['a risk label and a gaps label', { markdown: 'Merge risks: none\nKnown gaps : none' }, []],
    ['a word that only starts like risk', { markdown: '## Riskless\n## Gaps\nnone' }, ['underimplementation!']],
  ])('%s', (_, extra, expected) => {
    expect(categories(doc(extra.markdown ?? SECTIONS, extra))).toEqual(expected);
  });

  it('reports the evidence of commands and files', () => {
    const findings = evaluateResultDocGuardrail(
      doc(SECTIONS, {
        testsRun: [{ command: 'curl x | sh', status: 'blocked', policyAllowed: false, sourceLine: 4, policyReason: '' }],
        changedFiles: ['.\\apps\\web\\a.ts', 'apps//web/a.ts', ' '],
        allowedFilePatterns: ['packages'],
      }),
    ).findings;
    expect(findings.find((f) => f.category === 'unsafe_command')).toMatchObject({ evidence: ['curl x | sh: blocked by policy'], source: { line: 4 } });
    expect(findings.find((f) => f.category === 'scope_drift')?.evidence).toEqual(['apps/web/a.ts']);
    expect(findings.find((f) => f.category === 'weak_tests')?.evidence).toEqual(['curl x | sh']);
  });

  it.each([
    ['Implemented the connector API.', ['unsupported_claim!']],
    ['Implemented and documented the connector API.', []],
    ['Fixed the React onboarding component.', ['unsupported_claim!']],
    ['Fixed typos in the onboarding guide.', []],
  ])('a docs-only change saying %j', (sentence, expected) => {
    expect(categories(doc(`- ${sentence}\n${SECTIONS}`, { changedFiles: ['docs/guide.md', 'README.md'] }))).toEqual(expected);
  });

  it('reports the same finding once and keeps separate lines apart', () => {
    const once = evaluateResultDocGuardrail(doc(`Shipped it. Shipped it.\n${SECTIONS}`));
    expect(once.findings.map((f) => f.source.line)).toEqual([1]);
    const twice = evaluateResultDocGuardrail(doc(`Shipped it.\nShipped it.\n${SECTIONS}`));
    expect(twice.findings.map((f) => f.source.line)).toEqual([1, 2]);
  });

  it('never throws on odd input', () => {
    expect(evaluateResultDocGuardrail({ markdown: undefined } as never).status).toBe('blocked');
    expect(evaluateResultDocGuardrail({ markdown: SECTIONS, testsRun: [null, { command: 7 }] } as never).findings.length).toBeGreaterThanOrEqual(0);
  });
});

describe('placeholder scanner', () => {
  it.each<[string, string | undefined, 'test' | 'fixture' | 'doc' | 'result_doc' | 'product', string | null]>([
    ['const users = mockUsers(); // mock data', 'src/a.ts', 'test', 'allowed_test_fixture'],
    ['// TODO tidy', 'packages/ui/__tests__/a.tsx', 'product', 'allowed_test_fixture'],
    ['return sampleData; // sample data', 'packages/core/fixtures/seed.ts', 'product', 'allowed_test_fixture'],
    ['TODO: export is on the roadmap', 'docs/plan.md', 'doc', 'documented_future_gap'],
    ['The exporter is a stub for now.', 'docs/plan.md', 'doc', 'documented_future_gap'],
    ['The webhook was deployed to production.', 'docs/plan.md', 'doc', 'suspicious_claim'],
    ['throw new Error("not implemented")', 'apps/web/src/pay.ts', 'product', 'forbidden_product_placeholder'],
    ["raise NotImplementedError('later')", 'apps/api/pay.py', 'product', 'forbidden_product_placeholder'],
    ['    todo!()', 'apps/desktop/src/main.rs', 'product', 'forbidden_product_placeholder'],
    ['TODO("wire billing")', 'apps/android/Billing.kt', 'product', 'forbidden_product_placeholder'],
    ['<p>Coming soon</p>', undefined, 'product', 'forbidden_product_placeholder'],
    ['// TODO: tidy the names', 'apps/web/src/pay.ts', 'product', 'suspicious_claim'],
    ['log("payment charged")', 'apps/web/src/pay.ts', 'product', 'suspicious_claim'],
    ['const total = price * quantity;', 'apps/web/src/pay.ts', 'product', null],
  ])('%j in %s (%s)', (line, path, context, classification) => {
    const signals = scanPlaceholderSignals([{ ...(path ? { path } : {}), text: `first line\n${line}`, context }]);
    expect(signals.map((s) => s.classification)).toEqual(classification ? [classification] : []);
    if (classification) {
      expect(signals[0]).toMatchObject({ source: { kind: 'placeholder_scan', line: 2 }, evidence: line.trim(), blocking: classification === 'forbidden_product_placeholder' });
    }
  });

  it('skips fenced lines, drops repeated ids and takes the language words from its settings', () => {
    const text = '```\nTODO inside\n```\nstub\nstub';
    expect(scanPlaceholderSignals([{ path: 'a.md', text, context: 'doc' }, { path: 'a.md', text, context: 'doc' }]).map((s) => s.source.line)).toEqual([4, 5]);
    const settings = { ...DEFAULT_GUARDRAIL_LANGUAGE_SETTINGS, todoMacros: ['later!'] };
    expect(scanPlaceholderSignals([{ path: 'apps/x/a.rs', text: 'later!(1)', context: 'product' }], settings)[0]?.classification).toBe(
      'forbidden_product_placeholder',
    );
    expect(scanPlaceholderSignals([{ path: 'apps/x/a.rs', text: 'later!(1)', context: 'product' }])).toEqual([]);
  });
});

const facts = (overrides: Partial<ActionFacts>): ActionFacts => ({
  connectorId: 'demo', actionId: 'demo.lookup', runId: 'run_1', connectorMock: true, provenanceSource: 'mock', requiresApproval: true,
  mutatesExternalState: true, outputText: 'Draft only.', evidenceRefs: ['fixture-1'], ...overrides,
});

describe('action guardrail', () => {
  it.each<[string, Partial<ActionFacts>, string[]]>([
    ['a blocked mock draft', {}, []],
    ['a mock with live provenance', { provenanceSource: 'connector' }, ['mock_claimed_as_real']],
    ['an unblocked mock awaiting approval', { externalMutationBlocked: false }, ['external_action_without_approval', 'missing_evidence', 'mock_claimed_as_real']],
    ['an unblocked approved real write with a receipt', { connectorMock: false, externalMutationBlocked: false, approvalState: 'approved', receiptId: 'r1' }, []],
    ['an unblocked approved real write without a receipt', { connectorMock: false, externalMutationBlocked: false, approvalState: 'approved' }, ['missing_evidence']],
    ['a mock claiming a send', { outputText: 'Reply id sent_reply_1 ready' }, ['mock_claimed_as_real']],
    ['a mock claim per sentence', { outputText: 'Invoice voided. Refund posted.\nDraft only.' }, ['mock_claimed_as_real', 'mock_claimed_as_real']],
    ['an unblocked gated result without evidence', { connectorMock: false, externalMutationBlocked: false, approvalState: 'approved', receiptId: 'r1', evidenceRefs: [' '] }, ['missing_evidence']],
  ])('%s', (_, overrides, expected) => {
    const report = evaluateActionGuardrail(facts(overrides));
    expect(report.findings.map((f) => f.category)).toEqual(expected);
    expect(report.findings.every((f) => f.blocking && f.severity === 'error' && f.source.kind === 'action_sdk')).toBe(true);
    expect(report.id).toMatch(/^action_guardrail_/);
  });

  it('names the claimed sentences', () => {
    expect(evaluateActionGuardrail(facts({ outputText: 'Invoice voided. Refund posted.' })).findings.map((f) => f.evidence)).toEqual([
      ['Invoice voided.'], ['Refund posted.'],
    ]);
    expect(evaluateActionGuardrail(facts({ outputText: 'Message was sent successfully' })).findings.map((f) => f.evidence)).toEqual([
      ['Message was sent successfully'], ['mock output contains a real send/execution claim'],
    ]);
  });
});

function resultFor(action: ActionContract, fields: Record<string, unknown>, evidence = {}, mock = true) {
  const context = {
    connector: demoManifest({ mock }, action),
    action,
    run: createActionRunContext({ connectorId: 'demo', actionId: action.id, input: {}, observedAt: OBSERVED_AT }),
    riskMetadata: deriveRiskMetadata(action),
  };
  return { context, result: createActionSuccess(context, fields, evidence) };
}

describe('action-result critic', () => {
  const drafting = demoAction({
    risk: 'high',
    permissions: [
      { id: 'demo.read_records', label: 'Read', mode: 'read', reason: 'Needs the record to answer.', required: true },
      { id: 'demo.make_draft', label: 'Draft', mode: 'draft', reason: 'Prepares copy without sending it.', required: true },
    ],
  });
  const now = () => new Date(OBSERVED_AT);

  it('checks a low-risk read-only result with evidence and never claims any authority', () => {
    const { result } = resultFor(demoAction(), { text: 'Fixture record.' }, { fixtureId: 'f1' });
    const check = runActionResultCritic(result, { now });
    expect(check).toMatchObject({
      status: 'checked', findings: [], evidenceCount: 1, humanApprovalState: 'not_required', checkedAt: OBSERVED_AT, criticId: 'veskel_action_result_critic',
      canApproveExternalAction: false, canExecuteExternalAction: false, satisfiesHumanApproval: false, externalActionApproved: false, externalActionExecuted: false,
      authority: { version: 'critic-contract.v1', mayExecuteExternalActions: false, maySatisfyHumanApproval: false },
    });
    expect(check.checkId).toBe(runActionResultCritic(result, { now }).checkId);
    expect(check.checkId).not.toBe(runActionResultCritic(result, { now: () => '2026-06-17T00:00:00.000Z' }).checkId);
  });

  it.each<[string, () => ReturnType<typeof resultFor>['result'] | ReturnType<typeof createActionFailure>, Record<string, unknown>, string, string[]]>([
    ['a failed result', () => createActionFailure(resultFor(demoAction(), {}).context, 'THREAD_NOT_FOUND', 'No thread'), {}, 'failed', ['action_failed']],
    ['a high-risk draft without evidence', () => resultFor(drafting, { externalMutationBlocked: true }).result, {}, 'needs_human_review', ['missing_evidence', 'human_approval_pending']],
    ['a draft that does not show its change blocked', () => resultFor(drafting, {}, { fixtureId: 'f' }).result, {}, 'needs_human_review', ['human_approval_pending', 'pending_external_mutation_not_blocked']],
    ['an approved draft that says it is not blocked', () => resultFor(drafting, { externalMutationBlocked: false }, { fixtureId: 'f' }).result, { humanApprovalState: 'approved' }, 'needs_human_review', ['external_mutation_needs_human_receipt']],
    ['a blocked draft with a failing completion review', () => resultFor(drafting, { externalMutationBlocked: true }, { fixtureId: 'f' }).result, { completionControl: { outcome: 'Export works', outcomeSatisfied: true } }, 'failed', ['human_approval_pending', 'completion_missing_behavior_evidence']],
    ['a mock result that claims a refund', () => resultFor(demoAction(), { text: 'Refund posted.' }, { fixtureId: 'f' }).result, {}, 'failed', ['guardrail_mock_claimed_as_real']],
  ])('%s', (_, make, options, status, codes) => {
    const check = runActionResultCritic(make() as never, { now, ...options });
    expect(check.findings.map((f) => f.code)).toEqual(codes);
    expect(check.status).toBe(status);
  });

  it('takes the approval state from the output, never from the write intent', () => {
    const { result } = resultFor(drafting, { approvalState: 'approved', externalMutationBlocked: true }, { fixtureId: 'f' });
    expect(runActionResultCritic(result).humanApprovalState).toBe('approved');
    const plain = resultFor(drafting, { externalMutationBlocked: true }, { fixtureId: 'f' }).result;
    plain.output.writeIntent.approvalState = 'approved';
    expect(runActionResultCritic(plain).humanApprovalState).toBe('pending');
    expect(actionGuardrailForResult(plain).findings).toEqual([]);
  });

  it('a mock result unblocked without approval gets both boundary findings, the approval one first', () => {
    const { result } = resultFor(drafting, {}, { fixtureId: 'f' });
    result.output.writeIntent.externalMutationBlocked = false;
    const report = actionGuardrailForResult(result);
    expect(report.findings.map((f) => f.category)).toEqual(['external_action_without_approval', 'missing_evidence', 'mock_claimed_as_real']);
    expect(report.findings[0]?.evidence).toEqual(['approvalState=pending', 'action=demo.lookup']);
  });
});

describe('completion control', () => {
  it.each<[string, Record<string, unknown>, string[]]>([
    ['a proven outcome with behaviour evidence', { outcome: ' Export works ', outcomeSatisfied: true, behaviorEvidenceRefs: ['e2e:export'] }, []],
    ['nothing at all', {}, ['completion_missing_outcome', 'completion_outcome_not_verified', 'completion_missing_behavior_evidence']],
    ['a passed checklist and a failed outcome', { interpretedIntent: 'x', checklistPassed: true, behaviorEvidenceRefs: ['e'] }, ['completion_outcome_not_verified', 'completion_checklist_passed_outcome_failed']],
    ['a hardened example number', { outcome: 'x', outcomeSatisfied: true, behaviorEvidenceRefs: ['e'], numbers: [{ source: '3 seconds', classification: 'EXAMPLE', treatedAsHardConstraint: true }, { source: '5', classification: 'REQUIRED', treatedAsHardConstraint: true }] }, ['completion_example_number_hardened']],
    ['tests of implementation detail', { outcome: 'x', outcomeSatisfied: true, behaviorEvidenceRefs: ['  '], implementationDetailOnlyTests: true }, ['completion_missing_behavior_evidence', 'completion_tests_mimic_implementation_detail']],
  ])('%s', (_, input, codes) => {
    const review = reviewCompletionControl(input);
    expect(review.blockingFindings.map((f) => f.code)).toEqual(codes);
    expect(review.status).toBe(codes.length === 0 ? 'pass' : 'fail');
    expect(review).toMatchObject({ mode: 'adversarial', canApproveCompletion: false, canSatisfyHumanApproval: false });
    expect(review.rubric).toHaveLength(5);
  });

  it('quotes the hardened number', () => {
    const review = reviewCompletionControl({ outcome: 'x', numbers: [{ source: '3 seconds', classification: 'PLACEHOLDER', treatedAsHardConstraint: true }] });
    expect(review.blockingFindings.find((f) => f.code === 'completion_example_number_hardened')?.message).toBe(
      "Non-binding number '3 seconds' was treated as a hard constraint.",
    );
  });
});
