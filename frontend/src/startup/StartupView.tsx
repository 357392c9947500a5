// The per-startup console: a header with live counters, the business map with the expert call,
// the needs-you strip and the memory box, the Engines view (inbox with quick replies, area
// chips, dedicated agents, timeline) and the entries into the deeper screens, each loaded on
// first use. Only the latest node load applies its answer, so a late older one never wins, and a
// reload asked for during a load runs after it; loads are delayed per view so switching stays
// responsive, and run in the background once this startup has been loaded.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useTransition, type ReactNode } from 'react';
import { clusterByKey, clusterLabel, isClusterKey, recommendCluster, type ClusterKey } from '../areas/areas';
import { deriveWorkConsoleModel } from '../console/workConsole';
import { useText } from '../i18n/TextProvider';
import { fill } from '../missions/fill';
import { invoke as ipcInvoke, listen as ipcListen } from '../ipc';
import { sessionStatus as defaultStatus, type SessionStatusStore } from '../sessions/sessionStatus';
import { useStatusVersion } from '../sessions/useStatusVersion';
import { OwnerManualPanel, preloadOwnerManualPanelContent } from '../owner/OwnerManualPanel';
import { detectMac, keyLabel } from '../shortcuts/keys';
import { employeeBriefing } from '../areas/essentials';
import { installDefaultZoneScreens } from '../areas/zoneStore';
import { readCustomAgents, rolePreamble as hiredAgentPreamble, customAgentsKey, type CustomAgent } from '../state/customAgents';
import { useEngineTools } from '../state/engine';
import { useOwnerGate } from '../cloud/account';
import { makeUniqueId } from '../state/ids';
import { readJson, storage, writeJson } from '../state/storage';
import { storedPanes, type Startup } from '../state/store';
import { dispatchToZone, dispatchToZoneDetailed } from '../terminal/send';
import { BillingStatusButton, GraphBackupButton, WeeklyReportButton } from './dialogs';
import { AskMemoryBox, ExpertCallInput, NeedsYouStrip, Timeline, type BlockedPane, type InvokeFn } from './parts';
import { AreaChips } from './AreaChips';
import { QuickReplyForm } from './QuickReplyForm';
import { clockStops, deriveMain, recentIssues, recordsToday, senderAddress, text, TIMELINE_START, viewKey, type GraphNode, type View } from './startupModel';
import { useNodeLoader } from './useNodeLoader';
import './startup.css';

// Each module is requested at most once while the application runs; warming on pointer-enter
// or focus only starts that one request early.
const once = <T,>(load: () => Promise<T>) => {
  let p: Promise<T> | null = null;
  return () => (p ??= load());
};
const loadConsole = once(() => import('../console/WorkConsolePanel'));
const loadSpine = once(() => import('../work/WorkItemSpine'));
const WorkConsolePanel = lazy(loadConsole);
const WorkItemSpine = lazy(() => loadSpine().then((m) => ({ default: m.WorkItemSpine })));
const loadMarketing = once(() => import('../marketing/MarketingCommandCenter'));
const loadCustomers = once(() => import('../customers/CustomerOpsCenter'));
const MarketingCommandCenter = lazy(loadMarketing);
const CustomerOpsCenter = lazy(loadCustomers);
const WorkbenchPanel = lazy(() => import('../workbench/WorkbenchPanel').then((m) => ({ default: m.WorkbenchPanel })));
const loadZonePage = once(() => import('../areas/ZonePage'));
const loadZoneChat = once(() => import('../areas/ZoneChat'));
const ZonePage = lazy(() => loadZonePage().then((m) => ({ default: m.ZonePage })));
const ZoneChat = lazy(() => loadZoneChat().then((m) => ({ default: m.ZoneChat })));
const MissionControlPanel = lazy(() => import('../missions/MissionControlPanel'));
const ConnectSource = lazy(() => import('../sources/ConnectSource'));
const loadBusinessMap = once(() => import('./BusinessMap'));
const BusinessMap = lazy(() => loadBusinessMap().then((m) => ({ default: m.BusinessMap })));

type ListenFn = typeof ipcListen;

export interface StartupViewProps {
  startup: Startup;
  onWorkspace?: () => void;
  onHome?: () => void;
  onOpenPane?: (paneId: string) => void;
  initialZone?: string | null;
  onZoneConsumed?: () => void;
  initialPage?: string | null;
  onInitialPageConsumed?: () => void;
  initialScreen?: { zone: string; type: string; scopeId: string } | null;
  onInitialScreenConsumed?: () => void;
  onOpenFactory?: () => void;
  onPrefetchFactory?: () => void;
  // seams: the shared ones otherwise
  invoke?: InvokeFn;
  listen?: ListenFn;
  status?: SessionStatusStore;
  ownerAccount?: boolean;
  ownerTools?: boolean;
}


const sameView = (a: View, b: View) => viewKey(a) === viewKey(b);

function SubFrame({ title, readout, onBack, backTitle, children }: { title: string; readout: string; onBack: () => void; backTitle: string; children: ReactNode }) {
  return (
    <section className="sv-sub" aria-label={title}>
      <header className="sv-sub-head">
        <button type="button" title={backTitle} onClick={onBack}>
          ←
        </button>
        <h3>{title}</h3>
        <span className="muted">{readout}</span>
      </header>
      {children}
    </section>
  );
}

export default function StartupView(props: StartupViewProps) {
  const { t } = useText();
  const invoke = props.invoke ?? (ipcInvoke as InvokeFn);
  const listen = props.listen ?? ipcListen;
  const status = props.status ?? defaultStatus;
  const engineShown = useEngineTools();
  const ownerTools = props.ownerTools ?? engineShown;
  // billing and backup follow the owner account when the cloud is on, the owner tools when not
  const ownerButtons = useOwnerGate(ownerTools, props.ownerAccount);
  const { startup } = props;
  const sid = startup.id;
  const cwd = startup.grant?.canonicalPath ?? null;

  const [view, setViewState] = useState<View>('map');
  const [switching, startTransition] = useTransition();
  const setView = useCallback((v: View) => startTransition(() => setViewState(v)), []);
  const [more, setMore] = useState(false);
  const [limit, setLimit] = useState(TIMELINE_START);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [connectOpen, setConnectOpen] = useState(false);
  const [agents, setAgents] = useState<CustomAgent[]>(() => readCustomAgents(sid));
  const [hire, setHire] = useState<{ name: string; brief: string } | null>(null);
  const [expertText, setExpertText] = useState('');
  const [screenRequest, setScreenRequest] = useState<{ zone: string; type: string; scopeId: string } | null>(null);

  const { nodes, loading, error, reload } = useNodeLoader({ invoke, listen, startupId: sid, view });

  // the clock: refreshed on entering a view and every 5 s, stopped with the reloads
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (clockStops(view)) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(timer);
  }, [viewKey(view)]); // eslint-disable-line react-hooks/exhaustive-deps

  // a new startup in the same component: fresh agents, the map, a fresh load
  const prevSid = useRef(sid);
  useEffect(() => {
    if (prevSid.current === sid) return;
    prevSid.current = sid;
    setAgents(readCustomAgents(sid));
    setSelected(null);
    setLimit(TIMELINE_START);
  }, [sid]);

  // every opening for a startup gives its areas their default screens back
  useEffect(() => {
    installDefaultZoneScreens(sid);
  }, [sid]);

  // one-shot requests of the shell
  useEffect(() => {
    if (!props.initialZone) return;
    setView({ zone: props.initialZone });
    props.onZoneConsumed?.();
  }, [props.initialZone]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const p = props.initialPage;
    if (p !== 'workitems' && p !== 'map') return;
    setView(p);
    props.onInitialPageConsumed?.();
  }, [props.initialPage]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!props.initialScreen) return;
    setView({ zone: props.initialScreen.zone });
    setScreenRequest(props.initialScreen);
  }, [props.initialScreen]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (view === 'workitems') invoke('workitem_opened', { startupId: sid, origin: 'startup_view' }).catch(() => {});
  }, [viewKey(view), sid]); // eslint-disable-line react-hooks/exhaustive-deps

  // panes and their statuses
  const statusVersion = useStatusVersion(status);
  const paneIds = useMemo(() => storedPanes(sid), [sid, statusVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  const paneStatuses = useMemo(() => paneIds.map((paneId) => ({ paneId, status: status.get(paneId) })), [paneIds, statusVersion]); // eslint-disable-line react-hooks/exhaustive-deps
  const blocked: BlockedPane[] = paneStatuses
    .filter((p) => p.status.state === 'blocked' && p.status.updatedAt > 0)
    .map((p) => ({ paneId: p.paneId, updatedAt: p.status.updatedAt, lastTool: p.status.lastTool }));
  const working = paneStatuses.filter((p) => p.status.state === 'thinking' || p.status.state === 'tool-call').length;

  const midnightKey = new Date(now).toDateString();
  const today = useMemo(() => recordsToday(nodes, now), [nodes, midnightKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const nodesById = useMemo(() => {
    const m = new Map<string, GraphNode>();
    for (const n of nodes) if (typeof n.node_id === 'string') m.set(n.node_id, n);
    return m;
  }, [nodes]);
  // only in the Engines view: nothing is derived for the others
  const main = useMemo(() => {
    if (view !== 'main') return null;
    const begin = performance.now();
    const d = deriveMain(nodes);
    performance.measure?.('plorin:startup-derive', { start: begin, end: performance.now(), detail: { nodes: nodes.length } });
    return d;
  }, [view, nodes]);
  const issues = useMemo(() => (view === 'main' ? recentIssues(nodes, now) : []), [view, nodes, now]);
  const consoleModel = useMemo(
    () => (view === 'console' ? deriveWorkConsoleModel({ startupId: sid, nodes, panes: paneStatuses }) : null),
    [view, sid, nodes, paneStatuses],
  );

  // ---- actions --------------------------------------------------------------------------

  const openZone = (key: string) => setView({ zone: key });
  const agentDeps = { invoke, listen, grant: cwd };
  const dispatch = (zone: string, textIn: string) => dispatchToZoneDetailed(sid, zone, textIn, undefined, agentDeps);

  // A workbench task goes to its area's agent and the area's page opens; when that agent does
  // not take the prompt, it lands on the clipboard so the founder can paste it where work goes on.
  const [benchNote, setBenchNote] = useState<string | null>(null);
  const dispatchBenchTask = (zone: string, prompt: string) => {
    const area = clusterByKey(zone) ? clusterLabel(zone, t) : zone;
    const fill = (key: string, reason = '') => t(key).replace('{area}', area).replace('{reason}', reason);
    setBenchNote(fill('workbench.sending'));
    openZone(zone);
    const copy = (reason: string) => {
      const write = navigator.clipboard?.writeText(prompt) ?? Promise.reject(new Error('no clipboard'));
      write.then(
        () => setBenchNote(fill('workbench.notSent', reason)),
        (e: unknown) => setBenchNote(fill('workbench.copyFailed', e instanceof Error ? e.message : String(e))),
      );
    };
    dispatch(zone, prompt).then(
      (r) => (r.delivered ? setBenchNote(fill('workbench.sent')) : copy(r.reason ?? 'not delivered')),
      (e: unknown) => copy(e instanceof Error ? e.message : String(e)),
    );
  };

  const expertPick = (area: ClusterKey, typed: string) => {
    openZone(area);
    if (typed) {
      const label = clusterByKey(area)?.label ?? area;
      void employeeBriefing(sid, area, label, invoke)
        .then((briefing) => dispatch(area, briefing + typed))
        .catch(() => {});
    }
    return true;
  };

  const jump = (nodeId: string) => {
    if (!main) return;
    const idx = main.sorted.findIndex((n) => n.node_id === nodeId);
    if (idx < 0) return;
    if (idx >= limit) setLimit(idx + 1);
    setHighlight(nodeId);
    requestAnimationFrame(() => {
      const row = [...document.querySelectorAll<HTMLElement>('[data-node-id]')].find((el) => el.dataset.nodeId === nodeId);
      row?.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
    });
    setTimeout(() => setHighlight((h) => (h === nodeId ? null : h)), 2600);
  };

  const hireAgent = () => {
    if (!hire) return;
    const name = hire.name.trim();
    if (!name) return;
    const list = readCustomAgents(sid);
    const key = makeUniqueId('agent', (id) => list.some((a) => a.key === id));
    const agent: CustomAgent = { key, name, brief: hire.brief.trim() || name };
    writeJson(storage, customAgentsKey(sid), [...list, agent]);
    const reread = readJson(storage, customAgentsKey(sid));
    setAgents(Array.isArray(reread) ? (reread as CustomAgent[]) : [...list, agent]);
    setHire(null);
    void dispatchToZone(sid, key, hiredAgentPreamble(agent), undefined, agentDeps).catch(() => {});
    setView({ agent: key });
  };

  const toggleSub = (v: 'console' | 'workitems' | 'mission' | 'ownerManual' | 'customers') => setView(sameView(view, v) ? 'main' : v);
  const toMap = () => setView('map');
  const mac = detectMac();

  // ---- header ---------------------------------------------------------------------------

  const moreRow = ownerTools && (more || view === 'map' || view === 'mission' || view === 'ownerManual' || view === 'customers');
  const header = (
    <header className="sv-head">
      <div className="sv-titlebar">
        <h2>
          {startup.emoji} {startup.name}
        </h2>
        <span className="sv-readout" data-testid="sv-readout">
          {fill(t('svf.readout'), { panes: paneIds.length, working, blocked: blocked.length, today })}
        </span>
        {switching && <span className="sv-switching">{t('svf.switching')}</span>}
      </div>
      <div className="sv-buttons">
        <button type="button" title={`Portfolio Home (${keyLabel({ key: '0' }, mac)})`} onClick={props.onHome}>
          ⌂
        </button>
        {ownerTools && (
          <button
            type="button"
            className={view === 'main' ? 'active' : undefined}
            onClick={() => setView(view === 'map' ? 'main' : 'map')}
            onPointerEnter={() => void Promise.all([loadConsole(), loadBusinessMap(), loadMarketing(), loadCustomers()]).catch(() => {})}
            onFocus={() => void Promise.all([loadConsole(), loadBusinessMap(), loadMarketing(), loadCustomers()]).catch(() => {})}
          >
            {t('sv.engines')}
          </button>
        )}
        <button type="button" title={t('sv.connectTitle')} onClick={() => setConnectOpen(true)}>
          🔗 {t('nav.connect')}
        </button>
        {!ownerTools && (
          // without the owner tools the More row is hidden: the queue stays one press away
          <button type="button" title={t('sv.workitemsTitle')} onClick={() => setView('workitems')} onPointerEnter={() => void loadSpine().catch(() => {})} onFocus={() => void loadSpine().catch(() => {})}>
            {t('sv.workItemsButton')}
          </button>
        )}
        <WeeklyReportButton startupId={sid} invoke={invoke} />
        {ownerButtons && <BillingStatusButton invoke={invoke} />}
        {ownerButtons && <GraphBackupButton invoke={invoke} />}
        {ownerTools && (
          <button type="button" onClick={() => setMore((m) => !m)}>
            {t('nav.more')} {moreRow ? '▾' : '▸'}
          </button>
        )}
      </div>
      {moreRow && (
        <div className="sv-more">
          <button type="button" className={view === 'console' ? 'active' : undefined} title={t('sv.consoleTitle')} onClick={() => toggleSub('console')} onPointerEnter={() => void loadConsole().catch(() => {})}>
            {t('sv.console')}
          </button>
          <button type="button" className={view === 'workitems' ? 'active' : undefined} title={t('sv.workitemsTitle')} onClick={() => toggleSub('workitems')} onPointerEnter={() => void loadSpine().catch(() => {})} onFocus={() => void loadSpine().catch(() => {})}>
            {t('toolbar.workItems')}
          </button>
          {props.onOpenFactory && (
            <button type="button" title={t('sv.factoryTitle')} onClick={props.onOpenFactory} onPointerEnter={props.onPrefetchFactory}>
              {t('toolbar.factory')}
            </button>
          )}
          <button type="button" className={view === 'mission' ? 'active' : undefined} title={t('sv.missionTitle')} onClick={() => toggleSub('mission')}>
            {t('sv.mission')}
          </button>
          <button
            type="button"
            className={view === 'ownerManual' ? 'active' : undefined}
            title={t('sv.ownerTitle')}
            onClick={() => toggleSub('ownerManual')}
            onPointerEnter={preloadOwnerManualPanelContent}
            onFocus={preloadOwnerManualPanelContent}
          >
            {t('sv.owner')}
          </button>
          <button
            type="button"
            className={view === 'customers' ? 'active' : undefined}
            title={t('owner.customersTitle')}
            onClick={() => toggleSub('customers')}
            onPointerEnter={() => void loadCustomers().catch(() => {})}
            onFocus={() => void loadCustomers().catch(() => {})}
          >
            {t('owner.customers')}
          </button>
        </div>
      )}
    </header>
  );

  // ---- views ----------------------------------------------------------------------------

  const back = t('sv.toProjectTitle');
  let body: ReactNode;
  if (view === 'map') {
    body = (
      <>
        <ExpertCallInput hint onPick={expertPick} />
        <NeedsYouStrip label={t('sv.needsYou')} panes={blocked} now={now} onOpenPane={props.onOpenPane} />
        <Suspense fallback={<p className="muted">{t('svf.mapLoading')}</p>}>
          <BusinessMap startupId={sid} nodes={nodes} now={now} onZone={(key) => (key === 'lab' ? props.onWorkspace?.() : openZone(key))} />
        </Suspense>
        <AskMemoryBox startupId={sid} startupName={startup.name} invoke={invoke} nodesById={nodesById} onJump={jump} />
      </>
    );
  } else if (view === 'main' && main) {
    const recommended = expertText.trim() ? recommendCluster(expertText) : null;
    body = (
      <>
        {main.inbox.length > 0 ? (
          <section className="sv-inbox" aria-label={t('sv.inbox')}>
            <header className="sv-row">
              <strong>{`📨 ${t('sv.inbox')} (${main.inbox.length}) — ${t('sv.inboxFlow')}`}</strong>
              <button type="button" onClick={() => setConnectOpen(true)}>
                + {t('common.connect')}
              </button>
            </header>
            <ul>
              {main.inbox.map((n, i) => {
                const id = text(n.node_id) || `inbox-${i}`;
                return (
                  <li key={id}>
                    <button type="button" className={selected === id ? 'sv-inbox-row selected' : 'sv-inbox-row'} onClick={() => setSelected(id)}>
                      <span>{text(n.title) || t('common.noSubject')}</span>
                      <span className="muted">{senderAddress(n.body) || t('sv.senderUnknown')}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
            {selected !== null && main.inbox.some((n, i) => (text(n.node_id) || `inbox-${i}`) === selected) && (
              <QuickReplyForm
                key={selected}
                startupId={sid}
                inquiry={main.inbox.find((n, i) => (text(n.node_id) || `inbox-${i}`) === selected)!}
                invoke={invoke}
                onClose={() => setSelected(null)}
              />
            )}
          </section>
        ) : (
          <section className="sv-inbox empty" aria-label={t('sv.inbox')}>
            <strong>📨 {t('sv.inboxEmptyTitle')}</strong>
            <p className="muted">{t('sv.inboxEmptyBody')}</p>
            <button type="button" onClick={() => setConnectOpen(true)}>
              {t('sv.connectMail')}
            </button>
          </section>
        )}
        <AskMemoryBox startupId={sid} startupName={startup.name} invoke={invoke} nodesById={nodesById} onJump={jump} />
        <NeedsYouStrip label="NEEDS YOU" panes={blocked} now={now} onOpenPane={props.onOpenPane} />
        <MainExpertCall onOpen={openZone} onText={setExpertText} />
        <AreaChips startupId={sid} counts={main.counts} recommended={recommended} onOpen={openZone} />
        <div className="sv-chips">
          {agents.map((a) => (
            <button key={a.key} type="button" className="chip" title={a.brief} onClick={() => setView({ agent: a.key })}>
              🤖 {a.name}
            </button>
          ))}
          {hire === null ? (
            <button type="button" className="chip" title={t('sv.hireNewAgent')} onClick={() => setHire({ name: '', brief: '' })}>
              ➕ {t('sv.newAgent')}
            </button>
          ) : (
            <span className="sv-hire">
              <input value={hire.name} placeholder={t('sv.agentNamePlaceholder')} onChange={(e) => setHire({ ...hire, name: e.target.value })} />
              <input value={hire.brief} placeholder={t('sv.agentBriefPlaceholder')} onChange={(e) => setHire({ ...hire, brief: e.target.value })} />
              <button type="button" onClick={hireAgent}>
                {t('sv.hire')}
              </button>
              <button type="button" onClick={() => setHire(null)}>
                {t('common.cancel')}
              </button>
            </span>
          )}
        </div>
        <div className="sv-wide">
          <button type="button" onClick={() => setView('console')} onPointerEnter={() => void loadConsole().catch(() => {})}>
            <strong>{t('svf.console')}</strong> <span>{`${blocked.length} ${t('svf.needYou')} · ${working} ${t('svf.active')}`}</span>
          </button>
          <button type="button" onClick={() => setView('marketing')} onPointerEnter={() => void loadMarketing().catch(() => {})}>
            <strong>{t('svf.marketing')}</strong> <span>{`${t('svf.signals')} ${main.marketingSignals} · ${t('svf.draftsApprovals')}`}</span>
          </button>
        </div>
        <Suspense fallback={<p className="muted">{t('svf.workbenchLoading')}</p>}>
          <WorkbenchPanel
            key={sid}
            startupId={sid}
            projectPath={cwd}
            invoke={invoke}
            onDispatch={dispatchBenchTask}
          />
        </Suspense>
        {issues.length > 0 && (
          <p className="alert-text">
            {`⚠ ${issues.length} ${t('sv.issueLine')} — ${text(issues[0]!.title)}`}
            {issues.length > 1 && ` ${t('sv.issueMore')} ${issues.length - 1} ${t('home.inboxCount')}`}
          </p>
        )}
        <Timeline rows={main.sorted.slice(0, limit)} now={now} highlight={highlight} />
      </>
    );
  } else if (view === 'console' && consoleModel) {
    body = (
      <SubFrame title={t('svf.console')} readout={t('svf.consoleReadout')} onBack={toMap} backTitle={back}>
        <Suspense fallback={<p className="muted">{t('svf.consoleLoading')}</p>}>
          <WorkConsolePanel
            startupName={startup.name}
            model={consoleModel}
            loading={loading}
            error={error}
            onOpenWorkItems={() => setView('workitems')}
            onOpenMarketing={() => setView('marketing')}
            onOpenCustomers={() => openZone('sell')}
            onOpenMission={() => setView('mission')}
            onOpenFactory={props.onOpenFactory}
            onPrefetchFactory={props.onPrefetchFactory}
            onOpenPane={props.onOpenPane}
          />
        </Suspense>
      </SubFrame>
    );
  } else if (view === 'marketing') {
    body = (
      <SubFrame title={t('svf.marketing')} readout={t('svf.marketingReadout')} onBack={toMap} backTitle={back}>
        <Suspense fallback={<p className="muted">{t('svf.marketingLoading')}</p>}>
          <MarketingCommandCenter startupId={sid} startupName={startup.name} nodes={nodes} nowMs={now} />
        </Suspense>
      </SubFrame>
    );
  } else if (view === 'customers') {
    body = (
      <SubFrame title={t('svf.customers')} readout={t('svf.customersReadout')} onBack={toMap} backTitle={back}>
        <Suspense fallback={<p className="muted">{t('svf.customersLoading')}</p>}>
          <CustomerOpsCenter startupId={sid} startupName={startup.name} nodes={nodes} nowMs={now} />
        </Suspense>
      </SubFrame>
    );
  } else if (view === 'workitems') {
    body = (
      <SubFrame title={`☑ ${startup.name} ${t('svf.workItems')}`} readout={t('sv.workitemsQueue')} onBack={toMap} backTitle={back}>
        <Suspense fallback={<p className="muted">{t('svf.workItemsLoading')}</p>}>
          <WorkItemSpine
            startups={[startup]}
            scope={sid}
            nodes={nodes}
            onRefresh={() => reload(true)}
            invoke={invoke}
            onRunAgent={async (zone, textIn) => {
              const r = await dispatch(zone, textIn);
              return { delivered: r.delivered, paneId: r.paneId, reason: r.reason ?? null, transcriptPath: r.status?.tpath ?? null };
            }}
            onOpenAgent={(key) => setView(isClusterKey(key) ? { zone: key } : { agent: key })}
          />
        </Suspense>
      </SubFrame>
    );
  } else if (view === 'mission') {
    body = (
      <SubFrame title="Davedaz Udedizo" readout={t('svf.missionReadout')} onBack={toMap} backTitle={back}>
        <Suspense fallback={<p className="muted">{t('mission.loading')}</p>}>
          <MissionControlPanel startupId={sid} repoRoot={cwd} deps={{ invoke, listen }} />
        </Suspense>
      </SubFrame>
    );
  } else if (view === 'ownerManual') {
    body = (
      <SubFrame title={t('svf.owner')} readout={t('svf.ownerReadout')} onBack={toMap} backTitle={back}>
        <OwnerManualPanel startupId={sid} invoke={invoke} />
      </SubFrame>
    );
  } else if (typeof view === 'object' && 'zone' in view) {
    const pendingScreen = screenRequest && screenRequest.zone === view.zone ? screenRequest : null;
    body = (
      <Suspense fallback={<p className="muted">{t('svf.areaLoading')}</p>}>
        <ZonePage
          key={`${sid}:${view.zone}`}
          startupId={sid}
          clusterKey={view.zone}
          nodes={nodes}
          now={now}
          onBack={toMap}
          initialOpenScreen={pendingScreen ? { type: pendingScreen.type, scopeId: pendingScreen.scopeId } : null}
          onInitialOpenScreenConsumed={() => {
            setScreenRequest(null);
            props.onInitialScreenConsumed?.();
          }}
          invoke={invoke}
          listen={listen}
          status={status}
          grant={cwd}
        />
      </Suspense>
    );
  } else if (typeof view === 'object' && 'agent' in view) {
    const a = agents.find((x) => x.key === view.agent);
    body = (
      <section className="sv-sub" aria-label={a?.name ?? t('sv.agent')}>
        <header className="sv-sub-head">
          <button type="button" title={back} onClick={toMap}>
            ←
          </button>
          <h3>🤖 {a?.name ?? t('sv.agent')}</h3>
          <span className="muted">{a?.brief ?? ''}</span>
        </header>
        <Suspense fallback={<p className="muted">{t('svf.chatLoading')}</p>}>
          <ZoneChat key={`${sid}:${view.agent}`} startupId={sid} clusterKey={view.agent} clusterLabel={a?.name ?? t('sv.dedicated')} invoke={invoke} listen={listen} status={status} grant={cwd} />
        </Suspense>
      </section>
    );
  }

  return (
    <div className="startup-view" data-view={viewKey(view)}>
      {header}
      {benchNote && (
        <p className="workbench-note" role="status">
          {benchNote}
        </p>
      )}
      <div className="sv-body">{body}</div>
      {connectOpen && (
        <Suspense fallback={null}>
          <ConnectSource
            open
            onClose={() => setConnectOpen(false)}
            startups={[startup]}
            defaultCompany={sid}
            onConnected={() => reload(true)}
            invoke={invoke}
          />
        </Suspense>
      )}
    </div>
  );
}

// The expert call of the Engines view: no hint; Enter only opens the recommended area.
function MainExpertCall({ onOpen, onText }: { onOpen: (key: string) => void; onText: (text: string) => void }) {
  return (
    <ExpertCallInput
      hint={false}
      onText={onText}
      onPick={(area) => {
        onOpen(area);
        return false;
      }}
    />
  );
}
