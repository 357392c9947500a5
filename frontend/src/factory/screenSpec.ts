// Workflow screens as data: the block library, normalisation, the request drafts, the conversion
// of workflow templates, action-contract validation and the read-only models derived from a spec.
// Nothing here throws: bad geometry is clamped, unknown kinds take the first library entry's
// minimums, dangling edges are dropped and contract problems come back as issues.
import { connectorCatalog } from '../actions/connectors';
import { findConnectorAction } from '../actions/manifest';
import type { ActionContract, RiskLevel } from '../actions/types';
import { bestWorkflowTemplate, workflowActionId, type WorkflowTemplate } from '../actions/workflows';

export const SCREEN_SPEC_SCHEMA_VERSION = 'screen-spec.v2';

export type ScreenBlockKind =
  | 'inbox_queue' | 'connector_status' | 'related_memory' | 'draft_composer' | 'approval_card' | 'action_button'
  | 'result_artifact' | 'checklist' | 'timeline' | 'metric' | 'file_changes';
export type ScreenEdgeKind = 'feeds' | 'approves' | 'creates' | 'remembers' | 'follows_up';
export const SCREEN_EDGE_KINDS: readonly ScreenEdgeKind[] = ['feeds', 'approves', 'creates', 'remembers', 'follows_up'];
export const SCREEN_RISKS: readonly RiskLevel[] = ['low', 'medium', 'high'];

export interface ScreenBlock {
  id: string;
  kind: ScreenBlockKind;
  title: string;
  x: number;
  y: number;
  w: number;
  h: number;
  body?: string;
  risk?: RiskLevel;
  dataBinding?: string;
  actionBinding?: string;
  requiresApproval?: boolean;
  items?: string[];
}

export interface ScreenEdge {
  from: string;
  to: string;
  kind: ScreenEdgeKind;
}

export interface ScreenSpec {
  schemaVersion?: string;
  id: string;
  title: string;
  emoji: string;
  domain: string;
  risk: RiskLevel;
  prompt: string;
  blocks: ScreenBlock[];
  edges: ScreenEdge[];
}

export interface BlockLibraryEntry {
  kind: ScreenBlockKind;
  label: string;
  purpose: string;
  minW: number;
  minH: number;
}

export const BLOCK_LIBRARY: readonly BlockLibraryEntry[] = Object.freeze([
  { kind: 'inbox_queue', label: 'Inbox Queue', purpose: 'incoming requests or leads', minW: 3, minH: 2 },
  { kind: 'connector_status', label: 'Connector Status', purpose: 'what source is connected', minW: 3, minH: 1 },
  { kind: 'related_memory', label: 'Related Memory', purpose: 'grounding records from GraphStore', minW: 3, minH: 2 },
  { kind: 'draft_composer', label: 'Draft Composer', purpose: 'reply, post, report, or plan draft', minW: 4, minH: 3 },
  { kind: 'approval_card', label: 'Approval Card', purpose: 'human approval before risky action', minW: 3, minH: 2 },
  { kind: 'action_button', label: 'Action Button', purpose: 'dispatch an agent/action', minW: 4, minH: 3 },
  { kind: 'result_artifact', label: 'Result Artifact', purpose: 'saved output and receipt', minW: 3, minH: 3 },
  { kind: 'checklist', label: 'Checklist', purpose: 'ordered human/agent steps', minW: 3, minH: 2 },
  { kind: 'timeline', label: 'Timeline', purpose: 'past work and receipts', minW: 3, minH: 2 },
  { kind: 'metric', label: 'Metric', purpose: 'status or impact number', minW: 2, minH: 1 },
  { kind: 'file_changes', label: 'File Changes', purpose: 'code files, tests, and diffs', minW: 3, minH: 2 },
]);

export const isBlockKind = (k: unknown): k is ScreenBlockKind => BLOCK_LIBRARY.some((e) => e.kind === k);
export const libraryEntry = (kind: string): BlockLibraryEntry => BLOCK_LIBRARY.find((e) => e.kind === kind) ?? BLOCK_LIBRARY[0]!;

// Board geometry: 12 columns of 64 px cells with 10 px gaps and margins.
export const GRID_COLUMNS = 12;
export const CELL_PX = 64;
export const GAP_PX = 10;
export const STEP_PX = CELL_PX + GAP_PX;
export const BOARD_WIDTH_PX = GRID_COLUMNS * CELL_PX + (GRID_COLUMNS + 1) * GAP_PX;

export function screenSlug(text: string, fallback = 'screen'): string {
  const slug = String(text ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9_.-]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 72);
  return slug === '' ? fallback : slug;
}

const RELATED_MEMORY_BODY = 'Load prior WorkItems, action receipts, and artifacts that can ground this workflow.';

// The memory block a screen gets when it has none: graph search over the given terms.
function relatedMemoryBlock(screenId: string, terms: readonly string[]): ScreenBlock {
  return {
    id: `${screenId}-related-memory`,
    kind: 'related_memory',
    title: 'Related memory',
    body: RELATED_MEMORY_BODY,
    x: 0,
    y: 2,
    w: 3,
    h: 3,
    dataBinding: `graph.search:${terms.join(',')}`,
  };
}

const clampInt = (v: unknown, lo: number, hi: number): number => {
  const n = typeof v === 'number' && Number.isFinite(v) ? Math.round(v) : lo;
  return Math.min(Math.max(n, lo), hi);
};
const trimmed = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const isRisk = (v: unknown): v is RiskLevel => v === 'low' || v === 'medium' || v === 'high';

export function normalizeScreenSpec(input: ScreenSpec): ScreenSpec {
  const spec = (input ?? {}) as Partial<ScreenSpec>;
  const id = screenSlug(trimmed(spec.id), 'screen');
  const title = trimmed(spec.title) || 'Untitled workflow screen';
  const emoji = trimmed(spec.emoji) || '🧩';
  const domain = typeof spec.domain === 'string' ? spec.domain : '';
  const prompt = typeof spec.prompt === 'string' ? spec.prompt : '';
  const risk: RiskLevel = isRisk(spec.risk) ? spec.risk : 'medium';
  const rawBlocks = Array.isArray(spec.blocks) ? spec.blocks : [];

  const seen = new Map<string, number>();
  let blocks: ScreenBlock[] = rawBlocks.map((raw, index) => {
    const b = (raw ?? {}) as Partial<ScreenBlock>;
    const kindText = typeof b.kind === 'string' ? b.kind : '';
    const entry = libraryEntry(kindText);
    const fallbackId = `${kindText || entry.kind}-${index}`;
    let blockId = trimmed(b.id) ? screenSlug(trimmed(b.id), fallbackId) : screenSlug(fallbackId, fallbackId);
    const count = (seen.get(blockId) ?? 0) + 1;
    seen.set(blockId, count);
    if (count > 1) blockId = `${blockId}-${count}`;
    const w = clampInt(b.w, entry.minW, GRID_COLUMNS);
    const h = clampInt(b.h, entry.minH, 8);
    const out: ScreenBlock = {
      ...b,
      id: blockId,
      kind: (isBlockKind(kindText) ? kindText : kindText || entry.kind) as ScreenBlockKind,
      title: trimmed(b.title) || entry.label,
      x: clampInt(b.x, 0, GRID_COLUMNS - w),
      y: clampInt(b.y, 0, 12),
      w,
      h,
    };
    return out;
  });

  if (!blocks.some((b) => b.kind === 'related_memory')) {
    const terms = [domain, id, title, prompt].map((s) => s.trim()).filter((s) => s !== '');
    blocks = [relatedMemoryBlock(id, terms), ...blocks];
  }

  // Action rail: buttons of one column never overlap.
  const groups = new Map<string, ScreenBlock[]>();
  for (const b of blocks) {
    if (b.kind !== 'action_button') continue;
    const key = `${b.x}:${b.w}`;
    groups.set(key, [...(groups.get(key) ?? []), b]);
  }
  for (const group of groups.values()) {
    const sorted = [...group].sort((a, b) => a.y - b.y || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    let bottom = -Infinity;
    for (const b of sorted) {
      if (b.y < bottom) b.y = bottom;
      bottom = b.y + b.h;
    }
  }

  const ids = new Set(blocks.map((b) => b.id));
  const edges = (Array.isArray(spec.edges) ? spec.edges : []).filter((e) => !!e && ids.has(e.from) && ids.has(e.to)).map((e) => ({ ...e }));

  return { ...spec, schemaVersion: SCREEN_SPEC_SCHEMA_VERSION, id, title, emoji, domain, risk, prompt, blocks, edges } as ScreenSpec;
}

// ---- drafts from a request ------------------------------------------------------------------

type DraftBlock = Omit<ScreenBlock, 'id'> & { ref: string };
interface Family {
  suffix: string;
  title: string;
  emoji: string;
  domain: string;
  risk: RiskLevel;
  blocks: (request: string) => DraftBlock[];
  edges: [string, string, ScreenEdgeKind][];
}

const blk = (ref: string, kind: ScreenBlockKind, title: string, x: number, y: number, w: number, h: number, extra: Partial<ScreenBlock> = {}): DraftBlock => ({
  ref, kind, title, x, y, w, h, ...extra,
});

const FAMILIES: Record<string, Family> = {
  marketing: {
    suffix: 'instagram',
    title: 'Instagram/marketing post operations screen',
    emoji: '📣',
    domain: 'content',
    risk: 'medium',
    blocks: () => [
      blk('mem', 'related_memory', 'Recent product changes', 0, 0, 4, 3, { dataBinding: 'graph.search:product,release,code', body: 'Pull marketing material from commits, WorkItems, and release records.' }),
      blk('caption', 'draft_composer', 'Caption draft', 4, 0, 5, 4, { actionBinding: 'instagram_mock.draft_caption', body: 'Turn product changes into an Instagram / short-post tone.' }),
      blk('approve', 'approval_card', 'Approve before posting', 9, 0, 3, 2, { risk: 'medium', requiresApproval: true, body: 'Check for overstated claims, links, and screenshots before going public.' }),
      blk('check', 'checklist', 'Posting checklist', 9, 2, 3, 3, { items: ['Check screenshot', 'Check link', 'Check CTA', 'Record post-publish reactions'] }),
      blk('result', 'result_artifact', 'Post/reaction record', 0, 3, 4, 3, { dataBinding: 'artifact:marketing_post', body: 'Save the post outcome and reactions as memory for the next piece.' }),
    ],
    edges: [['mem', 'caption', 'feeds'], ['caption', 'approve', 'approves'], ['approve', 'result', 'remembers']],
  },
  billing: {
    suffix: 'billing',
    title: 'Payment/refund approval work screen',
    emoji: '💸',
    domain: 'revenue',
    risk: 'high',
    blocks: () => [
      blk('queue', 'inbox_queue', 'Billing inquiry queue', 0, 0, 3, 3, { dataBinding: 'connector:email,stripe,lemonsqueezy', body: 'Collect failed payments, refunds, and invoice requests.' }),
      blk('mem', 'related_memory', 'Customer/billing history', 3, 0, 4, 3, { dataBinding: 'graph.search:revenue,support,sales', body: 'Check VIP status, past payment amounts, and prior support history.' }),
      blk('reply', 'draft_composer', 'Reply draft', 7, 0, 3, 3, { actionBinding: 'support_inbox_mock.draft_reply', body: 'Write it separating the money-moving steps from the talk-only steps.' }),
      blk('approve', 'approval_card', 'Approve money action', 7, 3, 3, 2, { risk: 'high', requiresApproval: true, body: 'No refund/grace/invoice reissue runs before human approval.' }),
      blk('result', 'result_artifact', 'Handling receipt', 0, 3, 4, 3, { dataBinding: 'artifact:billing_receipt', body: 'Save the external billing dashboard receipt and the reply record.' }),
      blk('apply', 'action_button', 'Apply after approval', 10, 3, 2, 2, { risk: 'high', requiresApproval: true, actionBinding: 'billing.apply_after_approval' }),
    ],
    edges: [['queue', 'mem', 'feeds'], ['reply', 'approve', 'approves'], ['approve', 'result', 'remembers']],
  },
  legal: {
    suffix: 'guard',
    title: 'Legal/admin approval work screen',
    emoji: '🛡️',
    domain: 'legal',
    risk: 'high',
    blocks: () => [
      blk('queue', 'inbox_queue', 'Request queue', 0, 0, 3, 3, { dataBinding: 'connector:email,slack' }),
      blk('scope', 'checklist', 'Confirm handling scope', 3, 0, 3, 3, { items: ['Identify requester', 'List target systems', 'Deletion/retention criteria', 'Reply wording'] }),
      blk('approve', 'approval_card', 'Approve risky action', 6, 0, 3, 3, { risk: 'high', requiresApproval: true, body: "Approve deletion/legal/expense handling only after checking each system's receipt." }),
      blk('result', 'result_artifact', 'Audit record', 9, 0, 3, 3, { dataBinding: 'artifact:audit_receipt', body: 'Record the systems handled, time, rationale, and reply.' }),
    ],
    edges: [['queue', 'scope', 'feeds'], ['approve', 'result', 'remembers']],
  },
  weekly: {
    suffix: 'weekly',
    title: 'Dev/weekly report work screen',
    emoji: '🧪',
    domain: 'code',
    risk: 'medium',
    blocks: () => [
      blk('changes', 'file_changes', "This week's changes", 0, 0, 4, 3, { dataBinding: 'graph.search:code,release,git_commit' }),
      blk('timeline', 'timeline', 'WorkItem timeline', 4, 0, 4, 3, { dataBinding: 'workitem.timeline' }),
      blk('draft', 'draft_composer', 'Report draft', 8, 0, 4, 4, { actionBinding: 'report.weekly_draft', body: 'Bundle commits/tests/decisions/remaining risks.' }),
      blk('result', 'result_artifact', 'Report receipt', 0, 3, 4, 2, { dataBinding: 'artifact:weekly_report' }),
    ],
    edges: [['changes', 'draft', 'feeds'], ['timeline', 'draft', 'feeds']],
  },
  operations: {
    suffix: 'ops',
    title: 'Operations work screen',
    emoji: '🧩',
    domain: 'ops',
    risk: 'medium',
    blocks: (request) => [
      blk('queue', 'inbox_queue', 'Input queue', 0, 0, 3, 3, { body: 'Collect email, DMs, logs, and notes.' }),
      blk('mem', 'related_memory', 'Related memory', 3, 0, 3, 3, { dataBinding: 'memory.related' }),
      blk('draft', 'draft_composer', 'Work draft', 6, 0, 4, 3, { body: request || 'Turn the work request into an actionable draft.' }),
      blk('approve', 'approval_card', 'Approval', 10, 0, 2, 2, { requiresApproval: true, risk: 'medium' }),
      blk('result', 'result_artifact', 'Result', 0, 3, 4, 2, { dataBinding: 'artifact:ops_result' }),
    ],
    edges: [['queue', 'draft', 'feeds'], ['draft', 'approve', 'approves']],
  },
};

const FAMILY_WORDS: [string, string[]][] = [
  ['marketing', ['instagram', '인스타', 'post', 'caption', '홍보', '마케팅']],
  ['billing', ['refund', '환불', 'invoice', '인보이스', 'billing', '결제', 'dunning', '카드 실패']],
  ['legal', ['gdpr', '삭제', 'legal', '법무', 'expense', '경비', 'admin', '어드민']],
  ['weekly', ['weekly', '주간', 'report', '보고', 'commit', '테스트', '개발']],
];

export function draftFamilyOf(request: string): string {
  const lower = request.toLowerCase();
  for (const [family, words] of FAMILY_WORDS) if (words.some((w) => lower.includes(w) || request.includes(w))) return family;
  return 'operations';
}

export function createDraftScreenSpec(requestIn: string, now: () => number = Date.now): ScreenSpec {
  const request = String(requestIn ?? '').trim();
  const template = bestWorkflowTemplate(request);
  if (template) return workflowTemplateToScreenSpec(template);
  const family = FAMILIES[draftFamilyOf(request)]!;
  const drafts = family.blocks(request);
  const idOf = new Map(drafts.map((d) => [d.ref, screenSlug(`${d.kind}-${d.title}`, d.kind)]));
  const blocks: ScreenBlock[] = drafts.map(({ ref, ...rest }) => ({ ...rest, id: idOf.get(ref)! }));
  return normalizeScreenSpec({
    id: `screen-${now().toString(36)}-${family.suffix}`,
    title: family.title,
    emoji: family.emoji,
    domain: family.domain,
    risk: family.risk,
    prompt: request,
    blocks,
    edges: family.edges.map(([from, to, kind]) => ({ from: idOf.get(from)!, to: idOf.get(to)!, kind })),
  });
}

export interface ScreenSpecDraft {
  request: string;
  spec: ScreenSpec;
  model: ScreenSpecDraftModel;
  validation: ScreenSpecValidation;
}

export function generateScreenSpecDraft(request: string, now: () => number = Date.now): ScreenSpecDraft {
  const spec = createDraftScreenSpec(request, now);
  return { request: String(request ?? '').trim(), spec, model: deriveScreenSpecDraftModel(spec), validation: validateScreenSpecActionContracts(spec) };
}

// ---- workflow templates -----------------------------------------------------------------------

const TEMPLATE_KIND: Record<string, ScreenBlockKind> = {
  source_review: 'inbox_queue',
  evidence: 'related_memory',
  draft: 'draft_composer',
  approval: 'approval_card',
  decision: 'approval_card',
  metric_table: 'metric',
  checklist: 'checklist',
  timeline: 'timeline',
};

export const TEMPLATE_DOMAIN_EMOJI: Record<string, string> = {
  'ship-infra': '🛠',
  'earn-billing': '💸',
  support: '💬',
  'marketing-content': '📣',
  'sell-crm': '🤝',
  'guard-legal-admin': '🛡️',
  'weekly-report-code': '🧪',
};

export const TEMPLATE_SPEC_DOMAIN: Record<string, string> = {
  'ship-infra': 'release',
  'earn-billing': 'revenue',
  support: 'support',
  'marketing-content': 'content',
  'sell-crm': 'sales',
  'guard-legal-admin': 'legal',
  'weekly-report-code': 'code',
};

export function workflowTemplateToScreenSpec(template: WorkflowTemplate): ScreenSpec {
  const tid = template.id;
  const content: ScreenBlock[] = template.blocks.map((tb, i) => {
    const kind = TEMPLATE_KIND[tb.kind] ?? 'inbox_queue';
    const block: ScreenBlock = {
      id: `${tid}-${tb.id}`,
      kind,
      title: tb.title,
      body: tb.body,
      x: 3,
      y: 3 * i,
      w: kind === 'draft_composer' ? 5 : 4,
      h: kind === 'draft_composer' ? 3 : 2,
    };
    if (kind === 'approval_card') {
      block.risk = template.risk;
      block.requiresApproval = true;
    }
    if (tb.kind === 'source_review') block.dataBinding = `sources:${template.sourceKinds.join(',')}`;
    if (tb.kind === 'evidence') block.dataBinding = `graph.search:${template.domain},${tid}`;
    if (kind === 'checklist')
      block.items = tb.body.split(/[,.]/).map((s) => s.trim()).filter((s) => s !== '').slice(0, 5);
    return block;
  });
  if (!content.some((b) => b.kind === 'related_memory')) {
    content.unshift(relatedMemoryBlock(tid, [template.domain, tid, ...template.keywords]));
  }
  const policy = template.approvalPolicy;
  const policyCard: ScreenBlock | null = policy.required
    ? {
        id: `${tid}-approval-policy`,
        kind: 'approval_card',
        title: 'Approval policy',
        body: [policy.approverHint, ...policy.reasons.map((r) => `- ${r}`)].join('\n'),
        x: 8,
        y: 0,
        w: 4,
        h: 2,
        risk: template.risk,
        requiresApproval: true,
        dataBinding: `policy:${policy.mode}`,
      }
    : null;
  const top = policyCard ? 2 : 0;
  const actions: ScreenBlock[] = template.actions.map((a, v) => ({
    id: `${tid}-${a.id}`,
    kind: 'action_button',
    title: a.label,
    body: a.body,
    x: 8,
    y: top + 3 * v,
    w: 4,
    h: 3,
    risk: a.requiresApproval ? template.risk : 'low',
    requiresApproval: a.requiresApproval,
    actionBinding: workflowActionId(tid, a.id),
  }));
  const placed = [...content, ...(policyCard ? [policyCard] : []), ...actions];
  const bottom = Math.max(4, ...placed.map((b) => b.y + b.h)) + 1;
  const sources: ScreenBlock = {
    id: `${tid}-sources`,
    kind: 'connector_status',
    title: 'Sources',
    body: template.sourceKinds.join(' · '),
    x: 0,
    y: 0,
    w: 3,
    h: 2,
    dataBinding: `connectors:${template.sourceKinds.join(',')}`,
  };
  const result: ScreenBlock = {
    id: `${tid}-result`,
    kind: 'result_artifact',
    title: 'Result receipt',
    body: 'Store the decision, artifact, external receipt, and graph memory edges for the next run.',
    x: 0,
    y: bottom,
    w: 5,
    h: 3,
    dataBinding: `artifact:${tid}`,
  };

  const edges: ScreenEdge[] = [];
  if (content.length > 0) edges.push({ from: sources.id, to: content[0]!.id, kind: 'feeds' });
  for (let i = 0; i + 1 < content.length; i += 1) edges.push({ from: content[i]!.id, to: content[i + 1]!.id, kind: 'feeds' });
  const lastContent = content[content.length - 1];
  if (policyCard && lastContent) edges.push({ from: lastContent.id, to: policyCard.id, kind: 'approves' });
  let prev = (policyCard ?? lastContent ?? sources).id;
  for (const a of actions) {
    edges.push({ from: prev, to: a.id, kind: a.requiresApproval ? 'approves' : 'creates' });
    prev = a.id;
  }
  edges.push({ from: prev, to: result.id, kind: 'remembers' });

  return normalizeScreenSpec({
    id: tid,
    title: template.title,
    emoji: TEMPLATE_DOMAIN_EMOJI[template.domain] ?? '🧩',
    domain: TEMPLATE_SPEC_DOMAIN[template.domain] ?? template.domain,
    risk: template.risk,
    prompt: template.description,
    blocks: [sources, ...content, ...(policyCard ? [policyCard] : []), ...actions, result],
    edges,
  });
}

// ---- validation -------------------------------------------------------------------------------

export interface ScreenSpecIssue {
  code: string;
  severity: 'error' | 'warning' | 'info';
  message: string;
  blockId?: string;
  actionBinding?: string;
}

export interface ScreenSpecValidation {
  ok: boolean;
  issues: ScreenSpecIssue[];
}

const WRITE_MODES = new Set(['write', 'send', 'publish', 'admin']);

export const contractFor = (binding: string | undefined): ActionContract | undefined =>
  binding ? findConnectorAction(connectorCatalog, binding) : undefined;

export function isWriteCapable(contract: ActionContract): boolean {
  return contract.risk === 'high' || contract.runner?.requiresApprovalBeforeExecution === true || contract.permissions.some((p) => WRITE_MODES.has(p.mode));
}

export function validateScreenSpecActionContracts(specIn: ScreenSpec): ScreenSpecValidation {
  const spec = normalizeScreenSpec(specIn);
  const issues: ScreenSpecIssue[] = [];
  const visibleGate = spec.blocks.some((b) => b.kind === 'approval_card' && b.requiresApproval === true);
  for (const b of spec.blocks) {
    if (b.kind !== 'action_button') continue;
    const binding = trimmed(b.actionBinding);
    if (!binding) {
      issues.push({ code: 'action_contract_missing', severity: 'error', message: `Action block "${b.title}" has a label but no action contract.`, blockId: b.id });
      continue;
    }
    const contract = contractFor(binding);
    if (!contract) {
      issues.push({ code: 'action_contract_unknown', severity: 'error', message: `Action block "${b.title}" references unknown contract ${binding}.`, blockId: b.id, actionBinding: binding });
      continue;
    }
    if (!isWriteCapable(contract)) continue;
    if (b.requiresApproval !== true)
      issues.push({ code: 'write_action_missing_approval_boundary', severity: 'error', message: `Write-capable action "${b.title}" must be approval-gated before save or install.`, blockId: b.id, actionBinding: binding });
    if (!visibleGate)
      issues.push({ code: 'approval_action_missing_gate', severity: 'error', message: `Approval-gated action "${b.title}" has no visible approval card on the screen.`, blockId: b.id, actionBinding: binding });
  }
  if (!spec.blocks.some((b) => b.kind === 'result_artifact' || b.kind === 'timeline'))
    issues.push({ code: 'screen_missing_result_receipt', severity: 'warning', message: 'Screen has no result/timeline receipt block, so saved runs would be hard to audit.' });
  return { ok: !issues.some((i) => i.severity === 'error'), issues };
}

// ---- derived models -------------------------------------------------------------------------

export type ContractStatus = 'bound' | 'unknown_contract' | 'missing_contract';

export interface ScreenSpecDraftModel {
  title: string;
  audience: string;
  dataSources: { id: string; label: string; binding: string; blockId: string; boundary: string }[];
  sections: { id: string; title: string; kind: string; layout: { x: number; y: number; w: number; h: number }; dataBinding?: string }[];
  actions: {
    blockId: string;
    label: string;
    actionBinding?: string;
    contractStatus: ContractStatus;
    requiresApproval: boolean;
    permissionModes: string[];
    runner: string;
    externalWrite: boolean;
  }[];
  approvalGates: { id: string; label: string; risk: string; reason: string; actionBlockId?: string }[];
  emptyStates: { id: string; label: string; behavior: string }[];
  errorStates: { id: string; label: string; behavior: string }[];
}

const AUDIENCE: Record<string, string> = {
  release: 'Founder or engineering operator reviewing evidence before shipping.',
  code: 'Founder or engineering operator reviewing evidence before shipping.',
  revenue: 'Founder, finance, or customer-ops operator handling money-sensitive work.',
  support: 'Support operator drafting replies from customer and product memory.',
  content: 'Founder or marketing operator preparing public content from product memory.',
  sales: 'Founder or sales operator qualifying leads and preparing follow-up.',
  legal: 'Founder or legal/admin operator handling compliance-sensitive requests.',
};

function boundaryOf(binding: string): string {
  if (binding.startsWith('graph.') || binding.includes('graph.search')) return 'graph_memory';
  if (binding.startsWith('connector')) return 'connector_source';
  if (binding.startsWith('manual:')) return 'manual_input';
  return 'read_only_evidence';
}

export function deriveScreenSpecDraftModel(specIn: ScreenSpec): ScreenSpecDraftModel {
  const spec = normalizeScreenSpec(specIn);
  const dataSources = spec.blocks
    .filter((b) => b.dataBinding || b.kind === 'inbox_queue' || b.kind === 'connector_status' || b.kind === 'related_memory')
    .map((b) => {
      const binding = b.dataBinding || (b.kind === 'related_memory' ? 'graph.search:screen_memory' : b.kind === 'connector_status' || b.kind === 'inbox_queue' ? 'connectors:unconfigured' : 'manual:block_input');
      return { id: `${b.id}:source`, label: b.title, binding, blockId: b.id, boundary: boundaryOf(binding) };
    });
  if (dataSources.length === 0)
    dataSources.push({ id: `${spec.id}:manual-request`, label: 'Manual request', binding: 'manual:factory_request', blockId: spec.blocks[0]?.id ?? spec.id, boundary: 'manual_input' });
  const actions = spec.blocks
    .filter((b) => b.kind === 'action_button')
    .map((b) => {
      const contract = contractFor(b.actionBinding);
      const modes = contract ? contract.permissions.map((p) => p.mode as string) : [];
      return {
        blockId: b.id,
        label: b.title,
        actionBinding: b.actionBinding,
        contractStatus: (contract ? 'bound' : b.actionBinding ? 'unknown_contract' : 'missing_contract') as ContractStatus,
        requiresApproval: b.requiresApproval === true || contract?.runner?.requiresApprovalBeforeExecution === true,
        permissionModes: modes,
        runner: contract?.runner?.provider ?? 'unbound',
        externalWrite: modes.some((m) => WRITE_MODES.has(m)),
      };
    });
  const approvalGates: ScreenSpecDraftModel['approvalGates'] = [
    ...spec.blocks
      .filter((b) => b.kind === 'approval_card')
      .map((b) => ({ id: b.id, label: b.title, risk: b.risk ?? spec.risk, reason: b.body || 'Human review gate before risky work leaves the screen.' })),
    ...actions
      .filter((a) => a.requiresApproval)
      .map((a) => ({
        id: `${a.blockId}:approval`,
        label: `${a.label} approval`,
        risk: spec.risk,
        reason: a.externalWrite
          ? 'External write intent stays blocked until explicit approval and a runner receipt exist.'
          : 'Draft or customer-visible output requires human review before apply-back.',
        actionBlockId: a.blockId,
      })),
  ];
  return {
    title: spec.title,
    audience: AUDIENCE[spec.domain] ?? 'Founder/operator resolving cross-tool work with evidence and approval gates.',
    dataSources,
    sections: spec.blocks.map((b) => ({ id: b.id, title: b.title, kind: b.kind, layout: { x: b.x, y: b.y, w: b.w, h: b.h }, dataBinding: b.dataBinding })),
    actions,
    approvalGates,
    emptyStates: [
      { id: `${spec.id}:empty-intake`, label: 'No intake yet', behavior: 'Keep the screen in review mode and prompt the user to connect or paste source context.' },
      { id: `${spec.id}:empty-memory`, label: 'No related memory', behavior: 'Show the draft screen, but mark action evidence as empty until graph memory exists.' },
    ],
    errorStates: [
      { id: `${spec.id}:action-contract-error`, label: 'Missing action contract', behavior: 'Block save/install for action buttons that have labels but no SDK action binding.' },
      { id: `${spec.id}:runner-error`, label: 'Runner or connector unavailable', behavior: 'Keep the action as a dry-run/receipt plan and do not claim provider execution.' },
      { id: `${spec.id}:graph-error`, label: 'Graph memory unavailable', behavior: 'Allow preview, but show that receipts cannot be saved without real Area context.' },
    ],
  };
}

export interface ScreenOperationalSummary {
  blocks: number;
  actionBlocks: number;
  connectorActionBlocks: number;
  computerUseBlocks: number;
  approvalGates: number;
  relatedMemoryBlocks: number;
  receiptBlocks: number;
  graphLinked: boolean;
  badges: string[];
  detail: string;
}

export function deriveScreenOperationalSummary(specIn: ScreenSpec): ScreenOperationalSummary {
  const spec = normalizeScreenSpec(specIn);
  const buttons = spec.blocks.filter((b) => b.kind === 'action_button');
  const bound = buttons.filter((b) => contractFor(b.actionBinding));
  const computer = bound.filter((b) => contractFor(b.actionBinding)?.runner?.provider === 'computer_use');
  const gates = spec.blocks.filter((b) => b.requiresApproval === true).length;
  const memory = spec.blocks.filter((b) => b.kind === 'related_memory').length;
  const receipts = spec.blocks.filter((b) => b.kind === 'result_artifact' || b.kind === 'timeline').length;
  const graphLinked = memory > 0 && receipts > 0;
  const badges = [
    `${buttons.length} actions`,
    `${bound.length} SDK-bound`,
    computer.length > 0 ? `${computer.length} computer-use guarded` : 'no computer-use',
    gates > 0 ? `${gates} approval gates` : 'no approval gate',
    graphLinked ? 'graph memory' : 'preview only',
    receipts > 0 ? 'receipts' : 'no receipt block',
  ];
  return {
    blocks: spec.blocks.length,
    actionBlocks: buttons.length,
    connectorActionBlocks: bound.length,
    computerUseBlocks: computer.length,
    approvalGates: gates,
    relatedMemoryBlocks: memory,
    receiptBlocks: receipts,
    graphLinked,
    badges,
    detail: `${spec.title}: ${badges.join(' · ')}`,
  };
}

export type RunbookTone = 'neutral' | 'memory' | 'approval' | 'action' | 'receipt';
export interface ScreenRunbook {
  title: string;
  detail: string;
  steps: { id: string; title: string; detail: string; count: number; tone: RunbookTone }[];
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function deriveScreenRunbook(specIn: ScreenSpec): ScreenRunbook {
  const spec = normalizeScreenSpec(specIn);
  const of = (kinds: string[]) => spec.blocks.filter((b) => kinds.includes(b.kind));
  const list = (bs: ScreenBlock[], fallback: string) => (bs.length ? bs.slice(0, 4).map((b) => b.title).join(' -> ') : fallback);
  const source = of(['inbox_queue', 'connector_status', 'file_changes', 'metric']);
  const memory = of(['related_memory']);
  const draft = of(['draft_composer', 'checklist', 'timeline']);
  const approval = spec.blocks.filter((b) => b.kind === 'approval_card' || b.requiresApproval === true);
  const buttons = of(['action_button']);
  const bound = buttons.filter((b) => contractFor(b.actionBinding));
  const computer = bound.filter((b) => contractFor(b.actionBinding)?.runner?.provider === 'computer_use');
  const receipts = of(['result_artifact', 'timeline']);
  const steps: ScreenRunbook['steps'] = [
    { id: 'source', title: 'Source intake', detail: list(source, 'No explicit source block; use the screen prompt.'), count: source.length, tone: 'neutral' },
    { id: 'memory', title: 'Related memory', detail: list(memory, 'No graph memory block.'), count: memory.length, tone: 'memory' },
    { id: 'draft', title: 'Draft / decide', detail: list(draft, 'No draft or decision workbench block.'), count: draft.length, tone: 'neutral' },
    { id: 'approval', title: 'Approval gate', detail: list(approval, 'No explicit approval gate.'), count: approval.length, tone: approval.length ? 'approval' : 'neutral' },
    {
      id: 'action',
      title: 'Action runner',
      detail: [
        plural(buttons.length, 'action block', 'action blocks'),
        `${bound.length} SDK-bound`,
        computer.length ? `${plural(computer.length, 'computer-use bridge', 'computer-use bridges')} staged` : 'no computer-use bridge',
      ].join(' · '),
      count: buttons.length,
      tone: 'action',
    },
    { id: 'receipt', title: 'Receipt memory', detail: list(receipts, 'No receipt block; results would be hard to audit.'), count: receipts.length, tone: receipts.length ? 'receipt' : 'neutral' },
  ];
  return { title: `${spec.title} operating path`, detail: steps.map((s) => `${s.title}: ${s.detail}`).join(' | '), steps };
}

export interface ScreenSpecEdits {
  title?: string;
  actionLabels?: Record<string, string>;
  blockLabels?: Record<string, string>;
  layout?: Record<string, Partial<Pick<ScreenBlock, 'x' | 'y' | 'w' | 'h'>>>;
}

export function refineScreenSpecDraft(specIn: ScreenSpec, edits: ScreenSpecEdits = {}): ScreenSpec {
  const spec = normalizeScreenSpec(specIn);
  const title = trimmed(edits.title) || spec.title;
  const blocks = spec.blocks.map((b) => {
    const layout = edits.layout?.[b.id] ?? {};
    const label = trimmed(b.kind === 'action_button' ? edits.actionLabels?.[b.id] : edits.blockLabels?.[b.id]);
    const next: ScreenBlock = { ...b, ...pickLayout(layout), title: label || b.title };
    next.actionBinding = b.actionBinding;
    if (b.actionBinding === undefined) delete next.actionBinding;
    return next;
  });
  return normalizeScreenSpec({ ...spec, title, blocks });
}

function pickLayout(l: Partial<Pick<ScreenBlock, 'x' | 'y' | 'w' | 'h'>>) {
  const out: Partial<ScreenBlock> = {};
  for (const k of ['x', 'y', 'w', 'h'] as const) if (l[k] !== undefined) out[k] = l[k];
  return out;
}

// ---- related memory ---------------------------------------------------------------------------

export interface GraphNodeLike {
  node_id?: string;
  node_type?: string;
  title?: string;
  body?: string;
  created_at?: string;
  artifact_type?: string;
  risk?: string;
  [k: string]: unknown;
}

const SEPARATORS = /[\s,;/|]+/;

export function buildRelatedMemoryQuery(specIn: ScreenSpec): string {
  const spec = normalizeScreenSpec(specIn);
  const memory = spec.blocks.filter((b) => b.kind === 'related_memory');
  const parts: string[] = [spec.domain, spec.title, spec.prompt];
  for (const b of memory) if (b.dataBinding?.startsWith('graph.search:')) parts.push(b.dataBinding.slice('graph.search:'.length));
  for (const b of memory) parts.push(b.title, b.body ?? '');
  const words: string[] = [];
  for (const part of parts)
    for (const raw of part.split(SEPARATORS)) {
      const w = raw.trim().replace(/^["'“‘(\[{<]+/, '').replace(/["'”’)\]}>]+$/, '').toLowerCase();
      if (w !== '' && !words.includes(w)) words.push(w);
    }
  return words.slice(0, 10).join(' ');
}

export function selectRelatedMemory<T extends GraphNodeLike>(nodes: readonly T[]): T[] {
  return nodes.filter((n) => n.node_type === 'work_item' || n.node_type === 'artifact' || n.node_type === 'action').slice(0, 6);
}

export function memoryCitation(node: GraphNodeLike): string {
  const title = trimmed(node.title) || String(node.node_id ?? '');
  const base = `${node.node_type || 'node'}:${title}`;
  return node.created_at ? `${base} @ ${node.created_at}` : base;
}

export function selectScreenReceipts<T extends GraphNodeLike>(nodes: readonly T[], title?: string, id?: string): T[] {
  const needles = [title, id].map((s) => (s ?? '').toLowerCase()).filter((s) => s !== '');
  return nodes
    .filter((n) => n.artifact_type === 'connector_action_result')
    .filter((n) => {
      if (needles.length === 0) return true;
      const text = `${n.title ?? ''}\n${n.body ?? ''}`.toLowerCase();
      return needles.some((s) => text.includes(s));
    })
    .slice(0, 5);
}

export function buildScreenFactoryHandoffPrompt(specIn: ScreenSpec): string {
  const spec = normalizeScreenSpec(specIn);
  return [
    'VESKEL SCREEN FACTORY HANDOFF',
    '',
    'Task: review and improve this workflow screen as a data spec, not as hardcoded UI.',
    '',
    'Rules:',
    '- Preserve graph memory, approval gates, and receipt/result blocks unless there is a clear product reason.',
    '- Do not claim external API execution unless a connector action is explicitly bound and run.',
    '- Treat computer-use blocks as observed/approval-gated runner plans, not autonomous browser magic.',
    '- Keep risky money, legal, release, and privacy actions approval-gated.',
    '- Prefer moving/resizing/renaming blocks and improving action bindings over adding code.',
    '- Return a revised ScreenSpec JSON plus a short explanation of the changes.',
    '',
    `Operational summary: ${deriveScreenOperationalSummary(spec).detail}`,
    `Runbook: ${deriveScreenRunbook(spec).detail}`,
    '',
    'Current ScreenSpec JSON:',
    JSON.stringify(spec, null, 2),
  ].join('\n');
}
