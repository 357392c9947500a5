// One area's workspace inside the startup view: live cards over the startup's graph nodes, the
// chat with the area's agent, the founder's own widgets and full-screen units placed here, the
// area's essentials with their playbooks, and the area's recent records. A unit opened full
// screen, or a checklist item, takes the place of the page until "←".
import { lazy, Suspense, useEffect, useMemo, useState, type ReactNode } from 'react';
import { fillText } from '../i18n/areas';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc';
import type { SessionStatusStore } from '../sessions/sessionStatus';
import { isPlainEnter } from '../shell/ui';
import type { WorkflowTemplate } from '../actions/workflows';
import { filterFounderOpsTemplates, founderOpsTemplatesForZone, installFounderOpsScreen } from '../factory/install';
import { isEnabled } from '../state/featureFlags';
import { readWidgetTheme, widgetThemeClass } from '../state/theme';
import { dispatchToZoneDetailed, type InvokeFn } from '../terminal/send';
import { findWidgetDefinition, listWidgetDefinitions } from '../widgets/registry';
import type { WidgetContext, WidgetDefinition } from '../widgets/types';
import { clusterByKey, clusterLabel } from './areas';
import { checklistFor, checklistItem, playbookFor, rolePreamble } from './essentials';
import { ZoneChat } from './ZoneChat';
import {
  addCustomCard,
  ageText,
  areaRecords,
  cardCount,
  cardList,
  DEFAULT_AREA_CARDS,
  frictionOf,
  newestIdentity,
  provenanceColor,
  readCustomCards,
  removeCustomCard,
  type AreaCardSpec,
  type GraphNode,
} from './zoneCards';
import { addZoneWidget, checkedChecklistItems, installZoneScreen, listZoneScreens, listZoneWidgets, removeZoneScreen, removeZoneWidget, scopeIdOf, stampedStore, toggleChecklistItem, type ZoneInstance } from './zoneStore';
import '../widgets/widgets.css';
import './zone.css';

const SecretGuardCard = lazy(() => import('../workbench/SecretGuardCard').then((m) => ({ default: m.SecretGuardCard })));

export interface ZonePageProps {
  startupId: string;
  clusterKey: string;
  nodes: readonly GraphNode[];
  now: number;
  onBack?: () => void;
  initialOpenScreen?: { type: string; scopeId: string } | null;
  onInitialOpenScreenConsumed?: () => void;
  // seams: the shared ones otherwise
  invoke?: InvokeFn;
  listen?: typeof ipcListen;
  status?: SessionStatusStore;
  // the startup's granted folder when the caller holds its record
  grant?: string | null;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

type Translate = (key: string) => string;
const unitLabel = (d: WidgetDefinition, t: Translate) => (d.labelKey ? t(d.labelKey) : d.label);
const unitPurpose = (d: WidgetDefinition, t: Translate) => (d.purposeKey ? t(d.purposeKey) : d.purpose);

// One workflow template as a picker entry: "◆" for high risk, else "◇".
function TemplateEntry({ tpl, onPick }: { tpl: WorkflowTemplate; onPick: () => void }) {
  return (
    <button type="button" data-template-id={tpl.id} onClick={onPick}>
      <span>{tpl.risk === 'high' ? '◆' : '◇'}</span> <strong>{tpl.title}</strong>{' '}
      <span className="muted">{[tpl.domain, tpl.sourceKinds.join(' · ')].join(' · ')}</span>
    </button>
  );
}

const templateMatches = (tpl: WorkflowTemplate, query: string) =>
  !query || [tpl.id, tpl.title, tpl.domain, tpl.description, ...tpl.keywords, ...tpl.sourceKinds].some((s) => s.toLowerCase().includes(query));

// "+ Widget" / "+ Screen": a popover with a search over the registry's units; "+ Screen" also
// lists the area's workflow templates first.
function UnitPicker({ label, units, onPick, templates, onPickTemplate }: { label: string; units: WidgetDefinition[]; onPick: (d: WidgetDefinition) => void; templates?: readonly WorkflowTemplate[]; onPickTemplate?: (tpl: WorkflowTemplate) => void }) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState('');
  const query = q.trim().toLowerCase();
  const hits = units.filter((d) => !query || [d.type, unitLabel(d, t), unitPurpose(d, t)].some((s) => s.toLowerCase().includes(query)));
  const tplHits = (templates ?? []).filter((tpl) => templateMatches(tpl, query));
  const extra =
    tplHits.length > 0 && onPickTemplate ? (
      <div className="zp-tpl-group" role="group" aria-label={t('fo.workflowScreens')}>
        <h5>{t('fo.workflowScreens')}</h5>
        <ul>
          {tplHits.map((tpl) => (
            <li key={tpl.id}>
              <TemplateEntry
                tpl={tpl}
                onPick={() => {
                  onPickTemplate(tpl);
                  setOpen(false);
                  setQ('');
                }}
              />
            </li>
          ))}
        </ul>
      </div>
    ) : null;
  return (
    <span className="zp-picker">
      <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        + {label}
      </button>
      {open && (
        <div className="zp-popover" role="dialog" aria-label={`+ ${label}`}>
          <input autoFocus value={q} placeholder={fillText(t('zone.search'), { label })} onChange={(e) => setQ(e.target.value)} onKeyDown={(e) => e.key === 'Escape' && setOpen(false)} />
          {extra}
          {hits.length === 0 && tplHits.length === 0 ? (
            <p className="muted">{t('zone.notInCatalog')}</p>
          ) : hits.length === 0 ? null : (
            <ul>
              {hits.map((d) => (
                <li key={d.type}>
                  <button
                    type="button"
                    onClick={() => {
                      onPick(d);
                      setOpen(false);
                      setQ('');
                    }}
                  >
                    <span>{d.emoji}</span> <strong>{unitLabel(d, t)}</strong> <span className="muted">{unitPurpose(d, t)}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </span>
  );
}

// "Founder Ops": the area's workflow templates, installed as a full screen and opened at once.
function FounderOpsPicker({ templates, onPick }: { templates: readonly WorkflowTemplate[]; onPick: (tpl: WorkflowTemplate) => void }) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState('');
  const hits = filterFounderOpsTemplates(templates, q);
  return (
    <span className="zp-picker">
      <button type="button" aria-expanded={open} title={t('fo.pickerTitle')} onClick={() => setOpen((o) => !o)}>
        {t('fo.picker')}
      </button>
      {open && (
        <div className="zp-popover" role="dialog" aria-label={t('fo.picker')}>
          <input autoFocus value={q} placeholder={t('fo.search')} onChange={(e) => setQ(e.target.value)} onKeyDown={(e) => e.key === 'Escape' && setOpen(false)} />
          {hits.length === 0 ? (
            <p className="muted">{t('fo.none')}</p>
          ) : (
            <ul>
              {hits.map((tpl) => (
                <li key={tpl.id}>
                  <TemplateEntry
                    tpl={tpl}
                    onPick={() => {
                      onPick(tpl);
                      setOpen(false);
                      setQ('');
                    }}
                  />
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </span>
  );
}

// The strip's "Founder Ops" card, shown only while its demonstration flag is on.
function FounderOpsCard({ templates, onPick }: { templates: readonly WorkflowTemplate[]; onPick: (tpl: WorkflowTemplate) => void }) {
  const { t } = useText();
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState('');
  if (!open)
    return (
      <div className="zp-card" role="group" aria-label={t('fo.picker')}>
        <header>
          <span>{t('fo.picker')}</span>
        </header>
        <span className="muted">{templates.slice(0, 3).map((tpl) => tpl.title).join(' · ')}</span>
        <button type="button" className="zp-connect" title={t('fo.cardOpenTitle')} onClick={() => setOpen(true)}>
          {t('fo.cardOpen')}
        </button>
      </div>
    );
  const hits = filterFounderOpsTemplates(templates, q).slice(0, 7);
  return (
    <div className="zp-card" role="group" aria-label={t('fo.picker')}>
      <input autoFocus value={q} placeholder={t('fo.cardSearch')} onChange={(e) => setQ(e.target.value)} onKeyDown={(e) => e.key === 'Escape' && setOpen(false)} />
      {hits.length === 0 ? (
        <span className="muted">{t('fo.cardNone')}</span>
      ) : (
        <div className="zp-kinds">
          {hits.map((tpl) => (
            <button key={tpl.id} type="button" onClick={() => onPick(tpl)}>
              {tpl.risk === 'high' ? '◆' : '◇'} {tpl.title}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function AreaCard({ spec, nodes, now, friction, onConnect, onRemove }: { spec: AreaCardSpec; nodes: readonly GraphNode[]; now: number; friction: number | null; onConnect: (itemId: string) => void; onRemove?: () => void }) {
  const { t } = useText();
  const title = spec.titleKey ? t(spec.titleKey) : spec.title;
  let body: ReactNode = null;
  if (spec.kind === 'count') body = <b className="zp-card-num">{cardCount(nodes, spec, now)}</b>;
  else if (spec.kind === 'list') {
    const rows = cardList(nodes, spec);
    body =
      rows.length === 0 ? (
        <span className="muted">{t('zone.noRecords')}</span>
      ) : (
        <ul className="zp-card-list">
          {rows.map((n, i) => (
            <li key={str(n.node_id) || i}>
              <span className="muted">{ageText(n, now)}</span> {str(n.title)}
            </li>
          ))}
        </ul>
      );
  } else if (spec.kind === 'friction') {
    body = (
      <b className="zp-card-num">
        {friction === null ? '—' : friction}
        <span className="muted">{t('zone.perWeek')}</span>
      </b>
    );
  } else if (spec.kind === 'identity') {
    const id = newestIdentity(nodes);
    body = <span>{id ? str(id.title) : t('zone.identityEmpty')}</span>;
  } else if (spec.kind === 'connect') {
    body = (
      <button type="button" className="zp-connect" onClick={() => spec.itemId && onConnect(spec.itemId)}>
        <span className="muted">{spec.noteKey ? t(spec.noteKey) : (spec.note ?? '')}</span> {t('zone.connect')}
      </button>
    );
  }
  return (
    <div className="zp-card" role="group" aria-label={title}>
      <header>
        <span>{title}</span>
        {onRemove && (
          <button type="button" className="zp-x" title={t('zone.removeWidget')} aria-label={t('zone.removeWidget')} onClick={onRemove}>
            ✕
          </button>
        )}
      </header>
      {body}
    </div>
  );
}

export function ZonePage(props: ZonePageProps) {
  const { t } = useText();
  const { startupId: sid, clusterKey: zone, nodes, now } = props;
  const area = clusterByKey(zone);
  const invoke = props.invoke ?? (ipcInvoke as InvokeFn);
  const listen = props.listen ?? ipcListen;
  const store = useMemo(() => stampedStore(), []);
  const theme = widgetThemeClass(readWidgetTheme());
  const deps = useMemo(() => ({ invoke, listen, grant: props.grant }), [invoke, listen, props.grant]);

  const [openScreen, setOpenScreen] = useState<{ type: string; scopeId: string } | null>(null);
  const [openItem, setOpenItem] = useState<string | null>(null);
  const [checked, setChecked] = useState(() => checkedChecklistItems(sid));
  const [custom, setCustom] = useState(() => readCustomCards(sid, zone));
  const [widgets, setWidgets] = useState<ZoneInstance[]>(() => listZoneWidgets(sid, zone, store));
  const [screens, setScreens] = useState<ZoneInstance[]>(() => listZoneScreens(sid, zone, store));
  const [cardForm, setCardForm] = useState<{ name: string; kind: 'list' | 'count' } | null>(null);
  const [friction, setFriction] = useState<number | null>(null);
  const [note, setNote] = useState<string | null>(null);

  useEffect(() => {
    setChecked(checkedChecklistItems(sid));
    setCustom(readCustomCards(sid, zone));
    setWidgets(listZoneWidgets(sid, zone, store));
    setScreens(listZoneScreens(sid, zone, store));
    setOpenItem(null);
    setNote(null);
  }, [sid, zone, store]);

  // The cloud sync applied remote data: the checked set, the placed units and any unit's own
  // stored data may have changed. The units read their data when mounted, so a new revision
  // mounts them afresh.
  const [remoteRev, setRemoteRev] = useState(0);
  useEffect(() => {
    const reload = () => {
      setChecked(checkedChecklistItems(sid));
      setWidgets(listZoneWidgets(sid, zone, store));
      setScreens(listZoneScreens(sid, zone, store));
      setRemoteRev((n) => n + 1);
    };
    window.addEventListener('veskel:remote-data', reload);
    return () => window.removeEventListener('veskel:remote-data', reload);
  }, [sid, zone, store]);

  useEffect(() => {
    if (!props.initialOpenScreen) return;
    setOpenScreen(props.initialOpenScreen);
    props.onInitialOpenScreenConsumed?.();
  }, [props.initialOpenScreen]); // eslint-disable-line react-hooks/exhaustive-deps

  const cards = [...(DEFAULT_AREA_CARDS[zone] ?? [])];
  const hasFriction = [...cards, ...custom].some((c) => c.kind === 'friction');
  useEffect(() => {
    if (!hasFriction) return;
    let live = true;
    invoke<unknown>('usage_pulse').then(
      (p) => live && setFriction(frictionOf(p, sid)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [hasFriction, sid, invoke]);

  const records = useMemo(() => areaRecords(nodes, zone), [nodes, zone]);
  const units = listWidgetDefinitions();
  const templates = useMemo(() => founderOpsTemplatesForZone(zone), [zone]);

  if (!area) return null;
  const label = clusterLabel(zone, t);
  const items = checklistFor(zone);
  const done = items.filter((i) => checked.has(i.id)).length;

  const dispatch = (text: string) => {
    setNote(null);
    dispatchToZoneDetailed(sid, zone, text, undefined, deps).then(
      (r) => setNote(r.delivered ? fillText(t('zone.sentTo'), { area: label }) : r.reason === 'no_grant' ? t('zone.noGrant') : fillText(t('zone.notSent'), { area: label, reason: r.reason ?? 'send_failed' })),
      (e: unknown) => setNote(fillText(t('zone.notSent'), { area: label, reason: e instanceof Error ? e.message : String(e) })),
    );
  };
  const ctxFor = (scopeId: string, withAgent: boolean): WidgetContext => ({ scopeId, entityId: null, store, startupId: sid, zone, ...(withAgent ? { runAgent: dispatch } : {}) });
  const noteLine = note && (
    <p className={note === t('zone.noGrant') ? 'zp-note alert-text' : 'zp-note muted'} role="status">
      {note}
      {note === t('zone.noGrant') && (
        <button type="button" onClick={() => window.dispatchEvent(new CustomEvent('veskel:request-grant', { detail: { startupId: sid } }))}>
          📁 {t('zone.grant')}
        </button>
      )}
    </p>
  );

  // ---- an open unit -------------------------------------------------------------------------
  if (openScreen) {
    const def = findWidgetDefinition(openScreen.type);
    return (
      <section className="zone-page zp-screen" aria-label={def ? unitLabel(def, t) : t('sv.widget')}>
        <header className="zp-head">
          <button type="button" title={t('zone.back')} onClick={() => setOpenScreen(null)}>
            ←
          </button>
          <h3>
            {def?.emoji ?? ''} {def ? unitLabel(def, t) : t('sv.widget')}
          </h3>
          <span className="zp-readout">
            {area.icon} {label}
          </span>
        </header>
        {noteLine}
        <div key={remoteRev} className={`w-root ${theme}`}>
          {def?.renderScreen ? def.renderScreen(ctxFor(openScreen.scopeId, true)) : <p className="w-empty">{t('sv.widgetNoScreen')}</p>}
        </div>
      </section>
    );
  }

  // ---- an open checklist item ---------------------------------------------------------------
  const item = openItem ? checklistItem(openItem) : undefined;
  if (item) {
    const pb = playbookFor(item.id);
    const isDone = checked.has(item.id);
    return (
      <section className="zone-page zp-item" aria-label={t(`essential.${item.id}`)}>
        <header className="zp-head">
          <button type="button" title={t('zone.backItem')} onClick={() => setOpenItem(null)}>
            ←
          </button>
          <h3>{t(`essential.${item.id}`)}</h3>
        </header>
        <p className="muted">{t(`essential.${item.id}.why`)}</p>
        {pb ? (
          <>
            <div className="zp-boxes">
              <div className="zp-box zp-box-agent">
                <strong>{t('zone.agentBox')}</strong>
                <p>{t(`playbook.${item.id}.agentDoes`)}</p>
              </div>
              <div className="zp-box">
                <strong>{t('zone.youBox')}</strong>
                <p>{t(`playbook.${item.id}.youDo`)}</p>
              </div>
            </div>
            <h4>{t('zone.steps')}</h4>
            <ol>
              {pb.steps.map((s, i) => (
                <li key={s}>{t(`playbook.${item.id}.step${i + 1}`)}</li>
              ))}
            </ol>
            <button
              type="button"
              className="zp-run"
              onClick={() => {
                // the item's own area names the role; the page's own agent receives it
                dispatch(rolePreamble(clusterByKey(item.area)?.label ?? area.label) + pb.agentPrompt);
                setOpenItem(null);
              }}
            >
              {t('zone.runAgent')}
            </button>
          </>
        ) : (
          <p>{t('zone.guideOnly')}</p>
        )}
        <button type="button" className={isDone ? 'zp-toggle done' : 'zp-toggle'} aria-pressed={isDone} onClick={() => setChecked(toggleChecklistItem(sid, item.id))}>
          {isDone ? t('zone.toggleUndo') : t('zone.toggleDone')}
        </button>
      </section>
    );
  }

  // ---- the page -----------------------------------------------------------------------------
  const addCard = () => {
    if (!cardForm) return;
    const next = addCustomCard(sid, zone, cardForm.kind, cardForm.name);
    if (!next) return;
    setCustom(next);
    setCardForm(null);
  };
  const screenUnits = units.filter((d) => d.renderScreen);
  // A template becomes a saved screen, an instance in this area, and opens at once.
  const installTemplate = (tpl: WorkflowTemplate) => {
    try {
      const r = installFounderOpsScreen(sid, zone, tpl, store);
      setScreens(r.list);
      setOpenScreen({ type: r.type, scopeId: r.scopeId });
    } catch (e) {
      setNote(fillText(t('fo.installBlocked'), { error: e instanceof Error ? e.message : String(e) }));
    }
  };

  return (
    <section className="zone-page" aria-label={`${area.icon} ${label}`}>
      <header className="zp-head">
        <button type="button" title={t('zone.backToProject')} onClick={props.onBack}>
          ←
        </button>
        <h3>
          {area.icon} {label}
        </h3>
        <span className="zp-readout" data-testid="zone-readout">
          {fillText(t('zone.readout'), { done, total: items.length, n: records.length })}
        </span>
      </header>
      <p className="muted">{t(`zone.desc.${zone}`)}</p>
      {noteLine}

      <div className="zp-strip">
        {cards.map((c, i) => (
          <AreaCard key={`d${i}`} spec={c} nodes={nodes} now={now} friction={friction} onConnect={setOpenItem} />
        ))}
        {custom.map((c, i) => (
          <AreaCard
            key={`c${i}`}
            spec={c}
            nodes={nodes}
            now={now}
            friction={friction}
            onConnect={setOpenItem}
            onRemove={() => setCustom(removeCustomCard(sid, zone, i))}
          />
        ))}
        {isEnabled('founderOpsMockScreens') && <FounderOpsCard templates={templates} onPick={installTemplate} />}
        {cardForm === null ? (
          <button type="button" className="zp-card zp-add" title={t('zone.addCardTitle')} onClick={() => setCardForm({ name: '', kind: 'list' })}>
            {t('zone.addCard')}
          </button>
        ) : (
          <div className="zp-card zp-form" role="group" aria-label={t('zone.addCard')}>
            <input autoFocus value={cardForm.name} placeholder={t('zone.cardName')} onChange={(e) => setCardForm({ ...cardForm, name: e.target.value })} onKeyDown={(e) => isPlainEnter(e) && addCard()} />
            <div className="zp-kinds">
              {(['list', 'count'] as const).map((k) => (
                <label key={k}>
                  <input type="radio" name={`zp-kind-${zone}`} checked={cardForm.kind === k} onChange={() => setCardForm({ ...cardForm, kind: k })} />
                  {k === 'list' ? t('zone.kindList') : t('zone.kindCount')}
                </label>
              ))}
            </div>
            <div className="zp-kinds">
              <button type="button" onClick={addCard}>
                {t('zone.add')}
              </button>
              <button type="button" onClick={() => setCardForm(null)}>
                {t('zone.cancel')}
              </button>
            </div>
          </div>
        )}
      </div>

      {zone === 'guard' && (
        <Suspense fallback={null}>
          <SecretGuardCard invoke={invoke} />
        </Suspense>
      )}

      <ZoneChat startupId={sid} clusterKey={zone} clusterLabel={area.label} invoke={invoke} listen={listen} status={props.status} grant={props.grant} />

      <section className="zp-section" aria-label={t('zone.widgets')}>
        <header className="zp-section-head">
          <h4>{t('zone.widgets')}</h4>
          <UnitPicker label={t('zone.pickWidget')} units={units} onPick={(d) => setWidgets(addZoneWidget(sid, zone, d.type, store))} />
        </header>
        {widgets.length === 0 ? (
          <p className="muted">{t('zone.widgetsEmpty')}</p>
        ) : (
          <div className={`w-root ${theme} zp-widgets`}>
            {widgets.map((w) => {
              const def = findWidgetDefinition(w.type);
              const scopeId = scopeIdOf(sid, zone, w.id);
              return (
                <div key={`${w.id}:${remoteRev}`} className="zp-widget" data-widget-type={w.type}>
                  <div className="zp-widget-bar">
                    {def?.renderScreen && (
                      <button type="button" title={t('zone.openTitle')} onClick={() => setOpenScreen({ type: w.type, scopeId })}>
                        {t('zone.open')}
                      </button>
                    )}
                    <button type="button" className="zp-x" title={t('zone.removeWidget')} aria-label={t('zone.removeWidget')} onClick={() => setWidgets(removeZoneWidget(sid, zone, w.id, store))}>
                      ✕
                    </button>
                  </div>
                  {def ? def.render(ctxFor(scopeId, false)) : <p className="w-empty">{fillText(t('zone.unknownWidget'), { type: w.type })}</p>}
                </div>
              );
            })}
          </div>
        )}
      </section>

      <section className="zp-section" aria-label={t('zone.screens')}>
        <header className="zp-section-head">
          <h4>{t('zone.screens')}</h4>
          <FounderOpsPicker templates={templates} onPick={installTemplate} />
          <UnitPicker
            label={t('zone.pickScreen')}
            units={screenUnits}
            templates={templates}
            onPickTemplate={installTemplate}
            onPick={(d) => {
              const { list } = installZoneScreen(sid, zone, d.type, store);
              setScreens(list);
            }}
          />
        </header>
        {screens.length === 0 ? (
          <p className="muted">{t('zone.screensEmpty')}</p>
        ) : (
          <ul className="zp-screens">
            {screens.map((s) => {
              const def = findWidgetDefinition(s.type);
              const scopeId = scopeIdOf(sid, zone, s.id);
              const open = () => def?.renderScreen && setOpenScreen({ type: s.type, scopeId });
              return (
                <li key={s.id}>
                  <div
                    className="zp-screen-row"
                    role="button"
                    tabIndex={0}
                    onClick={open}
                    onKeyDown={(e) => {
                      if (isPlainEnter(e) || e.key === ' ') {
                        e.preventDefault();
                        open();
                      }
                    }}
                  >
                    <span>{def?.emoji || '▸'}</span>
                    <strong>{def ? unitLabel(def, t) : s.type}</strong>
                    <span className="muted">{def ? unitPurpose(def, t) || t('zone.fullScreenTask') : t('zone.fullScreenTask')}</span>
                    {def?.renderScreen && <span className="zp-open">{t('zone.open')}</span>}
                  </div>
                  <button type="button" className="zp-x" title={t('zone.removeScreen')} aria-label={t('zone.removeScreen')} onClick={() => setScreens(removeZoneScreen(sid, zone, s.id, store))}>
                    ✕
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section className="zp-section" aria-label={t('zone.essentials')}>
        <h4>{t('zone.essentials')}</h4>
        <ul className="zp-essentials">
          {items.map((i) => {
            const on = checked.has(i.id);
            const pb = playbookFor(i.id);
            return (
              <li key={i.id} className={on ? 'done' : undefined}>
                <button type="button" className="zp-box-toggle" role="checkbox" aria-checked={on} aria-label={t(`essential.${i.id}`)} title={on ? t('zone.unmarkDone') : t('zone.markDone')} onClick={() => setChecked(toggleChecklistItem(sid, i.id))}>
                  {on ? '✓' : ''}
                </button>
                <button type="button" className="zp-item-open" title={pb ? t('zone.openWork') : t('zone.openGuide')} onClick={() => setOpenItem(i.id)}>
                  <span>
                    {t(`essential.${i.id}`)}
                    {pb ? ' 🤖 ▸' : ''}
                  </span>
                  <span className="muted">{t(`essential.${i.id}.why`)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      </section>

      <section className="zp-section" aria-label={t('zone.records')}>
        <h4>{t('zone.records')}</h4>
        {records.length === 0 ? (
          <p className="muted">{t('zone.recordsEmpty')}</p>
        ) : (
          <ul className="zp-records">
            {records.map((n, i) => (
              <li key={str(n.node_id) || i}>
                <span className="muted">{ageText(n, now)}</span>
                <span className="zp-dot" style={{ background: provenanceColor(n.provenance) }} title={str(n.provenance)} />
                <span>{str(n.title)}</span>
              </li>
            ))}
          </ul>
        )}
      </section>
    </section>
  );
}

export default ZonePage;
