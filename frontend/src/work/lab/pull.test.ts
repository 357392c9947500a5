import { describe, expect, it } from 'vitest';
import { createSessionStatusStore } from '../../sessions/sessionStatus';
import { memoryStore } from '../../state/storage';
import { gitStatus, lastAnswer, readAgentAnswer, type InvokeFn } from './pull';

function backEnd(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw new Error(`no ${cmd}`);
    return h(args);
  }) as InvokeFn;
  return { invoke, calls, names: () => calls.map((c) => c.cmd) };
}

const messages = (...texts: [string, string][]) => ({ messages: texts.map(([role, text]) => ({ role, text })) });

describe('reading the agent answer', () => {
  it('takes the last non-empty assistant message, trimmed', () => {
    expect(lastAnswer([
      { role: 'assistant', text: 'first', tools: [], ts: '' },
      { role: 'assistant', text: '  second  ', tools: [], ts: '' },
      { role: 'assistant', text: '   ', tools: [], ts: '' },
      { role: 'user', text: 'q', tools: [], ts: '' },
    ])).toBe('second');
    expect(lastAnswer([])).toBeNull();
  });

  it('a Codex pane: the rollout its process holds open, else the latest', async () => {
    const status = createSessionStatusStore(memoryStore());
    status.setProvider('p', 'codex');
    const b = backEnd({ pane_codex_rollout_path: () => '/r.jsonl', read_codex_transcript: () => messages(['user', 'go'], ['assistant', 'All tests pass']) });
    expect(await readAgentAnswer(b.invoke, status, 'p')).toBe('All tests pass');
    expect(b.calls[1]).toEqual({ cmd: 'read_codex_transcript', args: { path: '/r.jsonl', cwd: null, sinceMs: null, allowLatest: false } });

    const none = backEnd({ read_codex_transcript: () => messages() });
    expect(await readAgentAnswer(none.invoke, status, 'p')).toBeNull();
    expect(none.calls[1]!.args).toEqual({ path: null, cwd: null, sinceMs: null, allowLatest: true });
  });

  it('a pane with a known Claude transcript reads it; an unknown pane falls back to 200 screen lines', async () => {
    const status = createSessionStatusStore(memoryStore());
    status.setProviderAndTranscript('c', 'claude', '/t.jsonl');
    const b = backEnd({ read_transcript: () => messages(['assistant', 'done']) });
    expect(await readAgentAnswer(b.invoke, status, 'c')).toBe('done');
    expect(b.calls).toEqual([{ cmd: 'read_transcript', args: { transcriptPath: '/t.jsonl' } }]);

    const s = backEnd({ pane_capture_text: () => '  $ make\nok  \n' });
    expect(await readAgentAnswer(s.invoke, status, 'plain')).toBe('$ make\nok');
    expect(s.names()).toEqual(['pane_codex_rollout_path', 'pane_capture_text']);
    expect(s.calls[1]!.args).toEqual({ id: 'plain', lines: 200 });
  });

  it('a pane not yet known as Codex is read as one when a rollout is held open below it', async () => {
    const status = createSessionStatusStore(memoryStore());
    const b = backEnd({ pane_codex_rollout_path: () => '/r.jsonl', read_codex_transcript: () => messages(['assistant', 'hi']) });
    expect(await readAgentAnswer(b.invoke, status, 'x')).toBe('hi');
  });

  it('a failed git status leaves branch and files empty', async () => {
    expect(await gitStatus(backEnd({}).invoke, 's')).toEqual({ branch: '', files: [] });
    const b = backEnd({ code_git_status: () => ({ branch: 'main', files: [{ path: 'a.ts', status: 'M' }, { nope: 1 }, 'x'] }) });
    expect(await gitStatus(b.invoke, 's')).toEqual({ branch: 'main', files: [{ path: 'a.ts', status: 'M' }] });
  });
});
