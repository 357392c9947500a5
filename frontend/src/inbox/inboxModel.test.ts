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

  it('reads a workflow’s diagnosis from the newest CI learning node naming it, and whether its agent answered', () => {
    const withRun = (n: GraphNode, runUrl: string) => ({ ...n, evidence: { ...(n.evidence as object), run_url: runUrl } });
    const nodes = [cause('test', 'older'), withRun(cause('test', 'Problem: x\nFix: y'), 'https://github.com/o/r/actions/runs/9'), { ...cause('lint'), domain: 'code' }];
    expect(diagnosisOf(nodes, 'test')).toEqual({
      summary: 'Problem: x\nFix: y',
      step: 'Run tests',
      errorLines: 'E1\nE2',
      agentFailed: false,
      runUrl: 'https://github.com/o/r/actions/runs/9',
    });
    expect(diagnosisOf(nodes, 'lint')).toBeNull();
    expect(diagnosisOf([cause('x', { not: 'text' })], 'x')).toMatchObject({ summary: '', agentFailed: false, runUrl: '' });
    // without an answer the cause's body is its error lines; an answer asked again comes after it
    const failed = cause('test', 'E1\nE2');
    expect(diagnosisOf([failed], 'test')).toMatchObject({ summary: 'E1\nE2', agentFailed: true });
    expect(diagnosisOf([failed, cause('test', 'Problem: z')], 'test')).toMatchObject({ summary: 'Problem: z', agentFailed: false });
  });
});

describe('the diagnosis walk', () => {
  // A back end whose diagnoses answer when the test says, and which adds the cause node then.
  function world(nodes: GraphNode[], answers: (args: Record<string, unknown>) => unknown = (args) => cause(String(args.workflow))) {
    const state = { startupId: 's', nodes: [...nodes] };
    const calls: { workflow: string; runUrl: string; refresh?: unknown }[] = [];
    let changes = 0;
    const pending: (() => void)[] = [];
    let inFlight = 0;
    let maxInFlight = 0;
    let reloads = 0;
    const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
      expect(cmd).toBe('github_ci_diagnosis');
      calls.push({ workflow: String(args.workflow), runUrl: String(args.runUrl), ...('refresh' in args ? { refresh: args.refresh } : {}) });
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise<void>((r) => pending.push(r));
      inFlight -= 1;
      if (args.workflow === 'broken') throw new Error('jobs request failed');
      const stored = answers(args);
      if (stored) state.nodes.push(stored as GraphNode);
      return {};
    }) as Parameters<typeof createDiagnosisWalker>[0]['invoke'];
    const walker = createDiagnosisWalker({
      invoke,
      state: () => state,
      reload: async () => void (reloads += 1),
      onChange: () => void (changes += 1),
    });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    const answer = async () => {
      pending.shift()?.();
      await flush();
    };
    return { state, calls, walker, answer, flush, stats: () => ({ maxInFlight, reloads }), changes: () => changes };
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

  it('tells where each call stands, and asks again on request, ahead of the untried workflows', async () => {
    const failedCause = (workflow: string) => ({ ...cause(workflow, 'E1\nE2'), evidence: { workflow, error_lines: 'E1\nE2', run_url: 'https://github.com/o/r/actions/runs/1' } });
    let agentUp = false;
    const w = world(
      [ci('1', 'CI 실패: quiet (main)', 1), ci('2', 'CI 실패: broken (main)', 2), ci('3', 'CI 실패: next (main)', 3)],
      (args) => (args.workflow === 'quiet' && !agentUp ? failedCause('quiet') : cause(String(args.workflow))),
    );
    expect(w.walker.status('s', 'quiet')).toBeNull();
    w.walker.kick();
    await w.flush();
    expect(w.walker.status('s', 'quiet')).toEqual({ kind: 'asking' });
    const told = w.changes();
    expect(told).toBeGreaterThan(0); // the screen was told the call started
    await w.answer(); // quiet: stored without an answer
    expect(w.changes()).toBeGreaterThan(told); // and that it ended
    expect(w.walker.status('s', 'quiet')).toBeNull();
    expect(diagnosisOf(w.state.nodes, 'quiet')!.agentFailed).toBe(true);
    expect(w.walker.status('s', 'broken')).toEqual({ kind: 'asking' });
    await w.answer(); // broken: the call fails, nothing stored
    expect(w.walker.status('s', 'broken')).toEqual({ kind: 'failed', error: 'jobs request failed' });

    // asked again while "next" is being asked: queued behind it, pressed twice, called once
    agentUp = true;
    w.walker.askAgain('s', 'quiet', 'https://github.com/o/r/actions/runs/1');
    w.walker.askAgain('s', 'quiet', 'https://github.com/o/r/actions/runs/1');
    expect(w.walker.status('s', 'quiet')).toEqual({ kind: 'asking' });
    await w.answer(); // next
    await w.answer(); // quiet again
    expect(w.calls.slice(3)).toEqual([{ workflow: 'quiet', runUrl: 'https://github.com/o/r/actions/runs/1', refresh: true }]);
    expect(diagnosisOf(w.state.nodes, 'quiet')!.agentFailed).toBe(false);
    expect(w.walker.status('s', 'quiet')).toBeNull();

    // a failed call can be asked for again too
    w.walker.askAgain('s', 'broken', 'https://github.com/o/r/actions/runs/2');
    await w.answer();
    expect(w.calls.map((c) => c.workflow)).toEqual(['quiet', 'broken', 'next', 'quiet', 'broken']);
    expect(w.walker.status('s', 'broken')).toEqual({ kind: 'failed', error: 'jobs request failed' });
    expect(w.stats().maxInFlight).toBe(1);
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
