// The area chat when its dedicated agent never comes up: after the start limit it says so with
// the pane's last lines, and offers to open the pane or retry.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { lastLines, START_LIMIT_MS, ZoneChat } from './ZoneChat';

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the last lines of a pane', () => {
  it.each<[string, number, string[]]>([
    ['a\nb\nc\n\n\n', 2, ['b', 'c']],
    ['only\r\n', 5, ['only']],
    ['', 3, []],
    ['x  \n\ny\n', 3, ['x', '', 'y']],
  ])('%j, %i', (text, n, expected) => {
    expect(lastLines(text, n)).toEqual(expected);
  });
});

describe('an agent that does not start', () => {
  it('says so after the limit with what the pane shows, and opens the pane or retries', async () => {
    const calls: string[] = [];
    const invoke = vi.fn(async (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'pane_capture_text') return '$ claude\nclaude: please log in first\n$ \n\n';
      if (cmd === 'pane_agent_provider') return null;
      return null;
    });
    const opened: unknown[] = [];
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail);
    window.addEventListener('veskel:open-pane', onOpen);
    render(<ZoneChat startupId="s1" clusterKey="build" clusterLabel="Build" grant="/work/shop" invoke={invoke as never} listen={() => () => {}} />);
    // effects run when each act ends: let the pane be found first
    for (let i = 0; i < 3; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10);
      });
    }
    await act(async () => {
      await vi.advanceTimersByTimeAsync(START_LIMIT_MS - 5000);
    });
    expect(screen.queryByTestId('zone-chat-stalled')).toBeNull();
    expect(screen.getByText('Starting the agent — just a few seconds.')).toBeTruthy();
    expect(screen.getByTestId('zone-chat-detail').textContent).toMatch(/starting the agent/);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(7000);
    });
    // "not started" stands alone: nothing under or beside it still says the agent is starting
    expect(screen.queryByText('Starting the agent — just a few seconds.')).toBeNull();
    expect(screen.getByTestId('zone-chat-detail').textContent).not.toMatch(/starting/i);
    expect(screen.getByTestId('zone-chat-detail').textContent).toMatch(/not started/);
    const box = screen.getByTestId('zone-chat-stalled');
    expect(box.querySelector('pre')?.textContent).toBe('$ claude\nclaude: please log in first\n$');
    expect(screen.getByText('⚠ Not started')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Open its pane' }));
    expect(opened).toHaveLength(1);
    expect(opened[0]).toMatchObject({ startupId: 's1' });
    const paneId = (opened[0] as { paneId: string }).paneId;
    expect(paneId).toMatch(/./);

    // a retry starts the wait again, on the same pane
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(100);
    });
    expect(screen.queryByTestId('zone-chat-stalled')).toBeNull();
    expect(screen.getByText('Starting the agent — just a few seconds.')).toBeTruthy();
    expect(calls.filter((c) => c === 'pty_spawn')).toHaveLength(1);
    window.removeEventListener('veskel:open-pane', onOpen);
  });
});
