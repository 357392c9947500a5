import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { HomePushSetting } from './HomePushSetting';
import { pushOutcome } from './homePush';

function mount(fail: Record<string, string> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (fail[cmd]) throw fail[cmd];
    if (cmd === 'graph_cloud_sync_preview') return [];
    if (cmd === 'home_push') return false;
    return null;
  }) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  render(
    <TextProvider>
      <HomePushSetting invoke={invoke} now={Date.now()} />
    </TextProvider>,
  );
  return calls;
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('veskel.startups.v1', JSON.stringify([{ id: 'a', name: 'A', emoji: '🚀', createdAt: 1 }]));
  pushOutcome.set(null);
});
afterEach(cleanup);

describe('HomePushSetting', () => {
  it('refuses plain http off this machine, stores a good URL and its secret, then pushes once', async () => {
    const calls = mount();
    fireEvent.click(screen.getByRole('button', { name: '📡 home push off' }));
    const url = screen.getByPlaceholderText('https://master.example.com');
    fireEvent.change(url, { target: { value: 'http://master.example.com' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText('⚠ only https (or http to a loopback address) is allowed');
    expect(localStorage.getItem('veskel.masterUrl')).toBeNull();

    fireEvent.change(url, { target: { value: 'https://master.example.com/' } });
    fireEvent.change(screen.getByLabelText('Bearer secret (optional, kept in the keychain)'), { target: { value: 'tok-123' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByRole('button', { name: '📡 home push → master.example.com' });
    expect(localStorage.getItem('veskel.masterUrl')).toBe('https://master.example.com/');
    expect(calls[0]).toEqual({ cmd: 'vault_set', args: { name: 'HOME_PUSH_SECRET', value: 'tok-123' } });
    await waitFor(() => expect(calls.map((c) => c.cmd)).toContain('home_push'));
    await screen.findByText(/⚠ last push failed: the master answered with an error status/);
  });

  it('keeps the URL unsaved when the secret cannot be stored, and turns the push off', async () => {
    localStorage.setItem('veskel.masterUrl', 'https://old.example.com');
    mount({ vault_set: 'keychain write failed: locked' });
    fireEvent.click(screen.getByRole('button', { name: '📡 home push → old.example.com' }));
    fireEvent.change(screen.getByPlaceholderText('https://master.example.com'), { target: { value: 'https://new.example.com' } });
    fireEvent.change(screen.getByLabelText('Bearer secret (optional, kept in the keychain)'), { target: { value: 's' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText('⚠ keychain write failed: locked');
    expect(localStorage.getItem('veskel.masterUrl')).toBe('https://old.example.com');
    fireEvent.click(screen.getByRole('button', { name: 'Turn off' }));
    await screen.findByRole('button', { name: '📡 home push off' });
    expect(localStorage.getItem('veskel.masterUrl')).toBeNull();
  });
});
