// Pure rules of the work item screen: the list, the titles it sends, the loop stage, the next-step
// card, the memory trail, runner bridge statuses, the AI run chip and the drafts it fills. Nothing
// here touches the back end or the clock.

export type GraphNode = Record<string, unknown> & { node_id?: unknown; node_type?: unknown };

/** One entry of `workitem_timeline`'s activity (the back end's 22-key summary). */
export interface ActivityEntry {
  action_kind: string | null;
  agent_pane_id: string | null;
  agent_role: string | null;
  artifact_type: string | null;
  body: string;
  created_at: string;
  evidence: unknown;
  evidence_kind: string | null;
  exit_code: number | null;
  node_id: string;
  node_type: string;
  provenance: string;
  runner_bridge_blocked_stages: string[];
  runner_bridge_can_execute: boolean | null;
  runner_bridge_executor: string | null;
  runner_bridge_receipt_id: string | null;
  runner_bridge_runner: string | null;
  runner_bridge_status: string | null;
  title: string;
  transcript_path: string | null;
  uri: string | null;
  work_item_status_after: string | null;
}

export interface Timeline {
  activity: ActivityEntry[];
  status: string;
  work_item_id: string;
}

export interface Fact {
  claim: string;
  created_at: string;
  evidence: unknown;
  node_id: string;
  node_type: string;
  provenance: string;
}

export interface ContextPack {
  activity: ActivityEntry[];
  facts: Fact[];
  status: string;
  work_item_id: string;
  scope?: { domain?: string; startup_id?: string };
}

export interface WorkItem {
  node_id: string;
  startup_id: string;
  title: string;
  body: string;
  domain: string;
  risk: string;
  status: string;
  created_at: string;
  source_kind: string;
  activity_count: number;
  last_action_title: string;
  raw: GraphNode;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function asWorkItem(node: GraphNode): WorkItem {
  const source = node.source;
  return {
    node_id: str(node.node_id),
    startup_id: str(node.startup_id),
    title: str(node.title),
    body: str(node.body),
    domain: str(node.domain),
    risk: str(node.risk),
    status: str(node.status),
    created_at: str(node.created_at),
    source_kind: source && typeof source === 'object' ? str((source as Record<string, unknown>).kind) : '',
    activity_count: typeof node.activity_count === 'number' ? node.activity_count : 0,
    last_action_title: str(node.last_action_title),
    raw: node,
  };
}

// Newest first by `created_at` as plain strings; equal times keep the given order.
function newestFirst<T extends { created_at: string }>(items: T[]): T[] {
  return items
    .map((item, i) => ({ item, i }))
    .sort((a, b) => (a.item.created_at < b.item.created_at ? 1 : a.item.created_at > b.item.created_at ? -1 : a.i - b.i))
    .map((x) => x.item);
}

/** The startup's work items among the host's nodes, newest first. */
export function workItemsFromGraphNodes(nodes: readonly GraphNode[], startupId: string): WorkItem[] {
  return newestFirst(
    nodes.filter((n) => n.startup_id === startupId && n.node_type === 'work_item' && typeof n.node_id === 'string').map(asWorkItem),
  );
}

/** The host's items and the query's, one per id; the query's record wins (it carries the derived status). */
export function mergeWorkItemLists(fromNodes: readonly WorkItem[], fromQuery: readonly WorkItem[] | null): WorkItem[] {
  const byId = new Map<string, WorkItem>();
  for (const item of fromNodes) byId.set(item.node_id, item);
  for (const item of fromQuery ?? []) byId.set(item.node_id, item);
  return newestFirst([...byId.values()]);
}

export const WORKITEM_HISTORY_LIMIT = 12;

/** The Back stack after opening another item: the previous one pushed, repeats of it dropped, 12 at most. */
export function pushWorkItemHistory(history: readonly string[], previous: string | null): string[] {
  if (!previous) return [...history];
  const next = [...history.filter((id) => id !== previous), previous];
  return next.slice(-WORKITEM_HISTORY_LIMIT);
}

export function collapseSpaces(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

export const INTAKE_TITLE_LIMIT = 120;

/**
 * The title a create sends: the typed title collapsed and cut to 120 characters; else the first
 * non-empty line of the note (or `fallbackText`), collapsed, 117 characters and "..." when longer;
 * else "Untitled WorkItem".
 */
export function intakeTitle(title: string, note: string, fallbackText = ''): string {
  const typed = collapseSpaces(title);
  if (typed) return [...typed].slice(0, INTAKE_TITLE_LIMIT).join('');
  for (const source of [note, fallbackText]) {
    const line = source.split(/\r?\n/).map(collapseSpaces).find((l) => l !== '');
    if (line) {
      const chars = [...line];
      return chars.length > INTAKE_TITLE_LIMIT ? `${chars.slice(0, 117).join('')}...` : line;
    }
  }
  return 'Untitled WorkItem';
}

/** "high" in any case, trimmed. */
export function isHighRisk(risk: string | null | undefined): boolean {
  return (risk ?? '').trim().toLowerCase() === 'high';
}

// ---- runner bridge ----------------------------------------------------------------------------

export const RUNNER_BRIDGE_STATUSES = ['failed', 'blocked', 'planned', 'simulated', 'delivered'] as const;
export type RunnerBridgeStatus = (typeof RUNNER_BRIDGE_STATUSES)[number];

const isBridgeStatus = (v: string): v is RunnerBridgeStatus => (RUNNER_BRIDGE_STATUSES as readonly string[]).includes(v);

/** The runner bridge status one activity entry reports, or null. */
export function runnerBridgeStatusFromActivity(entry: ActivityEntry): RunnerBridgeStatus | null {
  const own = (entry.runner_bridge_status ?? '').trim();
  if (isBridgeStatus(own)) return own;
  const text = `${entry.title}\n${entry.body}`;
  const lower = text.toLowerCase();
  const isBridgeRecord =
    entry.action_kind === 'runner_bridge_result' ||
    entry.artifact_type === 'runner_bridge_receipt' ||
    lower.includes('runner bridge') ||
    lower.includes('bridge receipt:');
  if (!isBridgeRecord) return null;
  const words = RUNNER_BRIDGE_STATUSES.join('|');
  const found = new RegExp(`bridge status:\\s*(${words})\\b|"status"\\s*:\\s*"(${words})"`, 'i').exec(text);
  const word = (found?.[1] ?? found?.[2] ?? '').toLowerCase();
  return isBridgeStatus(word) ? word : null;
}

/** The newest entry's status that has one (the activity is newest first). */
export function newestRunnerBridgeStatus(activity: readonly ActivityEntry[]): RunnerBridgeStatus | null {
  for (const entry of activity) {
    const status = runnerBridgeStatusFromActivity(entry);
    if (status) return status;
  }
  return null;
}

// ---- AI run -----------------------------------------------------------------------------------

export const AI_RUN_MARKER = 'VESKEL WORKITEM AI RUN';
export const DISPATCH_TITLE_PREFIX = 'AI run dispatched to ';

export function isDispatchEntry(entry: ActivityEntry): boolean {
  return entry.node_type === 'action' && entry.action_kind === 'external_apply' && entry.title.startsWith(DISPATCH_TITLE_PREFIX);
}

export type AiRunStatus = 'complete' | 'capture_only' | 'pending' | 'not_dispatched';

export interface AiRunState {
  status: AiRunStatus;
  dispatch: ActivityEntry | null;
  /** The pane and transcript the newest dispatch named. */
  paneId: string | null;
  transcriptPath: string | null;
  zone: string | null;
}

/**
 * The chip: "Complete" once an agent_result not older than the newest dispatch exists for its
 * pane, "Capture only" when only a capture does, "Pending" after a dispatch, else "Not dispatched".
 */
export function deriveAiRunState(activity: readonly ActivityEntry[]): AiRunState {
  const dispatch = activity.find(isDispatchEntry) ?? null;
  if (!dispatch) return { status: 'not_dispatched', dispatch: null, paneId: null, transcriptPath: null, zone: null };
  const zone = dispatch.title.slice(DISPATCH_TITLE_PREFIX.length).trim() || null;
  const since = (e: ActivityEntry) => e.created_at >= dispatch.created_at && e.agent_pane_id === dispatch.agent_pane_id;
  const actionOf = (kind: string) => activity.some((e) => e.node_type === 'action' && e.action_kind === kind && since(e));
  const status: AiRunStatus = actionOf('agent_result') ? 'complete' : actionOf('agent_capture') ? 'capture_only' : 'pending';
  return { status, dispatch, paneId: dispatch.agent_pane_id, transcriptPath: dispatch.transcript_path, zone };
}

export interface TranscriptMessage {
  role?: unknown;
  text?: unknown;
  tools?: unknown;
  ts?: unknown;
}

export interface PulledAnswer {
  text: string;
  tools: string[];
  ts: string | null;
}

/**
 * The newest assistant message (with text or a tool use) after the newest user message that holds
 * the run marker or the item's id; null when there is none.
 */
export function pickAgentAnswer(messages: readonly TranscriptMessage[], workItemId: string): PulledAnswer | null {
  let start = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    const text = str(m.text);
    if (m.role === 'user' && (text.includes(AI_RUN_MARKER) || (workItemId !== '' && text.includes(workItemId)))) {
      start = i;
      break;
    }
  }
  if (start < 0) return null;
  for (let i = messages.length - 1; i > start; i--) {
    const m = messages[i]!;
    if (m.role !== 'assistant') continue;
    const tools = Array.isArray(m.tools) ? m.tools.filter((t): t is string => typeof t === 'string') : [];
    const text = str(m.text).trim();
    if (text !== '' || tools.length > 0) return { text, tools, ts: typeof m.ts === 'string' ? m.ts : null };
  }
  return null;
}

/**
 * A capture whose last non-empty line is a line of the submitted prompt shows the prompt sitting in
 * the pane, not an answer to it.
 */
export function captureLooksLikePrompt(capture: string, prompt: string): boolean {
  const lines = capture.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');
  const last = lines[lines.length - 1];
  if (!last) return false;
  const promptLines = new Set(prompt.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== ''));
  return promptLines.has(last) || (capture.includes(AI_RUN_MARKER) && [...promptLines].some((l) => l.endsWith(last)));
}

// ---- loop stage, next step, memory trail ------------------------------------------------------

export function loopStage(opts: {
  executorStatusAfter: string | null;
  draft: string;
  contextLoaded: boolean;
  storedStatus: string;
}): string {
  if (opts.executorStatusAfter) return opts.executorStatusAfter;
  if (opts.draft.trim() !== '') return 'ready_to_apply';
  if (opts.contextLoaded) return 'context_ready';
  return opts.storedStatus || 'new';
}

/** The next-step card's stage; its texts are the dictionary's "work.guide.{stage}.*" entries. */
export type GuidanceStage =
  | 'intake'
  | 'closed'
  | 'runner_bridge'
  | 'runner_gate'
  | 'agent_result'
  | 'agent_running'
  | 'approval'
  | 'execution_empty'
  | 'execution_facts'
  | 'memory';

/** What "Do Next" performs; "review_receipt" only points at the timeline. */
export type GuidanceStep = 'create' | 'open_item' | 'open_agent' | 'review_receipt' | 'pull_result' | 'remember' | 'prepare' | 'retrieve';

const STEP_OF: Record<GuidanceStage, GuidanceStep> = {
  intake: 'create',
  closed: 'open_item',
  runner_bridge: 'open_agent',
  runner_gate: 'review_receipt',
  agent_result: 'pull_result',
  agent_running: 'open_agent',
  approval: 'remember',
  execution_empty: 'prepare',
  execution_facts: 'prepare',
  memory: 'retrieve',
};

export interface WorkItemGuidance {
  stage: GuidanceStage;
  step: GuidanceStep;
  factCount: number;
}

function guidanceStage(input: GuidanceInput): GuidanceStage {
  if (!input.hasSelection) return 'intake';
  if (input.timelineStatus === 'closed') return 'closed';
  const bridge = newestRunnerBridgeStatus(input.activity);
  if (bridge === 'failed') return 'runner_bridge';
  if (bridge === 'blocked' || bridge === 'planned') return 'runner_gate';
  const run = deriveAiRunState(input.activity);
  if (run.status === 'pending' && (run.transcriptPath || run.paneId)) return 'agent_result';
  if (run.status === 'pending') return 'agent_running';
  if (input.contextLoaded && input.draft.trim() !== '') return 'approval';
  if (input.contextLoaded) return input.factCount === 0 ? 'execution_empty' : 'execution_facts';
  return 'memory';
}

export interface GuidanceInput {
  hasSelection: boolean;
  timelineStatus: string | null;
  activity: readonly ActivityEntry[];
  contextLoaded: boolean;
  factCount: number;
  draft: string;
}

/** The next-step card: the first rule that applies. */
export function deriveWorkItemGuidance(input: GuidanceInput): WorkItemGuidance {
  const stage = guidanceStage(input);
  return { stage, step: STEP_OF[stage], factCount: input.factCount };
}

export interface WorkItemMemoryTrail {
  newestType: string | null;
  newestTitle: string | null;
  timeline: number;
  related: number;
  local: number;
  runner: RunnerBridgeStatus | null;
}

export function deriveWorkItemMemoryTrail(activity: readonly ActivityEntry[], relatedCount: number, localCount: number): WorkItemMemoryTrail {
  const newest = activity[0];
  return {
    newestType: newest ? newest.action_kind ?? newest.artifact_type ?? newest.node_type : null,
    newestTitle: newest ? newest.title : null,
    timeline: activity.length,
    related: relatedCount,
    local: localCount,
    runner: newestRunnerBridgeStatus(activity),
  };
}

// ---- drafts -----------------------------------------------------------------------------------

/** The draft Retrieve Related Memory fills in. */
export function draftFromContext(opts: {
  draftHint: string;
  approvedCopyStarter: string;
  title: string;
  body: string;
  facts: readonly Fact[];
}): string {
  const lines = [opts.draftHint, '', `WorkItem: ${opts.title}`];
  if (opts.body.trim() !== '') lines.push(`Details: ${opts.body}`);
  const facts = opts.facts.slice(0, 4);
  if (facts.length === 0) lines.push('Relevant memory: none found yet.');
  else lines.push('Relevant memory:', ...facts.map((f) => `- ${f.claim} (${f.node_id})`));
  lines.push('', 'Approved copy:', opts.approvedCopyStarter);
  return lines.join('\n');
}

export interface ExecutorResult {
  exit_code: number;
  status_after: string;
  stdout: string;
  stderr: string;
  action?: GraphNode;
  artifact?: GraphNode;
  edges?: GraphNode[];
}

/** The draft that replaces the editor's text after a run. */
export function executorDraft(command: string, result: ExecutorResult): string {
  const block = (s: string) => (s === '' ? '(empty)' : s);
  return [
    `Command: ${command.trim()}`,
    `Exit code: ${result.exit_code}`,
    `Status after: ${result.status_after}`,
    '',
    'STDOUT:',
    block(result.stdout),
    '',
    'STDERR:',
    block(result.stderr),
  ].join('\n');
}

/** The words the back end will run, split as it splits them: at white space, nothing else special. */
export function commandWords(command: string): string[] {
  return command.split(/\s+/u).filter((w) => w !== '');
}

/** An id shortened to its last two "/" segments. */
export function shortNodeId(id: string): string {
  return id.split('/').slice(-2).join('/');
}

export function cutText(text: string, max: number): string {
  const chars = [...text];
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : text;
}
