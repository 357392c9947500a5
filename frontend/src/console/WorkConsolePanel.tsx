// The Work Console: the startup's one-page answer to what needs the founder, what waits, what
// failed and what proves it. It renders the derived model only and never calls the back end.
// Its texts are fixed English, whatever the interface language.
import { useState } from 'react';
import { paneOfCard, type WorkConsoleCard, type WorkConsoleModel } from './workConsole';
import './console.css';

export interface WorkConsoleActions {
  onOpenWorkItems?: () => void;
  onOpenMarketing?: () => void;
  onOpenCustomers?: () => void;
  onOpenMission?: () => void;
  onOpenFactory?: () => void;
  onPrefetchFactory?: () => void;
  onOpenPane?: (paneId: string) => void;
}

export interface WorkConsolePanelProps extends WorkConsoleActions {
  startupName: string;
  model: WorkConsoleModel;
  loading: boolean;
  error: string | null;
  copy?: (text: string) => Promise<void>;
}

function Card({ card }: { card: WorkConsoleCard }) {
  return (
    <li className="wc-card" title={card.detail}>
      <div className="wc-card-main">
        <strong>{card.title}</strong>
        <span className="wc-detail">{card.detail}</span>
        {card.evidence.length > 0 && <span className="wc-evidence">{card.evidence.slice(0, 2).join(' · ')}</span>}
      </div>
      <div className="wc-card-side">
        <span className="wc-source">{card.source}</span>
        <span className="wc-action">{card.actionLabel}</span>
      </div>
    </li>
  );
}

function Section({ title, hint, cards, empty }: { title: string; hint: string; cards: WorkConsoleCard[]; empty: string }) {
  return (
    <section className="wc-section" aria-label={title}>
      <h4 title={hint}>
        {title} <span className="wc-count">{cards.length}</span>
      </h4>
      {cards.length === 0 ? <p className="muted">{empty}</p> : <ul className="wc-cards">{cards.map((c) => <Card key={`${c.kind}:${c.id}`} card={c} />)}</ul>}
    </section>
  );
}

const defaultCopy = (text: string) => navigator.clipboard.writeText(text);

export default function WorkConsolePanel(p: WorkConsolePanelProps) {
  const m = p.model;
  const [copied, setCopied] = useState<string | null>(null);
  const waitingPane = m.needs_user.map(paneOfCard).find((x) => x !== null) ?? null;
  const tile = (label: string, sub: string, hint: string, on?: () => void, warm?: () => void) => (
    <button type="button" className="wc-tile" title={hint} disabled={!on} onClick={on} onPointerEnter={warm} onFocus={warm}>
      <strong>{label}</strong>
      <span>{sub}</span>
    </button>
  );
  const copyDetails = () => {
    void (p.copy ?? defaultCopy)(m.copyable_details).then(
      () => setCopied('Copied.'),
      (e: unknown) => setCopied(`⚠ ${e instanceof Error ? e.message : String(e)}`),
    );
  };
  return (
    <div className="work-console">
      <header className="wc-head">
        <span className="wc-label">WORK CONSOLE</span>
        <h3>{p.startupName}</h3>
        <span className="wc-summary">{`WorkItems ${m.summary.workItems} · open ${m.summary.openWorkItems} · evidence ${m.summary.evidenceRecords}`}</span>
      </header>
      {p.loading && <p className="muted">Loading work state...</p>}
      {p.error !== null && <p className="error-text">{`Work state could not load: ${p.error}`}</p>}
      {!p.loading && p.error === null && m.empty && <p className="muted">No WorkItems, agent waits, or evidence records are visible yet.</p>}

      <section className="wc-section wide" aria-label="Work areas">
        <h4 title="Start from the job, not from internal agent state.">
          Work areas <span className="wc-count">{m.summary.workItems + m.summary.evidenceRecords}</span>
        </h4>
        <div className="wc-tiles">
          {tile('Marketing', 'posts · leads · campaigns', 'Plan posts, leads, campaigns, publish approvals, and marketing follow-ups.', p.onOpenMarketing)}
          {tile('Customers', 'support · sales · follow-ups', 'Handle support, sales replies, customer health, billing requests, and follow-ups.', p.onOpenCustomers)}
          {tile('Screen Factory', 'make a task-specific UI', 'Create or refine a workflow screen for this workspace.', p.onOpenFactory, p.onPrefetchFactory)}
          {tile('WorkItems', `${m.summary.openWorkItems} open · ${m.summary.evidenceRecords} evidence`, 'Open the detailed WorkItem queue, approvals, receipts, and evidence.', p.onOpenWorkItems)}
        </div>
        <details className="wc-advanced">
          <summary>Advanced operations</summary>
          <button type="button" title="Open Davedaz Udedizo for large parallel development, result docs, and merge gates." disabled={!p.onOpenMission} onClick={p.onOpenMission}>
            Davedaz Udedizo
          </button>
          <button type="button" title="Copy current Work Console evidence details." onClick={copyDetails}>
            Copy details
          </button>
          {copied && <span className={copied.startsWith('⚠') ? 'error-text' : 'muted'}>{copied}</span>}
        </details>
      </section>

      <section className="wc-section wide wc-next" aria-label="Next best action">
        <h4 title="The highest-priority state derived from open work.">Next best action</h4>
        <strong>{m.next_best_action.label}</strong>
        <p>{m.next_best_action.detail}</p>
        <div className="dialog-actions start">
          <button type="button" disabled={!p.onOpenWorkItems} onClick={p.onOpenWorkItems}>
            {m.next_best_action.cta}
          </button>
          {waitingPane !== null && (
            <button type="button" title="Open the waiting agent pane." disabled={!p.onOpenPane} onClick={() => p.onOpenPane?.(waitingPane)}>
              Open waiting pane
            </button>
          )}
        </div>
      </section>

      <div className="wc-grid">
        <Section title="What needs me" hint="Human approvals, agent questions, and high-risk work." cards={m.needs_user} empty="Nothing is waiting on you." />
        <Section title="Approval queue" hint="Drafts, agent results, and receipts ready for review." cards={m.approval_queue} empty="No approvals are queued." />
        <Section title="Recent agent outputs" hint="Agent outputs that should be reviewed before applying." cards={m.recent_agent_outputs} empty="No agent outputs are ready." />
        <Section title="Blocked or failed" hint="Work that failed, blocked, or reported a non-zero exit." cards={m.failed_or_blocked} empty="No blocked or failed work." />
      </div>

      <section className="wc-section wide" aria-label="Evidence links and signals">
        <h4 title="Receipts and follow-ups without Davedaz Udedizo terms.">
          Evidence links and signals{' '}
          <span className="wc-count">{m.execution_receipts.length + m.verification_receipts.length + m.learning_followups.length}</span>
        </h4>
        <div className="wc-grid">
          <Section title="Execution receipts" hint="" cards={m.execution_receipts} empty="No execution receipts." />
          <Section title="Verification receipts" hint="" cards={m.verification_receipts} empty="No verification receipts." />
          <Section title="Learning and follow-ups" hint="" cards={m.learning_followups} empty="No follow-ups recorded." />
        </div>
      </section>
    </div>
  );
}
