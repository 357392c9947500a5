// A workflow screen on screen: header, operating path, run bar, graph history and the board of
// blocks. In run mode each action button runs its contract as a dry run, the critic reads the
// result and, inside an area, the run is remembered in the startup's graph. In design mode the
// same board moves and resizes blocks by whole cells. Everything a spec carries is shown as text.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { connectorCatalog } from '../actions/connectors';
import { executeConnectorAction } from '../actions/contracts';
import { fillText } from '../i18n/areas';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import type { WidgetContext, WidgetDefinition } from '../widgets/types';
import { WShell } from '../widgets/kit';
import {
  buildRelatedMemoryQuery,
  contractFor,
  deriveScreenOperationalSummary,
  deriveScreenRunbook,
  memoryCitation,
  normalizeScreenSpec,
  refineScreenSpecDraft,
  selectRelatedMemory,
  selectScreenReceipts,
  STEP_PX,
  BOARD_WIDTH_PX,
  CELL_PX,
  GAP_PX,
  type GraphNodeLike,
  type ScreenBlock,
  type ScreenSpec,
} from './screenSpec';
import {
  createScreenActionInput,
  deriveScreenActionFollowupDraft,
  deriveScreenActionMemoryContract,
  formatActionRunReceiptForClipboard,
  saveScreenActionToGraph,
  screenAgentPrompt,
  summarizeActionRunReceipt,
  summarizeScreenReceipt,
  summarizeScreenRunProgress,
  type ActionReceiptState,
  type FollowupState,
  type InvokeFn,
} from './runner';
import { screenUnitType } from './install';
import './factory.css';

export interface ScreenRenderContext {
  startupId?: string;
  runAgent?: (prompt: string) => void;
  scopeId?: string;
  invoke?: InvokeFn;
}

export const KIND_ICONS: Record<string, string> = {
  inbox_queue: '📥',
  connector_status: '🔗',
  related_memory: '🧠',
  draft_composer: '✍️',
  approval_card: '✅',
  action_button: '⚡',
  result_artifact: '📎',
  checklist: '☑',
  timeline: '🕒',
  metric: '📊',
  file_changes: '⌘',
};

export const riskClass = (risk: string | undefined) => (risk === 'high' ? 'fs-risk-high' : risk === 'low' ? 'fs-risk-low' : 'fs-risk-medium');

type LoadState = 'idle' | 'loading' | 'ready' | 'empty' | 'error';

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const rec = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function previewValue(v: unknown): string {
  if (typeof v === 'string') return v.length > 34 ? `${v.slice(0, 31)}...` : v;
  if (Array.isArray(v)) return `[${v.length}]`;
  if (v && typeof v === 'object') return '{...}';
  return String(v);
}

const PREVIEW_KEYS = ['approval', 'dryRun', 'evidence', 'intent', 'threadId', 'runnerProvider', 'workItemTitle'];

export function inputPreview(input: Record<string, unknown>): string {
  return PREVIEW_KEYS.filter((k) => k in input)
    .slice(0, 5)
    .map((k) => `${k}=${previewValue(input[k])}`)
    .join(' · ');
}

// ---- run state --------------------------------------------------------------------------------

export interface ScreenRun {
  graphReady: boolean;
  receipts: Record<string, ActionReceiptState>;
  followups: Record<string, FollowupState>;
  approvals: Record<string, boolean>;
  setApproval: (blockId: string, on: boolean) => void;
  runningId: string | null;
  runBlock: (block: ScreenBlock) => Promise<void>;
  runAll: () => Promise<void>;
  createFollowup: (block: ScreenBlock) => Promise<void>;
  screenReceipts: GraphNodeLike[];
  receiptState: LoadState;
  memory: GraphNodeLike[];
  memoryState: LoadState;
  refreshMemory: () => Promise<void>;
  refreshReceipts: () => Promise<void>;
  runAgent?: (prompt: string) => void;
}

export function useScreenRun(spec: ScreenSpec, ctx: ScreenRenderContext): ScreenRun {
  const invoke = (ctx.invoke ?? (ipcInvoke as InvokeFn)) as InvokeFn;
  const sid = ctx.startupId ?? '';
  const graphReady = sid !== '';
  const [receipts, setReceipts] = useState<Record<string, ActionReceiptState>>({});
  const [followups, setFollowups] = useState<Record<string, FollowupState>>({});
  const [approvals, setApprovals] = useState<Record<string, boolean>>({});
  const [runningId, setRunningId] = useState<string | null>(null);
  const [screenReceipts, setScreenReceipts] = useState<GraphNodeLike[]>([]);
  const [receiptState, setReceiptState] = useState<LoadState>('idle');
  const [memory, setMemory] = useState<GraphNodeLike[]>([]);
  const [memoryState, setMemoryState] = useState<LoadState>('idle');
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const memoryRef = useRef<GraphNodeLike[]>([]);
  memoryRef.current = memory;
  const approvalsRef = useRef(approvals);
  approvalsRef.current = approvals;
  const query = useMemo(() => buildRelatedMemoryQuery(spec), [spec]);

  const refreshReceipts = useCallback(async () => {
    if (!graphReady) {
      setScreenReceipts([]);
      setReceiptState('idle');
      return;
    }
    setReceiptState('loading');
    try {
      const nodes = await invoke<GraphNodeLike[]>('graph_query', { startupId: sid, nodeTypes: ['artifact'], text: `${spec.title} ${spec.id}`, limit: 20 });
      const kept = selectScreenReceipts(Array.isArray(nodes) ? nodes : [], spec.title, spec.id);
      if (!live.current) return;
      setScreenReceipts(kept);
      setReceiptState(kept.length > 0 ? 'ready' : 'empty');
    } catch {
      if (!live.current) return;
      setScreenReceipts([]);
      setReceiptState('error');
    }
  }, [graphReady, invoke, sid, spec.title, spec.id]);

  const refreshMemory = useCallback(async () => {
    if (!graphReady) {
      setMemory([]);
      setMemoryState('idle');
      return;
    }
    setMemoryState('loading');
    try {
      const nodes = await invoke<GraphNodeLike[]>('graph_query', { startupId: sid, nodeTypes: ['work_item', 'artifact', 'action'], text: query, limit: 24 });
      const kept = selectRelatedMemory(Array.isArray(nodes) ? nodes : []);
      if (!live.current) return;
      setMemory(kept);
      setMemoryState(kept.length > 0 ? 'ready' : 'empty');
    } catch {
      if (!live.current) return;
      setMemory([]);
      setMemoryState('error');
    }
  }, [graphReady, invoke, sid, query]);

  useEffect(() => {
    void refreshReceipts();
  }, [refreshReceipts]);
  useEffect(() => {
    void refreshMemory();
  }, [refreshMemory]);

  const runBlock = useCallback(
    async (block: ScreenBlock) => {
      const contract = contractFor(block.actionBinding);
      if (!contract && ctx.runAgent) {
        ctx.runAgent(screenAgentPrompt(spec, block));
        return;
      }
      setRunningId(block.id);
      setReceipts((r) => ({ ...r, [block.id]: { status: 'running' } }));
      setFollowups((f) => {
        const next = { ...f };
        delete next[block.id];
        return next;
      });
      try {
        const mem = memoryRef.current;
        const input = contract ? createScreenActionInput(spec, block, contract, approvalsRef.current[block.id] === true, mem) : {};
        const result = await executeConnectorAction(connectorCatalog, block.actionBinding ?? '', input, {
          actorId: 'factory-screen',
          workspaceId: spec.id,
          workItemId: `screen:${spec.id}`,
        });
        const graphReceipt = await saveScreenActionToGraph(ctx, spec, block, result, input, mem, invoke);
        if (live.current) setReceipts((r) => ({ ...r, [block.id]: { status: 'complete', result, graphReceipt, actionInput: input } }));
        if (graphReceipt.status === 'saved') {
          await refreshReceipts();
          await refreshMemory();
        }
      } catch (e) {
        if (live.current) setReceipts((r) => ({ ...r, [block.id]: { status: 'crashed', message: `SDK action crashed: ${errText(e)}` } }));
      } finally {
        if (live.current) setRunningId(null);
      }
    },
    [ctx, spec, invoke, refreshReceipts, refreshMemory],
  );

  const runAll = useCallback(async () => {
    for (const b of spec.blocks) if (b.kind === 'action_button') await runBlock(b);
  }, [spec, runBlock]);

  const receiptsRef = useRef(receipts);
  receiptsRef.current = receipts;
  const createFollowup = useCallback(
    async (block: ScreenBlock) => {
      const r = receiptsRef.current[block.id];
      if (!r || r.status !== 'complete') return;
      if (r.graphReceipt.status !== 'saved') {
        setFollowups((f) => ({ ...f, [block.id]: { status: 'failed', message: 'Follow-up needs a saved graph WorkItem.' } }));
        return;
      }
      if (!sid) {
        setFollowups((f) => ({ ...f, [block.id]: { status: 'failed', message: 'Follow-up needs real Area context.' } }));
        return;
      }
      const draft = deriveScreenActionFollowupDraft(spec, block, r.result, r.graphReceipt);
      setFollowups((f) => ({ ...f, [block.id]: { status: 'creating' } }));
      try {
        const reply = rec(
          await invoke<unknown>('workitem_create_followup', {
            startupId: sid,
            parentWorkItemId: r.graphReceipt.workItemId,
            title: draft.title,
            body: draft.body,
            domain: draft.domain,
            sourceKind: draft.sourceKind,
            risk: draft.risk,
          }),
        );
        const followupId = typeof rec(reply.followup).node_id === 'string' ? (rec(reply.followup).node_id as string) : '';
        const statusAfter = typeof reply.status_after === 'string' ? reply.status_after : undefined;
        if (live.current) setFollowups((f) => ({ ...f, [block.id]: { status: 'created', followupId, ...(statusAfter ? { statusAfter } : {}) } }));
        await refreshMemory();
        await refreshReceipts();
      } catch (e) {
        if (live.current) setFollowups((f) => ({ ...f, [block.id]: { status: 'failed', message: errText(e) } }));
      }
    },
    [spec, sid, invoke, refreshMemory, refreshReceipts],
  );

  return {
    graphReady,
    receipts,
    followups,
    approvals,
    setApproval: (id, on) => setApprovals((a) => ({ ...a, [id]: on })),
    runningId,
    runBlock,
    runAll,
    createFollowup,
    screenReceipts,
    receiptState,
    memory,
    memoryState,
    refreshMemory,
    refreshReceipts,
    runAgent: ctx.runAgent,
  };
}

// ---- blocks -----------------------------------------------------------------------------------

function Badges({ items, max }: { items: readonly string[]; max?: number }) {
  return (
    <span className="fs-badges">
      {(max ? items.slice(0, max) : items).map((b, i) => (
        <span key={`${b}-${i}`} className="fs-badge">
          {b}
        </span>
      ))}
    </span>
  );
}

function ActionBody({ spec, block, run }: { spec: ScreenSpec; block: ScreenBlock; run?: ScreenRun }) {
  const { t } = useText();
  const [copied, setCopied] = useState<string | null>(null);
  const contract = contractFor(block.actionBinding);
  const gated = block.requiresApproval === true;
  const confirmed = run?.approvals[block.id] === true;
  const approvalText = gated ? (confirmed ? t('fs.approvalApproved') : t('fs.approvalPending')) : t('fs.approvalNotRequired');
  const modes = contract ? [...new Set(contract.permissions.map((p) => p.mode))] : [];
  const input = contract ? createScreenActionInput(spec, block, contract, confirmed, run?.memory ?? []) : null;
  const memContract = deriveScreenActionMemoryContract({ blockSpec: block, graphContextReady: run?.graphReady ?? false, relatedMemoryCount: run?.memory.length ?? 0 });
  const receipt = run?.receipts[block.id];
  const followup = run?.followups[block.id];
  // one block runs at a time: every run button shows the board's running state
  const busy = run?.runningId !== null && run?.runningId !== undefined;
  const runLabel = busy ? t('fs.running') : gated ? (confirmed ? t('fs.runWithApproval') : t('fs.runForReview')) : t('fs.handOff');
  return (
    <div className="fs-action">
      <p className="fs-line">
        {contract
          ? [contract.title, `runner=${contract.runner?.provider ?? 'api_connector'}`, `risk=${contract.risk}`, modes.length ? modes.join('/') : t('fs.noPermissions'), approvalText].join(' · ')
          : t('fs.noContract')}
      </p>
      {input && <p className="fs-line fs-dim">{`input: ${inputPreview(input)}`}</p>}
      <div className="fs-memory-contract">
        <strong>{memContract.graphWritable ? t('fs.graphWriteOnRun') : t('fs.previewMemoryContract')}</strong> <Badges items={memContract.labels} />
        <p className="fs-dim">{memContract.detail}</p>
      </div>
      {run && (
        <div className="fs-controls" data-no-drag="true">
          {gated && (
            <label title={t('fs.confirmApprovalTitle')}>
              <input type="checkbox" checked={confirmed} onChange={(e) => run.setApproval(block.id, e.target.checked)} /> {t('fs.confirmApproval')}
            </label>
          )}
          <button type="button" className="fs-run" disabled={busy} onClick={() => void run.runBlock(block)}>
            {runLabel}
          </button>
        </div>
      )}
      {receipt && (
        <div className="fs-last-run" data-no-drag="true">
          <strong>{t('fs.lastRun')}</strong>{' '}
          {receipt.status === 'running' ? (
            <span>
              {t('fs.runningBadge')} · {t('fs.runningDetail')}
            </span>
          ) : receipt.status === 'crashed' ? (
            <span className="fs-bad">
              {t('fs.crashed')} · {receipt.message}
            </span>
          ) : (
            (() => {
              const s = summarizeActionRunReceipt(receipt.result, receipt.graphReceipt, receipt.actionInput);
              const canFollow = receipt.graphReceipt.status === 'saved' && (!followup || followup.status === 'failed');
              return (
                <>
                  <span className={s.ok ? 'fs-good' : 'fs-bad'}>{s.title}</span>
                  <Badges items={s.badges} max={7} />
                  <p className="fs-dim fs-three-lines" title={s.detail}>
                    {s.detail}
                  </p>
                  <p className="fs-dim">{s.graphStatus}</p>
                  <div className="fs-controls">
                    <button
                      type="button"
                      onClick={() => {
                        const text = formatActionRunReceiptForClipboard(receipt.result, receipt.graphReceipt, receipt.actionInput);
                        const p = navigator.clipboard?.writeText(text) ?? Promise.reject(new Error('no clipboard'));
                        p.then(
                          () => setCopied(t('fs.copied')),
                          () => setCopied(t('fs.copyFailed')),
                        );
                      }}
                    >
                      {copied ?? t('fs.copyReceipt')}
                    </button>
                    <button type="button" disabled={!canFollow} onClick={() => void run?.createFollowup(block)}>
                      {followup?.status === 'creating' ? t('fs.creating') : t('fs.createFollowup')}
                    </button>
                  </div>
                  {followup?.status === 'created' && <p className="fs-good">{`${t('fs.followupCreated')} · ${followup.followupId.split('/').slice(-2).join('/')}`}</p>}
                  {followup?.status === 'failed' && (
                    <p className="fs-bad">
                      {t('fs.followupFailed')} {followup.message}
                    </p>
                  )}
                </>
              );
            })()
          )}
        </div>
      )}
    </div>
  );
}

function BlockBody({ spec, block, run }: { spec: ScreenSpec; block: ScreenBlock; run?: ScreenRun }) {
  const { t } = useText();
  const graph = run?.graphReady ?? false;
  switch (block.kind) {
    case 'action_button':
      return <ActionBody spec={spec} block={block} run={run} />;
    case 'checklist': {
      const items = block.items && block.items.length > 0 ? block.items : [t('fs.itemReview'), t('fs.itemDraft'), t('fs.itemApprove'), t('fs.itemRecord')];
      return (
        <ul className="fs-checklist">
          {items.slice(0, 5).map((i, n) => (
            <li key={`${i}-${n}`}>{i}</li>
          ))}
        </ul>
      );
    }
    case 'related_memory': {
      if (!graph)
        return (
          <>
            {block.body && <p>{block.body}</p>}
            <p className="fs-dim">{`data: ${block.dataBinding || 'graph.search'}`}</p>
            <p className="fs-dim">{t('fs.memoryPreview')}</p>
          </>
        );
      if (run!.memoryState === 'loading' || run!.memoryState === 'idle') return <p className="fs-dim">{t('fs.memoryLoading')}</p>;
      if (run!.memoryState === 'error') return <p className="fs-bad">{t('fs.memoryFailed')}</p>;
      if (run!.memoryState === 'empty') return <p className="fs-dim">{t('fs.memoryEmpty')}</p>;
      return (
        <>
          <p className="fs-dim">{fillText(t('fs.memoryLoaded'), { n: run!.memory.length })}</p>
          {run!.memory.slice(0, 4).map((n, i) => (
            <div key={`${n.node_id ?? i}`} className="fs-card" title={memoryCitation(n)}>
              <strong>{n.title || n.node_id}</strong>
              <span className="fs-dim">
                {n.node_type} · {n.created_at}
              </span>
            </div>
          ))}
        </>
      );
    }
    case 'result_artifact': {
      const list = run?.screenReceipts ?? [];
      return (
        <>
          {block.body && <p>{block.body}</p>}
          {list.length === 0 ? (
            <p className="fs-dim">{graph ? t('fs.noReceiptYet') : t('fs.receiptPreview')}</p>
          ) : (
            list.slice(0, 5).map((n, i) => {
              const s = summarizeScreenReceipt(n);
              return (
                <div key={`${n.node_id ?? i}`} className="fs-card fs-receipt-card">
                  <strong>{s.title}</strong>
                  <span className="fs-dim">{s.createdAt}</span>
                  <Badges items={s.badges} max={6} />
                  <span className="fs-dim fs-two-lines">{s.detail}</span>
                </div>
              );
            })
          )}
        </>
      );
    }
    default:
      return (
        <>
          {block.body && <p className="fs-body">{block.body}</p>}
          {block.dataBinding && <p className="fs-dim">{`data: ${block.dataBinding}`}</p>}
          {block.actionBinding && <p className="fs-dim">{`action: ${block.actionBinding}`}</p>}
        </>
      );
  }
}

// ---- the board --------------------------------------------------------------------------------

export interface DesignBoardProps {
  spec: ScreenSpec;
  ctx?: ScreenRenderContext;
  editable: boolean;
  onChange?: (spec: ScreenSpec) => void;
  runAgent?: (prompt: string) => void;
  run?: ScreenRun;
}

interface Drag {
  id: string;
  mode: 'move' | 'resize';
  startX: number;
  startY: number;
  base: { x: number; y: number; w: number; h: number };
}

export const cellsOf = (px: number) => Math.round(px / STEP_PX);

export function DesignBoard({ spec, editable, onChange, run }: DesignBoardProps) {
  const { t } = useText();
  const [drag, setDrag] = useState<Drag | null>(null);
  const [preview, setPreview] = useState<{ id: string; x: number; y: number; w: number; h: number } | null>(null);
  const specRef = useRef(spec);
  specRef.current = spec;

  useEffect(() => {
    if (!drag) return;
    const geometry = (e: PointerEvent) => {
      const dx = cellsOf(e.clientX - drag.startX);
      const dy = cellsOf(e.clientY - drag.startY);
      return drag.mode === 'move'
        ? { ...drag.base, x: drag.base.x + dx, y: drag.base.y + dy }
        : { ...drag.base, w: drag.base.w + dx, h: drag.base.h + dy };
    };
    const move = (e: PointerEvent) => setPreview({ id: drag.id, ...geometry(e) });
    const up = (e: PointerEvent) => {
      const g = geometry(e);
      setDrag(null);
      setPreview(null);
      if (g.x !== drag.base.x || g.y !== drag.base.y || g.w !== drag.base.w || g.h !== drag.base.h)
        onChange?.(refineScreenSpecDraft(specRef.current, { layout: { [drag.id]: g } }));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, [drag, onChange]);

  const start = (e: ReactPointerEvent, block: ScreenBlock, mode: Drag['mode']) => {
    if (!editable || e.button !== 0) return;
    const target = e.target as HTMLElement;
    // the action button's own controls (run, approval box, copy) never start a drag
    if (mode === 'move' && target.closest('[data-no-drag], button, input, label, textarea, select, a')) return;
    e.preventDefault();
    e.stopPropagation();
    setDrag({ id: block.id, mode, startX: e.clientX, startY: e.clientY, base: { x: block.x, y: block.y, w: block.w, h: block.h } });
  };

  const bottom = Math.max(6, ...spec.blocks.map((b) => b.y + b.h)) + 1;
  const height = Math.max(520, bottom * STEP_PX);
  return (
    <div className={`fs-board${editable ? ' fs-editable' : ''}`} style={{ width: BOARD_WIDTH_PX, height }} data-testid="design-board">
      {spec.blocks.map((b) => {
        const g = preview && preview.id === b.id ? preview : b;
        const gated = b.requiresApproval === true;
        return (
          <div
            key={b.id}
            className={`fs-block fs-kind-${b.kind}${gated ? ` fs-gated fs-gate-${b.risk ?? spec.risk}` : ''}${drag?.id === b.id ? ' fs-dragging' : ''}`}
            data-block-id={b.id}
            style={{
              left: g.x * STEP_PX + GAP_PX,
              top: g.y * STEP_PX + GAP_PX,
              width: g.w * CELL_PX + (g.w - 1) * GAP_PX,
              height: g.h * CELL_PX + (g.h - 1) * GAP_PX,
            }}
            onPointerDown={(e) => start(e, b, 'move')}
          >
            <header className="fs-block-head">
              <span>{KIND_ICONS[b.kind] ?? '▸'}</span>
              <strong className="fs-block-title">{b.title}</strong>
              {gated && <span className={`fs-pill ${riskClass(b.risk ?? spec.risk)}`}>{t('fs.approvalPill')}</span>}
            </header>
            <div className="fs-block-body">
              <BlockBody spec={spec} block={b} run={run} />
            </div>
            {editable && <span className="fs-resize" title={t('fs.resize')} onPointerDown={(e) => start(e, b, 'resize')} />}
          </div>
        );
      })}
    </div>
  );
}

// ---- the whole screen -------------------------------------------------------------------------

export interface ScreenSpecRendererProps {
  spec: ScreenSpec;
  ctx?: ScreenRenderContext;
  mode: 'run' | 'design';
  onChange?: (spec: ScreenSpec) => void;
}

function HistoryBar({ spec, run }: { spec: ScreenSpec; run: ScreenRun }) {
  const { t } = useText();
  let text: string;
  if (!run.graphReady) text = t('fs.historyPreview');
  else if (run.receiptState === 'loading') text = t('fs.historyLoading');
  else if (run.receiptState === 'error') text = t('fs.historyFailed');
  else if (run.receiptState === 'idle') text = fillText(t('fs.historyIdle'), { title: spec.title });
  else if (run.receiptState === 'empty') text = fillText(t('fs.historyEmpty'), { title: spec.title });
  else text = fillText(run.screenReceipts.length === 1 ? t('fs.historyReadyOne') : t('fs.historyReady'), { n: run.screenReceipts.length });
  return (
    <div className="fs-bar" data-testid="graph-history">
      <strong>{t('fs.graphHistory')}</strong>
      <span className="fs-dim">{text}</span>
      {run.screenReceipts.slice(0, 3).map((n, i) => {
        const s = summarizeScreenReceipt(n);
        return (
          <span key={`${n.node_id ?? i}`} className="fs-chip">
            {s.title}
            {s.approval ? ` · ${s.approval}` : ''}
          </span>
        );
      })}
      {run.graphReady && (
        <button type="button" title={t('fs.refreshHistoryTitle')} onClick={() => void run.refreshReceipts()}>
          {t('fs.refreshHistory')}
        </button>
      )}
    </div>
  );
}

export function ScreenSpecRenderer({ spec: given, ctx = {}, mode, onChange }: ScreenSpecRendererProps) {
  const { t } = useText();
  const spec = useMemo(() => normalizeScreenSpec(given), [given]);
  const run = useScreenRun(spec, ctx);
  const summary = deriveScreenOperationalSummary(spec);
  const runbook = deriveScreenRunbook(spec);
  const actionCount = spec.blocks.filter((b) => b.kind === 'action_button').length;
  const progress = summarizeScreenRunProgress({
    actionCount,
    evidenceCount: run.memory.length,
    graphContextReady: run.graphReady,
    actionReceipts: run.receipts,
    actionFollowups: run.followups,
  });
  const change = onChange ? (next: ScreenSpec) => onChange(normalizeScreenSpec(next)) : undefined;
  const busy = run.runningId !== null;
  return (
    <div className="fs-screen" data-screen-id={spec.id}>
      <header className="fs-head">
        <h3>
          {spec.emoji} {spec.title}
        </h3>
        <span className="fs-pill">{spec.domain}</span>
        <span className={`fs-pill ${riskClass(spec.risk)}`}>{`${spec.risk} risk`}</span>
        <span title={summary.detail}>
          <Badges items={summary.badges} />
        </span>
      </header>
      <section className="fs-path" aria-label={t('fs.operatingPath')}>
        <strong>{t('fs.operatingPath')}</strong>
        <ol>
          {runbook.steps.map((s) => (
            <li key={s.id}>
              <span className={`fs-count fs-tone-${s.tone}`}>{s.count}</span>
              <span className="fs-step-title">{s.title}</span>
              <span className="fs-dim fs-two-lines">{s.detail}</span>
            </li>
          ))}
        </ol>
      </section>
      <div className="fs-bar" data-testid="run-bar">
        <strong>{t('fs.screenRun')}</strong>
        <span className="fs-badge">{fillText(t('fs.nActions'), { n: actionCount })}</span>
        <span className="fs-badge">{fillText(t('fs.nEvidence'), { n: run.memory.length })}</span>
        <span className="fs-badge">{run.graphReady ? t('fs.graphOn') : t('fs.factoryPreview')}</span>
        <span title={progress.detail}>
          <Badges items={progress.badges} max={5} />
        </span>
        <button type="button" disabled={!run.graphReady} title={run.graphReady ? t('fs.refreshMemoryTitle') : t('fs.refreshMemoryPreviewTitle')} onClick={() => void run.refreshMemory()}>
          {t('fs.refreshMemory')}
        </button>
        <button type="button" className="fs-primary" disabled={busy || actionCount === 0} title={t('fs.runAllTitle')} onClick={() => void run.runAll()}>
          {busy ? t('fs.running') : t('fs.runAll')}
        </button>
      </div>
      <HistoryBar spec={spec} run={run} />
      <div className="fs-board-wrap">
        <DesignBoard spec={spec} ctx={ctx} editable={mode === 'design'} onChange={change} run={run} runAgent={ctx.runAgent} />
      </div>
    </div>
  );
}

// ---- as a unit of the registry ----------------------------------------------------------------

function ScreenCard({ spec }: { spec: ScreenSpec }) {
  return (
    <WShell icon={spec.emoji} title={spec.title} subtitle={`${spec.domain} · ${spec.risk} risk`}>
      <ul className="fs-card-blocks">
        {spec.blocks.slice(0, 4).map((b) => (
          <li key={b.id}>
            {KIND_ICONS[b.kind] ?? '▸'} {b.title}
          </li>
        ))}
      </ul>
    </WShell>
  );
}

export function screenSpecToDefinition(specIn: ScreenSpec): WidgetDefinition {
  const spec = normalizeScreenSpec(specIn);
  return {
    type: screenUnitType(spec.id),
    emoji: spec.emoji,
    label: spec.title,
    purpose: `${spec.domain} workflow · ${spec.risk} risk`,
    render: () => <ScreenCard spec={spec} />,
    renderScreen: (ctx: WidgetContext & { invoke?: InvokeFn }) => (
      <ScreenSpecRenderer spec={spec} mode="run" ctx={{ startupId: ctx.startupId, runAgent: ctx.runAgent, scopeId: ctx.scopeId, invoke: ctx.invoke }} />
    ),
  };
}

export type { ReactNode };
