import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cloudState, resetCloudForTests } from '../cloud/account';
import { TextProvider } from '../i18n/TextProvider';
import { setEngineTools } from '../state/engine';
import { KEYS } from '../state/store';
import { fakeCloud, type FakeCloudOptions } from '../testing/fakeCloud';
import { AppShell } from './AppShell';

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetCloudForTests();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.setItem(KEYS.startups, JSON.stringify([{ id: 's1', name: 'Shop', emoji: '🚀', createdAt: 1 }]));
  localStorage.setItem(KEYS.onboarded, '1');
});

afterEach(() => {
  cleanup();
  setEngineTools(false);
  resetCloudForTests();
  vi.restoreAllMocks();
});

function start(o: FakeCloudOptions) {
  const c = fakeCloud({
    ownerEmails: ['owner@x.io'],
    ...o,
    handlers: { 'plugin:app|version': () => '0.2.63', register_pane_startup: () => null, graph_cloud_sync_preview: () => [], remote_status: () => ({ running: false }), ...o.handlers },
  });
  render(
    <TextProvider>
      <AppShell invoke={c.invoke} listen={(() => () => {}) as never} />
    </TextProvider>,
  );
  return c;
}

const cloudCmds = (c: ReturnType<typeof fakeCloud>) => c.calls.map((x) => x.cmd).filter((cmd) => cmd.startsWith('cloud_'));

describe('the shell and the cloud', () => {
  it('with the switch off mounts no cloud sync, sends no cloud call but the settings, and keeps remote access with the owner tools', async () => {
    setEngineTools(true);
    const c = start({ enabled: false, user: { id: 'u1', email: 'owner@x.io' } });
    await waitFor(() => expect(cloudCmds(c)).toEqual(['cloud_config']));
    expect(await screen.findByRole('button', { name: /🛰 Remote/ })).toBeTruthy();
    // the settings are in: the shell has decided
    await waitFor(() => expect(cloudState.get().config).toMatchObject({ enabled: false }));
    expect(screen.queryByRole('button', { name: '☁ Connect cloud' })).toBeNull();
    expect(cloudCmds(c)).toEqual(['cloud_config']);
  });

  it('with the switch on mounts the cloud button, and remote access follows the owner account, not the owner tools', async () => {
    setEngineTools(true);
    start({ user: null });
    // the cloud screens load on demand: the first load may take a moment
    expect(await screen.findByRole('button', { name: '☁ Connect cloud' }, { timeout: 15000 })).toBeTruthy();
    expect(screen.queryByRole('button', { name: /🛰 Remote/ })).toBeNull();
  });

  it('shows remote access to the signed-in owner without the owner tools', async () => {
    start({ user: { id: 'u1', email: 'owner@x.io' } });
    expect(await screen.findByRole('button', { name: '☁ owner@x.io · On' }, { timeout: 15000 })).toBeTruthy();
    expect(await screen.findByRole('button', { name: /🛰 Remote/ })).toBeTruthy();
  });
});
