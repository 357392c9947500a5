// The Work Console's model: what needs the founder, what waits, what failed and what proves it,
// derived in one pass from the startup's graph nodes and its panes' statuses. Cards are kept
// once per (id, kind); lists are sorted newest first and capped only at the end, while the next
// best action reads the uncapped lists in the order cards were added.
import type { PaneStatus } from '../sessions/sessionStatus';

export type CardKind =
  | 'agent_session'
  | 'work_item'
  | 'approval'
  | 'failure'
  | 'agent_output'
  | 'execution_receipt'
  | 'verification_receipt'
  | 'learning_followup';

export type Lane = 'needs_user' | 'waiting_on_agent' | 'ready_to_review' | 'approved_recently' | 'failed_or_blocked';

export interface WorkConsoleCard {
  id: string;
  title: string;
  detail: string;
  kind: CardKind;
  lane: Lane;
  source: string;
  whenMs: number;
  evidence: string[];
  risk?: string;
  actionLabel: string;
  // what a screen needs to say the fixed texts in its own language: the pane's last four
  // characters and last tool for a pane card, the node type and provenance for a card without
  // a body
  pane?: { tail: string; tool: string };
  from?: { type: string; provenance: string };
}

export interface NextBestAction {
  lane: Lane | 'empty';
  label: string;
  detail: string;
  cta: string;
}

export interface WorkConsoleModel {
  needs_user: WorkConsoleCard[];
  waiting_on_agent: WorkConsoleCard[];
  ready_to_review: WorkConsoleCard[];
  approved_recently: WorkConsoleCard[];
  failed_or_blocked: WorkConsoleCard[];
  approval_queue: WorkConsoleCard[];
  recent_agent_outputs: WorkConsoleCard[];
  execution_receipts: WorkConsoleCard[];
  verification_receipts: WorkConsoleCard[];
  learning_followups: WorkConsoleCard[];
  next_best_action: NextBestAction;
  summary: { workItems: number; openWorkItems: number; evidenceRecords: number };
  empty: boolean;
  copyable_details: string;
}

type ListName = Exclude<keyof WorkConsoleModel, 'next_best_action' | 'summary' | 'empty' | 'copyable_details'>;

export const CAPS: Readonly<Record<ListName, number>> = {
  needs_user: 6,
  waiting_on_agent: 6,
  ready_to_review: 8,
  approved_recently: 5,
  failed_or_blocked: 8,
  approval_queue: 6,
  recent_agent_outputs: 6,
  execution_receipts: 6,
  verification_receipts: 6,
  learning_followups: 6,
};

type GraphNode = Record<string, unknown>;

export interface PaneInput {
  paneId: string;
  status: Pick<PaneStatus, 'state' | 'updatedAt' | 'provider' | 'lastTool' | 'tpath'>;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const squash = (v: unknown): string => str(v).replace(/\s+/g, ' ').trim();
const obj = (v: unknown): GraphNode | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as GraphNode) : null);
const parsed = (v: unknown): number => {
  if (typeof v !== 'string' || v === '') return 0;
  const t = Date.parse(v);
  return Number.isFinite(t) ? t : 0;
};
const has = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

function whenOf(n: GraphNode): number {
  const ev = obj(n.evidence);
  return parsed(ev?.occurred_at) || parsed(n.created_at);
}

function sourceKind(n: GraphNode): string {
  return str(obj(n.source)?.kind);
}

function evidenceOf(n: GraphNode): string[] {
  const ev = obj(n.evidence);
  const hash = str(ev?.hash);
  const repo = str(ev?.repo_root);
  return [
    str(n.node_id),
    hash ? `commit ${hash}` : '',
    repo ? `repo ${repo}` : '',
    str(n.uri),
    str(n.transcript_path),
    str(n.runner_bridge_receipt_id),
    str(n.mission_control_verification_run_id),
  ].filter((x) => x !== '');
}

const FAILURE_WORDS = ['failed', 'blocked', 'failure', 'error', 'timed out'];
const APPROVAL_WORDS = ['human_approval', 'approval', 'approve', 'review before'];
const EXECUTION_WORDS = ['connector_action_result', 'runner_bridge_receipt', 'command_output', 'execute', 'execution', 'runner bridge'];
const VERIFY_WORDS = ['verification_run', 'verification command', 'run_tests'];
const OUTPUT_WORDS = ['agent_result', 'draft_or_copy', 'ai_dispatch', 'assistant result', 'pane_capture'];
const FOLLOWUP_WORDS = ['follow-up', 'followup', 'learning', 'postmortem', 'lesson', 'decision'];
const DONE = new Set(['applied', 'remembered', 'closed']);

class Lists {
  readonly lists = Object.fromEntries(Object.keys(CAPS).map((k) => [k, [] as WorkConsoleCard[]])) as Record<ListName, WorkConsoleCard[]>;
  private readonly seen = Object.fromEntries(Object.keys(CAPS).map((k) => [k, new Set<string>()])) as Record<ListName, Set<string>>;

  add(list: ListName, card: WorkConsoleCard): void {
    const key = `${card.kind}\u0000${card.id}`;
    const seen = this.seen[list];
    if (seen.has(key)) return;
    seen.add(key);
    this.lists[list].push(card);
  }
}

const byTimeThenTitle = (a: WorkConsoleCard, b: WorkConsoleCard) => b.whenMs - a.whenMs || a.title.localeCompare(b.title);

function paneCard(paneId: string, st: PaneInput['status'], lane: 'needs_user' | 'waiting_on_agent'): WorkConsoleCard {
  const p = paneId.slice(-4);
  const needs = lane === 'needs_user';
  return {
    id: `pane:${paneId}:${lane}`,
    title: needs ? `Agent pane ${p} needs input` : `Agent pane ${p} is working`,
    detail: needs ? (st.lastTool ? `Waiting around ${st.lastTool}` : 'Agent is waiting for input.') : st.lastTool || st.state,
    kind: 'agent_session',
    lane,
    source: `${st.provider} pane`,
    whenMs: st.updatedAt,
    evidence: [st.tpath ?? '', paneId].filter((x) => x !== ''),
    actionLabel: needs ? 'Open pane' : 'Wait or inspect',
    pane: { tail: p, tool: st.lastTool ?? '' },
  };
}

export function deriveWorkConsoleModel(input: { startupId: string; nodes: readonly unknown[]; panes: readonly PaneInput[] }): WorkConsoleModel {
  const out = new Lists();
  let workItems = 0;
  let openWorkItems = 0;
  let evidenceRecords = 0;
  let kept = 0;
  let paneHeard = false;

  for (const { paneId, status } of input.panes) {
    if (!(status.updatedAt > 0)) continue;
    paneHeard = true;
    if (status.state === 'blocked') out.add('needs_user', paneCard(paneId, status, 'needs_user'));
    else if (status.state === 'thinking' || status.state === 'tool-call') out.add('waiting_on_agent', paneCard(paneId, status, 'waiting_on_agent'));
  }

  for (const raw of input.nodes) {
    const n = obj(raw);
    if (!n || n.startup_id !== input.startupId) continue;
    kept += 1;
    const type = str(n.node_type);
    const isWorkItem = type === 'work_item';
    const src = sourceKind(n);
    const search = [type, n.title, n.body, n.domain, n.action_kind, n.artifact_type, n.evidence_kind, n.runner_bridge_status, n.mission_control_kind, src]
      .map(str)
      .join('\n')
      .toLowerCase();
    const statusB = isWorkItem ? str(n.status) : str(n.work_item_status_after);
    const risk = str(n.risk);
    const requiresApproval =
      n.requires_approval === true || n.requiresApproval === true || search.includes('requires approval') || search.includes('approval required');
    const exit = n.exit_code;
    const exitNonZero = typeof exit === 'number' && Number.isFinite(exit) && exit !== 0;
    const bridge = str(n.runner_bridge_status);
    const failure = bridge === 'failed' || bridge === 'blocked' || exitNonZero || has(search, FAILURE_WORDS);
    const approval = requiresApproval || statusB === 'needs_user' || statusB === 'ready_to_apply' || has(search, APPROVAL_WORDS);
    const execution = has(search, EXECUTION_WORDS);
    const verification =
      str(n.mission_control_kind) === 'verification_run' ||
      str(n.mission_control_verification_run_id) !== '' ||
      str(n.action_kind).includes('verification') ||
      str(n.artifact_type).includes('verification') ||
      (typeof exit === 'number' && has(search, VERIFY_WORDS));
    const agentOutput = has(search, OUTPUT_WORDS);
    const followUp = has(search, FOLLOWUP_WORDS) || typeof n.parent_work_item_id === 'string';

    const title = squash(n.title) || '(untitled)';
    const body = squash(n.body);
    const base = {
      id: str(n.node_id),
      title,
      source: src || str(n.domain) || type,
      whenMs: whenOf(n),
      evidence: evidenceOf(n),
    };
    const card = (kind: CardKind, lane: Lane, actionLabel: string, detail?: string): WorkConsoleCard => {
      const c: WorkConsoleCard = { ...base, kind, lane, actionLabel, detail: detail ?? (body || `${type} from ${str(n.provenance)}`) };
      if (risk) c.risk = risk;
      if (detail === undefined && !body) c.from = { type, provenance: str(n.provenance) };
      return c;
    };

    if (isWorkItem) {
      workItems += 1;
      if (!DONE.has(str(n.status))) openWorkItems += 1;
      if (statusB === 'needs_user') {
        out.add('needs_user', card('work_item', 'needs_user', 'Open WorkItem'));
        out.add('approval_queue', card('approval', 'needs_user', 'Open WorkItem'));
      } else if (statusB === 'ready_to_apply') {
        out.add('ready_to_review', card('work_item', 'ready_to_review', 'Review and approve'));
        out.add('approval_queue', card('approval', 'ready_to_review', 'Review and approve'));
      } else if (statusB === 'in_progress') {
        out.add('waiting_on_agent', card('work_item', 'waiting_on_agent', 'Open WorkItem'));
      } else if (DONE.has(statusB)) {
        out.add('approved_recently', card('work_item', 'approved_recently', 'Review receipt'));
      } else if (risk === 'high') {
        const detail = 'High-risk WorkItem should not move without review.';
        out.add('needs_user', card('work_item', 'needs_user', 'Check risk', detail));
        out.add('approval_queue', card('approval', 'needs_user', 'Check risk', detail));
      }
    }
    if (type === 'action' || type === 'artifact' || str(obj(n.evidence)?.source) !== '') evidenceRecords += 1;

    if (approval) out.add('approval_queue', card('approval', statusB === 'ready_to_apply' ? 'ready_to_review' : 'needs_user', 'Review approval'));
    if (failure) out.add('failed_or_blocked', card('failure', 'failed_or_blocked', 'Inspect evidence'));
    if (agentOutput) {
      const c = card('agent_output', 'ready_to_review', 'Review output');
      out.add('recent_agent_outputs', c);
      out.add('ready_to_review', c);
    }
    if (execution) out.add('execution_receipts', card('execution_receipt', 'ready_to_review', 'Open receipt'));
    if (verification) out.add('verification_receipts', card('verification_receipt', 'ready_to_review', 'Open evidence'));
    if (followUp) out.add('learning_followups', card('learning_followup', 'ready_to_review', 'Open follow-up'));
  }

  const L = out.lists;
  let next: NextBestAction;
  if (L.needs_user.length > 0) next = { lane: 'needs_user', label: 'Answer or approve what is waiting', detail: L.needs_user[0]!.title, cta: 'Open WorkItems' };
  else if (L.failed_or_blocked.length > 0)
    next = { lane: 'failed_or_blocked', label: 'Inspect the blocked or failed work', detail: L.failed_or_blocked[0]!.title, cta: 'Open evidence' };
  else if (L.ready_to_review.length > 0)
    next = { lane: 'ready_to_review', label: 'Review the latest agent output', detail: L.ready_to_review[0]!.title, cta: 'Review' };
  else if (L.waiting_on_agent.length > 0)
    next = { lane: 'waiting_on_agent', label: 'Let the agent finish or inspect progress', detail: L.waiting_on_agent[0]!.title, cta: 'Open pane' };
  else if (workItems === 0)
    next = { lane: 'empty', label: 'Create the first WorkItem', detail: 'No WorkItems are recorded for this workspace yet.', cta: 'Open WorkItems' };
  else next = { lane: 'approved_recently', label: 'Review recent work history', detail: 'No approvals or failures are currently waiting.', cta: 'Review timeline' };

  const capped = Object.fromEntries(
    (Object.keys(CAPS) as ListName[]).map((k) => [k, [...L[k]].sort(byTimeThenTitle).slice(0, CAPS[k])]),
  ) as Record<ListName, WorkConsoleCard[]>;

  const evidenceLines: string[] = [];
  for (const list of ['needs_user', 'ready_to_review', 'failed_or_blocked', 'execution_receipts', 'verification_receipts'] as const)
    for (const c of capped[list]) for (const e of c.evidence) evidenceLines.push(`- ${c.title}: ${e}`);
  const details = [
    'WORK CONSOLE DETAILS',
    `Next best action: ${next.label}`,
    `Detail: ${next.detail}`,
    '',
    `Needs user: ${capped.needs_user.length}`,
    `Waiting on agent: ${capped.waiting_on_agent.length}`,
    `Ready to review: ${capped.ready_to_review.length}`,
    `Approved recently: ${capped.approved_recently.length}`,
    `Failed or blocked: ${capped.failed_or_blocked.length}`,
    '',
    'Evidence:',
    ...(evidenceLines.length > 0 ? evidenceLines.slice(0, 18) : ['- none']),
  ].join('\n');

  return {
    ...capped,
    next_best_action: next,
    summary: { workItems, openWorkItems, evidenceRecords },
    empty: kept === 0 && !paneHeard,
    copyable_details: details,
  };
}

// The pane named by a pane card's id ("pane:<pane id>:<lane>"), or null for a node card.
export function paneOfCard(card: Pick<WorkConsoleCard, 'id' | 'kind'>): string | null {
  if (card.kind !== 'agent_session' || !card.id.startsWith('pane:')) return null;
  const rest = card.id.slice(5);
  const cut = rest.lastIndexOf(':');
  return cut > 0 ? rest.slice(0, cut) : null;
}
