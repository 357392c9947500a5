import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  answers: {} as Record<string, (args: Record<string, unknown>) => unknown>,
}));

vi.mock('../ipc', () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    bridge.calls.push({ cmd, args });
    const answer = bridge.answers[cmd];
    return answer ? answer(args) : null;
  },
  listen: () => () => {},
}));

import { FitAddon } from '@xterm/addon-fit';
import { TextProvider } from '../i18n/TextProvider';
import { sessionStatus } from '../sessions/sessionStatus';
import { getEntry, MIN_FIT_COLS, MIN_FIT_ROWS, SELECTION_EVENT, type SelectionGhost } from '../terminal/registry';
import { destroyTerminal } from './terminalRegistry';
import { TerminalPane } from './TerminalPane';

const PANE = 'pane-tile-1a2b';
const ERROR = 'Error: listen EADDRINUSE: address already in use :::3000';

function tile(startupId: string | null = 's1') {
  render(
    <TextProvider>
      <TerminalPane paneId={PANE} focused={false} startupId={startupId} cwd="/w/app" onFocus={() => {}} />
    </TextProvider>,
  );
}

const select = (text: string, extra: Partial<SelectionGhost> = {}) =>
  act(() => {
    const detail: SelectionGhost = { paneId: PANE, text, copiedAt: '2026-01-02T03:04:05.000Z', ...extra };
    window.dispatchEvent(new CustomEvent(SELECTION_EVENT, { detail }));
  });

const called = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(() => {
  bridge.calls.length = 0;
  bridge.answers = {};
  localStorage.clear();
  // jsdom cannot draw the emulator; the tile stays empty and says so in the console
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  sessionStatus.clear(PANE);
  vi.restoreAllMocks();
});

describe('pane tile', () => {
  it('shows the session name chip and the status line of a working agent', async () => {
    bridge.answers.pane_name = () => 'brave-otter-1a2b';
    tile();
    const chip = await screen.findByText('🏷 brave-otter-1a2b');
    expect(chip.getAttribute('title')).toBe(
      `Click to copy session name "brave-otter-1a2b" (pane ${PANE}). Work is attributed to this name in memory.`,
    );
    expect(screen.queryByTestId('pane-status')).toBeNull();
    act(() => sessionStatus.applyHookRecord(JSON.stringify({ pane: PANE, event: 'PreToolUse', tool: 'Bash', ts: 5 })));
    expect(screen.getByTestId('pane-status').textContent).toContain('working · Bash');
  });

  it('a selected error becomes a fix card whose work item carries the terminal evidence', async () => {
    bridge.answers.workitem_create = () => ({ node_id: 'wi-1', title: 'Fix terminal error: Port already in use' });
    tile();
    select(ERROR, { commandExcerpt: 'npm run dev' });
    const box = screen.getByTestId('pane-hint');
    expect(box.textContent).toContain('Fix card: Port already in use');
    expect(box.textContent).toContain('port-conflict: Check which local process owns port 3000');

    fireEvent.click(screen.getByRole('button', { name: 'Create WorkItem' }));
    expect(screen.getByRole('button', { name: 'Creating...' })).toBeTruthy();
    expect(box.textContent).toContain('Creating WorkItem and attaching terminal evidence. No fix command is running.');
    await screen.findByText('WorkItem created and terminal evidence attached: Fix terminal error: Port already in use');

    const [created] = called('workitem_create');
    expect(created).toMatchObject({
      startupId: 's1',
      title: 'Fix terminal error: Port already in use',
      domain: 'code',
      sourceKind: 'terminal_error',
      risk: 'medium',
    });
    expect(created!.body).toContain('Command excerpt:\nnpm run dev');
    expect(created!.body).toContain('Working directory: /w/app');
    const [evidence] = called('workitem_attach_evidence');
    expect(evidence).toMatchObject({
      startupId: 's1',
      workItemId: 'wi-1',
      title: 'Terminal evidence: Port already in use',
      uri: '',
      evidenceKind: 'terminal_error',
    });
    expect(String(evidence!.body).startsWith('Terminal fix-card evidence\n\nSource pane: ')).toBe(true);
  });

  it('without a startup the work item fails and says why', async () => {
    tile(null);
    select(ERROR);
    fireEvent.click(screen.getByRole('button', { name: 'Create WorkItem' }));
    await screen.findByText('WorkItem create failed: startup id unavailable; cannot create WorkItem');
    expect(called('workitem_create')).toEqual([]);
  });

  it('a newer selection keeps the box; the older work item does not report into it', async () => {
    let finish: (v: unknown) => void = () => {};
    bridge.answers.workitem_create = () => new Promise((r) => (finish = r));
    tile();
    select(ERROR);
    fireEvent.click(screen.getByRole('button', { name: 'Create WorkItem' }));
    select('Just some prose, nothing more.');
    expect(screen.getByTestId('pane-hint').textContent).toContain('Selection copied');
    await act(async () => finish({ node_id: 'wi-2', title: 'old' }));
    await waitFor(() => expect(called('workitem_attach_evidence')).toHaveLength(1));
    expect(screen.getByTestId('pane-hint').textContent).not.toContain('WorkItem created');
  });
});

// The tile's size as the layout gives it: the fit proposal stands in for the measured tile (jsdom
// lays nothing out) and the size watch is fired by hand, so every step is the test's own.
describe('tile size', () => {
  let proposal: { cols: number; rows: number } | undefined;
  let watches: (() => void)[] = [];
  let n = 0;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    watches = [];
    // what the emulator needs to open in jsdom
    vi.stubGlobal('matchMedia', (media: string) => ({
      matches: false,
      media,
      onchange: null,
      addEventListener() {},
      removeEventListener() {},
      addListener() {},
      removeListener() {},
      dispatchEvent: () => false,
    }));
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly fire: () => void) {
          watches.push(() => this.fire());
        }
        // as in a browser, observing reports the current size once
        observe() {
          queueMicrotask(() => this.fire());
        }
        disconnect() {}
      },
    );
    vi.spyOn(FitAddon.prototype, 'proposeDimensions').mockImplementation(() => proposal);
  });

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // Mounts the tile and lets it spawn and settle; answers its pane's resizes from then on.
  const mount = async (id: string) => {
    render(
      <TextProvider>
        <TerminalPane paneId={id} focused={false} startupId="s1" cwd={null} onFocus={() => {}} />
      </TextProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(500));
    const settled = sizes('pty_resize', id).length;
    return () => sizes('pty_resize', id).slice(settled);
  };
  // The layout changes the tile; the size watch settles after its quiet time.
  const layout = async (next: typeof proposal) => {
    proposal = next;
    for (const fire of watches) fire();
    await act(() => vi.advanceTimersByTimeAsync(500));
  };
  const sizes = (cmd: string, id: string) =>
    called(cmd)
      .filter((a) => a.id === id)
      .map((a) => [a.cols, a.rows]);

  it.each([
    ['hidden by a drag (no width)', { cols: 2, rows: 38 }],
    ['squeezed to a sliver', { cols: MIN_FIT_COLS - 1, rows: 38 }],
    ['collapsed in a column (no height)', { cols: 72, rows: 1 }],
    ['not measurable', undefined],
  ])('a tile %s keeps its size, and the pane hears nothing until the tile is back', async (_, collapsed) => {
    const id = `pane-size-${++n}`;
    proposal = { cols: 72, rows: 38 };
    const resizes = await mount(id);
    expect(sizes('pty_spawn', id)).toEqual([[72, 38]]);

    await layout(collapsed);
    expect(resizes()).toEqual([]);
    const term = getEntry(id)!.term;
    expect([term.cols, term.rows]).toEqual([72, 38]);

    // dropped into its new place: the one size the pane is given
    await layout({ cols: 70, rows: 38 });
    expect(resizes()).toEqual([[70, 38]]);
    destroyTerminal(id);
  });

  it('a narrow tile that a shell can still use is passed on; a tile that opens collapsed spawns at the terminal size', async () => {
    const narrow = `pane-size-${++n}`;
    proposal = { cols: 72, rows: 38 };
    const resizes = await mount(narrow);
    await layout({ cols: MIN_FIT_COLS, rows: MIN_FIT_ROWS });
    expect(resizes()).toEqual([[MIN_FIT_COLS, MIN_FIT_ROWS]]);
    destroyTerminal(narrow);

    const folded = `pane-size-${++n}`;
    proposal = { cols: 2, rows: 38 };
    await mount(folded);
    expect(sizes('pty_spawn', folded)).toEqual([[80, 24]]);
    expect(sizes('pty_resize', folded)).toEqual([]);
    destroyTerminal(folded);
  });
});
