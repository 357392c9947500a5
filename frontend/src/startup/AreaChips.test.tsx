// The Engines view's area chips: the checklist progress each carries, its complete mark, when it
// is dimmed, its tooltip in both languages, and the Engines view's loading line for the workbench.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLUSTER_KEYS, type ClusterKey } from '../areas/areas';
import { applyRemoteChecklistEntry, toggleChecklistItem } from '../areas/zoneStore';
import { TextProvider } from '../i18n/TextProvider';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore, type KeyValueStore } from '../state/storage';
import type { Startup } from '../state/store';
import { AreaChips } from './AreaChips';
import { areaChip } from './startupModel';
import StartupView from './StartupView';

const bench = vi.hoisted(() => {
  let open: () => void = () => {};
  const gate = new Promise<void>((r) => (open = r));
  return { gate, open: () => open() };
});

vi.mock('../workbench/WorkbenchPanel', async () => {
  await bench.gate;
  return { WorkbenchPanel: () => <section aria-label="workbench stub" /> };
});

afterEach(cleanup);

describe('areaChip', () => {
  it.each([
    ['nothing recorded, checklist open', 0, { done: 0, total: 2 }, { progress: '0/2', complete: false, dim: true }],
    ['nothing recorded, checklist done', 0, { done: 2, total: 2 }, { progress: '2/2', complete: true, dim: false }],
    ['records, checklist open', 3, { done: 1, total: 2 }, { progress: '1/2', complete: false, dim: false }],
    ['records, checklist done', 4, { done: 1, total: 1 }, { progress: '1/1', complete: true, dim: false }],
    // an area without checklist items is never complete
    ['nothing recorded, no checklist', 0, { done: 0, total: 0 }, { progress: '0/0', complete: false, dim: true }],
    ['records, no checklist', 5, { done: 0, total: 0 }, { progress: '0/0', complete: false, dim: false }],
  ])('%s', (_, count, checklist, want) => {
    const chip = areaChip('Run', count, checklist);
    expect({ progress: chip.progress, complete: chip.complete, dim: chip.dim }).toEqual(want);
    expect(chip.title).toBe(`Run · ${count} · ${want.progress}`);
  });
});

const counts = (over: Partial<Record<ClusterKey, number>> = {}) =>
  Object.fromEntries(CLUSTER_KEYS.map((k) => [k, over[k] ?? 0])) as Record<ClusterKey, number>;

function chips(store: KeyValueStore, lang: 'en' | 'ko', over: Partial<Record<ClusterKey, number>>, onOpen = vi.fn()) {
  const langStore = memoryStore();
  langStore.set('veskel.lang', lang);
  render(
    <TextProvider store={langStore}>
      <AreaChips startupId="acme" counts={counts(over)} recommended="earn" onOpen={onOpen} store={store} />
    </TextProvider>,
  );
  const chip = (area: string) => document.querySelector<HTMLButtonElement>(`.chip[data-area="${area}"]`)!;
  return { chip, onOpen };
}

describe('AreaChips', () => {
  it('carry each area\'s checklist progress, mark a finished one, and dim only an idle open one', () => {
    const store = memoryStore();
    // Lab's two items done, Run's first of three
    for (const id of ['build-readme', 'build-deploy', 'run-alert']) toggleChecklistItem('acme', id, store);
    // another startup's marks count for nothing here
    toggleChecklistItem('other', 'guard-2fa', store);
    const { chip, onOpen } = chips(store, 'en', { run: 2 });

    expect(chip('lab').className).toContain('complete');
    expect(chip('lab').className).not.toContain('dim');
    expect(within(chip('lab')).getByText('✓')).toBeTruthy();
    expect(chip('lab').title).toBe('Lab · 0 · 2/2');

    expect(chip('run').className).not.toMatch(/dim|complete/);
    expect(chip('run').querySelector('.chip-progress')!.textContent).toBe('1/3');
    expect(chip('run').title).toBe('Run · 2 · 1/3');

    expect(chip('guard').className).toContain('dim');
    expect(chip('guard').title).toBe('Guard · 0 · 0/3');
    expect(chip('earn').className).toContain('active');

    fireEvent.click(chip('run'));
    expect(onOpen).toHaveBeenCalledWith('run');
  });

  it('read the checklist again when the cloud sync brings other marks', () => {
    const store = memoryStore();
    const { chip } = chips(store, 'en', {});
    expect(chip('build').className).toContain('dim');
    applyRemoteChecklistEntry('acme', 'build-release', true, 10, store);
    act(() => void window.dispatchEvent(new CustomEvent('veskel:remote-data')));
    expect(chip('build').className).toContain('complete');
    expect(chip('build').title).toBe('Build · 0 · 1/1');
  });

  it('speak the interface language in their label and tooltip', () => {
    const store = memoryStore();
    toggleChecklistItem('acme', 'build-release', store);
    const { chip } = chips(store, 'ko', { lab: 1 });
    expect(chip('build').title).toBe('만들다 · 0 · 1/1');
    expect(within(chip('build')).getByText('✓').title).toBe('완료');
    expect(chip('lab').title).toBe('연구소 · 1 · 0/2');
  });
});

describe('the Engines view', () => {
  const acme: Startup = { id: 'acme', name: 'Acme', emoji: '🚀', createdAt: 1 };
  beforeEach(() => localStorage.clear());

  it('shows "Loading workbench..." while the workbench loads, and the area chips with their progress', async () => {
    toggleChecklistItem('acme', 'build-release');
    const invoke = (async (cmd: string) => {
      if (cmd === 'graph_list') return [];
      throw `unknown command: ${cmd}`;
    }) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
    const listen = (() => () => {}) as unknown as typeof import('../ipc').listen;
    render(
      <TextProvider>
        <StartupView
          startup={acme}
          invoke={invoke}
          listen={listen}
          status={createSessionStatusStore(memoryStore(), () => Date.now())}
          ownerTools
        />
      </TextProvider>,
    );
    fireEvent.click(await screen.findByRole('button', { name: /⚙ Engines/ }));
    expect(await screen.findByText('Loading workbench...')).toBeTruthy();
    const group = screen.getByRole('group', { name: 'Areas' });
    expect(within(group).getByTitle('Build · 0 · 1/1').className).toContain('complete');
    await act(async () => bench.open());
    expect(await screen.findByRole('region', { name: 'workbench stub' })).toBeTruthy();
    expect(screen.queryByText('Loading workbench...')).toBeNull();
  });
});
