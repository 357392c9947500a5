import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Startup } from '../state/store';
import { ageColour, ageText, isIdleShell, memText, paneKind } from './format';
import { PulseBar, type SystemPulse } from './PulseBar';
import { entitySlug, RemoteAccessButton } from './RemoteAccessButton';
import { groupSessions, SessionsDialog, type LiveSession } from './SessionsDialog';
import { rgb } from '../testing/cssColour';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const NOW = 1_000_000;

describe('texts', () => {
  it.each([
    [1536, false, '1.5GB'],
    [320.4, false, '320MB'],
    [1536, true, '1.5 GB'],
    [1023.6, true, '1024 MB'],
  ])('memory %s (spaced %s) -> %s', (mb, spaced, want) => expect(memText(mb, spaced)).toBe(want));

  it.each([
    [NOW - 90, '1m ago', '#34d399'],
    [NOW - 130, '2m ago', '#f59e0b'],
    [NOW - 1900, '31m ago', '#64748b'],
    [NOW + 5, '0s ago', '#34d399'],
    [NOW - 90000, '1d ago', '#64748b'],
    [null, '—', '#64748b'],
  ])('age of %s -> %s', (t, text, colour) => {
    expect(ageText(t, NOW)).toBe(text);
    expect(ageColour(t, NOW)).toBe(colour);
  });

  it('idle shells and pane kinds', () => {
    expect(['-zsh', 'login', ' BASH ', ''].every(isIdleShell)).toBe(true);
    expect(isIdleShell('claude')).toBe(false);
    expect([paneKind('2.1.3'), paneKind('-zsh'), paneKind('fish'), paneKind('node')]).toEqual(['Claude', 'Shell', 'Shell', 'node']);
    expect(entitySlug('  Acme Labs, Inc. ')).toBe('acme-labs-inc');
  });
});

const row = (over: Partial<LiveSession>): LiveSession => ({
  pane_id: 'pane-x',
  pid: 1,
  name: 'n',
  command: 'claude',
  cpu: 0,
  mem_mb: 10,
  startup_id: null,
  last_activity: NOW,
  ...over,
});
const startups: Startup[] = [{ id: 's1', name: 'Acme', emoji: '🚀', createdAt: 0 }];

describe('session list', () => {
  it('groups by startup, largest first, newest activity first', () => {
    const groups = groupSessions(
      [
        row({ pane_id: 'a', startup_id: null }),
        row({ pane_id: 'b', startup_id: 's1', last_activity: NOW - 10 }),
        row({ pane_id: 'c', startup_id: 's1', last_activity: NOW }),
        row({ pane_id: 'd', startup_id: 'gone' }),
      ],
      startups,
    );
    expect(groups.map((g) => g.title)).toEqual(['🚀 Acme · 2', '— No service · 1', 'gone · 1']);
    expect(groups[0]!.rows.map((r) => r.pane_id)).toEqual(['c', 'b']);
  });

  it('polls, closes idle shells and re-polls, and shows errors in red', async () => {
    let rows = [row({ pane_id: 'p1', command: '-zsh', mem_mb: 500 }), row({ pane_id: 'p2', command: 'claude', startup_id: 's1' })];
    const calls: string[] = [];
    const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push(cmd);
      if (cmd === 'list_pane_sessions') return rows;
      if (cmd === 'close_pane_session') {
        rows = rows.filter((r) => r.pane_id !== args!.paneId);
        return null;
      }
      throw new Error('unexpected');
    }) as never;
    const onClose = vi.fn();
    render(<SessionsDialog onClose={onClose} invoke={invoke} startups={startups} now={() => NOW} />);
    expect(screen.getByText('Reading sessions…')).toBeTruthy();
    await screen.findByText('1 agents · 1 idle · 2 services · 510MB');
    expect(rgb(screen.getByText('500MB').style.color)).toBe('rgb(248, 113, 113)');
    fireEvent.click(screen.getByText('Close 1 idle shell'));
    await screen.findByText('1 agents · 0 idle · 1 services · 10MB');
    expect(calls.filter((c) => c === 'close_pane_session')).toHaveLength(1);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
  });

  it('a failed close shows its error after the poll that follows, and the button is busy meanwhile', async () => {
    let refuse: (e: Error) => void = () => {};
    let polls = 0;
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'list_pane_sessions') {
        polls += 1;
        return [row({ pane_id: 'p1' })];
      }
      return new Promise((_, reject) => (refuse = reject));
    }) as never;
    render(<SessionsDialog onClose={() => {}} invoke={invoke} startups={[]} now={() => NOW} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Close' }));
    const busy = await screen.findByRole('button', { name: '…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    refuse(new Error('no such session'));
    await screen.findByRole('button', { name: 'Close' });
    await waitFor(() => expect(polls).toBe(2));
    expect(rgb(screen.getByText('no such session').style.color)).toBe('rgb(248, 113, 113)');
  });

  it('keeps the last rows and shows the error when a poll fails', async () => {
    let fail = false;
    const invoke = vi.fn(async () => {
      if (fail) throw new Error('not implemented yet: list_pane_sessions');
      return [];
    }) as never;
    render(<SessionsDialog onClose={() => {}} invoke={invoke} startups={[]} />);
    await screen.findByText('No live sessions.');
    fail = true;
    fireEvent.click(screen.getByTitle('Refresh'));
    await screen.findByText('not implemented yet: list_pane_sessions');
    expect(screen.getByText('No live sessions.')).toBeTruthy();
  });
});

const pulse = (over: Partial<SystemPulse> = {}): SystemPulse => ({
  pressure: 'warn',
  swapUsedMb: 900,
  swapTotalMb: 1000,
  load1: 2.345,
  paneTotalMb: 1600,
  panes: [
    { paneId: 'pane-aaaa', command: '2.1.0', memMb: 1200, idle: false },
    { paneId: 'pane-bbbb', command: 'login', memMb: 400, idle: false },
    { paneId: 'pane-cccc', command: '-zsh', memMb: 20, idle: true },
  ],
  ...over,
});

describe('pulse bar', () => {
  it('shows nothing before the first answer, then the strip; opens into rows with kill', async () => {
    const calls: [string, unknown][] = [];
    let answer: SystemPulse | null = null;
    const invoke = vi.fn(async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      if (cmd === 'system_pulse') {
        if (!answer) throw new Error('not yet');
        return answer;
      }
      return null;
    }) as never;
    const first = render(<PulseBar invoke={invoke} />);
    await waitFor(() => expect(calls.length).toBe(1));
    expect(first.container.textContent).toBe('');
    first.unmount();
    answer = pulse();
    const { container } = render(<PulseBar invoke={invoke} />);
    const strip = await screen.findByTitle('System Pulse — machine health & per-session memory');
    expect(strip.textContent).toContain('Under pressure');
    expect(strip.textContent).toContain('2 sessions · 1.6 GB');
    expect(strip.textContent).toContain('swap 900 MB ⚠');
    expect(strip.textContent).toContain('load 2.3');
    fireEvent.click(strip);
    expect(screen.getByText('Claude')).toBeTruthy();
    expect(screen.getByText('login')).toBeTruthy(); // not idle in the pulse bar
    const meters = [...container.querySelectorAll('.pulse-meter span')].map((s) => (s as HTMLElement).style.width);
    expect(meters).toEqual(['100%', '50%', '2.5%']);
    fireEvent.click(screen.getAllByTitle('Kill this session to free memory')[0]!);
    await waitFor(() => expect(calls.some(([c, a]) => c === 'pty_kill' && (a as { id: string }).id === 'pane-aaaa')).toBe(true));
  });

  it('never warns about swap when there is none', async () => {
    const invoke = vi.fn(async () => pulse({ swapTotalMb: 0, swapUsedMb: 0, pressure: 'normal' })) as never;
    render(<PulseBar invoke={invoke} />);
    const strip = await screen.findByTitle('System Pulse — machine health & per-session memory');
    expect(strip.textContent).toContain('Healthy');
    expect(strip.textContent).not.toContain('⚠');
  });
});

describe('remote access button', () => {
  it('is hidden without an owner account', () => {
    const { container } = render(<RemoteAccessButton entityName="Acme" />);
    expect(container.textContent).toBe('');
  });

  it('for an owner: polls the status, starts and publishes, links the entity page', async () => {
    let running = false;
    const published: unknown[] = [];
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === 'remote_status') return { running, remote_url: 'http://100.1.2.3:7777', local_url: 'http://127.0.0.1:7777', tailscale_ip: '' };
      if (cmd === 'remote_start') {
        running = true;
        return { running: true };
      }
      return null;
    }) as never;
    render(<RemoteAccessButton entityName="Acme Labs" ownerSignedIn webBaseUrl="https://app.example" invoke={invoke} publish={(s) => published.push(s)} />);
    fireEvent.click(screen.getByText('🛰 Remote'));
    await screen.findByText('http://100.1.2.3:7777');
    expect(screen.getByText('https://app.example/e/acme-labs')).toBeTruthy();
    expect(screen.getByText(/No Tailscale address/)).toBeTruthy();
    fireEvent.click(screen.getByText('Start'));
    await screen.findByText('Stop');
    expect(published).toMatchObject([{ running: true }]);
  });
});
