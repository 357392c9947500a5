import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import { KEYS } from '../state/store';
import { deriveHome, parsePulse } from './homeModel';
import PortfolioHome from './PortfolioHome';

const NOW = Date.now();
const iso = (daysAgo: number) => new Date(NOW - daysAgo * 86400000).toISOString();
const st = (id: string, name: string) => ({ id, name, emoji: '🚀', createdAt: 1 });

function seed() {
  localStorage.setItem(KEYS.startups, JSON.stringify([st('a', 'Alpha'), st('b', 'Beta'), st('c', 'Gamma')]));
  localStorage.setItem(KEYS.pages('a'), JSON.stringify({ pages: ['pane-a-aaaa'], active: 0 }));
  localStorage.setItem(KEYS.pages('b'), JSON.stringify({ pages: ['pane-b-bbbb'], active: 0 }));
  localStorage.setItem(KEYS.pages('c'), JSON.stringify({ pages: ['pane-c-cccc'], active: 0 }));
}

function mount(nodes: unknown[] = [], pulse: unknown = { startups: [] }) {
  const status = createSessionStatusStore(memoryStore(), () => Date.now());
  const calls: string[] = [];
  const listeners = new Set<() => void>();
  const invoke = (async (cmd: string) => {
    calls.push(cmd);
    if (cmd === 'graph_list') return nodes;
    if (cmd === 'usage_pulse') return pulse;
    throw `unknown command: ${cmd}`;
  }) as <T>(cmd: string) => Promise<T>;
  const listen = ((_: string, fn: () => void) => {
    listeners.add(fn);
    return () => listeners.delete(fn);
  }) as unknown as typeof import('../ipc').listen;
  const onOpen = vi.fn();
  render(
    <TextProvider>
      <PortfolioHome onOpen={onOpen} onBack={() => {}} onCreateService={() => {}} invoke={invoke} listen={listen} status={status} />
      <input aria-label="elsewhere" />
    </TextProvider>,
  );
  return { status, calls, onOpen, emitWorkNew: () => listeners.forEach((l) => l()) };
}

const rowNames = () => [...document.querySelectorAll('.home-row strong')].map((e) => e.textContent);
const selectedName = () => document.querySelector('.home-row.selected strong')?.textContent;

beforeEach(() => {
  localStorage.clear();
  seed();
});
afterEach(cleanup);

describe('PortfolioHome', () => {
  it('ranks the blocked startup first, longest wait first; the waiting card opens its pane', async () => {
    const { status, onOpen, calls, emitWorkNew } = mount([
      { node_id: 'c/issue/1', startup_id: 'c', node_type: 'issue', title: 'Down', created_at: iso(1) },
      { node_id: 'a/gmail/1', startup_id: 'a', node_type: 'message', title: 'Invoice', created_at: iso(0.1) },
    ]);
    // issues first, then the longer quiet: Beta has no record at all
    await waitFor(() => expect(rowNames()).toEqual(['Gamma', 'Beta', 'Alpha']));
    act(() => {
      status.applyHookRecord(JSON.stringify({ pane: 'pane-b-bbbb', event: 'Notification', ts: NOW / 1000 - 600 }));
      status.applyHookRecord(JSON.stringify({ pane: 'pane-a-aaaa', event: 'Notification', ts: NOW / 1000 - 120 }));
    });
    expect(rowNames()).toEqual(['Beta', 'Alpha', 'Gamma']);
    expect(screen.getByTestId('home-readout').textContent).toBe('3 STARTUPS · 0 WORKING · 2 NEED YOU · 1 QUIET');
    expect(screen.getByText('● NEEDS YOU — 2 agent(s) waiting on you')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Beta 10m/ }));
    expect(onOpen).toHaveBeenCalledWith('b', 'pane-b-bbbb');
    screen.getByText('📨 New mail — 1 items');
    emitWorkNew();
    expect(calls.filter((c) => c === 'graph_list')).toHaveLength(2);
  });

  it('moves with j/k and arrows outside text fields, stops at the ends, opens on Enter', async () => {
    const { onOpen } = mount();
    await waitFor(() => expect(rowNames()).toHaveLength(3));
    expect(selectedName()).toBe(rowNames()[0]);
    const keys = (k: string, target: Element | Window = window, init: KeyboardEventInit = {}) => fireEvent.keyDown(target, { key: k, ...init });
    keys('j');
    keys('ArrowDown');
    keys('j');
    expect(selectedName()).toBe(rowNames()[2]);
    keys('k');
    expect(selectedName()).toBe(rowNames()[1]);
    keys('j', window, { ctrlKey: true });
    expect(selectedName()).toBe(rowNames()[1]);
    const field = screen.getByLabelText('elsewhere');
    field.focus();
    keys('j', field);
    expect(selectedName()).toBe(rowNames()[1]);
    field.blur();
    keys('Enter');
    const id = document.querySelector('.home-row.selected')!.getAttribute('data-startup-id');
    expect(onOpen).toHaveBeenCalledWith(id);
  });

  it('clamps the selection when the rows shrink', async () => {
    mount();
    await waitFor(() => expect(rowNames()).toHaveLength(3));
    fireEvent.keyDown(window, { key: 'j' });
    fireEvent.keyDown(window, { key: 'j' });
    expect(selectedName()).toBe(rowNames()[2]);
    cleanup();
    localStorage.setItem(KEYS.startups, JSON.stringify([st('a', 'Alpha')]));
    mount();
    await waitFor(() => expect(rowNames()).toEqual(['Alpha']));
    expect(selectedName()).toBe('Alpha');
  });

  it('shows friction and idle badges from the pulse', async () => {
    mount([], { startups: [
      { startup_id: 'a', tool_errors_week: 2, blocks_week: 1, days_since_active: 2 },
      { startup_id: 'b', tool_errors_week: 0, blocks_week: 0, days_since_active: 3 },
    ] });
    await screen.findByText('🔧 3/wk');
    expect(screen.getByText('💤 3d').closest('.home-row')!.getAttribute('data-startup-id')).toBe('b');
    expect(screen.queryByText('💤 2d')).toBeNull();
  });
});

describe('deriveHome', () => {
  const idx = [
    { startup: st('a', 'A'), paneIds: ['p1'] },
    { startup: { ...st('b', 'B'), entityId: 'e2' }, paneIds: ['p2'] },
    { startup: { ...st('c', 'C'), entityId: 'e1' }, paneIds: ['p3'] },
  ];
  const status = (id: string) => (id === 'p2' ? { state: 'thinking' as const, updatedAt: 5 } : { state: 'idle' as const, updatedAt: 0 });

  it('sorts a startup without records as quiet for 9999 days ahead of ones with records, working or not', () => {
    const m = deriveHome({
      index: idx,
      status,
      nodes: [
        { node_id: 'b/c/1', startup_id: 'b', created_at: iso(1) },
        { node_id: 'c/c/1', startup_id: 'c', created_at: iso(5) },
        { node_id: 'z/gmail/1', startup_id: 'unknown', created_at: iso(0) },
      ],
      pulse: parsePulse(null),
      now: NOW,
      entityId: null,
    });
    expect(m.rows.map((r) => [r.startup.id, r.signal, Math.round(r.rank.daysQuiet)])).toEqual([
      ['a', 'none', 9999],
      ['c', 'none', 5],
      ['b', 'working', 1],
    ]);
    expect(m.mail).toEqual([]); // unknown startups' mail is not shown
  });

  it('limits rows to the entity while agents online count every startup', () => {
    const m = deriveHome({ index: idx, status, nodes: [], pulse: new Map(), now: NOW, entityId: 'e1' });
    expect(m.rows.map((r) => r.startup.id)).toEqual(['a', 'c']);
    expect(m.agentsOnline).toBe(1);
  });
});
