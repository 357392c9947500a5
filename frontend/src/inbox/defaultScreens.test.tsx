import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { listZoneScreens, removeZoneScreen, zoneScreensKey } from '../areas/zoneStore';
import { TextProvider } from '../i18n/TextProvider';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { WIDGET_TS_KEY } from '../state/widgetSettings';
import { memoryStore } from '../state/storage';
import type { Startup } from '../state/store';
import StartupView from '../startup/StartupView';
import { resetZoneState } from '../terminal/send';
import { resetRegisteredWidgets } from '../widgets/registry';
import { registerAreaScreens } from './registerAreaScreens';

const acme: Startup = { id: 'acme', name: 'Acme', emoji: '🚀', createdAt: 1 };
const DEFAULTS = [
  ['sell', 'email-support'],
  ['run', 'run-ops'],
  ['earn', 'earn-money'],
  ['build', 'build-product'],
  ['guard', 'guard-risk'],
  ['steer', 'steer-brief'],
] as const;

const invoke = (async (cmd: string) => {
  if (cmd === 'graph_list') return [];
  if (cmd === 'usage_pulse') return { startups: [] };
  throw new Error(`unknown command: ${cmd}`);
}) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
const listen = (() => () => {}) as unknown as typeof import('../ipc').listen;

function mount(onWorkspace = vi.fn()) {
  render(
    <TextProvider>
      <StartupView startup={acme} invoke={invoke} listen={listen} status={createSessionStatusStore(memoryStore())} onWorkspace={onWorkspace} />
    </TextProvider>,
  );
  return onWorkspace;
}

beforeEach(() => {
  localStorage.clear();
  resetZoneState();
  resetRegisteredWidgets();
  registerAreaScreens();
});
afterEach(cleanup);

describe('opening the startup view', () => {
  it('gives each area its default screen once, time-stamped, and again after a removal', async () => {
    mount();
    cleanup();
    mount();
    for (const [area, type] of DEFAULTS) expect(listZoneScreens('acme', area).map((e) => e.type)).toEqual([type]);
    expect(listZoneScreens('acme', 'lab')).toEqual([]);
    expect(listZoneScreens('acme', 'reach')).toEqual([]);
    const stamps = JSON.parse(localStorage.getItem(WIDGET_TS_KEY)!);
    expect(Object.keys(stamps).sort()).toEqual(DEFAULTS.map(([a]) => zoneScreensKey('acme', a)).sort());

    removeZoneScreen('acme', 'sell', listZoneScreens('acme', 'sell')[0]!.id);
    cleanup();
    mount();
    expect(listZoneScreens('acme', 'sell').map((e) => e.type)).toEqual(['email-support']);
  });

  it('the map opens an area page holding its screen, and Lab the workspace', async () => {
    const onWorkspace = mount();
    const map = await screen.findByRole('region', { name: 'Business map' });
    fireEvent.click(map.querySelector('[data-area="lab"]')!);
    expect(onWorkspace).toHaveBeenCalledTimes(1);
    fireEvent.click(map.querySelector('[data-area="run"]')!);
    const area = await screen.findByRole('region', { name: '⚙️ Run' }, { timeout: 5000 });
    const screens = within(area).getByRole('region', { name: 'Screens' });
    fireEvent.click(within(screens).getByText('Deploy · CI · incidents'));
    const run = await screen.findByRole('region', { name: '⚙️ Run — Deploy · CI · incidents' }, { timeout: 5000 });
    // the unit loads through the page's own back end, which jsdom lacks: the empty screen shows
    expect(await within(run).findByText('Connect Center')).toBeTruthy();
  });
});
