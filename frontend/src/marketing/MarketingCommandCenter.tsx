// Where a founder plans promotion for one startup: the contact ledger and content calendar,
// edited here and kept in local storage, turned into today's posts, leads, follow-ups and what
// waits for approval. Channels are not connected: the screen drafts and plans only.
import { useMemo } from 'react';
import { isEnabled } from '../state/featureFlags';
import type { KeyValueStore } from '../state/storage';
import type { GraphNode } from '../startup/startupModel';
import { errorIssues } from './ledger';
import {
  CONTACTS_KEY,
  CONTENT_KEY,
  DEFAULT_MARKETING_CONTACT_LEDGER_CSV,
  DEFAULT_MARKETING_CONTENT_CALENDAR_CSV,
  deriveMarketingCommandCenterModel,
} from './model';
import { CopyButton, IssueBox, LedgerEditor, nodeText, QueueRow, Section, useLedgerEditor } from './parts';

export interface MarketingCommandCenterProps {
  startupId: string;
  startupName: string;
  nodes: readonly GraphNode[];
  nowMs: number;
  store?: KeyValueStore;
}

const STATE_CLASS = { published: 'good', manual_receipt: 'warn', draft_only: 'info' } as const;

export function MarketingCommandCenter({ startupId, startupName, nodes, nowMs, store }: MarketingCommandCenterProps) {
  const contacts = useLedgerEditor(CONTACTS_KEY(startupId), store);
  const content = useLedgerEditor(CONTENT_KEY(startupId), store);
  const model = useMemo(
    () => deriveMarketingCommandCenterModel({ startupId, nodes, contactCsv: contacts.value, contentCsv: content.value, nowMs }),
    [startupId, nodes, contacts.value, content.value, nowMs],
  );
  const errors = errorIssues(model.contacts, model.content);
  const showMock = isEnabled('marketingMockActions');
  const loadSample = () => {
    contacts.setValue(DEFAULT_MARKETING_CONTACT_LEDGER_CSV);
    content.setValue(DEFAULT_MARKETING_CONTENT_CALENDAR_CSV);
    content.setNote('Sample playbook loaded — edit it to make it yours, then save to keep it in this workspace.');
  };

  return (
    <div className="lc-centre" data-testid="marketing-center">
      <header className="lc-head">
        <div>
          <h3>📣 Promote · Marketing Command Center</h3>
          <strong>{startupName}</strong>
          <p className="muted">Plan where to promote · draft the copy · publish after approval. External channels aren't connected yet, so this is drafts and plans only.</p>
          <p className="lc-readout">{`Content ${model.summary.contentItems} · Leads ${model.summary.leads} · Awaiting approval ${model.summary.needsApproval}`}</p>
        </div>
        <CopyButton text={model.copyable} title="Copy current marketing queue, approvals, and action contracts." />
      </header>

      {errors.length > 0 ? (
        <IssueBox issues={errors} limit={6} />
      ) : model.empty ? (
        <div className="lc-note">
          <p>No marketing data yet. Add your contacts and content calendar directly with the CSV import below.</p>
          {isEnabled('seedSampleLedgers') && (
            <button type="button" onClick={loadSample}>
              Load sample playbook (10 contacts · 30 content rows)
            </button>
          )}
        </div>
      ) : (
        <p className="lc-note">Ledgers are importable. External channels remain draft-only.</p>
      )}

      <section className="lc-decision" aria-label="Today">
        <h4>Today</h4>
        <strong>{model.nextPromotion.label}</strong>
        <p className="muted">{model.nextPromotion.detail}</p>
      </section>

      <Section title="Content calendar" count={model.today.length} empty="No content rows are queued.">
        <ul className="lc-list">
          {model.today.map((r, i) => (
            <QueueRow
              key={`${r.id}-${i}`}
              title={`${r.channel} / ${r.asset || r.id}`}
              body={`${r.campaign} / ${r.audience} / ${r.cta || 'missing CTA'}`}
              meta={`${r.utm_url || 'UTM not generated'} / ${r.publish_at || 'no date'}`}
              right={[r.status!, `approval ${r.owner_approval}`]}
            />
          ))}
        </ul>
      </Section>
      <Section title="Lead list" count={model.leadQueue.length} empty="No leads are queued.">
        <ContactRows rows={model.leadQueue} />
      </Section>
      <Section title="Follow-up state" count={model.followUps.length} empty="No replies, blockers, or testimonial asks yet.">
        <ContactRows rows={model.followUps} />
      </Section>
      {showMock && (
        <>
          <Section title="Campaign actions" count={model.campaignActions.length} empty="No action-sdk marketing contracts are installed.">
            <ul className="lc-list">
              {model.campaignActions.map((a) => (
                <QueueRow key={a.id} title={a.title} body={a.detail} meta={a.id} right={[a.risk, a.modes.join('/'), a.externalMutationBlocked ? 'blocked' : 'unblocked']} />
              ))}
            </ul>
          </Section>
          <Section title="Channel connection state" count={model.channelStates.length}>
            <div className="lc-tiles">
              {model.channelStates.map((c) => (
                <div key={c.channel} className={`lc-tile ${STATE_CLASS[c.state]}`}>
                  <strong>{c.channel}</strong>
                  <span className="muted">{c.detail}</span>
                  <span>{`${c.count} calendar rows`}</span>
                </div>
              ))}
            </div>
          </Section>
        </>
      )}
      <Section title="Graph marketing signals" count={model.graphSignals.length} empty="No marketing evidence has been remembered in the graph yet.">
        <ul className="lc-list">
          {model.graphSignals.map((n, i) => (
            <QueueRow key={nodeText(n.node_id) || i} title={nodeText(n.title)} body={nodeText(n.body) || nodeText(n.node_type)} meta="" right={[nodeText(n.node_type)]} />
          ))}
        </ul>
      </Section>

      <Section title="CSV import" count={2}>
        <div className="lc-editors">
          <LedgerEditor name="Contact ledger" state={contacts} errors={errorIssues(model.contacts).length} template={DEFAULT_MARKETING_CONTACT_LEDGER_CSV} />
          <LedgerEditor name="Content calendar" state={content} errors={errorIssues(model.content).length} template={DEFAULT_MARKETING_CONTENT_CALENDAR_CSV} />
        </div>
      </Section>
    </div>
  );
}

function ContactRows({ rows }: { rows: readonly Record<string, string>[] }) {
  return (
    <ul className="lc-list">
      {rows.map((r, i) => (
        <QueueRow
          key={`${r.id}-${i}`}
          title={r.name || r.segment || r.id!}
          body={r.relevance || r.next_action || 'No next action.'}
          meta={r.handle_or_email || r.source_url || 'source missing'}
          right={[r.channel || 'channel TBD', r.status!]}
        />
      ))}
    </ul>
  );
}

export default MarketingCommandCenter;
