import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { USER_SCREEN_SPEC_STORAGE_KEY } from '../factory/storage';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import { resetZoneState } from '../terminal/send';
import { ZonePage, type ZonePageProps } from './ZonePage';
import { zoneScreensKey } from './zoneStore';

const flags = vi.hoisted(() => new Set<string>());
vi.mock('../state/featureFlags', async (original) => ({
  ...(await original<typeof import('../state/featureFlags')>()),
  isEnabled: (name: string) => flags.has(name),
}));

function mount(zone: string) {
  const invoke = (async (cmd: string) => {
    if (cmd === 'graph_query') return [];
    if (cmd === 'usage_pulse') return { startups: [] };
    return null;
  }) as NonNullable<ZonePageProps['invoke']>;
  const listen = (() => () => {}) as unknown as NonNullable<ZonePageProps['listen']>;
  render(
    <TextProvider>
      <ZonePage startupId="s" clusterKey={zone} nodes={[]} now={Date.now()} invoke={invoke} listen={listen} status={createSessionStatusStore(memoryStore())} grant="/w" />
    </TextProvider>,
  );
}
const storedScreens = (zone: string) => JSON.parse(localStorage.getItem(zoneScreensKey('s', zone)) ?? '[]') as { type: string }[];

beforeEach(() => {
  localStorage.clear();
  resetZoneState();
  flags.clear();
});
afterEach(() => cleanup());

describe('template pickers of an area page', () => {
  it('"Founder Ops" lists the area templates, filters them, installs one and opens it', async () => {
    mount('guard');
    fireEvent.click(screen.getByRole('button', { name: 'Founder Ops' }));
    const picker = screen.getByRole('dialog', { name: 'Founder Ops' });
    // the guard area's own templates come first
    expect(within(picker).getAllByRole('button')[0]!.textContent).toMatch(/License compliance|GDPR delete request|Expense review/);
    fireEvent.change(within(picker).getByPlaceholderText('refund, instagram, gdpr, release...'), { target: { value: 'zzqx' } });
    expect(within(picker).getByText('No matching Founder Ops template')).toBeTruthy();
    fireEvent.change(within(picker).getByPlaceholderText('refund, instagram, gdpr, release...'), { target: { value: 'gdpr' } });
    fireEvent.click(within(picker).getByRole('button', { name: /GDPR delete request/ }));
    expect(await screen.findByRole('region', { name: 'GDPR delete request' })).toBeTruthy();
    expect(storedScreens('guard').map((e) => e.type)).toEqual(['screen-gdpr-delete-request']);
    fireEvent.click(screen.getByTitle('Back to the area'));
    expect(await screen.findByText('GDPR delete request')).toBeTruthy();
  });

  it('"+ Screen" shows the workflow screens group, searched with the units', () => {
    mount('earn');
    fireEvent.click(screen.getByRole('button', { name: '+ Screen' }));
    const pop = screen.getByRole('dialog', { name: '+ Screen' });
    const group = within(pop).getByRole('group', { name: 'Workflow screens' });
    expect(within(group).getByRole('button', { name: /◆ Refund review/ })).toBeTruthy();
    fireEvent.change(within(pop).getByRole('textbox'), { target: { value: 'payment-processor' } });
    expect(within(pop).getByRole('group', { name: 'Workflow screens' })).toBeTruthy();
    fireEvent.change(within(pop).getByRole('textbox'), { target: { value: 'zzqx' } });
    expect(within(pop).queryByRole('group', { name: 'Workflow screens' })).toBeNull();
    expect(within(pop).getByText('Not in catalog')).toBeTruthy();
  });

  it('a saved-screen storage in recovery blocks the install and says why', () => {
    localStorage.setItem(USER_SCREEN_SPEC_STORAGE_KEY, 'not json');
    mount('earn');
    fireEvent.click(screen.getByRole('button', { name: 'Founder Ops' }));
    fireEvent.click(within(screen.getByRole('dialog', { name: 'Founder Ops' })).getByRole('button', { name: /Refund review/ }));
    expect(screen.getByRole('status').textContent).toMatch(/^Install blocked: ScreenSpec storage needs recovery before saving: ScreenSpec storage JSON is corrupt/);
    expect(storedScreens('earn').some((e) => e.type.startsWith('screen-'))).toBe(false);
    expect(localStorage.getItem(USER_SCREEN_SPEC_STORAGE_KEY)).toBe('not json');
  });

  it('the strip card appears only with its flag and installs from its chips', async () => {
    mount('earn');
    expect(screen.queryByRole('button', { name: 'Open work screen ▸' })).toBeNull();
    cleanup();
    flags.add('founderOpsMockScreens');
    mount('earn');
    fireEvent.click(screen.getByRole('button', { name: 'Open work screen ▸' }));
    fireEvent.change(screen.getByPlaceholderText('refund, instagram, gdpr...'), { target: { value: 'invoice' } });
    fireEvent.click(screen.getByRole('button', { name: /Invoice reissue/ }));
    expect(await screen.findByRole('region', { name: 'Invoice reissue' })).toBeTruthy();
  });
});
