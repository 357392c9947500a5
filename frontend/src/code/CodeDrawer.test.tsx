import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { LANG_KEY } from '../i18n/dictionary';
import { memoryStore, type KeyValueStore } from '../state/storage';
import { EXPLAIN_PROMPT } from './CodeAskPanel';
import { CodeDrawer, type CodeDrawerProps } from './CodeDrawer';

// The code editor does not run in jsdom: a text area stands in for the file view and a pair of
// blocks for the diff.
vi.mock('./Editors', () => ({
  FileView: (p: { path: string; text: string; readOnly: boolean; onChange?: (t: string) => void }) => (
    <textarea data-testid="file-view" data-path={p.path} readOnly={p.readOnly} value={p.text} onChange={(e) => p.onChange?.(e.target.value)} />
  ),
  DiffView: (p: { original: string; modified: string }) => (
    <div data-testid="diff-view">
      <pre data-side="original">{p.original}</pre>
      <pre data-side="modified">{p.modified}</pre>
    </div>
  ),
}));

// The dedicated terminal: a spawn the test resolves by hand.
const spawn = vi.hoisted(() => ({ resolve: null as null | (() => void), entries: new Map<string, { spawned: boolean }>() }));
vi.mock('../panes/TerminalPane', () => ({ TerminalPane: (p: { paneId: string }) => <div data-testid="terminal" data-pane={p.paneId} /> }));
vi.mock('../terminal/registry', () => ({
  getOrCreateEntry: (id: string) => {
    if (!spawn.entries.has(id)) spawn.entries.set(id, { spawned: false });
    return spawn.entries.get(id)!;
  },
  spawnEntry: (entry: { spawned: boolean }) =>
    entry.spawned
      ? Promise.resolve()
      : new Promise<void>((r) => {
          spawn.resolve = () => {
            entry.spawned = true;
            r();
          };
        }),
}));

type Handler = (args: Record<string, unknown>) => unknown;

function backEnd(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) return null as T;
    return (await h(args)) as T;
  };
  return { invoke, calls, of: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

const TREE: Record<string, { name: string; path: string; is_dir: boolean }[]> = {
  '': [
    { name: 'src', path: 'src', is_dir: true },
    { name: 'package.json', path: 'package.json', is_dir: false },
  ],
  src: [{ name: '한글.md', path: 'src/한글.md', is_dir: false }],
};

const standard = (extra: Record<string, Handler> = {}) =>
  backEnd({
    code_list_dir: (a) => {
      if (a.startupId === 'nogrant') throw 'startup nogrant has no granted project folder — grant one first';
      return TREE[String(a.relPath)] ?? [];
    },
    code_list_files: (a) => (a.startupId === 's2' ? ['lib/only-in-s2.ts'] : ['src/한글.md', 'package.json', 'src/pack.ts']),
    code_read_file: (a) => ({ path: a.relPath, text: `text of ${String(a.relPath)}` }),
    code_git_diff: (a) => ({ path: a.relPath, original: 'old', modified: 'new', tracked: a.relPath !== 'ignored.log' }),
    code_git_status: () => ({ branch: 'main', files: [{ path: 'src/한글.md', status: 'M' }, { path: 'new.txt', status: '?' }] }),
    code_detect_commands: () => [{ label: 'npm test', command: 'npm run test' }],
    memory_file_history: () => [
      { node_id: 's1/change/abc123', node_type: 'change', title: 'Fix greeting', body: '', date: '2026-12-01', provenance: 'observed', domain: 'code' },
      { node_id: 's1/decision/d1', node_type: 'decision', title: 'Keep Korean', body: 'Because users', provenance: 'confirmed', domain: '' },
    ],
    code_commit_file_diff: (a) => ({ path: a.relPath, original: `at ${String(a.hash)}^`, modified: `at ${String(a.hash)}`, tracked: true }),
    ...extra,
  });

function mount(props: Partial<CodeDrawerProps> & { invoke: CodeDrawerProps['invoke'] }, store: KeyValueStore = memoryStore()) {
  const all: CodeDrawerProps = { startupId: 's1', cwd: '/work/proj', target: null, hidden: false, onClose: () => {}, storage: store, ...props };
  const view = render(
    <TextProvider store={store}>
      <CodeDrawer {...all} />
    </TextProvider>,
  );
  const rerender = (next: Partial<CodeDrawerProps>) =>
    view.rerender(
      <TextProvider store={store}>
        <CodeDrawer {...all} {...next} />
      </TextProvider>,
    );
  return { ...view, rerender };
}

const fire = (name: string, detail?: unknown) => act(() => void window.dispatchEvent(new CustomEvent(name, { detail })));

beforeEach(() => {
  spawn.resolve = null;
  spawn.entries.clear();
});
afterEach(cleanup);

describe('CodeDrawer', () => {
  it('without a startup shows only the header and the hint', () => {
    const be = standard();
    mount({ invoke: be.invoke, startupId: null, cwd: null });
    expect(screen.getByText('Select a service to browse its code.')).toBeTruthy();
    expect(screen.queryByText('📁 Files')).toBeNull();
    expect(be.calls).toEqual([]);
  });

  it('browses the tree, fetches a folder once, opens a file and edits it', async () => {
    const be = standard();
    mount({ invoke: be.invoke });
    fireEvent.click(await screen.findByText(/📁 src/));
    fireEvent.click(await screen.findByText(/한글\.md/));
    fireEvent.click(screen.getByText(/📁 src/));
    fireEvent.click(screen.getByText(/📁 src/));
    expect(be.of('code_list_dir').map((c) => c.args.relPath)).toEqual(['', 'src']);
    const view = await screen.findByTestId('file-view');
    expect((view as HTMLTextAreaElement).value).toBe('text of src/한글.md');
    expect(screen.getByText('src/한글.md', { selector: '.code-path' })).toBeTruthy();
    const save = screen.getByRole('button', { name: /💾 Save/ }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(view, { target: { value: '바뀐 내용' } });
    expect(screen.getByText('● edited')).toBeTruthy();
    expect(save.disabled).toBe(false);
    // the hint outside Mac mode is the chord that saves from inside the drawer
    expect(save.textContent).toContain('Ctrl+Shift+S');
    await act(async () => void fireEvent.keyDown(view, { key: 'S', code: 'KeyS', ctrlKey: true, shiftKey: true }));
    expect(be.of('code_write_file').map((c) => c.args.text)).toEqual(['바뀐 내용']);
    expect(screen.queryByText('● edited')).toBeNull();
  });

  it('shows the grant button for a folder not granted yet and reloads after the grant', async () => {
    const be = standard();
    const asked = vi.fn();
    window.addEventListener('veskel:request-grant', asked);
    mount({ invoke: be.invoke, startupId: 'nogrant' });
    fireEvent.click(await screen.findByRole('button', { name: '📂 Grant access to this folder' }));
    expect((asked.mock.calls[0]![0] as CustomEvent).detail).toEqual({ startupId: 'nogrant' });
    window.removeEventListener('veskel:request-grant', asked);
    fire('veskel:grant-done', { startupId: 'nogrant' });
    expect(be.of('code_list_dir')).toHaveLength(2);
  });

  it('finds files: Enter opens the first match, Escape clears, a startup switch searches the new files', async () => {
    const be = standard();
    const { rerender } = mount({ invoke: be.invoke });
    const box = await screen.findByPlaceholderText(/^🔍 Find file/);
    fireEvent.change(box, { target: { value: 'pa' } });
    await screen.findByText('pack.ts', { exact: false });
    fireEvent.change(box, { target: { value: 'pac' } });
    expect(be.of('code_list_files')).toHaveLength(1);
    // both match by file name, so the shorter path leads
    const rows = screen.getAllByRole('option').map((r) => r.textContent);
    expect(rows).toEqual(['📄 pack.ts src', '📄 package.json ']);
    // Enter while an input method composes does nothing
    fireEvent.keyDown(box, { key: 'Enter', isComposing: true });
    expect(be.of('code_read_file')).toHaveLength(0);
    fireEvent.keyDown(box, { key: 'Enter' });
    await screen.findByTestId('file-view');
    expect(be.of('code_read_file')[0]!.args.relPath).toBe('src/pack.ts');

    rerender({ startupId: 's2', cwd: '/work/two' });
    await screen.findByText('No matching files');
    expect(be.of('code_list_files').map((c) => c.args.startupId)).toEqual(['s1', 's2']);
    fireEvent.keyDown(box, { key: 'Escape' });
    expect((box as HTMLInputElement).value).toBe('');
  });

  it('lists changes with badges, opens one as a diff, and shows an untracked file as its contents', async () => {
    const be = standard();
    mount({ invoke: be.invoke });
    fire('veskel:code-changes');
    await screen.findByText('⎇ main');
    const badges = [...document.querySelectorAll('.code-badge')].map((b) => b.textContent);
    expect(badges).toEqual(['M', 'U']);
    fireEvent.click(screen.getByText('한글.md', { exact: false }));
    const diff = await screen.findByTestId('diff-view');
    expect(within(diff).getByText('new')).toBeTruthy();
    expect(screen.getByRole('button', { name: /🔀 Diff/ })).toBeTruthy();

    fire('veskel:open-code-at', { path: 'ignored.log' }); // not for the drawer: the shell owns it
    // View goes to the Files tab and the file view
    fire('veskel:code-view');
    expect(await screen.findByTestId('file-view')).toBeTruthy();
    expect(screen.getByRole('tab', { name: '📁 Files' }).getAttribute('aria-selected')).toBe('true');
    // the tree opens down to the file and marks it
    const row = await screen.findByRole('treeitem', { name: /한글\.md/ });
    expect(row.getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('treeitem', { name: /📁 src/ }).getAttribute('aria-expanded')).toBe('true');
  });

  it('opens a target, and refuses an absolute path outside the granted folder', async () => {
    const be = standard();
    const { rerender } = mount({ invoke: be.invoke, target: { path: '/work/proj/src/한글.md', line: 3 } });
    await screen.findByTestId('file-view');
    expect(be.of('code_read_file')[0]!.args.relPath).toBe('src/한글.md');
    rerender({ target: { path: '/etc/hosts', line: 1 } });
    await screen.findByText('⚠ path is outside the granted project folder');
  });

  it('saves with the hash, and on a refusal keeps the editor with Reload and Overwrite', async () => {
    let disk = 'text of a.ts';
    const be = standard({
      code_read_file: () => ({ path: 'a.ts', text: disk }),
      code_write_file: (a) => {
        if (a.baseHash !== undefined) throw 'file changed on disk since it was opened — reload it before saving';
        disk = String(a.text);
        return null;
      },
    });
    mount({ invoke: be.invoke, target: { path: 'a.ts', line: null } });
    fireEvent.change(await screen.findByTestId('file-view'), { target: { value: 'mine' } });
    fire('veskel:code-save');
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('file changed on disk');
    expect((screen.getByTestId('file-view') as HTMLTextAreaElement).value).toBe('mine');
    expect(be.of('code_write_file')[0]!.args.baseHash).toMatch(/^[0-9a-f]{16}$/);
    fireEvent.click(within(alert).getByRole('button', { name: 'Overwrite' }));
    await act(async () => {});
    expect(disk).toBe('mine');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('● edited')).toBeNull();
  });

  it('asks before replacing edits and names the file; cancelling keeps them', async () => {
    const be = standard();
    const confirm = vi.fn(() => false);
    mount({ invoke: be.invoke, confirm });
    fireEvent.click(await screen.findByText(/package\.json/));
    fireEvent.change(await screen.findByTestId('file-view'), { target: { value: 'edited' } });
    fireEvent.click(screen.getByText(/📁 src/));
    fireEvent.click(await screen.findByText(/한글\.md/));
    expect(confirm).toHaveBeenCalledWith('Discard your unsaved edits to package.json?');
    expect((screen.getByTestId('file-view') as HTMLTextAreaElement).value).toBe('edited');
  });

  it('types a run button command only once the terminal has started', async () => {
    const be = standard();
    mount({ invoke: be.invoke });
    fireEvent.click(await screen.findByRole('button', { name: 'npm test' }));
    expect(screen.getByTestId('terminal').getAttribute('data-pane')).toBe('codeterm:s1');
    await act(() => new Promise((r) => setTimeout(r, 250)));
    expect(be.of('pty_write')).toEqual([]);
    await act(async () => spawn.resolve!());
    expect(be.of('pty_write').map((c) => c.args)).toEqual([{ id: 'codeterm:s1', input: 'npm run test\n' }]);
    // the terminal toggles hidden and stays created
    fire('veskel:code-term');
    expect(screen.getByTestId('terminal').closest('.code-term')!.hasAttribute('hidden')).toBe(true);
  });

  it('opens a commit from the history popover', async () => {
    const be = standard();
    mount({ invoke: be.invoke, target: { path: 'src/한글.md', line: null } });
    await screen.findByTestId('file-view');
    fireEvent.click(screen.getByRole('button', { name: '📜 History' }));
    fireEvent.click(await screen.findByText('Keep Korean'));
    expect(screen.getByText('Because users')).toBeTruthy();
    expect(screen.getByText('confirmed · s1/decision/d1')).toBeTruthy();
    fireEvent.click(screen.getByText('Fix greeting'));
    await screen.findByText('at abc123');
    expect(be.of('code_commit_file_diff')[0]!.args).toEqual({ startupId: 's1', hash: 'abc123', relPath: 'src/한글.md' });
    expect(screen.queryByText('📜 File history')).toBeNull();
  });

  it('writes its texts in Korean', async () => {
    const be = standard();
    mount({ invoke: be.invoke }, memoryStore({ [LANG_KEY]: 'ko' }));
    expect(await screen.findByText('📁 파일')).toBeTruthy();
    expect(screen.getByText('왼쪽에서 파일을 고르세요.')).toBeTruthy();
  });
});

describe('CodeAskPanel in the drawer', () => {
  function deferredAsk() {
    const pending: { args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
    const be = standard({
      code_ask: (args) => new Promise((resolve, reject) => pending.push({ args, resolve, reject })),
    });
    return { be, pending };
  }

  it('runs one question per provider at once and lands each answer with its provider', async () => {
    const { be, pending } = deferredAsk();
    const store = memoryStore();
    mount({ invoke: be.invoke, target: { path: 'src/한글.md', line: null } }, store);
    await screen.findByTestId('file-view');
    fire('veskel:code-tab', { provider: 'claude' });
    expect(store.get('veskel.codeAsk.active')).toBe('claude');
    const field = () => screen.getByPlaceholderText(/^Ask (Claude|Codex|Gemini)…$/) as HTMLInputElement;

    fireEvent.change(field(), { target: { value: '  what is this?  ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(field().disabled).toBe(true);
    fire('veskel:code-tab', { provider: 'codex' });
    expect(screen.queryByTitle('Reasoning effort (Claude only) — lower = faster')).toBeNull();
    fireEvent.change(field(), { target: { value: 'and codex?' } });
    fireEvent.keyDown(field(), { key: 'Enter', isComposing: true });
    expect(pending).toHaveLength(1);
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(pending).toHaveLength(2);
    expect(pending.map((p) => p.args)).toEqual([
      { startupId: 's1', provider: 'claude', question: 'what is this?', relPath: 'src/한글.md', model: 'claude-sonnet-4-6', effort: null },
      { startupId: 's1', provider: 'codex', question: 'and codex?', relPath: 'src/한글.md', model: null, effort: null },
    ]);
    expect(screen.getByRole('button', { name: /● Claude \(1\)/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: /● Codex \(1\)/ })).toBeTruthy();

    // Claude answers while Codex is shown: the answer waits in Claude's conversation
    await act(async () => pending[0]!.resolve('It greets.'));
    expect(screen.queryByText('It greets.')).toBeNull();
    await act(async () => pending[1]!.reject('codex failed: boom'));
    expect(screen.getByText('codex failed: boom').className).toContain('error');
    fireEvent.click(screen.getByRole('button', { name: /Claude \(1\)/ }));
    expect(screen.getByText('It greets.')).toBeTruthy();
    expect(screen.getByText('what is this?')).toBeTruthy();
  });

  it('sends the explain prompt for Quick Review, with the effort for Claude only, and forgets chats on close', async () => {
    const { be, pending } = deferredAsk();
    const store = memoryStore({ 'veskel.codeAsk.effort': 'high', 'veskel.codeAsk.models': '{"claude":""}' });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      mount({ invoke: be.invoke, target: { path: 'package.json', line: null } }, store);
      await screen.findByTestId('file-view');
      fireEvent.click(screen.getByRole('button', { name: '🔍 Quick Review' }));
      await act(async () => vi.advanceTimersByTime(100));
    } finally {
      vi.useRealTimers();
    }
    expect(pending[0]!.args).toMatchObject({ provider: 'claude', question: EXPLAIN_PROMPT, model: null, effort: 'high' });
    await act(async () => pending[0]!.resolve(''));
    expect(screen.getByText('(empty response)')).toBeTruthy();
    expect((screen.getByPlaceholderText('model') as HTMLInputElement).value).toBe('');

    fire('veskel:code-ask');
    fire('veskel:code-ask');
    expect(screen.getByText("Ask Claude about this code/file. The file you're viewing is included automatically.")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('model'), { target: { value: 'claude-opus-4-8' } });
    expect(JSON.parse(store.get('veskel.codeAsk.models')!)).toEqual({ claude: 'claude-opus-4-8', codex: '', agy: '' });
  });

  it('without a file: "No file attached", Analyze disabled, a blank question sends nothing', async () => {
    const { be, pending } = deferredAsk();
    mount({ invoke: be.invoke });
    fire('veskel:code-ask');
    expect(screen.getByText('No file attached')).toBeTruthy();
    expect((screen.getByRole('button', { name: '📄 Analyze file' }) as HTMLButtonElement).disabled).toBe(true);
    const field = screen.getByPlaceholderText('Ask Claude…');
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(pending).toHaveLength(0);
    fireEvent.change(field, { target: { value: 'hi' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send (Enter)' }));
    expect(pending[0]!.args.relPath).toBeNull();
  });
});
