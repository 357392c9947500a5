// Runner execution plans: the staged path an action takes before it may touch anything real,
// the runtime gates that block each stage, the runner target a plan is handed to and the
// bridge receipt that records the hand-over. No real adapter exists yet, so a high-risk or
// external-apply action always stays blocked by the capability and rollback gates.

import { canonicalJson, stableHash } from './hash';
import { validateConnectorManifest } from './manifest';
import {
  approvalNeeded,
  clockIso,
  createActionRunContext,
  deriveRiskMetadata,
  isNonBlank,
  isTimestamp,
  type RunContextOptions,
} from './model';
import type {
  ActionContract,
  ActionRunContext,
  ApprovalState,
  Clock,
  ConnectorManifest,
  ExecutionCapability,
  NetworkGate,
  PermissionMode,
  RateLimitState,
  ReceiptLifecycle,
  ReceiptSource,
  RiskLevel,
  RiskMetadata,
  RollbackCapability,
  RunnerPolicy,
  RunOptions,
} from './types';

export interface ExecutionSandbox {
  executionCapability: ExecutionCapability;
  rollbackCapability: RollbackCapability;
  rateLimit: RateLimitState;
  network: NetworkGate;
  canAttemptExecution: boolean;
  blockers: string[];
}

export interface SandboxOverrides {
  executionCapability?: Partial<ExecutionCapability>;
  rollbackCapability?: Partial<RollbackCapability>;
  rateLimit?: Partial<RateLimitState>;
  network?: Partial<NetworkGate>;
}

export interface SandboxOptions extends SandboxOverrides {
  approvalRequired?: boolean;
  approvalState?: ApprovalState;
  approvalReceiptId?: string;
}

const APPLY_MODES: ReadonlySet<string> = new Set(['write', 'send', 'publish', 'admin']);

/** Risk "high", or a mode that changes an outside system (a draft does not). */
export function isHighRiskOrExternalApply(level: RiskLevel, modes: readonly PermissionMode[]): boolean {
  return level === 'high' || modes.some((mode) => APPLY_MODES.has(mode));
}

export function evaluateExecutionSandbox(riskMetadata: RiskMetadata, options: SandboxOptions = {}): ExecutionSandbox {
  const apply = isHighRiskOrExternalApply(riskMetadata.level, riskMetadata.permissionModes);
  const approvalRequired = options.approvalRequired ?? approvalNeeded(riskMetadata);
  const approvalState = options.approvalState ?? (approvalRequired ? 'pending' : 'not_required');
  const receiptId = isNonBlank(options.approvalReceiptId) ? options.approvalReceiptId.trim() : undefined;

  const executionCapability: ExecutionCapability = {
    canExecute: !apply,
    source: apply ? 'not_wired' : 'not_required',
    reason: apply
      ? 'No execution capability receipt has been attached for this high-risk or external-apply action.'
      : 'This action does not require a separate provider execution capability before planning.',
    ...options.executionCapability,
  };

  const rollbackStatus = options.rollbackCapability?.status ?? (apply ? 'unsupported' : 'not_applicable');
  const rollbackCapability: RollbackCapability = {
    status: rollbackStatus,
    supported: rollbackStatus === 'rollback_available',
    required: apply,
    reason: apply
      ? 'Provider-specific rollback capability is not available until a real adapter supplies a rollback plan.'
      : 'Rollback is not required for this action contract.',
    ...options.rollbackCapability,
  };

  const rateStatus = options.rateLimit?.status ?? 'ok';
  const rateLimit: RateLimitState = {
    status: rateStatus,
    attempt: 0,
    maxAttempts: 3,
    backoffStrategy: rateStatus === 'ok' ? 'none' : 'exponential',
    reason:
      rateStatus === 'ok'
        ? 'No provider rate limit is active for this plan.'
        : 'Provider rate limit or backoff blocks execution until the retry window opens.',
    ...options.rateLimit,
  };

  const networkState = options.network?.state ?? 'online';
  const network: NetworkGate = {
    state: networkState,
    canDispatch: networkState === 'online',
    reason:
      networkState === 'online'
        ? 'Provider network path is available for planning.'
        : networkState === 'partitioned'
          ? 'Provider network path is partitioned; pause execution and keep the action resumable.'
          : 'Execution is paused gracefully until provider connectivity or policy resumes.',
    ...options.network,
  };

  const blockers: string[] = [];
  if (approvalRequired && approvalState !== 'approved') blockers.push('approval: approvalState must be approved before execution.');
  if (apply && approvalRequired && approvalState === 'approved' && receiptId === undefined) {
    blockers.push('approval_receipt: high-risk or external-apply execution requires an approval receipt id.');
  }
  if (apply && !executionCapability.canExecute) blockers.push('execution_capability: provider execution capability is not available.');
  if (apply && executionCapability.source === 'mock_fixture') {
    blockers.push('execution_capability: mock fixture capability cannot execute real provider mutations.');
  }
  if (rollbackCapability.required && !rollbackCapability.supported) blockers.push('rollback: rollback capability is required but unsupported.');
  if (rateLimit.status !== 'ok') blockers.push(`rate_limit: provider ${rateLimit.status} state requires backoff.`);
  if (network.state !== 'online' || !network.canDispatch) blockers.push(`network: provider network is ${network.state}; dispatch is paused.`);

  return { executionCapability, rollbackCapability, rateLimit, network, canAttemptExecution: blockers.length === 0, blockers };
}

export type ApprovalRequirement = 'not_required' | 'owner_approval' | 'human_approval';

export interface ActionRuntimeContract {
  lifecycle: { states: ReceiptLifecycle[]; initialState: 'planned' | 'approval_required'; terminalStates: ReceiptLifecycle[] };
  permissionScope: PermissionMode[];
  riskLevel: RiskLevel;
  approvalRequirement: ApprovalRequirement;
  rollbackPlanRequired: boolean;
  dryRunSupported: true;
  requiredEvidenceFields: string[];
  receiptShape: {
    schemaVersion: 'action-receipt.v1';
    requiredTopLevelFields: string[];
    requiredEvidenceFields: string[];
    allowedSources: ReceiptSource[];
  };
  sandbox: ExecutionSandbox;
}

const RECEIPT_TOP_LEVEL_FIELDS = [
  'receiptId', 'source', 'lifecycle', 'connectorId', 'actionId', 'runId', 'inputFingerprint', 'provider', 'surface',
  'executedAt', 'dryRun', 'externalMutation', 'executionCapability', 'rollbackCapability', 'rateLimit', 'network', 'evidence',
];

export function deriveActionRuntimeContract(action: ActionContract): ActionRuntimeContract {
  const risk = deriveRiskMetadata(action);
  const apply = isHighRiskOrExternalApply(risk.level, risk.permissionModes);
  const needsApproval = approvalNeeded(risk);
  const approvalRequirement: ApprovalRequirement = !needsApproval
    ? 'not_required'
    : risk.level === 'high' || risk.permissionModes.includes('admin')
      ? 'owner_approval'
      : 'human_approval';
  const { provider, surface } = risk.runner;
  const fields: string[] = [];
  const add = (field: string) => {
    if (!fields.includes(field)) fields.push(field);
  };
  if (needsApproval) add('approvalReceiptId');
  if (provider === 'api_connector' || provider === 'mcp_tool') add('apiResponseId');
  if (provider === 'computer_use' || surface === 'browser_app') add('visibleConfirmation');
  if (provider === 'codex' || provider === 'claude_code') add('transcriptPath');
  if (provider === 'manual') add('manualVerifier');
  if (apply) add('rollbackPlanId');
  return {
    lifecycle: {
      states: ['planned', 'approval_required', 'approved', 'execution_blocked', 'executed', 'rollback_available', 'rollback_required', 'failed'],
      initialState: needsApproval ? 'approval_required' : 'planned',
      terminalStates: ['executed', 'rollback_available', 'rollback_required', 'failed'],
    },
    permissionScope: [...risk.permissionModes],
    riskLevel: risk.level,
    approvalRequirement,
    rollbackPlanRequired: apply,
    dryRunSupported: true,
    requiredEvidenceFields: fields,
    receiptShape: {
      schemaVersion: 'action-receipt.v1',
      requiredTopLevelFields: [...RECEIPT_TOP_LEVEL_FIELDS],
      requiredEvidenceFields: [...fields],
      allowedSources: ['mock_fixture', 'dry_run', 'runner_bridge', 'provider_api', 'manual'],
    },
    sandbox: evaluateExecutionSandbox(risk),
  };
}

export type RunnerStage = 'observe' | 'plan' | 'approve' | 'execute' | 'capture_receipt' | 'write_graph_memory';

export interface RunnerStep {
  stage: RunnerStage;
  title: string;
  required: true;
  blocked: boolean;
  reason: string;
}

export interface RunnerExecutionPlan {
  connectorId: string;
  actionId: string;
  run: ActionRunContext;
  runner: RunnerPolicy;
  risk: RiskMetadata;
  approvalRequired: boolean;
  approvalReceiptId?: string;
  approvalState: ApprovalState;
  canExecute: boolean;
  sandbox: ExecutionSandbox;
  steps: RunnerStep[];
  warnings: string[];
}

export interface PlanOptions extends RunOptions, SandboxOverrides {
  approvalState?: ApprovalState;
  approvalReceiptId?: string;
}

const PROVIDER_NOTES: Partial<Record<RunnerPolicy['provider'], string>> = {
  computer_use:
    'Computer-use must observe visible UI first and must not silently click, type, send, publish, refund, delete, or mutate external state.',
  codex: 'Local agent output must be verified and stored as a receipt before it becomes trusted graph memory.',
  claude_code: 'Local agent output must be verified and stored as a receipt before it becomes trusted graph memory.',
  manual: 'Manual runner plans require a human to perform the action and attach the receipt.',
};

/** Throws what the run context throws (unsafe ids, an unreadable time); every gate is data. */
export function createRunnerExecutionPlan(action: ActionContract, input: unknown, options: PlanOptions = {}): RunnerExecutionPlan {
  const risk = deriveRiskMetadata(action);
  const contextOptions: RunContextOptions = {
    connectorId: action.connectorId,
    actionId: action.id,
    input,
    observedAt: options.observedAt,
    now: options.now,
    runId: options.runId,
    actorId: options.actorId,
    workspaceId: options.workspaceId,
    workItemId: options.workItemId,
    idempotencyKey: options.idempotencyKey,
  };
  const run = createActionRunContext(contextOptions);
  const runner = risk.runner;
  const approvalRequired = approvalNeeded(risk);
  const approvalState: ApprovalState = approvalRequired ? (options.approvalState ?? 'pending') : 'not_required';
  const approvalReceiptId = isNonBlank(options.approvalReceiptId) ? options.approvalReceiptId.trim() : undefined;
  const sandbox = evaluateExecutionSandbox(risk, {
    approvalRequired,
    approvalState,
    approvalReceiptId,
    executionCapability: options.executionCapability,
    rollbackCapability: options.rollbackCapability,
    rateLimit: options.rateLimit,
    network: options.network,
  });
  const canExecute = sandbox.canAttemptExecution;
  const apply = isHighRiskOrExternalApply(risk.level, risk.permissionModes);
  const via = `${runner.provider}/${runner.surface}`;

  const steps: RunnerStep[] = [];
  if (runner.requiresObservation) {
    steps.push({ stage: 'observe', title: 'Observe runner surface', required: true, blocked: false, reason: `${via} needs current state before planning.` });
  }
  steps.push({
    stage: 'plan',
    title: 'Build grounded execution plan',
    required: true,
    blocked: false,
    reason: 'Use WorkItem memory, input, permissions, and risk metadata before any execution.',
  });
  if (approvalRequired) {
    const missingReceipt = apply && approvalState === 'approved' && approvalReceiptId === undefined;
    steps.push({
      stage: 'approve',
      title: 'Collect explicit approval',
      required: true,
      blocked: approvalState !== 'approved' || missingReceipt,
      reason: missingReceipt
        ? 'Approval state is approved, but a high-risk or external-apply action still needs an approval receipt id.'
        : risk.mutatesExternalState
          ? 'This action can mutate external state or carries elevated risk.'
          : 'The declared runner policy requires approval before execution.',
    });
  }
  steps.push({
    stage: 'execute',
    title: 'Execute through declared runner',
    required: true,
    blocked: !canExecute,
    reason: canExecute
      ? `Execute only through ${via}.`
      : sandbox.blockers.length > 0
        ? sandbox.blockers.join(' ')
        : 'Execution is blocked until all runtime gates pass.',
  });
  if (runner.receiptRequired) {
    steps.push({
      stage: 'capture_receipt',
      title: 'Capture execution receipt',
      required: true,
      blocked: !canExecute,
      reason: 'Persist output, visible confirmation, transcript, or API receipt for audit.',
    });
  }
  if (runner.graphMemoryRequired) {
    steps.push({
      stage: 'write_graph_memory',
      title: 'Write graph memory',
      required: true,
      blocked: !canExecute,
      reason: 'Store the action, artifact, evidence, and edges so future runs can recall it.',
    });
  }

  const warnings: string[] = [];
  const note = PROVIDER_NOTES[runner.provider];
  if (note) warnings.push(note);
  for (const blocker of sandbox.blockers) warnings.push(`Execution blocked: ${blocker}`);

  const plan: RunnerExecutionPlan = {
    connectorId: action.connectorId,
    actionId: action.id,
    run,
    runner,
    risk,
    approvalRequired,
    approvalState,
    canExecute,
    sandbox,
    steps,
    warnings,
  };
  if (approvalReceiptId !== undefined) plan.approvalReceiptId = approvalReceiptId;
  return plan;
}

export type RunnerTargetKind = 'blocked' | 'sdk_mock' | 'local_agent' | 'computer_use' | 'api_connector' | 'mcp_tool' | 'manual';

export interface RunnerTarget {
  kind: RunnerTargetKind;
  executor: string;
  canDispatch: boolean;
  deliveryStatus: 'planned' | 'simulated' | 'delivered';
  reason: string;
}

export interface TargetOptions {
  mockMode?: boolean;
  preferredExecutor?: string;
  computerUseEnabled?: boolean;
  apiConnectorEnabled?: boolean;
  mcpToolEnabled?: boolean;
}

function adapterTarget(kind: RunnerTargetKind, executor: string, enabled: boolean, on: string, off: string): RunnerTarget {
  return { kind, executor, canDispatch: enabled, deliveryStatus: enabled ? 'delivered' : 'planned', reason: enabled ? on : off };
}

export function resolveRunnerTarget(plan: RunnerExecutionPlan, options: TargetOptions = {}): RunnerTarget {
  // A blocked plan is never dispatched, mock mode included.
  if (!plan.canExecute) {
    return {
      kind: 'blocked',
      executor: 'veskel_core',
      canDispatch: false,
      deliveryStatus: 'planned',
      reason: 'Runner execution is blocked by approval or another required execution-plan gate.',
    };
  }
  const executor = (fallback: string) => options.preferredExecutor ?? fallback;
  if (options.mockMode) {
    return {
      kind: 'sdk_mock',
      executor: executor('sdk_mock_connector'),
      canDispatch: true,
      deliveryStatus: 'simulated',
      reason: 'Fixture-only SDK mock execution is allowed for local verification and never mutates external state.',
    };
  }
  const provider = plan.runner.provider;
  switch (provider) {
    case 'codex':
    case 'claude_code':
      return {
        kind: 'local_agent',
        executor: executor(`${provider}:local_agent`),
        canDispatch: true,
        deliveryStatus: 'delivered',
        reason: 'Local agent runner can receive the grounded prompt and produce a transcript.',
      };
    case 'computer_use':
      return adapterTarget(
        'computer_use',
        executor('computer_use:browser_app'),
        options.computerUseEnabled === true,
        'Computer-use adapter is enabled for visible UI execution.',
        'Computer-use adapter is not enabled here; keep the action as a plan/approval receipt.',
      );
    case 'api_connector':
      return adapterTarget(
        'api_connector',
        executor('api_connector:official_api'),
        options.apiConnectorEnabled === true,
        'API connector adapter is enabled for this action.',
        'API connector adapter is not wired yet; do not claim external execution.',
      );
    case 'mcp_tool':
      return adapterTarget(
        'mcp_tool',
        executor('mcp_tool:mcp'),
        options.mcpToolEnabled === true,
        'MCP tool adapter is enabled for this action.',
        'MCP tool adapter is not wired yet; do not claim tool execution.',
      );
    case 'manual':
    default:
      return {
        kind: 'manual',
        executor: executor('manual'),
        canDispatch: false,
        deliveryStatus: 'planned',
        reason: 'Manual runner requires a human to perform the action and attach a receipt.',
      };
  }
}

export type BridgeStatus = 'blocked' | 'planned' | 'simulated' | 'delivered' | 'failed';

export interface RunnerDelivery {
  status: BridgeStatus;
  executor?: string;
  paneId?: string;
  transcriptPath?: string;
  message?: string;
  error?: string;
  deliveredAt?: string;
}

export interface RunnerBridgeReceipt {
  receiptId: string;
  connectorId: string;
  actionId: string;
  runId: string;
  inputFingerprint: string;
  runner: RunnerPolicy;
  approvalRequired: boolean;
  approvalState: ApprovalState;
  canExecute: boolean;
  status: BridgeStatus;
  deliveredAt: string;
  blockedStages: RunnerStage[];
  evidence: { executor?: string; paneId?: string; transcriptPath?: string; message?: string; error?: string };
  graphEdges: string[];
  warnings: string[];
}

/** Throws "deliveredAt must be an ISO-compatible timestamp: …" for an unreadable delivery time. */
export function createRunnerBridgeReceipt(
  plan: RunnerExecutionPlan,
  delivery: RunnerDelivery,
  options: { now?: Clock } = {},
): RunnerBridgeReceipt {
  const deliveredAt = delivery.deliveredAt ?? clockIso(options.now);
  if (!isTimestamp(deliveredAt)) throw new Error(`deliveredAt must be an ISO-compatible timestamp: ${deliveredAt}`);
  const status: BridgeStatus =
    delivery.status === 'failed'
      ? 'failed'
      : plan.canExecute
        ? delivery.status
        : delivery.status === 'blocked'
          ? 'blocked'
          : 'planned';
  const receiptId = `runner_receipt_${stableHash(
    canonicalJson({
      actionId: plan.actionId,
      deliveredAt,
      executor: delivery.executor,
      paneId: delivery.paneId,
      runId: plan.run.runId,
      status,
      transcriptPath: delivery.transcriptPath,
    }),
  )}`;
  const held = status === 'blocked' || status === 'planned';
  const evidence: RunnerBridgeReceipt['evidence'] = {};
  for (const key of ['executor', 'paneId', 'transcriptPath', 'message', 'error'] as const) {
    if (delivery[key] !== undefined) evidence[key] = delivery[key];
  }
  return {
    receiptId,
    connectorId: plan.connectorId,
    actionId: plan.actionId,
    runId: plan.run.runId,
    inputFingerprint: plan.run.inputFingerprint,
    runner: plan.runner,
    approvalRequired: plan.approvalRequired,
    approvalState: plan.approvalState,
    canExecute: plan.canExecute,
    status,
    deliveredAt,
    blockedStages: plan.steps.filter((step) => step.blocked).map((step) => step.stage),
    evidence,
    graphEdges: [
      'work_item --requested--> runner_execution_plan',
      `runner_execution_plan --uses_runner--> ${plan.runner.provider}/${plan.runner.surface}`,
      held ? 'runner_execution_plan --blocked_by--> approval_or_runner_gate' : 'runner_execution_plan --delivered_by--> runner_bridge',
      'runner_bridge_receipt --created_from--> runner_execution_plan',
      'runner_bridge_receipt --writes--> graph_memory',
    ],
    warnings: [...plan.warnings],
  };
}

export interface ActionDescriptor {
  connectorId: string;
  actionId: string;
  label: string;
  title: string;
  description: string;
  risk: RiskLevel;
  requiresApproval: boolean;
  runner: RunnerPolicy;
  domainTags: string[];
  permissionSummary: {
    count: number;
    requiredCount: number;
    optionalCount: number;
    modes: PermissionMode[];
    labels: string[];
    text: string;
  };
}

function permissionSummaryText(count: number, requiredCount: number, modes: readonly string[], labels: readonly string[]): string {
  if (count === 0) return 'No connector permissions required';
  const what =
    requiredCount === count
      ? `${count} ${modes.length === 1 ? `${modes[0]} ` : ''}${count === 1 ? 'permission' : 'permissions'}`
      : `${requiredCount} required of ${count} permissions`;
  return `Requires ${what}: ${labels.join('; ')}`;
}

/** One descriptor per action of each manifest; throws on an invalid manifest. */
export function describeConnectorActions(manifests: readonly ConnectorManifest[]): ActionDescriptor[] {
  const descriptors: ActionDescriptor[] = [];
  for (const manifest of manifests) {
    const checked = validateConnectorManifest(manifest);
    if (!checked.ok) throw new Error(`Invalid connector manifest for action descriptors: ${checked.error}`);
    for (const action of manifest.actions) {
      const risk = deriveRiskMetadata(action);
      const count = action.permissions.length;
      const requiredCount = action.permissions.filter((permission) => permission.required).length;
      const labels = action.permissions.map((permission) => permission.label);
      descriptors.push({
        connectorId: manifest.id,
        actionId: action.id,
        label: action.title,
        title: action.title,
        description: action.description,
        risk: action.risk,
        requiresApproval: risk.requiresApproval,
        runner: risk.runner,
        domainTags: [...action.domainTags],
        permissionSummary: {
          count,
          requiredCount,
          optionalCount: count - requiredCount,
          modes: [...risk.permissionModes],
          labels,
          text: permissionSummaryText(count, requiredCount, risk.permissionModes, labels),
        },
      });
    }
  }
  return descriptors;
}
