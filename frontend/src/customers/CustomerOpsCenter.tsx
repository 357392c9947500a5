// A founder's sales, customer and revenue desk for one startup: the account and customer-work
// ledgers, edited here and kept in local storage, turned into the pipeline, customer health, the
// support, revenue and approval queues and one next decision. It performs no outside action.
import { useMemo } from 'react';
import { errorIssues, type LedgerRow } from '../marketing/ledger';
import { CopyButton, IssueBox, LedgerEditor, nodeText, QueueRow, Section, useLedgerEditor } from '../marketing/parts';
import { isEnabled } from '../state/featureFlags';
import type { KeyValueStore } from '../state/storage';
import type { GraphNode } from '../startup/startupModel';
import { ACCOUNTS_KEY, DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV, DEFAULT_CUSTOMER_WORK_LEDGER_CSV, deriveCustomerOpsCenterModel, WORK_KEY } from './model';

export interface CustomerOpsCenterProps {
  startupId: string;
  startupName: string;
  nodes: readonly GraphNode[];
  nowMs: number;
  store?: KeyValueStore;
}

export function CustomerOpsCenter({ startupId, startupName, nodes, nowMs, store }: CustomerOpsCenterProps) {
  const accounts = useLedgerEditor(ACCOUNTS_KEY(startupId), store);
  const work = useLedgerEditor(WORK_KEY(startupId), store);
  const model = useMemo(
    () => deriveCustomerOpsCenterModel({ startupId, nodes, accountCsv: accounts.value, workCsv: work.value, nowMs }),
    [startupId, nodes, accounts.value, work.value, nowMs],
  );
  const errors = errorIssues(model.accounts, model.work);
  const showMock = isEnabled('customerMockWorkflows');
  const s = model.summary;
  const loadSample = () => {
    accounts.setValue(DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV);
    work.setValue(DEFAULT_CUSTOMER_WORK_LEDGER_CSV);
    work.setNote('Loaded a sample ledger — edit it to your own, then save and it stays in this workspace.');
  };

  return (
    <div className="lc-centre" data-testid="customer-center">
      <header className="lc-head">
        <div>
          <h3>Sales / Customer / Revenue Ops</h3>
          <strong>{startupName}</strong>
          <p className="lc-readout">{`${s.accounts} accounts / ${s.openDeals} open deals / ${s.approvals} approvals`}</p>
        </div>
        <CopyButton text={model.copyable} title="Copy current customer ops queue, approvals, and action contracts." />
      </header>

      {errors.length > 0 ? (
        <IssueBox issues={errors} limit={8} />
      ) : model.empty ? (
        <div className="lc-note">
          <p>No customer data yet. Use the CSV import below to add account and work ledgers yourself.</p>
          {isEnabled('seedSampleLedgers') && (
            <button type="button" onClick={loadSample}>
              Load sample ledger (5 accounts · 6 work items)
            </button>
          )}
        </div>
      ) : (
        <p className="lc-note">
          External provider mutations are staged only. Sends, CRM writes, refunds, invoice changes, and account-status edits require real connector receipts before they can be claimed.
        </p>
      )}

      <section className={`lc-decision risk-${model.nextDecision.risk}`} aria-label="Next decision">
        <h4>Next decision</h4>
        <strong>{model.nextDecision.label}</strong>
        <p className="muted">{model.nextDecision.detail}</p>
      </section>

      <div className="lc-tiles">
        <Tile label="Open deals" value={s.openDeals} />
        <Tile label="At risk" value={s.customersAtRisk} tone="bad" />
        <Tile label="Support open" value={s.supportOpen} />
        <Tile label="Revenue queue" value={s.revenueAttention} tone="warn" />
        <Tile label="Approvals" value={s.approvals} tone="warn" />
      </div>

      <Section title="Sales pipeline" count={model.salesPipeline.length}>
        <AccountRows rows={model.salesPipeline} />
      </Section>
      <Section title="Customer health" count={model.customerHealth.length} empty="No active customers are tracked yet.">
        <AccountRows rows={model.customerHealth} />
      </Section>
      <Section title="Support queue" count={model.supportQueue.length} empty="No open support work.">
        <WorkRows rows={model.supportQueue} />
      </Section>
      <Section title="Revenue and billing" count={model.revenueQueue.length} empty="No revenue work needs attention.">
        <WorkRows rows={model.revenueQueue} />
      </Section>
      <Section title="Approval lane" count={model.approvalQueue.length} empty="No approvals are waiting.">
        <WorkRows rows={model.approvalQueue} />
      </Section>
      {showMock && (
        <>
          <Section title="Workflow playbooks" count={model.workflows.length} empty="No customer workflow templates are installed.">
            <ul className="lc-list">
              {model.workflows.map((w) => (
                <QueueRow key={w.id} title={w.title} body={w.description} meta={w.sourceKinds.join(', ')} right={[w.domain, w.risk, w.approvalPolicy.required ? 'approval' : 'internal']} />
              ))}
            </ul>
          </Section>
          <Section title="Action contracts" count={model.actionContracts.length} empty="No customer action contracts are installed.">
            <ul className="lc-list">
              {model.actionContracts.slice(0, 12).map((c) => (
                <QueueRow key={c.id} title={c.title} body={c.detail} meta={c.id} right={[c.risk, c.modes.join('/'), c.providerMutation]} />
              ))}
            </ul>
          </Section>
        </>
      )}
      <Section title="Graph customer signals" count={model.graphSignals.length} empty="No customer, sales, support, or revenue evidence has been remembered in the graph yet.">
        <ul className="lc-list">
          {model.graphSignals.map((n, i) => (
            <QueueRow key={nodeText(n.node_id) || i} title={nodeText(n.title)} body={nodeText(n.body) || nodeText(n.node_type)} meta="" right={[nodeText(n.node_type)]} />
          ))}
        </ul>
      </Section>

      <Section title="CSV import" count={2}>
        <div className="lc-editors">
          <LedgerEditor name="Account ledger" state={accounts} errors={errorIssues(model.accounts).length} template={DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV} />
          <LedgerEditor name="Customer work ledger" state={work} errors={errorIssues(model.work).length} template={DEFAULT_CUSTOMER_WORK_LEDGER_CSV} />
        </div>
      </Section>
    </div>
  );
}

function Tile({ label, value, tone }: { label: string; value: number; tone?: 'bad' | 'warn' }) {
  return (
    <div className={`lc-tile${tone ? ` ${tone}` : ''}`}>
      <span className="muted">{label}</span>
      <strong>{value}</strong>
    </div>
  );
}

function AccountRows({ rows }: { rows: readonly LedgerRow[] }) {
  if (rows.length === 0) return <p className="muted">No accounts are queued.</p>;
  return (
    <ul className="lc-list">
      {rows.map((r, i) => (
        <QueueRow
          key={`${r.id}-${i}`}
          title={r.account || r.id!}
          body={r.next_action || r.notes || 'No next action.'}
          meta={`${r.contact || 'contact missing'} / ${r.email || 'email missing'}`}
          right={[r.stage!, r.health!, r.mrr ? `$${r.mrr}` : 'mrr n/a']}
        />
      ))}
    </ul>
  );
}

function WorkRows({ rows }: { rows: readonly LedgerRow[] }) {
  return (
    <ul className="lc-list">
      {rows.map((r, i) => (
        <QueueRow
          key={`${r.id}-${i}`}
          title={`${r.kind} / ${r.title || r.id}`}
          body={r.notes || r.evidence || 'No notes.'}
          meta={`${r.evidence || 'evidence missing'} / ${r.due_at || 'no due date'}`}
          right={[r.priority!, r.status!, r.approval_state!]}
        />
      ))}
    </ul>
  );
}

export default CustomerOpsCenter;
