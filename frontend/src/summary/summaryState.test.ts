import { describe, expect, it, vi } from 'vitest';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import { createSummaryController, type InvokeFn, type SummaryState } from './summaryState';

const NONE = 'No summary yet — give this session a turn first.';
const USAGE = {
  session: { input: 10, output: 20, cache_read: 1, cache_creation: 2, messages: 3 },
  turn: { input: 1, output: 2, cache_read: 0, cache_creation: 0, messages: 1 },
};

// A fake back end: each command answers its value or rejects with its error text; calls are kept.
function backEnd(answers: Record<string, unknown | { err: string }>) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (!(cmd in answers)) throw `not implemented yet: ${cmd}`;
    const a = answers[cmd];
    if (a && typeof a === 'object' && 'err' in a) throw (a as { err: string }).err;
    return a;
  }) as unknown as InvokeFn;
  return { invoke, calls };
}

function setup(answers: Record<string, unknown>, status?: (s: ReturnType<typeof createSessionStatusStore>) => void) {
  const store = createSessionStatusStore(memoryStore(), () => 1000);
  status?.(store);
  const be = backEnd(answers);
  const ctl = createSummaryController({ invoke: be.invoke, status: store });
  const seen: (SummaryState | null)[] = [];
  ctl.summary.subscribe(() => seen.push(ctl.summary.get()));
  return { ctl, store, calls: be.calls, seen };
}

const claudeWithPath = (s: ReturnType<typeof createSessionStatusStore>) =>
  s.applyHookRecord(JSON.stringify({ pane: 'p1', event: 'Stop', provider: 'claude', tpath: '/t.jsonl', ts: 5 }));

describe('summary requests', () => {
  it('a Claude pane without a transcript shows the "no summary yet" text and calls no summary command', async () => {
    const { ctl, calls } = setup({ pane_agent_provider: 'claude' });
    await ctl.requestSummary('p1', NONE, null);
    expect(ctl.summary.get()).toEqual({ paneId: 'p1', state: 'error', error: NONE });
    expect(calls.map((c) => c.cmd)).toEqual(['pane_agent_provider']);
  });

  it.each([
    ['summary and usage', { session_usage: USAGE, read_inline_summary: { kind: 'note' } }, { paneId: 'p1', state: 'done', payload: { kind: 'note' }, usage: USAGE }],
    ['summary missing, usage arrives', { session_usage: USAGE, read_inline_summary: { err: 'no summary yet' } }, { paneId: 'p1', state: 'done', usage: USAGE, error: 'no summary yet' }],
    ['usage fails, summary arrives', { session_usage: { err: 'x' }, read_inline_summary: { kind: 'note' } }, { paneId: 'p1', state: 'done', payload: { kind: 'note' } }],
    ['both fail', { session_usage: { err: 'x' }, read_inline_summary: { err: 'unreadable' } }, { paneId: 'p1', state: 'error', error: 'unreadable' }],
  ])('Claude pane: %s', async (_name, answers, expected) => {
    const { ctl, calls, seen } = setup(answers, claudeWithPath);
    await ctl.requestSummary('p1', NONE, null);
    expect(ctl.summary.get()).toEqual(expected);
    expect(seen.some((s) => s?.state === 'loading')).toBe(true);
    expect(calls.find((c) => c.cmd === 'read_inline_summary')?.args).toEqual({ transcriptPath: '/t.jsonl' });
    expect(calls.some((c) => c.cmd === 'pane_agent_provider')).toBe(false);
  });

  it('a "claude" pane whose processes run Codex is summarised from the rollout and switches to codex', async () => {
    const { ctl, store, calls } = setup({
      pane_agent_provider: 'codex',
      pane_codex_rollout_path: '/r.jsonl',
      read_codex_inline_summary: { kind: 'recap' },
    });
    await ctl.requestSummary('p1', NONE, '/proj');
    expect(ctl.summary.get()).toEqual({ paneId: 'p1', state: 'done', payload: { kind: 'recap' } });
    expect(calls.find((c) => c.cmd === 'read_codex_inline_summary')?.args).toEqual({
      path: '/r.jsonl',
      cwd: '/proj',
      sinceMs: null,
      allowLatest: false,
    });
    expect(store.get('p1')).toMatchObject({ provider: 'codex', tpath: '/r.jsonl' });
  });

  it("a Codex pane whose rollout is found is read whole, in the summary as in the log; the pane's own button keeps the start time", async () => {
    const { ctl, calls } = setup(
      { pane_codex_rollout_path: '/r.jsonl', read_codex_inline_summary: { kind: 'recap' } },
      (s) => s.setProvider('p1', 'codex', 500),
    );
    await ctl.requestSummary('p1', NONE, null);
    expect(calls.find((c) => c.cmd === 'read_codex_inline_summary')?.args).toEqual({ path: '/r.jsonl', cwd: null, sinceMs: null, allowLatest: false });
    await ctl.openLog('p1', null);
    expect(ctl.log.get()).toEqual({ paneId: 'p1', provider: 'codex', tpath: '/r.jsonl', allowLatest: false });
    calls.length = 0;
    await ctl.summarizeKnown('p1', NONE, null);
    expect(calls).toEqual([{ cmd: 'read_codex_inline_summary', args: { path: '/r.jsonl', cwd: null, sinceMs: 500, allowLatest: false } }]);
  });

  it('when both Codex summary commands fail, the error names the second then the first', async () => {
    const { ctl } = setup(
      { pane_codex_rollout_path: { err: 'no rollout' }, read_codex_inline_summary: { err: 'first' }, summarize_codex_last_response: { err: 'second' } },
      (s) => s.setProvider('p1', 'codex', 500),
    );
    await ctl.requestSummary('p1', NONE, null);
    expect(ctl.summary.get()).toEqual({ paneId: 'p1', state: 'error', error: 'second (inline summary fallback also failed: first)' });
  });

  it('the Codex fallback answers when the inline summary fails; a failed rollout lookup keeps the start time', async () => {
    const { ctl, calls } = setup(
      { read_codex_inline_summary: { err: 'first' }, summarize_codex_last_response: { kind: 'note' } },
      (s) => s.setProvider('p1', 'codex', 500),
    );
    await ctl.requestSummary('p1', NONE, null);
    expect(ctl.summary.get()).toEqual({ paneId: 'p1', state: 'done', payload: { kind: 'note' } });
    expect(calls.find((c) => c.cmd === 'summarize_codex_last_response')?.args).toEqual({ path: null, cwd: null, sinceMs: 500, allowLatest: false });
  });

  it('an Antigravity pane without any clue may take the newest transcript', async () => {
    const { ctl, calls } = setup({ read_antigravity_inline_summary: { err: 'none found' } }, (s) => {
      s.setProvider('p1', 'antigravity', 1);
      s.clear('p1');
      // the pane runs antigravity but has neither a start time nor a path
      s.applyHookRecord(JSON.stringify({ pane: 'p1', event: 'Stop', provider: 'antigravity' }));
    });
    await ctl.requestSummary('p1', NONE, null);
    expect(calls.find((c) => c.cmd === 'read_antigravity_inline_summary')?.args).toEqual({ path: null, sinceMs: null, allowLatest: true });
    expect(ctl.summary.get()).toEqual({ paneId: 'p1', state: 'error', error: 'none found' });
  });

  it('an answer that arrives after the popup was closed is dropped', async () => {
    let release: (v: unknown) => void = () => {};
    const store = createSessionStatusStore(memoryStore(), () => 1000);
    claudeWithPath(store);
    const invoke = (async (cmd: string) => {
      if (cmd === 'session_usage') throw 'no usage';
      return new Promise((r) => (release = r));
    }) as unknown as InvokeFn;
    const ctl = createSummaryController({ invoke, status: store });
    const pending = ctl.requestSummary('p1', NONE, null);
    await vi.waitFor(() => expect(ctl.summary.get()?.state).toBe('loading'));
    ctl.summary.set(null);
    release({ kind: 'note' });
    await pending;
    expect(ctl.summary.get()).toBeNull();
  });
});

describe('log requests', () => {
  it('records the resolved source with the working folder', async () => {
    const { ctl } = setup({}, claudeWithPath);
    await ctl.openLog('p1', '/proj');
    expect(ctl.log.get()).toEqual({ paneId: 'p1', provider: 'claude', tpath: '/t.jsonl', allowLatest: false, cwd: '/proj' });
    ctl.log.close();
    expect(ctl.log.get()).toBeNull();
  });
});
