// One cloud sync run: the active startup's records, waiting panes, workbench tasks, checklist
// checks, custom agents and widget settings mirrored to the hosted tables, and the checks and
// widget settings that changed on the web brought back. Every step runs in order through the
// back end's cloud commands; a failed step ends the run with its error, except the uploads whose
// loss the next run repairs (workbench, custom agents, widgets), which ignore theirs. A local
// value is only ever replaced by a remote one that is newer.
import { listChecklistEntries, applyRemoteChecklistEntry } from '../areas/zoneStore';
import { previewNodes, statusStartup } from '../home/homePush';
import { blockedQueue, blockedToNeedsYou, buildPaneIndex, nodesToRecords } from '../home/needsYou';
import { errorMessage } from '../i18n/backendErrors';
import type { TextKey } from '../i18n/dictionary';
import { sessionStatus as defaultStatus, type SessionStatusStore } from '../sessions/sessionStatus';
import { readCustomAgents } from '../state/customAgents';
import { readJson, storage as defaultStorage, writeJson, type KeyValueStore } from '../state/storage';
import { readEntities, type Startup } from '../state/store';
import { createWidgetSettings } from '../state/widgetSettings';
import { loadTasks } from '../workbench/store';
import { isSessionExpired, type CloudUser, type InvokeFn } from './account';

export const ENTITY_MAP_KEY = 'veskel.cloud.entityMap.v1';
export const SERVICE_MAP_KEY = 'veskel.cloud.serviceMap.v1';
export const REMOTE_DATA_EVENT = 'veskel:remote-data';
const WIDGET_PREFIXES = ['veskel.widget.', 'veskel.zonewidgets.', 'veskel.zonescreens.'] as const;

type Row = Record<string, unknown>;

// The back end's cloud commands, as the run uses them.
export interface CloudApi {
  select(table: string, eq: Row, extra?: { order?: string; limit?: number }): Promise<Row[]>;
  upsert(table: string, rows: Row[], onConflict: string, ignoreDuplicates?: boolean): Promise<void>;
  insert(table: string, rows: Row[]): Promise<void>;
  update(table: string, eq: Row, values: Row): Promise<Row[]>;
  remove(table: string, eq: Row): Promise<void>;
  rpc(name: string, args: Row): Promise<unknown>;
}

export function cloudApi(call: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>): CloudApi {
  const rows = (v: unknown): Row[] => (Array.isArray(v) ? v.filter((r): r is Row => typeof r === 'object' && r !== null) : []);
  return {
    select: async (table, eq, extra = {}) => rows(await call('cloud_select', { table, eq, ...extra })),
    upsert: async (table, list, onConflict, ignoreDuplicates) => {
      await call('cloud_upsert', { table, rows: list, onConflict, ...(ignoreDuplicates ? { ignoreDuplicates: true } : {}) });
    },
    insert: async (table, list) => {
      await call('cloud_insert', { table, rows: list });
    },
    update: async (table, eq, values) => rows(await call('cloud_update', { table, eq, values })),
    remove: async (table, eq) => {
      await call('cloud_delete', { table, eq });
    },
    rpc: (name, args) => call('cloud_rpc', { name, args }),
  };
}

export type RunOutcome =
  | { kind: 'idle' }
  | { kind: 'synced'; at: number; applied: number }
  | { kind: 'error'; message: string; key?: TextKey; applied: number }
  | { kind: 'expired' };

export interface SyncDeps {
  api: CloudApi;
  invoke: InvokeFn;
  user: CloudUser;
  store?: KeyValueStore;
  status?: SessionStatusStore;
  now?: () => number;
  dispatch?: (event: string) => void;
}

// A step's failure that the run reports by a dictionary text rather than a back-end message.
class StepFailure {
  constructor(readonly key: TextKey) {}
}

function readMap(s: KeyValueStore, key: string): Record<string, string> {
  const v = readJson(s, key);
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return {};
  const out: Record<string, string> = {};
  for (const [k, id] of Object.entries(v as Record<string, unknown>)) if (typeof id === 'string' && id !== '') out[k] = id;
  return out;
}

function remember(s: KeyValueStore, key: string, local: string, cloud: string): void {
  writeJson(s, key, { ...readMap(s, key), [local]: cloud });
}

export const readServiceMap = (s: KeyValueStore = defaultStorage) => readMap(s, SERVICE_MAP_KEY);

// A remote function answers a row or a list of rows: the first counts.
const firstRow = (v: unknown): Row | null => {
  const r = Array.isArray(v) ? v[0] : v;
  return typeof r === 'object' && r !== null ? (r as Row) : null;
};
const idText = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

function entityOf(startup: Startup, s: KeyValueStore): { id: string; name: string } {
  const stored = startup.entityId ? readEntities(s).find((e) => e.id === startup.entityId) : undefined;
  return stored ?? { id: startup.entityId || 'default', name: 'Me' };
}

async function serviceIdFor(startup: Startup, d: SyncDeps, s: KeyValueStore): Promise<string> {
  const known = readMap(s, SERVICE_MAP_KEY)[startup.id];
  if (known) return known;
  const entity = entityOf(startup, s);
  const cloudEntity = readMap(s, ENTITY_MAP_KEY)[entity.id];
  let row: Row | null;
  try {
    row = firstRow(
      cloudEntity
        ? await d.api.rpc('create_service', { p_entity_id: cloudEntity, p_name: startup.name, p_emoji: startup.emoji })
        : await d.api.rpc('create_workspace', { p_entity_name: entity.name, p_service_name: startup.name, p_emoji: startup.emoji }),
    );
  } catch (e) {
    if (isSessionExpired(e)) throw e;
    throw new StepFailure('cloud.serviceMappingFailed');
  }
  const id = idText(row?.id);
  if (!id) throw new StepFailure('cloud.serviceMappingFailed');
  const entityId = idText(row?.entity_id);
  if (!cloudEntity && entityId) remember(s, ENTITY_MAP_KEY, entity.id, entityId);
  remember(s, SERVICE_MAP_KEY, startup.id, id);
  return id;
}

// An upload whose loss the next run makes good: its failure does not end the run, but a session
// that ran out does.
async function quietly(p: Promise<unknown>): Promise<void> {
  try {
    await p;
  } catch (e) {
    if (isSessionExpired(e)) throw e;
  }
}

// Times arrive as numbers, or as numeric text from a bigint column.
function timeOf(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : null;
}

interface Tally {
  applied: number;
}

async function syncChecklist(startupId: string, serviceId: string, d: SyncDeps, s: KeyValueStore, tally: Tally): Promise<void> {
  const remote = new Map<string, number>();
  for (const r of await d.api.select('checklist_checks', { service_id: serviceId })) {
    const itemId = typeof r.item_id === 'string' ? r.item_id : '';
    const at = timeOf(r.updated_at);
    if (!itemId || at === null || typeof r.checked !== 'boolean') continue;
    remote.set(itemId, Math.max(at, remote.get(itemId) ?? -Infinity));
    if (applyRemoteChecklistEntry(startupId, itemId, r.checked, at, s)) tally.applied += 1;
  }
  const rows = listChecklistEntries(startupId, s)
    .filter((e) => !remote.has(e.itemId) || e.updatedAt > remote.get(e.itemId)!)
    .map((e) => ({ service_id: serviceId, item_id: e.itemId, checked: e.checked, updated_at: e.updatedAt }));
  if (rows.length > 0) await d.api.upsert('checklist_checks', rows, 'service_id,item_id');
}

// The widget keys of a startup: its widget data, area widget lists and area screen lists.
export const isWidgetKey = (key: string, startupId: string): boolean =>
  startupId !== '' && key.includes(startupId) && WIDGET_PREFIXES.some((p) => key.startsWith(p));

async function syncWidgets(startupId: string, serviceId: string, d: SyncDeps, s: KeyValueStore, now: () => number, tally: Tally): Promise<void> {
  const ws = createWidgetSettings(s, now);
  // A key written without a recorded time counts as written now: it is stamped so, before any
  // remote copy is weighed against it, and goes up unless the remote copy is newer still.
  const at = now();
  for (const key of s.keys()) {
    if (!isWidgetKey(key, startupId) || ws.lastWrite(key) > 0) continue;
    const value = s.get(key);
    if (value !== null) ws.writeIfNewer(key, value, at);
  }
  const remote = new Map<string, number>();
  for (const r of await d.api.select('widget_kv', { service_id: serviceId, user_id: d.user.id })) {
    const key = typeof r.key === 'string' ? r.key : '';
    const t = timeOf(r.updated_at);
    // only this startup's widget keys: a remote row never names another local key
    if (!isWidgetKey(key, startupId) || t === null || r.value === undefined || r.value === null) continue;
    remote.set(key, Math.max(t, remote.get(key) ?? -Infinity));
    const value = typeof r.value === 'string' ? r.value : JSON.stringify(r.value);
    if (ws.writeIfNewer(key, value, t)) tally.applied += 1;
  }
  const rows: Row[] = [];
  for (const key of s.keys()) {
    if (!isWidgetKey(key, startupId)) continue;
    const value = s.get(key);
    if (value === null) continue;
    const written = ws.lastWrite(key) || at;
    if (remote.has(key) && !(written > remote.get(key)!)) continue;
    rows.push({ service_id: serviceId, user_id: d.user.id, key, value, updated_at: written });
  }
  if (rows.length > 0) await quietly(d.api.upsert('widget_kv', rows, 'service_id,user_id,key'));
}

export async function syncOnce(d: SyncDeps): Promise<RunOutcome> {
  const s = d.store ?? defaultStorage;
  const status = d.status ?? defaultStatus;
  const now = d.now ?? Date.now;
  const dispatch = d.dispatch ?? ((name: string) => window.dispatchEvent(new CustomEvent(name)));
  const startup = statusStartup(s);
  if (!startup) return { kind: 'idle' };
  const tally: Tally = { applied: 0 };
  try {
    const records = nodesToRecords(await previewNodes(d.invoke, startup.id), startup.id);
    const waiting = blockedToNeedsYou(blockedQueue(buildPaneIndex(s), (id) => status.get(id), now()), startup.id);
    const serviceId = await serviceIdFor(startup, d, s);

    if (records.length > 0) {
      const rows = records.map((r) => ({ id: r.id, service_id: serviceId, kind: r.kind, title: r.title, domain: r.domain, ts: r.ts }));
      // existing rows stay as they are: a record never changes once made
      await d.api.upsert('records', rows, 'id', true);
    }

    // A failed delete ends the run too: inserting after it would double the rows.
    await d.api.remove('needs_you', { service_id: serviceId });
    if (waiting.length > 0) {
      await d.api.insert(
        'needs_you',
        waiting.map((w) => ({ service_id: serviceId, pane_label: w.paneLabel, reason: w.reason, waiting_since_ms: w.waitingSinceMs })),
      );
    }

    const tasks = loadTasks(startup.id, s);
    if (tasks.length > 0) {
      await quietly(
        d.api.upsert(
          'workbench_tasks',
          tasks.map((t) => ({
            id: t.id,
            service_id: serviceId,
            zone: t.zone,
            title: t.title,
            goal: t.goal,
            agent: t.agent,
            branch: t.branch,
            worktree_path: t.worktreePath,
            status: t.status,
            risk_files: t.riskFiles,
            tests: t.tests,
            last_note: t.lastNote,
            created_at: t.createdAt,
            updated_at: t.updatedAt,
          })),
          'id',
        ),
      );
    }

    await syncChecklist(startup.id, serviceId, d, s, tally);

    const agents = readCustomAgents(startup.id, s).filter((a) => a && typeof a.key === 'string' && a.key !== '');
    if (agents.length > 0) {
      await quietly(
        d.api.upsert(
          'custom_agents',
          agents.map((a) => ({ service_id: serviceId, key: a.key, name: String(a.name ?? ''), brief: String(a.brief ?? '') })),
          'service_id,key',
        ),
      );
    }

    await syncWidgets(startup.id, serviceId, d, s, now, tally);
    await quietly(d.api.update('services', { id: serviceId }, { local_startup_id: startup.id }));
    return { kind: 'synced', at: now(), applied: tally.applied };
  } catch (e) {
    if (isSessionExpired(e)) return { kind: 'expired' };
    if (e instanceof StepFailure) return { kind: 'error', message: '', key: e.key, applied: tally.applied };
    return { kind: 'error', message: errorMessage(e), applied: tally.applied };
  } finally {
    // what was applied stays applied even when a later step failed: the pages read it again
    if (tally.applied > 0) {
      try {
        dispatch(REMOTE_DATA_EVENT);
      } catch {
        // a listener's failure is its own
      }
    }
  }
}
