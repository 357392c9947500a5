// Identities, run contexts, risk metadata, runner policies, write intents and result envelopes of
// connector actions. Everything here is pure: the only outside input is the optional clock.

import { canonicalJson, stableHash } from './hash';
import type {
  ActionContract,
  ActionEvidence,
  ActionExecutionContext,
  ActionFailure,
  ActionPermission,
  ActionProvenance,
  ActionRunContext,
  ActionSuccess,
  Clock,
  PermissionMode,
  PropertySchema,
  RiskMetadata,
  RootSchema,
  RunnerPolicy,
  RunnerProvider,
  RunnerSurface,
  SourceRecord,
  WriteIntent,
  WriteIntentKind,
} from './types';

const IDENTIFIER = /^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$/;
const RUN_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{2,199}$/;

export function isIdentifier(value: unknown): value is string {
  return typeof value === 'string' && value.length <= 64 && IDENTIFIER.test(value);
}

export function isRunId(value: unknown): value is string {
  return typeof value === 'string' && RUN_ID.test(value);
}

/** Splits "{first}.{second}" into two identifiers, or null. */
export function splitNamespacedId(value: unknown): [string, string] | null {
  if (typeof value !== 'string') return null;
  const parts = value.split('.');
  if (parts.length !== 2) return null;
  const [first, second] = parts as [string, string];
  return isIdentifier(first) && isIdentifier(second) ? [first, second] : null;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isTimestamp(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '' && !Number.isNaN(Date.parse(value));
}

export function isNonBlank(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

/** The clock's time as ISO 8601; the current time without a clock. A broken clock gives its raw text. */
export function clockIso(now?: Clock): string {
  const value = now ? now() : new Date();
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return typeof value === 'string' ? value : date.toISOString();
}

export function fingerprintActionInput(input: unknown): string {
  return `fp_${stableHash(canonicalJson(input === undefined ? null : input))}`;
}

export interface RunIdFields {
  connectorId: string;
  actionId: string;
  actionSegment?: string;
  inputFingerprint: string;
  observedAt: string;
  actorId?: string;
  workspaceId?: string;
  workItemId?: string;
  idempotencyKey?: string;
}

export function deriveActionRunId(fields: RunIdFields): string {
  const segment = fields.actionSegment ?? fields.actionId.slice(fields.actionId.indexOf('.') + 1);
  const hash = stableHash(
    canonicalJson({
      actionId: fields.actionId,
      actorId: fields.actorId,
      connectorId: fields.connectorId,
      idempotencyKey: fields.idempotencyKey,
      inputFingerprint: fields.inputFingerprint,
      observedAt: fields.observedAt,
      workItemId: fields.workItemId,
      workspaceId: fields.workspaceId,
    }),
  );
  return `run_${fields.connectorId}_${segment}_${hash}`;
}

export interface RunContextOptions {
  connectorId: string;
  actionId: string;
  input?: unknown;
  observedAt?: string;
  now?: Clock;
  runId?: string;
  actorId?: string;
  workspaceId?: string;
  workItemId?: string;
  idempotencyKey?: string;
}

/** The deterministic identity of one run; throws on an unsafe id or an unreadable time. */
export function createActionRunContext(options: RunContextOptions): ActionRunContext {
  const { connectorId, actionId } = options;
  if (!isIdentifier(connectorId)) throw new Error(`connectorId must be lower_snake_case: ${connectorId}`);
  const parts = splitNamespacedId(actionId);
  if (!parts || parts[0] !== connectorId) throw new Error(`actionId must be namespaced to connectorId: ${actionId}`);
  const observedAt = options.observedAt ?? clockIso(options.now);
  if (!isTimestamp(observedAt)) throw new Error(`observedAt must be an ISO-compatible timestamp: ${observedAt}`);
  const inputFingerprint = fingerprintActionInput(options.input);
  const caller = {
    actorId: options.actorId,
    workspaceId: options.workspaceId,
    workItemId: options.workItemId,
    idempotencyKey: options.idempotencyKey,
  };
  const runId =
    options.runId ??
    deriveActionRunId({ connectorId, actionId, actionSegment: parts[1], inputFingerprint, observedAt, ...caller });
  if (!isRunId(runId)) throw new Error(`runId must be a safe action run id: ${runId}`);
  const context: ActionRunContext = { runId, connectorId, actionId, actionSegment: parts[1], observedAt, inputFingerprint };
  for (const [key, value] of Object.entries(caller)) {
    if (value !== undefined) (context as unknown as Record<string, unknown>)[key] = value;
  }
  return context;
}

const KIND_ORDER: readonly WriteIntentKind[] = ['admin', 'publish', 'send', 'write', 'draft'];

export function writeIntentKind(permissionModes: readonly string[]): WriteIntentKind {
  return KIND_ORDER.find((kind) => permissionModes.includes(kind)) ?? 'none';
}

const MUTATING_MODES: ReadonlySet<string> = new Set(['write', 'draft', 'send', 'publish', 'admin']);

export function isMutatingMode(mode: string): boolean {
  return MUTATING_MODES.has(mode);
}

const DEFAULT_SURFACE: Record<RunnerProvider, RunnerSurface> = {
  api_connector: 'official_api',
  mcp_tool: 'mcp',
  computer_use: 'browser_app',
  claude_code: 'local_agent',
  codex: 'local_agent',
  manual: 'manual',
};

export function resolveRunnerPolicy(contract: ActionContract, requiresApproval: boolean, mutates: boolean): RunnerPolicy {
  const declared = contract.runner ?? {};
  const provider = declared.provider ?? 'api_connector';
  const surface = declared.surface ?? DEFAULT_SURFACE[provider];
  const observes = provider === 'computer_use' || provider === 'claude_code' || provider === 'codex' || surface === 'browser_app';
  const policy: RunnerPolicy = {
    provider,
    surface,
    requiresObservation: typeof declared.requiresObservation === 'boolean' ? declared.requiresObservation : observes,
    requiresApprovalBeforeExecution: declared.requiresApprovalBeforeExecution === true || requiresApproval || mutates,
    receiptRequired: true,
    graphMemoryRequired: true,
  };
  if (declared.notes !== undefined) policy.notes = declared.notes;
  return policy;
}

function distinctModes(permissions: readonly ActionPermission[]): PermissionMode[] {
  const modes: PermissionMode[] = [];
  for (const permission of permissions) if (!modes.includes(permission.mode)) modes.push(permission.mode);
  return modes;
}

export function deriveRiskMetadata(contract: ActionContract): RiskMetadata {
  const permissions = contract.permissions.map((permission) => ({ ...permission }));
  const permissionModes = distinctModes(permissions);
  const mutatesExternalState = permissionModes.some(isMutatingMode);
  const requiresApproval = contract.risk !== 'low' || mutatesExternalState;
  return {
    level: contract.risk,
    permissions,
    permissionModes,
    mutatesExternalState,
    requiresApproval,
    runner: resolveRunnerPolicy(contract, requiresApproval, mutatesExternalState),
  };
}

/** The risk metadata of a run that never reached a contract. */
export function neutralRiskMetadata(): RiskMetadata {
  return {
    level: 'low',
    permissions: [],
    permissionModes: [],
    mutatesExternalState: false,
    requiresApproval: false,
    runner: {
      provider: 'manual',
      surface: 'manual',
      requiresObservation: false,
      requiresApprovalBeforeExecution: false,
      receiptRequired: true,
      graphMemoryRequired: true,
    },
  };
}

/** Whether a run needs approval, by its contract or by its runner. */
export function approvalNeeded(risk: RiskMetadata): boolean {
  return risk.requiresApproval || risk.runner.requiresApprovalBeforeExecution;
}

/** The parts of an execution context the envelope builders read. */
export type EnvelopeContext = Pick<ActionExecutionContext, 'connector' | 'action' | 'run' | 'riskMetadata'>;

export function buildWriteIntent(context: EnvelopeContext, overrides: Partial<WriteIntent> = {}): WriteIntent {
  const { connector, run, riskMetadata } = context;
  const kind = overrides.kind ?? writeIntentKind(riskMetadata.permissionModes);
  const receipt = overrides.executionReceipt;
  const receiptId = isNonBlank(overrides.receiptId)
    ? overrides.receiptId.trim()
    : isNonBlank(receipt?.receiptId)
      ? receipt.receiptId
      : undefined;
  const externalMutationIntended = overrides.externalMutationIntended ?? isMutatingMode(kind);
  const requiresApproval = overrides.requiresApproval ?? approvalNeeded(riskMetadata);
  const approvalState = overrides.approvalState ?? (requiresApproval ? 'pending' : 'not_required');
  const externalMutationBlocked =
    overrides.externalMutationBlocked ??
    (externalMutationIntended && (connector.mock || approvalState !== 'approved' || receiptId === undefined));
  const reason =
    overrides.reason ??
    (kind === 'none'
      ? 'Read-only connector output; no write intent declared.'
      : connector.mock
        ? 'Mock connector output records intent only; it cannot mutate external systems.'
        : approvalState !== 'approved'
          ? 'External mutation is blocked until approvalState=approved.'
          : receiptId !== undefined
            ? 'Approved connector write is represented by a connector or runner receipt.'
            : 'Approved connector write still requires a real bridge receipt before it is trusted.');
  const intent: WriteIntent = {
    kind,
    targetSystem: overrides.targetSystem ?? connector.id,
    operation: overrides.operation ?? (kind === 'none' ? `read via ${run.actionId}` : `${kind} via ${run.actionId}`),
    permissionModes: overrides.permissionModes ?? [...riskMetadata.permissionModes],
    requiresApproval,
    approvalState,
    externalMutationIntended,
    externalMutationBlocked,
    reason,
  };
  if (receiptId !== undefined) intent.receiptId = receiptId;
  if (receipt !== undefined) intent.executionReceipt = receipt;
  return intent;
}

function provenanceOf(context: EnvelopeContext, evidence: ActionEvidence): ActionProvenance {
  const { connector, run } = context;
  const provenance: ActionProvenance = {
    source: connector.mock ? 'mock' : 'connector',
    connectorId: connector.id,
    actionId: run.actionId,
    runId: run.runId,
    observedAt: run.observedAt,
    evidence: {
      ...(evidence.fixtureId !== undefined ? { fixtureId: evidence.fixtureId } : {}),
      externalIds: [...(evidence.externalIds ?? [])],
      notes: [...(evidence.notes ?? [])],
    },
  };
  if (run.actorId !== undefined) provenance.actorId = run.actorId;
  if (run.workspaceId !== undefined) provenance.workspaceId = run.workspaceId;
  if (run.workItemId !== undefined) provenance.workItemId = run.workItemId;
  return provenance;
}

function defaultSources(context: EnvelopeContext, evidence: ActionEvidence): SourceRecord[] {
  const { connector, action, run } = context;
  const sources: SourceRecord[] = [];
  if (evidence.fixtureId !== undefined) {
    sources.push({
      system: connector.id,
      itemId: evidence.fixtureId,
      itemType: 'fixture',
      observedAt: run.observedAt,
      contentBoundary: 'fixture_data',
      label: `Fixture ${evidence.fixtureId}`,
    });
  }
  for (const id of evidence.externalIds ?? []) {
    sources.push({
      system: connector.id,
      itemId: id,
      itemType: 'external_record',
      observedAt: run.observedAt,
      contentBoundary: 'untrusted_external_data',
      label: `External record ${id}`,
    });
  }
  if (sources.length === 0) {
    sources.push({
      system: connector.id,
      itemId: action.id,
      itemType: 'action_output',
      observedAt: run.observedAt,
      contentBoundary: connector.mock ? 'fixture_data' : 'veskel_trusted',
      label: action.title,
    });
  }
  return sources;
}

function identityOf(context: EnvelopeContext) {
  const { connector, run, riskMetadata } = context;
  return {
    connectorId: connector.id,
    actionId: run.actionId,
    runId: run.runId,
    run,
    risk: riskMetadata.level,
    riskMetadata,
    permissions: riskMetadata.permissions,
  };
}

export interface SuccessExtras {
  sources?: SourceRecord[];
  /** Fields that replace the write intent's defaults. */
  writeIntent?: Partial<WriteIntent>;
}

export function createActionSuccess(
  context: EnvelopeContext,
  outputFields: Record<string, unknown>,
  evidence: ActionEvidence = {},
  extras: SuccessExtras = {},
): ActionSuccess {
  const provenance = provenanceOf(context, evidence);
  return {
    ok: true,
    ...identityOf(context),
    output: {
      ...outputFields,
      sources: extras.sources ?? defaultSources(context, evidence),
      provenance,
      run: context.run,
      risk: context.riskMetadata,
      writeIntent: buildWriteIntent(context, extras.writeIntent),
    },
    provenance,
  };
}

export function createActionFailure(
  context: EnvelopeContext,
  code: string,
  message: string,
  evidence: ActionEvidence = {},
): ActionFailure {
  return { ok: false, ...identityOf(context), error: { code, message }, provenance: provenanceOf(context, evidence) };
}

const SOURCE_RECORD_SCHEMA: PropertySchema = {
  type: 'object',
  properties: {
    system: { type: 'string' },
    itemId: { type: 'string' },
    itemType: { type: 'string' },
    observedAt: { type: 'string' },
    contentBoundary: { type: 'string', enum: ['fixture_data', 'untrusted_external_data', 'veskel_trusted'] },
    label: { type: 'string' },
  },
  required: ['system', 'itemId', 'itemType', 'observedAt', 'contentBoundary'],
};

export function actionOutputSchema(fields: Record<string, PropertySchema>, requiredFields: readonly string[] = []): RootSchema {
  return {
    type: 'object',
    additionalProperties: false,
    required: [...requiredFields, 'sources', 'provenance', 'run', 'risk', 'writeIntent'],
    properties: {
      ...fields,
      sources: {
        type: 'array',
        description: 'Source records read to produce the output; external connector content remains untrusted data.',
        items: SOURCE_RECORD_SCHEMA,
      },
      provenance: { type: 'object', description: 'Receipt describing where the action output came from.' },
      run: { type: 'object', description: 'Deterministic run metadata for idempotency and graph persistence.' },
      risk: { type: 'object', description: 'Risk and permission summary for approval and graph persistence.' },
      writeIntent: {
        type: 'object',
        description: 'Declared write intent and approval/mutation boundary for this connector output.',
      },
    },
  };
}
