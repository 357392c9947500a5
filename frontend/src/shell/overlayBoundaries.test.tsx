// The shell around its overlays: the graph overlay and the architecture map fail alone behind
// their own error panels and show a loading line while their script comes; the code drawer's
// chords come before the top bar's Logs key and the Stack binding while it is open; the remote
// access button is named after the active entity.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { setEngineTools } from '../state/engine';
import { KEYS, type Startup } from '../state/store';
import { AppShell } from './AppShell';

const stubs = vi.hoisted(() => {
  let open: () => void = () => {};
  const gate = new Promise<void>((r) => (open = r));
  return { gate, openGate: () => open(), graphThrows: true, archThrows: true, remoteNames: [] as string[] };
});

vi.mock('./GraphOverlay', async () => {
  await stubs.gate;
  return {
    default: function GraphStub({ onClose }: { onClose: () => void }) {
      if (stubs.graphThrows) throw new Error('the graph fell over');
      return (
        <div role="dialog" aria-label="graph stub">
          <button type="button" onClick={onClose}>
            close graph
          </button>
        </div>
      );
    },
  };
});

vi.mock('../arch/ArchPanel', () => ({
  default: function ArchStub() {
    if (stubs.archThrows) throw new Error('the map fell over');
    return <div role="dialog" aria-label="arch stub" />;
  },
}));

vi.mock('../code/CodeDrawer', () => ({
  CodeDrawer: ({ hidden }: { hidden: boolean }) => (
    <aside data-code-drawer="" hidden={hidden}>
      <button type="button">drawer button</button>
    </aside>
  ),
}));

vi.mock('../sessions/RemoteAccessButton', () => ({
  RemoteAccessButton: ({ entityName }: { entityName: string }) => {
    stubs.remoteNames.push(entityName);
    return null;
  },
}));

function bridge() {
  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    'plugin:app|version': () => '0.2.63',
    register_pane_startup: () => null,
    grant_project_path: (a) => String(a.requestedPath),
    runtime_log_tail: () => [],
    recover_sessions: () => [],
  };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    const h = handlers[cmd];
    if (!h) throw `not implemented yet: ${cmd}`;
    return h(args);
  }) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  const listen = (() => () => {}) as unknown as typeof import('../ipc').listen;
  return { invoke, listen };
}

const mk = (id: string, name: string, entityId?: string): Startup => ({ id, name, emoji: '🚀', createdAt: 1, ...(entityId ? { entityId } : {}) });

function start(lang: 'en' | 'ko' = 'en', startups: Startup[] = [mk('alpha', 'Alpha'), mk('beta', 'Beta')]) {
  localStorage.setItem(KEYS.startups, JSON.stringify(startups));
  localStorage.setItem(KEYS.activeStartup, startups[0]!.id);
  localStorage.setItem(KEYS.onboarded, '1');
  localStorage.setItem('veskel.lang', lang);
  const b = bridge();
  render(
    <TextProvider>
      <AppShell invoke={b.invoke} listen={b.listen} />
    </TextProvider>,
  );
}

const key = (k: string, code: string) => fireEvent.keyDown(window, { key: k, code, ctrlKey: true, shiftKey: true });

async function workView() {
  fireEvent.click(await screen.findByRole('button', { name: /🔬/ }));
  await screen.findByRole('toolbar', { name: /Work toolbar|작업 툴바/ });
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  stubs.graphThrows = true;
  stubs.archThrows = true;
  stubs.remoteNames.length = 0;
});

afterEach(() => {
  cleanup();
  setEngineTools(false);
  vi.restoreAllMocks();
});

describe('overlays fail alone', () => {
  it('the graph overlay: "Loading graph..." while its script loads, then its own panel; the shell stays and ✕ or Escape closes it', async () => {
    start('en');
    await workView();
    fireEvent.click(screen.getByRole('button', { name: /📊 Graph/ }));
    expect((await screen.findByRole('status')).textContent).toBe('Loading graph...');
    // Escape closes the overlay while it still loads
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByText('Loading graph...')).toBeNull());

    fireEvent.click(screen.getByRole('button', { name: /📊 Graph/ }));
    await act(async () => stubs.openGate());
    expect((await screen.findByRole('heading', { name: /Render error/ })).textContent).toBe('Render error · graph');
    expect(screen.getByText('the graph fell over')).toBeTruthy();
    expect(screen.queryByRole('heading', { name: /· app/ })).toBeNull();
    // the shell is still there around the panel
    expect(screen.getByRole('button', { name: /🪵/ })).toBeTruthy();
    expect(screen.getByRole('toolbar', { name: 'Work toolbar' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());

    fireEvent.click(screen.getByRole('button', { name: /📊 Graph/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Close' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());

    // once it renders again, "Try again" shows the overlay itself
    fireEvent.click(screen.getByRole('button', { name: /📊 Graph/ }));
    await screen.findByRole('alert');
    stubs.graphThrows = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    fireEvent.click(await screen.findByRole('button', { name: 'close graph' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'graph stub' })).toBeNull());
  });

  it('the architecture map: its own panel in Korean, closed by Escape, and the map opens again once it renders', async () => {
    start('ko');
    await workView();
    key('A', 'KeyA');
    expect((await screen.findByRole('heading', { name: /화면 렌더 오류/ })).textContent).toBe('화면 렌더 오류 · arch');
    expect(screen.getByRole('button', { name: '다시 시도' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '새로고침' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    stubs.archThrows = false;
    key('A', 'KeyA');
    expect(await screen.findByRole('dialog', { name: 'arch stub' })).toBeTruthy();
  });
});

describe('one chord, one action', () => {
  it("while the code drawer is open Ctrl+Shift+J is its Ask and Ctrl+Shift+S its save; closed, they are the logs and Stack again", async () => {
    start('en');
    await workView();
    await waitFor(() => expect(screen.getByTestId('pane-count').textContent).toBe('1 pane'));
    const events: string[] = [];
    const note = (e: Event) => events.push(e.type);
    window.addEventListener('veskel:code-ask', note);
    window.addEventListener('veskel:code-save', note);
    try {
      key('B', 'KeyB');
      const drawerButton = await screen.findByRole('button', { name: 'drawer button' });
      // from the rest of the window, and from inside the drawer; each press once
      const logsShown = () => screen.queryByRole('dialog', { name: '🪵 Logs' }) !== null;
      key('J', 'KeyJ');
      await act(async () => {});
      expect([events, logsShown()]).toEqual([['veskel:code-ask'], false]);
      fireEvent.keyDown(drawerButton, { key: 'J', code: 'KeyJ', ctrlKey: true, shiftKey: true });
      await act(async () => {});
      expect([events.length, logsShown()]).toEqual([2, false]);
      key('S', 'KeyS');
      await act(async () => {});
      expect(events).toEqual(['veskel:code-ask', 'veskel:code-ask', 'veskel:code-save']);
      expect(screen.getByTestId('pane-count').textContent).toBe('1 pane');

      key('B', 'KeyB');
      await waitFor(() => expect(screen.queryByRole('button', { name: 'drawer button' })).toBeNull());
      key('J', 'KeyJ');
      expect(await screen.findByRole('dialog', { name: '🪵 Logs' })).toBeTruthy();
      fireEvent.keyDown(window, { key: 'Escape' });
      key('S', 'KeyS');
      await waitFor(() => expect(screen.getByTestId('pane-count').textContent).toBe('2 panes'));
      expect(events).toHaveLength(3);
    } finally {
      window.removeEventListener('veskel:code-ask', note);
      window.removeEventListener('veskel:code-save', note);
    }
  });
});

describe('remote access', () => {
  it("is named after the active entity, not the active startup", async () => {
    localStorage.setItem(
      KEYS.entities,
      JSON.stringify([
        { id: 'ent-home', name: 'Me', kind: 'personal', emoji: '🏠', createdAt: 1 },
        { id: 'ent-acme', name: 'Acme Holdings', kind: 'company', emoji: '🏢', createdAt: 2 },
      ]),
    );
    localStorage.setItem(KEYS.activeEntity, 'ent-acme');
    setEngineTools(true);
    start('en', [mk('widget', 'Widget', 'ent-acme')]);
    await screen.findByRole('button', { name: /🪵/ });
    await waitFor(() => expect(stubs.remoteNames.at(-1)).toBe('Acme Holdings'));
    expect(stubs.remoteNames).not.toContain('Widget');
  });
});
