import { describe, expect, it } from 'vitest';
import {
  createRunnerBridgeReceipt,
  createRunnerExecutionPlan,
  deriveActionRuntimeContract,
  describeConnectorActions,
  evaluateExecutionSandbox,
  resolveRunnerTarget,
  type RunnerExecutionPlan,
} from './runner';
import { deriveRiskMetadata } from './model';
import { demoAction, demoManifest, OBSERVED_AT } from './testFixtures';
import type { ActionContract, ActionPermission } from './types';

const perm = (segment: string, mode: ActionPermission['mode'], required = true, label = segment): ActionPermission => ({
  id: `demo.${segment}`, label, mode, reason: 'A reason long enough to pass.', required,
});
const readOnly = demoAction();
const drafting = demoAction({ risk: 'medium', permissions: [perm('read', 'read'), perm('draft', 'draft')], runner: { provider: 'codex' } });
const publishing = demoAction({ risk: 'high', permissions: [perm('read', 'read'), perm('publish', 'publish')], runner: { provider: 'manual' } });
const plan = (action: ActionContract, options: Record<string, unknown> = {}) =>
  createRunnerExecutionPlan(action, { recordId: 'r1' }, { observedAt: OBSERVED_AT, ...options });
const stages = (p: RunnerExecutionPlan) => p.steps.map((s) => (s.blocked ? `${s.stage}!` : s.stage));

describe('runner execution plans', () => {
  it('a low-risk read-only action runs free through its provider', () => {
    const p = plan(readOnly);
    expect(stages(p)).toEqual(['plan', 'execute', 'capture_receipt', 'write_graph_memory']);
    expect(p).toMatchObject({ approvalRequired: false, approvalState: 'not_required', canExecute: true, warnings: [] });
    expect(p.steps.find((s) => s.stage === 'execute')?.reason).toBe('Execute only through api_connector/official_api.');
    expect(resolveRunnerTarget(p)).toEqual({
      kind: 'api_connector', executor: 'api_connector:official_api', canDispatch: false, deliveryStatus: 'planned',
      reason: 'API connector adapter is not wired yet; do not claim external execution.',
    });
    const local = plan(demoAction({ runner: { provider: 'claude_code' } }));
    expect(stages(local)).toEqual(['observe', 'plan', 'execute', 'capture_receipt', 'write_graph_memory']);
    expect(local.steps[0]?.reason).toBe('claude_code/local_agent needs current state before planning.');
    expect(resolveRunnerTarget(local, { preferredExecutor: 'pane-3' })).toMatchObject({ kind: 'local_agent', executor: 'pane-3', deliveryStatus: 'delivered' });
  });

  it('a draft is approval-gated but, once approved, is not held by the apply gates', () => {
    const pending = plan(drafting);
    expect(stages(pending)).toEqual(['observe', 'plan', 'approve!', 'execute!', 'capture_receipt!', 'write_graph_memory!']);
    expect(pending.sandbox.blockers).toEqual(['approval: approvalState must be approved before execution.']);
    expect(pending.warnings).toEqual([
      'Local agent output must be verified and stored as a receipt before it becomes trusted graph memory.',
      'Execution blocked: approval: approvalState must be approved before execution.',
    ]);
    expect(pending.steps.find((s) => s.stage === 'approve')?.reason).toBe('This action can mutate external state or carries elevated risk.');
    const approved = plan(drafting, { approvalState: 'approved' });
    expect(approved.canExecute).toBe(true);
    expect(resolveRunnerTarget(approved)).toMatchObject({ kind: 'local_agent', executor: 'codex:local_agent' });
  });

  it('an approved high-risk action without an approval receipt stays blocked, and no default ever frees it', () => {
    const p = plan(publishing, { approvalState: 'approved', approvalReceiptId: '  ' });
    const approve = p.steps.find((s) => s.stage === 'approve');
    expect(approve).toMatchObject({
      blocked: true, reason: 'Approval state is approved, but a high-risk or external-apply action still needs an approval receipt id.',
    });
    expect(p.sandbox.blockers).toEqual([
      'approval_receipt: high-risk or external-apply execution requires an approval receipt id.',
      'execution_capability: provider execution capability is not available.',
      'rollback: rollback capability is required but unsupported.',
    ]);
    expect(p.steps.find((s) => s.stage === 'execute')?.reason).toBe(p.sandbox.blockers.join(' '));
    const withReceipt = plan(publishing, { approvalState: 'approved', approvalReceiptId: ' appr-1 ' });
    expect(withReceipt.approvalReceiptId).toBe('appr-1');
    expect(stages(withReceipt)).toContain('approve');
    expect(withReceipt.sandbox.blockers).toHaveLength(2);
    // Mock mode never rescues a blocked plan.
    expect(resolveRunnerTarget(withReceipt, { mockMode: true, preferredExecutor: 'x' })).toMatchObject({ kind: 'blocked', executor: 'veskel_core', canDispatch: false });
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    ['a rate limit', { rateLimit: { status: 'rate_limited' } }, ['rate_limit: provider rate_limited state requires backoff.']],
    ['a partitioned network', { network: { state: 'partitioned' } }, ['network: provider network is partitioned; dispatch is paused.']],
    ['an online network that cannot dispatch', { network: { canDispatch: false } }, ['network: provider network is online; dispatch is paused.']],
    ['a mock capability on an apply action', { executionCapability: { canExecute: true, source: 'mock_fixture' } }, ['execution_capability: mock fixture capability cannot execute real provider mutations.', 'rollback: rollback capability is required but unsupported.']],
    ['full adapter data on an apply action', { executionCapability: { canExecute: true, source: 'adapter_enabled' }, rollbackCapability: { status: 'rollback_available' } }, []],
  ])('sandbox with %s', (_, overrides, blockers) => {
    const action = 'executionCapability' in overrides ? publishing : readOnly;
    const risk = deriveRiskMetadata(action);
    const sandbox = evaluateExecutionSandbox(risk, { approvalState: 'approved', approvalReceiptId: 'appr-1', ...overrides });
    expect(sandbox.blockers).toEqual(blockers);
    expect(sandbox.canAttemptExecution).toBe(blockers.length === 0);
    if ('rateLimit' in overrides) expect(sandbox.rateLimit).toMatchObject({ backoffStrategy: 'exponential', attempt: 0, maxAttempts: 3 });
  });

  it('throws the run-context message for bad ids or times', () => {
    expect(() => plan(readOnly, { observedAt: 'soon' })).toThrow('observedAt must be an ISO-compatible timestamp: soon');
    expect(() => plan(demoAction({ id: 'other.lookup' }))).toThrow('actionId must be namespaced to connectorId: other.lookup');
  });
});

describe('runner targets', () => {
  const free = (provider: 'computer_use' | 'mcp_tool' | 'manual') =>
    plan(demoAction({ runner: { provider } }));

  it.each<[string, RunnerExecutionPlan, Record<string, boolean>, string, boolean, string]>([
    ['computer use, off', free('computer_use'), {}, 'computer_use:browser_app', false, 'planned'],
    ['computer use, on', free('computer_use'), { computerUseEnabled: true }, 'computer_use:browser_app', true, 'delivered'],
    ['MCP tool, on', free('mcp_tool'), { mcpToolEnabled: true }, 'mcp_tool:mcp', true, 'delivered'],
    ['manual', free('manual'), { computerUseEnabled: true }, 'manual', false, 'planned'],
    ['mock mode', free('manual'), { mockMode: true }, 'sdk_mock_connector', true, 'simulated'],
  ])('%s', (_, p, options, executor, canDispatch, deliveryStatus) => {
    expect(resolveRunnerTarget(p, options)).toMatchObject({ executor, canDispatch, deliveryStatus });
  });
});

describe('bridge receipts', () => {
  const blocked = plan(drafting);
  const open = plan(readOnly);

  it.each<[string, RunnerExecutionPlan, string, string, string]>([
    ['a blocked plan said to be simulated', blocked, 'simulated', 'planned', 'runner_execution_plan --blocked_by--> approval_or_runner_gate'],
    ['a blocked plan said to be blocked', blocked, 'blocked', 'blocked', 'runner_execution_plan --blocked_by--> approval_or_runner_gate'],
    ['a failed delivery of a blocked plan', blocked, 'failed', 'failed', 'runner_execution_plan --delivered_by--> runner_bridge'],
    ['a delivered open plan', open, 'delivered', 'delivered', 'runner_execution_plan --delivered_by--> runner_bridge'],
  ])('%s', (_, p, delivered, status, edge) => {
    const receipt = createRunnerBridgeReceipt(p, { status: delivered as never, paneId: 'pane-1', deliveredAt: OBSERVED_AT });
    expect(receipt.status).toBe(status);
    expect(receipt.graphEdges).toEqual([
      'work_item --requested--> runner_execution_plan',
      `runner_execution_plan --uses_runner--> ${p.runner.provider}/${p.runner.surface}`,
      edge,
      'runner_bridge_receipt --created_from--> runner_execution_plan',
      'runner_bridge_receipt --writes--> graph_memory',
    ]);
    expect(receipt.blockedStages).toEqual(p.steps.filter((s) => s.blocked).map((s) => s.stage));
  });

  it('derives a stable receipt id from the delivery and reads the clock only without a delivery time', () => {
    const a = createRunnerBridgeReceipt(open, { status: 'delivered', paneId: 'p1', deliveredAt: OBSERVED_AT });
    expect(a.receiptId).toMatch(/^runner_receipt_[0-9a-z]{14}$/);
    expect(createRunnerBridgeReceipt(open, { status: 'delivered', paneId: 'p1', deliveredAt: OBSERVED_AT }).receiptId).toBe(a.receiptId);
    expect(createRunnerBridgeReceipt(open, { status: 'delivered', paneId: 'p2', deliveredAt: OBSERVED_AT }).receiptId).not.toBe(a.receiptId);
    expect(createRunnerBridgeReceipt(open, { status: 'delivered' }, { now: () => new Date(OBSERVED_AT) }).deliveredAt).toBe(OBSERVED_AT);
    expect(a).toMatchObject({ runId: open.run.runId, inputFingerprint: open.run.inputFingerprint, evidence: { paneId: 'p1' }, canExecute: true });
    expect(() => createRunnerBridgeReceipt(open, { status: 'delivered', deliveredAt: 'never' })).toThrow(
      'deliveredAt must be an ISO-compatible timestamp: never',
    );
  });
});

describe('runtime contracts and descriptors', () => {
  it.each<[string, ActionContract, string, string[], boolean]>([
    ['a read-only lookup', readOnly, 'not_required', ['apiResponseId'], false],
    ['a codex draft', drafting, 'human_approval', ['approvalReceiptId', 'transcriptPath'], false],
    ['a manual publish', publishing, 'owner_approval', ['approvalReceiptId', 'manualVerifier', 'rollbackPlanId'], true],
    ['an admin action on computer use', demoAction({ risk: 'medium', permissions: [perm('admin', 'admin')], runner: { provider: 'computer_use' } }), 'owner_approval', ['approvalReceiptId', 'visibleConfirmation', 'rollbackPlanId'], true],
  ])('%s', (_, action, requirement, fields, rollback) => {
    const contract = deriveActionRuntimeContract(action);
    expect(contract.approvalRequirement).toBe(requirement);
    expect(contract.requiredEvidenceFields).toEqual(fields);
    expect(contract.receiptShape.requiredEvidenceFields).toEqual(fields);
    expect(contract.rollbackPlanRequired).toBe(rollback);
    expect(contract.lifecycle.initialState).toBe(requirement === 'not_required' ? 'planned' : 'approval_required');
  });

  it.each<[string, ActionPermission[], string]>([
    ['two required permissions of two modes', [perm('a', 'read', true, 'A'), perm('b', 'draft', true, 'B')], 'Requires 2 permissions: A; B'],
    ['one required read permission', [perm('a', 'read', true, 'A')], 'Requires 1 read permission: A'],
    ['two required reads', [perm('a', 'read', true, 'A'), perm('b', 'read', true, 'B')], 'Requires 2 read permissions: A; B'],
    ['one optional permission', [perm('a', 'read', true, 'A'), perm('b', 'draft', false, 'B')], 'Requires 1 required of 2 permissions: A; B'],
  ])('summarises %s', (_, permissions, text) => {
    const [descriptor] = describeConnectorActions([demoManifest({}, demoAction({ permissions }))]);
    expect(descriptor?.permissionSummary.text).toBe(text);
  });

  it('describes each action and refuses an invalid manifest', () => {
    expect(describeConnectorActions([demoManifest({}, drafting)])[0]).toMatchObject({
      connectorId: 'demo', actionId: 'demo.lookup', label: 'Look up record', title: 'Look up record', risk: 'medium', requiresApproval: true,
      permissionSummary: { count: 2, requiredCount: 2, optionalCount: 0, modes: ['read', 'draft'] },
    });
    expect(() => describeConnectorActions([demoManifest({ version: '' })])).toThrow('Invalid connector manifest for action descriptors: version required');
  });
});
