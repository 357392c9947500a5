// A founder's sales, customer and revenue desk for one startup: the account and customer-work
// ledgers, edited here and kept in local storage, turned into the pipeline, customer health, the
// support, revenue and approval queues and one next decision. It performs no outside action.
import { useMemo } from 'react';
import type { TextKey } from '../i18n/dictionary';
import { useText } from '../i18n/TextProvider';
import { fill } from '../missions/fill';
import { errorIssues, type LedgerRow } from '../marketing/ledger';
import { CopyButton, IssueBox, LedgerEditor, nodeText, QueueRow, Section, useLedgerEditor } from '../marketing/parts';
import { isEnabled } from '../state/featureFlags';
import type { KeyValueStore } from '../state/storage';
import type { GraphNode } from '../startup/startupModel';
import {
  ACCOUNTS_KEY,
  DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV,
  DEFAULT_CUSTOMER_WORK_LEDGER_CSV,
  deriveCustomerOpsCenterModel,
  WORK_KEY,
  type CustomerOpsCenterModel,
} from './model';

type T = (key: TextKey) => string;

// The next decision in the interface's language: built from the ledger row it names, with the
// screen's own words where a cell is empty; the row's cells stay as the user wrote them.
function decisionText(d: CustomerOpsCenterModel['nextDecision'], t: T): { label: string; detail: string; own: boolean } {
  const a = d.account;
  if (d.work) return { label: d.label, detail: d.detail, own: true };
  if (a && d.risk === 'high')
    return { label: `${a.account}: ${a.next_action || t('cust.reviewHealth')}`, detail: `${a.stage} / ${a.health} / ${a.risk || t('cust.riskNotTagged')}`, own: true };
  if (a) return { label: `${a.account}: ${a.next_action || t('cust.nextTouch')}`, detail: `${a.stage} / ${a.segment} / ${a.source || t('cust.sourceMissing')}`, own: true };
  return { label: t('cust.importLedgers'), detail: t('cust.noRows'), own: false };
}

export interface CustomerOpsCenterProps {
  startupId: string;
  startupName: string;
  nodes: readonly GraphNode[];
  nowMs: number;
  store?: KeyValueStore;
}

export function CustomerOpsCenter({ startupId, startupName, nodes, nowMs, store }: CustomerOpsCenterProps) {
  const { t } = useText();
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
    work.setNote(t('cust.sampleLoaded'));
  };
  const decision = decisionText(model.nextDecision, t);

  return (
    <div className="lc-centre" data-testid="customer-center">
      <header className="lc-head">
        <div>
          <h3>{t('cust.title')}</h3>
          <strong translate="no">{startupName}</strong>
          <p className="lc-readout">{fill(t('cust.readout'), { accounts: s.accounts, deals: s.openDeals, approvals: s.approvals })}</p>
        </div>
        <CopyButton text={model.copyable} title={t('cust.copyTitle')} />
      </header>

      {errors.length > 0 ? (
        <IssueBox issues={errors} limit={8} />
      ) : model.empty ? (
        <div className="lc-note">
          <p>{t('cust.empty')}</p>
          {isEnabled('seedSampleLedgers') && (
            <button type="button" onClick={loadSample}>
              {t('cust.loadSample')}
            </button>
          )}
        </div>
      ) : (
        <p className="lc-note">{t('cust.staged')}</p>
      )}

      <section className={`lc-decision risk-${model.nextDecision.risk}`} aria-label={t('cust.nextDecision')}>
        <h4>{t('cust.nextDecision')}</h4>
        <strong translate={decision.own ? 'no' : undefined}>{decision.label}</strong>
        <p className="muted" translate={decision.own ? 'no' : undefined}>
          {decision.detail}
        </p>
      </section>

      <div className="lc-tiles">
        <Tile label={t('cust.openDeals')} value={s.openDeals} />
        <Tile label={t('cust.atRisk')} value={s.customersAtRisk} tone="bad" />
        <Tile label={t('cust.supportOpen')} value={s.supportOpen} />
        <Tile label={t('cust.revenueQueue')} value={s.revenueAttention} tone="warn" />
        <Tile label={t('cust.approvals')} value={s.approvals} tone="warn" />
      </div>

      <Section title={t('cust.pipeline')} count={model.salesPipeline.length}>
        <AccountRows rows={model.salesPipeline} />
      </Section>
      <Section title={t('cust.health')} count={model.customerHealth.length} empty={t('cust.healthEmpty')}>
        <AccountRows rows={model.customerHealth} />
      </Section>
      <Section title={t('cust.support')} count={model.supportQueue.length} empty={t('cust.supportEmpty')}>
        <WorkRows rows={model.supportQueue} />
      </Section>
      <Section title={t('cust.revenue')} count={model.revenueQueue.length} empty={t('cust.revenueEmpty')}>
        <WorkRows rows={model.revenueQueue} />
      </Section>
      <Section title={t('cust.approvalLane')} count={model.approvalQueue.length} empty={t('cust.approvalLaneEmpty')}>
        <WorkRows rows={model.approvalQueue} />
      </Section>
      {showMock && (
        <>
          <Section title={t('cust.playbooks')} count={model.workflows.length} empty={t('cust.playbooksEmpty')}>
            <ul className="lc-list">
              {model.workflows.map((w) => (
                <QueueRow key={w.id} title={w.title} body={w.description} meta={w.sourceKinds.join(', ')} right={[w.domain, w.risk, w.approvalPolicy.required ? t('cust.approval') : t('cust.internal')]} />
              ))}
            </ul>
          </Section>
          <Section title={t('cust.contracts')} count={model.actionContracts.length} empty={t('cust.contractsEmpty')}>
            <ul className="lc-list">
              {model.actionContracts.slice(0, 12).map((c) => (
                <QueueRow key={c.id} title={c.title} body={c.detail} meta={c.id} right={[c.risk, c.modes.join('/'), c.providerMutation]} />
              ))}
            </ul>
          </Section>
        </>
      )}
      <Section title={t('cust.signals')} count={model.graphSignals.length} empty={t('cust.signalsEmpty')}>
        <ul className="lc-list">
          {model.graphSignals.map((n, i) => (
            <QueueRow key={nodeText(n.node_id) || i} title={nodeText(n.title)} body={nodeText(n.body) || nodeText(n.node_type)} meta="" right={[nodeText(n.node_type)]} />
          ))}
        </ul>
      </Section>

      <Section title={t('cust.csvImport')} count={2}>
        <div className="lc-editors">
          <LedgerEditor name={t('cust.accountLedger')} state={accounts} errors={errorIssues(model.accounts).length} template={DEFAULT_CUSTOMER_ACCOUNT_LEDGER_CSV} />
          <LedgerEditor name={t('cust.workLedger')} state={work} errors={errorIssues(model.work).length} template={DEFAULT_CUSTOMER_WORK_LEDGER_CSV} />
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
  const { t } = useText();
  if (rows.length === 0) return <p className="muted">{t('cust.noAccounts')}</p>;
  return (
    <ul className="lc-list">
      {rows.map((r, i) => (
        <QueueRow
          key={`${r.id}-${i}`}
          title={r.account || r.id!}
          body={r.next_action || r.notes || t('cust.noNextAction')}
          meta={`${r.contact || t('cust.contactMissing')} / ${r.email || t('cust.emailMissing')}`}
          right={[r.stage!, r.health!, r.mrr ? `$${r.mrr}` : t('cust.mrrNa')]}
        />
      ))}
    </ul>
  );
}

function WorkRows({ rows }: { rows: readonly LedgerRow[] }) {
  const { t } = useText();
  return (
    <ul className="lc-list">
      {rows.map((r, i) => (
        <QueueRow
          key={`${r.id}-${i}`}
          title={`${r.kind} / ${r.title || r.id}`}
          body={r.notes || r.evidence || t('cust.noNotes')}
          meta={`${r.evidence || t('cust.evidenceMissing')} / ${r.due_at || t('cust.noDueDate')}`}
          right={[r.priority!, r.status!, r.approval_state!]}
        />
      ))}
    </ul>
  );
}

export default CustomerOpsCenter;
