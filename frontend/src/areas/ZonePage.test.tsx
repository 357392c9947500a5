import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import { resetZoneState } from '../terminal/send';
import { ZonePage, type ZonePageProps } from './ZonePage';
import { zoneWidgetsKey } from './zoneStore';

function backend(overrides: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    pane_agent_provider: () => 'claude',
    pty_spawn: () => null,
    pty_write: () => null,
    register_pane_startup: () => null,
    usage_pulse: () => ({ startups: [{ startup_id: 's', tool_errors_week: 2, blocks_week: 1 }] }),
    ...overrides,
  };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw `unknown command: ${cmd}`;
    return h(args);
  }) as NonNullable<ZonePageProps['invoke']>;
  const listen = (() => () => {}) as unknown as NonNullable<ZonePageProps['listen']>;
  return { calls, invoke, listen };
}

function mount(zone: string, extra: Partial<ZonePageProps> = {}, b = backend()) {
  render(
    <TextProvider>
      <ZonePage startupId="s" clusterKey={zone} nodes={[]} now={Date.now()} invoke={b.invoke} listen={b.listen} status={createSessionStatusStore(memoryStore())} grant="/w" {...extra} />
    </TextProvider>,
  );
  return b;
}

beforeEach(() => {
  localStorage.clear();
  resetZoneState();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('area page', () => {
  it('opens the screen it is handed and reports it consumed once', async () => {
    const consumed = vi.fn();
    mount('earn', { initialOpenScreen: { type: 'trading', scopeId: 's.earn.s-1' }, onInitialOpenScreenConsumed: consumed });
    expect(await screen.findByRole('region', { name: 'Trading Journal' }, { timeout: 5000 })).toBeTruthy();
    expect(consumed).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: '←' }));
    expect(await screen.findByRole('region', { name: '💰 Earn' })).toBeTruthy();
    expect(consumed).toHaveBeenCalledTimes(1);
  });

  it('shows an instance of an unregistered type as unknown, and Lab with custom cards only', () => {
    localStorage.setItem(zoneWidgetsKey('s', 'lab'), JSON.stringify([{ id: 'w-1', type: 'run-ops' }]));
    mount('lab');
    expect(screen.getByText('Unknown widget: run-ops')).toBeTruthy();
    expect(document.querySelectorAll('.zp-strip .zp-card:not(.zp-add)')).toHaveLength(0);
  });

  it('reads friction once from the pulse and shows it per week', async () => {
    const b = mount('run');
    await waitFor(() => expect(screen.getByRole('group', { name: 'Friction this week' }).textContent).toContain('3/wk'));
    expect(b.calls.filter((c) => c.cmd === 'usage_pulse')).toHaveLength(1);
  });

  it('shows what the cloud sync applied without a reload: the placed widgets and their data', async () => {
    const todo = (id: string, text: string) => ({ id, text, done: false });
    localStorage.setItem(zoneWidgetsKey('s', 'earn'), JSON.stringify([{ id: 'w-1', type: 'checklist' }]));
    localStorage.setItem('veskel.widget.checklist.s.earn.w-1.v1', JSON.stringify([todo('c-1', 'Call the bank')]));
    mount('earn');
    expect(screen.getByText('Call the bank')).toBeTruthy();
    // as the sync writes a newer remote copy into storage, then signals it
    localStorage.setItem('veskel.widget.checklist.s.earn.w-1.v1', JSON.stringify([todo('c-1', 'Call the bank'), todo('c-2', 'Send the invoice')]));
    localStorage.setItem(zoneWidgetsKey('s', 'earn'), JSON.stringify([{ id: 'w-1', type: 'checklist' }, { id: 'w-2', type: 'money' }]));
    localStorage.setItem('veskel.checklist.s.v1', JSON.stringify({ 'earn-payment': { c: true, t: 5 } }));
    window.dispatchEvent(new CustomEvent('veskel:remote-data'));
    expect(await screen.findByText('Send the invoice')).toBeTruthy();
    expect(document.querySelectorAll('[data-widget-type="money"]')).toHaveLength(1);
    expect(screen.getByRole('checkbox', { name: 'Connect a payment method (Stripe, etc.)' }).getAttribute('aria-checked')).toBe('true');
  });

  it('renders nothing for an unknown area', () => {
    mount('nowhere');
    expect(document.querySelector('.zone-page')).toBeNull();
  });

  it('without a granted folder the chat refuses and offers the grant; no pane is spawned', async () => {
    const b = mount('earn', { grant: null });
    const seen: unknown[] = [];
    const on = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('veskel:request-grant', on);
    try {
      fireEvent.click(await screen.findByRole('button', { name: '📁 Grant a folder' }, { timeout: 5000 }));
    } finally {
      window.removeEventListener('veskel:request-grant', on);
    }
    expect(seen).toEqual([{ startupId: 's' }]);
    expect(screen.getByTestId('zone-chat-detail').textContent).toBe('Dedicated agent · no granted folder');
    expect(b.calls.filter((c) => c.cmd === 'pty_spawn')).toEqual([]);
  });
});
