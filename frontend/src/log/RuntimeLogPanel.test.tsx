import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { RuntimeLogPanel } from './RuntimeLogPanel';
import type { InvokeFn } from './runtimeLog';

afterEach(cleanup);

describe('RuntimeLogPanel', () => {
  it('shows the tail, coloured by level, and reloads on refresh', async () => {
    const calls: { cmd: string; args: unknown }[] = [];
    let replies: unknown[][] = [
      [
        { level: 'ERROR', text: 'ERROR store: disk full' },
        { level: 'INFO', text: 'INFO lifecycle: VeskelAI starting' },
      ],
      [{ level: 'WARN', text: 'WARN pulse: slow tick' }],
    ];
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const [next, ...rest] = replies;
      replies = rest;
      return next;
    }) as InvokeFn;

    render(<RuntimeLogPanel invoke={invoke} />);
    const lines = await screen.findAllByTestId('log-line');
    expect(lines.map((l) => l.textContent)).toEqual([
      'ERROR store: disk full',
      'INFO lifecycle: VeskelAI starting',
    ]);
    expect(lines[0]!.style.color).toBe('rgb(248, 113, 113)');
    expect(lines[1]!.style.color).toBe('rgb(156, 163, 175)');
    expect(calls[0]).toEqual({
      cmd: 'runtime_log_tail',
      args: { source: 'runtime', onlyProblems: false, limit: 200 },
    });

    fireEvent.click(screen.getByRole('button', { name: '↻ Refresh' }));
    expect(await screen.findByText('WARN pulse: slow tick')).toBeTruthy();
    expect(screen.getAllByTestId('log-line')).toHaveLength(1);
  });

  it('shows the error string after the warning sign when the call fails', async () => {
    const invoke = (() => Promise.reject('log folder unreadable')) as InvokeFn;
    render(<RuntimeLogPanel invoke={invoke} />);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe('⚠ log folder unreadable');
    expect(screen.queryAllByTestId('log-line')).toHaveLength(0);
  });
});
