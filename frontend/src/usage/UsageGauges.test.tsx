import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UsageGauges, type InvokeFn } from './UsageGauges';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const OVERVIEW = {
  codex: { plan: 'plus', primary: { used_percent: 30, window_minutes: 300 }, secondary: { used_percent: 80, window_minutes: 10080 } },
  claude: {
    plan: 'Max (20x)',
    estimate: true,
    primary: { used_percent: 57, tokens: 1_200_000, window_minutes: 300 },
    secondary: { tokens: 3_000_000, window_minutes: 10080 },
    real_error: 'http: 401',
    as_of: '2026-06-09T10:00:00Z',
  },
  antigravity: null,
};

function fake(replies: Record<string, () => unknown>) {
  const calls: string[] = [];
  const invoke = (async (cmd: string) => {
    calls.push(cmd);
    const r = replies[cmd]!();
    if (r instanceof Error) throw r.message;
    return r;
  }) as InvokeFn;
  return { invoke, calls };
}

const flush = () => act(async () => {});

describe('UsageGauges', () => {
  it('shows "—" before the first answer, then the worst window per provider; polls every minute', async () => {
    vi.useFakeTimers();
    let answer: () => unknown = () => new Promise(() => {});
    const { invoke, calls } = fake({ ai_usage: () => answer() });
    render(<UsageGauges invoke={invoke} />);
    const gauges = screen.getByTestId('usage-gauges');
    expect(gauges.textContent).toBe('CX—CL—AG—Ctrl+Shift+U');
    answer = () => OVERVIEW;
    await act(async () => {
      vi.advanceTimersByTime(60_000);
    });
    expect(calls).toEqual(['ai_usage', 'ai_usage']);
    const codex = gauges.querySelector('[data-provider="codex"] .usage-pct') as HTMLElement;
    expect(codex.textContent).toBe('80%');
    expect(codex.style.color).toBe('rgb(245, 158, 11)');
    expect(gauges.querySelector('[data-provider="antigravity"] .usage-pct')!.textContent).toBe('—');
    expect(gauges.title).toBe('AI usage / limits — click or Ctrl+Shift+U for details');
  });

  it('the usage event toggles the dialog, which fetches the breakdown once per opening; Escape and the backdrop close it', async () => {
    const { invoke, calls } = fake({
      ai_usage: () => OVERVIEW,
      claude_breakdown: () => ({ projects: [{ name: 'shop', tokens: 600 }, { name: 'blog', tokens: 150 }], models: [] }),
    });
    render(<UsageGauges invoke={invoke} />);
    await flush();
    act(() => void window.dispatchEvent(new CustomEvent('veskel:toggle-usage')));
    const dialog = await screen.findByRole('dialog', { name: 'AI usage · limits' });
    const claude = within(dialog).getByRole('region', { name: 'Claude' });
    await within(claude).findByText('Top usage this week');
    expect(within(claude).getAllByTestId('usage-window').map((w) => w.textContent)).toEqual([
      '5h57% · 1.2M tok · estimated',
      'Weekly3.0M tok · estimated',
    ]);
    expect(within(claude).getByText('estimated').style.color).toBe('rgb(245, 158, 11)');
    expect(within(claude).getByText(/Measurement failed/).textContent).toBe('⚠ Measurement failed → using estimate: http: 401');
    expect(within(claude).queryByText('Models')).toBeNull();
    expect(within(claude).getAllByTestId('usage-top-row').map((r) => r.textContent)).toEqual(['shop600', 'blog150']);
    const ag = within(dialog).getByRole('region', { name: 'Antigravity' });
    expect(within(ag).getByText('API coming')).toBeTruthy();
    expect(within(ag).getByText('Soon — OAuth quota API (unofficial).')).toBeTruthy();
    expect(calls.filter((c) => c === 'claude_breakdown')).toHaveLength(1);

    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => void window.dispatchEvent(new CustomEvent('veskel:toggle-usage')));
    await screen.findByRole('dialog');
    expect(calls.filter((c) => c === 'claude_breakdown')).toHaveLength(2);
    fireEvent.click(screen.getByRole('dialog'));
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.click(document.querySelector('.modal-backdrop')!);
    expect(screen.queryByRole('dialog')).toBeNull();
    act(() => void window.dispatchEvent(new CustomEvent('veskel:toggle-usage')));
    act(() => void window.dispatchEvent(new CustomEvent('veskel:toggle-usage')));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a failing overview keeps the last values and shows the restart line until a later answer', async () => {
    let fail = false;
    const { invoke } = fake({ ai_usage: () => (fail ? new Error('unknown command: ai_usage') : OVERVIEW), claude_breakdown: () => null });
    render(<UsageGauges invoke={invoke} />);
    await flush();
    fail = true;
    fireEvent.click(screen.getByTestId('usage-gauges'));
    const line = await screen.findByRole('alert');
    expect(line.textContent).toBe('Backend command not registered — shows up after restarting scripts/setup.sh start');
    expect(screen.getByTestId('usage-gauges').textContent).toContain('80%');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
