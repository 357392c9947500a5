import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { InvokeFn, LogRequest } from '../summary/summaryState';
import { ConversationLog } from './ConversationLog';

afterEach(cleanup);

const msgs = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: `message ${i}`, tools: [], ts: '' }));

function open(answer: (cmd: string, args?: Record<string, unknown>) => unknown, request: Partial<LogRequest> = {}) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    return answer(cmd, args);
  }) as unknown as InvokeFn;
  render(
    <ConversationLog
      request={{ paneId: 'pane-abcd1234', provider: 'claude', tpath: '/t.jsonl', allowLatest: false, ...request }}
      invoke={invoke}
      onClose={() => {}}
    />,
  );
  return calls;
}

describe('conversation log', () => {
  it('a truncated answer of 800 of 900 shows "recent 800 / 900", the last 60 first, then 80 more', async () => {
    open(() => ({ messages: msgs(800), truncated: true, total: 900 }));
    await screen.findByText('message 799');
    expect(screen.getByRole('dialog').querySelector('.log-head-meta')!.textContent!.replace(/\s+/g, ' ')).toBe('· pane 1234 · Claude · recent 800 / 900 turns');
    expect(document.querySelectorAll('.log-msg')).toHaveLength(60);
    expect(screen.queryByText('message 739')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '↑ Load 80 older' }));
    expect(document.querySelectorAll('.log-msg')).toHaveLength(140);
  });

  it('an inline code span with one location opens it; two locations are only copied', async () => {
    const writeText = vi.fn(async () => {});
    Object.assign(navigator, { clipboard: { writeText } });
    const calls = open((cmd) => {
      if (cmd === 'open_terminal_source_location') throw 'outside the granted project folder';
      return { messages: [{ role: 'assistant', text: 'see `src/a.ts:3:2` and `src/a.ts:1 src/b.ts:2`', tools: ['Edit', 'Edit'], ts: '' }], truncated: false, total: 1 };
    });
    const one = await screen.findByText('src/a.ts:3:2');
    await act(async () => fireEvent.click(one));
    await screen.findByText('jump unavailable: the file is outside the granted project folder; copied');
    expect(calls.find((c) => c.cmd === 'open_terminal_source_location')?.args).toEqual({ paneId: 'pane-abcd1234', path: 'src/a.ts', line: 3, column: 2, editor: 'cursor' });
    await act(async () => fireEvent.click(screen.getByText('src/a.ts:1 src/b.ts:2')));
    await screen.findByText('copied');
    expect(calls.filter((c) => c.cmd === 'open_terminal_source_location')).toHaveLength(1);
    expect(writeText).toHaveBeenLastCalledWith('src/a.ts:1 src/b.ts:2');
    expect(screen.getByText('🔧 Edit ×2')).toBeTruthy();
  });

  it("a Codex reply's own summary block is shown as its card headline, not as JSON, and left out of the copy", async () => {
    const writeText = vi.fn(async () => {});
    Object.assign(navigator, { clipboard: { writeText } });
    const card = { kind: 'recap', data: { headline: 'Login check repaired' } };
    const calls = open(
      () => ({
        messages: [{ role: 'assistant', text: `All tests pass.\n<tv-summary>${JSON.stringify(card)}</tv-summary>`, tools: ['shell'], ts: '', summary: null, decisions: [] }],
        truncated: false,
        total: 1,
      }),
      { provider: 'codex', tpath: '/r.jsonl', cwd: '/w' },
    );
    await screen.findByText('✦ Login check repaired');
    const msg = document.querySelector('.log-msg')!;
    expect(msg.textContent).not.toMatch(/tv-summary|"kind"/);
    expect(msg.querySelector('.md')!.textContent!.trim()).toBe('All tests pass.');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '⧉ copy' })));
    expect(writeText).toHaveBeenLastCalledWith('All tests pass.');
    expect(calls[0]).toEqual({ cmd: 'read_codex_transcript', args: { path: '/r.jsonl', cwd: '/w', sinceMs: null, allowLatest: false } });
  });

  it('shows a failed read and an empty conversation', async () => {
    open(() => {
      throw 'no conversation yet — give this session a turn first';
    });
    await screen.findByText('no conversation yet — give this session a turn first');
    cleanup();
    open(() => ({ messages: [], truncated: false, total: 0 }));
    await waitFor(() => screen.getByText('No conversation yet — give this session a turn.'));
  });
});
