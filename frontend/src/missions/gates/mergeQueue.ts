// The Merge Queue: a recommended merge order of the parallel workers and the collision risks
// between them. A review lane only: it never merges, and never allows merging by itself.

import { isBuildOutputPath, normalizePath, statusLinePath } from '../buildOutput';
import type { ParsedResult } from '../parsedResults';
import type { MainWorktreeStatus, ParallelMissionScan, WorkerWorktreeStatus } from '../types';
import type { Lang } from '../../i18n/dictionary';
import { msgOf, type Msg } from '../msg';

export type FileStatus = 'modified' | 'added' | 'deleted' | 'renamed' | 'untracked' | 'unknown';
export type QueueState = 'blocked' | 'needs-captain-note' | 'needs-captain-review' | 'ready-for-captain-review';

export interface QueueWorker {
  id: string;
  title: string;
  branch: string | null;
  path: string;
  mergeOrder: number;
  changedFiles: Array<{ path: string; status: FileStatus }>;
  resultDoc: { present: boolean; path: string | null };
  evidence: Array<{ status: string; command: string; timestamp: null }>;
  evidenceCount: number;
  passedCount: number;
  failedCount: number;
  hasPassingEvidence: boolean;
  blockReasons: string[];
  reviewReasons: string[];
  captainNoteRequired: boolean;
  state: QueueState;
}

export interface FileGroup {
  path: string;
  workers: string[];
  color: 'red' | 'blue' | 'orange';
  needsCaptainNote: boolean;
}

export interface SerialGroup {
  id: string;
  members: string[];
}

export interface QueueEntry {
  position: number;
  workerId: string;
  after: string | null;
  state: QueueState;
  reasons: string[];
}

export interface DeadLetter {
  workerId: string;
  reasons: string[];
  nextAction: string;
}

export interface SourceMain {
  statusLines: string[];
  ahead: number;
  behind: number;
  head: string | null;
  contaminated: boolean;
  reasons: string[];
}

export interface MergeQueue {
  workers: QueueWorker[];
  sameFileGroups: FileGroup[];
  sharedHubGroups: FileGroup[];
  serialGroups: SerialGroup[];
  sourceMain: SourceMain;
  order: QueueEntry[];
  deadLetter: DeadLetter[];
  risks: {
    sameFile: { present: boolean; workers: string[]; paths: string[] };
    sharedHub: { present: boolean; paths: string[] };
    captainNote: { required: boolean; satisfied: boolean; reasons: string[] };
  };
  policy: { autoMergeAllowed: false; reason: string };
  blockedCount: number;
  redPathCount: number;
  hubPathCount: number;
}

// The nine application, widget, schema and action-package sources of the scan's shared-hub list.
const HUB_SOURCES = new Set([
  'apps/web/src/App.tsx',
  'apps/desktop/src/App.tsx',
  'apps/desktop/src/App.css',
  'apps/web/supabase/schema.sql',
  'packages/action-sdk/src/index.ts',
  'packages/widgets/src/Factory.tsx',
  'apps/desktop/src/WorkItemSpine.tsx',
  'packages/widgets/src/screenSpec.tsx',
  'packages/widgets/src/ZoneWidgets.tsx',
]);
const ROOT_LOCKS = new Set(['pnpm-lock.yaml', 'package-lock.json', 'yarn.lock', 'bun.lockb']);

export function isSharedHub(path: string): boolean {
  return (
    HUB_SOURCES.has(path) ||
    path === 'package.json' ||
    path.endsWith('/package.json') ||
    ROOT_LOCKS.has(path) ||
    path === 'Cargo.lock' ||
    path.endsWith('/Cargo.lock')
  );
}

// A worker's own result document: not a collision.
export function isResultArtifact(path: string): boolean {
  return /^docs\/parallel-work\/[^/]*-results\/.*\.md$/.test(path);
}

function fileStatus(status: string | undefined): FileStatus {
  return status === 'modified' || status === 'added' || status === 'deleted' || status === 'renamed' || status === 'untracked'
    ? status
    : 'unknown';
}

function sourceMainOf(main: MainWorktreeStatus | null, workerFiles: ReadonlySet<string>, m: Msg): SourceMain {
  const statusLines = main?.status_lines ?? [];
  const ahead = main?.ahead ?? 0;
  const behind = main?.behind ?? 0;
  const reasons = new Set<string>();
  if (main && (main.dirty || main.diverged)) {
    reasons.add(m('mview.mq.mainDirty'));
    reasons.add(m('mview.mq.mainMarked'));
  }
  const files = statusLines.map(statusLinePath).filter((p): p is string => p !== null);
  if (files.length > 0) reasons.add(m('mview.mq.mainFiles'));
  if (ahead > 0 || behind > 0) reasons.add(m('mview.mq.mainDiverged', { ahead, behind }));
  if (files.some((f) => workerFiles.has(f))) reasons.add(m('mview.mq.mainShared'));
  const sorted = [...reasons].sort();
  return { statusLines, ahead, behind, head: main?.head ?? null, contaminated: sorted.length > 0, reasons: sorted };
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function mergeQueue(scan: ParallelMissionScan | null, parsed: readonly ParsedResult[], lang: Lang = 'en'): MergeQueue {
  const m = msgOf(lang);
  const scanned: WorkerWorktreeStatus[] = (scan?.worktrees ?? []).filter((w) => w.is_parallel_worker);
  const resultOf = new Map(parsed.map((r) => [r.worktree.id, r]));

  const base = scanned.map((w, i) => {
    // Build output left in a worktree is no change that can collide, unless the worker committed it.
    const statuses = new Map<string, FileStatus>();
    for (const f of w.changed_files) {
      const p = normalizePath(f.path);
      if (!p || (isBuildOutputPath(p) && !f.source.includes('branch'))) continue;
      if (!statuses.has(p)) statuses.set(p, fileStatus(f.status));
    }
    for (const line of w.status_lines) {
      const p = statusLinePath(line);
      if (p && !isBuildOutputPath(p) && !statuses.has(p)) statuses.set(p, 'unknown');
    }
    const r = resultOf.get(w.id);
    const evidence = (r?.evidence ?? []).map((e) => ({ status: e.status, command: e.command, timestamp: null }));
    const passedCount = evidence.filter((e) => e.status === 'passed').length;
    return {
      id: w.id,
      title: r?.card.title ?? w.id,
      branch: w.branch,
      path: w.path,
      mergeOrder: i + 1,
      changedFiles: [...statuses.keys()].sort(byText).map((path) => ({ path, status: statuses.get(path)! })),
      resultDoc: { present: w.result_doc.present, path: w.result_doc.path },
      evidence,
      evidenceCount: evidence.length,
      passedCount,
      failedCount: evidence.filter((e) => e.status === 'failed' || e.status === 'blocked').length,
      hasPassingEvidence: passedCount > 0,
    };
  });
  base.sort(
    (a, b) => a.mergeOrder - b.mergeOrder || a.id.localeCompare(b.id) || (a.branch ?? '').localeCompare(b.branch ?? ''),
  );
  const rank = new Map(base.map((w, i) => [w.id, i]));

  // Which workers change which path, in worker order.
  const touching = new Map<string, string[]>();
  for (const w of base)
    for (const f of w.changedFiles) {
      const list = touching.get(f.path) ?? [];
      if (!list.includes(w.id)) list.push(w.id);
      touching.set(f.path, list);
    }
  const paths = [...touching.keys()].sort(byText);
  const sameFileGroups: FileGroup[] = paths
    .filter((p) => touching.get(p)!.length >= 2)
    .map((p) => {
      const workers = touching.get(p)!;
      const blue = isResultArtifact(p);
      return { path: p, workers, color: blue ? 'blue' : 'red', needsCaptainNote: !blue && workers.length >= 3 };
    });
  const red = sameFileGroups.filter((g) => g.color === 'red');
  const sharedHubGroups: FileGroup[] = paths
    .filter(isSharedHub)
    .map((p) => {
      const workers = touching.get(p)!;
      return { path: p, workers, color: workers.length >= 2 ? 'red' : 'orange', needsCaptainNote: true };
    });

  const allWorkerFiles = new Set(paths);
  const sourceMain = sourceMainOf(scan?.main ?? null, allWorkerFiles, m);

  // Serial groups: workers linked, directly or through others, by shared red paths.
  const parent = new Map(base.map((w) => [w.id, w.id]));
  const find = (id: string): string => {
    let root = id;
    while (parent.get(root) !== root) root = parent.get(root)!;
    return root;
  };
  for (const g of red) for (const other of g.workers.slice(1)) parent.set(find(other), find(g.workers[0]!));
  const components = new Map<string, string[]>();
  for (const w of base) {
    const root = find(w.id);
    components.set(root, [...(components.get(root) ?? []), w.id]);
  }
  const serialGroups: SerialGroup[] = [...components.values()]
    .filter((members) => members.length >= 2)
    .map((members) => ({ id: `serial:${members.join('+')}`, members }));
  const groupOf = new Map<string, SerialGroup>();
  for (const g of serialGroups) for (const m of g.members) groupOf.set(m, g);

  const workers: QueueWorker[] = base.map((w) => {
    const blockReasons: string[] = [];
    if (!w.resultDoc.present) blockReasons.push(m('mview.mq.noDoc'));
    if (w.evidenceCount === 0) blockReasons.push(m('mview.mq.noEvidence'));
    else if (!w.hasPassingEvidence) blockReasons.push(m('mview.mq.noPassing'));
    const reviewReasons: string[] = [];
    if (w.failedCount > 0) reviewReasons.push(m('mview.mq.failed'));
    const redPaths = red.filter((g) => g.workers.includes(w.id)).map((g) => g.path);
    if (redPaths.length > 0) reviewReasons.push(m('mview.mq.sameFile', { paths: redPaths.join(', ') }));
    const hubPaths = sharedHubGroups.filter((g) => g.workers.includes(w.id)).map((g) => g.path);
    if (hubPaths.length > 0) reviewReasons.push(m('mview.mq.hub', { paths: hubPaths.join(', ') }));
    if (sourceMain.contaminated) reviewReasons.push(m('mview.mq.contaminated'));
    const captainNoteRequired = (groupOf.get(w.id)?.members.length ?? 0) >= 3 || hubPaths.length > 0 || sourceMain.contaminated;
    // No captain notes reach the queue from the panel, so a required one is always missing.
    const state: QueueState =
      blockReasons.length > 0
        ? 'blocked'
        : captainNoteRequired
          ? 'needs-captain-note'
          : reviewReasons.length > 0
            ? 'needs-captain-review'
            : 'ready-for-captain-review';
    return { ...w, blockReasons, reviewReasons, captainNoteRequired, state };
  });
  const byId = new Map(workers.map((w) => [w.id, w]));
  const unblocked = workers.filter((w) => w.state !== 'blocked');

  // The recommended order: a kept serial group stands where its first unblocked member stands.
  const units: string[][] = [];
  const placed = new Set<string>();
  for (const w of unblocked) {
    if (placed.has(w.id)) continue;
    const group = groupOf.get(w.id);
    const members = group ? group.members.filter((m) => byId.get(m)!.state !== 'blocked') : [w.id];
    const unit = members.length >= 2 ? members : [w.id];
    for (const m of unit) placed.add(m);
    units.push(unit);
  }
  units.sort((a, b) => rank.get(a[0]!)! - rank.get(b[0]!)!);
  const order: QueueEntry[] = [];
  for (const unit of units)
    unit.forEach((id, i) => {
      const w = byId.get(id)!;
      order.push({
        position: order.length + 1,
        workerId: id,
        after: i > 0 ? unit[i - 1]! : null,
        state: w.state,
        reasons: [...w.blockReasons, ...w.reviewReasons],
      });
    });
  const deadLetter: DeadLetter[] = workers
    .filter((w) => w.state === 'blocked')
    .map((w) => ({
      workerId: w.id,
      reasons: [...w.blockReasons, ...w.reviewReasons],
      nextAction: m('mview.mq.deadNext', { id: w.id }),
    }));

  const noteReasons = [
    ...red.filter((g) => g.workers.length >= 3).map((g) => m('mview.mq.noteGroup', { n: g.workers.length, path: g.path })),
    ...sharedHubGroups.map((g) => m('mview.mq.noteHub', { path: g.path })),
    ...(sourceMain.contaminated ? [m('mview.mq.noteMain')] : []),
  ].sort(byText);
  const noteRequired = noteReasons.length > 0;

  const blockedIds = deadLetter.map((d) => d.workerId);
  const policy = [
    m('mview.mq.policy'),
    ...(blockedIds.length > 0 ? [m('mview.mq.policyBlocked', { ids: blockedIds.join(', ') })] : []),
    ...(red.length > 0 ? [m('mview.mq.policySameFile')] : []),
    ...(sharedHubGroups.length > 0 ? [m('mview.mq.policyHub')] : []),
    ...(sourceMain.contaminated ? [m('mview.mq.policyMain')] : []),
    ...(noteRequired ? [m('mview.mq.policyNotes')] : []),
  ].join(' ');

  return {
    workers,
    sameFileGroups,
    sharedHubGroups,
    serialGroups,
    sourceMain,
    order,
    deadLetter,
    risks: {
      sameFile: {
        present: red.length > 0,
        workers: [...new Set(red.flatMap((g) => g.workers))].sort((a, b) => rank.get(a)! - rank.get(b)!),
        paths: red.map((g) => g.path),
      },
      sharedHub: { present: sharedHubGroups.length > 0, paths: sharedHubGroups.map((g) => g.path) },
      captainNote: { required: noteRequired, satisfied: !noteRequired, reasons: noteReasons },
    },
    policy: { autoMergeAllowed: false, reason: policy },
    blockedCount: deadLetter.length,
    redPathCount: red.length,
    hubPathCount: sharedHubGroups.length,
  };
}
