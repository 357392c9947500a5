// The remote task worker's one pass: the oldest queued task of the signed-in owner that this
// page manages to claim is run in its startup's granted project folder by `run_remote_task`,
// and its report (or failure) is stored back on the task. A claim is a conditional update from
// "queued" to "running": when another page got there first the update answers no row and the
// task is left to it.
import { errorMessage } from '../i18n/backendErrors';
import { lookup, type Lang } from '../i18n/dictionary';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';
import { readStartups } from '../state/store';
import type { CloudUser, InvokeFn } from './account';
import { readServiceMap, type CloudApi } from './sync';

export const TASKS_TABLE = 'remote_tasks';
export const WORKER_EVERY_MS = 5000;
// how many queued tasks one pass looks at when the first ones are taken by other pages
const LOOK_AHEAD = 20;

export interface WorkerDeps {
  api: CloudApi;
  invoke: InvokeFn;
  user: CloudUser;
  lang?: Lang;
  store?: KeyValueStore;
  now?: () => number;
}

export type PassOutcome = { kind: 'idle' } | { kind: 'done'; id: string } | { kind: 'failed'; id: string; error: string };

const idText = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');

// The project folder a service's tasks run in: the reverse of the service map, then that
// startup's granted folder. Answers the folder or the reason there is none.
export function taskFolder(serviceId: string, lang: Lang, s: KeyValueStore = defaultStorage): { repoPath: string } | { error: string } {
  const startupId = Object.entries(readServiceMap(s)).find(([, cloud]) => cloud === serviceId)?.[0];
  const startup = startupId ? readStartups(s).find((x) => x.id === startupId) : undefined;
  if (!startup) return { error: lookup(lang, 'cloud.task.noStartup').replace('{service}', serviceId || '?') };
  const folder = startup.grant?.canonicalPath;
  if (typeof folder !== 'string' || folder.trim() === '') return { error: lookup(lang, 'cloud.task.noGrant').replace('{startup}', startup.name) };
  return { repoPath: folder };
}

export async function workOnce(d: WorkerDeps): Promise<PassOutcome> {
  const now = d.now ?? Date.now;
  const lang = d.lang ?? 'en';
  const queued = await d.api.select(TASKS_TABLE, { user_id: d.user.id, status: 'queued' }, { order: 'created_at.asc', limit: LOOK_AHEAD });
  for (const task of queued) {
    const id = idText(task.id);
    // only the signed-in owner's own tasks, whatever the table answered
    if (!id || (task.user_id !== undefined && idText(task.user_id) !== d.user.id)) continue;
    const claimed = await d.api.update(TASKS_TABLE, { id, status: 'queued' }, { status: 'running', claimed_at: now() });
    if (claimed.length !== 1) continue;
    const where = taskFolder(idText(task.service_id), lang, d.store);
    if ('error' in where) {
      await d.api.update(TASKS_TABLE, { id }, { status: 'failed', error: where.error });
      return { kind: 'failed', id, error: where.error };
    }
    const prompt = typeof task.prompt === 'string' ? task.prompt : '';
    let report: unknown;
    try {
      report = await d.invoke<unknown>('run_remote_task', { repoPath: where.repoPath, prompt, taskId: id });
    } catch (e) {
      const error = errorMessage(e);
      await d.api.update(TASKS_TABLE, { id }, { status: 'failed', error });
      return { kind: 'failed', id, error };
    }
    await d.api.update(TASKS_TABLE, { id }, { status: 'done', result: report ?? null });
    return { kind: 'done', id };
  }
  return { kind: 'idle' };
}
