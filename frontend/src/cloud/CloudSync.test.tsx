import { act, cleanup, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { RemoteAccessButton } from '../sessions/RemoteAccessButton';
import { memoryStore } from '../state/storage';
import { KEYS } from '../state/store';
import { fakeCloud, type FakeCloudOptions } from '../testing/fakeCloud';
import { cloudCall, cloudState, isOwner, publishEndpoints, resetCloudForTests, signIn, startCloud, useOwnerGate } from './account';
import CloudSync from './CloudSync';
import RemoteWorker from './RemoteWorker';
import { SERVICE_MAP_KEY } from './sync';

const OWNER = { id: 'user-1', email: 'Owner@X.io' };

beforeEach(() => {
  localStorage.clear();
  resetCloudForTests();
  localStorage.setItem(KEYS.startups, JSON.stringify([{ id: 's1', name: 'Shop', emoji: '🚀', createdAt: 1 }]));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetCloudForTests();
});

function server(o: FakeCloudOptions = {}) {
  return fakeCloud({ ownerEmails: ['owner@x.io'], handlers: { graph_cloud_sync_preview: () => [] }, ...o });
}

function show(invoke: ReturnType<typeof fakeCloud>['invoke'], lang: 'en' | 'ko' = 'en') {
  return render(
    <TextProvider store={memoryStore({ 'veskel.lang': lang })}>
      <CloudSync invoke={invoke} />
      <RemoteWorker invoke={invoke} />
    </TextProvider>,
  );
}

const cloudCmds = (c: ReturnType<typeof fakeCloud>) => c.calls.map((x) => x.cmd).filter((cmd) => cmd.startsWith('cloud_'));

describe('the cloud account', () => {
  it('with the switch off asks for the settings only, refuses every call unsent and leaves the owner buttons to the owner tools', async () => {
    const c = server({ enabled: false, user: OWNER });
    expect((await startCloud(c.invoke)).enabled).toBe(false);
    await expect(cloudCall('cloud_select', { table: 'records', eq: {} })).rejects.toBe('cloud: not configured');
    await expect(signIn('owner@x.io', 'pw')).rejects.toBe('cloud: not configured');
    await publishEndpoints({ remote_url: 'http://r', local_url: 'http://l' });
    await publishEndpoints(null);
    expect(cloudCmds(c)).toEqual(['cloud_config']);
    expect(isOwner()).toBe(false);
    expect(renderHook(() => useOwnerGate(true)).result.current).toBe(true);
    expect(renderHook(() => useOwnerGate(false)).result.current).toBe(false);
  });

  it('asks once, even when the shell mounts again, and treats a failed answer as switched off', async () => {
    const c = server({ user: OWNER });
    await Promise.all([startCloud(c.invoke), startCloud(c.invoke)]);
    expect(cloudCmds(c)).toEqual(['cloud_config', 'cloud_session']);
    const broken = fakeCloud({ handlers: { cloud_config: () => { throw 'not implemented yet: cloud_config'; } } });
    expect((await startCloud(broken.invoke)).enabled).toBe(false);
    expect(cloudCmds(broken)).toEqual(['cloud_config']);
  });

  it.each([
    ['an owner e-mail in another letter case', OWNER, true],
    ['an e-mail not in the list', { id: 'u2', email: 'guest@x.io' }, false],
    ['no stored session', null, false],
  ] as const)('with the switch on follows the account: %s', async (_what, user, owner) => {
    await startCloud(server({ user }).invoke);
    expect(isOwner()).toBe(owner);
    // the owner tools no longer stand in for the owner
    expect(renderHook(() => useOwnerGate(true)).result.current).toBe(owner);
  });

  it('a session that cannot be refreshed at start leaves the page signed out, marked expired', async () => {
    const c = server({ user: OWNER });
    c.fail('cloud_session', 'cloud: session expired');
    await startCloud(c.invoke);
    expect(cloudState.get()).toMatchObject({ user: null, expired: true });
  });
});

describe('CloudSync', () => {
  it('signs in from the panel, syncs, and signs out, which stops the loop and the worker', async () => {
    const c = server();
    await startCloud(c.invoke);
    show(c.invoke);
    const button = screen.getByRole('button', { name: '☁ Connect cloud' });
    fireEvent.click(button);
    const panel = screen.getByRole('dialog', { name: 'Cloud sync' });
    expect(within(panel).getByText('Sign in with the same account as the web → your status syncs to the web.')).toBeTruthy();
    fireEvent.change(within(panel).getByLabelText('Email'), { target: { value: ' owner@x.io ' } });
    const password = within(panel).getByLabelText('Password');
    // a wrong password: the refusal shows under the button and the panel stays
    fireEvent.change(password, { target: { value: 'nope' } });
    fireEvent.keyDown(password, { key: 'Enter' });
    expect(await within(panel).findByText('cloud: Invalid login credentials')).toBeTruthy();
    // Enter while an input method composes a character does not submit
    fireEvent.change(password, { target: { value: 'pw' } });
    fireEvent.keyDown(password, { key: 'Enter', isComposing: true });
    expect(c.calls.filter((x) => x.cmd === 'cloud_sign_in')).toHaveLength(1);
    fireEvent.click(within(panel).getByRole('button', { name: 'Sign in' }));
    const on = await screen.findByRole('button', { name: '☁ owner@x.io · On' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(c.calls.filter((x) => x.cmd === 'cloud_sign_in').map((x) => x.args)).toEqual([
      { email: 'owner@x.io', password: 'nope' },
      { email: 'owner@x.io', password: 'pw' },
    ]);
    // the loop ran at once, and the owner's worker looked for tasks
    await waitFor(() => expect(on.title).toMatch(/^Synced /));
    expect(c.steps()).toContain('cloud_update:services');
    expect(c.steps()).toContain('cloud_select:remote_tasks');
    expect(JSON.parse(localStorage.getItem(SERVICE_MAP_KEY)!)).toEqual({ s1: 'svc-1' });

    fireEvent.click(on);
    const signedIn = screen.getByRole('dialog', { name: 'Cloud sync' });
    expect(within(signedIn).getByRole('status').textContent).toMatch(/^Synced /);
    // the password is not kept for the next sign-in
    fireEvent.click(within(signedIn).getByRole('button', { name: 'Disconnect (sign out)' }));
    expect(await screen.findByRole('button', { name: '☁ Connect cloud' })).toBeTruthy();
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('');
    expect(c.user()).toBeNull();
    vi.useFakeTimers();
    c.clearCalls();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20000);
    });
    expect(c.calls).toEqual([]);
  });

  it('shows an error of a run as "Error: …", and the next tick succeeds', async () => {
    vi.useFakeTimers();
    const c = server({ user: OWNER });
    c.fail('cloud_upsert:checklist_checks', 'cloud: 500 checks table down');
    localStorage.setItem('veskel.checklist.s1.v1', JSON.stringify({ 'run-alert': { c: true, t: 5 } }));
    await act(async () => {
      await startCloud(c.invoke);
    });
    show(c.invoke);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const on = screen.getByRole('button', { name: '☁ Owner@X.io · On' });
    expect(on.title).toBe('Error: cloud: 500 checks table down');
    fireEvent.click(on);
    expect(screen.getByRole('status').textContent).toBe('Error: cloud: 500 checks table down');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5000);
    });
    expect(on.title).toMatch(/^Synced /);
    expect(c.tables.checklist_checks).toHaveLength(1);
  });

  it('says "Waiting to sync…" before the first run ends, and "service mapping failed" in the error', async () => {
    const c = server({ user: OWNER, handlers: { graph_cloud_sync_preview: () => [], cloud_rpc: () => [] } });
    await startCloud(c.invoke);
    show(c.invoke, 'ko');
    const on = screen.getByRole('button', { name: '☁ Owner@X.io · 켜짐' });
    expect(on.title).toBe('동기화를 기다리는 중…');
    await waitFor(() => expect(on.title).toBe('오류: 서비스 연결 실패'));
  });

  it.each([
    ['en', 'Signed out: the session expired. Sign in again.', '☁ Connect cloud'],
    ['ko', '로그아웃됨: 세션이 만료됐어요. 다시 로그인하세요.', '☁ 클라우드 연결'],
  ] as const)('a session that expires mid-run returns the panel to signed out (%s)', async (lang, text, connect) => {
    vi.useFakeTimers();
    const c = server({ user: OWNER });
    c.fail('cloud_select:checklist_checks', 'cloud: session expired');
    await act(async () => {
      await startCloud(c.invoke);
    });
    show(c.invoke, lang);
    fireEvent.click(screen.getByRole('button', { name: /· (On|켜짐)$/ }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    const button = screen.getByRole('button', { name: connect });
    expect(button.title).toBe(text);
    expect(within(screen.getByRole('dialog')).getByRole('status').textContent).toBe(text);
    // nothing runs any more
    c.clearCalls();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(15000);
    });
    expect(c.calls).toEqual([]);
  });

  it("runs the worker for the owner only, and the sync's debounce follows a checklist change", async () => {
    vi.useFakeTimers();
    const c = server({ user: { id: 'u2', email: 'guest@x.io' } });
    await act(async () => {
      await startCloud(c.invoke);
    });
    show(c.invoke);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(c.steps()).toContain('cloud_update:services');
    expect(c.steps()).not.toContain('cloud_select:remote_tasks');
    c.clearCalls();
    await act(async () => {
      window.dispatchEvent(new CustomEvent('veskel:sync'));
      await vi.advanceTimersByTimeAsync(299);
    });
    expect(c.calls).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(c.steps()[0]).toBe('graph_cloud_sync_preview');
  });
});

describe('remote-access publication', () => {
  const RUNNING = { running: true, token: 't', tailscale_ip: '100.64.0.1', local_url: 'http://127.0.0.1:7682/?t=t', remote_url: 'http://100.64.0.1:7682/?t=t', binary_missing: false };

  it('upserts the addresses for the signed-in user after a start and deletes the row after a stop', async () => {
    let running = false;
    const c = server({
      user: OWNER,
      webAppUrl: 'https://web.example/',
      handlers: {
        remote_status: () => (running ? RUNNING : { running: false }),
        remote_start: () => ((running = true), RUNNING),
        remote_stop: () => ((running = false), null),
      },
    });
    await startCloud(c.invoke);
    render(
      <RemoteAccessButton
        entityName="Acme Labs!"
        ownerSignedIn={isOwner()}
        webBaseUrl={cloudState.get().config!.webAppUrl}
        publish={(s) => void publishEndpoints(s, () => 42)}
        invoke={c.invoke}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: /🛰 Remote/ }));
    expect(screen.getByText('https://web.example/e/acme-labs')).toBeTruthy();
    fireEvent.click(await screen.findByRole('button', { name: 'Start' }));
    await waitFor(() => expect(c.tables.cockpit_endpoints).toEqual([{ user_id: 'user-1', remote_url: RUNNING.remote_url, local_url: RUNNING.local_url, updated_at: 42 }]));
    expect(c.calls.find((x) => x.cmd === 'cloud_upsert')!.args.onConflict).toBe('user_id');
    fireEvent.click(await screen.findByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(c.tables.cockpit_endpoints).toEqual([]));
    expect(c.calls.find((x) => x.cmd === 'cloud_delete')!.args).toEqual({ table: 'cockpit_endpoints', eq: { user_id: 'user-1' } });
  });

  it('publishes nothing without a signed-in user', async () => {
    const c = server();
    await startCloud(c.invoke);
    await publishEndpoints({ remote_url: 'http://r', local_url: null });
    await publishEndpoints(null);
    expect(cloudCmds(c)).toEqual(['cloud_config', 'cloud_session']);
  });
});
