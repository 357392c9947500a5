// Running a workflow screen's action buttons: the input each contract receives, the critic's
// reading of the result, the graph records a run leaves, and the texts of receipts, progress and
// follow-ups. Every run is a dry run through a mock connector, and the graph records say so.
import { runActionResultCritic, type CriticCheck } from '../actions/guardrail';
import type { ActionContract, ActionResult, ApprovalState, PropertySchema } from '../actions/types';
import { memoryCitation, normalizeScreenSpec, type GraphNodeLike, type ScreenBlock, type ScreenSpec } from './screenSpec';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface ScreenContext {
  startupId?: string;
  runAgent?: (prompt: string) => void;
  scopeId?: string;
  invoke?: InvokeFn;
}

export type ScreenGraphReceipt =
  | { status: 'saved'; workItemId: string; actionId: string; artifactId?: string; edgesCount: number; statusAfter?: string }
  | { status: 'skipped'; reason: string }
  | { status: 'failed'; reason: string };

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const strOf = (v: unknown) => (typeof v === 'string' ? v : '');

// ---- screen wording ---------------------------------------------------------------------------

function screenText(spec: ScreenSpec): string {
  return [
    spec.id, spec.title, spec.domain, spec.prompt,
    ...spec.blocks.flatMap((b) => [b.id, b.title, b.body ?? '', b.dataBinding ?? '', b.actionBinding ?? '', ...(b.items ?? [])]),
  ]
    .join(' ')
    .toLowerCase();
}

const REFUND_WORDS = ['refund', 'cancel', 'chargeback', '환불', '취소', '청구 취소'];
const BILLING_WORDS = ['billing', 'payment', 'invoice', 'dunning', 'revenue', '결제', '청구', '인보이스', '미납', '매출'];

export const isRefundLike = (spec: ScreenSpec) => REFUND_WORDS.some((w) => screenText(spec).includes(w));
export const isBillingLike = (spec: ScreenSpec) => isRefundLike(spec) || BILLING_WORDS.some((w) => screenText(spec).includes(w));

// The prompt an area agent receives for a block without a contract.
export function screenAgentPrompt(spec: ScreenSpec, block: ScreenBlock): string {
  return [
    `Run workflow block: ${block.title}`,
    `Screen: ${spec.title}`,
    `Domain: ${spec.domain}`,
    `Risk: ${block.risk ?? spec.risk}`,
    ...(block.actionBinding ? [`Action: ${block.actionBinding}`] : []),
    ...(spec.prompt ? [`Original request: ${spec.prompt}`] : []),
  ].join('\n');
}

// ---- the action input -------------------------------------------------------------------------

function valueFor(key: string, schema: PropertySchema, spec: ScreenSpec, block: ScreenBlock, approved: boolean, memory: readonly GraphNodeLike[]): unknown {
  const k = key.toLowerCase();
  if (schema.enum && schema.enum.length > 0 && schema.type === 'string') {
    const pick = (wanted: string | undefined) => (wanted !== undefined && schema.enum!.includes(wanted) ? wanted : schema.enum![0]);
    if (k === 'approval') return pick(block.requiresApproval ? (approved ? 'approved' : 'pending') : 'not_required');
    if (k === 'intent') return pick(isRefundLike(spec) ? 'refund' : isBillingLike(spec) ? 'billing' : 'support');
    if (k === 'priority') return pick(spec.risk === 'high' ? 'high' : undefined);
    if (k === 'tone') return pick('technical');
    if (k === 'voice') return pick('founder');
    return schema.enum[0];
  }
  switch (schema.type) {
    case 'string':
      if (k.includes('workitemtitle')) return spec.title;
      if (k === 'request') return screenAgentPrompt(spec, block);
      if (k.includes('thread')) return isBillingLike(spec) ? 'thread_bill_001' : 'thread_sup_001';
      if (k.includes('topic') || k.includes('campaign')) return spec.title;
      if (k.includes('theme')) return spec.domain;
      if (k.includes('window')) return 'next weekday morning';
      return block.body || spec.prompt || spec.title;
    case 'boolean':
      return k === 'dryrun' || k === 'dry_run';
    case 'number':
      return 0;
    case 'array':
      if (k.includes('evidence') && memory.length > 0) return memory.map(memoryCitation);
      return [block.body, spec.prompt, block.dataBinding].filter((v): v is string => typeof v === 'string' && v !== '');
    case 'object': {
      const out: Record<string, unknown> = {};
      for (const [pk, ps] of Object.entries(schema.properties ?? {})) out[pk] = valueFor(pk, ps, spec, block, approved, memory);
      return out;
    }
    default:
      return null;
  }
}

export function createScreenActionInput(
  specIn: ScreenSpec,
  block: ScreenBlock,
  contract: ActionContract,
  approved: boolean,
  relatedMemory: readonly GraphNodeLike[] = [],
): Record<string, unknown> {
  const spec = normalizeScreenSpec(specIn);
  const schema = contract.inputSchema;
  const props = schema.properties ?? {};
  const keys = [...new Set([...(schema.required ?? []), ...Object.keys(props)])];
  const input: Record<string, unknown> = {};
  for (const key of keys) {
    const ps = props[key];
    if (!ps) continue;
    input[key] = valueFor(key, ps, spec, block, approved, relatedMemory);
  }
  if (props.runnerProvider) input.runnerProvider = contract.runner?.provider ?? 'api_connector';
  return input;
}

// ---- critic -----------------------------------------------------------------------------------

const APPROVALS = new Set<string>(['approved', 'pending', 'not_required']);

export function screenActionCritic(result: ActionResult, input: Record<string, unknown> = {}): CriticCheck {
  const output = rec((result as { output?: unknown }).output);
  const evidence = Array.isArray(input.evidence) ? input.evidence.filter((e): e is string => typeof e === 'string') : [];
  const state: ApprovalState = APPROVALS.has(strOf(input.approval))
    ? (input.approval as ApprovalState)
    : APPROVALS.has(strOf(output.approvalState))
      ? (output.approvalState as ApprovalState)
      : result.riskMetadata?.requiresApproval
        ? 'pending'
        : 'not_required';
  return runActionResultCritic(result, { evidenceRefs: evidence, humanApprovalState: state });
}

// ---- graph records ----------------------------------------------------------------------------

export function receiptArtifactBody(spec: ScreenSpec, block: ScreenBlock, result: ActionResult, input: Record<string, unknown>, memory: readonly GraphNodeLike[]): string {
  return JSON.stringify(
    {
      screen: { id: spec.id, title: spec.title, domain: spec.domain },
      block: { id: block.id, title: block.title, actionBinding: block.actionBinding },
      input,
      relatedMemory: memory.map((n) => ({ node_id: n.node_id, node_type: n.node_type, title: n.title, created_at: n.created_at, citation: memoryCitation(n) })),
      result,
      critic: screenActionCritic(result, input),
    },
    null,
    2,
  );
}

export async function saveScreenActionToGraph(
  ctx: ScreenContext,
  spec: ScreenSpec,
  block: ScreenBlock,
  result: ActionResult,
  input: Record<string, unknown>,
  memory: readonly GraphNodeLike[],
  invoke: InvokeFn,
): Promise<ScreenGraphReceipt> {
  const sid = ctx.startupId ?? '';
  if (!sid) return { status: 'skipped', reason: 'Factory preview has no startup graph context' };
  try {
    const created = rec(
      await invoke<unknown>('workitem_create', {
        startupId: sid,
        title: `${spec.title}: ${block.title}`,
        body: [
          `Screen: ${spec.title}`,
          `Block: ${block.title}`,
          `Action: ${block.actionBinding || '(none)'}`,
          `Run: ${result.runId}`,
          `Status: ${result.ok ? 'ok' : 'failed'}`,
          ...(memory.length > 0 ? [`Evidence memories: ${memory.length}`] : []),
          ...(spec.prompt ? [`Prompt: ${spec.prompt}`] : []),
        ].join('\n'),
        domain: spec.domain,
        sourceKind: 'screen_action',
        risk: block.risk ?? spec.risk,
      }),
    );
    const workItemId = strOf(created.node_id);
    if (!workItemId) return { status: 'failed', reason: 'workitem_create returned no node_id' };
    const runner = result.riskMetadata?.runner;
    const reply = rec(
      await invoke<unknown>('workitem_remember_action', {
        startupId: sid,
        workItemId,
        actionKind: 'connector_action_result',
        // the run was a dry run through a mock connector: the memory must not read as done
        title: result.ok ? `Dry run: ${block.title}` : `Dry run failed: ${block.title}`,
        body: [
          `SDK action: ${result.actionId}`,
          `Connector: ${result.connectorId}`,
          `Runner: ${runner?.provider ?? 'unknown'}/${runner?.surface ?? 'unknown'}`,
          `Run: ${result.runId}`,
          `Risk: ${result.risk}`,
          `Approval required: ${result.riskMetadata?.requiresApproval ? 'yes' : 'no'}`,
          result.ok ? 'Result stored as graph artifact.' : `${result.error.code}: ${result.error.message}`,
        ].join('\n'),
        artifactTitle: `${spec.title} ${block.title} dry-run receipt`,
        artifactBody: receiptArtifactBody(spec, block, result, input, memory),
        artifactType: 'connector_action_result',
      }),
    );
    const artifactId = strOf(rec(reply.artifact).node_id);
    const statusAfter = strOf(reply.status_after);
    return {
      status: 'saved',
      workItemId,
      actionId: strOf(rec(reply.action).node_id),
      ...(artifactId ? { artifactId } : {}),
      edgesCount: Array.isArray(reply.edges) ? reply.edges.length : 0,
      ...(statusAfter ? { statusAfter } : {}),
    };
  } catch (e) {
    return { status: 'failed', reason: errText(e) };
  }
}

// ---- receipts ---------------------------------------------------------------------------------

export interface ActionRunReceiptSummary {
  title: string;
  badges: string[];
  detail: string;
  graphStatus: string;
  criticStatus: string;
  ok: boolean;
}

export function graphStatusText(g: ScreenGraphReceipt | undefined | null): string {
  if (!g) return 'graph not attempted';
  if (g.status === 'saved') return `graph saved (${g.edgesCount} edges, ${g.statusAfter || 'remembered'})`;
  if (g.status === 'skipped') return `graph skipped: ${g.reason}`;
  return `graph save failed: ${g.reason}`;
}

const outcomeOf = (result: ActionResult) =>
  result.ok ? strOf(rec(result.output).summary) || 'Action completed.' : `${result.error.code}: ${result.error.message}`;

export function summarizeActionRunReceipt(result: ActionResult, graphReceipt: ScreenGraphReceipt | undefined | null, input: Record<string, unknown> = {}): ActionRunReceiptSummary {
  const output = rec((result as { output?: unknown }).output);
  const runnerPolicy = result.riskMetadata?.runner;
  const runner = `${runnerPolicy?.provider ?? 'unknown'}/${runnerPolicy?.surface ?? 'unknown'}`;
  const dryRun = typeof input.dryRun === 'boolean' ? input.dryRun : typeof output.dryRun === 'boolean' ? output.dryRun : undefined;
  const blocked = output.externalMutationBlocked === true;
  const evidence = Array.isArray(input.evidence) ? input.evidence.length : 0;
  const critic = screenActionCritic(result, input);
  const graphStatus = graphStatusText(graphReceipt);
  const badges = [
    result.ok ? 'ok' : 'failed',
    runner,
    `risk=${result.risk}`,
    `critic=${critic.status}`,
    `human approval=${critic.humanApprovalState}`,
    ...(dryRun !== undefined ? [`dryRun=${dryRun}`] : []),
    ...(blocked ? ['external blocked'] : []),
    ...(evidence > 0 ? [`${evidence} evidence`] : []),
    ...(graphReceipt ? [graphReceipt.status === 'saved' ? 'graph saved' : graphReceipt.status === 'skipped' ? 'graph skipped' : 'graph failed'] : []),
  ];
  const summary = outcomeOf(result);
  const detail = [
    `Run ${result.runId}`,
    `Action ${result.actionId}`,
    `Connector ${result.connectorId}`,
    `Runner ${runner}`,
    `Critic ${critic.status}`,
    `Human approval ${critic.humanApprovalState}`,
    ...(dryRun !== undefined ? [`dryRun=${dryRun}`] : []),
    ...(blocked ? ['external mutation blocked'] : []),
    ...(evidence > 0 ? [`${evidence} evidence memories`] : []),
    summary,
  ].join(' · ');
  return { title: result.ok ? `Receipt ${result.runId}` : `Failed ${result.runId}`, badges, detail, graphStatus, criticStatus: critic.status, ok: result.ok };
}

export function formatActionRunReceiptForClipboard(result: ActionResult, graphReceipt: ScreenGraphReceipt | undefined | null, input: Record<string, unknown> = {}): string {
  const s = summarizeActionRunReceipt(result, graphReceipt, input);
  const lines = [s.title];
  if (s.badges.length > 0) lines.push(`Badges: ${s.badges.join(', ')}`);
  lines.push(s.detail, `Critic: ${s.criticStatus}`, `Graph: ${s.graphStatus}`);
  if (graphReceipt?.status === 'saved') {
    lines.push(`WorkItem: ${graphReceipt.workItemId}`, `Action: ${graphReceipt.actionId}`);
    if (graphReceipt.artifactId) lines.push(`Artifact: ${graphReceipt.artifactId}`);
    lines.push(`Edges: ${graphReceipt.edgesCount}`);
    if (graphReceipt.statusAfter) lines.push(`Status: ${graphReceipt.statusAfter}`);
  }
  return lines.join('\n');
}

export type ActionReceiptState =
  | { status: 'running' }
  | { status: 'complete'; result: ActionResult; graphReceipt: ScreenGraphReceipt; actionInput: Record<string, unknown> }
  | { status: 'crashed'; message: string };

export type FollowupState = { status: 'creating' } | { status: 'created'; followupId: string; statusAfter?: string } | { status: 'failed'; message: string };

export interface RunProgressInput {
  actionCount: number;
  evidenceCount: number;
  graphContextReady: boolean;
  actionReceipts: Readonly<Record<string, ActionReceiptState>>;
  actionFollowups: Readonly<Record<string, FollowupState>>;
}

const many = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function summarizeScreenRunProgress(p: RunProgressInput): { title: string; badges: string[]; detail: string } {
  const c = { running: 0, crashed: 0, complete: 0, failed: 0, saved: 0, graphFailed: 0, skipped: 0, blocked: 0, checked: 0, review: 0, criticFailed: 0 };
  for (const r of Object.values(p.actionReceipts)) {
    if (r.status === 'running') c.running += 1;
    else if (r.status === 'crashed') c.crashed += 1;
    else {
      c.complete += 1;
      if (!r.result.ok) c.failed += 1;
      if (r.graphReceipt.status === 'saved') c.saved += 1;
      else if (r.graphReceipt.status === 'failed') c.graphFailed += 1;
      else c.skipped += 1;
      if (rec((r.result as { output?: unknown }).output).externalMutationBlocked === true) c.blocked += 1;
      const critic = screenActionCritic(r.result, r.actionInput).status;
      if (critic === 'checked') c.checked += 1;
      else if (critic === 'needs_human_review') c.review += 1;
      else c.criticFailed += 1;
    }
  }
  let created = 0;
  let followFailed = 0;
  for (const f of Object.values(p.actionFollowups)) {
    if (f.status === 'created') created += 1;
    else if (f.status === 'failed') followFailed += 1;
  }
  const title = p.actionCount === 0 ? 'no actions' : `${c.complete}/${p.actionCount} complete`;
  const counted: [number, string][] = [
    [c.running, `${c.running} running`],
    [c.saved, `${c.saved} graph saved`],
    [c.graphFailed, `${c.graphFailed} graph failed`],
    [c.skipped, `${c.skipped} graph skipped`],
    [c.checked, `${c.checked} checked`],
    [c.review, `${c.review} needs review`],
    [c.criticFailed, `${c.criticFailed} critic failed`],
    [c.blocked, `${c.blocked} blocked`],
    [c.failed, `${c.failed} failed`],
    [c.crashed, `${c.crashed} crashed`],
    [created, `${created} follow-up`],
    [followFailed, `${followFailed} follow-up failed`],
  ];
  const badges = [
    title,
    ...counted.filter(([n]) => n > 0).map(([, s]) => s),
    p.evidenceCount > 0 ? `${p.evidenceCount} evidence` : p.graphContextReady ? 'no evidence yet' : 'preview',
  ];
  const detail = [
    p.actionCount === 0 ? 'This screen has no action_button blocks to run.' : `Run all executes ${many(p.actionCount, 'action_button block')} in board order.`,
    p.graphContextReady
      ? 'Saved runs create WorkItem, action, artifact, and GraphStore edges.'
      : 'Factory preview has no startup graph context, so graph writes are skipped.',
    ...(c.blocked > 0 ? [`${many(c.blocked, 'run')} proved external mutation stayed blocked.`] : []),
    ...(c.complete > 0 ? ['Critic checks are result-quality checks and do not satisfy human approval.'] : []),
    ...(c.saved > created ? [`${many(c.saved - created, 'saved run')} can create a follow-up WorkItem.`] : []),
    ...(p.evidenceCount > 0 ? [`${many(p.evidenceCount, 'related memory item')} will be passed as action evidence.`] : []),
  ].join(' ');
  return { title, badges, detail };
}

// ---- follow-ups -------------------------------------------------------------------------------

export interface FollowupDraft {
  title: string;
  domain: string;
  risk: string;
  sourceKind: 'screen_followup';
  body: string;
}

export function deriveScreenActionFollowupDraft(spec: ScreenSpec, block: ScreenBlock, result: ActionResult, graphReceipt?: ScreenGraphReceipt | null): FollowupDraft {
  const blocked = result.ok && rec(result.output).externalMutationBlocked === true;
  const outcome = outcomeOf(result);
  const next = blocked
    ? 'Review approval and evidence, then rerun this action only after approval is explicit.'
    : result.ok
      ? 'Review the receipt and decide whether a customer/user-facing follow-up is needed.'
      : 'Investigate the failed action, fix the input or connector path, then rerun.';
  let title = blocked ? `Approve follow-up: ${block.title}` : result.ok ? `Follow-up: ${block.title}` : `Fix failed action: ${block.title}`;
  if (title.length > 96) title = `${title.slice(0, 93)}...`;
  return {
    title,
    domain: spec.domain,
    risk: block.risk ?? spec.risk,
    sourceKind: 'screen_followup',
    body: [
      `Screen: ${spec.title}`,
      `Block: ${block.title}`,
      `Action: ${result.actionId}`,
      `Run: ${result.runId}`,
      `Outcome: ${outcome}`,
      ...(graphReceipt?.status === 'saved' ? [`Parent WorkItem: ${graphReceipt.workItemId}`] : []),
      `Next: ${next}`,
    ].join('\n'),
  };
}

export function deriveScreenActionMemoryContract({ blockSpec, graphContextReady, relatedMemoryCount }: { blockSpec: ScreenBlock; graphContextReady: boolean; relatedMemoryCount: number }) {
  if (blockSpec.kind !== 'action_button') return { labels: ['no action'], detail: 'This block does not run an action.', graphWritable: false, relatedMemoryCount };
  return {
    labels: ['writes action', 'writes artifact', 'writes edges', relatedMemoryCount > 0 ? `${relatedMemoryCount} memory inputs` : 'no memory inputs yet'],
    detail: graphContextReady
      ? 'After this action runs, Plorin creates a WorkItem action, result artifact, and graph edges. The result appears in Graph history and the Result receipt block.'
      : 'Preview only: this shows the action contract, but graph writes need a real Area/startup context.',
    graphWritable: graphContextReady,
    relatedMemoryCount,
  };
}

// ---- a stored receipt -------------------------------------------------------------------------

const looksLikeResult = (r: Record<string, unknown>) =>
  typeof r.ok === 'boolean' && typeof r.runId === 'string' && typeof r.actionId === 'string' && typeof r.connectorId === 'string' && typeof r.risk === 'string' &&
  !!r.riskMetadata && typeof r.riskMetadata === 'object' && !!r.run && typeof r.run === 'object';

export interface ScreenReceiptSummary {
  title: string;
  createdAt: string;
  actionId: string;
  connectorId: string;
  runner: string;
  approval: string;
  dryRun?: boolean;
  externalMutationBlocked: boolean;
  evidenceCount: number;
  criticStatus: string;
  humanApprovalState: string;
  ok?: boolean;
  risk: string;
  badges: string[];
  detail: string;
}

export function summarizeScreenReceipt(node: GraphNodeLike): ScreenReceiptSummary {
  let parsed: Record<string, unknown> = {};
  try {
    parsed = rec(JSON.parse(strOf(node.body)));
  } catch {
    parsed = {};
  }
  const result = rec(parsed.result);
  const input = rec(parsed.input);
  const block = rec(parsed.block);
  const output = rec(result.output);
  const riskMeta = rec(result.riskMetadata);
  const runnerPolicy = rec(riskMeta.runner);
  const memory = Array.isArray(parsed.relatedMemory) ? parsed.relatedMemory : [];
  const actionId = strOf(result.actionId) || strOf(block.actionBinding);
  const connectorId = strOf(result.connectorId);
  const runner = runnerPolicy.provider ? `${strOf(runnerPolicy.provider)}/${strOf(runnerPolicy.surface)}` : '';
  const approval = strOf(input.approval) || strOf(output.approvalState) || (riskMeta.requiresApproval === true ? 'required' : '');
  const dryRun = typeof input.dryRun === 'boolean' ? input.dryRun : typeof output.dryRun === 'boolean' ? output.dryRun : undefined;
  const critic = looksLikeResult(result) ? screenActionCritic(result as unknown as ActionResult, input) : null;
  const human = critic?.humanApprovalState ?? approval;
  const inputEvidence = Array.isArray(input.evidence) ? input.evidence.length : 0;
  const evidenceCount = inputEvidence > 0 ? inputEvidence : memory.length;
  const risk = strOf(result.risk) || strOf(node.risk);
  const ok = typeof result.ok === 'boolean' ? result.ok : undefined;
  const blocked = output.externalMutationBlocked === true;
  const badges = [
    ...(ok !== undefined ? [ok ? 'ok' : 'failed'] : []),
    ...(runner ? [runner] : []),
    ...(risk ? [`risk=${risk}`] : []),
    ...(critic ? [`critic=${critic.status}`] : []),
    ...(human ? [`human approval=${human}`] : []),
    ...(dryRun !== undefined ? [`dryRun=${dryRun}`] : []),
    ...(blocked ? ['external blocked'] : []),
    ...(evidenceCount > 0 ? [`${evidenceCount} evidence`] : []),
  ];
  const parts = [
    ...(actionId ? [`Action ${actionId}`] : []),
    ...(connectorId ? [`Connector ${connectorId}`] : []),
    ...(runner ? [`Runner ${runner}`] : []),
    ...(critic ? [`Critic ${critic.status}`] : []),
    ...(human ? [`Human approval ${human}`] : []),
    ...(dryRun !== undefined ? [`dryRun=${dryRun}`] : []),
    ...(blocked ? ['external mutation blocked'] : []),
    ...(evidenceCount > 0 ? [`${evidenceCount} evidence memories`] : []),
  ];
  return {
    title: strOf(node.title) || actionId || 'Receipt',
    createdAt: strOf(node.created_at),
    actionId,
    connectorId,
    runner,
    approval,
    ...(dryRun !== undefined ? { dryRun } : {}),
    externalMutationBlocked: blocked,
    evidenceCount,
    criticStatus: critic?.status ?? '',
    humanApprovalState: human,
    ...(ok !== undefined ? { ok } : {}),
    risk,
    badges,
    detail: parts.length > 0 ? parts.join(' · ') : strOf(node.body),
  };
}
