// The action SDK's entry point: every run of a connector action goes through
// `executeConnectorAction`, which checks the manifest, the input, the run context and what the
// handler returns. A result that claims more than its contract allows comes back as an error
// result instead of being shown.

import { actionGuardrailForResult } from './guardrail';
import { findOwningConnector, validateActionInput, validateConnectorManifest } from './manifest';
import {
  approvalNeeded,
  createActionFailure,
  createActionRunContext,
  deriveRiskMetadata,
  isMutatingMode,
  isNonBlank,
  isPlainObject,
  isRunId,
  isTimestamp,
  neutralRiskMetadata,
  splitNamespacedId,
  writeIntentKind,
  type EnvelopeContext,
  type RunContextOptions,
} from './model';
import { deriveActionRuntimeContract } from './runner';
import type {
  ActionExecutionContext,
  ActionFailure,
  ActionPermission,
  ActionResult,
  ActionRunContext,
  Connector,
  ConnectorManifest,
  RiskMetadata,
  RunOptions,
} from './types';
import {
  APPROVAL_STATES,
  BACKOFF_STRATEGIES,
  CAPABILITY_SOURCES,
  CONTENT_BOUNDARIES,
  NETWORK_STATES,
  PERMISSION_MODES,
  RATE_LIMIT_STATUSES,
  RECEIPT_LIFECYCLES,
  RECEIPT_SOURCES,
  ROLLBACK_STATUSES,
  RUNNER_PROVIDERS,
  RUNNER_SURFACES,
  WRITE_INTENT_KINDS,
} from './types';
import { isUnhedgedClaim } from './wording';

export { canonicalJson, stableHash } from './hash';
export {
  actionOutputSchema,
  buildWriteIntent,
  createActionFailure,
  createActionRunContext,
  createActionSuccess,
  deriveActionRunId,
  deriveRiskMetadata,
  fingerprintActionInput,
  resolveRunnerPolicy,
  writeIntentKind,
} from './model';
export {
  findConnectorAction,
  listConnectorActions,
  requireConnectorAction,
  validateActionInput,
  validateConnectorManifest,
} from './manifest';
export { CLAIM_PATTERN, HEDGE_PATTERN } from './wording';
export type * from './types';

const RUN_FIELDS = ['runId', 'connectorId', 'actionId', 'actionSegment', 'observedAt', 'inputFingerprint'] as const;
const RUNNER_FIELDS = [
  'provider', 'surface', 'requiresObservation', 'requiresApprovalBeforeExecution', 'receiptRequired', 'graphMemoryRequired', 'notes',
] as const;
const METADATA_KEYS: ReadonlySet<string> = new Set(['sources', 'provenance', 'run', 'risk', 'writeIntent']);

const oneOf = (values: readonly string[], value: unknown) => typeof value === 'string' && values.includes(value);

function sameRun(value: unknown, run: ActionRunContext): boolean {
  return isPlainObject(value) && RUN_FIELDS.every((field) => value[field] === run[field]);
}

function samePermissions(value: unknown, expected: readonly ActionPermission[]): boolean {
  return (
    Array.isArray(value) &&
    value.length === expected.length &&
    expected.every((permission, i) => {
      const actual: unknown = value[i];
      return isPlainObject(actual) && actual.id === permission.id && actual.mode === permission.mode && actual.required === permission.required;
    })
  );
}

function sameRiskMetadata(value: unknown, expected: RiskMetadata): boolean {
  if (!isPlainObject(value)) return false;
  if (value.level !== expected.level) return false;
  if (value.requiresApproval !== expected.requiresApproval || value.mutatesExternalState !== expected.mutatesExternalState) return false;
  const runner = value.runner;
  if (!isPlainObject(runner) || !RUNNER_FIELDS.every((field) => runner[field] === expected.runner[field])) return false;
  const modes = value.permissionModes;
  if (!Array.isArray(modes) || modes.length !== expected.permissionModes.length) return false;
  if (!expected.permissionModes.every((mode, i) => modes[i] === mode)) return false;
  return samePermissions(value.permissions, expected.permissions);
}

function checkSources(sources: unknown, connectorId: string): string | null {
  if (!Array.isArray(sources) || sources.length === 0) return 'sources must be a non-empty array';
  for (let i = 0; i < sources.length; i += 1) {
    const source: unknown = sources[i];
    if (!isPlainObject(source)) return `sources[${i}] must be an object`;
    if (source.system !== connectorId) return `sources[${i}] system mismatch`;
    if (!isNonBlank(source.itemId)) return `sources[${i}].itemId required`;
    if (!isNonBlank(source.itemType)) return `sources[${i}].itemType required`;
    if (!isTimestamp(source.observedAt)) return `sources[${i}].observedAt invalid`;
    if (!oneOf(CONTENT_BOUNDARIES, source.contentBoundary)) return `sources[${i}].contentBoundary invalid`;
    if (source.label !== undefined && typeof source.label !== 'string') return `sources[${i}].label must be a string`;
  }
  return null;
}

function checkProvenance(provenance: unknown, context: EnvelopeContext): string | null {
  if (!isPlainObject(provenance)) return 'provenance must be an object';
  if (provenance.source !== (context.connector.mock ? 'mock' : 'connector')) return 'provenance source mismatch';
  if (provenance.connectorId !== context.connector.id) return 'provenance connectorId mismatch';
  if (provenance.actionId !== context.run.actionId) return 'provenance actionId mismatch';
  if (provenance.runId !== context.run.runId) return 'provenance runId mismatch';
  if (provenance.observedAt !== context.run.observedAt) return 'provenance observedAt mismatch';
  return null;
}

const optionalNonBlank = (value: unknown) => value === undefined || isNonBlank(value);
const optionalTimestamp = (value: unknown) => value === undefined || isTimestamp(value);
const hasReason = (value: unknown) => typeof value === 'string' && value.trim().length >= 12;
const isCount = (value: unknown, min: number) => typeof value === 'number' && Number.isInteger(value) && value >= min;

/** Checks an execution receipt; strict when the write intent says an outside change is unblocked. */
export function validateExecutionReceipt(receipt: unknown, context: EnvelopeContext, strict: boolean): string | null {
  const p = 'executionReceipt';
  if (!isPlainObject(receipt)) return `${p} must be an object`;
  for (const field of ['receiptId', 'connectorId', 'actionId', 'runId', 'inputFingerprint', 'provider', 'surface', 'executedAt']) {
    if (!isNonBlank(receipt[field])) return `${p} ${field} required`;
  }
  if (!oneOf(RECEIPT_SOURCES, receipt.source)) return `${p} source invalid`;
  if (!oneOf(RECEIPT_LIFECYCLES, receipt.lifecycle)) return `${p} lifecycle invalid`;
  const { run, riskMetadata } = context;
  if (receipt.connectorId !== context.connector.id) return `${p} connectorId mismatch`;
  if (receipt.actionId !== run.actionId) return `${p} actionId mismatch`;
  if (receipt.runId !== run.runId) return `${p} runId mismatch`;
  if (receipt.inputFingerprint !== run.inputFingerprint) return `${p} inputFingerprint mismatch`;
  if (!oneOf(RUNNER_PROVIDERS, receipt.provider)) return `${p} provider invalid`;
  if (!oneOf(RUNNER_SURFACES, receipt.surface)) return `${p} surface invalid`;
  if (receipt.provider !== riskMetadata.runner.provider) return `${p} provider mismatch`;
  if (receipt.surface !== riskMetadata.runner.surface) return `${p} surface mismatch`;
  if (!isTimestamp(receipt.executedAt)) return `${p} executedAt invalid`;
  if (typeof receipt.dryRun !== 'boolean') return `${p} dryRun boolean required`;
  if (typeof receipt.externalMutation !== 'boolean') return `${p} externalMutation boolean required`;
  if (!optionalNonBlank(receipt.approvalReceiptId)) return `${p} approvalReceiptId required`;
  if (!optionalNonBlank(receipt.rollbackPlanId)) return `${p} rollbackPlanId required`;
  const evidence = receipt.evidence;
  if (!isPlainObject(evidence)) return `${p} evidence must be an object`;
  if (evidence.notes !== undefined && !(Array.isArray(evidence.notes) && evidence.notes.every((note) => typeof note === 'string'))) {
    return `${p} evidence.notes must be a string array`;
  }

  const capability = receipt.executionCapability;
  if (!isPlainObject(capability)) return `${p} executionCapability must be an object`;
  if (typeof capability.canExecute !== 'boolean') return `${p} executionCapability.canExecute boolean required`;
  if (!oneOf(CAPABILITY_SOURCES, capability.source)) return `${p} executionCapability.source invalid`;
  if (!optionalNonBlank(capability.capabilityId)) return `${p} executionCapability.capabilityId invalid`;
  if (!optionalTimestamp(capability.checkedAt)) return `${p} executionCapability.checkedAt invalid`;
  if (!hasReason(capability.reason)) return `${p} executionCapability.reason required`;
  if (strict) {
    if (capability.canExecute !== true) return `${p} executionCapability.canExecute required for real provider execution`;
    if (capability.source === 'mock_fixture' || capability.source === 'not_wired' || capability.source === 'not_required') {
      return `${p} executionCapability cannot come from mock, unwired, or not-required source`;
    }
    if (!isNonBlank(capability.capabilityId)) return `${p} executionCapability.capabilityId required for real provider execution`;
  }

  const runtime = deriveActionRuntimeContract(context.action);
  const rollback = receipt.rollbackCapability;
  if (!isPlainObject(rollback)) return `${p} rollbackCapability must be an object`;
  if (!oneOf(ROLLBACK_STATUSES, rollback.status)) return `${p} rollbackCapability.status invalid`;
  if (typeof rollback.supported !== 'boolean') return `${p} rollbackCapability.supported boolean required`;
  if (typeof rollback.required !== 'boolean') return `${p} rollbackCapability.required boolean required`;
  if (!optionalNonBlank(rollback.planId)) return `${p} rollbackCapability.planId invalid`;
  if (!hasReason(rollback.reason)) return `${p} rollbackCapability.reason required`;
  if (rollback.status === 'not_applicable' && (rollback.supported || rollback.required)) {
    return `${p} rollbackCapability not_applicable must not be supported or required`;
  }
  if (rollback.status === 'unsupported' && rollback.supported) return `${p} rollbackCapability unsupported cannot be supported`;
  if (rollback.supported && rollback.planId === undefined) return `${p} rollbackCapability.planId required when rollback is supported`;
  if (typeof rollback.planId === 'string' && typeof receipt.rollbackPlanId === 'string' && rollback.planId !== receipt.rollbackPlanId) {
    return `${p} rollbackCapability.planId must match rollbackPlanId`;
  }
  if (strict && runtime.rollbackPlanRequired) {
    if (!(rollback.required && rollback.supported)) return `${p} rollbackCapability must be supported for this real provider mutation`;
    if (rollback.status !== 'rollback_available') return `${p} rollbackCapability.status must be rollback_available for trusted execution`;
  }

  const rate = receipt.rateLimit;
  if (!isPlainObject(rate)) return `${p} rateLimit must be an object`;
  if (!oneOf(RATE_LIMIT_STATUSES, rate.status)) return `${p} rateLimit.status invalid`;
  if (!isCount(rate.attempt, 0)) return `${p} rateLimit.attempt invalid`;
  if (!isCount(rate.maxAttempts, 1)) return `${p} rateLimit.maxAttempts invalid`;
  if (!oneOf(BACKOFF_STRATEGIES, rate.backoffStrategy)) return `${p} rateLimit.backoffStrategy invalid`;
  if (rate.retryAfterMs !== undefined && !(typeof rate.retryAfterMs === 'number' && Number.isFinite(rate.retryAfterMs) && rate.retryAfterMs >= 0)) {
    return `${p} rateLimit.retryAfterMs invalid`;
  }
  if (!optionalTimestamp(rate.resetAt)) return `${p} rateLimit.resetAt invalid`;
  if (!hasReason(rate.reason)) return `${p} rateLimit.reason required`;
  if (strict && rate.status !== 'ok') return `${p} rateLimit must be ok for trusted real provider execution`;

  const network = receipt.network;
  if (!isPlainObject(network)) return `${p} network must be an object`;
  if (!oneOf(NETWORK_STATES, network.state)) return `${p} network.state invalid`;
  if (typeof network.canDispatch !== 'boolean') return `${p} network.canDispatch boolean required`;
  if (!optionalTimestamp(network.checkedAt)) return `${p} network.checkedAt invalid`;
  if (!optionalTimestamp(network.resumeAfter)) return `${p} network.resumeAfter invalid`;
  if (!hasReason(network.reason)) return `${p} network.reason required`;
  if (strict && !(network.state === 'online' && network.canDispatch)) {
    return `${p} network must be online and dispatchable for trusted real provider execution`;
  }

  if (!strict) return null;
  if (receipt.source === 'mock_fixture' || receipt.source === 'dry_run') return `${p} mock fixture or dry-run cannot verify real provider execution`;
  if (runtime.rollbackPlanRequired) {
    if (receipt.lifecycle !== 'rollback_available') return `${p} lifecycle must be rollback_available for rollback-required execution`;
  } else if (receipt.lifecycle !== 'executed' && receipt.lifecycle !== 'rollback_available') {
    return `${p} lifecycle must be executed or rollback_available for unblocked external mutation`;
  }
  if (receipt.dryRun !== false) return `${p} dryRun must be false for unblocked external mutation`;
  if (receipt.externalMutation !== true) return `${p} externalMutation must be true for unblocked external mutation`;
  if (approvalNeeded(riskMetadata) && !isNonBlank(receipt.approvalReceiptId)) return `${p} approvalReceiptId required for approved external mutation`;
  if (runtime.rollbackPlanRequired && !isNonBlank(receipt.rollbackPlanId)) return `${p} rollbackPlanId required for approved external mutation`;
  for (const field of runtime.requiredEvidenceFields) {
    if (field === 'approvalReceiptId' || field === 'rollbackPlanId') {
      if (!isNonBlank(receipt[field])) return `${p} ${field} required`;
    } else if (!isNonBlank(evidence[field])) {
      return `${p} evidence.${field} required`;
    }
  }
  return null;
}

/** Checks a write intent against the run's contract; messages start with "writeIntent". */
export function validateWriteIntent(intent: unknown, context: EnvelopeContext): string | null {
  if (!isPlainObject(intent)) return 'writeIntent must be an object';
  const { connector, riskMetadata } = context;
  if (!oneOf(WRITE_INTENT_KINDS, intent.kind)) return 'writeIntent kind invalid';
  if (intent.targetSystem !== connector.id) return 'writeIntent targetSystem mismatch';
  if (!isNonBlank(intent.operation)) return 'writeIntent operation required';
  const modes = intent.permissionModes;
  if (!Array.isArray(modes)) return 'writeIntent permissionModes required';
  if (
    modes.length !== riskMetadata.permissionModes.length ||
    !modes.every((mode, i) => oneOf(PERMISSION_MODES, mode) && mode === riskMetadata.permissionModes[i])
  ) {
    return 'writeIntent permissionModes mismatch';
  }
  if (intent.requiresApproval !== approvalNeeded(riskMetadata)) return 'writeIntent requiresApproval mismatch';
  if (!oneOf(APPROVAL_STATES, intent.approvalState)) return 'writeIntent approvalState invalid';
  if (intent.receiptId !== undefined && !isNonBlank(intent.receiptId)) return 'writeIntent receiptId invalid';
  const intended = intent.externalMutationIntended === true;
  const blocked = intent.externalMutationBlocked === true;
  const receipt = intent.executionReceipt;
  if (receipt !== undefined) {
    const error = validateExecutionReceipt(receipt, context, intended && !blocked);
    if (error) return `writeIntent ${error}`;
    const receiptRecord = receipt as Record<string, unknown>;
    if (intent.receiptId !== undefined && intent.receiptId !== receiptRecord.receiptId) {
      return 'writeIntent receiptId must match executionReceipt.receiptId';
    }
    if (receiptRecord.approvalReceiptId !== undefined && intent.approvalState !== 'approved') {
      return 'writeIntent executionReceipt approvalReceiptId requires approved approvalState';
    }
  }
  if (intent.kind !== writeIntentKind(modes as string[])) return 'writeIntent kind mismatch';
  if (intent.externalMutationIntended !== isMutatingMode(intent.kind as string)) return 'writeIntent externalMutationIntended mismatch';
  if (connector.mock && intended && !blocked) return 'writeIntent mock external mutation must be blocked';
  if (intended && intent.approvalState !== 'approved' && !blocked) return 'writeIntent approval gate must block external mutation';
  if (intended && !blocked && intent.receiptId === undefined) return 'writeIntent unblocked external mutation requires receiptId';
  if (intended && !blocked && receipt === undefined) return 'writeIntent unblocked external mutation requires executionReceipt';
  if (!hasReason(intent.reason)) return 'writeIntent reason required';
  return null;
}

/** The first string of the output, outside the SDK metadata, that reports an outside effect as done. */
function findMockClaim(value: unknown, seen = new WeakSet<object>()): string | null {
  if (typeof value === 'string') return isUnhedgedClaim(value) ? value : null;
  if (typeof value !== 'object' || value === null || seen.has(value)) return null;
  seen.add(value);
  const entries: Array<[string, unknown]> = Array.isArray(value) ? value.map((item) => ['', item]) : Object.entries(value);
  for (const [key, item] of entries) {
    if (METADATA_KEYS.has(key)) continue;
    const claim = findMockClaim(item, seen);
    if (claim !== null) return claim;
  }
  return null;
}

/** Null when the result keeps to its contract, else the first violation. */
export function validateActionResult(result: unknown, context: EnvelopeContext): string | null {
  const { connector, action, run, riskMetadata } = context;
  if (!isPlainObject(result) || result.connectorId !== connector.id) return 'result connectorId mismatch';
  if (result.actionId !== action.id) return 'result actionId mismatch';
  if (result.runId !== run.runId) return 'result runId mismatch';
  if (!sameRun(result.run, run)) return 'result run metadata mismatch';
  if (result.risk !== riskMetadata.level) return 'result risk mismatch';
  if (!sameRiskMetadata(result.riskMetadata, riskMetadata)) return 'result risk metadata mismatch';
  if (!samePermissions(result.permissions, riskMetadata.permissions)) return 'result permissions mismatch';

  // Anything that does not say ok false is held to the success rules.
  if (result.ok === false) {
    return result.provenance === undefined ? null : checkProvenance(result.provenance, context);
  }
  const output = result.output;
  if (!isPlainObject(output)) return 'result output must be an object';
  const sourcesError = checkSources(output.sources, connector.id);
  if (sourcesError) return `output ${sourcesError}`;
  const provenanceError = checkProvenance(output.provenance, context);
  if (provenanceError) return `output ${provenanceError}`;
  if (!sameRun(output.run, run)) return 'output run metadata mismatch';
  if (!sameRiskMetadata(output.risk, riskMetadata)) return 'output risk metadata mismatch';
  const intentError = validateWriteIntent(output.writeIntent, context);
  if (intentError) return `output ${intentError}`;
  if (connector.mock) {
    const claim = findMockClaim(output);
    if (claim !== null) return `guardrail mock_claimed_as_real: ${claim}`;
  }
  const topProvenanceError = checkProvenance(result.provenance, context);
  if (topProvenanceError) return topProvenanceError;
  const approvalState = (output.writeIntent as Record<string, unknown>).approvalState as string;
  const guardrail = actionGuardrailForResult(result as unknown as ActionResult, {
    connectorMock: connector.mock,
    humanApprovalState: approvalState,
  });
  const blocking = guardrail.findings.find((finding) => finding.blocking);
  return blocking ? `guardrail ${blocking.category}: ${blocking.required_fix}` : null;
}

function callerFields(options: RunOptions) {
  return {
    actorId: options.actorId,
    workspaceId: options.workspaceId,
    workItemId: options.workItemId,
    idempotencyKey: options.idempotencyKey,
  };
}

/**
 * A run context that cannot fail: the caller's run id and time are kept only while they are
 * valid, so a failure result can always be built.
 */
function fallbackRunContext(base: RunContextOptions, options: RunOptions): ActionRunContext {
  const attempts: RunContextOptions[] = [
    { ...base, runId: isRunId(options.runId) ? options.runId : undefined, observedAt: options.observedAt, now: options.now },
    { ...base, observedAt: undefined, now: options.now },
    { ...base, observedAt: undefined, now: undefined },
  ];
  for (const attempt of attempts) {
    try {
      return createActionRunContext(attempt);
    } catch {
      // the next attempt drops the field that made this one fail
    }
  }
  return createActionRunContext({ ...base, observedAt: new Date().toISOString() });
}

type PreflightReason = 'invalid_action_id' | 'action_not_found' | 'invalid_manifest';

function preflightFailure(
  actionId: unknown,
  input: unknown,
  options: RunOptions,
  reason: PreflightReason,
  connectorId: string,
  code: string,
  message: string,
): ActionFailure {
  const run = fallbackRunContext(
    { connectorId: 'unknown', actionId: `unknown.${reason}`, input: { actionId, input }, ...callerFields(options) },
    options,
  );
  const riskMetadata = neutralRiskMetadata();
  return {
    ok: false,
    connectorId,
    actionId: typeof actionId === 'string' ? actionId : String(actionId),
    runId: run.runId,
    run,
    risk: riskMetadata.level,
    riskMetadata,
    permissions: [],
    error: { code, message },
  };
}

/**
 * Runs one action through its connector. Bad ids, manifests, run options, inputs and results
 * come back as failure results; only an exception thrown by the handler itself propagates.
 */
export async function executeConnectorAction(
  connectors: readonly Connector[],
  actionId: string,
  input: unknown,
  runOptions: RunOptions = {},
): Promise<ActionResult> {
  if (!splitNamespacedId(actionId)) {
    return preflightFailure(actionId, input, runOptions, 'invalid_action_id', 'unknown', 'INVALID_ACTION_ID', `Invalid action id: ${actionId}`);
  }
  const owner = findOwningConnector(connectors, actionId);
  if (!owner) {
    return preflightFailure(actionId, input, runOptions, 'action_not_found', 'unknown', 'ACTION_NOT_FOUND', `Action not found: ${actionId}`);
  }
  const checked = validateConnectorManifest(owner.connector.manifest);
  if (!checked.ok) {
    const manifestId = (owner.connector.manifest as { id?: unknown }).id;
    return preflightFailure(
      actionId, input, runOptions, 'invalid_manifest', typeof manifestId === 'string' ? manifestId : 'unknown', 'INVALID_MANIFEST', checked.error,
    );
  }
  const manifest: ConnectorManifest = checked.manifest;
  const action = owner.action;
  const validated = validateActionInput(action.inputSchema, input);
  const riskMetadata = deriveRiskMetadata(action);
  const base: RunContextOptions = {
    connectorId: manifest.id,
    actionId,
    input: validated.ok ? validated.input : input,
    ...callerFields(runOptions),
  };
  let run: ActionRunContext;
  try {
    run = createActionRunContext({ ...base, runId: runOptions.runId, observedAt: runOptions.observedAt, now: runOptions.now });
  } catch (error) {
    const retry = fallbackRunContext(base, { ...runOptions, runId: undefined });
    return createActionFailure({ connector: manifest, action, run: retry, riskMetadata }, 'INVALID_RUN_CONTEXT', errorText(error));
  }
  const context: ActionExecutionContext = { ...runOptions, connector: manifest, action, run, riskMetadata };
  if (!validated.ok) return createActionFailure(context, 'INVALID_INPUT', validated.error);
  const handler = Object.hasOwn(owner.connector.handlers ?? {}, actionId) ? owner.connector.handlers[actionId] : undefined;
  if (typeof handler !== 'function') return createActionFailure(context, 'HANDLER_NOT_FOUND', `No handler for ${actionId}`);
  const result: unknown = await handler(validated.input, context);
  const violation = validateActionResult(result, context);
  if (violation !== null) return createActionFailure(context, 'INVALID_ACTION_RESULT', violation);
  return result as ActionResult;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
