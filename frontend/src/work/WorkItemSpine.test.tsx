import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { GraphNode } from './model';
import type { WindowTimers } from './rememberWindow';
import { WorkItemSpine, type InvokeFn, type RunAgentAnswer } from './WorkItemSpine';

afterEach(cleanup);

const item = (id: string, over: Record<string, unknown> = {}): GraphNode => ({
  node_id: `acme/work_item/${id}`,
  startup_id: 'acme',
  node_type: 'work_item',
  title: `Item ${id}`,
  body: '',
  domain: 'code',
  risk: 'medium',
  status: 'new',
  created_at: `2026-12-15T0${id.length}:00:00Z`,
  ...over,
});

type Handler = (args: Record<string, unknown>) => unknown;

// A stand-in back end: every call is recorded; a handler answers or throws the error text.
function backEnd(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) return null;
    return h(args);
  }) as InvokeFn;
  return { invoke, calls, of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

const emptyTimeline = (args: Record<string, unknown>) => ({ activity: [], status: 'new', work_item_id: args.workItemId });

// Timers driven by hand: `tick(ms)` moves the clock and fires what is due.
function manualTimers() {
  let now = 0;
  let next = 1;
  const tasks = new Map<number, { at: number; fn: () => void; every: number | null }>();
  const timers: WindowTimers = {
    now: () => now,
    setTimeout: (fn, ms) => (tasks.set(next, { at: now + ms, fn, every: null }), next++),
    clearTimeout: (h) => void tasks.delete(h as number),
    setInterval: (fn, ms) => (tasks.set(next, { at: now + ms, fn, every: ms }), next++),
    clearInterval: (h) => void tasks.delete(h as number),
  };
  const tick = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...tasks.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, task] = due;
      now = task.at;
      if (task.every === null) tasks.delete(id);
      else task.at += task.every;
      task.fn();
    }
    now = end;
  };
  return { timers, tick };
}

function renderSpine(
  b: ReturnType<typeof backEnd>,
  over: { nodes?: GraphNode[]; onRunAgent?: (zone: string, text: string) => Promise<RunAgentAnswer>; timers?: WindowTimers } = {},
) {
  const onRefresh = vi.fn();
  const onOpenAgent = vi.fn();
  render(
    <WorkItemSpine
      startups={[{ id: 'acme', name: 'Acme', emoji: '🚀' }]}
      scope="acme"
      nodes={over.nodes ?? []}
      onRefresh={onRefresh}
      onRunAgent={over.onRunAgent ?? (async () => ({ delivered: false, reason: 'no agents' }))}
      onOpenAgent={onOpenAgent}
      invoke={b.invoke}
      timers={over.timers}
    />,
  );
  return { onRefresh, onOpenAgent };
}

const status = () => screen.getByRole('status').textContent;
const actionPanel = () => within(screen.getByRole('region', { name: '3. Action + Remember' }));
const chooseAction = (label: string) =>
  fireEvent.change(actionPanel().getByLabelText('Action'), {
    target: { value: [...actionPanel().getByLabelText<HTMLSelectElement>('Action').options].find((o) => o.text === label)!.value },
  });

describe('work item list', () => {
  it("shows the host's items when graph_query fails, and the empty text without any", async () => {
    const b = backEnd({
      graph_query: () => {
        throw 'graph unavailable';
      },
      workitem_timeline: emptyTimeline,
    });
    renderSpine(b, { nodes: [item('a'), item('bb', { title: 'Newer' })] });
    const list = await waitFor(() => document.querySelector<HTMLElement>('.work-list')!);
    await waitFor(() => expect(within(list).getAllByRole('button').map((x) => x.querySelector('strong')!.textContent)).toEqual(['Newer', 'Item a']));
    expect(within(list).getAllByRole('button')[0]!.textContent).toContain('code - bugs / refactors / reviews · new · 0 events');
    cleanup();
    renderSpine(backEnd({ graph_query: () => [] }));
    expect(await screen.findByText('No WorkItems yet for Acme.')).toBeTruthy();
  });
});

describe('intake', () => {
  it('sends the derived title, trimmed note and the track risk, then selects the new item', async () => {
    const created = item('new1', { title: `${'x'.repeat(117)}...`, domain: 'revenue', risk: 'high' });
    const b = backEnd({ graph_query: () => [], workitem_create: () => created, workitem_timeline: emptyTimeline });
    const { onRefresh } = renderSpine(b);
    fireEvent.click(screen.getByRole('button', { name: 'Create WorkItem' }));
    await waitFor(() => expect(status()).toBe('Create failed: title or raw note required.'));
    fireEvent.change(screen.getByLabelText('Work track'), { target: { value: 'revenue' } });
    fireEvent.change(screen.getByLabelText('Raw request / note'), { target: { value: `  ${'x'.repeat(150)}  \nmore` } });
    fireEvent.click(screen.getByRole('button', { name: 'Create WorkItem' }));
    await waitFor(() => expect(status()).toBe('WorkItem stored in graph as revenue - billing / refunds / pricing.'));
    expect(b.of('workitem_create')[0]).toEqual({
      startupId: 'acme',
      title: `${'x'.repeat(117)}...`,
      body: `${'x'.repeat(150)}  \nmore`,
      domain: 'revenue',
      sourceKind: 'manual_note',
      risk: 'high',
    });
    expect(onRefresh).toHaveBeenCalled();
    await waitFor(() => expect(b.of('workitem_timeline').some((a) => a.workItemId === created.node_id)).toBe(true));
  });
});

describe('run_tests form', () => {
  it('previews the exact words and folder, sends cwd null when empty, and puts the run in the draft', async () => {
    const b = backEnd({
      graph_query: () => [item('a')],
      workitem_timeline: emptyTimeline,
      workitem_execute_action: (args) =>
        args.command === 'npm test'
          ? { exit_code: 0, status_after: 'remembered', stdout: 'ok 1\n', stderr: '', action: { node_id: 'acme/action/executed-1-x' }, artifact: { node_id: 'acme/artifact/executed-2-y' }, edges: [{ kind: 'created_from' }, { kind: 'answered_by' }, { kind: 'created_from' }] }
          : (() => {
              throw 'shell operators are not allowed in action executor v0';
            })(),
    });
    renderSpine(b);
    await actionPanel().findByLabelText('Action');
    chooseAction('Run tests');
    const preview = () => screen.getByTestId('command-preview');
    fireEvent.change(screen.getByLabelText('Executor command'), { target: { value: ' echo  "a b"  $HOME ' } });
    expect([...preview().querySelectorAll('code')].map((c) => c.textContent)).toEqual(['echo', '"a', 'b"', '$HOME']);
    expect(preview().textContent).toContain('in granted folder');
    fireEvent.change(screen.getByLabelText('Working directory optional'), { target: { value: 'sub/dir' } });
    expect(preview().textContent).toContain('in sub/dir');
    fireEvent.change(screen.getByLabelText('Working directory optional'), { target: { value: '  ' } });

    fireEvent.change(screen.getByLabelText('Executor command'), { target: { value: 'npm test' } });
    fireEvent.click(screen.getByRole('button', { name: 'Run + Remember Output' }));
    await waitFor(() => expect(status()).toBe('Command finished: exit 0, status remembered.'));
    expect(b.of('workitem_execute_action')[0]).toEqual({
      startupId: 'acme',
      workItemId: 'acme/work_item/a',
      actionKind: 'run_tests',
      title: 'Run tests',
      command: 'npm test',
      cwd: null,
    });
    expect(screen.getByLabelText<HTMLTextAreaElement>('Draft').value).toBe(
      'Command: npm test\nExit code: 0\nStatus after: remembered\n\nSTDOUT:\nok 1\n\n\nSTDERR:\n(empty)',
    );
    expect(screen.getByTestId('loop-stage').textContent).toBe('Loop stage: remembered');
    expect(screen.getByTestId('write-receipt').textContent).toContain('action/executed-1-x');

    fireEvent.change(screen.getByLabelText('Executor command'), { target: { value: 'npm test | tee x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Run + Remember Output' }));
    await waitFor(() => expect(status()).toBe('Execute failed: shell operators are not allowed in action executor v0'));
    expect(screen.getByRole('status').className).toContain('work-bad');
  });
});

describe('remember with the undo window', () => {
  const rememberBackEnd = () =>
    backEnd({
      graph_query: () => [item('a'), item('bb', { title: 'Other' })],
      workitem_timeline: emptyTimeline,
      workitem_remember_action: () => ({
        action: { node_id: 'acme/action/manual-1-a' },
        artifact: { node_id: 'acme/artifact/manual-2-b' },
        edges: [1, 2, 3, 4].map(() => ({ kind: 'k' })),
        status_after: 'remembered',
      }),
    });

  it('writes the snapshot once, for the item it was staged on, after 5 s even when the selection moved', async () => {
    const b = rememberBackEnd();
    const clock = manualTimers();
    renderSpine(b, { timers: clock.timers });
    await actionPanel().findByLabelText('Action');
    const list = document.querySelector<HTMLElement>('.work-list')!;
    fireEvent.click(within(list).getByText('Item a'));
    await waitFor(() => expect(screen.getByRole('heading', { name: 'Item a' })).toBeTruthy());
    chooseAction('Record code plan');
    fireEvent.change(screen.getByLabelText('Draft'), { target: { value: 'the approved plan' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remember Approved Action' }));
    expect(screen.getByTestId('undo-label').textContent).toBe('5s undo window');
    act(() => clock.tick(1250));
    expect(screen.getByTestId('undo-label').textContent).toBe('4s undo window');
    fireEvent.change(screen.getByLabelText('Draft'), { target: { value: 'edited later' } });
    fireEvent.click(within(list).getByText('Other'));
    await waitFor(() => expect(screen.getByRole('heading', { name: 'Other' })).toBeTruthy());
    act(() => clock.tick(3000));
    expect(screen.getByTestId('undo-label').textContent).toBe('1s undo window');
    expect(b.of('workitem_remember_action')).toHaveLength(0);
    act(() => clock.tick(750));
    await waitFor(() => expect(b.of('workitem_remember_action')).toHaveLength(1));
    act(() => clock.tick(60_000));
    expect(b.of('workitem_remember_action')).toEqual([
      {
        startupId: 'acme',
        workItemId: 'acme/work_item/a',
        actionKind: 'record_plan',
        title: 'Code plan remembered',
        body: 'Code plan recorded before any change lands.',
        artifactTitle: 'Item a code plan',
        artifactBody: 'the approved plan',
      },
    ]);
    await waitFor(() => expect(screen.getByTestId('saved-card').textContent).toContain('Saved action/manual-1-a + artifact/manual-2-b with 4 edges.'));
  });

  it('Cancel writes nothing; Remember now writes at once and only once', async () => {
    const b = rememberBackEnd();
    const clock = manualTimers();
    renderSpine(b, { timers: clock.timers });
    await actionPanel().findByLabelText('Action');
    fireEvent.change(await screen.findByLabelText('Draft'), { target: { value: 'draft' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remember Approved Action' }));
    act(() => clock.tick(2000));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(status()).toBe('Remember canceled before graph write.');
    act(() => clock.tick(10_000));
    expect(b.of('workitem_remember_action')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Remember Approved Action' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remember now' }));
    await waitFor(() => expect(b.of('workitem_remember_action')).toHaveLength(1));
    act(() => clock.tick(10_000));
    expect(b.of('workitem_remember_action')).toHaveLength(1);
  });

  it('a snapshot staged when the screen closes is written once, not dropped', async () => {
    const b = rememberBackEnd();
    const clock = manualTimers();
    renderSpine(b, { timers: clock.timers });
    await actionPanel().findByLabelText('Action');
    fireEvent.change(await screen.findByLabelText('Draft'), { target: { value: 'approved' } });
    fireEvent.click(screen.getByRole('button', { name: 'Remember Approved Action' }));
    cleanup();
    await waitFor(() => expect(b.of('workitem_remember_action')).toHaveLength(1));
    act(() => clock.tick(10_000));
    expect(b.of('workitem_remember_action')).toHaveLength(1);
    expect(b.of('workitem_remember_action')[0]).toMatchObject({ artifactBody: 'approved', workItemId: 'acme/work_item/bb' });
  });
});

describe('AI run', () => {
  const dispatchEntry = {
    action_kind: 'external_apply', agent_pane_id: 'p7', agent_role: 'build', artifact_type: null, body: '', created_at: '2026-12-15T03:00:00Z',
    evidence: null, evidence_kind: null, exit_code: null, node_id: 'acme/action/d', node_type: 'action', provenance: 'confirmed',
    runner_bridge_blocked_stages: [], runner_bridge_can_execute: null, runner_bridge_executor: null, runner_bridge_receipt_id: null,
    runner_bridge_runner: null, runner_bridge_status: null, title: 'AI run dispatched to build', transcript_path: '/t/s.jsonl', uri: null,
    work_item_status_after: 'in_progress',
  };

  it('refuses a high-risk item without a prediction, then records a not-delivered run as a failed bridge', async () => {
    const b = backEnd({
      graph_query: () => [item('a', { risk: ' HIGH ' })],
      workitem_timeline: emptyTimeline,
      workitem_remember_action: () => ({ action: { node_id: 'acme/action/r' }, artifact: { node_id: 'acme/artifact/r' }, edges: [], status_after: 'remembered' }),
    });
    const onRunAgent = vi.fn(async () => ({ delivered: false, reason: 'area agents are not built yet' }));
    renderSpine(b, { onRunAgent });
    await actionPanel().findByLabelText('Action');
    expect(screen.getByText('High-risk — write this before the AI runs. The dispatch is blocked until you do.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dispatch To AI Agent' }));
    await waitFor(() => expect(status()).toContain("High-risk WorkItem — write your prediction"));
    expect(onRunAgent).not.toHaveBeenCalled();

    fireEvent.change(screen.getByLabelText('Problem'), { target: { value: 'login loops' } });
    fireEvent.click(screen.getByRole('button', { name: 'Dispatch To AI Agent' }));
    await waitFor(() => expect(b.of('workitem_remember_action')).toHaveLength(1));
    const [zone, text] = onRunAgent.mock.calls[0] as unknown as [string, string];
    expect(zone).toBe('build');
    expect(text.startsWith('VESKEL WORKITEM AI RUN\n')).toBe(true);
    expect(text.endsWith('\n')).toBe(true);
    expect(text).toContain('- Problem: login loops');
    expect(b.of('workitem_remember_action')[0]).toMatchObject({
      actionKind: 'runner_bridge_result',
      artifactType: 'runner_bridge_receipt',
      runnerBridgeStatus: 'failed',
      agentRole: 'build',
    });
    expect(status()).toContain('The prompt was not sent (area agents are not built yet)');
  });

  it('deep mode needs a prediction on a low-risk item too; a delivered run is remembered with its prompt', async () => {
    const b = backEnd({
      graph_query: () => [item('a', { risk: 'low', domain: 'content' })],
      workitem_timeline: emptyTimeline,
      workitem_remember_action: () => ({ action: { node_id: 'acme/action/d' }, artifact: { node_id: 'acme/artifact/p' }, edges: [], status_after: 'in_progress' }),
    });
    const onRunAgent = vi.fn(async () => ({ delivered: true, paneId: 'pane-9', transcriptPath: '/t/9.jsonl' }));
    renderSpine(b, { onRunAgent });
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Deep mode' }));
    fireEvent.click(screen.getByRole('button', { name: 'Dispatch To AI Agent' }));
    await waitFor(() => expect(status()).toContain('write your prediction'));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Deep mode' }));
    fireEvent.change(screen.getByLabelText('AI run prompt'), { target: { value: 'my own prompt' } });
    fireEvent.click(screen.getByRole('button', { name: 'Dispatch To AI Agent' }));
    await waitFor(() => expect(status()).toBe('AI run dispatched to reach agent and remembered in graph.'));
    expect(onRunAgent).toHaveBeenCalledWith('reach', 'my own prompt\n');
    expect(b.of('workitem_remember_action')[0]).toEqual({
      startupId: 'acme',
      workItemId: 'acme/work_item/a',
      actionKind: 'external_apply',
      title: 'AI run dispatched to reach',
      body: 'Prompt delivered to the reach agent in pane pane-9.',
      artifactTitle: 'Item a AI run prompt',
      artifactBody: 'my own prompt',
      artifactType: 'ai_run_prompt',
      agentPaneId: 'pane-9',
      transcriptPath: '/t/9.jsonl',
      agentRole: 'reach',
    });
  });

  it('refuses a second dispatch in flight, and pulls the answer from the transcript', async () => {
    let activity: unknown[] = [dispatchEntry];
    const b = backEnd({
      graph_query: () => [item('a')],
      workitem_timeline: (args) => ({ activity, status: 'in_progress', work_item_id: args.workItemId }),
      read_transcript: () => ({
        messages: [
          { role: 'user', text: 'VESKEL WORKITEM AI RUN\nWorkItem ID: acme/work_item/a' },
          { role: 'assistant', text: 'Fixed it; npm test passes.', tools: ['Bash'], ts: '2026-12-15T03:02:00Z' },
        ],
      }),
      agent_push_now: () => {
        throw 'ignored';
      },
      workitem_remember_action: (args) => {
        activity = [{ ...dispatchEntry, node_id: 'acme/action/res', action_kind: args.actionKind, created_at: '2026-12-15T03:03:00Z' }, ...activity];
        return { action: { node_id: 'acme/action/res' }, artifact: { node_id: 'acme/artifact/res' }, edges: [], status_after: 'remembered' };
      },
    });
    const onRunAgent = vi.fn(async () => ({ delivered: true }));
    renderSpine(b, { onRunAgent });
    await waitFor(() => expect(screen.getByTestId('ai-chip').textContent).toBe('Pending'));
    expect(screen.getByTestId('next-step').textContent).toContain('Do Next: Pull Result');
    fireEvent.click(screen.getByRole('button', { name: 'Dispatch To AI Agent' }));
    await waitFor(() => expect(status()).toBe('An AI run is already in flight for this WorkItem. Pull the result or open the agent before dispatching another run.'));
    expect(onRunAgent).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole('button', { name: 'Pull Result' }));
    await waitFor(() => expect(status()).toBe('Agent result pulled into the draft and remembered in graph.'));
    expect(b.of('read_transcript')).toEqual([{ transcriptPath: '/t/s.jsonl' }]);
    expect(b.of('agent_push_now')).toHaveLength(1);
    const remembered = b.of('workitem_remember_action')[0]!;
    expect(remembered).toMatchObject({ actionKind: 'agent_result', artifactType: 'agent_result', agentPaneId: 'p7', transcriptPath: '/t/s.jsonl' });
    expect(String(remembered.artifactBody).split('\n')).toEqual([
      'Fixed it; npm test passes.', '', 'Pane: p7', 'Role: build', 'Transcript: /t/s.jsonl', 'Assistant at: 2026-12-15T03:02:00Z', 'Tools: Bash',
    ]);
    expect(screen.getByLabelText<HTMLTextAreaElement>('Draft').value).toBe('Fixed it; npm test passes.');
    await waitFor(() => expect(screen.getByTestId('ai-chip').textContent).toBe('Complete'));
  });

  it('without a transcript, records a 160-line capture as not a completed result', async () => {
    const b = backEnd({
      graph_query: () => [item('a')],
      workitem_timeline: (args) => ({ activity: [{ ...dispatchEntry, transcript_path: null }], status: 'in_progress', work_item_id: args.workItemId }),
      pane_capture_text: () => '  $ claude\n  working on it...\n',
      workitem_remember_action: () => ({ action: null, artifact: null, edges: [], status_after: 'remembered' }),
    });
    renderSpine(b);
    await waitFor(() => expect(screen.getByTestId('ai-chip').textContent).toBe('Pending'));
    fireEvent.click(screen.getByRole('button', { name: 'Pull Result' }));
    await waitFor(() => expect(b.of('workitem_remember_action')).toHaveLength(1));
    expect(b.of('pane_capture_text')).toEqual([{ id: 'p7', lines: 160 }]);
    expect(b.of('workitem_remember_action')[0]).toMatchObject({
      actionKind: 'agent_capture',
      artifactType: 'agent_pane_capture',
      artifactBody: 'Not a completed agent result (raw capture of pane p7).\n\n$ claude\n  working on it...',
    });
    expect(b.of('read_transcript')).toHaveLength(0);
  });
});

describe('close and packs', () => {
  it('closing sends note null for an empty draft and disables Close once closed', async () => {
    let closed = false;
    const b = backEnd({
      graph_query: () => [item('a')],
      workitem_timeline: (args) => ({ activity: [], status: closed ? 'closed' : 'new', work_item_id: args.workItemId }),
      workitem_close: () => {
        closed = true;
        return { action: { node_id: 'acme/action/closed-1' }, edges: [{ kind: 'created_from' }], status_after: 'closed' };
      },
    });
    renderSpine(b);
    const close = await screen.findByRole('button', { name: 'Close WorkItem' });
    fireEvent.click(close);
    await waitFor(() => expect(status()).toBe('WorkItem closed. status=closed'));
    expect(b.of('workitem_close')).toEqual([{ startupId: 'acme', workItemId: 'acme/work_item/a', note: null }]);
    await waitFor(() => expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Close WorkItem' }).disabled).toBe(true));
    expect(screen.getByTestId('next-step').textContent).toContain('Closed');
  });

  it('a timeline read that answers after a later one never shows the state before the write', async () => {
    let release: (v: unknown) => void = () => {};
    let reads = 0;
    const b = backEnd({
      graph_query: () => [item('a')],
      workitem_timeline: (args) => {
        reads += 1;
        if (reads === 1) return new Promise((resolve) => (release = () => resolve({ activity: [], status: 'new', work_item_id: args.workItemId })));
        return { activity: [], status: 'closed', work_item_id: args.workItemId };
      },
      workitem_close: () => ({ action: { node_id: 'acme/action/c' }, edges: [], status_after: 'closed' }),
    });
    renderSpine(b);
    fireEvent.click(await screen.findByRole('button', { name: 'Close WorkItem' }));
    await waitFor(() => expect(screen.getByTestId('graph-status').textContent).toBe('Graph-derived status: closed'));
    await act(async () => release(null));
    expect(screen.getByTestId('graph-status').textContent).toBe('Graph-derived status: closed');
  });

  it('a pack checkbox sends the bindings and takes the answer as the bindings', async () => {
    const b = backEnd({
      graph_query: () => [],
      work_packs_list: () => [{ id: 'broken' }],
      work_pack_bindings_get: () => [],
      work_pack_bindings_set: () => ['coding-ops-demo'],
    });
    renderSpine(b);
    fireEvent.click(screen.getByText('Packs'));
    const box = await screen.findByRole('checkbox', { name: 'Coding Ops Demo Pack' });
    fireEvent.click(box);
    await waitFor(() => expect(b.of('work_pack_bindings_set')).toEqual([{ startupId: 'acme', packIds: ['coding-ops-demo'] }]));
    await waitFor(() => expect(screen.getByText('Manifest id: coding-ops-demo')).toBeTruthy());
    // the invalid stored pack never joins the list
    expect(screen.queryByRole('checkbox', { name: /broken/ })).toBeNull();
  });

  it('save refuses a built-in id and saves a runtime pack, adding it to the bindings', async () => {
    const b = backEnd({
      graph_query: () => [],
      work_pack_bindings_get: () => ['solo-founder-default'],
      work_pack_save: (args) => args.pack,
      work_pack_delete: () => null,
      work_pack_bindings_set: (args) => args.packIds,
    });
    renderSpine(b);
    fireEvent.click(screen.getByText('Packs'));
    const json = screen.getByLabelText('Runtime pack JSON');
    const draft = JSON.parse((json as HTMLTextAreaElement).value) as Record<string, unknown>;
    fireEvent.change(json, { target: { value: JSON.stringify({ ...draft, id: 'coding-ops-demo' }) } });
    fireEvent.click(screen.getByRole('button', { name: 'Save Runtime Pack' }));
    await waitFor(() => expect(status()).toBe('Pack save failed: runtime pack id cannot replace a built-in pack'));
    expect(b.of('work_pack_save')).toHaveLength(0);

    fireEvent.change(screen.getByLabelText('Describe the workflow for a runtime pack'), { target: { value: 'refund via instagram' } });
    fireEvent.click(screen.getByRole('button', { name: 'Draft Pack' }));
    expect(screen.getByTestId('pack-draft-state').textContent).toBe('Draft valid — Content Workflow Pack · 1 domains · 2 actions · 1 screens');
    fireEvent.click(screen.getByRole('button', { name: 'Save Runtime Pack' }));
    await waitFor(() => expect(status()).toBe('Runtime pack saved: Content Workflow Pack'));
    expect(b.of('work_pack_bindings_set')).toEqual([{ startupId: 'acme', packIds: ['solo-founder-default', 'runtime-refund-via-instagram'] }]);
    expect(screen.getByText('Manifest id: runtime-refund-via-instagram')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Delete Current Runtime Pack' }));
    await waitFor(() => expect(status()).toBe('Runtime pack deleted: Content Workflow Pack'));
    expect(b.of('work_pack_delete')).toEqual([{ id: 'runtime-refund-via-instagram' }]);
    expect(b.of('work_pack_bindings_set')[1]).toEqual({ startupId: 'acme', packIds: ['solo-founder-default'] });
    await waitFor(() => expect(screen.getByText('Manifest id: solo-founder-default')).toBeTruthy());
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Delete Current Runtime Pack' }).disabled).toBe(true);
  });
});

describe('outside text', () => {
  it('renders timeline bodies and facts as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    const b = backEnd({
      graph_query: () => [item('a', { title: hostile })],
      workitem_timeline: (args) => ({
        activity: [{ node_id: 'acme/artifact/z', node_type: 'artifact', artifact_type: 'agent_result', title: hostile, body: hostile, created_at: '', runner_bridge_blocked_stages: [] }],
        status: 'remembered',
        work_item_id: args.workItemId,
      }),
    });
    renderSpine(b);
    await waitFor(() => expect(screen.getAllByText(hostile).length).toBeGreaterThan(1));
    expect(document.querySelector('.work-spine img')).toBeNull();
    expect(document.querySelector('.work-spine b')).toBeNull();
  });
});

describe('language', () => {
  it('shows Korean texts while what it writes stays as it is', async () => {
    const { TextProvider } = await import('../i18n/TextProvider');
    const { memoryStore } = await import('../state/storage');
    const { LANG_KEY } = await import('../i18n/dictionary');
    const b = backEnd({
      graph_query: () => [item('a')],
      workitem_timeline: emptyTimeline,
      workitem_attach_evidence: () => ({ artifact: { node_id: 'acme/artifact/e' }, edges: [], status_after: 'context_ready' }),
    });
    render(
      <TextProvider store={memoryStore({ [LANG_KEY]: 'ko' })}>
        <WorkItemSpine startups={[{ id: 'acme', name: 'Acme' }]} scope="acme" nodes={[]} onRefresh={() => {}} onRunAgent={async () => ({ delivered: false })} onOpenAgent={() => {}} invoke={b.invoke} />
      </TextProvider>,
    );
    expect(screen.getByRole('heading', { name: '1. 접수' })).toBeTruthy();
    fireEvent.change(await screen.findByLabelText('문제'), { target: { value: 'login loops' } });
    fireEvent.click(screen.getByRole('button', { name: '예측 저장' }));
    await waitFor(() => expect(b.of('workitem_attach_evidence')).toHaveLength(1));
    expect(b.of('workitem_attach_evidence')[0]).toEqual({
      startupId: 'acme',
      workItemId: 'acme/work_item/a',
      title: 'My prediction (before AI)',
      body: 'Rep type: modify existing\nProblem: login loops\nHypothesis: (blank)\nRisky files (predicted): (blank)\nVerification plan: (blank)',
      uri: '',
      evidenceKind: 'note',
    });
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('예측을 작업 항목에 저장했어요.'));
  });
});
