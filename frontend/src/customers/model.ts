// The customer operations centre's ledgers (accounts and customer work), their validation and
// the model the screen shows: pipeline, health, the support, revenue and approval queues, the
// staged action contracts, the customer records of the graph and one next decision.
import { connectorCatalog } from '../actions/connectors';
import { findConnectorAction } from '../actions/manifest';
import { listWorkflowTemplates, workflowActionId } from '../actions/workflows';
import type { WorkflowTemplate } from '../actions/workflowCatalog';
import { errorIssues, graphSignals, isLedgerDate, ledgerTime, normalised, validateLedger, type LedgerResult, type LedgerRow } from '../marketing/ledger';
import type { GraphNode } from '../startup/startupModel';

export const CUSTOMER_ACCOUNT_LEDGER_HEADERS = [
  'id', 'account', 'contact', 'email', 'segment', 'source', 'stage', 'plan', 'mrr', 'health',
  'last_touch', 'next_action', 'owner', 'risk', 'notes',
] as const;

export const CUSTOMER_WORK_LEDGER_HEADERS = [
  'id', 'account_id', 'kind', 'title', 'priority', 'status', 'due_at', 'evidence', 'approval_state', 'external_action', 'notes',
] as const;

export const STAGES = ['lead', 'qualified', 'trial', 'active', 'vip', 'at_risk', 'churned'] as const;
export const HEALTHS = ['green', 'yellow', 'red', 'unknown'] as const;
export const WORK_KINDS = ['sales', 'support', 'billing', 'refund', 'invoice', 'dunning', 'onboarding', 'renewal', 'legal'] as const;
export const PRIORITIES = ['low', 'medium', 'high'] as const;
export const WORK_STATUSES = ['new', 'queued', 'drafted', 'waiting_owner', 'waiting_customer', 'blocked', 'resolved', 'closed'] as const;
export const APPROVAL_STATES = ['not_required', 'pending', 'approved', 'blocked'] as const;
export const EXTERNAL_ACTIONS = ['none', 'draft_only', 'approval_required', 'manual_receipt_required'] as const;

export const ACCOUNTS_KEY = (startupId: string) => `plorin.customer-ops-center.${startupId}.accounts.csv.v1`;
export const WORK_KEY = (startupId: string) => `plorin.customer-ops-center.${startupId}.work.csv.v1`;

export const DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV = [
  CUSTOMER_ACCOUNT_LEDGER_HEADERS.join(','),
  'acct-001,Northwind Studio,Mina Park,mina@northwind.example,agency,referral,trial,team,49,yellow,2026-06-15,Check the CSV export fix landed,founder,export-bug,Trial ends this month',
  'acct-002,Bluebird Labs,Joon Lee,joon@bluebird.example,devtool,inbound,vip,vip,199,red,2026-06-16,Answer the duplicate charge before renewal,founder,billing-dispute,Charged twice in June',
  'acct-003,Harbor Analytics,Ana Costa,ana@harbor.example,enterprise,outbound,qualified,starter,19,green,2026-06-12,Send the enterprise security answers,founder,procurement,Asked about SSO',
  'acct-004,Pinecone Bakery,Sam Ortiz,sam@pinecone.example,smb,product_hunt,lead,starter,0,unknown,2026-06-10,Book the first activation call,founder,activation,Signed up from the launch',
  'acct-005,Quartz Media,Lee Wong,lee@quartz.example,media,partner,at_risk,team,99,red,2026-06-14,Resolve the failed VIP payment,founder,dunning,Card declined twice',
].join('\n');

export const DEFAULT_CUSTOMER_WORK_LEDGER_CSV = [
  CUSTOMER_WORK_LEDGER_HEADERS.join(','),
  'work-001,acct-001,support,Invoice CSV export issue,high,waiting_owner,2026-06-18,support thread,pending,draft_only,Customer attached a broken export',
  'work-002,acct-002,refund,Duplicate charge refund review,high,waiting_owner,2026-06-18,payment log,pending,approval_required,Two charges on the same day',
  'work-003,acct-003,sales,Enterprise lead qualification,medium,queued,2026-06-19,intro call notes,pending,draft_only,Needs the security questionnaire',
  'work-004,acct-005,dunning,VIP payment failed,high,blocked,2026-06-18,billing alert,blocked,manual_receipt_required,Card declined twice',
  'work-005,acct-002,invoice,Invoice correction request,medium,drafted,2026-06-20,customer mail,pending,approval_required,VAT number missing',
  'work-006,acct-004,onboarding,First activation checkpoint,low,new,2026-06-21,signup record,not_required,none,First project not created yet',
].join('\n');

export function validateCustomerAccountLedgerCsv(csv: string): LedgerResult {
  return validateLedger(csv, CUSTOMER_ACCOUNT_LEDGER_HEADERS, (row, issue) => {
    if (!row.id) issue('error', 'id', 'id is required');
    if (!row.account) issue('error', 'account', 'account is required');
    if (row.stage && !(STAGES as readonly string[]).includes(row.stage)) issue('error', 'stage', `Unsupported customer stage: ${row.stage}`);
    if (row.health && !(HEALTHS as readonly string[]).includes(row.health)) issue('error', 'health', `health must be one of ${HEALTHS.join(', ')}`);
    row.stage = normalised(row.stage!, STAGES, 'lead');
    row.health = normalised(row.health!, HEALTHS, 'unknown');
  });
}

export function validateCustomerWorkLedgerCsv(csv: string): LedgerResult {
  return validateLedger(csv, CUSTOMER_WORK_LEDGER_HEADERS, (row, issue) => {
    const bad = (field: string, values: readonly string[]) => !!row[field] && !values.includes(row[field]!);
    if (!row.id) issue('error', 'id', 'id is required');
    if (!row.account_id) issue('warning', 'account_id', 'account_id links this work to customer context');
    if (bad('kind', WORK_KINDS)) issue('error', 'kind', `Unsupported work kind: ${row.kind}`);
    if (bad('priority', PRIORITIES)) issue('error', 'priority', 'priority must be low, medium, or high');
    if (bad('status', WORK_STATUSES)) issue('error', 'status', `Unsupported work status: ${row.status}`);
    if (bad('approval_state', APPROVAL_STATES)) issue('error', 'approval_state', `approval_state must be one of ${APPROVAL_STATES.join(', ')}`);
    if (bad('external_action', EXTERNAL_ACTIONS)) issue('error', 'external_action', `external_action must be one of ${EXTERNAL_ACTIONS.join(', ')}`);
    if (row.due_at && !isLedgerDate(row.due_at)) issue('error', 'due_at', 'due_at must be ISO date or datetime');
    row.kind = normalised(row.kind!, WORK_KINDS, 'support');
    row.priority = normalised(row.priority!, PRIORITIES, 'medium');
    row.status = normalised(row.status!, WORK_STATUSES, 'new');
    row.approval_state = normalised(row.approval_state!, APPROVAL_STATES, 'pending');
    row.external_action = normalised(row.external_action!, EXTERNAL_ACTIONS, 'none');
  });
}

export const isOpenWork = (row: LedgerRow) => row.status !== 'resolved' && row.status !== 'closed';
export const workNeedsApproval = (row: LedgerRow) =>
  row.approval_state === 'pending' || row.status === 'waiting_owner' || row.external_action === 'approval_required' || row.external_action === 'manual_receipt_required';

const DAY_MS = 86_400_000;

/** Lower is more urgent; a row without a parseable due date is +∞ whatever its weights. */
export function workUrgency(row: LedgerRow, nowMs: number): number {
  const due = ledgerTime(row.due_at ?? '');
  if (due === null) return Number.POSITIVE_INFINITY;
  const priority = row.priority === 'high' ? -3 : row.priority === 'medium' ? -2 : -1;
  const action = row.external_action === 'approval_required' || row.external_action === 'manual_receipt_required' ? -4 : row.external_action === 'draft_only' ? -2 : 0;
  return due - nowMs + (priority + action) * DAY_MS;
}

// Stable: equal urgencies (both +∞ among them) keep ledger order.
const byUrgency = (rows: readonly LedgerRow[], nowMs: number) =>
  rows
    .map((row, i) => ({ row, i, u: workUrgency(row, nowMs) }))
    .sort((a, b) => (a.u === b.u ? a.i - b.i : a.u < b.u ? -1 : 1))
    .map((x) => x.row);

export const CUSTOMER_WORKFLOW_IDS = [
  'inbound-support-reply', 'enterprise-lead-triage', 'dunning-vip-payment-failed', 'invoice-reissue', 'refund-review', 'gdpr-delete-request',
] as const;
const SUPPORT_ACTION_IDS = ['support_inbox_mock.list_open_threads', 'support_inbox_mock.draft_reply'];
const REVENUE_KINDS = new Set(['billing', 'refund', 'invoice', 'dunning', 'renewal']);
const HEALTH_ORDER: Record<string, number> = { red: 0, yellow: 1, unknown: 2, green: 3 };
const RISK_ORDER: Record<string, number> = { high: 0, medium: 1, low: 2 };
const SIGNAL_PATTERN = /customer|support|sales|lead|crm|revenue|billing|refund|invoice|payment|dunning|trial|enterprise|고객|문의|영업|매출|결제|환불|인보이스|미납/;
const SIGNAL_FIELDS = ['node_type', 'title', 'body', 'domain', 'artifact_type', 'action_kind', 'source_kind'];

export interface CustomerActionContract {
  id: string;
  title: string;
  detail: string;
  risk: string;
  modes: string[];
  providerMutation: 'blocked' | 'none';
}

export interface NextDecision {
  label: string;
  detail: string;
  risk: 'high' | 'medium' | 'low';
  work?: LedgerRow;
  account?: LedgerRow;
}

export interface CustomerOpsCenterModel {
  accounts: LedgerResult;
  work: LedgerResult;
  salesPipeline: LedgerRow[];
  customerHealth: LedgerRow[];
  supportQueue: LedgerRow[];
  revenueQueue: LedgerRow[];
  approvalQueue: LedgerRow[];
  workflows: WorkflowTemplate[];
  actionContracts: CustomerActionContract[];
  graphSignals: GraphNode[];
  nextDecision: NextDecision;
  summary: { accounts: number; openDeals: number; customersAtRisk: number; supportOpen: number; revenueAttention: number; approvals: number; validationErrors: number };
  empty: boolean;
  copyable: string;
}

function actionContractsOf(workflows: readonly WorkflowTemplate[]): CustomerActionContract[] {
  const ids = [...SUPPORT_ACTION_IDS, ...workflows.flatMap((w) => w.actions.map((a) => workflowActionId(w.id, a.id)))];
  const out: CustomerActionContract[] = [];
  for (const id of new Set(ids)) {
    const action = findConnectorAction(connectorCatalog, id);
    if (!action) continue;
    const modes = [...new Set(action.permissions.map((p) => p.mode))];
    const blocked = modes.some((m) => m === 'write' || m === 'send' || m === 'publish' || m === 'admin') || action.runner?.requiresApprovalBeforeExecution === true;
    out.push({ id: action.id, title: action.title, detail: action.description, risk: action.risk, modes, providerMutation: blocked ? 'blocked' : 'none' });
  }
  return out.sort(
    (a, b) =>
      (a.providerMutation === 'blocked' ? 0 : 1) - (b.providerMutation === 'blocked' ? 0 : 1) ||
      (RISK_ORDER[a.risk] ?? 3) - (RISK_ORDER[b.risk] ?? 3) ||
      (a.id < b.id ? -1 : a.id > b.id ? 1 : 0),
  );
}

const isAtRisk = (a: LedgerRow) => a.health === 'red' || a.stage === 'at_risk';
const inPipeline = (a: LedgerRow) => a.stage === 'lead' || a.stage === 'qualified' || a.stage === 'trial';

export interface CustomerModelInput {
  startupId: string;
  nodes: readonly GraphNode[];
  accountCsv?: string;
  workCsv?: string;
  nowMs: number;
}

export function deriveCustomerOpsCenterModel(input: CustomerModelInput): CustomerOpsCenterModel {
  const accounts = validateCustomerAccountLedgerCsv(input.accountCsv ?? DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV);
  const work = validateCustomerWorkLedgerCsv(input.workCsv ?? DEFAULT_CUSTOMER_WORK_LEDGER_CSV);
  const now = input.nowMs;
  const open = work.rows.filter(isOpenWork);

  const salesPipeline = accounts.rows.filter(inPipeline);
  const customerHealth = accounts.rows
    .map((row, i) => ({ row, i }))
    .filter((x) => x.row.stage !== 'lead')
    .sort((a, b) => (HEALTH_ORDER[a.row.health!] ?? 2) - (HEALTH_ORDER[b.row.health!] ?? 2) || a.i - b.i)
    .slice(0, 8)
    .map((x) => x.row);
  const supportQueue = byUrgency(open.filter((r) => r.kind === 'support'), now);
  const revenueQueue = byUrgency(open.filter((r) => REVENUE_KINDS.has(r.kind!)), now);
  const approvalQueue = byUrgency(open.filter(workNeedsApproval), now);

  const wanted = new Set<string>(CUSTOMER_WORKFLOW_IDS);
  const workflows = listWorkflowTemplates().filter((w) => wanted.has(w.id));
  const actionContracts = actionContractsOf(workflows);
  const signals = graphSignals(input.nodes, input.startupId, SIGNAL_FIELDS, SIGNAL_PATTERN);

  let nextDecision: NextDecision;
  const urgent = approvalQueue[0];
  const risky = accounts.rows.find(isAtRisk);
  const prospect = accounts.rows.find(inPipeline);
  if (urgent)
    nextDecision = {
      label: `${urgent.kind}: ${urgent.title}`,
      detail: `${urgent.status} / ${urgent.approval_state} / ${urgent.external_action}`,
      risk: urgent.priority === 'high' ? 'high' : 'medium',
      work: urgent,
    };
  else if (risky)
    nextDecision = {
      label: `${risky.account}: ${risky.next_action || 'review customer health'}`,
      detail: `${risky.stage} / ${risky.health} / ${risky.risk || 'risk not tagged'}`,
      risk: 'high',
      account: risky,
    };
  else if (prospect)
    nextDecision = {
      label: `${prospect.account}: ${prospect.next_action || 'next touch needed'}`,
      detail: `${prospect.stage} / ${prospect.segment} / ${prospect.source || 'source missing'}`,
      risk: 'medium',
      account: prospect,
    };
  else nextDecision = { label: 'Import customer and work ledgers', detail: 'No customer operating rows are available yet.', risk: 'low' };

  const summary = {
    accounts: accounts.rows.length,
    openDeals: salesPipeline.length,
    customersAtRisk: accounts.rows.filter(isAtRisk).length,
    supportOpen: supportQueue.length,
    revenueAttention: revenueQueue.length,
    approvals: approvalQueue.length,
    validationErrors: errorIssues(accounts, work).length,
  };
  const copyable = [
    'CUSTOMER OPS CENTER',
    `Next: ${nextDecision.label}`,
    `Detail: ${nextDecision.detail}`,
    `Accounts: ${summary.accounts}`,
    `Open deals: ${summary.openDeals}`,
    `Customers at risk: ${summary.customersAtRisk}`,
    `Support open: ${summary.supportOpen}`,
    `Revenue attention: ${summary.revenueAttention}`,
    `Approvals: ${summary.approvals}`,
    `Validation errors: ${summary.validationErrors}`,
    '',
    'Approval queue:',
    ...approvalQueue.map((r) => `- ${r.id} ${r.kind} ${r.title} ${r.status} approval=${r.approval_state}`),
    '',
    'Action contracts:',
    ...actionContracts.slice(0, 10).map((c) => `- ${c.id} risk=${c.risk} modes=${c.modes.join('/')} providerMutation=${c.providerMutation}`),
  ].join('\n');

  return {
    accounts,
    work,
    salesPipeline,
    customerHealth,
    supportQueue,
    revenueQueue,
    approvalQueue,
    workflows,
    actionContracts,
    graphSignals: signals,
    nextDecision,
    summary,
    empty: accounts.rows.length === 0 && work.rows.length === 0 && signals.length === 0,
    copyable,
  };
}
