// The owner manual's screen: a read-only x-ray of the program for its owner. It computes nothing
// from live data and writes nothing; the one command it calls opens a reference in the editor.
import { useEffect, useRef, useState } from 'react';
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
  type Status,
} from './manual';
import './owner.css';

export type InvokeFn = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface OwnerManualPanelContentProps {
  startupId: string;
  invoke?: InvokeFn;
}

type ConceptFilter = 'all' | Status | 'claim-risk';
type AreaTab = 'map' | 'learn' | 'risks';

const colorOf = (s: Status | 'claim-risk' | 'risk' | 'all') =>
  s === 'claim-risk' || s === 'risk' ? CLAIM_RISK_COLOR : s === 'all' ? '#58a6ff' : STATUS_META[s].color;

function Chip({ label, count, active, color, onClick }: { label: string; count?: number; active: boolean; color: string; onClick: () => void }) {
  return (
    <button type="button" className={`om-chip${active ? ' active' : ''}`} style={active ? { color, borderColor: color } : undefined} aria-pressed={active} onClick={onClick}>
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
      show('opened');
    } catch (e) {
      const reason = jumpFailureReason(e);
      show((await copyText(reference)) ? `open unavailable: ${reason}; copied` : `open unavailable: ${reason}; copy failed`);
    }
  };
  const copy = async () => show((await copyText(reference)) ? 'copied' : 'copy failed');
  return (
    <li className="om-ref">
      <code>{reference}</code>
      <button type="button" title="Open this source reference in Cursor; copies it if opening is unavailable." onClick={() => void open()}>
        Open
      </button>
      <button type="button" title="Copy this source reference" onClick={() => void copy()}>
        Copy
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
      <ul className={mono ? 'om-list mono' : 'om-list'}>
        {items.map((i) => (
          <li key={i}>{i}</li>
        ))}
      </ul>
    </div>
  );
}

const RefChips = ({ refs }: { refs: readonly string[] }) => (
  <div className="om-refchips">
    {refs.map((r, i) => (
      <span key={`${r}-${i}`} className="om-refchip">
        {r}
      </span>
    ))}
  </div>
);

function AreaCard({ area, startupId, invoke }: { area: ProductArea; startupId: string; invoke: InvokeFn }) {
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
      <span className="om-label">Product x-ray</span>
      <header className="om-area-head">
        <h4>{area.productArea}</h4>
        <Badge text={meta.label} color={meta.color} />
        <button type="button" onClick={() => void copy('checklist')}>
          {copied === 'checklist' ? 'Copied' : 'Copy checklist'}
        </button>
        <button type="button" onClick={() => void copy('learning')}>
          {copied === 'learning' ? 'Copied' : 'Copy learning note'}
        </button>
      </header>
      <p>{area.whatItDoes}</p>
      <p className="muted">{area.currentStatus}</p>
      <div className="om-tabs" role="tablist">
        {(
          [
            ['map', 'Code map'],
            ['learn', 'Learn'],
            ['risks', `Risks ${area.hostileRisks.length}/${HOSTILE_SCENARIOS.length}`],
          ] as const
        ).map(([key, label]) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} className={tab === key ? 'active' : undefined} onClick={() => setTab(key)}>
            {label}
          </button>
        ))}
      </div>
      {tab === 'map' && (
        <div className="om-grid">
          <RefList title="Related code files" refs={area.codeEntryPoints} startupId={startupId} invoke={invoke} />
          <RefList title="Related test files" refs={area.testFiles} startupId={startupId} invoke={invoke} />
          <RefList title="Related docs" refs={area.docRefs} startupId={startupId} invoke={invoke} />
          <TextList title="Verification commands" items={area.verificationCommands} mono />
          <TextList title="Manual owner test path" items={area.testSteps} />
          <TextList title="Remaining gaps" items={area.remainingGaps} />
        </div>
      )}
      {tab === 'learn' && (
        <div className="om-grid">
          <TextList title="Do I understand it?" items={area.learningChecklist} />
          <TextList title="Explain-back prompts" items={area.explainBackPrompts} />
          <TextList title="Claim blockers to say out loud" items={area.remainingGaps} />
        </div>
      )}
      {tab === 'risks' && (
        <div className="om-risks">
          {area.hostileRisks.map((r) => (
            <div key={r.scenarioId} className="om-risk" style={{ borderColor: RISK_COLORS[r.status] }}>
              <strong>{`${r.scenarioId}. ${scenarioLabel(HOSTILE_SCENARIOS, r.scenarioId)}`}</strong>
              <Badge text={r.status} color={RISK_COLORS[r.status]} />
              <p>{r.relevance}</p>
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
  const areaFilters: readonly [AreaFilter, string][] = [['all', 'All'], ...STATUSES.map((s) => [s, STATUS_META[s].label] as [AreaFilter, string]), ['risk', 'Risk']];

  return (
    <div className="owner-manual">
      <section className="om-card om-header">
        <span className="om-label">Private owner x-ray</span>
        <h3>Founder owner manual</h3>
        <p className="muted">What this program really does today, where the code and tests behind each area are, and what must not be claimed yet.</p>
        <div className="om-chips">
          <Chip label="All" count={CONCEPTS.length} active={conceptFilter === 'all'} color={colorOf('all')} onClick={() => setConceptFilter('all')} />
          {STATUSES.map((s) => (
            <Chip key={s} label={STATUS_META[s].label} count={counts[s]} active={conceptFilter === s} color={colorOf(s)} onClick={() => setConceptFilter(s)} />
          ))}
          <Chip label="Claim risks" count={claimRisks.length} active={conceptFilter === 'claim-risk'} color={CLAIM_RISK_COLOR} onClick={() => setConceptFilter('claim-risk')} />
        </div>
      </section>

      <div className="om-three">
        <section className="om-card" aria-label="Freshness">
          <span className="om-label">Freshness</span>
          <h4>{FRESHNESS.dataVersion}</h4>
          <p>{`Baseline: ${FRESHNESS.sourceBaseline}`}</p>
          <p>{`Last updated: ${FRESHNESS.lastUpdatedDate}`}</p>
          <p className="om-amber">{FRESHNESS.warning}</p>
        </section>
        <section className="om-card" aria-label="Status counts">
          <span className="om-label">Status counts</span>
          <div className="om-figures">
            {STATUSES.map((s) => (
              <div key={s} style={{ color: STATUS_META[s].color }}>
                <b>{counts[s]}</b>
                <span>{STATUS_META[s].label}</span>
              </div>
            ))}
          </div>
        </section>
        <section className="om-card" aria-label="Repo-derived signals">
          <span className="om-label">Repo-derived signals</span>
          <p>{signals.sourceLabel}</p>
          <p className="muted">{`Source: ${signals.activeBacklogRef}`}</p>
          <div className="om-figures">
            <div>
              <b>{signals.parseState}</b>
              <span>Parse</span>
            </div>
            <div>
              <b>{signals.nextWaveCandidates.length}</b>
              <span>Next wave</span>
            </div>
            <div>
              <b>{signals.resultDocCount}</b>
              <span>Result docs</span>
            </div>
          </div>
        </section>
      </div>

      <section className="om-card" aria-label="Current backlog grounding">
        <span className="om-label">Current backlog grounding</span>
        <h4>Next-wave candidates from active backlog</h4>
        {signals.nextWaveCandidates.length === 0 ? (
          <p className="om-amber">Backlog candidate parsing degraded; keep using the static matrix until the table parser is updated.</p>
        ) : (
          <div className="om-candidates">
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
            <h5>Latest verification summary in docs</h5>
            <ul className="om-list">
              {signals.latestVerificationSummary.slice(0, 5).map((l) => (
                <li key={l}>{l}</li>
              ))}
            </ul>
          </div>
        )}
        <RefChips refs={[signals.activeBacklogRef, ...FRESHNESS.refs]} />
      </section>

      <section className="om-card" aria-label="Product x-ray by area">
        <span className="om-label">Product x-ray by area</span>
        <h4>Owner navigation map</h4>
        <p className="muted">Each area with its code, tests, checks, the manual test path and the hostile scenarios it must withstand.</p>
        <div className="om-search">
          <input type="search" value={search} placeholder="Search product areas, code, tests, docs, gaps, risks..." aria-label="Search product areas" onChange={(e) => setSearch(e.target.value)} />
          <span className="muted">{`${matching.length}/${PRODUCT_AREAS.length} areas`}</span>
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
          <p className="om-amber">No product area matches this search/filter.</p>
        ) : (
          <div className="om-chips" aria-label="Matching areas">
            {matching.map((a) => (
              <Chip key={a.id} label={a.productArea} active={shown?.id === a.id} color={STATUS_META[a.status].color} onClick={() => setSelected(a.id)} />
            ))}
          </div>
        )}
      </section>

      {shown && <AreaCard key={shown.id} area={shown} startupId={startupId} invoke={invoke} />}

      <section className="om-card om-gate" aria-label="Scope Integrity / Decision Gate">
        <span className="om-label">Scope Integrity / Decision Gate</span>
        <h4>{SCOPE_INTEGRITY.status}</h4>
        <p>{SCOPE_INTEGRITY.guarantee}</p>
        <ol className="om-pipeline">
          {SCOPE_INTEGRITY.pipeline.map((step, i) => (
            <li key={step}>
              <b>{String(i + 1).padStart(2, '0')}</b> {step}
            </li>
          ))}
        </ol>
        <RefChips refs={SCOPE_INTEGRITY.refs} />
      </section>

      <section className="om-card" aria-label="What not to claim yet">
        <h4>What not to claim yet</h4>
        {CLAIM_BLOCKERS.map((b) => (
          <p key={b} className="om-blocker">
            {b}
          </p>
        ))}
      </section>

      <section className="om-card" aria-label="Concept status matrix">
        <h4>Concept status matrix</h4>
        <p className="muted">
          {`Showing ${concepts.length} of ${CONCEPTS.length} concepts.`}
          {conceptFilter === 'claim-risk' && ' Claim risks include not-started and dangerous-to-claim concepts.'}
        </p>
        <div className="om-concepts">
          {concepts.map((c) => (
            <article key={c.id} className="om-concept" data-concept-id={c.id}>
              <header>
                <b>{`#${String(c.id).padStart(2, '0')}`}</b>
                <strong>{c.concept}</strong>
                <Badge text={c.sourceStatus} color={STATUS_META[c.status].color} title={`D01 source status: ${c.sourceStatus}`} />
              </header>
              <p>{c.explanation}</p>
              <div className="om-columns">
                <div>
                  <h5>Mechanism</h5>
                  <p>{c.why}</p>
                </div>
                <div>
                  <h5>Visible today</h5>
                  <p>{c.sees}</p>
                </div>
                <div>
                  <h5>Gap</h5>
                  <p>{c.remains}</p>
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
