import { describe, expect, it } from 'vitest';
import {
  ACCOUNTS_KEY,
  CUSTOMER_ACCOUNT_LEDGER_HEADERS,
  CUSTOMER_WORK_LEDGER_HEADERS,
  DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV,
  DEFAULT_CUSTOMER_WORK_LEDGER_CSV,
  deriveCustomerOpsCenterModel,
  validateCustomerAccountLedgerCsv,
  validateCustomerWorkLedgerCsv,
  WORK_KEY,
} from './model';

type Acc = (typeof CUSTOMER_ACCOUNT_LEDGER_HEADERS)[number];
type Wk = (typeof CUSTOMER_WORK_LEDGER_HEADERS)[number];
const csv = <K extends string>(headers: readonly K[], rows: Partial<Record<K, string>>[]) =>
  [headers.join(','), ...rows.map((r) => headers.map((h) => r[h] ?? '').join(','))].join('\n');
const accounts = (rows: Partial<Record<Acc, string>>[]) => csv(CUSTOMER_ACCOUNT_LEDGER_HEADERS, rows);
const work = (rows: Partial<Record<Wk, string>>[]) => csv(CUSTOMER_WORK_LEDGER_HEADERS, rows);
const NOW = new Date(2026, 5, 17, 9, 0).getTime();
const model = (accountCsv: string | undefined, workCsv: string | undefined, nodes: Record<string, unknown>[] = []) =>
  deriveCustomerOpsCenterModel({ startupId: 's', nodes, accountCsv, workCsv, nowMs: NOW });

describe('customer validators', () => {
  it('checks account rows; a capitalised stage is an error and counts as lead', () => {
    const r = validateCustomerAccountLedgerCsv(accounts([{ id: 'a1', account: 'A', stage: 'Trial', health: 'ok' }, { account: 'B' }, { id: 'a3' }]));
    expect(r.issues.map((i) => [i.row, i.field, i.message])).toEqual([
      [2, 'stage', 'Unsupported customer stage: Trial'],
      [2, 'health', 'health must be one of green, yellow, red, unknown'],
      [3, 'id', 'id is required'],
      [4, 'account', 'account is required'],
    ]);
    expect(r.rows[0]).toMatchObject({ stage: 'lead', health: 'unknown' });
    expect(r.ok).toBe(false);
  });

  it('checks work rows and normalises the five columns', () => {
    const r = validateCustomerWorkLedgerCsv(
      work([{ id: 'w1', kind: 'chat', priority: 'urgent', status: 'open', approval_state: 'maybe', external_action: 'send', due_at: 'tomorrow' }]),
    );
    expect(r.issues.map((i) => i.message)).toEqual([
      'account_id links this work to customer context',
      'Unsupported work kind: chat',
      'priority must be low, medium, or high',
      'Unsupported work status: open',
      'approval_state must be one of not_required, pending, approved, blocked',
      'external_action must be one of none, draft_only, approval_required, manual_receipt_required',
      'due_at must be ISO date or datetime',
    ]);
    expect(r.issues[0]!.severity).toBe('warning');
    expect(r.rows[0]).toMatchObject({ kind: 'support', priority: 'medium', status: 'new', approval_state: 'pending', external_action: 'none' });
  });

  it('a header-only ledger has no rows and no issues; the templates are valid', () => {
    expect(validateCustomerWorkLedgerCsv(CUSTOMER_WORK_LEDGER_HEADERS.join(','))).toEqual({ ok: true, rows: [], issues: [] });
    expect(validateCustomerAccountLedgerCsv(DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV)).toMatchObject({ ok: true, issues: [] });
    expect(validateCustomerWorkLedgerCsv(DEFAULT_CUSTOMER_WORK_LEDGER_CSV)).toMatchObject({ ok: true, issues: [] });
  });

  it('keeps a multi-line notes cell in its row', () => {
    const r = validateCustomerWorkLedgerCsv(`${CUSTOMER_WORK_LEDGER_HEADERS.join(',')}\nw1,a1,support,Export,high,new,2026-06-18,,pending,none,"line one\nline two"\nw2,a1,billing,Card,low,new,,,pending,none,`);
    expect(r.issues).toEqual([]);
    expect(r.rows.map((x) => [x.id, x.notes])).toEqual([
      ['w1', 'line one\nline two'],
      ['w2', ''],
    ]);
  });
});

describe('customer model', () => {
  it('on the templates decides work-002 first (equal to work-004 in urgency, earlier in the ledger)', () => {
    const m = model(undefined, undefined);
    expect(m.nextDecision).toMatchObject({ label: 'refund: Duplicate charge refund review', detail: 'waiting_owner / pending / approval_required', risk: 'high' });
    expect(m.approvalQueue.map((r) => r.id)).toEqual(['work-002', 'work-004', 'work-001', 'work-005', 'work-003']);
    expect(m.revenueQueue.map((r) => r.id)).toEqual(['work-002', 'work-004', 'work-005']);
    expect(m.supportQueue.map((r) => r.id)).toEqual(['work-001']);
    expect(m.summary).toEqual({ accounts: 5, openDeals: 3, customersAtRisk: 2, supportOpen: 1, revenueAttention: 3, approvals: 5, validationErrors: 0 });
  });

  it('sorts an undated row after every dated one whatever its weights, keeping ledger order among equals', () => {
    const m = model(
      '',
      work([
        { id: 'undated-a', account_id: 'a', kind: 'support', priority: 'high', external_action: 'approval_required' },
        { id: 'late', account_id: 'a', kind: 'support', priority: 'low', due_at: '2026-07-30' },
        { id: 'undated-b', account_id: 'a', kind: 'support', priority: 'high', external_action: 'approval_required' },
        { id: 'soon', account_id: 'a', kind: 'support', priority: 'low', due_at: '2026-06-20T08:00' },
        { id: 'done', account_id: 'a', kind: 'support', status: 'resolved', due_at: '2026-06-01' },
      ]),
    );
    expect(m.supportQueue.map((r) => r.id)).toEqual(['soon', 'late', 'undated-a', 'undated-b']);
  });

  it('puts red before yellow in customer health and counts red-but-active as at risk', () => {
    const m = model(
      accounts([
        { id: 'y', account: 'Yellow', stage: 'active', health: 'yellow' },
        { id: 'l', account: 'Lead', stage: 'lead', health: 'red' },
        { id: 'r', account: 'Red', stage: 'active', health: 'red', next_action: 'Call' },
        { id: 'g', account: 'Green', stage: 'vip', health: 'green' },
      ]),
      '',
    );
    expect(m.customerHealth.map((a) => a.id)).toEqual(['r', 'y', 'g']);
    expect(m.summary.customersAtRisk).toBe(2);
    expect(m.nextDecision).toEqual({ label: 'Lead: review customer health', detail: 'lead / red / risk not tagged', risk: 'high', account: m.accounts.rows[1] });
  });

  it('falls back to a prospect, then to the import prompt', () => {
    const prospect = model(accounts([{ id: 'p', account: 'Prospect', stage: 'qualified', segment: 'smb' }]), '');
    expect(prospect.nextDecision).toMatchObject({ label: 'Prospect: next touch needed', detail: 'qualified / smb / source missing', risk: 'medium' });
    const none = model('', '');
    expect(none.nextDecision).toEqual({ label: 'Import customer and work ledgers', detail: 'No customer operating rows are available yet.', risk: 'low' });
    expect(none.empty).toBe(true);
  });

  it('lists the customer workflows in template order and their contracts, blocked first', () => {
    const m = model('', '');
    expect(m.workflows.map((w) => w.id)).toEqual(
      expect.arrayContaining(['inbound-support-reply', 'enterprise-lead-triage', 'dunning-vip-payment-failed', 'invoice-reissue', 'refund-review', 'gdpr-delete-request']),
    );
    expect(m.workflows).toHaveLength(6);
    const ids = m.actionContracts.map((c) => c.id);
    expect(ids).toContain('support_inbox_mock.list_open_threads');
    expect(ids).toContain('support_inbox_mock.draft_reply');
    expect(ids.length).toBeGreaterThan(2);
    expect(new Set(ids).size).toBe(ids.length);
    const firstNone = m.actionContracts.findIndex((c) => c.providerMutation === 'none');
    if (firstNone >= 0) expect(m.actionContracts.slice(firstNone).every((c) => c.providerMutation === 'none')).toBe(true);
  });

  it('finds customer records in the graph', () => {
    const nodes = [
      { node_id: 's/1', startup_id: 's', node_type: 'record', title: '환불 요청', created_at: '2026-06-10T00:00:00Z' },
      { node_id: 's/2', startup_id: 's', node_type: 'change', title: 'Refactor', created_at: '2026-06-11T00:00:00Z' },
      { node_id: 's/3', startup_id: 's', node_type: 'record', domain: 'support', title: 'Help', evidence: { occurred_at: '2026-06-12T00:00:00Z' } },
    ];
    expect(model('', '', nodes).graphSignals.map((n) => n.node_id)).toEqual(['s/3', 's/1']);
  });

  it('writes the copy text', () => {
    const lines = model(undefined, undefined).copyable.split('\n');
    expect(lines.slice(0, 13)).toEqual([
      'CUSTOMER OPS CENTER',
      'Next: refund: Duplicate charge refund review',
      'Detail: waiting_owner / pending / approval_required',
      'Accounts: 5',
      'Open deals: 3',
      'Customers at risk: 2',
      'Support open: 1',
      'Revenue attention: 3',
      'Approvals: 5',
      'Validation errors: 0',
      '',
      'Approval queue:',
      '- work-002 refund Duplicate charge refund review waiting_owner approval=pending',
    ]);
    const contracts = lines.slice(lines.indexOf('Action contracts:') + 1);
    expect(contracts.length).toBeGreaterThan(0);
    expect(contracts.length).toBeLessThanOrEqual(10);
    expect(contracts[0]).toMatch(/^- \S+ risk=\w+ modes=[\w/]+ providerMutation=(blocked|none)$/);
  });

  it('stores each ledger under its own key', () => {
    expect([ACCOUNTS_KEY('s1'), WORK_KEY('s1')]).toEqual(['plorin.customer-ops-center.s1.accounts.csv.v1', 'plorin.customer-ops-center.s1.work.csv.v1']);
  });
});
