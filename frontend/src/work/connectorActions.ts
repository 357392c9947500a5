// Connector actions on a work item, through the action kit: which descriptors fit the item, and a
// mock run that plans the action, runs the kit's fixture handler only when the plan may execute,
// and returns the bridge receipt whose fields the screen remembers.

import { executeConnectorAction } from '../actions/contracts';
import { connectorCatalog } from '../actions/connectors';
import { findConnectorAction } from '../actions/manifest';
import {
  createRunnerBridgeReceipt,
  createRunnerExecutionPlan,
  describeConnectorActions,
  resolveRunnerTarget,
  type ActionDescriptor,
  type RunnerBridgeReceipt,
} from '../actions/runner';
import type { ActionResult, Clock, Connector, PropertySchema, RootSchema } from '../actions/types';

/** Cluster names that also match these domain tags. */
export const CLUSTER_TAG_ALIASES: Readonly<Record<string, readonly string[]>> = {
  reach: ['marketing', 'content'],
  sell: ['support', 'sales'],
  run: ['ops', 'support'],
  earn: ['revenue', 'pricing'],
  build: ['code', 'product'],
  guard: ['legal', 'security', 'risk'],
  steer: ['strategy', 'ops'],
};

/** The descriptors whose domain tags name the item's domain, its cluster or one of the cluster's aliases. */
export function matchConnectorDescriptors(descriptors: readonly ActionDescriptor[], domain: string, cluster: string): ActionDescriptor[] {
  const wanted = new Set([domain, cluster, ...(CLUSTER_TAG_ALIASES[cluster] ?? [])].map((s) => s.trim().toLowerCase()).filter((s) => s !== ''));
  return descriptors.filter((d) => d.domainTags.some((tag) => wanted.has(tag.toLowerCase())));
}

let cachedDescriptors: ActionDescriptor[] | null = null;
export function catalogDescriptors(): ActionDescriptor[] {
  cachedDescriptors ??= describeConnectorActions(connectorCatalog.map((c) => c.manifest));
  return cachedDescriptors;
}

export function inputSchemaOf(actionId: string, connectors: readonly Connector[] = connectorCatalog): RootSchema | null {
  return findConnectorAction(connectors, actionId)?.inputSchema ?? null;
}

/** A form value turned into the schema's type; blank values are left out. */
export function coerceInput(schema: RootSchema, form: Record<string, string | boolean>): Record<string, unknown> {
  const input: Record<string, unknown> = {};
  for (const [key, prop] of Object.entries(schema.properties)) {
    const raw = form[key];
    if (raw === undefined || raw === '') continue;
    input[key] = coerce(prop, raw);
  }
  return input;
}

function coerce(prop: PropertySchema, raw: string | boolean): unknown {
  if (prop.type === 'boolean') return raw === true || raw === 'true';
  if (typeof raw !== 'string') return raw;
  if (prop.type === 'number') return Number(raw);
  if (prop.type === 'array') return raw.split(/\r?\n|,/).map((s) => s.trim()).filter((s) => s !== '');
  if (prop.type === 'object') {
    try {
      return JSON.parse(raw) as unknown;
    } catch {
      return raw;
    }
  }
  return raw;
}

export interface MockRunOutcome {
  receipt: RunnerBridgeReceipt;
  result: ActionResult | null;
  runner: string;
  executor: string;
  risk: string;
}

/** Plans and (when the plan may execute) mock-runs one connector action; throws on an unknown action. */
export async function runMockConnectorAction(
  actionId: string,
  input: Record<string, unknown>,
  options: { workItemId: string; approved?: boolean; now?: Clock; connectors?: readonly Connector[] },
): Promise<MockRunOutcome> {
  const connectors = options.connectors ?? connectorCatalog;
  const action = findConnectorAction(connectors, actionId);
  if (!action) throw new Error(`Action not found: ${actionId}`);
  const plan = createRunnerExecutionPlan(action, input, {
    workItemId: options.workItemId,
    now: options.now,
    ...(options.approved ? { approvalState: 'approved' as const } : {}),
  });
  const target = resolveRunnerTarget(plan, { mockMode: true });
  const result = target.canDispatch
    ? await executeConnectorAction(connectors, actionId, input, { workItemId: options.workItemId, runId: plan.run.runId, observedAt: plan.run.observedAt })
    : null;
  const failed = result !== null && !result.ok;
  const receipt = createRunnerBridgeReceipt(
    plan,
    {
      status: failed ? 'failed' : target.deliveryStatus,
      executor: target.executor,
      message: target.reason,
      ...(failed ? { error: result.error.message } : {}),
    },
    { now: options.now },
  );
  return { receipt, result, runner: `${plan.runner.provider}/${plan.runner.surface}`, executor: target.executor, risk: plan.risk.level };
}

/** The body of the remembered "connector_action_result" action. */
export function connectorResultBody(outcome: MockRunOutcome): string {
  const r = outcome.receipt;
  return [
    `Connector: ${r.connectorId}`,
    `Action: ${r.actionId}`,
    `Run: ${r.runId}`,
    `Status: ${outcome.result === null ? 'not run' : outcome.result.ok ? 'ok' : `failed (${outcome.result.error.code})`}`,
    `Bridge status: ${r.status}`,
    `Risk: ${outcome.risk}`,
    `Runner: ${outcome.runner} · ${outcome.executor}`,
    `Approval: ${r.approvalRequired ? r.approvalState : 'not_required'}`,
    'Mock connector execution only; no external API call was made.',
  ].join('\n');
}
