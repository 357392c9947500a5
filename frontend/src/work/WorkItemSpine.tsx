// The work item screen of one startup: intake and packs, memory context, and the action panel.
// Every write is a work-item command; after each the list and the timeline are reloaded and the
// host refreshes its nodes. Outside text (bodies, facts, answers, captures) is rendered as text.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as defaultInvoke } from '../ipc';
import { copyText } from '../terminal/clipboard';
import {
  catalogDescriptors,
  coerceInput,
  connectorResultBody,
  inputSchemaOf,
  matchConnectorDescriptors,
  runMockConnectorAction,
} from './connectorActions';
import {
  asWorkItem,
  captureLooksLikePrompt,
  commandWords,
  cutText,
  deriveAiRunState,
  deriveWorkItemGuidance,
  deriveWorkItemMemoryTrail,
  draftFromContext,
  executorDraft,
  intakeTitle,
  isHighRisk,
  loopStage,
  mergeWorkItemLists,
  pickAgentAnswer,
  pushWorkItemHistory,
  runnerBridgeStatusFromActivity,
  shortNodeId,
  workItemsFromGraphNodes,
  type AiRunStatus,
  type ContextPack,
  type ExecutorResult,
  type GraphNode,
  type Timeline,
  type TranscriptMessage,
  type WorkItem,
} from './model';
import {
  actionsForDomain,
  BUILTIN_PACKS,
  checkWorkPack,
  deriveRuntimePackDraftState,
  domainOf,
  draftRuntimePack,
  isBuiltinPackId,
  localizePack,
  offeredPacks,
  SAMPLE_REQUESTS,
  SAMPLE_RUNTIME_PACK,
  type PackDomain,
  type WorkPack,
} from './packs';
import {
  composeAiRunPrompt,
  connectorCandidatePrompt,
  EMPTY_PREDICTION,
  hasPrediction,
  PREDICTION_TITLE,
  predictionRecord,
  REFLECTION_TITLE,
  type PredictionFields,
} from './prediction';
import { RememberWindow, undoLabel, type WindowTimers } from './rememberWindow';
import { fill } from './text';
import './work.css';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface SpineStartup {
  id: string;
  name: string;
  emoji?: string;
}

export interface RunAgentAnswer {
  delivered: boolean;
  paneId?: string | null;
  reason?: string | null;
  transcriptPath?: string | null;
}

export interface WorkItemSpineProps {
  startups: readonly SpineStartup[];
  scope?: string | null;
  nodes: readonly GraphNode[];
  onRefresh: () => void;
  workPack?: WorkPack | null;
  onRunAgent: (zone: string, text: string) => Promise<RunAgentAnswer>;
  onOpenAgent: (zone: string) => void;
  /** Seams for tests; the screen uses the shared ones otherwise. */
  invoke?: InvokeFn;
  timers?: WindowTimers;
  copy?: (text: string) => Promise<boolean>;
}

export const AGENT_ZONES = ['workitems', 'build', 'run', 'reach', 'sell', 'earn', 'guard', 'steer'] as const;
const zoneForCluster = (cluster: string) => ((AGENT_ZONES as readonly string[]).includes(cluster) ? cluster : 'workitems');

export const WORKITEM_BUTTON_GUIDE = ['retrieve', 'prepare', 'dispatch', 'pull', 'mock', 'remember'] as const;

interface RememberSnapshot {
  startupId: string;
  workItemId: string;
  actionKind: string;
  title: string;
  body: string;
  artifactTitle: string;
  artifactBody: string;
}

interface WriteReceipt {
  action: string | null;
  artifact: string | null;
  edges: string[];
  statusAfter: string | null;
}

interface Message {
  text: string;
  failed: boolean;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const nodeId = (n: unknown) => (n && typeof n === 'object' && typeof (n as GraphNode).node_id === 'string' ? ((n as GraphNode).node_id as string) : null);
const edgeKinds = (edges: unknown) =>
  Array.isArray(edges) ? edges.map((e) => (e && typeof e === 'object' ? String((e as Record<string, unknown>).kind ?? '') : '')) : [];

function fallbackDomain(value: string): PackDomain {
  return { value, label: value || 'ops', cluster: '', risk: 'medium', draftHint: '', approvedCopyStarter: '' };
}

export function WorkItemSpine(props: WorkItemSpineProps) {
  const { t } = useText();
  const tf = useCallback((key: string, values: Record<string, string | number>) => fill(t(key), values), [t]);
  const call = (props.invoke ?? defaultInvoke) as InvokeFn;
  const copy = props.copy ?? copyText;

  // ---- startup and packs ----
  const [startupId, setStartupId] = useState<string>(props.scope ?? props.startups[0]?.id ?? '');
  useEffect(() => {
    if (props.scope) setStartupId(props.scope);
  }, [props.scope]);
  const startup = props.startups.find((s) => s.id === startupId);
  const [savedPacks, setSavedPacks] = useState<WorkPack[]>([]);
  const [bindings, setBindings] = useState<string[]>([]);
  // the built-in packs' texts follow the interface language; their values and ids do not change
  const packs = useMemo(
    () => (props.workPack ? [props.workPack] : offeredPacks(savedPacks, bindings)).map((p) => localizePack(p, t)),
    [props.workPack, savedPacks, bindings, t],
  );
  const allPacks = useMemo(() => [...BUILTIN_PACKS, ...savedPacks.filter((p) => !isBuiltinPackId(p.id))].map((p) => localizePack(p, t)), [savedPacks, t]);
  const [packId, setPackId] = useState<string>(packs[0]?.id ?? '');
  const pack = packs.find((p) => p.id === packId) ?? packs[0]!;

  // ---- list and selection ----
  const [queried, setQueried] = useState<WorkItem[] | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [history, setHistory] = useState<string[]>([]);
  const [timeline, setTimeline] = useState<Timeline | null>(null);
  const [context, setContext] = useState<ContextPack | null>(null);
  const [draft, setDraft] = useState('');
  const [executed, setExecuted] = useState<{ command: string; result: ExecutorResult } | null>(null);
  const [receipt, setReceipt] = useState<WriteReceipt | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const say = (text: string, failed = false) => setMessage({ text, failed });

  // ---- intake ----
  const [trackValue, setTrackValue] = useState<string>(pack.domains[0]?.value ?? '');
  const [sourceValue, setSourceValue] = useState<string>(pack.sources[0]?.value ?? '');
  const [intakeTitleText, setIntakeTitleText] = useState('');
  const [note, setNote] = useState('');
  const [executorCommand, setExecutorCommand] = useState('');
  const [cwd, setCwd] = useState('');
  const [runtimeRequest, setRuntimeRequest] = useState('');
  const [runtimeJson, setRuntimeJson] = useState(() => JSON.stringify(SAMPLE_RUNTIME_PACK, null, 2));

  // ---- action panel ----
  const [actionValue, setActionValue] = useState('');
  const [evidenceKind, setEvidenceKind] = useState('screenshot');
  const [evidenceTitle, setEvidenceTitle] = useState('');
  const [evidenceUri, setEvidenceUri] = useState('');
  const [evidenceNote, setEvidenceNote] = useState('');
  const [prediction, setPrediction] = useState<PredictionFields>(EMPTY_PREDICTION);
  const [deepMode, setDeepMode] = useState(false);
  const [reflection, setReflection] = useState('');
  const [zone, setZone] = useState<string>('workitems');
  const [prompt, setPrompt] = useState('');
  const [followTitle, setFollowTitle] = useState('');
  const [followBody, setFollowBody] = useState('');
  const [knownPanes, setKnownPanes] = useState<Record<string, { paneId: string | null; transcriptPath: string | null }>>({});
  const [connectorId, setConnectorId] = useState('');
  const [connectorForm, setConnectorForm] = useState<Record<string, string | boolean>>({});
  const [connectorApproved, setConnectorApproved] = useState(false);
  const [staged, setStaged] = useState<{ snapshot: RememberSnapshot | null; remainingMs: number }>({ snapshot: null, remainingMs: 0 });
  const [savedCard, setSavedCard] = useState<string | null>(null);

  // ---- loading ----
  const listSeq = useRef(0);
  const loadList = useCallback(async () => {
    if (!startupId) return;
    const seq = ++listSeq.current;
    try {
      const rows = await call<GraphNode[]>('graph_query', { startupId, nodeTypes: ['work_item'], limit: 50 });
      if (listSeq.current === seq) setQueried(Array.isArray(rows) ? rows.map(asWorkItem).filter((w) => w.node_id !== '') : null);
    } catch {
      if (listSeq.current === seq) setQueried(null);
    }
  }, [call, startupId]);

  // Only the newest request may set the timeline: an answer to an older one (read before a write)
  // that arrives late would otherwise show the state before the write.
  const timelineSeq = useRef(0);
  const loadTimeline = useCallback(
    async (id: string | null) => {
      const seq = ++timelineSeq.current;
      if (!id || !startupId) {
        setTimeline(null);
        return;
      }
      try {
        const tl = await call<Timeline>('workitem_timeline', { startupId, workItemId: id });
        if (timelineSeq.current === seq) setTimeline(tl);
      } catch {
        if (timelineSeq.current === seq) setTimeline(null);
      }
    },
    [call, startupId],
  );

  useEffect(() => {
    if (props.workPack) return;
    call<unknown[]>('work_packs_list')
      .then((list) => setSavedPacks(Array.isArray(list) ? (list.filter((p) => checkWorkPack(p) === null) as WorkPack[]) : []))
      .catch(() => {});
  }, [call, props.workPack]);

  useEffect(() => {
    if (!startupId) return;
    let live = true;
    call<string[]>('work_pack_bindings_get', { startupId })
      .then((ids) => live && setBindings(Array.isArray(ids) ? ids : []))
      .catch(() => live && setBindings([]));
    void loadList();
    return () => {
      live = false;
    };
  }, [call, startupId, loadList]);

  const items = useMemo(
    () => mergeWorkItemLists(workItemsFromGraphNodes(props.nodes, startupId), queried),
    [props.nodes, startupId, queried],
  );
  const selected = items.find((w) => w.node_id === selectedId) ?? null;

  // When the selected item leaves the list, the first item takes its place.
  useEffect(() => {
    if (selectedId && items.some((w) => w.node_id === selectedId)) return;
    const first = items[0]?.node_id ?? null;
    if (first !== selectedId) setSelectedId(first);
  }, [items, selectedId]);

  useEffect(() => {
    void loadTimeline(selectedId);
  }, [selectedId, loadTimeline]);

  useEffect(() => {
    if (!packs.some((p) => p.id === packId) && packs[0]) setPackId(packs[0].id);
  }, [packs, packId]);

  const itemDomain = selected ? (domainOf(pack, selected.domain) ?? fallbackDomain(selected.domain)) : null;
  const itemActions = useMemo(() => (selected ? actionsForDomain(pack, selected.domain) : pack.actions), [pack, selected]);
  const action = itemActions.find((a) => a.value === actionValue) ?? itemActions[0] ?? null;
  const track = domainOf(pack, trackValue) ?? pack.domains[0]!;

  useEffect(() => {
    if (!pack.domains.some((d) => d.value === trackValue)) setTrackValue(pack.domains[0]?.value ?? '');
    if (!pack.sources.some((s) => s.value === sourceValue)) setSourceValue(pack.sources[0]?.value ?? '');
  }, [pack, trackValue, sourceValue]);

  useEffect(() => {
    setZone(zoneForCluster(track.cluster));
  }, [track.cluster]);
  useEffect(() => {
    if (itemDomain) setZone(zoneForCluster(itemDomain.cluster));
  }, [itemDomain?.cluster, selectedId]);

  // ---- selection changes ----
  const select = (id: string | null, opts: { viaHistory?: boolean; fromTimeline?: boolean } = {}) => {
    if (id === selectedId) return;
    if (!opts.viaHistory) setHistory((h) => pushWorkItemHistory(h, selectedId));
    setSelectedId(id);
    setContext(null);
    setDraft('');
    setExecuted(null);
    if (opts.viaHistory || opts.fromTimeline) {
      setReceipt(null);
      setPrompt('');
    }
  };
  const goBack = () => {
    const previous = history[history.length - 1];
    if (!previous) return;
    setHistory((h) => h.slice(0, -1));
    select(previous, { viaHistory: true });
  };

  const afterWrite = async (id: string | null = selectedId) => {
    await Promise.all([loadList(), loadTimeline(id)]);
    props.onRefresh();
  };

  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } finally {
      setBusy(false);
    }
  };

  // ---- the undo window ----
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const writeRemember = useRef<(s: RememberSnapshot) => void>(() => {});
  writeRemember.current = (s: RememberSnapshot) => {
    void run(async () => {
      try {
        const res = await call<{ action: GraphNode; artifact: GraphNode | null; edges: unknown[]; status_after: string }>(
          'workitem_remember_action',
          { ...s },
        );
        const actionId = nodeId(res.action);
        const artifactId = nodeId(res.artifact);
        setReceipt({ action: actionId, artifact: artifactId, edges: edgeKinds(res.edges), statusAfter: res.status_after });
        const text = tf('work.remember.saved', {
          action: shortNodeId(actionId ?? ''),
          artifact: shortNodeId(artifactId ?? ''),
          n: edgeKinds(res.edges).length,
        });
        setSavedCard(text);
        say(text);
        await afterWrite(selectedRef.current);
      } catch (e) {
        say(tf('work.fail.remember', { error: errText(e) }), true);
      }
    });
  };
  const windowRef = useRef<RememberWindow<RememberSnapshot> | null>(null);
  if (windowRef.current === null) {
    windowRef.current = new RememberWindow<RememberSnapshot>(
      (s) => writeRemember.current(s),
      (st) => setStaged({ snapshot: st.staged, remainingMs: st.remainingMs }),
      props.timers,
    );
  }
  // Leaving the screen is not a Cancel: a staged snapshot is written then rather than lost.
  useEffect(() => () => windowRef.current?.now(), []);

  // ---- writes ----
  const createItem = () =>
    run(async () => {
      if (intakeTitleText.trim() === '' && note.trim() === '') {
        say(t('work.fail.createEmpty'), true);
        return;
      }
      try {
        const node = await call<GraphNode>('workitem_create', {
          startupId,
          title: intakeTitle(intakeTitleText, note),
          body: note.trim(),
          domain: track.value,
          sourceKind: sourceValue,
          risk: track.risk,
        });
        const id = nodeId(node);
        setIntakeTitleText('');
        setNote('');
        if (id) select(id);
        say(tf('work.intake.stored', { label: track.label }));
        await afterWrite(id);
      } catch (e) {
        say(tf('work.fail.create', { error: errText(e) }), true);
      }
    });

  const loadContext = async (): Promise<ContextPack | null> => {
    if (!selected) return null;
    const pack8 = await call<ContextPack>('workitem_context', { startupId, workItemId: selected.node_id, limit: 8 });
    setContext(pack8);
    return pack8;
  };

  const retrieve = () =>
    run(async () => {
      if (!selected || !itemDomain) return;
      try {
        const ctx = await loadContext();
        if (!ctx) return;
        setDraft(
          draftFromContext({
            draftHint: itemDomain.draftHint,
            approvedCopyStarter: itemDomain.approvedCopyStarter,
            title: selected.title,
            body: selected.body,
            facts: ctx.facts,
          }),
        );
        say(tf('work.context.loaded', { n: ctx.facts.length }));
      } catch (e) {
        say(tf('work.fail.context', { error: errText(e) }), true);
      }
    });

  const composePrompt = (ctx: ContextPack | null, tl: Timeline | null) =>
    selected && itemDomain
      ? composeAiRunPrompt({
          workItemId: selected.node_id,
          title: selected.title,
          domain: selected.domain,
          domainLabel: itemDomain.label,
          risk: selected.risk,
          status: selected.raw.status === undefined ? '' : selected.status,
          body: selected.body,
          facts: ctx?.facts ?? [],
          activity: tl?.activity ?? [],
          prediction,
        })
      : '';

  const prepare = () =>
    run(async () => {
      if (!selected) return;
      try {
        const seq = ++timelineSeq.current;
        const [ctx, tl] = await Promise.all([
          loadContext(),
          call<Timeline>('workitem_timeline', { startupId, workItemId: selected.node_id }),
        ]);
        if (timelineSeq.current === seq) setTimeline(tl);
        setPrompt(composePrompt(ctx, tl));
        say(t('work.ai.prepared'));
      } catch (e) {
        say(tf('work.fail.prompt', { error: errText(e) }), true);
      }
    });

  const attachEvidence = (title: string, body: string, uri: string, kind: string, done: (statusAfter: string) => string) =>
    run(async () => {
      if (!selected) return;
      try {
        const res = await call<{ artifact: GraphNode; edges: unknown[]; status_after: string }>('workitem_attach_evidence', {
          startupId,
          workItemId: selected.node_id,
          title,
          body,
          uri,
          evidenceKind: kind,
        });
        setReceipt({ action: null, artifact: nodeId(res.artifact), edges: edgeKinds(res.edges), statusAfter: res.status_after });
        say(done(res.status_after));
        await afterWrite();
      } catch (e) {
        say(tf('work.fail.evidence', { error: errText(e) }), true);
      }
    });

  const attach = () => {
    if ([evidenceTitle, evidenceUri, evidenceNote].every((s) => s.trim() === '')) {
      say(t('work.fail.evidenceEmpty'), true);
      return;
    }
    void attachEvidence(evidenceTitle, evidenceNote, evidenceUri, evidenceKind, (status) => {
      setEvidenceTitle('');
      setEvidenceUri('');
      setEvidenceNote('');
      return tf('work.evidence.attached', { status });
    });
  };

  const highRisk = selected ? isHighRisk(selected.risk) : false;
  const needsPrediction = (highRisk || deepMode) && !hasPrediction(prediction);
  const runState = deriveAiRunState(timeline?.activity ?? []);

  const dispatch = () =>
    run(async () => {
      if (!selected) return;
      if (runState.status === 'pending') {
        say(t('work.ai.inFlight'), true);
        return;
      }
      if (needsPrediction) {
        say(t('work.ai.needPrediction'), true);
        return;
      }
      const text = prompt.trim() !== '' ? prompt : composePrompt(context, timeline);
      try {
        const answer = await props.onRunAgent(zone, `${text}\n`);
        const paneId = answer.paneId ?? null;
        const transcriptPath = answer.transcriptPath ?? null;
        setKnownPanes((k) => ({ ...k, [zone]: { paneId, transcriptPath } }));
        const agent = {
          ...(paneId ? { agentPaneId: paneId } : {}),
          ...(transcriptPath ? { transcriptPath } : {}),
          agentRole: zone,
        };
        if (answer.delivered) {
          const res = await call<{ action: GraphNode; artifact: GraphNode | null; edges: unknown[]; status_after: string }>(
            'workitem_remember_action',
            {
              startupId,
              workItemId: selected.node_id,
              actionKind: 'external_apply',
              title: `AI run dispatched to ${zone}`,
              body: `Prompt delivered to the ${zone} agent${paneId ? ` in pane ${paneId}` : ''}.`,
              artifactTitle: `${selected.title} AI run prompt`,
              artifactBody: text,
              artifactType: 'ai_run_prompt',
              ...agent,
            },
          );
          setReceipt({ action: nodeId(res.action), artifact: nodeId(res.artifact), edges: edgeKinds(res.edges), statusAfter: res.status_after });
          say(tf('work.ai.dispatched', { zone }));
        } else {
          const reason = answer.reason ?? 'not delivered';
          const res = await call<{ action: GraphNode; artifact: GraphNode | null; edges: unknown[]; status_after: string }>(
            'workitem_remember_action',
            {
              startupId,
              workItemId: selected.node_id,
              actionKind: 'runner_bridge_result',
              title: `Runner bridge did not deliver the AI run to ${zone}`,
              body: `Bridge status: failed\nZone: ${zone}\nReason: ${reason}\nThe prompt was not sent; it can be copied from the prompt editor.`,
              artifactTitle: `${selected.title} runner bridge receipt`,
              artifactBody: JSON.stringify({ status: 'failed', zone, reason, prompt: text }, null, 2),
              artifactType: 'runner_bridge_receipt',
              runnerBridgeStatus: 'failed',
              runnerBridgeRunner: `local_agent/${zone}`,
              ...agent,
            },
          );
          setReceipt({ action: nodeId(res.action), artifact: nodeId(res.artifact), edges: edgeKinds(res.edges), statusAfter: res.status_after });
          if (prompt.trim() === '') setPrompt(text);
          say(tf('work.ai.notDelivered', { reason }), true);
        }
        await afterWrite();
      } catch (e) {
        say(tf('work.fail.aiRun', { error: errText(e) }), true);
      }
    });

  const pullResult = () =>
    run(async () => {
      if (!selected) return;
      const known = knownPanes[runState.zone ?? zone];
      const paneId = runState.paneId ?? known?.paneId ?? null;
      const transcriptPath = runState.transcriptPath ?? known?.transcriptPath ?? null;
      const role = runState.zone ?? zone;
      try {
        if (transcriptPath) {
          const tr = await call<{ messages?: TranscriptMessage[] }>('read_transcript', { transcriptPath });
          const answer = pickAgentAnswer(Array.isArray(tr?.messages) ? tr.messages : [], selected.node_id);
          if (!answer) {
            say(t('work.ai.noAnswer'), true);
            return;
          }
          const lines = [answer.text, '', `Pane: ${paneId ?? '-'}`, `Role: ${role}`, `Transcript: ${transcriptPath}`];
          if (answer.ts) lines.push(`Assistant at: ${answer.ts}`);
          if (answer.tools.length > 0) lines.push(`Tools: ${answer.tools.join(', ')}`);
          const res = await call<{ action: GraphNode; artifact: GraphNode | null; edges: unknown[]; status_after: string }>(
            'workitem_remember_action',
            {
              startupId,
              workItemId: selected.node_id,
              actionKind: 'agent_result',
              title: `Agent result pulled from ${role}`,
              body: `Newest assistant answer after the AI run prompt, from ${transcriptPath}.`,
              artifactTitle: `${selected.title} agent result`,
              artifactBody: lines.join('\n'),
              artifactType: 'agent_result',
              agentRole: role,
              ...(paneId ? { agentPaneId: paneId } : {}),
              transcriptPath,
            },
          );
          setReceipt({ action: nodeId(res.action), artifact: nodeId(res.artifact), edges: edgeKinds(res.edges), statusAfter: res.status_after });
          await call('agent_push_now').catch(() => {});
          setDraft(answer.text);
          say(t('work.ai.pulled'));
        } else if (paneId) {
          const captured = String(await call<string>('pane_capture_text', { id: paneId, lines: 160 })).trim();
          const promptOnly = captureLooksLikePrompt(captured, prompt || composePrompt(context, timeline));
          const res = await call<{ action: GraphNode; artifact: GraphNode | null; edges: unknown[]; status_after: string }>(
            'workitem_remember_action',
            {
              startupId,
              workItemId: selected.node_id,
              actionKind: 'agent_capture',
              title: `Agent pane captured from ${role}`,
              body: promptOnly
                ? 'Raw pane capture, not a completed agent result: it shows the submitted prompt, not an answer.'
                : 'Raw pane capture, not a completed agent result.',
              artifactTitle: `${selected.title} agent pane capture`,
              artifactBody: `Not a completed agent result (raw capture of pane ${paneId}).\n\n${captured}`,
              artifactType: 'agent_pane_capture',
              agentRole: role,
              agentPaneId: paneId,
            },
          );
          setReceipt({ action: nodeId(res.action), artifact: nodeId(res.artifact), edges: edgeKinds(res.edges), statusAfter: res.status_after });
          say(t(promptOnly ? 'work.ai.capturedPrompt' : 'work.ai.captured'));
        } else {
          say(t('work.ai.noPane'), true);
          return;
        }
        await afterWrite();
      } catch (e) {
        say(tf('work.fail.pull', { error: errText(e) }), true);
      }
    });

  const closeItem = () =>
    run(async () => {
      if (!selected) return;
      try {
        const res = await call<{ action: GraphNode; edges: unknown[]; status_after: string }>('workitem_close', {
          startupId,
          workItemId: selected.node_id,
          note: draft.trim() === '' ? null : draft.trim(),
        });
        setReceipt({ action: nodeId(res.action), artifact: null, edges: edgeKinds(res.edges), statusAfter: res.status_after });
        say(tf('work.close.done', { status: res.status_after }));
        await afterWrite();
      } catch (e) {
        say(tf('work.fail.close', { error: errText(e) }), true);
      }
    });

  const createFollowup = () =>
    run(async () => {
      if (!selected) return;
      try {
        const res = await call<{ followup: GraphNode; action: GraphNode; edges: unknown[]; status_after: string }>(
          'workitem_create_followup',
          {
            startupId,
            parentWorkItemId: selected.node_id,
            title: intakeTitle(followTitle, followBody, `Follow-up from: ${selected.title}`),
            body: followBody.trim(),
            domain: selected.domain,
            sourceKind: 'follow_up',
            risk: selected.risk,
          },
        );
        setReceipt({ action: nodeId(res.action), artifact: null, edges: edgeKinds(res.edges), statusAfter: res.status_after });
        setFollowTitle('');
        setFollowBody('');
        const id = nodeId(res.followup);
        say(tf('work.followup.done', { status: res.status_after }));
        await loadList();
        props.onRefresh();
        if (id) select(id);
      } catch (e) {
        say(tf('work.fail.followup', { error: errText(e) }), true);
      }
    });

  const runTests = () =>
    run(async () => {
      if (!selected || !action) return;
      const command = executorCommand;
      try {
        const res = await call<ExecutorResult>('workitem_execute_action', {
          startupId,
          workItemId: selected.node_id,
          actionKind: action.kind,
          title: action.label,
          command,
          cwd: cwd.trim() === '' ? null : cwd.trim(),
        });
        setExecuted({ command, result: res });
        setDraft(executorDraft(command, res));
        setReceipt({ action: nodeId(res.action), artifact: nodeId(res.artifact), edges: edgeKinds(res.edges), statusAfter: res.status_after });
        say(tf('work.exec.done', { code: res.exit_code, status: res.status_after }));
        await afterWrite();
      } catch (e) {
        say(tf('work.fail.execute', { error: errText(e) }), true);
      }
    });

  const stageRemember = () => {
    if (!selected || !action || draft.trim() === '') return;
    const ok = windowRef.current!.stage({
      startupId,
      workItemId: selected.node_id,
      actionKind: action.kind,
      title: action.title,
      body: action.body,
      artifactTitle: `${selected.title} ${action.artifactTitleSuffix}`,
      artifactBody: draft,
    });
    if (ok) {
      setSavedCard(null);
      say(t('work.remember.staged'));
    }
  };
  const cancelRemember = () => {
    if (windowRef.current!.cancel()) say(t('work.remember.canceled'));
  };

  // ---- connector actions ----
  const descriptors = useMemo(
    () => (selected && itemDomain ? matchConnectorDescriptors(catalogDescriptors(), selected.domain, itemDomain.cluster) : []),
    [selected, itemDomain],
  );
  const descriptor = descriptors.find((d) => d.actionId === connectorId) ?? descriptors[0] ?? null;
  const schema = descriptor ? inputSchemaOf(descriptor.actionId) : null;
  useEffect(() => {
    setConnectorForm({});
    setConnectorApproved(false);
  }, [descriptor?.actionId]);

  const runMock = () =>
    run(async () => {
      if (!selected || !descriptor || !schema) return;
      try {
        const outcome = await runMockConnectorAction(descriptor.actionId, coerceInput(schema, connectorForm), {
          workItemId: selected.node_id,
          approved: connectorApproved,
        });
        const r = outcome.receipt;
        const res = await call<{ action: GraphNode; artifact: GraphNode | null; edges: unknown[]; status_after: string }>(
          'workitem_remember_action',
          {
            startupId,
            workItemId: selected.node_id,
            actionKind: 'connector_action_result',
            title: `Connector action ${descriptor.title} (${r.status})`,
            body: connectorResultBody(outcome),
            artifactTitle: `${selected.title} ${descriptor.title} receipt`,
            artifactBody: JSON.stringify({ receipt: r, result: outcome.result }, null, 2),
            artifactType: 'runner_bridge_receipt',
            runnerBridgeReceiptId: r.receiptId,
            runnerBridgeStatus: r.status,
            runnerBridgeRunner: outcome.runner,
            runnerBridgeExecutor: outcome.executor,
            runnerBridgeCanExecute: r.canExecute,
            runnerBridgeBlockedStages: r.blockedStages,
          },
        );
        setReceipt({ action: nodeId(res.action), artifact: nodeId(res.artifact), edges: edgeKinds(res.edges), statusAfter: res.status_after });
        say(tf('work.connector.done', { status: r.status }));
        await afterWrite();
      } catch (e) {
        say(tf('work.fail.remember', { error: errText(e) }), true);
      }
    });

  const stageForAi = () => {
    if (!descriptor || !schema) return;
    setPrompt(
      connectorCandidatePrompt(composePrompt(context, timeline), {
        connectorId: descriptor.connectorId,
        actionId: descriptor.actionId,
        title: descriptor.title,
        description: descriptor.description,
        risk: descriptor.risk,
        requiresApproval: descriptor.requiresApproval,
        runner: `${descriptor.runner.provider}/${descriptor.runner.surface}`,
        permissions: descriptor.permissionSummary.text,
        input: coerceInput(schema, connectorForm),
      }),
    );
    say(t('work.connector.staged'));
  };

  // ---- packs ----
  const togglePack = (id: string, on: boolean) =>
    run(async () => {
      const next = on ? [...bindings.filter((b) => b !== id), id] : bindings.filter((b) => b !== id);
      try {
        const answer = await call<string[]>('work_pack_bindings_set', { startupId, packIds: next });
        setBindings(Array.isArray(answer) ? answer : next);
      } catch (e) {
        say(tf('work.fail.packSave', { error: errText(e) }), true);
      }
    });

  const draftState = deriveRuntimePackDraftState(runtimeJson);
  const savePack = () =>
    run(async () => {
      if (draftState.kind !== 'valid') {
        say(tf('work.fail.packSave', { error: draftState.kind === 'invalid' ? draftState.error : t('work.pack.noDraft') }), true);
        return;
      }
      if (isBuiltinPackId(draftState.pack.id)) {
        say(tf('work.fail.packSave', { error: 'runtime pack id cannot replace a built-in pack' }), true);
        return;
      }
      try {
        const saved = await call<WorkPack>('work_pack_save', { pack: draftState.pack });
        const id = saved.id.trim();
        setSavedPacks((list) => [...list.filter((p) => p.id.trim() !== id), saved]);
        const answer = await call<string[]>('work_pack_bindings_set', { startupId, packIds: [...bindings.filter((b) => b !== id), id] });
        setBindings(Array.isArray(answer) ? answer : bindings);
        setPackId(saved.id);
        say(tf('work.pack.saved', { title: saved.title }));
      } catch (e) {
        say(tf('work.fail.packSave', { error: errText(e) }), true);
      }
    });
  const deletePack = () =>
    run(async () => {
      if (isBuiltinPackId(pack.id)) return;
      try {
        await call('work_pack_delete', { id: pack.id });
        setSavedPacks((list) => list.filter((p) => p.id !== pack.id));
        const answer = await call<string[]>('work_pack_bindings_set', { startupId, packIds: bindings.filter((b) => b !== pack.id.trim()) });
        setBindings(Array.isArray(answer) ? answer : []);
        say(tf('work.pack.deleted', { title: pack.title }));
      } catch (e) {
        say(tf('work.fail.packDelete', { error: errText(e) }), true);
      }
    });

  const loadScreen = (screenId: string) => {
    const screen = pack.screens?.find((s) => s.id === screenId);
    if (!screen) return;
    setTrackValue(screen.domain.trim());
    setSourceValue(screen.source.trim());
    setActionValue(screen.action.trim());
    setIntakeTitleText(screen.defaultTitle ?? '');
    setNote(screen.defaultBody ?? '');
    setExecutorCommand(screen.command ?? '');
    say(tf('work.intake.screenLoaded', { title: screen.title }));
  };

  const copyOut = async (text: string) => {
    try {
      if (await copy(text)) say(t('work.copied'));
      else say(tf('work.fail.copy', { error: t('work.copyRefused') }), true);
    } catch (e) {
      say(tf('work.fail.copy', { error: errText(e) }), true);
    }
  };

  // ---- derived views ----
  const activity = timeline?.activity ?? [];
  const guidance = deriveWorkItemGuidance({
    hasSelection: selected !== null,
    timelineStatus: timeline?.status ?? null,
    activity,
    contextLoaded: context !== null,
    factCount: context?.facts.length ?? 0,
    draft,
  });
  const localNodes = useMemo(
    () =>
      props.nodes
        .filter((n) => n.startup_id === startupId)
        .map((n) => ({ id: String(n.node_id ?? ''), type: String(n.node_type ?? ''), title: String(n.title ?? ''), at: String(n.created_at ?? '') }))
        .sort((a, b) => (a.at < b.at ? 1 : a.at > b.at ? -1 : 0))
        .slice(0, 8),
    [props.nodes, startupId],
  );
  const trail = deriveWorkItemMemoryTrail(activity, context?.facts.length ?? 0, localNodes.length);
  const stage = loopStage({
    executorStatusAfter: executed?.result.status_after ?? null,
    draft,
    contextLoaded: context !== null,
    storedStatus: selected?.status ?? '',
  });
  const closed = timeline?.status === 'closed';
  const label = undoLabel(staged.remainingMs);
  const chipText: Record<AiRunStatus, string> = {
    complete: t('work.ai.chipComplete'),
    capture_only: t('work.ai.chipCapture'),
    pending: t('work.ai.chipPending'),
    not_dispatched: t('work.ai.chipNone'),
  };
  const source = selected ? pack.sources.find((s) => s.value === selected.source_kind) : undefined;
  const words = commandWords(executorCommand);

  const doNext = () => {
    switch (guidance.step) {
      case 'create':
        return void createItem();
      case 'open_item':
        return items[0] && select(items.find((w) => w.node_id !== selectedId)?.node_id ?? items[0].node_id);
      case 'open_agent':
        return props.onOpenAgent(runState.zone ?? zone);
      case 'pull_result':
        return void pullResult();
      case 'remember':
        return stageRemember();
      case 'prepare':
        return void prepare();
      case 'retrieve':
        return void retrieve();
      default:
        return say(t(`work.guide.${guidance.stage}.detail`));
    }
  };

  const field = (labelKey: string, control: ReactNode) => (
    <label className="work-field">
      <span>{t(labelKey)}</span>
      {control}
    </label>
  );

  return (
    <div className="work-spine" aria-busy={busy}>
      <div className="work-panels">
        {/* ---------------- 1. Intake ---------------- */}
        <section className="work-panel" aria-label={t('work.intake.title')}>
          <h2>{t('work.intake.title')}</h2>
          <p className="work-banner">{t('work.intake.banner')}</p>
          {field(
            'work.intake.pack',
            <select value={pack.id} onChange={(e) => setPackId(e.target.value)} disabled={packs.length < 2}>
              {packs.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.title}
                </option>
              ))}
            </select>,
          )}
          <p className="muted">{tf('work.intake.manifest', { id: pack.id })}</p>
          {!props.workPack && (
            <details className="work-packs">
              <summary>{t('work.pack.manage')}</summary>
              <fieldset>
                <legend>{t('work.pack.enabled')}</legend>
                {allPacks.map((p) => (
                  <label key={p.id} className="work-check">
                    <input
                      type="checkbox"
                      checked={bindings.includes(p.id.trim())}
                      disabled={busy}
                      onChange={(e) => void togglePack(p.id.trim(), e.target.checked)}
                    />
                    {p.title}
                  </label>
                ))}
              </fieldset>
              {field(
                'work.pack.request',
                <textarea rows={2} value={runtimeRequest} onChange={(e) => setRuntimeRequest(e.target.value)} />,
              )}
              <div className="work-row">
                <button type="button" onClick={() => setRuntimeJson(JSON.stringify(draftRuntimePack(runtimeRequest, note, intakeTitleText), null, 2))}>
                  {t('work.pack.draft')}
                </button>
                <button type="button" onClick={() => setRuntimeRequest(SAMPLE_REQUESTS.billing)}>{t('work.pack.sampleBilling')}</button>
                <button type="button" onClick={() => setRuntimeRequest(SAMPLE_REQUESTS.content)}>{t('work.pack.sampleContent')}</button>
                <button type="button" onClick={() => setRuntimeRequest(SAMPLE_REQUESTS.code)}>{t('work.pack.sampleCode')}</button>
              </div>
              {field(
                'work.pack.json',
                <textarea className="work-mono" rows={8} value={runtimeJson} spellCheck={false} onChange={(e) => setRuntimeJson(e.target.value)} />,
              )}
              <p className={draftState.kind === 'invalid' ? 'work-bad' : 'muted'} data-testid="pack-draft-state">
                {draftState.kind === 'empty'
                  ? t('work.pack.noDraft')
                  : draftState.kind === 'valid'
                    ? `${t('work.pack.valid')} — ${tf('work.pack.summary', {
                        title: draftState.summary.title,
                        domains: draftState.summary.domains,
                        actions: draftState.summary.actions,
                        screens: draftState.summary.screens,
                      })}`
                    : `${t('work.pack.invalid')} — ${draftState.error}`}
              </p>
              <div className="work-row">
                <button type="button" disabled={busy} onClick={() => void savePack()}>{t('work.pack.save')}</button>
                <button type="button" disabled={busy || isBuiltinPackId(pack.id)} onClick={() => void deletePack()}>
                  {t('work.pack.delete')}
                </button>
              </div>
            </details>
          )}
          {(pack.screens ?? []).length > 0 && (
            <div className="work-screens">
              {(pack.screens ?? []).map((s) => (
                <button key={s.id} type="button" className="work-chip" title={s.description} onClick={() => loadScreen(s.id)}>
                  {s.title}
                </button>
              ))}
            </div>
          )}
          {field(
            'work.intake.startup',
            <select value={startupId} disabled={Boolean(props.scope)} onChange={(e) => setStartupId(e.target.value)}>
              {props.startups.map((s) => (
                <option key={s.id} value={s.id}>
                  {`${s.emoji ?? ''} ${s.name}`.trim()}
                </option>
              ))}
            </select>,
          )}
          {field(
            'work.intake.track',
            <select value={track.value} onChange={(e) => setTrackValue(e.target.value)}>
              {pack.domains.map((d) => (
                <option key={d.value} value={d.value}>
                  {d.label}
                </option>
              ))}
            </select>,
          )}
          <p className="muted">{tf('work.intake.trackLine', { domain: track.value, cluster: track.cluster, risk: track.risk })}</p>
          {field(
            'work.intake.source',
            <select value={sourceValue} onChange={(e) => setSourceValue(e.target.value)}>
              {pack.sources.map((s) => (
                <option key={s.value} value={s.value}>
                  {s.label}
                </option>
              ))}
            </select>,
          )}
          {field('work.intake.titleField', <input value={intakeTitleText} onChange={(e) => setIntakeTitleText(e.target.value)} />)}
          {field('work.intake.note', <textarea rows={4} value={note} onChange={(e) => setNote(e.target.value)} />)}
          <button type="button" className="work-primary" disabled={busy || !startupId} onClick={() => void createItem()}>
            {t('work.intake.create')}
          </button>

          <h3>{t('work.list.title')}</h3>
          {items.length === 0 ? (
            <p className="muted">{tf('work.list.empty', { name: startup?.name ?? t('work.list.thisStartup') })}</p>
          ) : (
            <ul className="work-list">
              {items.map((w) => (
                <li key={w.node_id}>
                  <button type="button" className={w.node_id === selectedId ? 'work-item active' : 'work-item'} onClick={() => select(w.node_id)}>
                    <strong>{w.title || w.node_id}</strong>
                    <span>
                      {`${(domainOf(pack, w.domain) ?? fallbackDomain(w.domain)).label} · ${w.status || 'new'} · ${tf('work.list.events', { n: w.activity_count })}`}
                    </span>
                    {w.last_action_title && <span className="muted">{tf('work.list.last', { title: w.last_action_title })}</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>

        {/* ---------------- 2. Memory Context ---------------- */}
        <section className="work-panel" aria-label={t('work.memory.title')}>
          <h2>{t('work.memory.title')}</h2>
          {!selected ? (
            <p className="muted">{t('work.memory.none')}</p>
          ) : (
            <>
              <div className="work-head">
                <h3>{selected.title}</h3>
                <code className="muted">{selected.node_id}</code>
                <button type="button" disabled={history.length === 0} onClick={goBack}>
                  {t('work.memory.back')}
                </button>
              </div>
              <p>{`${itemDomain?.label ?? selected.domain} · ${source?.label ?? (selected.source_kind || 'manual')} · ${tf('work.memory.risk', { risk: selected.risk || 'medium' })}`}</p>
              <p data-testid="loop-stage">{tf('work.memory.stage', { stage })}</p>
              <p data-testid="graph-status">{tf('work.memory.graphStatus', { status: timeline?.status ?? selected.status ?? 'new' })}</p>
            </>
          )}
          <div className="work-card" data-testid="next-step">
            <p className="work-kicker">{t(`work.guide.${guidance.stage}.stage`)}</p>
            <p>
              {guidance.stage === 'execution_facts'
                ? tf('work.guide.execution_facts.detail', { n: guidance.factCount })
                : t(`work.guide.${guidance.stage}.detail`)}
            </p>
            <button type="button" disabled={busy} onClick={doNext}>
              {tf('work.guide.doNext', { cta: t(`work.guide.${guidance.stage}.cta`) })}
            </button>
          </div>
          {selected && (
            <>
              <p className="work-trail" data-testid="memory-trail">
                {trail.newestType && `${trail.newestType}: ${trail.newestTitle} · `}
                {tf('work.trail.counts', { timeline: trail.timeline, related: trail.related, local: trail.local })}
                {trail.runner && ` · ${tf('work.trail.runner', { status: trail.runner })}`}
              </p>
              <button type="button" disabled={busy} onClick={() => void retrieve()}>
                {t('work.memory.retrieve')}
              </button>
              <h4>{t('work.memory.bundle')}</h4>
              {context === null ? (
                <p className="muted">{t('work.memory.bundleNone')}</p>
              ) : context.facts.length === 0 ? (
                <p className="muted">{t('work.memory.noFacts')}</p>
              ) : (
                <ul className="work-facts">
                  {context.facts.map((f) => (
                    <li key={f.node_id}>
                      <span>{f.claim}</span> <span className="muted">{`${f.node_type} · ${f.provenance} · ${f.node_id}`}</span>
                    </li>
                  ))}
                </ul>
              )}
              <h4>{t('work.memory.local')}</h4>
              <ul className="work-facts">
                {localNodes.map((n) => (
                  <li key={n.id}>
                    <span>{n.title}</span> <span className="muted">{`${n.type} · ${n.id}`}</span>
                  </li>
                ))}
              </ul>
              <h4>{t('work.memory.timeline')}</h4>
              {activity.length === 0 ? (
                <p className="muted">{t('work.memory.timelineEmpty')}</p>
              ) : (
                <ol className="work-timeline" data-testid="timeline">
                  {activity.map((e) => {
                    const bridge = runnerBridgeStatusFromActivity(e);
                    const isResult = e.node_type === 'artifact' && e.artifact_type !== 'input_evidence';
                    return (
                      <li key={e.node_id}>
                        <strong>{e.title}</strong> <span className="muted">{e.node_type}</span>
                        <div className="muted">
                          {[
                            e.action_kind ?? e.artifact_type ?? 'graph event',
                            e.evidence_kind,
                            e.work_item_status_after && `status -> ${e.work_item_status_after}`,
                            e.exit_code !== null && `exit=${e.exit_code}`,
                            e.agent_role && `agent=${e.agent_role}`,
                            bridge && `runner bridge ${bridge}${e.runner_bridge_runner ? ` via ${e.runner_bridge_runner}` : ''}`,
                            e.agent_pane_id && `pane ${e.agent_pane_id}`,
                            e.transcript_path,
                            e.uri,
                          ]
                            .filter(Boolean)
                            .join(' · ')}
                        </div>
                        {e.body && <pre className="work-body">{cutText(e.body, 180)}</pre>}
                        {e.node_type === 'work_item' && (
                          <button type="button" onClick={() => select(e.node_id, { fromTimeline: true })}>
                            {t('work.timeline.open')}
                          </button>
                        )}
                        {isResult && (
                          <span className="work-row">
                            <button type="button" onClick={() => setDraft(e.body)}>{t('work.timeline.useDraft')}</button>
                            <button type="button" onClick={() => void copyOut(e.body)}>{t('work.timeline.copy')}</button>
                          </span>
                        )}
                      </li>
                    );
                  })}
                </ol>
              )}
            </>
          )}
        </section>

        {/* ---------------- 3. Action + Remember ---------------- */}
        <section className="work-panel" aria-label={t('work.action.title')}>
          <h2>{t('work.action.title')}</h2>
          <p className="work-banner">{t('work.action.banner')}</p>
          <details className="work-guide">
            <summary>{t('work.guideTable.title')}</summary>
            <table>
              <thead>
                <tr>
                  <th>{t('work.guideTable.button')}</th>
                  <th>{t('work.guideTable.stage')}</th>
                  <th>{t('work.guideTable.effect')}</th>
                  <th>{t('work.guideTable.graph')}</th>
                  <th>{t('work.guideTable.external')}</th>
                </tr>
              </thead>
              <tbody>
                {WORKITEM_BUTTON_GUIDE.map((b) => (
                  <tr key={b}>
                    {['button', 'stage', 'effect', 'graph', 'external'].map((c) => (
                      <td key={c}>{t(`work.buttons.${b}.${c}`)}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </details>
          {receipt && (
            <div className="work-card" data-testid="write-receipt">
              <p className="work-kicker">{t('work.receipt.title')}</p>
              {receipt.action && <p>{tf('work.receipt.action', { id: shortNodeId(receipt.action) })}</p>}
              {receipt.artifact && <p>{tf('work.receipt.artifact', { id: shortNodeId(receipt.artifact) })}</p>}
              <p>{tf('work.receipt.edges', { kinds: receipt.edges.join(', ') || '-' })}</p>
              {receipt.statusAfter && <p>{tf('work.receipt.status', { status: receipt.statusAfter })}</p>}
            </div>
          )}
          {!selected ? (
            <p className="muted">{t('work.memory.none')}</p>
          ) : (
            <>
              {field(
                'work.action.select',
                <select value={action?.value ?? ''} onChange={(e) => setActionValue(e.target.value)}>
                  {itemActions.map((a) => (
                    <option key={a.value} value={a.value}>
                      {a.label}
                    </option>
                  ))}
                </select>,
              )}
              {action && (
                <p className="muted">
                  {tf('work.action.line', {
                    kind: action.kind,
                    risk: action.risk,
                    approval: t(action.requiresApproval ? 'work.action.required' : 'work.action.notRequired'),
                  })}
                </p>
              )}

              <fieldset className="work-group">
                <legend>{t('work.evidence.title')}</legend>
                {field(
                  'work.evidence.type',
                  <select value={evidenceKind} onChange={(e) => setEvidenceKind(e.target.value)}>
                    {['screenshot', 'file', 'url', 'note'].map((k) => (
                      <option key={k} value={k}>
                        {t(`work.evidence.kind.${k}`)}
                      </option>
                    ))}
                  </select>,
                )}
                {field('work.evidence.titleField', <input value={evidenceTitle} onChange={(e) => setEvidenceTitle(e.target.value)} />)}
                {field('work.evidence.uri', <input value={evidenceUri} onChange={(e) => setEvidenceUri(e.target.value)} />)}
                {field('work.evidence.note', <textarea rows={2} value={evidenceNote} onChange={(e) => setEvidenceNote(e.target.value)} />)}
                <button type="button" disabled={busy} onClick={attach}>
                  {t('work.evidence.attach')}
                </button>
              </fieldset>

              <fieldset className="work-group">
                <legend>{t('work.predict.title')}</legend>
                {(highRisk || deepMode) && <p className="work-warn">{t('work.predict.required')}</p>}
                {(
                  [
                    ['problem', 'work.predict.problem'],
                    ['hypothesis', 'work.predict.hypothesis'],
                    ['riskyFiles', 'work.predict.riskyFiles'],
                    ['verify', 'work.predict.verify'],
                  ] as const
                ).map(([k, key]) => (
                  <Fragment key={k}>
                    {field(key, <input value={prediction[k]} onChange={(e) => setPrediction((p) => ({ ...p, [k]: e.target.value }))} />)}
                  </Fragment>
                ))}
                <label className="work-check">
                  <input type="checkbox" checked={deepMode} onChange={(e) => setDeepMode(e.target.checked)} />
                  {t('work.predict.deep')}
                </label>
                <button
                  type="button"
                  disabled={busy || !hasPrediction(prediction)}
                  onClick={() => void attachEvidence(PREDICTION_TITLE, predictionRecord(prediction), '', 'note', () => t('work.predict.saved'))}
                >
                  {t('work.predict.save')}
                </button>
                {field('work.predict.reflection', <textarea rows={2} value={reflection} onChange={(e) => setReflection(e.target.value)} />)}
                <button
                  type="button"
                  disabled={busy || reflection.trim() === ''}
                  onClick={() => void attachEvidence(REFLECTION_TITLE, reflection, '', 'note', () => t('work.predict.reflectionSaved'))}
                >
                  {t('work.predict.saveReflection')}
                </button>
              </fieldset>

              <fieldset className="work-group">
                <legend>{t('work.ai.title')}</legend>
                <span className={`work-chip status-${runState.status}`} data-testid="ai-chip">
                  {chipText[runState.status]}
                </span>
                <div className="work-row">
                  <button type="button" disabled={busy} onClick={() => void prepare()}>{t('work.ai.prepare')}</button>
                  <select aria-label={t('work.ai.zone')} value={zone} onChange={(e) => setZone(e.target.value)}>
                    {AGENT_ZONES.map((z) => (
                      <option key={z} value={z}>
                        {t(`work.zone.${z}`)}
                      </option>
                    ))}
                  </select>
                </div>
                <textarea className="work-mono" aria-label={t('work.ai.prompt')} rows={6} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
                <div className="work-row">
                  <button type="button" disabled={busy} onClick={() => void dispatch()}>{t('work.ai.dispatch')}</button>
                  <button type="button" onClick={() => void copyOut(prompt.trim() !== '' ? prompt : composePrompt(context, timeline))}>
                    {t('work.ai.copyPrompt')}
                  </button>
                  <button type="button" onClick={() => props.onOpenAgent(runState.zone ?? zone)}>{t('work.ai.openAgent')}</button>
                  <button type="button" disabled={busy} onClick={() => void pullResult()}>{t('work.ai.pull')}</button>
                </div>
              </fieldset>

              {descriptors.length > 0 && descriptor && schema && (
                <fieldset className="work-group">
                  <legend>{t('work.connector.title')}</legend>
                  <select aria-label={t('work.connector.title')} value={descriptor.actionId} onChange={(e) => setConnectorId(e.target.value)}>
                    {descriptors.map((d) => (
                      <option key={d.actionId} value={d.actionId}>
                        {`${d.title} · ${d.connectorId}`}
                      </option>
                    ))}
                  </select>
                  <p className="muted">{`${descriptor.risk} · ${descriptor.runner.provider}/${descriptor.runner.surface} · ${descriptor.permissionSummary.text}`}</p>
                  {Object.entries(schema.properties).map(([key, prop]) => (
                    <label key={key} className="work-field">
                      <span>{`${key}${schema.required?.includes(key) ? ' *' : ''}`}</span>
                      {prop.type === 'boolean' ? (
                        <input
                          type="checkbox"
                          checked={connectorForm[key] === true}
                          onChange={(e) => setConnectorForm((f) => ({ ...f, [key]: e.target.checked }))}
                        />
                      ) : prop.enum ? (
                        <select value={String(connectorForm[key] ?? '')} onChange={(e) => setConnectorForm((f) => ({ ...f, [key]: e.target.value }))}>
                          <option value="" />
                          {prop.enum.map((v) => (
                            <option key={v} value={v}>
                              {v}
                            </option>
                          ))}
                        </select>
                      ) : (
                        <input
                          value={String(connectorForm[key] ?? '')}
                          placeholder={prop.description ?? ''}
                          onChange={(e) => setConnectorForm((f) => ({ ...f, [key]: e.target.value }))}
                        />
                      )}
                    </label>
                  ))}
                  {descriptor.requiresApproval && (
                    <label className="work-check">
                      <input type="checkbox" checked={connectorApproved} onChange={(e) => setConnectorApproved(e.target.checked)} />
                      {t('work.connector.approve')}
                    </label>
                  )}
                  <div className="work-row">
                    <button type="button" disabled={busy} onClick={() => void runMock()}>{t('work.connector.run')}</button>
                    <button type="button" onClick={stageForAi}>{t('work.connector.stage')}</button>
                  </div>
                </fieldset>
              )}

              <button type="button" disabled={busy || closed} onClick={() => void closeItem()}>
                {t('work.close.button')}
              </button>

              {action?.kind === 'create_followup' && (
                <fieldset className="work-group">
                  <legend>{t('work.followup.title')}</legend>
                  {field('work.followup.titleField', <input value={followTitle} onChange={(e) => setFollowTitle(e.target.value)} />)}
                  {field('work.followup.body', <textarea rows={2} value={followBody} onChange={(e) => setFollowBody(e.target.value)} />)}
                  <button type="button" disabled={busy} onClick={() => void createFollowup()}>
                    {t('work.followup.create')}
                  </button>
                </fieldset>
              )}

              {action?.kind === 'run_tests' && (
                <fieldset className="work-group">
                  <legend>{t('work.exec.title')}</legend>
                  {field('work.exec.command', <input className="work-mono" value={executorCommand} onChange={(e) => setExecutorCommand(e.target.value)} />)}
                  {field('work.exec.cwd', <input className="work-mono" value={cwd} onChange={(e) => setCwd(e.target.value)} />)}
                  <div className="work-preview" data-testid="command-preview">
                    <span className="muted">{t('work.exec.willRun')}</span>
                    {words.length === 0 ? (
                      <span className="muted">{t('work.exec.noCommand')}</span>
                    ) : (
                      words.map((w, i) => (
                        <code key={i} className="work-word">
                          {w}
                        </code>
                      ))
                    )}
                    <span className="muted">{tf('work.exec.in', { folder: cwd.trim() || t('work.exec.grantedFolder') })}</span>
                  </div>
                  {cwd.trim() !== '' && !cwd.trim().startsWith('/') && <p className="work-warn">{t('work.exec.relative')}</p>}
                  <button type="button" disabled={busy || words.length === 0} onClick={() => void runTests()}>
                    {t('work.exec.run')}
                  </button>
                </fieldset>
              )}

              {field(
                'work.draft.title',
                <textarea className="work-mono" data-testid="draft" rows={8} value={draft} onChange={(e) => setDraft(e.target.value)} />,
              )}
              <div className="work-row">
                {staged.snapshot ? (
                  <>
                    <span className="work-chip" data-testid="undo-label">
                      {label.key === 'undo' ? tf('work.remember.undo', { n: label.seconds }) : t('work.remember.now')}
                    </span>
                    <button type="button" onClick={cancelRemember}>{t('work.remember.cancel')}</button>
                    <button type="button" onClick={() => windowRef.current!.now()}>{t('work.remember.rememberNow')}</button>
                  </>
                ) : (
                  <button type="button" className="work-primary" disabled={busy || draft.trim() === '' || !action} onClick={stageRemember}>
                    {t('work.remember.button')}
                  </button>
                )}
              </div>
              {savedCard && (
                <div className="work-card work-saved" data-testid="saved-card">
                  <p className="work-kicker">{t('work.remember.savedTitle')}</p>
                  <p>{savedCard}</p>
                </div>
              )}
            </>
          )}
        </section>
      </div>
      {message && (
        <p role="status" className={message.failed ? 'work-status work-bad' : 'work-status work-good'}>
          {message.text}
        </p>
      )}
    </div>
  );
}
