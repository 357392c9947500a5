// One registry of the units area pages and the Screen Factory show: the three built-in widgets,
// the definitions other screens register at start, the user's agent-work units and the saved
// workflow screens. Rebuilt on every call, so a unit stored a moment ago shows at once.
import { BUILT_IN_WIDGETS } from './builtins';
import type { UserWidgetSpec, WidgetDefinition } from './types';
import { userUnitDefinition } from './userUnits';
import { readJson, storage as defaultStorage, writeJson, type KeyValueStore } from '../state/storage';
import { screenSpecToDefinition } from '../factory/ScreenSpecRenderer';
import { loadUserScreenSpecs } from '../factory/storage';

const registered: WidgetDefinition[] = [];
// The Factory's saved screens, "screen-{id}" units; a storage that needs recovery gives its valid part.
const storedScreens = () => loadUserScreenSpecs().map(screenSpecToDefinition);
let savedScreens: () => readonly WidgetDefinition[] = storedScreens;

// The first registration of a type wins; a built-in's type is taken already.
export function registerWidget(def: WidgetDefinition): void {
  if (BUILT_IN_WIDGETS.some((d) => d.type === def.type) || registered.some((d) => d.type === def.type)) return;
  registered.push(def);
}

// The saved workflow screens, as definitions, once their storage provides them.
export function setSavedScreenDefinitions(list: () => readonly WidgetDefinition[]): void {
  savedScreens = list;
}

export function listWidgetDefinitions(s: KeyValueStore = defaultStorage): WidgetDefinition[] {
  let saved: readonly WidgetDefinition[] = [];
  try {
    saved = savedScreens();
  } catch {
    saved = [];
  }
  return [...BUILT_IN_WIDGETS, ...registered, ...loadUserWidgetSpecs(s).map(userUnitDefinition), ...saved];
}

export function findWidgetDefinition(type: string, s: KeyValueStore = defaultStorage): WidgetDefinition | undefined {
  return listWidgetDefinitions(s).find((d) => d.type === type);
}

// For tests: forget the registrations.
export function resetRegisteredWidgets(): void {
  registered.length = 0;
}

// ---- user agent-work units ------------------------------------------------------------------

export type { UserWidgetSpec, WidgetContext, WidgetDefinition } from './types';

export const USER_WIDGET_SPECS_KEY = 'veskel.userWidgetSpecs.v1';

const isStr = (v: unknown): v is string => typeof v === 'string';

export function loadUserWidgetSpecs(s: KeyValueStore = defaultStorage): UserWidgetSpec[] {
  const v = readJson(s, USER_WIDGET_SPECS_KEY);
  if (!Array.isArray(v)) return [];
  return v.filter(
    (e): e is UserWidgetSpec =>
      !!e && typeof e === 'object' && isStr(e.id) && isStr(e.title) && isStr(e.agentDoes) && isStr(e.prompt) && Array.isArray(e.steps),
  ).map((e) => ({ ...e, steps: e.steps.filter(isStr) }));
}

const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

export function addUserWidgetSpec(spec: Omit<UserWidgetSpec, 'id'>, s: KeyValueStore = defaultStorage, now: () => number = Date.now): UserWidgetSpec {
  const list = loadUserWidgetSpecs(s);
  let id: string;
  do {
    id = `${now().toString(36)}-${Array.from({ length: 3 }, () => ALPHABET[Math.floor(Math.random() * 36)]).join('')}`;
  } while (list.some((e) => e.id === id));
  const stored = { ...spec, id };
  writeJson(s, USER_WIDGET_SPECS_KEY, [...list, stored]);
  return stored;
}

export function removeUserWidgetSpec(id: string, s: KeyValueStore = defaultStorage): void {
  writeJson(s, USER_WIDGET_SPECS_KEY, loadUserWidgetSpecs(s).filter((e) => e.id !== id));
}
