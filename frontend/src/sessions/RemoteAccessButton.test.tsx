import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { RemoteAccessButton, type RemoteAccessProps } from './RemoteAccessButton';
import { maskToken, newTaskId, parseReport, parseStatus } from './remoteAccess';

afterEach(cleanup);

const TOKEN = '0123456789abcdef';
const RUNNING = {
  running: true,
  token: TOKEN,
  tailscale_ip: '100.64.1.2',
  local_url: `http://localhost:7682/?t=${TOKEN}`,
  remote_url: `http://100.64.1.2:7682/?t=${TOKEN}`,
  binary_missing: false,
};
const STOPPED = { running: false, token: null, tailscale_ip: null, local_url: null, remote_url: null, binary_missing: false };

type Handler = (args?: Record<string, unknown>) => unknown;
function backend(handlers: Record<string, Handler>) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const h = handlers[cmd];
    if (!h) throw new Error(`unexpected ${cmd}`);
    return h(args);
  }) as unknown as NonNullable<RemoteAccessProps['invoke']>;
  return { invoke, calls };
}

function open(props: RemoteAccessProps, lang: 'en' | 'ko' = 'en') {
  render(
    <TextProvider store={memoryStore({ 'veskel.lang': lang })}>
      <RemoteAccessButton {...props} />
    </TextProvider>,
  );
  fireEvent.click(screen.getByRole('button', { name: lang === 'en' ? /🛰 Remote/ : /🛰 원격/ }));
}

describe('remote access status', () => {
  it('reads only well-formed fields and blots out the token', () => {
    expect(parseStatus({ running: 'yes', token: '', binary_missing: 1 })).toEqual(STOPPED);
    expect(parseStatus(null)).toEqual(STOPPED);
    expect(parseStatus(RUNNING)).toEqual(RUNNING);
    for (const [url, token, want] of [
      [`http://h:1/?t=${TOKEN}`, TOKEN, 'http://h:1/?t=••••••••'],
      ['http://h:1/?t=abc', 'abc', 'http://h:1/?t=•••'],
      ['http://h:1/', null, 'http://h:1/'],
      [`${TOKEN}/${TOKEN}`, TOKEN, '••••••••/••••••••'],
    ] as const)
      expect(maskToken(url, token)).toBe(want);
  });

  it('names tasks with a folder-safe id and reads reports defensively', () => {
    expect(newTaskId(0, () => 0)).toBe('0000000');
    expect(newTaskId(1_700_000_000_000, () => 0.999)).toMatch(/^[0-9a-z]+zzzzzz$/);
    for (let i = 0; i < 20; i += 1) expect(newTaskId()).toMatch(/^[0-9a-z]{10,}$/);
    const report = parseReport({ branch: 'plorin/remote-x', committed: true, pushed: false, pr_url: 'javascript:alert(1)', push_note: 'denied' });
    expect(report).toMatchObject({ branch: 'plorin/remote-x', committed: true, pushed: false, pr_url: '', push_note: 'denied', output_excerpt: '' });
    expect(parseReport({ pr_url: 'https://git.example/pr/1' }).pr_url).toBe('https://git.example/pr/1');
  });
});

describe('remote access button', () => {
  it('is not shown without the owner', () => {
    const { container } = render(<RemoteAccessButton entityName="Acme" />);
    expect(container.textContent).toBe('');
  });

  it('starts the program, shows the addresses with the token hidden until asked, and stops it', async () => {
    let running = false;
    const published: unknown[] = [];
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void writes.push(t) } });
    const { invoke, calls } = backend({
      remote_status: () => (running ? RUNNING : STOPPED),
      remote_start: () => {
        running = true;
        return RUNNING;
      },
      remote_stop: () => {
        running = false;
        return STOPPED;
      },
    });
    open({ entityName: 'Acme', ownerSignedIn: true, invoke, publish: (s) => published.push(s) });
    fireEvent.click(await screen.findByRole('button', { name: 'Start' }));
    await screen.findByRole('button', { name: 'Stop' });
    expect(published).toEqual([RUNNING]);
    expect(document.body.textContent).not.toContain(TOKEN);
    expect(screen.getByText('http://100.64.1.2:7682/?t=••••••••')).toBeTruthy();
    expect(screen.getByText('http://localhost:7682/?t=••••••••')).toBeTruthy();
    expect(screen.queryByText(/No Tailscale address/)).toBeNull();
    // No web base URL: no companion link.
    expect(document.body.textContent).not.toContain('/e/acme');

    // Copy hands over the whole address, token included, while it stays hidden.
    fireEvent.click(screen.getAllByRole('button', { name: 'Copy' })[0]!);
    await waitFor(() => expect(writes).toEqual([RUNNING.remote_url]));
    expect(document.body.textContent).not.toContain(TOKEN);

    fireEvent.click(screen.getByRole('button', { name: 'Show token' }));
    expect(screen.getByTestId('remote-token').textContent).toBe(TOKEN);
    expect(screen.getByText(RUNNING.local_url)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Hide token' }));
    expect(document.body.textContent).not.toContain(TOKEN);

    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await screen.findByRole('button', { name: 'Start' });
    expect(published).toEqual([RUNNING, null]);
    expect(calls.map(([c]) => c)).toContain('remote_stop');
  });

  it('shows why a start failed, and warns of a missing program and a missing Tailscale address', async () => {
    const alerts: string[] = [];
    const { invoke } = backend({
      remote_status: () => ({ ...STOPPED, binary_missing: true }),
      remote_start: () => {
        throw new Error('콕핏 바이너리를 못 찾음 — build it');
      },
    });
    open({ entityName: 'Acme', ownerSignedIn: true, invoke, alert: (t) => alerts.push(t) });
    await screen.findByText(/remote terminal program is not installed/);
    expect(screen.getByText(/No Tailscale address/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Start' }));
    await waitFor(() => expect(alerts).toEqual(['콕핏 바이너리를 못 찾음 — build it']));
    expect(screen.getByRole('button', { name: 'Start' })).toBeTruthy();
  });

  it('runs a remote task in the granted project folder and shows its report', async () => {
    let finish: (v: unknown) => void = () => {};
    const { invoke, calls } = backend({
      remote_status: () => STOPPED,
      run_remote_task: () => new Promise((resolve) => (finish = resolve)),
    });
    open({ entityName: 'Acme', ownerSignedIn: true, invoke, repoPath: '/work/acme' });
    const prompt = await screen.findByRole('textbox', { name: 'What should the agent do?' });
    const run = screen.getByRole('button', { name: 'Run task' }) as HTMLButtonElement;
    expect(run.disabled).toBe(true);
    fireEvent.change(prompt, { target: { value: 'Fix the login bug' } });
    fireEvent.click(run);
    await screen.findByRole('button', { name: /Running…/ });
    const [, args] = calls.find(([c]) => c === 'run_remote_task')!;
    expect(args).toMatchObject({ repoPath: '/work/acme', prompt: 'Fix the login bug' });
    expect(String(args?.taskId)).toMatch(/^[0-9a-z]{10,}$/);
    await act(async () =>
      finish({
        branch: 'plorin/remote-abc',
        committed: true,
        pushed: false,
        pr_url: '',
        push_note: 'no origin',
        summary: '변경 커밋됨',
        output_excerpt: '<b>done</b>',
      }),
    );
    const report = await screen.findByRole('status');
    expect(report.textContent).toContain('Changes committed');
    expect(report.textContent).toContain('plorin/remote-abc');
    expect(report.textContent).toContain('Not pushed: no origin');
    expect(report.querySelector('b')).toBeNull(); // the agent's output is text
    expect(report.textContent).toContain('<b>done</b>');
  });

  it('reports a failed task, and asks for a folder when the startup has none', async () => {
    const { invoke } = backend({
      remote_status: () => STOPPED,
      run_remote_task: () => {
        throw new Error('/work/acme is not a git work tree');
      },
    });
    open({ entityName: 'Acme', ownerSignedIn: true, invoke, repoPath: '/work/acme' });
    fireEvent.change(await screen.findByRole('textbox'), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Run task' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The task failed: /work/acme is not a git work tree');
    cleanup();

    open({ entityName: 'Acme', ownerSignedIn: true, invoke, repoPath: null });
    await screen.findByText('Grant the startup a project folder first.');
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).disabled).toBe(true);
  });

  it('speaks Korean', async () => {
    const { invoke } = backend({ remote_status: () => STOPPED });
    open({ entityName: 'Acme', ownerSignedIn: true, invoke }, 'ko');
    await screen.findByRole('dialog', { name: '🛰 원격 접속 — 어디서든 개발' });
    expect(screen.getByRole('button', { name: '시작' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '작업 실행' })).toBeTruthy();
  });
});
