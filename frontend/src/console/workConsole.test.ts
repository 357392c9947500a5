import { describe, expect, it } from 'vitest';
import { deriveWorkConsoleModel, paneOfCard, type PaneInput } from './workConsole';

const S = 'acme';
const clock = Date.parse('2026-03-01T00:00:00Z');
const at = (minutes: number) => new Date(clock + minutes * 60000).toISOString();
const node = (id: string, extra: Record<string, unknown> = {}) => ({ node_id: `${S}/${id}`, startup_id: S, node_type: 'change', title: id, provenance: 'confirmed', created_at: at(0), ...extra });
const derive = (nodes: unknown[], panes: PaneInput[] = []) => deriveWorkConsoleModel({ startupId: S, nodes, panes });

describe('deriveWorkConsoleModel', () => {
  it('is empty with nothing, and says to create the first WorkItem', () => {
    const m = derive([{ ...node('other'), startup_id: 'someone-else' }], [{ paneId: 'p', status: { state: 'blocked', updatedAt: 0, provider: 'claude' } }]);
    expect(m.empty).toBe(true);
    expect(m.next_best_action).toEqual({ lane: 'empty', label: 'Create the first WorkItem', detail: 'No WorkItems are recorded for this workspace yet.', cta: 'Open WorkItems' });
    expect(m.copyable_details).toContain('Evidence:\n- none');
  });

  it.each([
    ['needs_user', { status: 'needs_user' }, { needs_user: ['work_item:Open WorkItem'], approval_queue: ['approval:Open WorkItem'] }],
    ['ready_to_apply', { status: 'ready_to_apply' }, { ready_to_review: ['work_item:Review and approve'], approval_queue: ['approval:Review and approve'] }],
    ['in_progress', { status: 'in_progress' }, { waiting_on_agent: ['work_item:Open WorkItem'] }],
    ['closed', { status: 'closed' }, { approved_recently: ['work_item:Review receipt'] }],
    ['new and high risk', { status: 'new', risk: 'high' }, { needs_user: ['work_item:Check risk'], approval_queue: ['approval:Check risk'] }],
    ['new, low risk', { status: 'new', risk: 'low' }, {}],
  ])('places a work item that is %s once per list', (_, extra, lanes) => {
    const m = derive([node('wi', { node_type: 'work_item', title: 'Ship it', ...extra })]);
    const lists = ['needs_user', 'waiting_on_agent', 'ready_to_review', 'approved_recently', 'failed_or_blocked', 'approval_queue'] as const;
    const got = Object.fromEntries(lists.filter((k) => m[k].length > 0).map((k) => [k, m[k].map((c) => `${c.kind}:${c.actionLabel}`)]));
    expect(got).toEqual(lanes);
    if ('risk' in extra && extra.risk === 'high') expect(m.needs_user[0]!.detail).toBe('High-risk WorkItem should not move without review.');
  });

  it.each([
    ['the word failed in the body', { body: 'The deploy failed at step 3' }, true],
    ['a non-zero exit code', { exit_code: 2 }, true],
    ['a blocked runner bridge', { runner_bridge_status: 'blocked' }, true],
    ['exit code 0 and no failure words', { exit_code: 0, body: 'all good' }, false],
    ['a non-finite exit code', { exit_code: Number.NaN }, false],
  ])('%s → failed or blocked: %s', (_, extra, failed) => {
    expect(derive([node('n', extra)]).failed_or_blocked.length > 0).toBe(failed);
  });

  it('sorts newest first with ties by title, caps after sorting and copies the capped counts', () => {
    const nodes = Array.from({ length: 9 }, (_, i) => node(`f${i}`, { title: `Failure ${i}`, body: 'failed', created_at: at(i) }));
    nodes.push(node('tieB', { title: 'B tie', body: 'failed', created_at: at(100) }), node('tieA', { title: 'A tie', body: 'failed', created_at: at(100) }));
    const m = derive(nodes);
    expect(m.failed_or_blocked.map((c) => c.title)).toEqual(['A tie', 'B tie', 'Failure 8', 'Failure 7', 'Failure 6', 'Failure 5', 'Failure 4', 'Failure 3']);
    expect(m.copyable_details).toContain('Failed or blocked: 8');
    // the next best action reads the uncapped list in insertion order: its first card, not the newest
    expect(m.next_best_action).toMatchObject({ lane: 'failed_or_blocked', detail: 'Failure 0', cta: 'Open evidence' });
    const evidence = m.copyable_details.split('\n').filter((l) => l.startsWith('- '));
    expect(evidence).toHaveLength(8);
  });

  it('takes occurred_at over created_at, titles white space squashed, and survives odd nodes', () => {
    const m = derive([
      node('a', { title: '  two\n\nwords ', body: 'failed', created_at: at(0), evidence: { occurred_at: at(50), hash: 'abc123', repo_root: '/r' } }),
      node('b', { title: 42, body: 'failed', created_at: 'garbage', evidence: 'not an object' }),
      null,
      'text',
      node('c', { title: '', body: '', node_type: 'action', action_kind: 'verification', exit_code: 0 }),
    ]);
    expect(m.failed_or_blocked.map((c) => [c.title, c.whenMs])).toEqual([
      ['two words', clock + 50 * 60000],
      ['(untitled)', 0],
    ]);
    expect(m.failed_or_blocked[0]!.evidence).toEqual(['acme/a', 'commit abc123', 'repo /r']);
    expect(m.verification_receipts.map((c) => [c.title, c.detail])).toEqual([['(untitled)', 'action from confirmed']]);
    expect(m.summary).toEqual({ workItems: 0, openWorkItems: 0, evidenceRecords: 1 });
  });

  it('gives pane cards for panes heard from, and names the waiting pane', () => {
    const m = derive([], [
      { paneId: 'pane-1-wxyz', status: { state: 'blocked', updatedAt: 10, provider: 'claude' } },
      { paneId: 'pane-2-work', status: { state: 'tool-call', updatedAt: 20, provider: 'codex', lastTool: 'Bash', tpath: '/t.jsonl' } },
      { paneId: 'pane-3-idle', status: { state: 'idle', updatedAt: 30, provider: 'claude' } },
    ]);
    expect(m.empty).toBe(false);
    expect(m.needs_user[0]).toMatchObject({ id: 'pane:pane-1-wxyz:needs_user', title: 'Agent pane wxyz needs input', detail: 'Agent is waiting for input.', actionLabel: 'Open pane', source: 'claude pane' });
    expect(m.waiting_on_agent[0]).toMatchObject({ title: 'Agent pane work is working', detail: 'Bash', evidence: ['/t.jsonl', 'pane-2-work'], actionLabel: 'Wait or inspect' });
    expect(paneOfCard(m.needs_user[0]!)).toBe('pane-1-wxyz');
    expect(m.next_best_action.label).toBe('Answer or approve what is waiting');
  });

  it('sends agent outputs to both review lists and follow-ups to the learning column', () => {
    const m = derive([
      node('o', { body: 'assistant result: drafted the FAQ' }),
      node('l', { node_type: 'learning', body: 'lesson learned' }),
      node('x', { body: 'command_output of npm test' }),
      node('w', { node_type: 'work_item', status: 'applied' }),
    ]);
    expect(m.recent_agent_outputs.map((c) => c.id)).toEqual(['acme/o']);
    expect(m.ready_to_review.map((c) => c.id)).toEqual(['acme/o']);
    expect(m.learning_followups.map((c) => c.id)).toEqual(['acme/l']);
    expect(m.execution_receipts.map((c) => c.id)).toEqual(['acme/x']);
    expect(m.summary).toEqual({ workItems: 1, openWorkItems: 0, evidenceRecords: 0 });
    expect(m.next_best_action.cta).toBe('Review');
  });
});
