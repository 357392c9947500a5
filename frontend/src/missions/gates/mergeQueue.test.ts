import { describe, expect, it } from 'vitest';
import type { ChangedFile, ParallelMissionScan, WorkerWorktreeStatus } from '../types';
import { mergeQueue } from './mergeQueue';

const file = (path: string, source: string, status = 'modified'): ChangedFile => ({ path, status, source, shared_hub: false });

function worker(id: string, changed: ChangedFile[], statusLines: string[] = []): WorkerWorktreeStatus {
  return {
    id, path: `/src/repo-${id}`, branch: `parallel/${id}`, head: 'abc1234', dirty: statusLines.length > 1, status_lines: statusLines,
    changed_files: changed, is_parallel_worker: true,
    result_doc: { present: false, path: null, markdown: null, read_error: null, truncated: false },
  };
}

function scanOf(workers: WorkerWorktreeStatus[]): ParallelMissionScan {
  return {
    repo_root: '/src/repo', scanned_at_ms: 1, worktrees: workers, collisions: [], warnings: [],
    main: { path: '/src/repo', branch: 'main', head: 'f00', dirty: false, status_lines: ['## main'], ahead: 0, behind: 0, diverged: false },
  };
}

describe('the merge queue\'s changed files', () => {
  it('leave out build output that was not committed, from the files and the status lines alike', () => {
    const queue = mergeQueue(
      scanOf([
        worker('w1', [file('todo/main.py', 'branch'), file('todo/__pycache__/', 'dirty', 'untracked'), file('dist/app.js', 'branch')], [
          '## parallel/w1',
          '?? todo/__pycache__/',
          '?? node_modules/',
        ]),
      ]),
      [],
    );
    expect(queue.workers[0]?.changedFiles.map((f) => f.path)).toEqual(['dist/app.js', 'todo/main.py']);
  });

  it('so two workers that both ran the tests share no file', () => {
    const ran = (id: string, path: string) =>
      worker(id, [file(path, 'branch'), file('tests/__pycache__/', 'dirty', 'untracked')], [`## parallel/${id}`, '?? tests/__pycache__/']);
    const queue = mergeQueue(scanOf([ran('w1', 'todo/a.py'), ran('w2', 'todo/b.py')]), []);
    expect(queue.sameFileGroups).toEqual([]);
    expect(queue.serialGroups).toEqual([]);
  });

  it('still joins workers that committed the same build file', () => {
    const queue = mergeQueue(scanOf([worker('w1', [file('dist/app.js', 'branch')]), worker('w2', [file('dist/app.js', 'dirty+branch')])]), []);
    expect(queue.sameFileGroups.map((g) => [g.path, g.workers, g.color])).toEqual([['dist/app.js', ['w1', 'w2'], 'red']]);
  });
});
