// The Work Console: the startup's one-page answer to what needs the founder, what waits, what
// failed and what proves it. It renders the derived model only and never calls the back end.
// Its own texts and the model's fixed ones come from the dictionary; record titles, bodies and
// evidence are data and are shown as they are.
import { useState } from 'react';
import type { TextKey } from '../i18n/dictionary';
import { useText } from '../i18n/TextProvider';
import { paneOfCard, type WorkConsoleCard, type WorkConsoleModel } from './workConsole';
import './console.css';

type T = (key: TextKey) => string;

// The model's fixed English texts and their keys; any other text is a record's own.
const MODEL_TEXTS: Readonly<Record<string, TextKey>> = {
  'Open WorkItem': 'wc.act.openWorkItem',
  'Review and approve': 'wc.act.reviewApprove',
  'Review receipt': 'wc.act.reviewReceipt',
  'Check risk': 'wc.act.checkRisk',
  'Review approval': 'wc.act.reviewApproval',
  'Inspect evidence': 'wc.act.inspectEvidence',
  'Review output': 'wc.act.reviewOutput',
  'Open receipt': 'wc.act.openReceipt',
  'Open evidence': 'wc.act.openEvidence',
  'Open follow-up': 'wc.act.openFollowUp',
  'Open pane': 'wc.act.openPane',
  'Wait or inspect': 'wc.act.waitOrInspect',
  'Open WorkItems': 'wc.act.openWorkItems',
  Review: 'wc.act.review',
  'Review timeline': 'wc.act.reviewTimeline',
  'High-risk WorkItem should not move without review.': 'wc.highRisk',
  '(untitled)': 'wc.untitled',
  'Agent is waiting for input.': 'wc.agentWaiting',
  'Answer or approve what is waiting': 'wc.next.needs',
  'Inspect the blocked or failed work': 'wc.next.failed',
  'Review the latest agent output': 'wc.next.review',
  'Let the agent finish or inspect progress': 'wc.next.waiting',
  'Create the first WorkItem': 'wc.next.empty',
  'No WorkItems are recorded for this workspace yet.': 'wc.next.emptyDetail',
  'Review recent work history': 'wc.next.history',
  'No approvals or failures are currently waiting.': 'wc.next.historyDetail',
};

const modelText = (text: string, t: T) => {
  const key = MODEL_TEXTS[text];
  return key ? t(key) : text;
};

// A card's title and detail in the interface's language: a pane card's are built from the pane,
// a bodiless node's detail from its type and provenance; a record's own text stays.
function cardTexts(card: WorkConsoleCard, t: T): { title: string; detail: string; own: boolean } {
  if (card.pane) {
    const needs = card.lane === 'needs_user';
    const title = needs
      ? `${t('wc.paneNeedsPrefix')}${card.pane.tail}${t('wc.paneNeedsSuffix')}`
      : `${t('wc.paneWorkingPrefix')}${card.pane.tail}${t('wc.paneWorkingSuffix')}`;
    const detail = needs && card.pane.tool ? `${t('wc.waitingAround')}${card.pane.tool}` : modelText(card.detail, t);
    return { title, detail, own: false };
  }
  const detail = card.from ? `${card.from.type}${t('wc.from')}${card.from.provenance}` : modelText(card.detail, t);
  return { title: modelText(card.title, t), detail, own: true };
}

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
  const { t } = useText();
  const { title, detail, own } = cardTexts(card, t);
  // a record's own title and body are its words, not the interface's
  const data = own ? { translate: 'no' as const } : {};
  return (
    <li className="wc-card" title={detail}>
      <div className="wc-card-main">
        <strong {...(title === card.title ? data : {})}>{title}</strong>
        {card.from ? (
          // the node's type and provenance are its own words; only the joint is the interface's
          <span className="wc-detail">
            <span translate="no">{card.from.type}</span>
            {t('wc.from')}
            <span translate="no">{card.from.provenance}</span>
          </span>
        ) : (
          <span className="wc-detail" {...(detail === card.detail ? data : {})}>
            {detail}
          </span>
        )}
        {card.evidence.length > 0 && (
          <span className="wc-evidence" translate="no">
            {card.evidence.slice(0, 2).join(' · ')}
          </span>
        )}
      </div>
      <div className="wc-card-side">
        <span className="wc-source" translate="no">
          {card.source}
        </span>
        <span className="wc-action">{modelText(card.actionLabel, t)}</span>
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
  const { t } = useText();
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
      () => setCopied(t('wc.copied')),
      (e: unknown) => setCopied(`⚠ ${e instanceof Error ? e.message : String(e)}`),
    );
  };
  const next = m.next_best_action;
  // the next action's detail is its lane's first card's title: a pane card's is the interface's
  const lead = next.lane === 'empty' || next.lane === 'approved_recently' ? undefined : m[next.lane][0];
  const leadTexts = lead && lead.title === next.detail ? cardTexts(lead, t) : null;
  const nextDetail = leadTexts ? leadTexts.title : modelText(next.detail, t);
  const nextDetailOwn = leadTexts ? leadTexts.own : !MODEL_TEXTS[next.detail];
  return (
    <div className="work-console">
      <header className="wc-head">
        <span className="wc-label">{t('wc.label')}</span>
        <h3 translate="no">{p.startupName}</h3>
        <span className="wc-summary">{`${t('wc.summaryWorkItems')} ${m.summary.workItems} · ${t('wc.summaryOpen')} ${m.summary.openWorkItems} · ${t('wc.summaryEvidence')} ${m.summary.evidenceRecords}`}</span>
      </header>
      {p.loading && <p className="muted">{t('wc.loading')}</p>}
      {p.error !== null && <p className="error-text">{`${t('wc.loadFailed')}${p.error}`}</p>}
      {!p.loading && p.error === null && m.empty && <p className="muted">{t('wc.empty')}</p>}

      <section className="wc-section wide" aria-label={t('wc.workAreas')}>
        <h4 title={t('wc.workAreasHint')}>
          {t('wc.workAreas')} <span className="wc-count">{m.summary.workItems + m.summary.evidenceRecords}</span>
        </h4>
        <div className="wc-tiles">
          {tile(t('wc.marketing'), t('wc.marketingSub'), t('wc.marketingHint'), p.onOpenMarketing)}
          {tile(t('wc.customers'), t('wc.customersSub'), t('wc.customersHint'), p.onOpenCustomers)}
          {tile(t('wc.factory'), t('wc.factorySub'), t('wc.factoryHint'), p.onOpenFactory, p.onPrefetchFactory)}
          {tile(t('wc.workItems'), `${m.summary.openWorkItems} ${t('wc.workItemsOpen')} · ${m.summary.evidenceRecords} ${t('wc.workItemsEvidence')}`, t('wc.workItemsHint'), p.onOpenWorkItems)}
        </div>
        <details className="wc-advanced">
          <summary>{t('wc.advanced')}</summary>
          <button type="button" title={t('wc.missionHint')} disabled={!p.onOpenMission} onClick={p.onOpenMission}>
            Davedaz Udedizo
          </button>
          <button type="button" title={t('wc.copyDetailsHint')} onClick={copyDetails}>
            {t('wc.copyDetails')}
          </button>
          {copied && <span className={copied.startsWith('⚠') ? 'error-text' : 'muted'}>{copied}</span>}
        </details>
      </section>

      <section className="wc-section wide wc-next" aria-label={t('wc.next')}>
        <h4 title={t('wc.nextHint')}>{t('wc.next')}</h4>
        <strong>{modelText(next.label, t)}</strong>
        <p {...(nextDetailOwn ? { translate: 'no' as const } : {})}>{nextDetail}</p>
        <div className="dialog-actions start">
          <button type="button" disabled={!p.onOpenWorkItems} onClick={p.onOpenWorkItems}>
            {modelText(next.cta, t)}
          </button>
          {waitingPane !== null && (
            <button type="button" title={t('wc.openWaitingPaneHint')} disabled={!p.onOpenPane} onClick={() => p.onOpenPane?.(waitingPane)}>
              {t('wc.openWaitingPane')}
            </button>
          )}
        </div>
      </section>

      <div className="wc-grid">
        <Section title={t('wc.needsMe')} hint={t('wc.needsMeHint')} cards={m.needs_user} empty={t('wc.needsMeEmpty')} />
        <Section title={t('wc.approvals')} hint={t('wc.approvalsHint')} cards={m.approval_queue} empty={t('wc.approvalsEmpty')} />
        <Section title={t('wc.outputs')} hint={t('wc.outputsHint')} cards={m.recent_agent_outputs} empty={t('wc.outputsEmpty')} />
        <Section title={t('wc.blocked')} hint={t('wc.blockedHint')} cards={m.failed_or_blocked} empty={t('wc.blockedEmpty')} />
      </div>

      <section className="wc-section wide" aria-label={t('wc.evidence')}>
        <h4 title={t('wc.evidenceHint')}>
          {t('wc.evidence')}{' '}
          <span className="wc-count">{m.execution_receipts.length + m.verification_receipts.length + m.learning_followups.length}</span>
        </h4>
        <div className="wc-grid">
          <Section title={t('wc.execution')} hint="" cards={m.execution_receipts} empty={t('wc.executionEmpty')} />
          <Section title={t('wc.verification')} hint="" cards={m.verification_receipts} empty={t('wc.verificationEmpty')} />
          <Section title={t('wc.followups')} hint="" cards={m.learning_followups} empty={t('wc.followupsEmpty')} />
        </div>
      </section>
    </div>
  );
}
