// The workbench's planned tasks, one list per startup in local storage (newest first), and
// what the board derives from a task and a git snapshot. The back end knows nothing of tasks.
import { CLUSTERS, type Cluster, type ClusterKey } from '../areas/areas';
import { storage as defaultStorage, type KeyValueStore } from '../state/storage';

// The business areas in interface order, with the English labels stored in new task titles.
export const AREAS: readonly Pick<Cluster, 'key' | 'label' | 'icon'>[] = CLUSTERS;

export type AreaKey = ClusterKey;

export type TaskStatus = 'planned' | 'working' | 'blocked' | 'review' | 'done';

export interface WorkbenchTask {
  id: string;
  startupId: string;
  zone: string;
  title: string;
  goal: string;
  agent: string;
  branch: string;
  worktreePath: string;
  status: TaskStatus | string;
  riskFiles: string[];
  tests: string[];
  lastNote: string;
  createdAt: number;
  updatedAt: number;
}

export interface GitWorktree {
  path: string;
  branch: string | null;
  head: string | null;
}

export interface GitSnapshot {
  cwd: string;
  gitRoot: string | null;
  branch: string | null;
  statusShort: string;
  diffStat: string;
  worktrees: GitWorktree[];
}

export const STATUSES: Readonly<Record<TaskStatus, { label: string; colour: string; next: TaskStatus }>> = {
  planned: { label: 'workbench.status.planned', colour: '#8b949e', next: 'working' },
  working: { label: 'workbench.status.working', colour: '#58a6ff', next: 'review' },
  blocked: { label: 'workbench.status.blocked', colour: '#ff7b72', next: 'working' },
  review: { label: 'workbench.status.review', colour: '#d29922', next: 'done' },
  done: { label: 'workbench.status.done', colour: '#3fb950', next: 'planned' },
};

const statusOf = (s: string): TaskStatus => (s in STATUSES ? (s as TaskStatus) : 'planned');
export const statusInfo = (s: string) => STATUSES[statusOf(s)];
export const nextStatus = (s: string): TaskStatus => STATUSES[statusOf(s)].next;

export const storageKey = (startupId: string) => `veskel.workbench.${startupId}.v1`;

const isTask = (v: unknown): v is WorkbenchTask => {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  const o = v as Record<string, unknown>;
  return typeof o.id === 'string' && typeof o.startupId === 'string' && typeof o.zone === 'string' && typeof o.title === 'string';
};

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Kept elements get every member, so a hand-edited list cannot break the board.
function normalise(o: WorkbenchTask): WorkbenchTask {
  return {
    ...o,
    goal: text(o.goal),
    agent: text(o.agent),
    branch: text(o.branch),
    worktreePath: text(o.worktreePath),
    status: text(o.status, 'planned'),
    riskFiles: strings(o.riskFiles),
    tests: strings(o.tests),
    lastNote: text(o.lastNote),
    createdAt: num(o.createdAt),
    updatedAt: num(o.updatedAt),
  };
}

export function loadTasks(startupId: string, store: KeyValueStore = defaultStorage): WorkbenchTask[] {
  const raw = store.get(storageKey(startupId));
  if (raw === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter(isTask).map(normalise) : [];
}

function save(startupId: string, tasks: WorkbenchTask[], store: KeyValueStore): void {
  store.set(storageKey(startupId), JSON.stringify(tasks)); // a failed write is ignored
}

// Replaces the task with the same id in place, or puts it first; stamps `updatedAt`.
export function upsertTask(task: WorkbenchTask, now: () => number = Date.now, store: KeyValueStore = defaultStorage): WorkbenchTask[] {
  const stamped = { ...task, updatedAt: now() };
  const list = loadTasks(task.startupId, store);
  const i = list.findIndex((t) => t.id === task.id);
  const next = i >= 0 ? list.map((t, j) => (j === i ? stamped : t)) : [stamped, ...list];
  save(task.startupId, next, store);
  return next;
}

export function removeTask(startupId: string, id: string, store: KeyValueStore = defaultStorage): WorkbenchTask[] {
  const next = loadTasks(startupId, store).filter((t) => t.id !== id);
  save(startupId, next, store);
  return next;
}

export function createTask(startupId: string, zone: string, projectPath: string | null | undefined, now: number): WorkbenchTask {
  const t36 = now.toString(36);
  const area = AREAS.find((a) => a.key === zone);
  return {
    id: `wb-${zone}-${t36}`,
    startupId,
    zone,
    title: `${area?.label ?? zone} task`,
    goal: '',
    agent: 'codex',
    branch: `workbench/${zone}-${t36}`,
    worktreePath: projectPath ? `${projectPath}-worktrees/${zone}` : '',
    status: 'planned',
    riskFiles: [],
    tests: [],
    lastNote: '',
    createdAt: now,
    updatedAt: now,
  };
}

// A list field as typed: split at ",", pieces trimmed, empty ones dropped.
export const splitList = (typed: string): string[] =>
  typed
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');

export const joinList = (items: readonly string[]): string => items.join(', ');

export const countLines = (text: string | null | undefined): number =>
  (text ?? '').split('\n').filter((l) => l.trim() !== '').length;

export const isLinked = (task: Pick<WorkbenchTask, 'worktreePath'>, snapshot: GitSnapshot | null): boolean =>
  !!snapshot && task.worktreePath !== '' && snapshot.worktrees.some((w) => w.path === task.worktreePath);

export interface Readout {
  branch: string;
  dirty: number;
  diff: number;
  worktrees: number;
}

export const readout = (s: GitSnapshot): Readout => ({
  branch: s.branch ?? 'detached',
  dirty: countLines(s.statusShort),
  diff: countLines(s.diffStat),
  worktrees: Array.isArray(s.worktrees) ? s.worktrees.length : 0,
});

// The text handed to the area's agent; it stays in English whatever the interface language.
export function dispatchPrompt(task: WorkbenchTask): string {
  const lines = [
    `Workspace: ${task.title}`,
    `Area: ${task.zone}`,
    `Goal: ${task.goal || 'needs to be defined'}`,
    `Branch: ${task.branch || 'TBD'}`,
    `worktree: ${task.worktreePath || 'TBD'}`,
    `Assigned agent: ${task.agent}`,
    'Conflict-risk files:',
    ...(task.riskFiles.length > 0 ? task.riskFiles : ['none']).map((f) => `- ${f}`),
    'Tests:',
    ...(task.tests.length > 0 ? task.tests : ['none yet']).map((t) => `- ${t}`),
    '',
    'Plan the work from the scope above first. If you need to touch shared files, state the reason and the file paths before doing so.',
  ];
  return lines.join('\n');
}
