// The owner manual's screen: a read-only x-ray of the program for its owner. It computes nothing
// from live data and writes nothing; the one command it calls opens a reference in the editor.
// The screen's own texts follow the interface language; the manual's body is a document written
// in English and is marked as such.
import { useEffect, useRef, useState } from 'react';
import type { TextKey } from '../i18n/dictionary';
import { useText } from '../i18n/TextProvider';
import { fill } from '../missions/fill';
import { invoke as ipcInvoke } from '../ipc';
import { copyText } from '../terminal/clipboard';
import { jumpFailureReason } from '../text/sourceLocations';
import {
  CLAIM_BLOCKERS,
  CONCEPTS,
  DANGEROUS_TO_CLAIM,
  FRESHNESS,
  HOSTILE_SCENARIOS,
  PRODUCT_AREAS,
  REPOSITORY_SIGNALS,
  SCOPE_INTEGRITY,
} from './content';
import {
  CLAIM_RISK_COLOR,
  checklistText,
  isClaimRisk,
  learningNoteText,
  matchingAreas,
  parseReference,
  passesAreaFilter,
  RISK_COLORS,
  scenarioLabel,
  shownArea,
  STATUS_META,
  STATUSES,
  type AreaFilter,
  type ProductArea,
  type RiskStatus,
  type Status,
} from './manual';
import './owner.css';

export type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface OwnerManualPanelContentProps {
  startupId: string;
  invoke?: InvokeFn;
}

type ConceptFilter = 'all' | Status | 'claim-risk';

const STATUS_KEYS: Readonly<Record<Status, TextKey>> = {
  implemented: 'om.status.implemented',
  partial: 'om.status.partial',
  planned: 'om.status.planned',
  'not-started': 'om.status.notStarted',
};
const RISK_KEYS: Readonly<Record<RiskStatus, TextKey>> = {
  covered: 'om.risk.covered',
  partial: 'om.risk.partial',
  'remaining-gap': 'om.risk.remainingGap',
  'not-applicable': 'om.risk.notApplicable',
};
// a document's words, not the interface's
const DOC = { translate: 'no' } as const;
type AreaTab = 'map' | 'learn' | 'risks';

const colorOf = (s: Status | 'claim-risk' | 'risk' | 'all') =>
  s === 'claim-risk' || s === 'risk' ? CLAIM_RISK_COLOR : s === 'all' ? '#58a6ff' : STATUS_META[s].color;

function Chip({ label, count, active, color, onClick, doc }: { label: string; count?: number; active: boolean; color: string; onClick: () => void; doc?: boolean }) {
  return (
    <button
      type="button"
      className={`om-chip${active ? ' active' : ''}`}
      style={active ? { color, borderColor: color } : undefined}
      aria-pressed={active}
      onClick={onClick}
      {...(doc ? DOC : {})}
    >
      {label}
      {count !== undefined && <b>{count}</b>}
    </button>
  );
}

function Badge({ text, color, title }: { text: string; color: string; title?: string }) {
  return (
    <span className="om-badge" style={{ color, borderColor: color }} title={title}>
      {text}
    </span>
  );
}

// A reference with Open (falls back to copying it) and Copy; each message fades after 2.2 s.
function RefLine({ reference, startupId, invoke }: { reference: string; startupId: string; invoke: InvokeFn }) {
  const { t } = useText();
  const [note, setNote] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (timer.current) clearTimeout(timer.current); }, []);
  const show = (text: string) => {
    setNote(text);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setNote(null), 2200);
  };
  const open = async () => {
    try {
      const sid = startupId.trim();
      if (!sid) throw new Error('no project startup grant');
      const { path, line, column } = parseReference(reference);
      await invoke('open_source_location', { startupId: sid, path, line, column, editor: 'cursor' });
      show(t('om.opened'));
    } catch (e) {
      const reason = jumpFailureReason(e);
      show(`${t('om.openUnavailable')}${reason}${(await copyText(reference)) ? t('om.andCopied') : t('om.andCopyFailed')}`);
    }
  };
  const copy = async () => show((await copyText(reference)) ? t('om.refCopied') : t('om.copyFailed'));
  return (
    <li className="om-ref">
      <code translate="no">{reference}</code>
      <button type="button" title={t('om.openTitle')} onClick={() => void open()}>
        {t('om.open')}
      </button>
      <button type="button" title={t('om.copyTitle')} onClick={() => void copy()}>
        {t('om.copy')}
      </button>
      {note && (
        <span className="om-ref-note" role="status">
          {note}
        </span>
      )}
    </li>
  );
}

function RefList({ title, refs, startupId, invoke }: { title: string; refs: readonly string[]; startupId: string; invoke: InvokeFn }) {
  return (
    <div className="om-block">
      <h5>{title}</h5>
      <ul className="om-refs">
        {refs.map((r) => (
          <RefLine key={r} reference={r} startupId={startupId} invoke={invoke} />
        ))}
      </ul>
    </div>
  );
}

function TextList({ title, items, mono }: { title: string; items: readonly string[]; mono?: boolean }) {
  return (
    <div className="om-block">
      <h5>{title}</h5>
      <ul className={mono ? 'om-list mono' : 'om-list'} translate="no">
        {items.map((i) => (
          <li key={i}>{i}</li>
        ))}
      </ul>
    </div>
  );
}

const RefChips = ({ refs }: { refs: readonly string[] }) => (
  <div className="om-refchips" translate="no">
    {refs.map((r, i) => (
      <span key={`${r}-${i}`} className="om-refchip">
        {r}
      </span>
    ))}
  </div>
);

function AreaCard({ area, startupId, invoke }: { area: ProductArea; startupId: string; invoke: InvokeFn }) {
  const { t } = useText();
  const [tab, setTab] = useState<AreaTab>('map');
  const [copied, setCopied] = useState<'checklist' | 'learning' | null>(null);
  const copy = async (kind: 'checklist' | 'learning') => {
    const text = kind === 'checklist' ? checklistText(area, HOSTILE_SCENARIOS) : learningNoteText(area, HOSTILE_SCENARIOS);
    if (!(await copyText(text))) return; // a failed copy shows nothing
    setCopied(kind);
    setTimeout(() => setCopied((c) => (c === kind ? null : c)), 1600);
  };
  const meta = STATUS_META[area.status];
  return (
    <article className="om-card om-area" style={{ borderColor: meta.color }} aria-label={area.productArea}>
      <span className="om-label">{t('om.productXray')}</span>
      <header className="om-area-head">
        <h4 {...DOC}>{area.productArea}</h4>
        <Badge text={t(STATUS_KEYS[area.status])} color={meta.color} />
        <button type="button" onClick={() => void copy('checklist')}>
          {copied === 'checklist' ? t('om.copied') : t('om.copyChecklist')}
        </button>
        <button type="button" onClick={() => void copy('learning')}>
          {copied === 'learning' ? t('om.copied') : t('om.copyLearning')}
        </button>
      </header>
      <p {...DOC}>{area.whatItDoes}</p>
      <p className="muted" {...DOC}>
        {area.currentStatus}
      </p>
      <div className="om-tabs" role="tablist">
        {(
          [
            ['map', t('om.codeMap')],
            ['learn', t('om.learn')],
            ['risks', `${t('om.risks')} ${area.hostileRisks.length}/${HOSTILE_SCENARIOS.length}`],
          ] as const
        ).map(([key, label]) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} className={tab === key ? 'active' : undefined} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </div>
      {tab === 'map' && (
        <div className="om-grid">
          <RefList title={t('om.codeFiles')} refs={area.codeEntryPoints} startupId={startupId} invoke={invoke} />
          <RefList title={t('om.testFiles')} refs={area.testFiles} startupId={startupId} invoke={invoke} />
          <RefList title={t('om.docs')} refs={area.docRefs} startupId={startupId} invoke={invoke} />
          <TextList title={t('om.commands')} items={area.verificationCommands} mono />
          <TextList title={t('om.testPath')} items={area.testSteps} />
          <TextList title={t('om.gaps')} items={area.remainingGaps} />
        </div>
      )}
      {tab === 'learn' && (
        <div className="om-grid">
          <TextList title={t('om.understand')} items={area.learningChecklist} />
          <TextList title={t('om.explainBack')} items={area.explainBackPrompts} />
          <TextList title={t('om.blockersAloud')} items={area.remainingGaps} />
        </div>
      )}
      {tab === 'risks' && (
        <div className="om-risks">
          {area.hostileRisks.map((r) => (
            <div key={r.scenarioId} className="om-risk" style={{ borderColor: RISK_COLORS[r.status] }}>
              <strong {...DOC}>{`${r.scenarioId}. ${scenarioLabel(HOSTILE_SCENARIOS, r.scenarioId)}`}</strong>
              <Badge text={t(RISK_KEYS[r.status])} color={RISK_COLORS[r.status]} />
              <p {...DOC}>{r.relevance}</p>
              <ul className="om-refs">
                {r.refs.map((ref) => (
                  <RefLine key={ref} reference={ref} startupId={startupId} invoke={invoke} />
                ))}
              </ul>
            </div>
          ))}
        </div>
      )}
      <RefChips refs={[...area.groundedRefs, ...area.docRefs]} />
    </article>
  );
}

export default function OwnerManualPanelContent({ startupId, invoke = ipcInvoke as InvokeFn }: OwnerManualPanelContentProps) {
  const { t } = useText();
  const [conceptFilter, setConceptFilter] = useState<ConceptFilter>('all');
  const [search, setSearch] = useState('');
  const [areaFilter, setAreaFilter] = useState<AreaFilter>('all');
  const [selected, setSelected] = useState(PRODUCT_AREAS[0]!.id);

  const counts = FRESHNESS.statusCounts;
  const claimRisks = CONCEPTS.filter((c) => isClaimRisk(c, DANGEROUS_TO_CLAIM));
  const concepts =
    conceptFilter === 'all' ? CONCEPTS : conceptFilter === 'claim-risk' ? claimRisks : CONCEPTS.filter((c) => c.status === conceptFilter);
  const matching = matchingAreas(PRODUCT_AREAS, HOSTILE_SCENARIOS, areaFilter, search);
  const shown = shownArea(PRODUCT_AREAS, matching, selected);
  const signals = REPOSITORY_SIGNALS;
  const areaFilters: readonly [AreaFilter, string][] = [['all', t('om.all')], ...STATUSES.map((s) => [s, t(STATUS_KEYS[s])] as [AreaFilter, string]), ['risk', t('om.risk')]];

  return (
    <div className="owner-manual">
      <section className="om-card om-header">
        <span className="om-label">{t('om.privateXray')}</span>
        <h3>{t('om.title')}</h3>
        <p className="muted">{t('om.lead')}</p>
        <div className="om-chips">
          <Chip label={t('om.all')} count={CONCEPTS.length} active={conceptFilter === 'all'} color={colorOf('all')} onClick={() => setConceptFilter('all')} />
          {STATUSES.map((s) => (
            <Chip key={s} label={t(STATUS_KEYS[s])} count={counts[s]} active={conceptFilter === s} color={colorOf(s)} onClick={() => setConceptFilter(s)} />
          ))}
          <Chip label={t('om.claimRisks')} count={claimRisks.length} active={conceptFilter === 'claim-risk'} color={CLAIM_RISK_COLOR} onClick={() => setConceptFilter('claim-risk')} />
        </div>
      </section>

      <div className="om-three">
        <section className="om-card" aria-label={t('om.freshness')}>
          <span className="om-label">{t('om.freshness')}</span>
          <h4 {...DOC}>{FRESHNESS.dataVersion}</h4>
          <p>
            {t('om.baseline')}
            <span {...DOC}>{FRESHNESS.sourceBaseline}</span>
          </p>
          <p>
            {t('om.lastUpdated')}
            <span {...DOC}>{FRESHNESS.lastUpdatedDate}</span>
          </p>
          <p className="om-amber" {...DOC}>
            {FRESHNESS.warning}
          </p>
        </section>
        <section className="om-card" aria-label={t('om.statusCounts')}>
          <span className="om-label">{t('om.statusCounts')}</span>
          <div className="om-figures">
            {STATUSES.map((s) => (
              <div key={s} style={{ color: STATUS_META[s].color }}>
                <b>{counts[s]}</b>
                <span>{t(STATUS_KEYS[s])}</span>
              </div>
            ))}
          </div>
        </section>
        <section className="om-card" aria-label={t('om.repoSignals')}>
          <span className="om-label">{t('om.repoSignals')}</span>
          <p>{t('om.signalSource')}</p>
          <p className="muted">
            {t('om.source')}
            <span {...DOC}>{signals.activeBacklogRef}</span>
          </p>
          <div className="om-figures">
            <div>
              <b>{t(signals.parseState === 'parsed' ? 'om.parsed' : 'om.degraded')}</b>
              <span>{t('om.parse')}</span>
            </div>
            <div>
              <b>{signals.nextWaveCandidates.length}</b>
              <span>{t('om.nextWave')}</span>
            </div>
            <div>
              <b>{signals.resultDocCount}</b>
              <span>{t('om.resultDocs')}</span>
            </div>
          </div>
        </section>
      </div>

      <section className="om-card" aria-label={t('om.backlogGrounding')}>
        <span className="om-label">{t('om.backlogGrounding')}</span>
        <h4>{t('om.candidates')}</h4>
        {signals.nextWaveCandidates.length === 0 ? (
          <p className="om-amber">{t('om.parseDegraded')}</p>
        ) : (
          <div className="om-candidates" translate="no">
            {signals.nextWaveCandidates.map((c) => (
              <div key={`${c.order}-${c.id}`} className="om-candidate">
                <b style={{ color: c.phase === 'A' ? '#7dd3fc' : '#e3b341' }}>{c.order}</b>
                <span>{c.id}</span>
                <strong>{c.title}</strong>
                <code>{c.promptPath}</code>
              </div>
            ))}
          </div>
        )}
        {signals.latestVerificationSummary.length > 0 && (
          <div className="om-block">
            <h5>{t('om.latestSummary')}</h5>
            <ul className="om-list" translate="no">
              {signals.latestVerificationSummary.slice(0, 5).map((l) => (
                <li key={l}>{l}</li>
              ))}
            </ul>
          </div>
        )}
        <RefChips refs={[signals.activeBacklogRef, ...FRESHNESS.refs]} />
      </section>

      <section className="om-card" aria-label={t('om.xrayByArea')}>
        <span className="om-label">{t('om.xrayByArea')}</span>
        <h4>{t('om.navMap')}</h4>
        <p className="muted">{t('om.navLead')}</p>
        <div className="om-search">
          <input type="search" value={search} placeholder={t('om.searchPlaceholder')} aria-label={t('om.searchLabel')} onChange={(e) => setSearch(e.target.value)} />
          <span className="muted">{`${matching.length}/${PRODUCT_AREAS.length} ${t('om.areas')}`}</span>
        </div>
        <div className="om-chips">
          {areaFilters.map(([key, label]) => (
            <Chip
              key={key}
              label={label}
              count={PRODUCT_AREAS.filter((a) => passesAreaFilter(a, key)).length}
              active={areaFilter === key}
              color={colorOf(key)}
              onClick={() => setAreaFilter(key)}
            />
          ))}
        </div>
        {matching.length === 0 ? (
          <p className="om-amber">{t('om.noMatch')}</p>
        ) : (
          <div className="om-chips" aria-label={t('om.matching')}>
            {matching.map((a) => (
              <Chip key={a.id} doc label={a.productArea} active={shown?.id === a.id} color={STATUS_META[a.status].color} onClick={() => setSelected(a.id)} />
            ))}
          </div>
        )}
      </section>

      {shown && <AreaCard key={shown.id} area={shown} startupId={startupId} invoke={invoke} />}

      <section className="om-card om-gate" aria-label={t('om.scopeGate')}>
        <span className="om-label">{t('om.scopeGate')}</span>
        <h4 {...DOC}>{SCOPE_INTEGRITY.status}</h4>
        <p {...DOC}>{SCOPE_INTEGRITY.guarantee}</p>
        <ol className="om-pipeline" translate="no">
          {SCOPE_INTEGRITY.pipeline.map((step, i) => (
            <li key={step}>
              <b>{String(i + 1).padStart(2, '0')}</b> {step}
            </li>
          ))}
        </ol>
        <RefChips refs={SCOPE_INTEGRITY.refs} />
      </section>

      <section className="om-card" aria-label={t('om.notClaim')}>
        <h4>{t('om.notClaim')}</h4>
        {CLAIM_BLOCKERS.map((b) => (
          <p key={b} className="om-blocker" translate="no">
            {b}
          </p>
        ))}
      </section>

      <section className="om-card" aria-label={t('om.matrix')}>
        <h4>{t('om.matrix')}</h4>
        <p className="muted">
          {fill(t('om.showing'), { shown: concepts.length, total: CONCEPTS.length })}
          {conceptFilter === 'claim-risk' && t('om.claimRisksNote')}
        </p>
        <div className="om-concepts">
          {concepts.map((c) => (
            <article key={c.id} className="om-concept" data-concept-id={c.id}>
              <header>
                <b>{`#${String(c.id).padStart(2, '0')}`}</b>
                <strong {...DOC}>{c.concept}</strong>
                <span {...DOC}>
                  <Badge text={c.sourceStatus} color={STATUS_META[c.status].color} title={`${t('om.sourceStatus')}${c.sourceStatus}`} />
                </span>
              </header>
              <p {...DOC}>{c.explanation}</p>
              <div className="om-columns">
                <div>
                  <h5>{t('om.mechanism')}</h5>
                  <p {...DOC}>{c.why}</p>
                </div>
                <div>
                  <h5>{t('om.visible')}</h5>
                  <p {...DOC}>{c.sees}</p>
                </div>
                <div>
                  <h5>{t('om.gap')}</h5>
                  <p {...DOC}>{c.remains}</p>
                </div>
              </div>
              <RefChips refs={c.refs} />
            </article>
          ))}
        </div>
      </section>
    </div>
  );
}
