import { describe, expect, it } from 'vitest';
import { connectorCatalog } from '../actions/connectors';
import { executeConnectorAction } from '../actions/contracts';
import { listConnectorActions, validateActionInput } from '../actions/manifest';
import type { ActionContract, ActionResult } from '../actions/types';
import { listWorkflowTemplates } from '../actions/workflows';
import { normalizeScreenSpec, workflowTemplateToScreenSpec, type ScreenBlock, type ScreenSpec } from './screenSpec';
import {
  createScreenActionInput,
  deriveScreenActionFollowupDraft,
  deriveScreenActionMemoryContract,
  formatActionRunReceiptForClipboard,
  isBillingLike,
  isRefundLike,
  saveScreenActionToGraph,
  screenAgentPrompt,
  summarizeActionRunReceipt,
  summarizeScreenReceipt,
  summarizeScreenRunProgress,
  type InvokeFn,
} from './runner';

const refund = workflowTemplateToScreenSpec(listWorkflowTemplates().find((t) => t.id === 'refund-review')!);
const approveRefund = refund.blocks.find((b) => b.id === 'refund-review-approve-refund')!;
const reviewEvidence = refund.blocks.find((b) => b.id === 'refund-review-review-refund-evidence')!;
const contract = (id: string) => listConnectorActions(connectorCatalog).find((c) => c.id === id)!;

const plain = (extra: Partial<ScreenSpec> = {}): ScreenSpec =>
  normalizeScreenSpec({ id: 'ops-desk', title: 'Ops desk', emoji: '🧩', domain: 'ops', risk: 'medium', prompt: 'Sort the shared inbox', blocks: [], edges: [], ...extra });
const button = (extra: Partial<ScreenBlock> = {}): ScreenBlock => ({ id: 'go', kind: 'action_button', title: 'Go', x: 8, y: 0, w: 4, h: 3, body: 'Do the thing', ...extra });

function fakeInvoke(replies: Record<string, unknown | Error>) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    const r = replies[cmd];
    if (r instanceof Error) throw r;
    return r;
  }) as InvokeFn;
  return { invoke, calls };
}

async function run(spec: ScreenSpec, block: ScreenBlock, approved = false, memory: { node_id: string; node_type: string; title: string }[] = []) {
  const c = contract(block.actionBinding!);
  const input = createScreenActionInput(spec, block, c, approved, memory);
  const result = await executeConnectorAction(connectorCatalog, c.id, input, { actorId: 'factory-screen', workspaceId: spec.id, workItemId: `screen:${spec.id}` });
  return { input, result };
}

describe('action input', () => {
  it('every contract of the catalogue accepts the input built for it, as a dry run', () => {
    const all = listConnectorActions(connectorCatalog);
    expect(all.length).toBeGreaterThan(20);
    for (const c of all as ActionContract[]) {
      for (const approved of [false, true]) {
        const block = button({ actionBinding: c.id, requiresApproval: true });
        const input = createScreenActionInput(refund, block, c, approved);
        const checked = validateActionInput(c.inputSchema, input);
        expect(checked.ok ? '' : checked.error, c.id).toBe('');
        if ('dryRun' in c.inputSchema.properties) expect(input.dryRun, c.id).toBe(true);
        if (c.inputSchema.properties.approval?.enum) expect(input.approval, c.id).toBe(approved ? 'approved' : 'pending');
        if (c.inputSchema.properties.runnerProvider) expect(input.runnerProvider).toBe(c.runner?.provider ?? 'api_connector');
      }
    }
  });

  it('draft reply: intent and thread follow the refund-like and billing-like words', () => {
    const c = contract('support_inbox_mock.draft_reply');
    const b = button({ actionBinding: c.id });
    const cases: [ScreenSpec, string, string][] = [
      [refund, 'refund', 'thread_bill_001'],
      [plain({ title: '환불 요청' }), 'refund', 'thread_bill_001'],
      [plain({ prompt: 'cancel my plan' }), 'refund', 'thread_bill_001'],
      [plain({ title: 'Invoice desk' }), 'billing', 'thread_bill_001'],
      [plain({ domain: 'revenue' }), 'billing', 'thread_bill_001'],
      [plain({ prompt: '미납 고객' }), 'billing', 'thread_bill_001'],
      [plain(), 'support', 'thread_sup_001'],
    ];
    for (const [s, intent, thread] of cases) {
      const input = createScreenActionInput(s, b, c, false);
      expect([input.intent, input.threadId, input.tone], s.title + s.prompt).toEqual([intent, thread, 'technical']);
    }
    expect(isRefundLike(plain({ blocks: [button({ body: 'Chargeback review' })] }))).toBe(true);
    expect(isBillingLike(plain({ blocks: [button({ items: ['결제 확인'] })] }))).toBe(true);
    expect(isBillingLike(plain())).toBe(false);
  });

  it('strings, arrays and enums by key', () => {
    const caption = createScreenActionInput(plain({ title: 'Launch week' }), button({}), contract('instagram_mock.draft_caption'), false);
    expect(caption).toMatchObject({ topic: 'Launch week', voice: 'founder' });
    const wf = createScreenActionInput(refund, reviewEvidence, contract(reviewEvidence.actionBinding!), false, [
      { node_id: 's/work_item/1', node_type: 'work_item', title: 'Old refund', created_at: '2026-01-01T00:00:00Z' },
    ]);
    expect(wf).toMatchObject({
      workItemTitle: 'Refund review',
      request: screenAgentPrompt(refund, reviewEvidence),
      evidence: ['work_item:Old refund @ 2026-01-01T00:00:00Z'],
      approval: 'not_required',
    });
    // without loaded memory the evidence is the block body, the prompt and the binding
    const bare = createScreenActionInput(refund, reviewEvidence, contract(reviewEvidence.actionBinding!), false);
    expect(bare.evidence).toEqual([reviewEvidence.body, refund.prompt]);
  });

  it('the agent prompt of a block lists only what is set', () => {
    expect(screenAgentPrompt(plain({ prompt: '' }), button({ risk: 'high' }))).toBe('Run workflow block: Go\nScreen: Ops desk\nDomain: ops\nRisk: high');
    expect(screenAgentPrompt(plain(), button({ actionBinding: 'x.y' })).split('\n').slice(-2)).toEqual(['Action: x.y', 'Original request: Sort the shared inbox']);
  });
});

describe('a run and its graph records', () => {
  it('preview: a pending refund stays a dry run, graph skipped', async () => {
    const { input, result } = await run(refund, approveRefund, false);
    expect(input).toMatchObject({ approval: 'pending', dryRun: true });
    const { invoke, calls } = fakeInvoke({});
    const graph = await saveScreenActionToGraph({}, refund, approveRefund, result, input, [], invoke);
    expect(graph).toEqual({ status: 'skipped', reason: 'Factory preview has no startup graph context' });
    expect(calls).toEqual([]);
    const s = summarizeActionRunReceipt(result, graph, input);
    expect(s.badges).toEqual(expect.arrayContaining(['ok', 'dryRun=true', 'external blocked', 'human approval=pending', 'graph skipped']));
    expect(s.graphStatus).toBe('graph skipped: Factory preview has no startup graph context');
    expect(s.title).toBe(`Receipt ${result.runId}`);
  });

  it('in an area: a work item, a dry-run action and a dry-run receipt artifact', async () => {
    const memory = [{ node_id: 's/artifact/1', node_type: 'artifact', title: 'Policy' }];
    const { input, result } = await run(refund, approveRefund, true, memory);
    const { invoke, calls } = fakeInvoke({
      workitem_create: { node_id: 's/work_item/w1' },
      workitem_remember_action: { action: { node_id: 's/action/a1' }, artifact: { node_id: 's/artifact/r1' }, edges: [1, 2, 3, 4], status_after: 'remembered' },
    });
    const graph = await saveScreenActionToGraph({ startupId: 's' }, refund, approveRefund, result, input, memory, invoke);
    expect(graph).toEqual({ status: 'saved', workItemId: 's/work_item/w1', actionId: 's/action/a1', artifactId: 's/artifact/r1', edgesCount: 4, statusAfter: 'remembered' });
    const [create, remember] = calls;
    expect(create![0]).toBe('workitem_create');
    expect(create![1]).toMatchObject({ startupId: 's', title: 'Refund review: Approve refund', domain: 'revenue', sourceKind: 'screen_action', risk: 'high' });
    expect(String(create![1].body).split('\n')).toEqual([
      'Screen: Refund review',
      'Block: Approve refund',
      `Action: ${approveRefund.actionBinding}`,
      `Run: ${result.runId}`,
      'Status: ok',
      'Evidence memories: 1',
      `Prompt: ${refund.prompt}`,
    ]);
    expect(remember![1]).toMatchObject({
      workItemId: 's/work_item/w1',
      actionKind: 'connector_action_result',
      title: 'Dry run: Approve refund',
      artifactTitle: 'Refund review Approve refund dry-run receipt',
      artifactType: 'connector_action_result',
    });
    const body = JSON.parse(String(remember![1].artifactBody));
    expect(Object.keys(body)).toEqual(['screen', 'block', 'input', 'relatedMemory', 'result', 'critic']);
    expect(body.relatedMemory[0].citation).toBe('artifact:Policy');

    // the stored receipt reads back with the same facts
    const back = summarizeScreenReceipt({ node_id: 's/artifact/r1', title: 'Refund review Approve refund dry-run receipt', body: String(remember![1].artifactBody), created_at: 't' });
    expect(back).toMatchObject({ actionId: approveRefund.actionBinding, approval: 'approved', dryRun: true, evidenceCount: 1, ok: true, risk: 'high' });
    expect(back.badges).toContain('dryRun=true');
    const clip = formatActionRunReceiptForClipboard(result, graph, input).split('\n');
    expect(clip.slice(-5)).toEqual(['WorkItem: s/work_item/w1', 'Action: s/action/a1', 'Artifact: s/artifact/r1', 'Edges: 4', 'Status: remembered']);
  });

  it('a failed run is titled as a failed dry run; graph failures are reported, not thrown', async () => {
    const unknown = button({ actionBinding: 'support_inbox_mock.no_such_action' });
    const result = await executeConnectorAction(connectorCatalog, unknown.actionBinding!, {}, {});
    expect(result.ok).toBe(false);
    const ok = fakeInvoke({ workitem_create: { node_id: 'w' }, workitem_remember_action: {} });
    const saved = await saveScreenActionToGraph({ startupId: 's' }, plain(), unknown, result, {}, [], ok.invoke);
    expect(saved).toEqual({ status: 'saved', workItemId: 'w', actionId: '', edgesCount: 0 });
    expect(ok.calls[1]![1]).toMatchObject({ title: 'Dry run failed: Go' });
    expect(String(ok.calls[1]![1].body).split('\n').at(-1)).toBe(`ACTION_NOT_FOUND: Action not found: ${unknown.actionBinding}`);
    expect(await saveScreenActionToGraph({ startupId: 's' }, plain(), unknown, result, {}, [], fakeInvoke({ workitem_create: {} }).invoke)).toEqual({
      status: 'failed',
      reason: 'workitem_create returned no node_id',
    });
    expect(await saveScreenActionToGraph({ startupId: 's' }, plain(), unknown, result, {}, [], fakeInvoke({ workitem_create: new Error('disk full') }).invoke)).toEqual({
      status: 'failed',
      reason: 'disk full',
    });
    const s = summarizeActionRunReceipt(result, { status: 'failed', reason: 'disk full' }, {});
    expect(s.title).toBe(`Failed ${result.runId}`);
    expect(s.graphStatus).toBe('graph save failed: disk full');
    expect(s.badges[0]).toBe('failed');
    expect(summarizeActionRunReceipt(result, null, {}).graphStatus).toBe('graph not attempted');
  });
});

describe('follow-ups, progress and memory contract', () => {
  it.each([
    ['blocked', true, 'Approve follow-up: Approve refund', 'Next: Review approval and evidence, then rerun this action only after approval is explicit.'],
    ['success', false, 'Follow-up: Review refund evidence', 'Next: Review the receipt and decide whether a customer/user-facing follow-up is needed.'],
  ])('%s run', async (_n, blocked, title, next) => {
    const block = blocked ? approveRefund : reviewEvidence;
    const { result } = await run(refund, block, false);
    const d = deriveScreenActionFollowupDraft(refund, block, result, { status: 'saved', workItemId: 'w1', actionId: 'a', edgesCount: 1 });
    expect(d.title).toBe(title);
    expect(d.body.split('\n')).toContain('Parent WorkItem: w1');
    expect(d.body.split('\n').at(-1)).toBe(next);
    expect(d).toMatchObject({ sourceKind: 'screen_followup', domain: 'revenue' });
  });

  it('a failed run asks to investigate; long titles are cut at 96', async () => {
    const result = (await executeConnectorAction(connectorCatalog, 'nope.nothing', {}, {})) as ActionResult;
    const long = button({ title: 'x'.repeat(120) });
    const d = deriveScreenActionFollowupDraft(plain(), long, result, { status: 'skipped', reason: 'r' });
    expect(d.title).toHaveLength(96);
    expect(d.title.startsWith('Fix failed action: x')).toBe(true);
    expect(d.title.endsWith('...')).toBe(true);
    expect(d.body).not.toContain('Parent WorkItem');
    expect(d.body.split('\n').at(-1)).toBe('Next: Investigate the failed action, fix the input or connector path, then rerun.');
    expect(deriveScreenActionFollowupDraft(plain(), button({ title: 'y'.repeat(78) }), result).title).toHaveLength(96);
  });

  it('progress counts runs, graph saves and follow-ups', async () => {
    const { input, result } = await run(refund, approveRefund, false);
    const saved = { status: 'saved' as const, workItemId: 'w', actionId: 'a', edgesCount: 1 };
    const p = summarizeScreenRunProgress({
      actionCount: 3,
      evidenceCount: 1,
      graphContextReady: true,
      actionReceipts: { a: { status: 'complete', result, graphReceipt: saved, actionInput: input }, b: { status: 'running' }, c: { status: 'crashed', message: 'x' } },
      actionFollowups: {},
    });
    expect(p.title).toBe('1/3 complete');
    expect(p.badges[0]).toBe('1/3 complete');
    expect(p.badges).toEqual(expect.arrayContaining(['1 running', '1 graph saved', '1 blocked', '1 crashed', '1 evidence']));
    expect(p.detail).toContain('Run all executes 3 action_button blocks in board order.');
    expect(p.detail).toContain('1 run proved external mutation stayed blocked.');
    expect(p.detail).toContain('1 saved run can create a follow-up WorkItem.');
    expect(p.detail).toContain('1 related memory item will be passed as action evidence.');
    const none = summarizeScreenRunProgress({ actionCount: 0, evidenceCount: 0, graphContextReady: false, actionReceipts: {}, actionFollowups: {} });
    expect(none.badges).toEqual(['no actions', 'preview']);
    expect(none.detail).toBe('This screen has no action_button blocks to run. Factory preview has no startup graph context, so graph writes are skipped.');
  });

  it('memory contract of a button and of another block', () => {
    expect(deriveScreenActionMemoryContract({ blockSpec: button(), graphContextReady: true, relatedMemoryCount: 2 }).labels).toEqual(['writes action', 'writes artifact', 'writes edges', '2 memory inputs']);
    expect(deriveScreenActionMemoryContract({ blockSpec: button(), graphContextReady: false, relatedMemoryCount: 0 })).toMatchObject({ graphWritable: false, labels: ['writes action', 'writes artifact', 'writes edges', 'no memory inputs yet'] });
    expect(deriveScreenActionMemoryContract({ blockSpec: { ...button(), kind: 'metric' }, graphContextReady: true, relatedMemoryCount: 0 }).labels).toEqual(['no action']);
  });

  it('a receipt node without a JSON body keeps its body as detail', () => {
    expect(summarizeScreenReceipt({ title: '', body: 'plain words' })).toMatchObject({ title: 'Receipt', detail: 'plain words', badges: [] });
  });
});
