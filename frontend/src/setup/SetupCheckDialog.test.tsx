import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { SetupCheckDialog } from './SetupCheckDialog';
import { installPaneId, installVerdict, paneClosed } from './setupCheck';

// A terminal without a canvas: what it was given to show, and a way to type into it.
const terminals = vi.hoisted(() => [] as { written: string[]; type: (s: string) => void; disposed: boolean }[]);
vi.mock('@xterm/xterm', () => ({
  Terminal: class {
    written: string[] = [];
    disposed = false;
    private onInput: (s: string) => void = () => {};
    constructor() {
      terminals.push(this as never);
    }
    open() {}
    focus() {}
    write(s: string) {
      this.written.push(s);
    }
    onData(h: (s: string) => void) {
      this.onInput = h;
      return { dispose: () => {} };
    }
    type(s: string) {
      this.onInput(s);
    }
    dispose() {
      this.disposed = true;
    }
  },
}));

afterEach(cleanup);

const ROWS = [
  { key: 'tmux', label: 'Terminal engine (tmux)', ok: false, severity: 'required', detail: 'not found on PATH', fix_hint: 'Install tmux.', install_cmd: 'sudo apt-get install -y tmux', help_url: 'https://packages.debian.org/stable/tmux' },
  { key: 'node', label: 'Memory tools runtime (node)', ok: true, severity: 'recommended', detail: 'found at /usr/bin/node', fix_hint: 'x', install_cmd: 'sudo apt-get install -y nodejs', help_url: '' },
  { key: 'codex', label: 'Codex (optional agent)', ok: false, severity: 'optional', detail: 'not found', fix_hint: 'Optional.', install_cmd: '', help_url: '' },
];

// A back end in memory: the call log, the listeners and a way to emit events.
// The AI-brain status calls go to their own list, answered by `brain` (by default: no service,
// no embedding engine).
function backEnd(
  onInstall: (emit: (name: string, p: unknown) => void) => unknown,
  onPane?: (emit: (name: string, p: unknown) => void) => unknown,
  brain: (args?: Record<string, unknown>) => unknown = () => ({ online: false, model_loaded: false }),
) {
  const log: string[] = [];
  const brainCalls: Array<Record<string, unknown> | undefined> = [];
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const emit = (name: string, p: unknown) => handlers.get(name)?.forEach((h) => h(p));
  const listen = (<T,>(name: string, h: (p: T) => void) => {
    log.push(`listen ${name}`);
    const set = handlers.get(name) ?? new Set();
    set.add(h as (p: unknown) => void);
    handlers.set(name, set);
    return () => {
      log.push(`unlisten ${name}`);
      set.delete(h as (p: unknown) => void);
    };
  }) as never;
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  let rows: typeof ROWS = ROWS;
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd === 'ai_brain_status') {
      brainCalls.push(args);
      return brain(args);
    }
    log.push(args?.key ? `${cmd} ${String(args.key)}` : cmd);
    sent.push({ cmd, args: args ?? {} });
    if (cmd === 'preflight_check') return rows;
    if (cmd === 'install_in_pane' && onPane) {
      const r = onPane(emit);
      if (r instanceof Error) throw r.message;
      return null;
    }
    if (cmd === 'run_install') {
      const r = onInstall(emit);
      if (r instanceof Error) throw r.message;
      return null;
    }
    return null;
  }) as never;
  return { log, brainCalls, emit, listen, invoke, sent, setRows: (r: typeof ROWS) => (rows = r) };
}

describe('SetupCheckDialog', () => {
  it('shows the rows with their marks, the count and the summary; the copy line is always there', async () => {
    const be = backEnd(() => null);
    render(<SetupCheckDialog onClose={() => {}} invoke={be.invoke} listen={be.listen} />);
    const dialog = screen.getByRole('dialog', { name: 'Setup readiness' });
    expect(within(dialog).getByText('Probing your machine…')).toBeTruthy();
    const tmux = await within(dialog).findByRole('region', { name: 'Terminal engine (tmux)' });
    expect(screen.getByTestId('setup-count').textContent).toBe('1/3 ready');
    expect(screen.getByTestId('setup-summary').textContent).toBe('1 required item missing — install it below and re-check.');
    expect(tmux.querySelector('.setup-mark')!.textContent).toBe('✗');
    expect(within(tmux).getByText('sudo apt-get install -y tmux')).toBeTruthy();
    expect(within(tmux).getByRole('button', { name: 'copy' })).toBeTruthy();
    expect(within(tmux).getByRole('link', { name: 'docs ↗' })).toBeTruthy();
    const codex = within(dialog).getByRole('region', { name: 'Codex (optional agent)' });
    expect(codex.querySelector('.setup-mark')!.textContent).toBe('·');
    expect(within(codex).queryByRole('button')).toBeNull();
    // a ready row shows neither its hint nor an action line
    const node = within(dialog).getByRole('region', { name: 'Memory tools runtime (node)' });
    expect(within(node).queryByRole('button')).toBeNull();
  });

  it('subscribes before invoking, streams the run into the row and re-checks on "install:done"', async () => {
    let emit: (n: string, p: unknown) => void = () => {};
    const be = backEnd((e) => {
      emit = e;
      return null;
    });
    render(<SetupCheckDialog onClose={() => {}} invoke={be.invoke} listen={be.listen} />);
    const tmux = await screen.findByRole('region', { name: 'Terminal engine (tmux)' });
    await act(async () => fireEvent.click(within(tmux).getByRole('button', { name: '⤓ Dry run + command' })));
    expect(be.log.slice(1)).toEqual(['listen install:log', 'listen install:done', 'run_install tmux']);
    expect(within(tmux).getByRole('button', { name: 'Checking…' }).hasAttribute('disabled')).toBe(true);
    expect(screen.getByTestId('setup-log').textContent).toBe('starting…');
    act(() => {
      emit('install:log', { key: 'tmux', line: '$ sudo apt-get install -y tmux' });
      emit('install:log', { key: 'node', line: 'not ours' });
      emit('install:log', { key: 'tmux', line: 'Inst tmux (3.3a-3 Debian:12)' });
    });
    expect(screen.getByTestId('setup-log').textContent).toBe('$ sudo apt-get install -y tmux\nInst tmux (3.3a-3 Debian:12)');
    await act(async () => emit('install:done', { key: 'tmux', ok: true }));
    expect(be.log.slice(4)).toEqual(['unlisten install:log', 'unlisten install:done', 'preflight_check']);
    // the run's output, the command to type, stays readable after the re-check
    const again = await screen.findByRole('region', { name: 'Terminal engine (tmux)' });
    expect(within(again).getByTestId('setup-log').textContent).toContain('Inst tmux');
    expect(within(again).getByRole('button', { name: '⤓ Dry run + command' }).hasAttribute('disabled')).toBe(false);
  });

  it('a failed invocation writes "error: …" into the log, unsubscribes and does not re-check', async () => {
    const be = backEnd(() => new Error("no auto-installer for 'tmux' (it's bring-your-own)"));
    render(<SetupCheckDialog onClose={() => {}} invoke={be.invoke} listen={be.listen} />);
    const tmux = await screen.findByRole('region', { name: 'Terminal engine (tmux)' });
    await act(async () => fireEvent.click(within(tmux).getByRole('button', { name: '⤓ Dry run + command' })));
    expect(screen.getByTestId('setup-log').textContent).toBe("error: no auto-installer for 'tmux' (it's bring-your-own)");
    expect(be.log.filter((l) => l === 'preflight_check')).toHaveLength(1);
    expect(be.log.filter((l) => l.startsWith('unlisten'))).toHaveLength(2);
  });

  it('the AI-brain row shows the model arriving and its button starts the download', async () => {
    const BRAIN = { key: 'brain', label: 'AI brain (semantic memory)', ok: false, severity: 'recommended', detail: 'not running', fix_hint: '', install_cmd: '', help_url: '' };
    const statuses = [
      { state: 'failed', attempts: 1, error: 'embedding model load failed: cannot download', retry_in_ms: 29_500, on_disk: false },
      { state: 'fetching', attempts: 2, file: 'model.onnx', received_bytes: 52_428_800, total_bytes: 471_859_200, on_disk: false },
      { state: 'ready', attempts: 2, backfilling: true, backfilled: 64, on_disk: true },
      { state: 'ready', attempts: 2, backfilling: false, backfilled: 120, on_disk: true },
    ];
    let at = 0;
    const be = backEnd(
      () => null,
      undefined,
      (args) => {
        if (args?.fetch === true) at = 1;
        else if (at > 0 && at < statuses.length - 1) at += 1;
        return { online: false, model_loaded: false, embedding: statuses[at] };
      },
    );
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => (cmd === 'preflight_check' ? [BRAIN] : (be.invoke as (c: string, a?: Record<string, unknown>) => Promise<unknown>)(cmd, args))) as never;
    render(<SetupCheckDialog onClose={() => {}} invoke={invoke} listen={be.listen} />);
    const row = await screen.findByRole('region', { name: 'AI brain (semantic memory)' });
    const model = await within(row).findByTestId('setup-model');
    expect(model.textContent).toContain('Download failed: embedding model load failed: cannot download. Next try in 30 s');
    expect(model.textContent).toContain('Semantic recall needs the embedding model');
    await act(async () => fireEvent.click(within(row).getByRole('button', { name: '⤓ Download the model now' })));
    expect(be.brainCalls.at(-1)).toEqual({ fetch: true });
    expect(within(row).getByTestId('setup-model').textContent).toContain('Downloading the embedding model (model.onnx): 50.0 of 450.0 MB (11%)');
    expect(within(row).queryByRole('button', { name: '⤓ Download the model now' })).toBeNull();
    // asked again while it moves, until the vectors are filled in
    expect(await within(row).findByText(/computing vectors for stored memories \(64 so far\)/, {}, { timeout: 5000 })).toBeTruthy();
    expect(await within(row).findByText('Embedding model ready: memory recall is semantic.', {}, { timeout: 5000 })).toBeTruthy();
    const calls = be.brainCalls.length;
    await act(async () => new Promise((r) => setTimeout(r, 1500)));
    expect(be.brainCalls.length).toBe(calls);
  });

  it('a failing check says so; Escape closes', async () => {
    const invoke = (async () => {
      throw 'boom';
    }) as never;
    let closed = 0;
    render(<SetupCheckDialog onClose={() => closed++} invoke={invoke} listen={(() => () => {}) as never} />);
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', "Couldn't run the check: boom");
    expect(screen.getByTestId('setup-count').textContent).toBe('checking…');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toBe(1);
  });

  it.each([
    ['the re-check finds it', true, '✓ Installed: the re-check finds Terminal engine (tmux).'],
    ['the re-check still misses it', false, '✗ The command ended, but the re-check still does not find Terminal engine (tmux): nothing was installed.'],
  ] as const)('installs in a terminal: typing reaches the pane, and when %s the dialog says so', async (_name, installed, said) => {
    terminals.length = 0;
    const be = backEnd(() => null, () => null);
    render(<SetupCheckDialog onClose={() => {}} invoke={be.invoke} listen={be.listen} />);
    const tmux = await screen.findByRole('region', { name: 'Terminal engine (tmux)' });
    await act(async () => fireEvent.click(within(tmux).getByRole('button', { name: '▶ Install in a terminal' })));
    const start = be.sent.find((c) => c.cmd === 'install_in_pane')!;
    const id = String(start.args.id);
    expect(start.args).toMatchObject({ key: 'tmux', cols: 100, rows: 12 });
    // subscribed before the command started, so no output is missed
    expect(be.log.indexOf('listen pty-output')).toBeLessThan(be.log.indexOf('install_in_pane tmux'));
    expect(within(tmux).getByRole('status').textContent).toContain('type your password in the terminal');
    expect(screen.getByRole('button', { name: '↻ Re-check' }).hasAttribute('disabled')).toBe(true);
    act(() => {
      be.emit('pty-output', { id, data: '[sudo] password for me: ' });
      be.emit('pty-output', { id: 'other', data: 'not ours' });
    });
    expect(terminals[0]!.written).toEqual(['[sudo] password for me: ']);
    terminals[0]!.type('secret\r');
    expect(be.sent.filter((c) => c.cmd === 'pty_write').map((c) => c.args)).toEqual([{ id, input: 'secret\r' }]);
    be.setRows(ROWS.map((r) => (r.key === 'tmux' ? { ...r, ok: installed } : r)));
    const checks = be.log.filter((l) => l === 'preflight_check').length;
    await act(async () => be.emit('pty-output', { id, data: `\r\n[pane ${id} closed]\r\n` }));
    expect(be.log.filter((l) => l === 'preflight_check')).toHaveLength(checks + 1);
    const again = await screen.findByRole('region', { name: 'Terminal engine (tmux)' });
    expect(await within(again).findByText(said)).toBeTruthy();
    // the ended pane is gone, and the command ran once
    expect(be.sent.filter((c) => c.cmd === 'pty_kill').map((c) => c.args.id)).toEqual([id]);
    expect(be.sent.filter((c) => c.cmd === 'install_in_pane')).toHaveLength(1);
  });

  it('a terminal that cannot be opened is said, and nothing claims an install', async () => {
    const be = backEnd(() => null, () => new Error('sudo was not found: run `sudo apt-get install -y tmux` as root in a terminal'));
    render(<SetupCheckDialog onClose={() => {}} invoke={be.invoke} listen={be.listen} />);
    const tmux = await screen.findByRole('region', { name: 'Terminal engine (tmux)' });
    await act(async () => fireEvent.click(within(tmux).getByRole('button', { name: '▶ Install in a terminal' })));
    expect(await within(tmux).findByText('⚠ The terminal could not be opened: sudo was not found: run `sudo apt-get install -y tmux` as root in a terminal')).toBeTruthy();
    expect(within(tmux).queryByText(/Installed/)).toBeNull();
  });
});

describe('SetupCheckDialog agent sign-in', () => {
  const CLAUDE_HINT =
    'Claude Code is installed but not signed in, so it cannot answer: run `claude` in a pane and sign in (/login), or set ANTHROPIC_API_KEY; then ↻ Re-check.';
  const AGENTS = [
    { key: 'tmux', label: 'Terminal engine (tmux)', ok: true, severity: 'required', detail: 'found at /usr/bin/tmux', fix_hint: 'x', install_cmd: 'sudo apt-get install -y tmux', help_url: '' },
    { key: 'claude', label: 'Claude Code (your agent)', ok: false, severity: 'required', detail: 'found at /home/me/.local/bin/claude', fix_hint: CLAUDE_HINT, install_cmd: '', help_url: 'https://docs.anthropic.com/x', signed_in: false, sign_in: 'status' },
    { key: 'codex', label: 'Codex (optional agent)', ok: true, severity: 'optional', detail: 'found at /usr/bin/codex', fix_hint: 'Optional.', install_cmd: '', help_url: '', signed_in: true, sign_in: 'credentials' },
  ];
  it.each([
    [
      'en',
      "1 required item can't answer yet — sign in below and re-check.",
      '✗ Not signed in: it cannot answer yet.',
      CLAUDE_HINT,
      '✓ Signed in: its credentials file is there.',
    ],
    [
      'ko',
      '필수 항목 1개가 아직 답할 수 없어요 — 아래에서 로그인하고 다시 확인하세요.',
      '✗ 로그인 안 됨: 아직 답할 수 없어요.',
      'Claude Code는 설치돼 있지만 로그인되어 있지 않아서 답할 수 없어. pane에서 `claude`를 실행해 로그인(/login)하거나 ANTHROPIC_API_KEY를 설정한 뒤 ↻ 다시 확인해.',
      '✓ 로그인됨: 자격 증명 파일이 있어요.',
    ],
  ])('a found agent that cannot answer is not ready, says so and how to sign in (%s)', async (lang, summary, claudeLine, hint, codexLine) => {
    const be = backEnd(() => null);
    be.setRows(AGENTS as never);
    render(
      <TextProvider store={memoryStore({ 'veskel.lang': lang })}>
        <SetupCheckDialog onClose={() => {}} invoke={be.invoke} listen={be.listen} />
      </TextProvider>,
    );
    await screen.findByTestId('setup-summary');
    expect(screen.getByTestId('setup-summary').textContent).toBe(summary);
    const [tmux, claude, codex] = ['tmux', 'claude', 'codex'].map((k) => document.querySelector<HTMLElement>(`.setup-row[data-key="${k}"]`));
    expect(claude!.querySelector('.setup-mark')!.textContent).toBe('✗');
    expect(within(claude!).getByTestId('setup-signin').textContent).toBe(claudeLine);
    expect(within(claude!).getByText(hint)).toBeTruthy();
    expect(within(codex!).getByTestId('setup-signin').textContent).toBe(codexLine);
    expect(within(tmux!).queryByTestId('setup-signin')).toBeNull();
    // marks and the severity beside the label follow the back end's severity in either language
    expect(claude!.querySelector('.setup-title small')).toBeNull();
    expect(codex!.querySelector('.setup-title small')!.textContent).toBe(lang === 'en' ? ' optional' : ' 선택');
  });
});

describe('install pane helpers', () => {
  it.each([
    ['tmux', 'install-tmux-'],
    ['python3', 'install-python3-'],
    ['Node JS/../x', 'install-node-js-x-'],
    ['///', 'install-tool-'],
  ])('%s gets an id the back end takes', (key, prefix) => {
    const id = installPaneId(key, () => 0.5);
    expect(id.startsWith(prefix)).toBe(true);
    expect(id).toMatch(/^install-[a-z0-9-]+$/);
  });
  it('only the re-check says installed', () => {
    const row = (ok: boolean) => [{ key: 'tmux', label: 't', ok, severity: 'required', detail: '', fix_hint: '', install_cmd: '', help_url: '' }];
    expect([installVerdict(null, 'tmux'), installVerdict(row(false), 'tmux'), installVerdict(row(true), 'tmux'), installVerdict(row(true), 'node')]).toEqual([null, 'missing', 'installed', 'missing']);
    expect([paneClosed('x [pane install-a closed] y', 'install-a'), paneClosed('[pane install-ab closed]', 'install-a')]).toEqual([true, false]);
  });
});
