import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import {
  captureLooksLikePrompt,
  commandWords,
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
  type ActivityEntry,
  type GuidanceInput,
} from './model';

function entry(over: Partial<ActivityEntry>): ActivityEntry {
  return {
    action_kind: null,
    agent_pane_id: null,
    agent_role: null,
    artifact_type: null,
    body: '',
    created_at: '2026-12-15T03:30:00Z',
    evidence: null,
    evidence_kind: null,
    exit_code: null,
    node_id: 'acme/action/x',
    node_type: 'action',
    provenance: 'confirmed',
    runner_bridge_blocked_stages: [],
    runner_bridge_can_execute: null,
    runner_bridge_executor: null,
    runner_bridge_receipt_id: null,
    runner_bridge_runner: null,
    runner_bridge_status: null,
    title: 'x',
    transcript_path: null,
    uri: null,
    work_item_status_after: null,
    ...over,
  };
}

describe('intake title', () => {
  const a150 = 'a'.repeat(150);
  it.each([
    ['typed title wins, runs of white space collapsed', '  Fix   login\tpage ', 'note', 'Fix login page'],
    ['typed title cut to 120 characters, no dots', 'b'.repeat(130), '', 'b'.repeat(120)],
    ['first non-empty line of the note', '', '\n\n  Refund   the   VIP \nsecond line', 'Refund the VIP'],
    ['a note line of 150 characters: 117 and "..."', '', a150, `${'a'.repeat(117)}...`],
    ['a note line of exactly 120 characters is kept', '', 'c'.repeat(120), 'c'.repeat(120)],
    ['nothing at all', '   ', ' \n ', 'Untitled WorkItem'],
    ['characters, not UTF-16 units, are counted', '', '한'.repeat(121), `${'한'.repeat(117)}...`],
  ])('%s', (_, title, note, expected) => {
    expect(intakeTitle(title, note)).toBe(expected);
  });

  it('a follow-up falls back to "Follow-up from: {title}"', () => {
    expect(intakeTitle('', '', 'Follow-up from: Fix login')).toBe('Follow-up from: Fix login');
    expect(intakeTitle('', 'Check the logs', 'Follow-up from: Fix login')).toBe('Check the logs');
  });
});

describe('work item lists', () => {
  const nodes = [
    { node_id: 'acme/work_item/a', startup_id: 'acme', node_type: 'work_item', title: 'A', created_at: '2026-12-15T01:00:00Z', status: 'new' },
    { node_id: 'acme/work_item/b', startup_id: 'acme', node_type: 'work_item', title: 'B', created_at: '2026-12-15T03:00:00Z', status: 'new' },
    { node_id: 'acme/action/c', startup_id: 'acme', node_type: 'action', title: 'C', created_at: '2026-12-15T04:00:00Z' },
    { node_id: 'other/work_item/d', startup_id: 'other', node_type: 'work_item', title: 'D', created_at: '2026-12-15T05:00:00Z' },
    { startup_id: 'acme', node_type: 'work_item', title: 'no id' },
  ];

  it("keeps the startup's work items only, newest first", () => {
    expect(workItemsFromGraphNodes(nodes, 'acme').map((w) => w.node_id)).toEqual(['acme/work_item/b', 'acme/work_item/a']);
  });

  it("merges by id with the query's record winning, and shows the host's items when the query failed", () => {
    const host = workItemsFromGraphNodes(nodes, 'acme');
    const queried = workItemsFromGraphNodes(
      [
        { ...nodes[0]!, status: 'closed', activity_count: 3, last_action_title: 'WorkItem closed' },
        { node_id: 'acme/work_item/e', startup_id: 'acme', node_type: 'work_item', title: 'E', created_at: '2026-12-15T02:00:00Z' },
      ],
      'acme',
    );
    const merged = mergeWorkItemLists(host, queried);
    expect(merged.map((w) => [w.node_id, w.status, w.activity_count])).toEqual([
      ['acme/work_item/b', 'new', 0],
      ['acme/work_item/e', '', 0],
      ['acme/work_item/a', 'closed', 3],
    ]);
    expect(mergeWorkItemLists(host, null).map((w) => w.node_id)).toEqual(['acme/work_item/b', 'acme/work_item/a']);
  });

  it('the Back stack keeps the last 12 distinct items, the newest last', () => {
    let h: string[] = [];
    for (let i = 0; i < 15; i++) h = pushWorkItemHistory(h, `w${i}`);
    expect(h).toEqual(Array.from({ length: 12 }, (_, i) => `w${i + 3}`));
    expect(pushWorkItemHistory(['a', 'b', 'c'], 'a')).toEqual(['b', 'c', 'a']);
    expect(pushWorkItemHistory(['a'], null)).toEqual(['a']);
  });
});

describe('loop stage', () => {
  it.each([
    ['executor result first', { executorStatusAfter: 'needs_user', draft: 'x', contextLoaded: true, storedStatus: 'new' }, 'needs_user'],
    ['a draft', { executorStatusAfter: null, draft: 'x', contextLoaded: true, storedStatus: 'new' }, 'ready_to_apply'],
    ['blank draft, context loaded', { executorStatusAfter: null, draft: '  ', contextLoaded: true, storedStatus: 'new' }, 'context_ready'],
    ['stored status', { executorStatusAfter: null, draft: '', contextLoaded: false, storedStatus: 'in_progress' }, 'in_progress'],
    ['no stored status', { executorStatusAfter: null, draft: '', contextLoaded: false, storedStatus: '' }, 'new'],
  ])('%s', (_, input, expected) => {
    expect(loopStage(input)).toBe(expected);
  });
});

describe('runner bridge status', () => {
  it.each([
    ['its own field', entry({ runner_bridge_status: ' delivered ' }), 'delivered'],
    ['an unknown own value and no bridge text', entry({ runner_bridge_status: 'Delivered' }), null],
    ['a receipt artifact with "bridge status:"', entry({ node_type: 'artifact', artifact_type: 'runner_bridge_receipt', body: 'Bridge status: Blocked by gate' }), 'blocked'],
    ['a bridge result with a JSON status', entry({ action_kind: 'runner_bridge_result', body: '{"status": "planned"}' }), 'planned'],
    ['a text naming the runner bridge', entry({ body: 'via the runner bridge; bridge status: simulated' }), 'simulated'],
    ['"bridge receipt:" in the title', entry({ title: 'bridge receipt: x', body: '"status":"failed"' }), 'failed'],
    ['a JSON status in an unrelated record', entry({ body: '{"status": "failed"}' }), null],
  ])('%s', (_, e, expected) => {
    expect(runnerBridgeStatusFromActivity(e)).toBe(expected);
  });
});

describe('AI run chip', () => {
  const dispatch = entry({
    node_id: 'd',
    action_kind: 'external_apply',
    title: 'AI run dispatched to build',
    agent_pane_id: 'p1',
    transcript_path: '/t.jsonl',
    created_at: '2026-12-15T03:00:00Z',
  });
  const result = (over: Partial<ActivityEntry>) => entry({ action_kind: 'agent_result', agent_pane_id: 'p1', created_at: '2026-12-15T03:05:00Z', ...over });
  it.each([
    ['no dispatch', [entry({ action_kind: 'agent_result' })], 'not_dispatched'],
    ['a dispatch alone', [dispatch], 'pending'],
    ['a result after it on the same pane', [result({}), dispatch], 'complete'],
    ['a result of the same second counts', [result({ created_at: dispatch.created_at }), dispatch], 'complete'],
    ['a result from another pane does not', [result({ agent_pane_id: 'p2' }), dispatch], 'pending'],
    ['an older result does not', [dispatch, result({ created_at: '2026-12-15T02:00:00Z' })], 'pending'],
    ['only a capture', [result({ action_kind: 'agent_capture' }), dispatch], 'capture_only'],
    ['an external_apply that is no dispatch', [entry({ action_kind: 'external_apply', title: 'Public copy approved' })], 'not_dispatched'],
  ])('%s', (_, activity, expected) => {
    expect(deriveAiRunState(activity).status).toBe(expected);
  });

  it('names the zone, pane and transcript of the newest dispatch', () => {
    expect(deriveAiRunState([dispatch])).toMatchObject({ zone: 'build', paneId: 'p1', transcriptPath: '/t.jsonl' });
  });
});

describe('next step', () => {
  const base: GuidanceInput = { hasSelection: true, timelineStatus: 'new', activity: [], contextLoaded: false, factCount: 0, draft: '' };
  const dispatched = entry({ action_kind: 'external_apply', title: 'AI run dispatched to run', agent_pane_id: 'p' });
  const inFlight = entry({ action_kind: 'external_apply', title: 'AI run dispatched to run' });
  it.each([
    ['nothing selected', { hasSelection: false, timelineStatus: 'closed' }, 'intake', 'Intake', 'Create WorkItem'],
    ['closed beats a failed bridge', { timelineStatus: 'closed', activity: [entry({ runner_bridge_status: 'failed' })] }, 'closed', 'Closed', 'Open WorkItem'],
    ['a failed bridge', { activity: [entry({ runner_bridge_status: 'failed' }), dispatched] }, 'runner_bridge', 'Runner bridge', 'Open Agent'],
    ['a blocked bridge', { activity: [entry({ runner_bridge_status: 'blocked' })] }, 'runner_gate', 'Runner gate', 'Review receipt'],
    ['a planned bridge', { activity: [entry({ runner_bridge_status: 'planned' })] }, 'runner_gate', 'Runner gate', 'Review receipt'],
    ['a pullable dispatch', { activity: [dispatched], contextLoaded: true, draft: 'x' }, 'agent_result', 'Agent result', 'Pull Result'],
    ['a run in flight without a pane', { activity: [inFlight] }, 'agent_running', 'Agent running', 'Open Agent'],
    ['context and a draft', { contextLoaded: true, draft: 'x' }, 'approval', 'Approval', 'Remember Approved Action'],
    ['context without facts', { contextLoaded: true }, 'execution_empty', 'Execution', 'Prepare'],
    ['context with facts', { contextLoaded: true, factCount: 3 }, 'execution_facts', 'Execution', 'Prepare'],
    ['a delivered bridge falls through', { activity: [entry({ runner_bridge_status: 'delivered' })] }, 'memory', 'Memory', 'Retrieve Related Memory'],
  ])('%s', (_, over, stage, stageText, cta) => {
    const g = deriveWorkItemGuidance({ ...base, ...over });
    expect(g.stage).toBe(stage);
    expect(lookup('en', `work.guide.${stage}.stage`)).toBe(stageText);
    expect(lookup('en', `work.guide.${stage}.cta`)).toBe(cta);
  });

  it('texts of the two Execution rows', () => {
    expect(lookup('en', 'work.guide.execution_empty.detail')).toBe('Prepare AI Run or attach evidence');
    expect(lookup('en', 'work.guide.execution_facts.detail').startsWith('{n} related memory facts are ready.')).toBe(true);
  });
});

describe('memory trail', () => {
  it('names the newest entry, the counts and the newest runner status', () => {
    const activity = [
      entry({ node_type: 'artifact', artifact_type: 'command_output', title: 'Run tests command output' }),
      entry({ runner_bridge_status: 'simulated' }),
    ];
    expect(deriveWorkItemMemoryTrail(activity, 4, 8)).toEqual({
      newestType: 'command_output',
      newestTitle: 'Run tests command output',
      timeline: 2,
      related: 4,
      local: 8,
      runner: 'simulated',
    });
    expect(deriveWorkItemMemoryTrail([], 0, 0)).toMatchObject({ newestType: null, runner: null, timeline: 0 });
  });
});

describe('drafts', () => {
  const facts = [1, 2, 3, 4, 5].map((i) => ({ claim: `fact ${i}`, node_id: `acme/x/${i}`, created_at: '', evidence: null, node_type: 'action', provenance: 'confirmed' }));
  it('fills the draft from the context pack: hint, item, up to four facts, approved copy', () => {
    expect(draftFromContext({ draftHint: 'Hint.', approvedCopyStarter: 'Starter:', title: 'T', body: 'B', facts })).toBe(
      ['Hint.', '', 'WorkItem: T', 'Details: B', 'Relevant memory:', '- fact 1 (acme/x/1)', '- fact 2 (acme/x/2)', '- fact 3 (acme/x/3)', '- fact 4 (acme/x/4)', '', 'Approved copy:', 'Starter:'].join('\n'),
    );
    expect(draftFromContext({ draftHint: 'H', approvedCopyStarter: 'S', title: 'T', body: '  ', facts: [] })).toBe(
      ['H', '', 'WorkItem: T', 'Relevant memory: none found yet.', '', 'Approved copy:', 'S'].join('\n'),
    );
  });

  it('replaces the draft with the run, "(empty)" for an empty stream', () => {
    expect(executorDraft(' npm test ', { exit_code: 1, status_after: 'needs_user', stdout: 'ok\n', stderr: '' })).toBe(
      'Command: npm test\nExit code: 1\nStatus after: needs_user\n\nSTDOUT:\nok\n\n\nSTDERR:\n(empty)',
    );
  });
});

describe('word preview', () => {
  it.each([
    ['npm test', ['npm', 'test']],
    ['  pnpm   run\ttest  ', ['pnpm', 'run', 'test']],
    ['echo "a b"', ['echo', '"a', 'b"']],
    ['echo $HOME ~ *.ts', ['echo', '$HOME', '~', '*.ts']],
    ['node\u00a0t.js', ['node', 't.js']],
    ['   ', []],
  ])('%j', (command, words) => {
    expect(commandWords(command)).toEqual(words);
  });
});

describe('small rules', () => {
  it.each([['high', true], [' HIGH ', true], ['High', true], ['medium', false], ['', false], [null, false], ['highest', false]])(
    'risk %j is high: %s',
    (risk, high) => {
      expect(isHighRisk(risk)).toBe(high);
    },
  );

  it('shortens an id to its last two segments', () => {
    expect(shortNodeId('acme/action/manual-1-x')).toBe('action/manual-1-x');
    expect(shortNodeId('x')).toBe('x');
  });
});

describe('pulling an answer', () => {
  const msgs = [
    { role: 'user', text: 'VESKEL WORKITEM AI RUN old' },
    { role: 'assistant', text: 'old answer' },
    { role: 'user', text: 'work on acme/work_item/w1 please' },
    { role: 'assistant', text: '  ', tools: [] },
    { role: 'assistant', text: 'new answer', ts: '2026-12-15T03:00:00Z' },
    { role: 'assistant', text: '', tools: ['Bash'] },
  ];
  it('takes the newest assistant message after the newest marked user message', () => {
    expect(pickAgentAnswer(msgs, 'acme/work_item/w1')).toEqual({ text: '', tools: ['Bash'], ts: null });
    expect(pickAgentAnswer(msgs.slice(0, 5), 'acme/work_item/w1')).toEqual({ text: 'new answer', tools: [], ts: '2026-12-15T03:00:00Z' });
    // Without the id the newest marker is the first prompt; its answers are the later messages.
    expect(pickAgentAnswer(msgs.slice(0, 5), 'acme/work_item/zz')?.text).toBe('new answer');
    expect(pickAgentAnswer(msgs.slice(0, 4), 'acme/work_item/w1')).toBeNull();
    expect(pickAgentAnswer([{ role: 'assistant', text: 'x' }], 'w')).toBeNull();
  });

  it('tells a capture of the prompt from an answer', () => {
    const prompt = 'VESKEL WORKITEM AI RUN\nWorkItem ID: w\nExpected output:\n- A block';
    expect(captureLooksLikePrompt('$ claude\n> VESKEL WORKITEM AI RUN\n> WorkItem ID: w\n- A block\n', prompt)).toBe(true);
    expect(captureLooksLikePrompt('VESKEL WORKITEM AI RUN\n...\nI fixed the login page and ran the tests.', prompt)).toBe(false);
    expect(captureLooksLikePrompt('', prompt)).toBe(false);
  });
});
