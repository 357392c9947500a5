import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryStore } from '../state/storage';
import { WIDGET_TS_KEY } from '../state/widgetSettings';
import {
  addZoneWidget,
  applyRemoteChecklistEntry,
  checkedChecklistItems,
  checklistKey,
  installDefaultZoneScreens,
  installZoneScreen,
  listChecklistEntries,
  listZoneScreens,
  listZoneWidgets,
  removeZoneScreen,
  removeZoneWidget,
  stampedStore,
  toggleChecklistItem,
  zoneScreensKey,
  zoneWidgetsKey,
} from './zoneStore';
import { checklistProgress } from './essentials';

afterEach(() => vi.restoreAllMocks());

describe('area instance lists', () => {
  it.each([
    ['not JSON', '{oops'],
    ['not a list', '{"id":"w-1","type":"money"}'],
    ['entries without string id and type', '[{"id":1,"type":"money"},{"type":"x"},null,{"id":"w-1","type":"money","extra":1}]'],
  ])('an unreadable value reads as what survives: %s', (_, raw) => {
    const store = memoryStore({ [zoneWidgetsKey('s', 'earn')]: raw });
    const kept = listZoneWidgets('s', 'earn', store);
    expect(kept.every((e) => typeof e.id === 'string' && typeof e.type === 'string')).toBe(true);
    expect(kept.length).toBeLessThanOrEqual(1);
  });

  it('adds with fresh ids, removes by id, and keeps widgets and screens apart', () => {
    const store = memoryStore();
    const [a] = addZoneWidget('s', 'earn', 'money', store);
    const list = addZoneWidget('s', 'earn', 'money', store);
    expect(a!.id).toMatch(/^w-[0-9a-z]+-[0-9a-z]{3}$/);
    expect(list).toHaveLength(2);
    expect(list[0]!.id).not.toBe(list[1]!.id);
    const { instance } = installZoneScreen('s', 'earn', 'trading', store);
    expect(instance.id).toMatch(/^s-/);
    expect(removeZoneWidget('s', 'earn', a!.id, store)).toEqual([list[1]]);
    expect(listZoneScreens('s', 'earn', store)).toEqual([instance]);
    expect(removeZoneScreen('s', 'earn', instance.id, store)).toEqual([]);
  });

  it('the stamped store records when each key was written', () => {
    const base = memoryStore();
    addZoneWidget('s', 'run', 'checklist', stampedStore(base, () => 42));
    expect(JSON.parse(base.get(WIDGET_TS_KEY)!)).toEqual({ [zoneWidgetsKey('s', 'run')]: 42 });
  });

  it('installs each default screen once, and again after it was removed', () => {
    const store = memoryStore();
    installDefaultZoneScreens('s', store);
    installDefaultZoneScreens('s', store);
    expect(listZoneScreens('s', 'sell', store).map((e) => e.type)).toEqual(['email-support']);
    expect(listZoneScreens('s', 'lab', store)).toEqual([]);
    expect(listZoneScreens('s', 'reach', store)).toEqual([]);
    removeZoneScreen('s', 'sell', listZoneScreens('s', 'sell', store)[0]!.id, store);
    installDefaultZoneScreens('s', store);
    expect(listZoneScreens('s', 'sell', store).map((e) => e.type)).toEqual(['email-support']);
    expect(store.get(zoneScreensKey('s', 'steer'))).toContain('steer-brief');
  });
});

describe('essentials checklist', () => {
  it('reads a legacy list as checked at time 0, so a later remote entry replaces it', () => {
    const store = memoryStore({ [checklistKey('s')]: '["run-alert", 7]' });
    expect(listChecklistEntries('s', store)).toEqual([{ itemId: 'run-alert', checked: true, updatedAt: 0 }]);
    expect(applyRemoteChecklistEntry('s', 'run-alert', false, 1, store)).toBe(true);
    expect(checkedChecklistItems('s', store).size).toBe(0);
  });

  it.each([
    ['newer remote wins', 100, 200, true, false],
    ['equal time keeps the local entry', 100, 100, false, true],
    ['older remote is ignored', 100, 50, false, true],
  ])('last writer wins: %s', (_, localT, remoteT, applied, stillChecked) => {
    const store = memoryStore({ [checklistKey('s')]: JSON.stringify({ 'run-alert': { c: true, t: localT } }) });
    expect(applyRemoteChecklistEntry('s', 'run-alert', false, remoteT, store)).toBe(applied);
    expect(checkedChecklistItems('s', store).has('run-alert')).toBe(stillChecked);
  });

  it('drops entries without a boolean c and reads a bad t as 0; unreadable values read as empty', () => {
    const store = memoryStore({ [checklistKey('s')]: JSON.stringify({ a: { c: 'yes', t: 1 }, b: { c: true, t: 'x' } }) });
    expect(listChecklistEntries('s', store)).toEqual([{ itemId: 'b', checked: true, updatedAt: 0 }]);
    expect(listChecklistEntries('t', memoryStore({ [checklistKey('t')]: 'nope' }))).toEqual([]);
  });

  it('toggling twice leaves the item unchecked with a newer time, announcing each toggle', () => {
    const store = memoryStore();
    const seen: Event[] = [];
    const on = (e: Event) => seen.push(e);
    window.addEventListener('veskel:sync', on);
    let now = 10;
    try {
      expect(toggleChecklistItem('s', 'earn-payment', store, () => now).has('earn-payment')).toBe(true);
      expect(checklistProgress('s', 'earn', store)).toEqual({ done: 1, total: 4 });
      now = 20;
      expect(toggleChecklistItem('s', 'earn-payment', store, () => now).has('earn-payment')).toBe(false);
    } finally {
      window.removeEventListener('veskel:sync', on);
    }
    expect(seen).toHaveLength(2);
    expect(listChecklistEntries('s', store)).toEqual([{ itemId: 'earn-payment', checked: false, updatedAt: 20 }]);
  });
});
