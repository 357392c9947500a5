import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { UsageGauges, type InvokeFn } from './UsageGauges';
import { rgb } from '../testing/cssColour';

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
    real_error: 'http: status 401',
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
    expect(rgb(codex.style.color)).toBe('rgb(245, 158, 11)');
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
      '5h~57% · 1.2M tok · estimated',
      'Weekly3.0M tok · estimated',
    ]);
    expect(rgb(within(claude).getByText('estimated').style.color)).toBe('rgb(245, 158, 11)');
    expect(within(claude).getByText(/Measurement failed/).textContent).toBe('⚠ Measurement failed → using estimate: HTTP: status 401');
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

  // The Claude estimate as the back end answers it with no plan limit known, and a measured one.
  const ESTIMATE = {
    estimate: true,
    primary: { used_percent: 100, window_minutes: 300, tokens: 1_500, resets_at: null },
    secondary: { used_percent: null, window_minutes: 10080, tokens: 1_500, resets_at: null },
    as_of: '2026-06-09T10:00:00Z',
    note: '추정 — 로컬 transcript 기준. 5h%는 최근 7일 최대 5시간 사용량 대비, 주간은 누적 토큰(공식 한도 미공개).',
    real_error: "keychain 접근 거부/없음 — 앱이 'Claude Code-credentials' 못 읽음 (동의 프롬프트 미허용?) no such item",
  };
  const MEASURED = {
    plan: 'Max (20x)',
    estimate: false,
    primary: { used_percent: 95, window_minutes: 300, resets_at: null },
    secondary: null,
    as_of: '2026-06-09T10:00:00Z',
    note: 'claude.ai 실제 사용량 (api/oauth/usage) — 토큰 0, 사용량 조회만.',
  };
  const mountIn = (lang: string, claude: unknown) => {
    const { invoke } = fake({ ai_usage: () => ({ codex: null, claude, antigravity: null }), claude_breakdown: () => null });
    render(
      <TextProvider store={memoryStore({ 'veskel.lang': lang })}>
        <UsageGauges invoke={invoke} />
      </TextProvider>,
    );
  };
  const claudeGauge = () => screen.getByTestId('usage-gauges').querySelector('[data-provider="claude"]') as HTMLElement;
  const colours = (el: HTMLElement) => [
    rgb((el.querySelector('.usage-pct') as HTMLElement | null)?.style.color),
    rgb((el.querySelector('.usage-fill') as HTMLElement).style.background),
  ];

  it.each([
    ['an estimate against an assumed limit', ESTIMATE, '~100%', 'rgb(148, 163, 184)', /An estimate, not a measured limit/],
    ['a measured value over its threshold', MEASURED, '95%', 'rgb(239, 68, 68)', null],
  ])('the gauges draw %s', async (_, claude, text, colour, tip) => {
    mountIn('en', claude);
    await flush();
    const gauge = claudeGauge();
    expect(gauge.querySelector('.usage-pct')!.textContent).toBe(text);
    expect(colours(gauge)).toEqual([colour, colour]);
    if (tip) expect(gauge.title).toMatch(tip);
    else expect(gauge.getAttribute('title')).toBeNull();

    fireEvent.click(screen.getByTestId('usage-gauges'));
    const card = within(await screen.findByRole('dialog')).getByRole('region', { name: 'Claude' });
    const five = within(card).getAllByTestId('usage-window')[0]!;
    expect(five.textContent).toMatch(new RegExp(`^5h${text}`));
    expect(rgb((five.querySelector('.usage-fill') as HTMLElement).style.background)).toBe(colour);
    if (tip) expect(five.title).toMatch(tip);
    else expect(five.getAttribute('title')).toBeNull();
  });

  it.each([
    [
      'en',
      ESTIMATE,
      [/^Estimate from local transcripts\. The 5h % compares/],
      /^⚠ Measurement failed → using estimate: Keychain access refused or missing: couldn't read 'Claude Code-credentials' .* no such item$/,
    ],
    ['ko', ESTIMATE, [/^로컬 대화 기록으로 낸 추정치예요\./], /^⚠ 측정 실패 → 추정치 사용: 키체인 접근이 거부됐거나 항목이 없어요: .* no such item$/],
    ['en', MEASURED, [/^Measured usage from claude\.ai \(api\/oauth\/usage\): a usage lookup only/], null],
    ['ko', MEASURED, [/^claude\.ai 실제 사용량 \(api\/oauth\/usage\): 사용량 조회만 하고/], null],
  ])('the back end\'s notes read in the interface language (%s)', async (lang, claude, notes, failure) => {
    mountIn(lang, claude);
    await flush();
    fireEvent.click(screen.getByTestId('usage-gauges'));
    const card = within(await screen.findByRole('dialog')).getByRole('region', { name: 'Claude' });
    const shown = [...card.querySelectorAll('.usage-note')].map((p) => p.textContent ?? '');
    expect(shown[0]).toMatch(notes[0]!);
    const error = card.querySelector('.usage-real-error');
    if (failure) expect(error?.textContent).toMatch(failure);
    else expect(error).toBeNull();
    // no back-end Korean in the English interface, not even in a tooltip
    if (lang === 'en') expect(card.outerHTML).not.toMatch(/[\uac00-\ud7a3]/);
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
