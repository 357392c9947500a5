import { describe, expect, it } from 'vitest';
import {
  ciBanner,
  ciGroups,
  createDiagnosisWalker,
  diagnosisOf,
  inboxItems,
  INBOX_SCREENS,
  openableUrl,
  relTime,
  runItems,
  workflowOf,
  type GraphNode,
} from './inboxModel';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (minutes: number) => new Date(NOW - minutes * 60_000).toISOString();

const ci = (id: string, title: string, minutes: number, body: unknown = `https://github.com/o/r/actions/runs/${id}`): GraphNode => ({
  node_id: `s/github/ci-${id}`,
  startup_id: 's',
  node_type: 'issue',
  domain: 'ci',
  title,
  body,
  created_at: ago(minutes),
  evidence: { source: 'github', occurred_at: ago(minutes) },
});
const cause = (workflow: string, body: unknown = 'broke') => ({
  node_id: `s/ci-cause/${workflow}`,
  startup_id: 's',
  node_type: 'learning',
  domain: 'ci',
  body,
  evidence: { workflow, failed_step: 'Run tests', error_lines: 'E1\nE2' },
});
const byType = (type: string) => INBOX_SCREENS.find((d) => d.type === type)!;

describe('inbox items and times', () => {
  it.each([
    ['CI 실패: build (main)', 'build'],
    ['[o/r] CI 실패: build (feature/x (y))', 'build'],
    ['CI 실패: a 실패: b (c)', 'b'],
    ['Deploy down', 'Other'],
    ['CI 실패: no branch', 'Other'],
  ])('the workflow of %j is %j', (title, workflow) => {
    expect(workflowOf(title)).toBe(workflow);
  });

  it.each([
    [ago(0.5), '0m ago'],
    [new Date(NOW + 5 * 60_000).toISOString(), '0m ago'],
    [ago(59), '59m ago'],
    [ago(60), '1h ago'],
    [ago(24 * 60 - 1), '23h ago'],
    [ago(3 * 24 * 60), '3d ago'],
    ['yesterday-ish', 'yesterday-ish'],
  ])('%s reads %s', (when, text) => {
    expect(relTime(when, NOW)).toBe(text);
  });

  it('keeps an area’s issues and work items, connector-sourced unless the screen is Steer, newest event first', () => {
    const nodes: GraphNode[] = [
      { node_id: 'a', node_type: 'work_item', domain: 'revenue', title: 'refund', created_at: ago(10), evidence: { source: 'stripe' } },
      { node_id: 'b', node_type: 'issue', domain: 'revenue', title: 'agent-made', created_at: ago(1), evidence: { source: 'agent' } },
      { node_id: 'c', node_type: 'issue', domain: 'pricing', title: 'failed payment', created_at: ago(500), evidence: { source: 'stripe', occurred_at: ago(2) } },
      { node_id: 'd', node_type: 'metric', domain: 'revenue', title: 'not an item', evidence: { source: 'stripe' } },
      { node_id: 'e', node_type: 'issue', domain: 'decision', title: 'manual decision', created_at: ago(3), evidence: { source: 'manual' } },
      { node_id: 'f', node_type: 'work_item', domain: 'incident', title: 'run work item', evidence: { source: 'vercel' } },
    ];
    expect(inboxItems(nodes, byType('earn-money')).map((n) => n.node_id)).toEqual(['c', 'a']);
    expect(inboxItems(nodes, byType('steer-brief')).map((n) => n.node_id)).toEqual(['e']);
    // a work item of area run is not on the Run screen
    expect(runItems(nodes)).toEqual([]);
  });

  it.each([
    ['https://github.com/o/r/actions/runs/1', 'https://github.com/o/r/actions/runs/1'],
    ['http://example.test/x', 'http://example.test/x'],
    ['httpx://evil', null],
    ['http not a url', null],
    ['ftp://x', null],
    [42, null],
  ])('%j opens as %j', (body, url) => {
    expect(openableUrl(body)).toBe(url);
  });
});

describe('CI groups and the banner', () => {
  it('groups by workflow in first-occurrence order and lists the biggest first in the banner', () => {
    const items = runItems([
      ci('1', 'CI 실패: lint (main)', 5),
      ci('2', 'CI 실패: test (main)', 10),
      ci('3', 'CI 실패: test (dev)', 20),
      ci('4', 'CI 실패: test (main)', 30),
      { node_id: 'inc', node_type: 'issue', domain: 'incident', title: 'down', created_at: ago(1), evidence: { source: 'vercel' } },
    ]);
    const groups = ciGroups(items);
    expect(groups.map((g) => [g.workflow, g.items.length])).toEqual([
      ['lint', 1],
      ['test', 3],
    ]);
    expect(ciBanner(groups, NOW)).toBe('⚠️ test 3 · lint 1 failing · latest 5m ago');
    expect(ciBanner([], NOW)).toBeNull();
  });

  it('reads a workflow’s diagnosis from the first CI learning node naming it', () => {
    const nodes = [cause('test', 'Problem: x\nFix: y'), cause('test', 'later'), { ...cause('lint'), domain: 'code' }];
    expect(diagnosisOf(nodes, 'test')).toEqual({ summary: 'Problem: x\nFix: y', step: 'Run tests', errorLines: 'E1\nE2' });
    expect(diagnosisOf(nodes, 'lint')).toBeNull();
    expect(diagnosisOf([cause('x', { not: 'text' })], 'x')!.summary).toBe('');
  });
});

describe('the diagnosis walk', () => {
  // A back end whose diagnoses answer when the test says, and which adds the cause node then.
  function world(nodes: GraphNode[]) {
    const state = { startupId: 's', nodes: [...nodes] };
    const calls: { workflow: string; runUrl: string }[] = [];
    const pending: (() => void)[] = [];
    let inFlight = 0;
    let maxInFlight = 0;
    let reloads = 0;
    const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
      expect(cmd).toBe('github_ci_diagnosis');
      calls.push({ workflow: String(args.workflow), runUrl: String(args.runUrl) });
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise<void>((r) => pending.push(r));
      inFlight -= 1;
      if (args.workflow === 'broken') throw new Error('jobs request failed');
      state.nodes.push(cause(String(args.workflow)));
      return {};
    }) as Parameters<typeof createDiagnosisWalker>[0]['invoke'];
    const walker = createDiagnosisWalker({ invoke, state: () => state, reload: async () => void (reloads += 1) });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    const answer = async () => {
      pending.shift()?.();
      await flush();
    };
    return { state, calls, walker, answer, flush, stats: () => ({ maxInFlight, reloads }) };
  }

  it('diagnoses each linked, undiagnosed workflow once, one at a time, in group order', async () => {
    const w = world([
      ci('1', 'CI 실패: cached (main)', 1),
      cause('cached'),
      ci('2', 'CI 실패: test (main)', 2),
      ci('3', 'CI 실패: nolink (main)', 3, 'see the log in Slack'),
      ci('4', 'CI 실패: broken (main)', 4),
      ci('5', 'CI 실패: lint (main)', 5),
      ci('6', 'CI 실패: test (dev)', 6),
    ]);
    w.walker.kick();
    w.walker.kick(); // a second kick while walking starts nothing new
    await w.flush();
    expect(w.calls).toEqual([{ workflow: 'test', runUrl: 'https://github.com/o/r/actions/runs/2' }]);
    await w.answer();
    await w.answer(); // "broken" fails: silent, and not tried again
    await w.answer();
    expect(w.calls.map((c) => c.workflow)).toEqual(['test', 'broken', 'lint']);
    expect(w.stats()).toEqual({ maxInFlight: 1, reloads: 3 });

    // new nodes: only a new workflow is diagnosed; the failed one stays tried
    w.state.nodes.push(ci('7', 'CI 실패: e2e (main)', 0));
    w.walker.kick();
    await w.answer();
    w.walker.kick();
    await w.flush();
    expect(w.calls.map((c) => c.workflow)).toEqual(['test', 'broken', 'lint', 'e2e']);
    expect(diagnosisOf(w.state.nodes, 'nolink')).toBeNull();
  });

  it('stops before its next reload or call once the screen closes', async () => {
    const w = world([ci('1', 'CI 실패: a (main)', 1), ci('2', 'CI 실패: b (main)', 2)]);
    w.walker.kick();
    await w.flush();
    w.walker.stop();
    await w.answer();
    w.walker.kick();
    await w.flush();
    expect(w.calls.map((c) => c.workflow)).toEqual(['a']);
    expect(w.stats().reloads).toBe(0);
  });
});
