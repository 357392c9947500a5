// Small scans and registry workers for the panel's tests.
import type { ParallelMissionScan, RegistryWorker, WorkerWorktreeStatus } from './types';

export const HEAD = '3fa9c2b1d4e5f60718293a4b5c6d7e8f90a1b2c3';

export function scanOf(worktrees: WorkerWorktreeStatus[]): ParallelMissionScan {
  return {
    repo_root: '/work/shop',
    scanned_at_ms: 1,
    main: { path: '/work/shop', branch: 'main', head: HEAD, dirty: false, status_lines: [], ahead: null, behind: null, diverged: false },
    worktrees,
    collisions: [],
    warnings: [],
  };
}


export function registryWorker(id: string, status: string, overrides: Partial<RegistryWorker> = {}): RegistryWorker {
  return {
    id, branch: null, path: null, head: null, status, result_doc_path: null, result_doc_received: false, verification_summary: null,
    captain_note: null, last_scan_seen_at_ms: null, created_at_ms: 1, updated_at_ms: 1, ...overrides,
  };
}

export function scannedWorker(id: string, overrides: Partial<WorkerWorktreeStatus> = {}): WorkerWorktreeStatus {
  return {
    id, path: `/work/shop-${id}`, branch: `parallel/${id}-work`, head: HEAD, dirty: false, status_lines: [], changed_files: [],
    result_doc: { present: false, path: null, markdown: null, read_error: null, truncated: false }, is_parallel_worker: true, ...overrides,
  };
}
