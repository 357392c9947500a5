import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { RuntimeLogsDialog } from './RuntimeLogsDialog';
import type { InvokeFn, LogLine } from './runtimeLog';
import { rgb } from '../testing/cssColour';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const LINES: LogLine[] = [
  { level: 'ERROR', text: 'ERROR store: disk full' },
  { level: 'WARN', text: 'WARN brain: slow' },
  { level: 'INFO', text: 'INFO pty: spawned' },
];

function fakeInvoke(reply: (args: Record<string, unknown>) => unknown) {
  const calls: Record<string, unknown>[] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    expect(cmd).toBe('runtime_log_tail');
    calls.push(args!);
    const r = reply(args!);
    if (r instanceof Error) throw r.message;
    return r;
  }) as InvokeFn;
  return { invoke, calls };
}

describe('RuntimeLogsDialog', () => {
  it('asks for problems of the runtime log first, counts levels and colours lines', async () => {
    const { invoke, calls } = fakeInvoke(() => LINES);
    render(<RuntimeLogsDialog onClose={() => {}} invoke={invoke} />);
    const lines = await screen.findAllByTestId('log-line');
    expect(calls[0]).toEqual({ source: 'runtime', onlyProblems: true, limit: 1500 });
    expect(lines.map((l) => rgb(l.style.color))).toEqual(['rgb(248, 113, 113)', 'rgb(245, 158, 11)', 'rgb(156, 163, 175)']);
    expect(rgb(lines[0]!.style.borderLeftColor)).toBe('rgb(248, 113, 113)');
    expect(screen.getByText('1 errors')).toBeTruthy();
    expect(screen.getByText('1 warnings')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: /Brain errors/ }));
    fireEvent.click(screen.getByLabelText('Errors & warnings only'));
    await screen.findAllByTestId('log-line');
    expect(calls.at(-1)).toEqual({ source: 'brain_err', onlyProblems: false, limit: 1500 });
  });

  it('filters case-insensitively and names the filter when nothing matches', async () => {
    const { invoke } = fakeInvoke(() => LINES);
    render(<RuntimeLogsDialog onClose={() => {}} invoke={invoke} />);
    await screen.findAllByTestId('log-line');
    const filter = screen.getByPlaceholderText('Filter text (e.g. brain, connector, pty)…');
    fireEvent.change(filter, { target: { value: 'BRAIN' } });
    expect(screen.getAllByTestId('log-line').map((l) => l.textContent)).toEqual(['WARN brain: slow']);
    expect(screen.getByText(/^1 lines/)).toBeTruthy();
    fireEvent.change(filter, { target: { value: 'zzz' } });
    expect(screen.getByText('No lines match "zzz".')).toBeTruthy();
  });

  it.each([
    [true, 'No errors or warnings in this log. 🎉'],
    [false, 'No log lines yet.'],
  ])('an empty log with errors-only %s reads "%s"', async (onlyProblems, text) => {
    const { invoke } = fakeInvoke(() => []);
    render(<RuntimeLogsDialog onClose={() => {}} invoke={invoke} />);
    if (!onlyProblems) fireEvent.click(screen.getByLabelText('Errors & warnings only'));
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it('shows a failed load and closes on Escape', async () => {
    const { invoke } = fakeInvoke(() => new Error('log folder unreadable'));
    const onClose = vi.fn();
    render(<RuntimeLogsDialog onClose={onClose} invoke={invoke} />);
    expect((await screen.findByRole('alert')).textContent).toBe("Couldn't read log: log folder unreadable");
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('reloads every 4 s while auto-refresh is on', async () => {
    vi.useFakeTimers();
    const { invoke, calls } = fakeInvoke(() => LINES);
    render(<RuntimeLogsDialog onClose={() => {}} invoke={invoke} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(8000);
    });
    expect(calls).toHaveLength(3);
    fireEvent.click(screen.getByLabelText('Auto-refresh'));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(8000);
    });
    expect(calls).toHaveLength(3);
  });
});
