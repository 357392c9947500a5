import { describe, expect, it, vi } from 'vitest';
import { checkForUpdate, keptMessage, updateMessage, type UpdateHandle } from './updater';

const handle: UpdateHandle = {
  rid: 7,
  currentVersion: '0.2.63',
  version: '0.3.0',
  date: '2026-01-01T00:00:00Z',
  body: 'Faster panes',
  rawJson: {},
};

// A back end answering each command from a table; records the calls in order.
function backEnd(answers: Record<string, unknown>) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    if (a instanceof Error) throw a.message;
    return a;
  });
  const warn = vi.fn();
  return { calls, warn, deps: { invoke: invoke as never, warn } };
}

describe('updateMessage', () => {
  it('appends the notes after a blank line only when there are notes', () => {
    expect(updateMessage('1.2.3', 'Notes')).toBe(
      'A new version 1.2.3 is available. Update now?\n\nNotes',
    );
    expect(updateMessage('1.2.3', '')).toBe('A new version 1.2.3 is available. Update now?');
    expect(updateMessage('1.2.3', null)).toBe('A new version 1.2.3 is available. Update now?');
  });
});

describe('checkForUpdate', () => {
  it('asks, installs and restarts when the user chooses Update', async () => {
    const b = backEnd({
      'plugin:updater|check': handle,
      'plugin:dialog|message': 'Update',
      'plugin:updater|download_and_install': null,
      'plugin:process|restart': null,
    });
    await checkForUpdate(b.deps);
    expect(b.calls.map((c) => c.cmd)).toEqual([
      'plugin:updater|check',
      'plugin:dialog|message',
      'plugin:updater|download_and_install',
      'plugin:process|restart',
    ]);
    expect(b.calls[1]?.args).toEqual({
      message: 'A new version 0.3.0 is available. Update now?\n\nFaster panes',
      title: 'Plorin update',
      kind: 'info',
      buttons: { OkCancelCustom: ['Update', 'Later'] },
    });
    expect(b.calls[2]?.args?.rid).toBe(7);
    expect(b.warn).not.toHaveBeenCalled();
  });

  it.each([
    ['no newer version', { 'plugin:updater|check': null }, 1],
    ['Later', { 'plugin:updater|check': handle, 'plugin:dialog|message': 'Later' }, 2],
    ['a dismissed dialog', { 'plugin:updater|check': handle, 'plugin:dialog|message': 'Cancel' }, 2],
  ])('stops quietly on %s', async (_name, answers, calls) => {
    const b = backEnd(answers);
    await checkForUpdate(b.deps);
    expect(b.calls).toHaveLength(calls);
    expect(b.warn).not.toHaveBeenCalled();
  });

  it.each([
    ['a failed check', { 'plugin:updater|check': new Error('the update server answered HTTP 500') }],
    [
      'a refused package',
      {
        'plugin:updater|check': handle,
        'plugin:dialog|message': 'Update',
        'plugin:updater|download_and_install': new Error('update 0.3.0 refused: bad signature'),
      },
    ],
  ])('warns once on %s and never restarts', async (_name, answers) => {
    const b = backEnd(answers);
    await checkForUpdate(b.deps);
    expect(b.warn).toHaveBeenCalledTimes(1);
    expect(b.warn.mock.calls[0]?.[0]).toBe('[updater] check failed:');
    expect(b.calls.map((c) => c.cmd)).not.toContain('plugin:process|restart');
  });

  it('shows the command and does not restart when the package is kept, not installed', async () => {
    const command = "sudo apt install '/home/my name/.local/share/VeskelAI/updates/plorin_0.3.0_amd64.deb'";
    const b = backEnd({
      'plugin:updater|check': handle,
      'plugin:dialog|message': 'Update',
      'plugin:updater|download_and_install': {
        installed: false,
        package: '/home/my name/.local/share/VeskelAI/updates/plorin_0.3.0_amd64.deb',
        command,
        reason: 'pkexec exited with status 126',
      },
    });
    await checkForUpdate(b.deps);
    expect(b.calls.map((c) => c.cmd)).toEqual([
      'plugin:updater|check',
      'plugin:dialog|message',
      'plugin:updater|download_and_install',
      'plugin:dialog|message',
    ]);
    expect(b.calls[3]?.args).toEqual({
      message: keptMessage('0.3.0', command),
      title: 'Plorin update',
      kind: 'info',
    });
    expect(keptMessage('0.3.0', command)).toBe(
      'Plorin 0.3.0 is downloaded and its signature is verified. To install it, run in a terminal:\n\n' +
        command,
    );
    expect(b.warn).not.toHaveBeenCalled();
  });
});
