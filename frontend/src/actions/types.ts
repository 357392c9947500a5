// The data model of connector action contracts, runs and results.

export type RiskLevel = 'low' | 'medium' | 'high';
export type PermissionMode = 'read' | 'write' | 'draft' | 'send' | 'publish' | 'admin';
export type RunnerProvider = 'api_connector' | 'mcp_tool' | 'computer_use' | 'claude_code' | 'codex' | 'manual';
export type RunnerSurface = 'official_api' | 'mcp' | 'browser_app' | 'local_agent' | 'manual';
export type ApprovalState = 'not_required' | 'pending' | 'approved';
export type WriteIntentKind = 'none' | 'draft' | 'write' | 'send' | 'publish' | 'admin';
export type ContentBoundary = 'fixture_data' | 'untrusted_external_data' | 'veskel_trusted';
export type SchemaType = 'string' | 'number' | 'boolean' | 'object' | 'array';

export const RISK_LEVELS: readonly RiskLevel[] = ['low', 'medium', 'high'];
export const PERMISSION_MODES: readonly PermissionMode[] = ['read', 'write', 'draft', 'send', 'publish', 'admin'];
export const RUNNER_PROVIDERS: readonly RunnerProvider[] = ['api_connector', 'mcp_tool', 'computer_use', 'claude_code', 'codex', 'manual'];
export const RUNNER_SURFACES: readonly RunnerSurface[] = ['official_api', 'mcp', 'browser_app', 'local_agent', 'manual'];
export const APPROVAL_STATES: readonly ApprovalState[] = ['not_required', 'pending', 'approved'];
export const WRITE_INTENT_KINDS: readonly WriteIntentKind[] = ['none', 'draft', 'write', 'send', 'publish', 'admin'];
export const CONTENT_BOUNDARIES: readonly ContentBoundary[] = ['fixture_data', 'untrusted_external_data', 'veskel_trusted'];

/** A clock: the time a run is observed at unless the caller names it. */
export type Clock = () => Date | string | number;

export interface PropertySchema {
  type: SchemaType;
  description?: string;
  enum?: string[];
  items?: PropertySchema;
  properties?: Record<string, PropertySchema>;
  required?: string[];
}

export interface RootSchema {
  type: 'object';
  properties: Record<string, PropertySchema>;
  required?: string[];
  additionalProperties?: boolean;
}

export interface ActionPermission {
  id: string;
  label: string;
  mode: PermissionMode;
  reason: string;
  required: boolean;
}

export interface RunnerDeclaration {
  provider?: RunnerProvider;
  surface?: RunnerSurface;
  requiresObservation?: boolean;
  requiresApprovalBeforeExecution?: boolean;
  receiptRequired?: boolean;
  graphMemoryRequired?: boolean;
  notes?: string;
}

export interface RunnerPolicy {
  provider: RunnerProvider;
  surface: RunnerSurface;
  requiresObservation: boolean;
  requiresApprovalBeforeExecution: boolean;
  receiptRequired: true;
  graphMemoryRequired: true;
  notes?: string;
}

export interface ActionContract {
  id: string;
  connectorId: string;
  title: string;
  description: string;
  risk: RiskLevel;
  domainTags: string[];
  permissions: ActionPermission[];
  inputSchema: RootSchema;
  outputSchema: RootSchema;
  runner?: RunnerDeclaration;
}

export interface ConnectorManifest {
  id: string;
  title: string;
  version: string;
  description: string;
  mock: boolean;
  actions: ActionContract[];
}

export interface RiskMetadata {
  level: RiskLevel;
  permissions: ActionPermission[];
  permissionModes: PermissionMode[];
  mutatesExternalState: boolean;
  requiresApproval: boolean;
  runner: RunnerPolicy;
}

export interface ActionRunContext {
  runId: string;
  connectorId: string;
  actionId: string;
  actionSegment: string;
  observedAt: string;
  inputFingerprint: string;
  actorId?: string;
  workspaceId?: string;
  workItemId?: string;
  idempotencyKey?: string;
}

/** What a caller may pass for one run; screens may add fields of their own, handed on to the handler. */
export interface RunOptions {
  observedAt?: string;
  now?: Clock;
  runId?: string;
  actorId?: string;
  workspaceId?: string;
  workItemId?: string;
  idempotencyKey?: string;
  [extra: string]: unknown;
}

export interface ActionExecutionContext extends RunOptions {
  connector: ConnectorManifest;
  action: ActionContract;
  run: ActionRunContext;
  riskMetadata: RiskMetadata;
}

export interface SourceRecord {
  system: string;
  itemId: string;
  itemType: string;
  observedAt: string;
  contentBoundary: ContentBoundary;
  label?: string;
}

export interface ActionEvidence {
  fixtureId?: string;
  externalIds?: string[];
  notes?: string[];
}

export interface ActionProvenance {
  source: 'mock' | 'connector';
  connectorId: string;
  actionId: string;
  runId: string;
  observedAt: string;
  actorId?: string;
  workspaceId?: string;
  workItemId?: string;
  evidence: ActionEvidence;
}

export type ReceiptSource = 'mock_fixture' | 'dry_run' | 'runner_bridge' | 'provider_api' | 'manual';
export type ReceiptLifecycle =
  | 'planned' | 'approval_required' | 'approved' | 'execution_blocked' | 'executed'
  | 'rollback_available' | 'rollback_required' | 'failed';
export type CapabilitySource = 'not_required' | 'not_wired' | 'mock_fixture' | 'adapter_enabled' | 'manual_operator';
export type RollbackStatus = 'not_applicable' | 'rollback_available' | 'rollback_required' | 'unsupported';
export type RateLimitStatus = 'ok' | 'rate_limited' | 'backoff_required';
export type BackoffStrategy = 'none' | 'fixed' | 'exponential';
export type NetworkState = 'online' | 'partitioned' | 'graceful_pause';

export const RECEIPT_SOURCES: readonly ReceiptSource[] = ['mock_fixture', 'dry_run', 'runner_bridge', 'provider_api', 'manual'];
export const RECEIPT_LIFECYCLES: readonly ReceiptLifecycle[] = [
  'planned', 'approval_required', 'approved', 'execution_blocked', 'executed', 'rollback_available', 'rollback_required', 'failed',
];
export const CAPABILITY_SOURCES: readonly CapabilitySource[] = ['not_required', 'not_wired', 'mock_fixture', 'adapter_enabled', 'manual_operator'];
export const ROLLBACK_STATUSES: readonly RollbackStatus[] = ['not_applicable', 'rollback_available', 'rollback_required', 'unsupported'];
export const RATE_LIMIT_STATUSES: readonly RateLimitStatus[] = ['ok', 'rate_limited', 'backoff_required'];
export const BACKOFF_STRATEGIES: readonly BackoffStrategy[] = ['none', 'fixed', 'exponential'];
export const NETWORK_STATES: readonly NetworkState[] = ['online', 'partitioned', 'graceful_pause'];

export interface ExecutionCapability {
  canExecute: boolean;
  source: CapabilitySource;
  capabilityId?: string;
  checkedAt?: string;
  reason: string;
}

export interface RollbackCapability {
  status: RollbackStatus;
  supported: boolean;
  required: boolean;
  planId?: string;
  reason: string;
}

export interface RateLimitState {
  status: RateLimitStatus;
  attempt: number;
  maxAttempts: number;
  backoffStrategy: BackoffStrategy;
  retryAfterMs?: number;
  resetAt?: string;
  reason: string;
}

export interface NetworkGate {
  state: NetworkState;
  canDispatch: boolean;
  checkedAt?: string;
  resumeAfter?: string;
  reason: string;
}

export interface ExecutionReceipt {
  receiptId: string;
  connectorId: string;
  actionId: string;
  runId: string;
  inputFingerprint: string;
  provider: string;
  surface: string;
  executedAt: string;
  source: ReceiptSource;
  lifecycle: ReceiptLifecycle;
  dryRun: boolean;
  externalMutation: boolean;
  approvalReceiptId?: string;
  rollbackPlanId?: string;
  evidence: { notes?: string[]; [field: string]: unknown };
  executionCapability: ExecutionCapability;
  rollbackCapability: RollbackCapability;
  rateLimit: RateLimitState;
  network: NetworkGate;
}

export interface WriteIntent {
  kind: WriteIntentKind;
  targetSystem: string;
  operation: string;
  permissionModes: PermissionMode[];
  requiresApproval: boolean;
  approvalState: ApprovalState;
  receiptId?: string;
  executionReceipt?: ExecutionReceipt;
  externalMutationIntended: boolean;
  externalMutationBlocked: boolean;
  reason: string;
}

export interface ActionOutput {
  sources: SourceRecord[];
  provenance: ActionProvenance;
  run: ActionRunContext;
  risk: RiskMetadata;
  writeIntent: WriteIntent;
  [field: string]: unknown;
}

interface ResultIdentity {
  connectorId: string;
  actionId: string;
  runId: string;
  run: ActionRunContext;
  risk: RiskLevel;
  riskMetadata: RiskMetadata;
  permissions: ActionPermission[];
}

export interface ActionSuccess extends ResultIdentity {
  ok: true;
  output: ActionOutput;
  provenance: ActionProvenance;
}

export interface ActionFailure extends ResultIdentity {
  ok: false;
  error: { code: string; message: string };
  provenance?: ActionProvenance;
}

export type ActionResult = ActionSuccess | ActionFailure;

export type ActionHandler = (
  input: Record<string, unknown>,
  context: ActionExecutionContext,
) => ActionResult | Promise<ActionResult>;

export interface Connector {
  manifest: ConnectorManifest;
  handlers: Readonly<Record<string, ActionHandler>>;
}
