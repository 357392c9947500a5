import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setEngineTools } from '../state/engine';
import { TextProvider } from '../i18n/TextProvider';
import { notifyStore } from '../notifications/notifyStore';
import { sessionStatus } from '../sessions/sessionStatus';
import { allLeaves } from '../state/layout';
import { KEYS, readPages, readStartups, type Entity, type Startup } from '../state/store';
import { storage } from '../state/storage';
import { AppShell } from './AppShell';

type Handler = (args: Record<string, unknown>) => unknown;

// The back end as the page sees it: commands answer or fail with a string; events are pushed.
function fakeBridge(overrides: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const handlers: Record<string, Handler> = {
    'plugin:app|version': () => '0.2.63',
    'plugin:dialog|open': () => {
      throw 'cancelled';
    },
    register_pane_startup: () => null,
    grant_project_path: (a) => `/canonical${String(a.requestedPath)}`,
    revoke_project_path: () => null,
    runtime_log_tail: () => [],
    ...overrides,
  };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw `not implemented yet: ${cmd}`;
    return h(args);
  }) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  const listen = (<T,>(name: string, fn: (p: T) => void) => {
    const set = listeners.get(name) ?? new Set();
    set.add(fn as (p: unknown) => void);
    listeners.set(name, set);
    return () => set.delete(fn as (p: unknown) => void);
  }) as typeof import('../ipc').listen;
  const emit = (name: string, payload: unknown) => {
    for (const fn of listeners.get(name) ?? []) fn(payload);
  };
  const called = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  return { invoke, listen, emit, calls, called };
}

function start(bridge = fakeBridge()) {
  render(
    <TextProvider>
      <AppShell invoke={bridge.invoke} listen={bridge.listen} />
    </TextProvider>,
  );
  return bridge;
}

const seed = (startups: Startup[], extra: Record<string, string> = {}) => {
  localStorage.setItem(KEYS.startups, JSON.stringify(startups));
  localStorage.setItem(KEYS.onboarded, '1');
  for (const [k, v] of Object.entries(extra)) localStorage.setItem(k, v);
};

const mk = (id: string, name = id, entityId?: string): Startup => ({
  id,
  name,
  emoji: '🚀',
  createdAt: 1,
  ...(entityId ? { entityId } : {}),
});

const key = (k: string, code: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean } = {}) =>
  fireEvent.keyDown(window, { key: k, code, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, altKey: !!mods.alt, metaKey: !!mods.meta });

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  notifyStore.clearCenter();
  notifyStore.setDrawerOpen(false);
  vi.restoreAllMocks();
});

describe('first start', () => {
  it('creates the entity "Me" and the startup "default" with one page of one pane, and shows the entities', async () => {
    start();
    expect(await screen.findByText('Where do you want to work?')).toBeTruthy();
    await waitFor(() => expect(readStartups()).toHaveLength(1));
    const [st] = readStartups();
    expect(st).toMatchObject({ name: 'default', emoji: '🚀' });
    const entities = JSON.parse(localStorage.getItem(KEYS.entities)!);
    expect(entities).toMatchObject([{ name: 'Me', kind: 'personal', emoji: '🏠' }]);
    expect(st!.entityId).toBe(entities[0].id);
    expect(localStorage.getItem(KEYS.activeStartup)).toBe(st!.id);
    await waitFor(() => expect(allLeaves(readPages(st!.id))).toHaveLength(1));
    expect(screen.getByText('Personal · 1 service')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '👋 Welcome to Plorin' })).toBeTruthy();
  });

  it('moves the older global layout into the first default startup', async () => {
    localStorage.setItem(KEYS.legacyGlobalLayout, JSON.stringify({ direction: 'row', first: 'pane-a', second: 'pane-b' }));
    start();
    await waitFor(() => expect(readStartups()).toHaveLength(1));
    const id = readStartups()[0]!.id;
    await waitFor(() => expect(allLeaves(readPages(id))).toEqual(['pane-a', 'pane-b']));
    expect(localStorage.getItem(KEYS.legacyGlobalLayout)).toBeNull();
  });

  it('replaces an active id that names no startup by the first startup', async () => {
    seed([mk('startup-a'), mk('startup-b')], { [KEYS.activeStartup]: 'startup-gone' });
    start();
    await waitFor(() => expect(localStorage.getItem(KEYS.activeStartup)).toBe('startup-a'));
  });

  it('registers every stored pane and re-grants stored folders, ignoring failures', async () => {
    const granted = { ...mk('startup-a'), grant: { requestedPath: '/p', canonicalPath: '/canonical/p', grantedAt: 1 } };
    seed([granted, mk('startup-b')], {
      [KEYS.pages('startup-b')]: JSON.stringify({ pages: ['pane-b1', 'pane-b2'], active: 0 }),
    });
    const bridge = start(fakeBridge({ register_pane_startup: () => { throw 'boom'; } }));
    await waitFor(() =>
      expect(bridge.called('register_pane_startup').map((c) => c.args)).toEqual(
        expect.arrayContaining([
          { paneId: 'pane-b1', startupId: 'startup-b' },
          { paneId: 'pane-b2', startupId: 'startup-b' },
        ]),
      ),
    );
    expect(bridge.called('grant_project_path').map((c) => c.args)).toEqual([{ startupId: 'startup-a', requestedPath: '/p' }]);
    expect(screen.getByText('Where do you want to work?')).toBeTruthy();
  });
});

describe('startups', () => {
  async function toWork() {
    fireEvent.click(await screen.findByRole('button', { name: /Terminal/ }));
    await screen.findByRole('toolbar', { name: 'Work toolbar' });
  }

  it('creates a startup from the rail: an empty name counts the rows; a cancelled folder dialog still creates it', async () => {
    seed([mk('startup-a'), mk('startup-b'), mk('startup-c')]);
    const bridge = start();
    await toWork();
    fireEvent.click(screen.getByRole('button', { name: '+ New' }));
    const field = screen.getByPlaceholderText('startup name');
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(readStartups()).toHaveLength(4));
    const created = readStartups()[3]!;
    expect(created.name).toBe('startup-4');
    expect(created.grant).toBeUndefined();
    expect(bridge.called('plugin:dialog|open')[0]!.args).toEqual({
      options: { directory: true, multiple: false, title: "Pick startup-4's project folder (optional)" },
    });
    expect(localStorage.getItem(KEYS.activeStartup)).toBe(created.id);
    expect(allLeaves(readPages(created.id))).toHaveLength(1);
    // the view stays the work view, and the rail shows the new row
    expect(screen.getByRole('toolbar', { name: 'Work toolbar' })).toBeTruthy();
    expect(within(screen.getByRole('complementary', { name: 'Startups' })).getByText('startup-4')).toBeTruthy();
  });

  it('stores the grant of a picked folder, and creates nothing when the grant fails', async () => {
    seed([mk('startup-a')]);
    let fail = false;
    const bridge = start(
      fakeBridge({
        'plugin:dialog|open': () => '/home/me/proj',
        grant_project_path: () => {
          if (fail) throw 'granted path is not a directory';
          return '/real/proj';
        },
      }),
    );
    await toWork();
    const create = async (name: string) => {
      fireEvent.click(screen.getByRole('button', { name: '+ New' }));
      const field = screen.getByPlaceholderText('startup name');
      fireEvent.change(field, { target: { value: name } });
      fireEvent.keyDown(field, { key: 'Enter' });
    };
    await create('  Acme  ');
    await waitFor(() => expect(readStartups()).toHaveLength(2));
    expect(readStartups()[1]).toMatchObject({ name: 'Acme', grant: { requestedPath: '/home/me/proj', canonicalPath: '/real/proj' } });
    fail = true;
    const acme = readStartups()[1]!.id;
    await create('Broken');
    // the refused grant was asked for a new id; once it has failed, nothing more happens
    await waitFor(() => expect(bridge.called('grant_project_path').filter((c) => c.args.startupId !== acme)).toHaveLength(1));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(readStartups().map((s) => s.name)).toEqual(['startup-a', 'Acme']);
  });

  it('renames through the context menu and the prompt dialog', async () => {
    seed([mk('startup-a', 'Alpha')]);
    start();
    await toWork();
    fireEvent.contextMenu(screen.getByText('Alpha', { selector: '.rail-name' }));
    fireEvent.click(screen.getByRole('menuitem', { name: /Rename/ }));
    const field = screen.getByPlaceholderText('Startup name') as HTMLInputElement;
    expect(field.value).toBe('Alpha');
    fireEvent.change(field, { target: { value: 'Beta' } });
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(readStartups()[0]!.name).toBe('Beta'));
  });

  it('words the rail menu in the interface language', async () => {
    seed([mk('startup-a', 'Alpha')]);
    start();
    await toWork();
    fireEvent.click(screen.getByRole('button', { name: '🌐 EN' }));
    fireEvent.contextMenu(screen.getByText('Alpha', { selector: '.rail-name' }));
    const items = screen.getAllByRole('menuitem').map((li) => li.textContent);
    expect(items).toEqual(['✏️ 이름 바꾸기', '🎨 이모지 바꾸기', '📁 폴더 권한 주기…', '📈 이 스타트업의 그래프', '🗑 삭제']);
  });

  it('deletes the active startup after confirmation; deleting the last one makes a new default', async () => {
    seed([mk('startup-a', 'Alpha'), mk('startup-b', 'Bravo')], { [KEYS.activeStartup]: 'startup-a' });
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    // one session of Alpha from an earlier run, one of Bravo
    const live = [
      { pane_id: 'pane-old', startup_id: 'startup-a' },
      { pane_id: 'pane-b', startup_id: 'startup-b' },
    ];
    const bridge = start(fakeBridge({ list_pane_sessions: async () => live }));
    await toWork();
    fireEvent.contextMenu(screen.getByText('Alpha', { selector: '.rail-name' }));
    fireEvent.click(screen.getByRole('menuitem', { name: /Delete/ }));
    await waitFor(() =>
      expect(confirm).toHaveBeenCalledWith(
        'Delete startup "Alpha"?\n\nThis destroys all its panes and tmux sessions permanently.\n\nRunning sessions to end: 1',
      ),
    );
    await waitFor(() => expect(localStorage.getItem(KEYS.activeStartup)).toBe('startup-b'));
    expect(localStorage.getItem(KEYS.pages('startup-a'))).toBeNull();
    // its folder grant ended with it
    expect(bridge.called('revoke_project_path').map((c) => c.args)).toEqual([{ startupId: 'startup-a' }]);

    fireEvent.contextMenu(screen.getByText('Bravo', { selector: '.rail-name' }));
    fireEvent.click(screen.getByRole('menuitem', { name: /Delete/ }));
    await waitFor(() => expect(readStartups().map((s) => s.name)).toEqual(['default']));
  });

  it('keeps a startup whose folder grant could not be withdrawn, and says why', async () => {
    seed([mk('startup-a', 'Alpha'), mk('startup-b', 'Bravo')], { [KEYS.activeStartup]: 'startup-a' });
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const bridge = start(
      fakeBridge({
        list_pane_sessions: async () => [],
        revoke_project_path: () => {
          throw 'state not managed: allowlist';
        },
      }),
    );
    await toWork();
    fireEvent.contextMenu(screen.getByText('Alpha', { selector: '.rail-name' }));
    fireEvent.click(screen.getByRole('menuitem', { name: /Delete/ }));
    await waitFor(() =>
      expect(alert).toHaveBeenCalledWith('The startup was not deleted: its folder grant could not be withdrawn (state not managed: allowlist).'),
    );
    expect(bridge.called('revoke_project_path')).toHaveLength(1);
    expect(readStartups().map((s) => s.name)).toEqual(['Alpha', 'Bravo']);
    expect(localStorage.getItem(KEYS.activeStartup)).toBe('startup-a');
  });

  it('titles the folder dialogs in the interface language', async () => {
    seed([mk('startup-a', 'Alpha')], { 'veskel.lang': 'ko' });
    const bridge = start();
    fireEvent.click(await screen.findByRole('button', { name: /터미널|Terminal/ }));
    await screen.findByRole('toolbar');
    fireEvent.click(screen.getByRole('button', { name: '+ 새로' }));
    const field = screen.getByRole('textbox', { name: 'startup name' });
    fireEvent.change(field, { target: { value: 'Beta' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await waitFor(() => expect(bridge.called('plugin:dialog|open')).toHaveLength(1));
    expect(bridge.called('plugin:dialog|open')[0]!.args).toEqual({
      options: { directory: true, multiple: false, title: 'Beta의 프로젝트 폴더를 고르세요 (선택)' },
    });
    await waitFor(() => expect(readStartups()).toHaveLength(2));
    // "Grant folder…" asked from anywhere
    act(() => {
      window.dispatchEvent(new CustomEvent('veskel:request-grant', { detail: { startupId: 'startup-a' } }));
    });
    await waitFor(() => expect(bridge.called('plugin:dialog|open')).toHaveLength(2));
    expect(bridge.called('plugin:dialog|open')[1]!.args).toEqual({
      options: { directory: true, multiple: false, title: 'Plorin이 이 프로젝트 폴더에 접근하도록 허용' },
    });
  });

  it('refuses to delete an entity that holds services; an empty one goes after confirmation', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true);
    const me = { id: 'entity-me', name: 'Me', kind: 'personal', emoji: '🏠', createdAt: 1 };
    const co = { id: 'entity-co', name: 'Acme', kind: 'company', emoji: '🏢', createdAt: 2 };
    seed([mk('startup-a', 'Alpha', 'entity-me')], {
      [KEYS.entities]: JSON.stringify([me, co]),
      [KEYS.activeEntity]: 'entity-co',
    });
    start();
    await screen.findByText('Personal · 1 service');
    const [delMe, delCo] = screen.getAllByTitle('Delete');
    fireEvent.click(delMe!);
    expect(alert).toHaveBeenLastCalledWith("'Me' has 1 service(s) — move or delete them first before you can remove this entity.");
    fireEvent.click(delCo!);
    expect(confirm).toHaveBeenLastCalledWith("Delete entity 'Acme'?");
    await waitFor(() => expect(JSON.parse(localStorage.getItem(KEYS.entities)!).map((e: Entity) => e.name)).toEqual(['Me']));
    // the deleted entity was the active one: the first remaining one takes over
    expect(localStorage.getItem(KEYS.activeEntity)).toBe('entity-me');
  });

  it('asks the new company its name (its kind\'s default filled in) and opens its home view', async () => {
    seed([mk('startup-a')]);
    start();
    fireEvent.click(await screen.findByRole('button', { name: /\+ Company/ }));
    const field = (await screen.findByPlaceholderText('Company name')) as HTMLInputElement;
    expect(field.value).toBe('Company 1');
    fireEvent.change(field, { target: { value: '  Acme Corp ' } });
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    // the portfolio is a lazy chunk: its first import under a loaded run takes over a second
    await screen.findByText(/TRACKED/, undefined, { timeout: 5000 });
    expect(JSON.parse(localStorage.getItem(KEYS.entities)!).map((e: Entity) => e.name)).toEqual(['Me', 'Acme Corp']);
  });

  it('names a new service and lists it on the home view at once', async () => {
    seed([mk('startup-a', 'Alpha', 'entity-me')], {
      [KEYS.entities]: JSON.stringify([{ id: 'entity-me', name: 'Me', kind: 'personal', emoji: '🏠', createdAt: 1 }]),
      [KEYS.activeEntity]: 'entity-me',
    });
    start();
    fireEvent.click(await screen.findByText('Me', { selector: '*' }).then((el) => el.closest('button') ?? el));
    fireEvent.click(await screen.findByRole('button', { name: /New service/ }));
    const field = await screen.findByPlaceholderText('Service name');
    fireEvent.change(field, { target: { value: 'Billing bot' } });
    fireEvent.click(screen.getByRole('button', { name: 'OK' }));
    await waitFor(() => expect(readStartups().map((s) => s.name)).toEqual(['Alpha', 'Billing bot']));
    await within(document.querySelector('.portfolio-home') as HTMLElement).findAllByText(/Billing bot/);
  });
});

describe('changes from another page', () => {
  // What the page-state mirror does when another page's write won: the stored values are put
  // into local storage and the keys told; the shell takes them up and writes on top of them.
  it('takes up the other page\'s startups, selection and pages, and its next write keeps them', async () => {
    const ent = { id: 'entity-1', name: 'Me', kind: 'personal', emoji: '🏠', createdAt: 1 };
    seed([mk('startup-a', 'Alpha', 'entity-1'), mk('startup-b', 'Beta', 'entity-1')], {
      [KEYS.entities]: JSON.stringify([ent]),
      [KEYS.activeEntity]: 'entity-1',
      [KEYS.activeStartup]: 'startup-a',
      [KEYS.pages('startup-a')]: JSON.stringify({ pages: ['pane-a1'], active: 0 }),
      [KEYS.pages('startup-b')]: JSON.stringify({ pages: ['pane-b1'], active: 0 }),
    });
    start();
    fireEvent.click(await screen.findByRole('button', { name: /Terminal/ }));
    await screen.findByRole('toolbar', { name: 'Work toolbar' });
    await waitFor(() => expect(screen.getByTestId('pane-count').textContent).toBe('1 pane'));
    const rail = () => within(screen.getByRole('complementary', { name: 'Startups' }));

    // The other page renamed Beta, added Gamma and split Alpha's page.
    const theirs = [mk('startup-a', 'Alpha', 'entity-1'), mk('startup-b', 'Beta 2', 'entity-1'), mk('startup-c', 'Gamma', 'entity-1')];
    act(() =>
      storage.applyExternal(
        new Map([
          [KEYS.startups, JSON.stringify(theirs)],
          [KEYS.pages('startup-a'), JSON.stringify({ pages: [{ direction: 'row', first: 'pane-a1', second: 'pane-a2' }], active: 0 })],
        ]),
      ),
    );
    await waitFor(() => expect(rail().getByText('Beta 2')).toBeTruthy());
    expect(rail().getByText('Gamma')).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId('pane-count').textContent).toBe('2 panes'));

    // This page's next change is made on top of them.
    key('N', 'KeyN', { ctrl: true, shift: true });
    await waitFor(() => expect(readPages('startup-a')!.pages).toHaveLength(2));
    expect(allLeaves(readPages('startup-a'))).toEqual(expect.arrayContaining(['pane-a1', 'pane-a2']));
    key('2', 'Digit2', { ctrl: true });
    await waitFor(() => expect(localStorage.getItem(KEYS.activeStartup)).toBe('startup-b'));
    expect(readStartups().map((s) => s.name)).toEqual(['Alpha', 'Beta 2', 'Gamma']);

    // The other page's selection of another startup shows that startup's pages.
    const toolbar = () => within(screen.getByRole('toolbar', { name: 'Work toolbar' }));
    expect(toolbar().getByText(/Beta 2/)).toBeTruthy();
    act(() => storage.applyExternal(new Map([[KEYS.activeStartup, 'startup-a']])));
    await waitFor(() => expect(toolbar().getByText(/Alpha/)).toBeTruthy());
    // its second page, the one this page added, is the one shown
    expect(screen.getByTestId('pane-count').textContent).toBe('1 pane');
  });
});

describe('agent hooks and notifications', () => {
  it('a "Stop" hook record updates the pane status and raises a toast that jumps to the pane', async () => {
    seed([mk('startup-a'), mk('startup-b')], {
      [KEYS.activeStartup]: 'startup-a',
      [KEYS.pages('startup-b')]: JSON.stringify({ pages: ['pane-x', 'pane-hooked'], active: 0 }),
    });
    const bridge = start();
    await screen.findByText('Where do you want to work?');
    act(() => bridge.emit('session-hook', JSON.stringify({ pane: 'pane-hooked', event: 'Stop', ts: 1_700_000_000, tpath: '' })));
    expect(sessionStatus.get('pane-hooked').state).toBe('completed');
    const toast = await screen.findByRole('status');
    expect(toast.textContent).toContain('✅ Agent finished');
    expect(toast.textContent).toContain('agent · pane pane-hoo — click to jump');
    fireEvent.click(toast);
    await screen.findByRole('toolbar', { name: 'Work toolbar' });
    // the owning startup became active (not persisted) and its page holding the pane is open
    expect(localStorage.getItem(KEYS.activeStartup)).toBe('startup-a');
    await waitFor(() => expect(screen.getByTestId('focus-hint').textContent).toBe('oked'));
  });

  it('recovered records restore statuses without any notification', async () => {
    seed([mk('startup-a')]);
    start(
      fakeBridge({
        recover_sessions: () => [JSON.stringify({ pane: 'pane-rec', event: 'Notification', ts: 5 })],
      }),
    );
    await waitFor(() => expect(sessionStatus.get('pane-rec').state).toBe('blocked'));
    expect(notifyStore.getCenter()).toEqual([]);
  });
  it('a live record that arrives during the recovery is not overwritten by an older recovered one', async () => {
    seed([mk('startup-a')]);
    let answer: (records: string[]) => void = () => {};
    const bridge = fakeBridge({ recover_sessions: () => new Promise<string[]>((resolve) => (answer = resolve)) });
    start(bridge);
    await waitFor(() => expect(bridge.called('recover_sessions')).toHaveLength(1));
    act(() => bridge.emit('session-hook', JSON.stringify({ pane: 'pane-live', event: 'Stop', ts: 200 })));
    await act(async () => answer([JSON.stringify({ pane: 'pane-live', event: 'UserPromptSubmit', ts: 100 })]));
    await waitFor(() => expect(sessionStatus.get('pane-live').updatedAt).toBe(200_000));
    expect(sessionStatus.get('pane-live').state).toBe('completed');
  });
});

describe('keys outside Mac mode', () => {
  async function work() {
    seed([mk('startup-a'), mk('startup-b')], { [KEYS.activeStartup]: 'startup-a' });
    const bridge = start();
    fireEvent.click(await screen.findByRole('button', { name: /Terminal/ }));
    await screen.findByRole('toolbar', { name: 'Work toolbar' });
    return bridge;
  }

  it('Ctrl+Shift+J toggles the runtime logs and Ctrl+Shift+L opens the pane log instead', async () => {
    await work();
    key('J', 'KeyJ', { ctrl: true, shift: true });
    expect(await screen.findByRole('dialog', { name: '🪵 Logs' })).toBeTruthy();
    key('J', 'KeyJ', { ctrl: true, shift: true });
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '🪵 Logs' })).toBeNull());
    key('L', 'KeyL', { ctrl: true, shift: true });
    expect(await screen.findByRole('dialog', { name: /💬 Conversation log/ })).toBeTruthy();
    expect(screen.queryByRole('dialog', { name: '🪵 Logs' })).toBeNull();
  });

  it('Ctrl+Shift+N adds a page, Ctrl+Shift+S stacks, Ctrl+Shift+W closes, Ctrl+2 selects the second startup', async () => {
    await work();
    await waitFor(() => expect(screen.getByTestId('pane-count').textContent).toBe('1 pane'));
    key('N', 'KeyN', { ctrl: true, shift: true });
    await waitFor(() => expect(readPages('startup-a')!.pages).toHaveLength(2));
    expect(readPages('startup-a')!.active).toBe(1);
    key('S', 'KeyS', { ctrl: true, shift: true });
    await waitFor(() => expect(screen.getByTestId('pane-count').textContent).toBe('2 panes'));
    expect(readPages('startup-a')!.pages[1]).toMatchObject({ direction: 'column' });
    key('W', 'KeyW', { ctrl: true, shift: true });
    await waitFor(() => expect(screen.getByTestId('pane-count').textContent).toBe('1 pane'));
    key('2', 'Digit2', { ctrl: true });
    await waitFor(() => expect(localStorage.getItem(KEYS.activeStartup)).toBe('startup-b'));
  });

  it('Ctrl+Shift+/ opens the shortcuts guide with the Linux chords, Escape closes it', async () => {
    await work();
    key('?', 'Slash', { ctrl: true, shift: true });
    const guide = await screen.findByRole('dialog', { name: '⌨ Keyboard shortcuts' });
    expect(within(guide).getByText('Stack focused pane below').previousElementSibling!.textContent).toBe('CtrlShiftS');
    key('Escape', 'Escape');
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '⌨ Keyboard shortcuts' })).toBeNull());
  });
});

describe('shell frame', () => {
  it('switches the top bar language without a reload', async () => {
    seed([mk('startup-a')]);
    start();
    fireEvent.click(await screen.findByRole('button', { name: '🌐 EN' }));
    expect(screen.getByRole('button', { name: /🗂 엔티티/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: /🔬 터미널/ })).toBeTruthy();
    expect(localStorage.getItem('veskel.lang')).toBe('ko');
  });

  it.each([
    ['📥 Approvals', '📥 Approvals', 'list_all_proposals'],
    ['📅 Upcoming', '📅 Upcoming', 'memory_query'],
    ['🗂️ Rules', '🗂️ Auto-sort rules', 'list_rules'],
    ['📄 Docs', '📄 Documents', 'doc_list'],
    ['🧞 Assistant', '🧞 Assistant', 'assistant_conversations'],
    [/⚠️ Conflicts/, '⚠️ Memory conflicts', 'memory_conflicts'],
  ])('the %s launcher opens its screen, which loads from the back end and closes on ✕', async (launcher, title, cmd) => {
    seed([mk('startup-a')]);
    const bridge = fakeBridge({ [cmd]: () => [] });
    start(bridge);
    fireEvent.click(await screen.findByRole('button', { name: launcher }));
    const dialog = await screen.findByRole('dialog', { name: title });
    await waitFor(() => expect(bridge.called(cmd)).toHaveLength(1));
    expect(within(dialog).queryByText(/not built yet/)).toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: '✕' }));
    expect(screen.queryByRole('dialog', { name: title })).toBeNull();
  });

  it.each([
    ['the page\'s first pane, running an agent, gets the reply with one return', 'claude', [{ id: 'pane-a1', input: 'Run the tests.\r' }], '✓ Sent to the active pane'],
    ['a pane without an agent gets nothing', null, [], 'Not sent — no agent is running in the active pane.'],
  ])('the assistant sends to the agent: %s', async (_name, agent, writes, status) => {
    seed([mk('startup-a')], { [KEYS.pages('startup-a')]: JSON.stringify({ pages: [{ direction: 'row', first: 'pane-a1', second: 'pane-a2' }], active: 0 }) });
    const bridge = start(
      fakeBridge({
        recover_sessions: () => [],
        graph_list: () => [],
        list_all_proposals: () => [],
        assistant_conversations: () => [{ conversation_id: 'c1', title: 'What next?', turn_count: 2 }],
        assistant_history: () => [
          { node_id: 'u', role: 'user', body: 'What next?' },
          { node_id: 'r', role: 'assistant', body: 'Run the\ttests.\n' },
        ],
        pane_agent_provider: () => agent,
        pty_write: () => null,
      }),
    );
    fireEvent.click(await screen.findByRole('button', { name: '🧞 Assistant' }));
    const dialog = await screen.findByRole('dialog', { name: '🧞 Assistant' });
    fireEvent.click(await within(dialog).findByRole('button', { name: /What next\?/ }));
    fireEvent.click(await within(dialog).findByRole('button', { name: '➡️ Send to agent' }));
    await within(dialog).findByText(status);
    expect(bridge.called('pty_write').map((c) => c.args)).toEqual(writes);
  });

  it('a palette send to a pane with no agent says so, and its fix starts the agent and sends', async () => {
    seed([mk('startup-a')], { [KEYS.pages('startup-a')]: JSON.stringify({ pages: ['pane-a1'], active: 0 }) });
    let agent: string | null = null;
    const bridge = start(
      fakeBridge({
        recover_sessions: () => [],
        pane_agent_provider: () => agent,
        pty_write: (a) => {
          if (a.input === 'claude\n') agent = 'claude';
          return null;
        },
      }),
    );
    fireEvent.click(await screen.findByRole('button', { name: /Terminal/ }));
    await screen.findByRole('toolbar', { name: 'Work toolbar' });
    key('K', 'KeyK', { ctrl: true, shift: true });
    const field = await screen.findByPlaceholderText(/Ask for anything/);
    fireEvent.change(field, { target: { value: 'ship the fix' } });
    fireEvent.click(await screen.findByRole('option', { name: /Send as-is/ }, { timeout: 5000 }));
    const notice = await screen.findByText(/^Not sent: no agent runs in that pane/);
    expect(bridge.called('pty_write')).toHaveLength(0);
    fireEvent.click(within(notice.closest('.send-notice') as HTMLElement).getByRole('button', { name: 'Start Claude there and send' }));
    await waitFor(() => expect(bridge.called('pty_write').map((c) => c.args.input)).toEqual(['claude\n', 'ship the fix']), { timeout: 8000 });
    expect(screen.queryByText(/^Not sent:/)).toBeNull();
  });

  it('the welcome card opens the connection centre on the selected startup; the top bar opens the import screen', async () => {
    seed([mk('startup-a', 'Acme'), mk('startup-b', 'Beta')]);
    localStorage.removeItem(KEYS.onboarded);
    setEngineTools(true);
    start(fakeBridge({ connections_list: () => [] }));
    fireEvent.click(await screen.findByRole('button', { name: '📨 Connect your mail and get started' }));
    const connect = await screen.findByRole('dialog', { name: 'Connect Center' });
    expect((within(connect).getByRole('combobox') as HTMLSelectElement).value).toBe('startup-a');
    key('Escape', 'Escape');
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Connect Center' })).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: /Import/ }));
    const importer = await screen.findByRole('dialog', { name: '📥 Import existing work' });
    // a click on the backdrop, outside the card, closes it
    fireEvent.click(importer.parentElement!);
    expect(screen.queryByRole('dialog', { name: '📥 Import existing work' })).toBeNull();
  });

  it.each([
    {
      lang: 'en',
      terminal: /🔬 Terminal/,
      upcoming: ['📅 Upcoming', 'Upcoming calendar events', '📅 Upcoming'],
      rules: ['🗂️ Rules', '🗂️ Auto-sort rules'],
      lab: ['🔬 Lab', '🔬 Lab'],
    },
    {
      lang: 'ko',
      terminal: /🔬 터미널/,
      upcoming: ['📅 다가오는 일정', '다가오는 캘린더 일정', '📅 다가오는 일정'],
      rules: ['🗂️ 규칙', '🗂️ 자동 분류 규칙'],
      lab: ['🔬 연구소', '🔬 연구소'],
    },
  ])('launchers and the frames they open speak the interface language: $lang', async ({ lang, terminal, upcoming, rules, lab }) => {
    seed([mk('startup-a')], { 'veskel.lang': lang });
    start();
    const [upText, upTip, upFrame] = upcoming;
    const button = await screen.findByRole('button', { name: upText });
    expect(button.getAttribute('title')).toBe(upTip);
    fireEvent.click(button);
    fireEvent.click(within(await screen.findByRole('dialog', { name: upFrame })).getByRole('button', { name: /✕/ }));
    const column = screen.getByLabelText('Launchers');
    fireEvent.click(within(column).getByRole('button', { name: rules[0] }));
    expect(await screen.findByRole('dialog', { name: rules[1] })).toBeTruthy();

    // the startup's own tools join the column once a startup's workspace shows
    fireEvent.click(screen.getByRole('button', { name: terminal }));
    fireEvent.click(await within(column).findByRole('button', { name: lab[0] }));
    // the Lab drawer is loaded when it first opens
    expect(await screen.findByRole('dialog', { name: lab[1] })).toBeTruthy();
    const texts = within(column)
      .getAllByRole('button')
      .map((b) => `${b.textContent} ${b.getAttribute('title')}`);
    expect(texts).toHaveLength(9);
    if (lang === 'ko') expect(texts.filter((x) => /[A-Za-z]{3,}/.test(x.replace('tv-verify', '')))).toEqual([]);
  });

  it('Escape closes only the newest of two open dialogs', async () => {
    seed([mk('startup-a')]);
    start();
    fireEvent.click(await screen.findByRole('button', { name: '📅 Upcoming' }));
    await screen.findByRole('dialog', { name: '📅 Upcoming' });
    key('J', 'KeyJ', { ctrl: true, shift: true });
    await screen.findByRole('dialog', { name: '🪵 Logs' });
    key('Escape', 'Escape');
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '🪵 Logs' })).toBeNull());
    expect(screen.getByRole('dialog', { name: '📅 Upcoming' })).toBeTruthy();
    key('Escape', 'Escape');
    await waitFor(() => expect(screen.queryByRole('dialog', { name: '📅 Upcoming' })).toBeNull());
  });

  it('dismissing the welcome card is remembered', async () => {
    start();
    fireEvent.click(await screen.findByRole('button', { name: 'Just look around' }));
    expect(localStorage.getItem(KEYS.onboarded)).toBe('1');
    expect(screen.queryByRole('heading', { name: '👋 Welcome to Plorin' })).toBeNull();
  });
});
