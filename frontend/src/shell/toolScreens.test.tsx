// The shell's places of the setup check, the graph overlay's pulse tab and the architecture map.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { KEYS, type Startup } from '../state/store';
import { AppShell } from './AppShell';

// The screens load on first use; under a busy test run that can take a few seconds.
const LAZY = { timeout: 8000 };

type Handler = (args: Record<string, unknown>) => unknown;

function bridge(overrides: Record<string, Handler>) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers: Record<string, Handler> = {
    'plugin:app|version': () => '0.2.63',
    register_pane_startup: () => null,
    ...overrides,
  };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    const h = handlers[cmd];
    if (!h) throw `not implemented yet: ${cmd}`;
    return h(args);
  }) as never;
  const listen = (() => () => {}) as never;
  return { invoke, listen, calls };
}

const SHOP: Startup = {
  id: 'shop',
  name: 'Shop',
  emoji: '🛒',
  createdAt: 1,
  grant: { requestedPath: '/p/shop', canonicalPath: '/canonical/p/shop', grantedAt: 1 },
};

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem(KEYS.startups, JSON.stringify([SHOP]));
  localStorage.setItem(KEYS.onboarded, '1');
  localStorage.setItem('veskel.activeStartupId.v1', 'shop');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const PREFLIGHT = [{ key: 'tmux', label: 'Terminal engine (tmux)', ok: false, severity: 'required', detail: 'not found on PATH', fix_hint: '', install_cmd: '', help_url: '' }];

describe('tool screens in the shell', () => {
  it('opens the setup check by itself once per session when a required tool is missing', async () => {
    const b = bridge({ preflight_check: () => PREFLIGHT });
    render(
      <TextProvider>
        <AppShell invoke={b.invoke} listen={b.listen} />
      </TextProvider>,
    );
    const dialog = await screen.findByRole('dialog', { name: 'Setup readiness' }, LAZY);
    await within(dialog).findByText('1 required item missing — install it below and re-check.', {}, LAZY);
    expect(sessionStorage.getItem('preflight.autoShown')).toBe('1');
    expect(within(dialog).queryByText(/not built yet/)).toBeNull();
  });

  it('the graph overlay has the pulse tab; Ctrl+Shift+A opens the map of the active startup', async () => {
    sessionStorage.setItem('preflight.autoShown', '1');
    const b = bridge({
      usage_pulse: () => ({ generated_day: '2026-06-09', block_history_since: null, startups: [] }),
      arch_model: () => JSON.stringify({ root: 'shop', files: [], coverage: 0 }),
    });
    render(
      <TextProvider>
        <AppShell invoke={b.invoke} listen={b.listen} />
      </TextProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: /🔬 Terminal/ }, LAZY));
    fireEvent.click(await screen.findByRole('button', { name: /📊 Graph/ }, LAZY));
    const graph = await screen.findByRole('dialog', { name: '📊 Connective graph' }, LAZY);
    expect(within(graph).getByRole('tab', { name: '🌐 Live graph' }).getAttribute('aria-selected')).toBe('true');
    fireEvent.click(within(graph).getByRole('tab', { name: '📈 Pulse' }));
    expect(within(graph).getByRole('tab', { name: '📈 Pulse' }).getAttribute('aria-selected')).toBe('true');
    await within(graph).findByText(/^As of 2026-06-09/, {}, LAZY);
    fireEvent.click(within(graph).getByRole('button', { name: /Close/ }));

    fireEvent.keyDown(window, { key: 'A', code: 'KeyA', ctrlKey: true, shiftKey: true });
    const map = await screen.findByRole('dialog', { name: '🧭 Shop' }, LAZY);
    await within(map).findByTestId('arch-counts', {}, LAZY);
    expect(b.calls.find(([c]) => c === 'arch_model')![1]).toEqual({ path: '/canonical/p/shop', label: 'Shop', scope: '.', meta: '' });
  });
});
