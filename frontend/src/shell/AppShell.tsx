// The application shell: the four views, the overlays and launchers, the start-up effects, the
// agent hook subscription and the window-wide key handler. It owns the startups, entities and
// pages; the pieces around it receive them and report the user's choices back.
//
// Every handler reads the latest state from `live` (updated synchronously on each change), so a
// key press that follows a focus change sees the new focus, and repairs that run twice in a row
// see their own first result.
import { lazy, Suspense, useCallback, useEffect, useRef, useState, useTransition } from 'react';
import { useText } from '../i18n/TextProvider';
import type { TextKey } from '../i18n/dictionary';
import { createUserBackup } from '../backup/userBackup';
import { SummaryContext, SummaryLogHost, windowSummaryController } from '../summary/SummaryControls';
import { createSummaryController, useSummaryState, type SummaryController } from '../summary/summaryState';
import { invoke as ipcInvoke, listen as ipcListen, type Unlisten } from '../ipc';
import { notifyStore } from '../notifications/notifyStore';
import { destroyTerminal, panesOfStartup, type LiveSessionRow } from '../panes/terminalRegistry';
import { sessionStatus } from '../sessions/sessionStatus';
import { decide, isTextEntry, type Action, type ToggleOverlay } from '../shortcuts/mainHandler';
import { detectMac, toPress, translate } from '../shortcuts/keys';
import { setEngineTools, useEngineTools } from '../state/engine';
import { makeUniqueId, paneId as newPaneId, startupId } from '../state/ids';
import { allLeaves, currentPage, leaves, replaceActivePage, type PagedLayout } from '../state/layout';
import * as ops from '../state/paneOps';
import { storage } from '../state/storage';
import {
  KEYS,
  defaultEntity,
  deleteStartupRecords,
  moveLegacyLayout,
  newEntity,
  readActiveEntityId,
  readActiveStartupId,
  readEntities,
  readPages,
  readStartups,
  repairEntities,
  singlePaneLayout,
  startupsOfEntity,
  storedPanes,
  writeActiveEntityId,
  writeActiveStartupId,
  writeEntities,
  writePages,
  writeStartups,
  type Entity,
  type EntityKind,
  type Startup,
} from '../state/store';
import { EngineUnlockDialog } from './EngineUnlockDialog';
import { ErrorBoundary } from './ErrorBoundary';
import { EntityPicker } from './EntityPicker';
import { FloatingLaunchers, type LauncherKey } from './FloatingLaunchers';
import { GlobalTopBar, type View } from './GlobalTopBar';
import { PageTabs } from './PageTabs';
import { PendingFrame } from './PendingFrame';
import { backendErrorText, errorMessage } from '../i18n/backendErrors';
import { alertBox, appVersion as fetchVersion, confirmBox, grantFolder, grantPath, type InvokeFn } from './platform';
import { PromptDialog, usePathPrompt } from './PromptDialog';
import * as shellOps from './shellOps';
import { StartupRail } from './StartupRail';
import { StorageBanner } from './StorageBanner';
import { WelcomeCard } from './WelcomeCard';
import { OverlayLoading, useEscape } from './ui';
import { retryableLazy } from './retryableLazy';
import { WorkToolbar } from './WorkToolbar';
import { useHomePush } from '../home/homePush';
import { startCloud, useCloudEnabled } from '../cloud/account';
import { PendingDispatch, planDispatch } from '../palette/dispatch';
import { dispatchToZoneDetailed, sendToAgentPane, startAgentThenSend } from '../terminal/send';
import { actionFor, noticeFor, type SendNotice } from './sendNotice';
import { SendNoticeBar } from './SendNoticeBar';
import { agentTarget } from '../assistant/sendTarget';
import { fill } from '../i18n/code';
import type { WorkflowTemplate } from '../actions/workflows';
import type { ScreenSpec } from '../factory/screenSpec';

const ShortcutsOverlay = lazy(() => import('../shortcuts/ShortcutsOverlay'));
// The cloud sync and the remote worker load only in a build whose cloud is enabled.
const CloudSync = lazy(() => import('../cloud/CloudSync'));
const RemoteWorker = lazy(() => import('../cloud/RemoteWorker'));
// The code drawer brings the code editor, the largest script of all: loaded when first opened.
const CodeDrawer = lazy(() => import('../code/CodeDrawer').then((m) => ({ default: m.CodeDrawer })));
const PortfolioHome = lazy(() => import('../home/PortfolioHome'));
const StartupView = lazy(() => import('../startup/StartupView'));
// What the first frame does not show loads after it: the terminal workspace (xterm,
// react-mosaic and its drag-and-drop, more than half of the script) and the overlays opened on
// demand. The workspace is fetched as soon as the first frame is up, so opening it never waits.
const loadWorkspace = () => import('./WorkspaceFrame');
const WorkspaceFrame = lazy(() => loadWorkspace().then((m) => ({ default: m.WorkspaceFrame })));
const SessionFlow = lazy(() => import('../agent/SessionFlow').then((m) => ({ default: m.SessionFlow })));
const MyPhrases = lazy(() => import('../notebooks/Notebooks').then((m) => ({ default: m.MyPhrases })));
const MyTerms = lazy(() => import('../notebooks/Notebooks').then((m) => ({ default: m.MyTerms })));
const ThemePicker = lazy(() => import('../terminal/ThemePicker').then((m) => ({ default: m.ThemePicker })));
const Phrasebook = lazy(() => import('../notebooks/Phrasebook').then((m) => ({ default: m.Phrasebook })));
// The graph overlay and the architecture map fail alone: each has its own error panel, and a
// script that failed to load is asked for again on a retry or the next opening.
const graphScreen = retryableLazy(() => import('./GraphOverlay'));
const GraphOverlay = graphScreen.Screen;
const archScreen = retryableLazy(() => import('../arch/ArchPanel'));
const ArchPanel = archScreen.Screen;
const ProposalsPanel = lazy(() => import('../sources/ProposalsPanel'));
const UpcomingPanel = lazy(() => import('../sources/UpcomingPanel'));
const ConnectSource = lazy(() => import('../sources/ConnectSource'));
const ImportCenter = lazy(() => import('../sources/ImportCenter'));
const RulesPanel = lazy(() => import('../sources/RulesPanel'));
const DocumentsPanel = lazy(() => import('../sources/DocumentsPanel'));
const GlossaryPanel = lazy(() => import('../owner/GlossaryPanel'));
const CommandK = lazy(() => import('../palette/CommandK'));
const ConflictPanel = lazy(() => import('../memory/ConflictPanel'));
const AssistantPanel = lazy(() => import('../assistant/AssistantPanel'));
// The Screen Factory, fetched ahead when the pointer reaches a Factory button.
const loadFactory = () => import('../factory/Factory');
const Factory = lazy(loadFactory);
const prefetchFactory = () => void loadFactory().catch(() => {});

export type OverlayKey =
  | LauncherKey
  | ToggleOverlay
  | 'codeDrawer'
  | 'connectSource'
  | 'graph'
  | 'import'
  | 'factory';

// Titles of the frames that stand in for overlays of subsystems not built yet.
export const OVERLAY_TITLES: Record<Exclude<OverlayKey, 'shortcuts' | 'codeDrawer'>, TextKey> = {
  upcoming: 'overlay.upcoming',
  approvals: 'overlay.approvals',
  rules: 'overlay.rules',
  assistant: 'overlay.assistant',
  docs: 'overlay.docs',
  lab: 'overlay.lab',
  sessionFlow: 'overlay.sessionFlow',
  eval: 'overlay.eval',
  theme: 'overlay.theme',
  connectSource: 'overlay.connectSource',
  palette: 'overlay.palette',
  glossary: 'overlay.glossary',
  conflicts: 'overlay.conflicts',
  phrasebook: 'overlay.phrasebook',
  arch: 'overlay.arch',
  myPhrases: 'overlay.myPhrases',
  myTerms: 'overlay.myTerms',
  graph: 'overlay.graph',
  import: 'overlay.import',
  factory: 'overlay.factory',
};

type Prompt =
  | { kind: 'rename' | 'emoji'; startupId: string; initial: string }
  // a new company or personal space, and a new service of the active one: named first
  | { kind: 'newEntity'; entityKind: EntityKind; initial: string }
  | { kind: 'newService'; initial: string };

interface ShellData {
  startups: Startup[];
  entities: Entity[];
  activeEntityId: string | null;
  activeId: string | null;
  view: View;
  pages: PagedLayout | null;
  pagesOwner: string | null;
  focused: string | null;
  pendingFocus: string | null;
  overlays: Partial<Record<OverlayKey, boolean>>;
  codeDrawerMounted: boolean;
  codeTarget: { path: string; line: number | null } | null;
  graphScope: string | null;
  // the node a cited memory asked the graph overlay to open
  graphNode: string | null;
  // a message the assistant opens with (the documents screen's edit request)
  assistantText: string;
  initialPage: string | null;
  // the area the startup view opens at once (a palette dispatch to an area's agent, or a
  // Factory install), and the area screen a Factory install asks it to open
  initialZone: string | null;
  initialScreen: { startupId: string; zone: string; type: string; scopeId: string } | null;
  engineDialog: boolean;
  menu: { startupId: string; x: number; y: number } | null;
  prompt: Prompt | null;
  welcome: boolean;
  version: string | null;
}

// Once per load of the page, whatever the renders.
let updateChecked = false;

function initialData(): ShellData {
  return {
    startups: readStartups(),
    entities: readEntities(),
    activeEntityId: readActiveEntityId(),
    activeId: readActiveStartupId(),
    view: 'entities',
    pages: null,
    pagesOwner: null,
    focused: null,
    pendingFocus: null,
    overlays: {},
    codeDrawerMounted: false,
    codeTarget: null,
    graphScope: null,
    graphNode: null,
    assistantText: '',
    initialPage: null,
    initialZone: null,
    initialScreen: null,
    engineDialog: false,
    menu: null,
    prompt: null,
    welcome: storage.get(KEYS.onboarded) === null,
    version: null,
  };
}

// Overlays whose screens are mounted below instead of a pending frame.
export const OWN_SCREENS: ReadonlySet<string> = new Set([
  'sessionFlow',
  'myPhrases',
  'myTerms',
  'phrasebook',
  'graph',
  'arch',
  'approvals',
  'upcoming',
  'rules',
  'docs',
  'connectSource',
  'import',
  'glossary',
  'palette',
  'factory',
  'conflicts',
  'assistant',
  'theme',
]);

// The name prompt's title and placeholder for what it names.
function promptTexts(p: Prompt | null, t: (k: string) => string): { title: string; placeholder: string } {
  switch (p?.kind) {
    case 'emoji':
      return { title: t('shell.promptEmoji'), placeholder: '🚀 💎 ⚡ 🔥' };
    case 'newEntity':
      return p.entityKind === 'company'
        ? { title: t('shell.promptNewCompany'), placeholder: t('shell.companyName') }
        : { title: t('shell.promptNewPersonal'), placeholder: t('shell.spaceName') };
    case 'newService':
      return { title: t('shell.promptNewService'), placeholder: t('shell.serviceName') };
    default:
      return { title: t('shell.promptRename'), placeholder: t('shell.startupName') };
  }
}

const hookText = (payload: unknown): string => (typeof payload === 'string' ? payload : JSON.stringify(payload));

export function AppShell({ invoke = ipcInvoke, listen = ipcListen }: { invoke?: InvokeFn; listen?: typeof ipcListen }) {
  const { lang, t } = useText();
  const engineTools = useEngineTools();
  const [switching, startTransition] = useTransition();
  const live = useRef<ShellData | null>(null);
  if (live.current === null) live.current = initialData();
  const [data, setData] = useState<ShellData>(live.current);

  const set = useCallback((patch: Partial<ShellData>) => {
    live.current = { ...live.current!, ...patch };
    setData(live.current);
  }, []);
  const cur = () => live.current!;
  // The summary popup and log request of this window (the injected invoke in tests).
  const summaryRef = useRef<SummaryController | null>(null);
  if (summaryRef.current === null)
    summaryRef.current = invoke === ipcInvoke ? windowSummaryController : createSummaryController({ invoke, status: sessionStatus });
  const summaryCtl = summaryRef.current;
  const summaryView = useSummaryState(summaryCtl);
  const grantedCwd = () => cur().startups.find((s) => s.id === cur().activeId)?.grant?.canonicalPath ?? null;
  const livePanes = (): string[] => {
    const d = cur();
    if (d.activeId === null) return [];
    return d.activeId === d.pagesOwner && d.pages ? allLeaves(d.pages) : storedPanes(d.activeId);
  };

  // ---- persistence ---------------------------------------------------------------------

  const commitStartups = useCallback(
    (list: Startup[]) => {
      set({ startups: list });
      writeStartups(list);
    },
    [set],
  );
  const commitActive = useCallback(
    (id: string | null) => {
      set({ activeId: id });
      writeActiveStartupId(id);
    },
    [set],
  );
  const commitEntities = useCallback(
    (list: Entity[]) => {
      set({ entities: list });
      writeEntities(list);
    },
    [set],
  );
  const commitActiveEntity = useCallback(
    (id: string | null) => {
      set({ activeEntityId: id });
      writeActiveEntityId(id);
    },
    [set],
  );
  // Pages are written only for their owner while it is the active startup, so a fast switch
  // never stores one startup's pages under another's key.
  const commitWork = useCallback(
    (step: ops.WorkState & { destroyed?: string[] }) => {
      const d = cur();
      for (const id of step.destroyed ?? []) destroyTerminal(id);
      const focused = ops.settleFocus(step);
      set({ pages: step.pages, focused });
      if (step.pages && d.pagesOwner !== null && d.pagesOwner === d.activeId) writePages(d.pagesOwner, step.pages);
    },
    [set],
  );

  const setView = useCallback(
    (view: View) => {
      const d = cur();
      if ((view === 'startup' || view === 'work') && d.activeId === null) return;
      // a request for the console's first page is consumed by the visit it was made for
      const patch: Partial<ShellData> = view === 'startup' ? { view } : { view, initialPage: null };
      startTransition(() => set(patch));
    },
    [set],
  );

  const focusPane = useCallback((id: string | null) => set({ focused: id }), [set]);

  // The workspace's code, fetched once the first frame is on screen.
  useEffect(() => {
    const timer = setTimeout(() => void loadWorkspace().catch(() => {}), 0);
    return () => clearTimeout(timer);
  }, []);

  // ---- changes from elsewhere -----------------------------------------------------------

  // Another page changed a key this shell holds in memory (its write was refused and the stored
  // value read back, or merged with this page's change): the shell takes it up, so its next
  // write is based on it and never puts the other page's change back.
  useEffect(
    () =>
      storage.onExternalChange((keys) => {
        const d = cur();
        const moved = new Set(keys);
        const patch: Partial<ShellData> = {};
        if (moved.has(KEYS.startups)) patch.startups = readStartups();
        if (moved.has(KEYS.entities)) patch.entities = readEntities();
        if (moved.has(KEYS.activeStartup)) patch.activeId = readActiveStartupId();
        if (moved.has(KEYS.activeEntity)) patch.activeEntityId = readActiveEntityId();
        if (moved.has(KEYS.onboarded)) patch.welcome = storage.get(KEYS.onboarded) === null;
        // The pages of the startup shown, while it stays the one shown (another one's are read
        // when it is selected).
        const owner = d.pagesOwner;
        if (owner !== null && (patch.activeId ?? d.activeId) === owner && (moved.has(KEYS.pages(owner)) || moved.has(KEYS.layout(owner)))) {
          const pages = readPages(owner);
          if (pages && pages.pages.length > 0) {
            patch.pages = pages;
            if (d.focused !== null && !allLeaves(pages).includes(d.focused)) patch.focused = null;
          }
        }
        if (Object.keys(patch).length > 0) set(patch);
      }),
    [set],
  );

  // ---- repairs: default and active startup, entities ------------------------------------

  useEffect(() => {
    const d = cur();
    if (d.startups.length === 0) {
      const id = startupId();
      moveLegacyLayout(id);
      const st: Startup = { id, name: 'default', emoji: '🚀', createdAt: Date.now() };
      commitStartups([st]);
      commitActive(id);
    } else if (d.activeId === null || !d.startups.some((s) => s.id === d.activeId)) {
      commitActive(d.startups[0]!.id);
    }
  }, [data.startups, data.activeId, commitStartups, commitActive]);

  useEffect(() => {
    const d = cur();
    const repaired = repairEntities(d.entities, d.startups, () => defaultEntity());
    if (repaired.changed) {
      commitEntities(repaired.entities);
      commitStartups(repaired.startups);
    }
    const ents = cur().entities;
    const active = cur().activeEntityId;
    if (active === null || !ents.some((e) => e.id === active)) commitActiveEntity(ents[0]?.id ?? null);
  }, [data.entities, data.startups, data.activeEntityId, commitEntities, commitStartups, commitActiveEntity]);

  // ---- pages of the active startup ----------------------------------------------------

  useEffect(() => {
    const d = cur();
    if (d.activeId === d.pagesOwner) return;
    if (d.activeId === null) {
      set({ pages: null, pagesOwner: null, focused: null });
      return;
    }
    let pages = readPages(d.activeId);
    if (!pages || pages.pages.length === 0) pages = singlePaneLayout();
    writePages(d.activeId, pages);
    set({ pages, pagesOwner: d.activeId, focused: null });
  }, [data.activeId, set]);

  // Focus follows the page: the pending pane once the pages hold it (on another page, that page
  // is shown first, so a jump never lands beside the pane), else the first pane.
  useEffect(() => {
    const d = cur();
    const onPage = leaves(currentPage(d.pages));
    const pending = d.pendingFocus;
    const otherPage = pending === null || !d.pages || onPage.includes(pending) ? -1 : d.pages.pages.findIndex((p) => leaves(p).includes(pending));
    if (pending !== null && d.pages && otherPage >= 0 && d.pagesOwner === d.activeId) {
      commitWork({ pages: { ...d.pages, active: otherPage }, focused: pending });
      set({ pendingFocus: null });
    } else if (pending !== null && onPage.includes(pending)) {
      set({ focused: pending, pendingFocus: null });
    } else if (d.focused === null && onPage.length > 0) {
      set({ focused: onPage[0]! });
    }
  }, [data.pages, data.focused, data.pendingFocus, data.pagesOwner, commitWork, set]);

  // ---- start-up effects -----------------------------------------------------------------

  useEffect(() => {
    if (updateChecked) return;
    updateChecked = true;
    // What the start-up measurement reads: the shell's first commit has reached the screen.
    performance.mark?.('plorin:first-render');
    void createUserBackup({ invoke }).backupNow();
    // Loaded on its own after the first render; nothing waits for it.
    import('../updater/updater')
      .then((m) => m.checkForUpdate())
      .catch((e) => console.warn('[updater] check failed:', e));
  }, []);

  // the home-push timer: 5 s after mount, then every 120 s, while the shell lives
  useHomePush(invoke);

  // The cloud settings, asked once; the sync and the remote worker exist only when enabled.
  useEffect(() => {
    void startCloud(invoke);
  }, [invoke]);
  const cloudEnabled = useCloudEnabled();

  useEffect(() => {
    let alive = true;
    void fetchVersion(invoke).then((v) => alive && v && set({ version: v }));
    return () => {
      alive = false;
    };
  }, [invoke, set]);

  // Each raw hook record goes to the status store, then to the "Agent finished" rule; the
  // records recovered at start only restore the statuses.
  useEffect(() => {
    // Live records that arrive while the recovery runs are newer than what it returns: they
    // wait and are applied after it, so an older recovered record never overwrites them.
    let early: string[] | null = [];
    let unlisten: Unlisten | null = listen<unknown>('session-hook', (payload) => {
      const raw = hookText(payload);
      if (early) early.push(raw);
      else sessionStatus.applyHookRecord(raw);
      notifyStore.maybeNotifyDone(raw);
    });
    let active = true;
    invoke<unknown>('recover_sessions')
      .then((records) => {
        if (active && Array.isArray(records)) for (const r of records) sessionStatus.applyHookRecord(hookText(r));
      })
      .catch(() => {})
      .finally(() => {
        const waiting = early ?? [];
        early = null;
        if (active) for (const raw of waiting) sessionStatus.applyHookRecord(raw);
      });
    return () => {
      active = false;
      unlisten?.();
      unlisten = null;
    };
  }, [invoke, listen]);

  // Which startup each pane belongs to, so harvested agent output lands in its graph.
  const registeredPanes = useRef(new Set<string>());
  useEffect(() => {
    const d = cur();
    for (const st of d.startups) {
      const panes = st.id === d.pagesOwner && d.pages ? allLeaves(d.pages) : storedPanes(st.id);
      for (const paneId of panes) {
        const key = `${paneId}\n${st.id}`;
        if (registeredPanes.current.has(key)) continue;
        registeredPanes.current.add(key);
        invoke('register_pane_startup', { paneId, startupId: st.id }).catch(() => {});
      }
    }
  }, [data.startups, data.pages, data.activeId, invoke]);

  const registeredGrants = useRef(new Set<string>());
  useEffect(() => {
    for (const st of cur().startups) {
      if (!st.grant?.requestedPath) continue;
      const key = `${st.id}\n${st.grant.requestedPath}`;
      if (registeredGrants.current.has(key)) continue;
      registeredGrants.current.add(key);
      invoke('grant_project_path', { startupId: st.id, requestedPath: st.grant.requestedPath }).catch(() => {});
    }
  }, [data.startups, invoke]);

  // ---- startups ---------------------------------------------------------------------------

  // The view stays "work" when it is "work", else becomes "startup".
  const selectFromRail = useCallback(
    (id: string) => {
      const d = cur();
      const next: View = d.view === 'work' ? 'work' : 'startup';
      if (id !== d.activeId) commitActive(id);
      setView(next);
    },
    [commitActive, setView],
  );

  const openStartup = useCallback(
    (id: string, paneId?: string) => {
      set({ pendingFocus: paneId ?? null });
      if (paneId) {
        selectFromRail(id);
        return;
      }
      if (cur().activeId !== id) commitActive(id);
      setView('startup');
    },
    [commitActive, selectFromRail, set, setView],
  );

  const jumpToPane = useCallback(
    (paneId: string) => {
      const d = cur();
      const owner = shellOps.paneOwner(d.startups, paneId, d.pagesOwner, d.pages, (id) => readPages(id));
      if (owner === null) return;
      // The focus effect shows the pane's page and focuses it once the owner's pages are loaded.
      if (owner === d.activeId) set({ pendingFocus: paneId });
      else set({ pendingFocus: paneId, activeId: owner }); // not persisted
      setView('work');
    },
    [set, setView],
  );

  const createStartup = useCallback(
    async (name: string, emoji: string) => {
      const d = cur();
      const id = makeUniqueId('startup', (x) => cur().startups.some((s) => s.id === x));
      const outcome = await grantFolder(id, fill(t('grant.pickTitle'), { name }), invoke);
      if (outcome.kind === 'failed') return;
      const st = shellOps.newStartup(
        id,
        name,
        emoji,
        Date.now(),
        d.activeEntityId,
        outcome.kind === 'granted' ? outcome.grant : null,
      );
      commitStartups([...cur().startups, st]);
      writePages(id, singlePaneLayout());
      commitActive(id);
    },
    [commitActive, commitStartups, invoke, t],
  );

  const deleteStartup = useCallback(
    async (id: string) => {
      const d = cur();
      const st = d.startups.find((s) => s.id === id);
      set({ menu: null });
      if (!st) return;
      const stored = id === d.pagesOwner && d.pages ? allLeaves(d.pages) : storedPanes(id);
      const live = await invoke<LiveSessionRow[]>('list_pane_sessions').catch(() => [] as LiveSessionRow[]);
      const { panes, running } = panesOfStartup(id, stored, Array.isArray(live) ? live : []);
      const text = `${t('shell.deleteStartupPrefix')}${st.name}${t('shell.deleteStartupSuffix')}${t('shell.deleteSessionsPrefix')}${running}${t('shell.deleteSessionsSuffix')}`;
      if (!confirmBox(text)) return;
      // The grant ends with its startup, at once: its folder is no longer readable through the
      // commands, nor captured. A grant that stays would outlive the startup, so no delete then.
      try {
        await invoke('revoke_project_path', { startupId: id });
      } catch (e) {
        alertBox(fill(t('grant.revokeFailed'), { error: backendErrorText(errorMessage(e), lang).text }));
        return;
      }
      for (const p of panes) destroyTerminal(p);
      deleteStartupRecords(id);
      const rest = cur().startups.filter((s) => s.id !== id);
      commitStartups(rest);
      // The next active startup is one of the same company, so a delete never lands elsewhere.
      const sameEntity = rest.filter((s) => (s.entityId ?? null) === (st.entityId ?? null));
      if (cur().activeId === id) commitActive(sameEntity[0]?.id ?? null);
    },
    [commitActive, commitStartups, invoke, lang, set, t],
  );

  const updateStartup = useCallback(
    (id: string, patch: Partial<Startup>) => {
      commitStartups(cur().startups.map((s) => (s.id === id ? { ...s, ...patch } : s)));
    },
    [commitStartups],
  );

  // Where the shell has no folder dialog, "Grant folder…" asks for the path as text.
  const pathPrompt = usePathPrompt();
  const askPath = pathPrompt.ask;
  const grantFor = useCallback(
    async (id: string, title?: string, path?: string) => {
      const outcome = path
        ? await grantPath(id, path, invoke)
        : await grantFolder(id, title ?? t('grant.title'), invoke, Date.now, askPath);
      if (outcome.kind !== 'granted') return false;
      updateStartup(id, { grant: outcome.grant });
      return true;
    },
    [invoke, updateStartup, askPath, t],
  );

  // ---- entities -------------------------------------------------------------------------

  const selectEntity = useCallback(
    (id: string) => {
      commitActiveEntity(id);
      setView('home');
    },
    [commitActiveEntity, setView],
  );

  const createEntity = useCallback(
    (kind: EntityKind, name?: string) => {
      const made = newEntity(kind, cur().entities);
      const e = name && name.trim() !== '' ? { ...made, name: name.trim() } : made;
      commitEntities([...cur().entities, e]);
      selectEntity(e.id);
    },
    [commitEntities, selectEntity],
  );

  const deleteEntity = useCallback(
    (id: string) => {
      const d = cur();
      const e = d.entities.find((x) => x.id === id);
      if (!e) return;
      const count = d.startups.filter((s) => s.entityId === id).length;
      if (count > 0) {
        alertBox(`'${e.name}' has ${count} service(s) — move or delete them first before you can remove this entity.`);
        return;
      }
      if (d.entities.length <= 1) {
        alertBox("You can't delete the last entity.");
        return;
      }
      if (!confirmBox(`Delete entity '${e.name}'?`)) return;
      const rest = d.entities.filter((x) => x.id !== id);
      commitEntities(rest);
      if (d.activeEntityId === id) commitActiveEntity(rest[0]?.id ?? null);
    },
    [commitActiveEntity, commitEntities],
  );

  // ---- overlays -------------------------------------------------------------------------

  const setOverlay = useCallback(
    (key: OverlayKey, open: boolean) => {
      const patch: Partial<ShellData> = { overlays: { ...cur().overlays, [key]: open } };
      if (key === 'codeDrawer' && open) patch.codeDrawerMounted = true;
      if (key === 'graph') graphScreen.reset();
      if (key === 'arch') archScreen.reset();
      if (key === 'graph' && !open) {
        patch.graphScope = null;
        patch.graphNode = null;
      }
      if (key === 'assistant' && !open) patch.assistantText = '';
      set(patch);
    },
    [set],
  );
  const toggleOverlay = useCallback((key: OverlayKey) => setOverlay(key, !cur().overlays[key]), [setOverlay]);
  // A screen installed from the Factory opens in its area page.
  const openAreaScreen = (req: { startupId: string; zone: string; type: string; scopeId: string }) => {
    set({ initialScreen: req, initialZone: req.zone, overlays: { ...cur().overlays, factory: false } });
    setView('startup');
  };

  const paneLabel = useCallback(
    (id: string) => shellOps.paneLabel(cur().startups.find((s) => s.id === cur().activeId), id),
    [],
  );

  // ---- work view operations -------------------------------------------------------------

  const work = () => ({ pages: cur().pages, focused: cur().focused });
  const newPane = () => newPaneId();
  const split = (direction: 'row' | 'column') => commitWork(ops.split(work(), direction, newPane));
  const closePane = () => commitWork(ops.closeFocused(work(), newPane));
  const resetPage = () => commitWork(ops.resetPage(work(), cur().activeId !== null, newPane));
  const addPage = () => commitWork(ops.addPageStep(work(), newPane));
  const closePage = (n: number) => commitWork(ops.closePageStep(work(), n));
  const switchPage = (n: number) => commitWork(ops.switchPageStep(work(), n));

  // ---- palette dispatch -----------------------------------------------------------------

  // Program-sent text reaches a pane only when a known agent runs in it, and is typed without a
  // return: the user sends it.
  // A send that did not arrive is said, with its fix (never silently dropped).
  const [sendNotice, setSendNotice] = useState<SendNotice | null>(null);
  const writeToPane = useCallback(
    (paneId: string, text: string) =>
      void sendToAgentPane(paneId, text, { addReturn: false, invoke }).then(
        (r) => setSendNotice(noticeFor(r, { kind: 'pane', paneId }, text)),
        () => setSendNotice(noticeFor({ delivered: false, reason: 'send_failed' }, { kind: 'pane', paneId }, text)),
      ),
    [invoke],
  );
  const sendToZone = (startupId: string, zone: string, text: string) =>
    void dispatchToZoneDetailed(startupId, zone, text, undefined, { invoke, listen }).then(
      (r) => setSendNotice(noticeFor(r, { kind: 'zone', startupId, zone }, text)),
      () => setSendNotice(noticeFor({ delivered: false, reason: 'send_failed' }, { kind: 'zone', startupId, zone }, text)),
    );
  const fixSend = (n: SendNotice) => {
    setSendNotice(null);
    const target = n.target;
    if (!target) return;
    switch (actionFor(n)) {
      case 'startAgent':
        if (target.kind === 'pane')
          void startAgentThenSend(target.paneId, n.text, 'claude', undefined, { invoke, listen }).then((r) =>
            setSendNotice(noticeFor(r, target, n.text)),
          );
        return;
      case 'grant':
        if (target.kind === 'zone') window.dispatchEvent(new CustomEvent('veskel:request-grant', { detail: { startupId: target.startupId } }));
        return;
      case 'openArea':
        if (target.kind === 'zone') {
          if (target.startupId !== cur().activeId) commitActive(target.startupId);
          set({ initialZone: target.zone });
          setView('startup');
        }
        return;
      case 'retry':
        if (target.kind === 'pane') writeToPane(target.paneId, n.text);
        else sendToZone(target.startupId, target.zone, n.text);
        return;
    }
  };
  const pendingRef = useRef<PendingDispatch | null>(null);
  if (pendingRef.current === null) pendingRef.current = new PendingDispatch((id, text) => writeToPane(id, text));
  useEffect(() => () => pendingRef.current?.dispose(), []);

  // The assistant's "send to agent": the focused pane of the current page, else its first pane,
  // focused and given the text with one return. Answers whether the text reached an agent: the
  // pane must run one (program-sent text never lands in a bare shell) and the write must succeed.
  const sendToAgent = async (text: string): Promise<boolean> => {
    const d = cur();
    const onPage = d.activeId !== null && d.pagesOwner === d.activeId && d.pages ? leaves(currentPage(d.pages)) : null;
    const target = agentTarget(onPage, d.focused);
    if (target === null) return false;
    focusPane(target);
    return (await sendToAgentPane(target, text, { addReturn: true, invoke })).delivered;
  };

  const dispatchText = (startupId: string, text: string, zone = 'main') => {
    const d = cur();
    const onPage = d.activeId !== null && d.pagesOwner === d.activeId && d.pages ? leaves(currentPage(d.pages)) : null;
    const plan = planDispatch({ activeStartupId: d.activeId, pagePanes: onPage, focusedPane: d.focused }, startupId, text, zone);
    if (plan.kind === 'zone') {
      sendToZone(plan.startupId, plan.zone, plan.text);
      if (plan.startupId !== cur().activeId) commitActive(plan.startupId);
      set({ initialZone: plan.zone });
      setView('startup');
    } else if (plan.kind === 'pane') {
      focusPane(plan.paneId);
      setView('work');
      writeToPane(plan.paneId, plan.text);
    } else if (plan.kind === 'pending') {
      pendingRef.current!.set(plan.startupId, plan.text);
      selectFromRail(plan.startupId);
    } else {
      setSendNotice({ reason: 'no_pane', target: null, text });
    }
  };

  // A page change lets a waiting dispatch write to its startup's first pane 700 ms later; a
  // further change within that time cancels the write.
  const currentPageTree = currentPage(data.pages);
  useEffect(() => {
    const d = cur();
    const owner = d.pagesOwner !== null && d.pagesOwner === d.activeId ? d.activeId : null;
    const paneId = pendingRef.current!.pageChanged(owner, owner ? leaves(currentPage(d.pages)) : []);
    if (paneId !== null) focusPane(paneId);
  }, [data.pagesOwner, data.pages?.active, currentPageTree === null]); // eslint-disable-line react-hooks/exhaustive-deps

  // ---- keys -----------------------------------------------------------------------------

  const runAction = (a: Action): void => {
    switch (a.type) {
      case 'toggleCodeDrawer':
        return toggleOverlay('codeDrawer');
      case 'dispatch':
        return void window.dispatchEvent(new CustomEvent(a.name, { detail: a.detail }));
      case 'toggle':
        return toggleOverlay(a.overlay);
      case 'view':
        return setView(a.view);
      case 'split':
        return split(a.direction);
      case 'closePane':
        return closePane();
      case 'controlRoom':
        set({ initialPage: 'map' });
        return setView('startup');
      case 'openFactory':
        return setOverlay('factory', true);
      case 'closeSummary':
        return summaryCtl.summary.set(null);
      case 'requestSummary':
        return void summaryCtl.requestSummary(a.paneId, t('agent.summaryNone'), grantedCwd());
      case 'scrollMode':
        return void invoke('scroll_mode', { id: a.paneId }).catch(() => {});
      case 'closeLog':
        return summaryCtl.log.close();
      case 'openLog':
        return void summaryCtl.openLog(a.paneId, grantedCwd());
      case 'hideEngine':
        return setEngineTools(false);
      case 'openEngineDialog':
        return set({ engineDialog: true });
      case 'selectStartup':
        return selectFromRail(a.id);
      case 'focusPane':
        return focusPane(a.id);
      case 'switchPage':
        return switchPage(a.index);
    }
  };
  const runRef = useRef(runAction);
  runRef.current = runAction;
  const engineRef = useRef(engineTools);
  engineRef.current = engineTools;

  useEffect(() => {
    const mac = detectMac();
    const onKey = (e: KeyboardEvent) => {
      const d = cur();
      const press = translate(toPress(e), mac, { codeDrawerOpen: !!d.overlays.codeDrawer });
      const target = e.target as Element | null;
      const listed = startupsOfEntity(d.startups, d.activeEntityId);
      const decision = decide(press, {
        codeDrawerOpen: !!d.overlays.codeDrawer,
        fromCodeDrawer: !!target?.closest?.('[data-code-drawer]'),
        fromPalette: !!target?.closest?.('[data-palette]'),
        fromTextField: isTextEntry(target),
        activeStartupId: d.activeId,
        startupIds: listed.map((s) => s.id),
        storedStartupIds: d.startups.map((s) => s.id),
        focusedPane: d.focused,
        panes: leaves(currentPage(d.pages)),
        pageCount: d.pages?.pages.length ?? 0,
        activePage: d.pages?.active ?? 0,
        summaryShown: summaryCtl.summary.get() !== null,
        logShown: summaryCtl.log.get() !== null,
        engineShown: engineRef.current,
      });
      if (decision.outcome === 'ignore') return;
      e.preventDefault();
      if (decision.outcome === 'consume') e.stopPropagation();
      if (decision.action) runRef.current(decision.action);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  // ---- in-page events -----------------------------------------------------------------

  useEffect(() => {
    const onGrant = (e: Event) => {
      const detail = (e as CustomEvent<{ startupId?: string; path?: string }>).detail;
      const id = detail?.startupId;
      if (!id) return;
      void grantFor(id, undefined, typeof detail.path === 'string' && detail.path !== '' ? detail.path : undefined).then((granted) => {
        if (granted) window.dispatchEvent(new CustomEvent('veskel:grant-done', { detail: { startupId: id } }));
      });
    };
    const onCodeAt = (e: Event) => {
      const detail = (e as CustomEvent<{ path?: string; line?: number }>).detail;
      if (!detail?.path) return;
      set({ codeTarget: { path: detail.path, line: detail.line ?? null } });
      setOverlay('codeDrawer', true);
    };
    window.addEventListener('veskel:request-grant', onGrant);
    window.addEventListener('veskel:open-code-at', onCodeAt);
    return () => {
      window.removeEventListener('veskel:request-grant', onGrant);
      window.removeEventListener('veskel:open-code-at', onCodeAt);
    };
  }, [grantFor, set, setOverlay]);

  // An area's hidden agent pane shown in the workspace (its agent did not start: the user looks
  // at the pane and answers what it asks), on a page of its own unless a page already holds it.
  useEffect(() => {
    const onOpenPane = (e: Event) => {
      const detail = (e as CustomEvent<{ startupId?: string; paneId?: string }>).detail;
      const d = cur();
      if (!detail?.startupId || !detail.paneId || d.activeId !== detail.startupId || d.pagesOwner !== detail.startupId) return;
      const paneId = detail.paneId;
      if (d.pages && allLeaves(d.pages).includes(paneId)) set({ pendingFocus: paneId });
      else commitWork(ops.addPageStep({ pages: d.pages, focused: d.focused }, () => paneId));
      setView('work');
    };
    window.addEventListener('veskel:open-pane', onOpenPane);
    return () => window.removeEventListener('veskel:open-pane', onOpenPane);
  }, [commitWork, set, setView]);

  useEscape(data.menu !== null, () => set({ menu: null }));

  // ---- render ---------------------------------------------------------------------------

  const active = data.startups.find((s) => s.id === data.activeId) ?? null;
  const page = currentPage(data.pages);
  const paneCount = leaves(page).length;
  const dismissWelcome = () => {
    storage.set(KEYS.onboarded, '1');
    set({ welcome: false });
  };
  const defaultStartupId = data.activeId ?? data.startups[0]?.id ?? null;

  const rail = (
    <StartupRail
      startups={data.startups}
      activeEntityId={data.activeEntityId}
      activeId={data.activeId}
      onSelect={selectFromRail}
      onCreate={(typed, rows) => void createStartup(shellOps.railStartupName(typed, rows), shellOps.randomEmoji())}
      onContextMenu={(startupId, x, y) => set({ menu: { startupId, x, y } })}
      onReorder={(listed, from, to) => commitStartups(shellOps.reorderStartups(cur().startups, listed, from, to))}
    />
  );

  let body;
  if (data.view === 'entities') {
    body = (
      <EntityPicker
        entities={data.entities}
        startups={data.startups}
        activeEntityId={data.activeEntityId}
        onSelect={selectEntity}
        onCreate={(kind) => set({ prompt: { kind: 'newEntity', entityKind: kind, initial: newEntity(kind, cur().entities).name } })}
        onRename={(id, name) => commitEntities(cur().entities.map((e) => (e.id === id ? { ...e, name } : e)))}
        onDelete={deleteEntity}
      />
    );
  } else if (data.view === 'home') {
    body = (
      <Suspense fallback={<p className="muted">Loading portfolio...</p>}>
        <PortfolioHome
          entityId={data.activeEntityId}
          onOpen={(id, paneId) => openStartup(id, paneId)}
          onBack={() => setView('entities')}
          onCreateService={() => set({ prompt: { kind: 'newService', initial: '' } })}
          startups={data.startups}
          invoke={invoke}
          listen={listen}
        />
      </Suspense>
    );
  } else if (data.view === 'startup' && active) {
    body = (
      <div className="with-rail">
        {rail}
        <Suspense fallback={<p className="muted">Loading startup console...</p>}>
          <StartupView
            startup={active}
            initialPage={data.initialPage}
            onInitialPageConsumed={() => set({ initialPage: null })}
            onWorkspace={() => setView('work')}
            onHome={() => setView('home')}
            onOpenPane={(id) => {
              set({ pendingFocus: id });
              setView('work');
            }}
            onOpenFactory={() => setOverlay('factory', true)}
            onPrefetchFactory={prefetchFactory}
            initialZone={data.initialZone}
            onZoneConsumed={() => set({ initialZone: null })}
            initialScreen={data.initialScreen && data.initialScreen.startupId === active.id ? data.initialScreen : null}
            onInitialScreenConsumed={() => set({ initialScreen: null })}
            invoke={invoke}
            listen={listen}
          />
        </Suspense>
      </div>
    );
  } else {
    body = (
      <div className="with-rail">
        {rail}
        <div className="work-area">
          <WorkToolbar
            startup={active}
            paneCount={paneCount}
            focusedPane={data.focused}
            appVersion={data.version}
            engineTools={engineTools}
            switching={switching}
            onOpenStartup={() => setView('startup')}
            onWorkItems={() => {
              set({ initialPage: 'workitems' });
              setView('startup');
            }}
            onOpenFactory={() => setOverlay('factory', true)}
            onPrefetchFactory={prefetchFactory}
            onSplit={split}
            onToggleCode={() => toggleOverlay('codeDrawer')}
            onClosePane={closePane}
            onResetPage={resetPage}
            onOpenGraph={() => {
              set({ graphScope: null });
              setOverlay('graph', true);
            }}
            onSummary={() => {
              const f = cur().focused;
              if (f) void summaryCtl.requestSummary(f, t('agent.summaryNone'), grantedCwd());
            }}
            onLog={() => {
              const f = cur().focused;
              if (f) void summaryCtl.openLog(f, grantedCwd());
            }}
          />
          <PageTabs layout={data.pages} onSwitch={switchPage} onAdd={addPage} onClose={closePage} />
          <Suspense fallback={<div className="workspace-loading" />}>
          <WorkspaceFrame
            layout={page}
            focusedId={data.focused}
            onFocusPane={focusPane}
            paneLabel={paneLabel}
            onLayoutChange={(p) => commitWork({ pages: replaceActivePage(cur().pages!, p), focused: cur().focused })}
            startup={active}
            summaryPane={summaryView?.paneId ?? null}
            onSummary={(id) => void summaryCtl.summarizeKnown(id, t('agent.summaryNone'), grantedCwd())}
          />
          </Suspense>
        </div>
      </div>
    );
  }

  const overlayFrames = (Object.keys(OVERLAY_TITLES) as (keyof typeof OVERLAY_TITLES)[])
    .filter((k) => data.overlays[k] && !OWN_SCREENS.has(k))
    .map((k) => {
      let title = t(OVERLAY_TITLES[k]);
      if ((k === 'rules' || k === 'assistant' || k === 'docs' || k === 'connectSource') && defaultStartupId) {
        const st = data.startups.find((s) => s.id === defaultStartupId);
        if (st) title = `${title} · ${st.emoji} ${st.name}`;
      }
      return <PendingFrame key={k} title={title} full={k === 'factory'} onClose={() => setOverlay(k, false)} />;
    });

  const menuStartup = data.menu ? data.startups.find((s) => s.id === data.menu!.startupId) : undefined;
  const promptStartup = data.prompt && 'startupId' in data.prompt ? data.startups.find((s) => s.id === (data.prompt as { startupId: string }).startupId) : undefined;

  return (
    <div className="app-shell" data-view={data.view}>
      <GlobalTopBar
        view={data.view}
        startups={data.startups}
        activeStartup={active}
        activeEntityName={data.entities.find((e) => e.id === data.activeEntityId)?.name ?? ''}
        codeDrawerOpen={!!data.overlays.codeDrawer}
        engineTools={engineTools}
        appVersion={data.version}
        onSelectStartup={(id) => {
          if (id !== cur().activeId) commitActive(id);
          setView('startup');
        }}
        onView={setView}
        onToggleArch={() => toggleOverlay('arch')}
        onOpenImport={() => setOverlay('import', true)}
        onOpenPalette={() => setOverlay('palette', true)}
        onOpenShortcuts={() => setOverlay('shortcuts', true)}
        onOpenGlossary={() => setOverlay('glossary', true)}
        onOpenConflicts={() => setOverlay('conflicts', true)}
        onJump={jumpToPane}
        invoke={invoke}
      />
      <StorageBanner />
      <main className="shell-body">{body}</main>

      {cloudEnabled && (
        <ErrorBoundary name="cloud">
          <Suspense fallback={null}>
            <CloudSync invoke={invoke} />
            <RemoteWorker invoke={invoke} />
          </Suspense>
        </ErrorBoundary>
      )}

      <FloatingLaunchers
        showStartupTools={data.view !== 'entities' && active !== null}
        onOpen={(k) => setOverlay(k, true)}
        startupId={active?.id ?? null} focusedPane={data.focused} invoke={invoke}
      />

      {data.codeDrawerMounted && (
        <ErrorBoundary name="code">
          <Suspense
            fallback={
              <aside className="code-drawer" data-code-drawer="" hidden={!data.overlays.codeDrawer} aria-label={t('code.drawerLabel')}>
                <p className="muted">{t('code.title')}…</p>
              </aside>
            }
          >
            <CodeDrawer
              startupId={active?.id ?? null}
              cwd={active?.grant?.canonicalPath ?? null}
              target={data.codeTarget}
              hidden={!data.overlays.codeDrawer}
              onClose={() => setOverlay('codeDrawer', false)}
              invoke={invoke}
            />
          </Suspense>
        </ErrorBoundary>
      )}

      {overlayFrames}
      {sendNotice && <SendNoticeBar notice={sendNotice} onAction={fixSend} onDismiss={() => setSendNotice(null)} />}
      {data.overlays.factory && (
        <Suspense fallback={<div className="modal-backdrop"><p className="modal muted">Loading Factory...</p></div>}>
          <Factory
            activeStartupName={active?.name}
            onClose={() => setOverlay('factory', false)}
            {...(active
              ? {
                  onRunAgent: (prompt: string) => import('../factory/shellCallbacks').then((m) => m.runFactoryAgent(cur().activeId, prompt, { invoke, listen })),
                  onInstallDraftToActiveArea: (spec: ScreenSpec) =>
                    import('../factory/shellCallbacks').then((m) => m.installDraftForStartup(cur().activeId, spec, openAreaScreen)),
                  onInstallWorkflowPackToActiveAreas: (templates: readonly WorkflowTemplate[]) =>
                    import('../factory/shellCallbacks').then((m) => m.installPackForStartup(cur().activeId, templates, openAreaScreen)),
                }
              : {})}
          />
        </Suspense>
      )}

      <SummaryContext.Provider value={summaryCtl}>
        <SummaryLogHost invoke={invoke} />
      </SummaryContext.Provider>
      <Suspense fallback={null}>
        {data.overlays.sessionFlow && (
          <SessionFlow panes={livePanes()} invoke={invoke} status={sessionStatus} onClose={() => setOverlay('sessionFlow', false)} />
        )}
        {data.overlays.myPhrases && <MyPhrases invoke={invoke} onClose={() => setOverlay('myPhrases', false)} />}
        {data.overlays.myTerms && <MyTerms invoke={invoke} onClose={() => setOverlay('myTerms', false)} />}
        {data.overlays.phrasebook && <Phrasebook invoke={invoke} onClose={() => setOverlay('phrasebook', false)} />}
        {data.overlays.glossary && <GlossaryPanel open onClose={() => setOverlay('glossary', false)} />}
        {data.overlays.theme && (
          <Suspense fallback={null}>
            <ThemePicker onClose={() => setOverlay('theme', false)} />
          </Suspense>
        )}
        {data.overlays.conflicts && (
          <ConflictPanel open startupId={data.activeId} invoke={invoke} onClose={() => setOverlay('conflicts', false)} />
        )}
        {data.overlays.assistant && (
          <AssistantPanel
            open
            startupId={defaultStartupId}
            initialText={data.assistantText}
            onSendToAgent={sendToAgent}
            onOpenNode={(nodeId) =>
              set({ graphScope: defaultStartupId, graphNode: nodeId, overlays: { ...cur().overlays, graph: true } })
            }
            onOpenApprovals={() => setOverlay('approvals', true)}
            invoke={invoke}
            onClose={() => setOverlay('assistant', false)}
          />
        )}
        {data.overlays.approvals && <ProposalsPanel open invoke={invoke} onClose={() => setOverlay('approvals', false)} />}
        {data.overlays.upcoming && <UpcomingPanel open invoke={invoke} onClose={() => setOverlay('upcoming', false)} />}
        {data.overlays.rules && (
          <RulesPanel open startupId={defaultStartupId} invoke={invoke} onClose={() => setOverlay('rules', false)} />
        )}
        {data.overlays.docs && (
          <DocumentsPanel
            open
            startupId={defaultStartupId}
            invoke={invoke}
            onClose={() => setOverlay('docs', false)}
            onAskAssistant={(path) =>
              set({ assistantText: fill(t('assistant.docEdit'), { path }), overlays: { ...cur().overlays, docs: false, assistant: true } })
            }
          />
        )}
        {data.overlays.connectSource && (
          <ConnectSource
            open
            startups={data.startups}
            defaultCompany={defaultStartupId}
            invoke={invoke}
            onClose={() => setOverlay('connectSource', false)}
            onConnected={(id) => {
              if (id !== cur().activeId && cur().startups.some((s) => s.id === id)) commitActive(id);
            }}
          />
        )}
        {data.overlays.import && (
          <ImportCenter startupId={data.activeId ?? ''} invoke={invoke} onClose={() => setOverlay('import', false)} />
        )}
      </Suspense>
      {data.overlays.graph && (
        <ErrorBoundary name="graph" onClose={() => setOverlay('graph', false)} onRetry={graphScreen.reset}>
          <Suspense fallback={<OverlayLoading text={t('graph.loading')} onClose={() => setOverlay('graph', false)} />}>
            <GraphOverlay
              startups={data.startups}
              scope={data.graphScope}
              focusNodeId={data.graphNode}
              invoke={invoke}
              onClose={() => setOverlay('graph', false)}
              onOpenCode={(path, line) => window.dispatchEvent(new CustomEvent('veskel:open-code-at', { detail: { path, line: line ?? undefined } }))}
              onJumpToPane={jumpToPane}
            />
          </Suspense>
        </ErrorBoundary>
      )}
      {data.overlays.arch && active && (
        <ErrorBoundary key={active.id} name="arch" onClose={() => setOverlay('arch', false)} onRetry={archScreen.reset}>
          <Suspense fallback={<OverlayLoading text={t('arch.loadingScreen')} onClose={() => setOverlay('arch', false)} />}>
            <ArchPanel
              projectPath={active.grant?.canonicalPath ?? null}
              label={active.name}
              startupId={active.id}
              invoke={invoke}
              onClose={() => setOverlay('arch', false)}
              onSetupViaAgent={(prompt: string) => import('../arch/setupAgent').then((m) => m.setupViaAgent(cur().activeId, prompt, { invoke, listen }))}
            />
          </Suspense>
        </ErrorBoundary>
      )}

      {data.overlays.palette && (
        <Suspense fallback={null}>
          <CommandK
            open
            startups={data.startups}
            activeStartupId={data.activeId}
            onClose={() => setOverlay('palette', false)}
            onNav={(view) => setView(view)}
            onOpenFactory={() => setOverlay('factory', true)}
            onOpenStartup={(id) => openStartup(id)}
            onDispatch={dispatchText}
            invoke={invoke}
          />
        </Suspense>
      )}

      {data.overlays.shortcuts && (
        <Suspense fallback={null}>
          <ShortcutsOverlay open onClose={() => setOverlay('shortcuts', false)} />
        </Suspense>
      )}

      {data.engineDialog && <EngineUnlockDialog onClose={() => set({ engineDialog: false })} />}

      {data.menu && menuStartup && (
        <div className="menu-backdrop" onClick={() => set({ menu: null })} onContextMenu={(e) => e.preventDefault()}>
          <ul
            className="context-menu"
            role="menu"
            style={{ left: data.menu.x, top: data.menu.y }}
            onClick={(e) => e.stopPropagation()}
          >
            <li role="menuitem" onClick={() => set({ menu: null, prompt: { kind: 'rename', startupId: menuStartup.id, initial: menuStartup.name } })}>
              ✏️ {t('rail.menuRename')}
            </li>
            <li role="menuitem" onClick={() => set({ menu: null, prompt: { kind: 'emoji', startupId: menuStartup.id, initial: menuStartup.emoji } })}>
              🎨 {t('rail.menuEmoji')}
            </li>
            <li
              role="menuitem"
              onClick={() => {
                set({ menu: null });
                // as every other opener does, so open screens (the code drawer) reload at once
                window.dispatchEvent(new CustomEvent('veskel:request-grant', { detail: { startupId: menuStartup.id } }));
              }}
            >
              📁 {t('rail.menuGrant')}
            </li>
            <li
              role="menuitem"
              onClick={() => {
                set({ menu: null, graphScope: menuStartup.id, overlays: { ...cur().overlays, graph: true } });
              }}
            >
              📈 {t('rail.menuGraph')}
            </li>
            <li role="menuitem" className="danger" onClick={() => deleteStartup(menuStartup.id)}>
              🗑 {t('rail.menuDelete')}
            </li>
          </ul>
        </div>
      )}

      <PromptDialog
        open={data.prompt !== null && (promptStartup !== undefined || !('startupId' in data.prompt))}
        {...promptTexts(data.prompt, t)}
        initial={data.prompt?.initial ?? ''}
        onSubmit={(text) => {
          const p = cur().prompt;
          if (!p) return;
          if (p.kind === 'newEntity') createEntity(p.entityKind, text);
          else if (p.kind === 'newService') void createStartup(text.trim(), '🌱');
          else updateStartup(p.startupId, p.kind === 'emoji' ? { emoji: text } : { name: text });
        }}
        onClose={() => set({ prompt: null })}
      />
      {pathPrompt.element}

      {data.welcome && (
        <WelcomeCard
          onDismiss={dismissWelcome}
          onConnect={() => {
            dismissWelcome();
            setOverlay('connectSource', true);
          }}
        />
      )}
    </div>
  );
}
