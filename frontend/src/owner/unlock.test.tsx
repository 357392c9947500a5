import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { EngineUnlockDialog } from '../shell/EngineUnlockDialog';
import { ENGINE_KEY, sha256Hex } from '../state/engine';
import { newPasswordProblem, type InvokeFn } from './unlock';

// A back end with the owner digest commands' rules: the first set needs nothing, a later one
// the current digest; it records every argument it was sent.
function fakeBackEnd(stored = '') {
  const sent: Record<string, unknown>[] = [];
  const state = { stored };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    sent.push({ cmd, ...args });
    if (cmd === 'owner_digest_get') return { digest: state.stored };
    if (cmd === 'owner_digest_set') {
      if (state.stored !== '' && args.currentDigest !== state.stored) throw 'Wrong password';
      state.stored = String(args.digest);
      return null;
    }
    throw `unknown command ${cmd}`;
  }) as InvokeFn;
  return { invoke, sent, state };
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });
const press = (name: string) => fireEvent.click(screen.getByRole('button', { name }));

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('owner unlock', () => {
  it('a build digest decides alone: the password as typed, a wrong one cleared and marked', async () => {
    const digest = await sha256Hex('open sesame');
    const back = fakeBackEnd(await sha256Hex('machine password'));
    let closed = false;
    render(<EngineUnlockDialog digest={digest} invoke={back.invoke} onClose={() => (closed = true)} />);
    await screen.findByLabelText('Password');
    type('Password', 'open sesame ');
    press('OK');
    expect(await screen.findByText('Wrong password')).toBeTruthy();
    const field = screen.getByLabelText('Password') as HTMLInputElement;
    expect([field.value, field.getAttribute('aria-invalid')]).toEqual(['', 'true']);
    type('Password', 'machine password');
    expect(screen.queryByText('Wrong password')).toBeNull();
    press('OK');
    expect(await screen.findByText('Wrong password')).toBeTruthy();
    type('Password', 'open sesame');
    press('OK');
    await waitFor(() => expect(closed).toBe(true));
    expect(localStorage.getItem(ENGINE_KEY)).toBe('1');
    expect(back.sent).toEqual([]);
    // no way to change a build's password from here
    expect(screen.queryByRole('button', { name: 'Change password…' })).toBeNull();
  });

  it('without any digest, the owner sets one; only its digest reaches the back end', async () => {
    const back = fakeBackEnd();
    let closed = false;
    render(<EngineUnlockDialog digest="" invoke={back.invoke} onClose={() => (closed = true)} />);
    await screen.findByLabelText('New password');
    for (const [pw, again, shown] of [
      ['', '', 'Type a password'],
      ['s3cret pass', 's3cret pas', 'The two passwords differ'],
    ] as const) {
      type('New password', pw);
      type('Repeat the password', again);
      press('Set password and unlock');
      expect(await screen.findByText(shown)).toBeTruthy();
    }
    expect(back.state.stored).toBe('');
    type('New password', 's3cret pass');
    type('Repeat the password', 's3cret pass');
    press('Set password and unlock');
    await waitFor(() => expect(closed).toBe(true));
    expect(back.state.stored).toBe(await sha256Hex('s3cret pass'));
    expect(JSON.stringify(back.sent)).not.toContain('s3cret');
    expect(localStorage.getItem(ENGINE_KEY)).toBe('1');
  });

  it("the machine's password unlocks, and changing it needs the current one", async () => {
    const back = fakeBackEnd(await sha256Hex('first'));
    render(<EngineUnlockDialog digest="" invoke={back.invoke} onClose={() => {}} />);
    await screen.findByLabelText('Password');
    press('Change password…');
    type('Current password', 'frist');
    type('New password', 'second');
    type('Repeat the password', 'second');
    press('Change password');
    expect(await screen.findByText('Wrong password')).toBeTruthy();
    expect(back.state.stored).toBe(await sha256Hex('first'));
    type('Current password', 'first');
    press('Change password');
    const second = await sha256Hex('second');
    await waitFor(() => expect(back.state.stored).toBe(second));
  });

  it('a back end that cannot read the digest is said, and nothing unlocks', async () => {
    const invoke = (async () => {
      throw 'owner password file could not be read';
    }) as InvokeFn;
    render(<EngineUnlockDialog digest="" invoke={invoke} onClose={() => {}} />);
    expect(await screen.findByText(/owner password file could not be read/)).toBeTruthy();
    type('Password', '');
    press('OK');
    expect(await screen.findByText('Wrong password')).toBeTruthy();
    expect(localStorage.getItem(ENGINE_KEY)).toBeNull();
  });

  it('a new password is taken as typed', () => {
    expect([newPasswordProblem(' a', ' a'), newPasswordProblem('a ', 'a'), newPasswordProblem('', '')]).toEqual([null, 'mismatch', 'empty']);
  });
});
