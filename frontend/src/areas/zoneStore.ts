// The per-startup, per-area data behind the area pages: the widget and screen instances placed in
// each area, and the essentials checklist with its state. Every read falls back to an empty value
// on a missing key, unreadable storage or text that does not parse; every write failure is ignored
// (the page still shows the change). The checklist keeps a time per entry so the cloud copy can be
// merged "last writer wins".
import { createWidgetSettings } from '../state/widgetSettings';
import { readJson, storage as defaultStorage, writeJson, type KeyValueStore } from '../state/storage';
import type { ClusterKey } from './areas';

// What widgets and stores need of a store: the plain local storage or the time-stamping one.
export interface ZoneStore {
  get(key: string): string | null;
  set(key: string, value: string): unknown;
}

// Writes through the time-stamping store, so the keys take part in cloud sync.
export function stampedStore(s: KeyValueStore = defaultStorage, now: () => number = Date.now): ZoneStore {
  const ws = createWidgetSettings(s, now);
  return { get: (k) => ws.get(k), set: (k, v) => ws.setStamped(k, v) };
}

const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';
const random3 = () => Array.from({ length: 3 }, () => ALPHABET[Math.floor(Math.random() * 36)]).join('');

// "{prefix}-{base-36 ms}-{3 random}", a fresh suffix while the id is taken.
export function shortId(prefix: string, taken: (id: string) => boolean, now: () => number = Date.now, rand: () => string = random3): string {
  for (let i = 0; ; i += 1) {
    const id = `${prefix}-${now().toString(36)}-${rand()}${i >= 8 ? `-${i}` : ''}`;
    if (!taken(id)) return id;
  }
}

function parse(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

const write = (store: ZoneStore, key: string, value: unknown) => {
  try {
    store.set(key, JSON.stringify(value));
  } catch {
    // the page keeps the change on screen
  }
};

// ---- area instance lists --------------------------------------------------------------------

export interface ZoneInstance {
  id: string;
  type: string;
}

export const zoneWidgetsKey = (startupId: string, area: string) => `veskel.zonewidgets.${startupId}.${area}.v1`;
export const zoneScreensKey = (startupId: string, area: string) => `veskel.zonescreens.${startupId}.${area}.v1`;
export const scopeIdOf = (startupId: string, area: string, instanceId: string) => `${startupId}.${area}.${instanceId}`;

function readInstances(store: ZoneStore, key: string): ZoneInstance[] {
  let raw: string | null;
  try {
    raw = store.get(key);
  } catch {
    return [];
  }
  const v = parse(raw);
  if (!Array.isArray(v)) return [];
  return v.filter((e): e is ZoneInstance => !!e && typeof e === 'object' && typeof (e as ZoneInstance).id === 'string' && typeof (e as ZoneInstance).type === 'string')
    .map((e) => ({ id: e.id, type: e.type }));
}

function addInstance(store: ZoneStore, key: string, prefix: string, type: string): { list: ZoneInstance[]; instance: ZoneInstance } {
  const list = readInstances(store, key);
  const instance = { id: shortId(prefix, (id) => list.some((e) => e.id === id)), type };
  const next = [...list, instance];
  write(store, key, next);
  return { list: next, instance };
}

function removeInstance(store: ZoneStore, key: string, id: string): ZoneInstance[] {
  const next = readInstances(store, key).filter((e) => e.id !== id);
  write(store, key, next);
  return next;
}

export const listZoneWidgets = (startupId: string, area: string, store: ZoneStore = defaultStorage) => readInstances(store, zoneWidgetsKey(startupId, area));
export const addZoneWidget = (startupId: string, area: string, type: string, store: ZoneStore = defaultStorage) =>
  addInstance(store, zoneWidgetsKey(startupId, area), 'w', type).list;
export const removeZoneWidget = (startupId: string, area: string, id: string, store: ZoneStore = defaultStorage) => removeInstance(store, zoneWidgetsKey(startupId, area), id);
export const listZoneScreens = (startupId: string, area: string, store: ZoneStore = defaultStorage) => readInstances(store, zoneScreensKey(startupId, area));
export const addZoneScreen = (startupId: string, area: string, type: string, store: ZoneStore = defaultStorage) =>
  addInstance(store, zoneScreensKey(startupId, area), 's', type).list;
export const installZoneScreen = (startupId: string, area: string, type: string, store: ZoneStore = defaultStorage) =>
  addInstance(store, zoneScreensKey(startupId, area), 's', type);
export const removeZoneScreen = (startupId: string, area: string, id: string, store: ZoneStore = defaultStorage) => removeInstance(store, zoneScreensKey(startupId, area), id);

// The screens every area gets by default, in this order; Lab and Reach get none. Each is added
// unless the area already holds one of its type, so a removed one comes back on the next opening.
export const DEFAULT_ZONE_SCREENS: readonly (readonly [ClusterKey, string])[] = [
  ['sell', 'email-support'],
  ['run', 'run-ops'],
  ['earn', 'earn-money'],
  ['build', 'build-product'],
  ['guard', 'guard-risk'],
  ['steer', 'steer-brief'],
];

export function installDefaultZoneScreens(startupId: string, store: ZoneStore = stampedStore()): void {
  for (const [area, type] of DEFAULT_ZONE_SCREENS) {
    if (!listZoneScreens(startupId, area, store).some((e) => e.type === type)) installZoneScreen(startupId, area, type, store);
  }
}

// ---- essentials checklist -------------------------------------------------------------------

export const checklistKey = (startupId: string) => `veskel.checklist.${startupId}.v1`;

interface Entry {
  c: boolean;
  t: number;
}

// An older value, a list of checked ids, reads as those items checked at time 0.
function readChecklist(startupId: string, s: KeyValueStore): Record<string, Entry> {
  const v = readJson(s, checklistKey(startupId));
  const out: Record<string, Entry> = {};
  if (Array.isArray(v)) {
    for (const id of v) if (typeof id === 'string') out[id] = { c: true, t: 0 };
    return out;
  }
  if (!v || typeof v !== 'object') return out;
  for (const [id, e] of Object.entries(v as Record<string, unknown>)) {
    if (!e || typeof e !== 'object' || typeof (e as Entry).c !== 'boolean') continue;
    const t = (e as Entry).t;
    out[id] = { c: (e as Entry).c, t: typeof t === 'number' && Number.isFinite(t) ? t : 0 };
  }
  return out;
}

const checkedOf = (entries: Record<string, Entry>) => new Set(Object.keys(entries).filter((id) => entries[id]!.c));

export function checkedChecklistItems(startupId: string, s: KeyValueStore = defaultStorage): Set<string> {
  return checkedOf(readChecklist(startupId, s));
}

export function toggleChecklistItem(startupId: string, itemId: string, s: KeyValueStore = defaultStorage, now: () => number = Date.now): Set<string> {
  const entries = readChecklist(startupId, s);
  entries[itemId] = { c: !(entries[itemId]?.c ?? false), t: now() };
  writeJson(s, checklistKey(startupId), entries);
  try {
    window.dispatchEvent(new CustomEvent('veskel:sync'));
  } catch {
    // no window: nothing listens
  }
  return checkedOf(entries);
}

export interface ChecklistEntry {
  itemId: string;
  checked: boolean;
  updatedAt: number;
}

export function listChecklistEntries(startupId: string, s: KeyValueStore = defaultStorage): ChecklistEntry[] {
  return Object.entries(readChecklist(startupId, s)).map(([itemId, e]) => ({ itemId, checked: e.c, updatedAt: e.t }));
}

// Last writer by time wins; an equal time keeps the local entry.
export function applyRemoteChecklistEntry(startupId: string, itemId: string, checked: boolean, time: number, s: KeyValueStore = defaultStorage): boolean {
  const entries = readChecklist(startupId, s);
  const local = entries[itemId];
  if (local && local.t >= time) return false;
  entries[itemId] = { c: checked, t: time };
  writeJson(s, checklistKey(startupId), entries);
  return true;
}
