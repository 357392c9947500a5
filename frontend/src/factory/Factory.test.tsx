import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { Factory, type FactoryProps } from './Factory';
import { inspectUserScreenSpecStorage } from './storage';

function mount(props: Partial<FactoryProps> = {}) {
  const onClose = vi.fn();
  render(
    <TextProvider>
      <Factory onClose={onClose} {...props} />
    </TextProvider>,
  );
  return { onClose, dialog: screen.getByRole('dialog', { name: 'Screen Factory' }) };
}

beforeEach(() => localStorage.clear());
afterEach(() => cleanup());

describe('Screen Factory', () => {
  it('without a startup it is a preview: send and install are off, the pack button says why', () => {
    const { dialog } = mount();
    fireEvent.click(within(dialog).getByRole('button', { name: 'GDPR example' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create draft' }));
    const send = within(dialog).getByRole('button', { name: 'Send to agent' }) as HTMLButtonElement;
    const install = within(dialog).getByRole('button', { name: 'Install into active Area and open' }) as HTMLButtonElement;
    const pack = within(dialog).getByRole('button', { name: 'Install Pack into active Areas' }) as HTMLButtonElement;
    expect([send.disabled, install.disabled, pack.disabled]).toEqual([true, true, true]);
    expect(send.title).toBe('Factory preview with no active startup agent dispatch.');
    expect(install.title).toBe('Select a workspace first to install directly into an Area.');
    expect(pack.title).toBe('Select a workspace first to install the full Pack into Areas.');
    expect(within(dialog).getByText('Factory preview: graph history is off until this screen runs inside an Area.')).toBeTruthy();
  });

  it('a draft with contract errors cannot be saved or installed and lists its issue verbatim', () => {
    const install = vi.fn();
    const { dialog } = mount({ onInstallDraftToActiveArea: install, activeStartupName: 'Acme' });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Factory Chat' }), { target: { value: '결제 알림 정리' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create draft' }));
    expect(within(dialog).getByText('1 contract errors')).toBeTruthy();
    expect(within(dialog).getByText('error: Action block "Apply after approval" references unknown contract billing.apply_after_approval.')).toBeTruthy();
    const installButton = within(dialog).getByRole('button', { name: 'Install into active Area and open' }) as HTMLButtonElement;
    expect(installButton.disabled).toBe(true);
    expect(installButton.title).toBe('Fix action contract errors before installing this screen.');
    expect((within(dialog).getByRole('button', { name: 'Save to catalog only' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Reject' }));
    expect(within(dialog).getByText('Draft rejected. Nothing was saved or installed.')).toBeTruthy();
    expect(install).not.toHaveBeenCalled();
  });

  it('install hands the draft to the shell and reports where it went', async () => {
    const install = vi.fn(async (_spec: unknown) => ({ zone: 'earn', scopeId: 's.earn.s-1', screenTitle: 'Refund review' }));
    const { dialog } = mount({ onInstallDraftToActiveArea: install, activeStartupName: 'Acme' });
    fireEvent.click(dialog.querySelector('.fac-template[data-template-id="refund-review"]')!);
    const button = within(dialog).getByRole('button', { name: 'Install into active Area and open' }) as HTMLButtonElement;
    expect(button.title).toBe('Install into the right Area of the current workspace (Acme) and open it right away.');
    fireEvent.click(button);
    expect(await within(dialog).findByText('Installed "Refund review" into Acme / earn. Opening screen...')).toBeTruthy();
    expect(install.mock.calls[0]![0]).toMatchObject({ id: 'refund-review' });
  });

  it('saving the pack selects its first screen; deleting the selected unit selects the first unit', () => {
    const { dialog } = mount();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save Pack to catalog' }));
    expect(within(dialog).getByText('Saved 19 workflow screens to Factory catalog. Use the active-Area pack button to wire them into a startup.')).toBeTruthy();
    expect(inspectUserScreenSpecStorage().specs).toHaveLength(19);
    const list = within(dialog).getByRole('list', { name: 'Catalog' });
    const selected = list.querySelector('.fac-unit-on')!;
    expect(selected.getAttribute('data-unit-type')).toBe('screen-release-notarization');
    fireEvent.click(within(selected as HTMLElement).getByRole('button', { name: 'Delete' }));
    expect(inspectUserScreenSpecStorage().specs).toHaveLength(18);
    const first = list.querySelector('[data-unit-type]')!;
    expect(first.classList.contains('fac-unit-on')).toBe(true);
  });

  it('Escape and the backdrop close it', () => {
    const { onClose, dialog } = mount();
    fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
