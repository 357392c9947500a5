import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { KEYS } from '../state/store';
import { fakeCloud } from '../testing/fakeCloud';
import { SERVICE_MAP_KEY, cloudApi } from './sync';
import { workOnce, type WorkerDeps } from './remoteWorker';

const OWNER = { id: 'user-1', email: 'owner@x.io' };
const NOW = Date.UTC(2026, 0, 2, 3, 4, 5);
const REPORT = { branch: 'plorin/remote-task-aaa', committed: true, pushed: true, pr_url: 'https://x/pr/1', push_note: '', summary: '변경 커밋됨', output_excerpt: 'ok' };

// Two startups: "s1" with a granted folder (service svc-1), "s2" without one (service svc-2).
function world() {
  return memoryStore({
    [KEYS.startups]: JSON.stringify([
      { id: 's1', name: 'Shop', emoji: '🚀', createdAt: 1, grant: { requestedPath: '/p', canonicalPath: '/work/shop', grantedAt: 1 } },
      { id: 's2', name: 'Blog', emoji: '📝', createdAt: 1 },
    ]),
    [SERVICE_MAP_KEY]: JSON.stringify({ s1: 'svc-1', s2: 'svc-2' }),
  });
}

const task = (id: string, service_id: string, created_at: string, extra: Record<string, unknown> = {}) => ({
  id, user_id: OWNER.id, service_id, prompt: `do ${id}`, status: 'queued', claimed_at: null, result: null, error: null, created_at, ...extra,
});

function setup(runTask: (a: Record<string, unknown>) => unknown = () => REPORT) {
  const runs: Record<string, unknown>[] = [];
  const cloud = fakeCloud({ user: OWNER, handlers: { run_remote_task: (a) => (runs.push(a), runTask(a)) } });
  const store = world();
  const d: WorkerDeps = { api: cloudApi(cloud.invoke), invoke: cloud.invoke, user: OWNER, store, now: () => NOW };
  return { cloud, runs, d, rows: cloud.tables.remote_tasks };
}

describe('the remote task worker', () => {
  it('claims the oldest queued task once, runs it in the granted folder and stores the report', async () => {
    const { cloud, runs, d, rows } = setup();
    rows.push(task('task-bbb', 'svc-1', '2026-01-02T00:00:02Z'), task('task-aaa', 'svc-1', '2026-01-02T00:00:01Z'), task('other', 'svc-1', '2026-01-01T00:00:00Z', { user_id: 'user-2' }));
    expect(await workOnce(d)).toEqual({ kind: 'done', id: 'task-aaa' });
    const select = cloud.calls.find((c) => c.cmd === 'cloud_select')!;
    expect(select.args).toMatchObject({ table: 'remote_tasks', eq: { user_id: OWNER.id, status: 'queued' }, order: 'created_at.asc' });
    const [claim, done] = cloud.calls.filter((c) => c.cmd === 'cloud_update');
    expect(claim!.args).toEqual({ table: 'remote_tasks', eq: { id: 'task-aaa', status: 'queued' }, values: { status: 'running', claimed_at: NOW } });
    expect(runs).toEqual([{ repoPath: '/work/shop', prompt: 'do task-aaa', taskId: 'task-aaa' }]);
    expect(done!.args).toEqual({ table: 'remote_tasks', eq: { id: 'task-aaa' }, values: { status: 'done', result: REPORT } });
    expect(rows.map((r) => [r.id, r.status])).toEqual([['task-bbb', 'queued'], ['task-aaa', 'done'], ['other', 'queued']]);
    // one task a pass: the next pass takes the next one; then there is nothing left
    expect(await workOnce(d)).toEqual({ kind: 'done', id: 'task-bbb' });
    expect(await workOnce(d)).toEqual({ kind: 'idle' });
    expect(runs).toHaveLength(2);
  });

  it('leaves a task another page claimed first and takes the next one', async () => {
    const { cloud, runs, d, rows } = setup();
    rows.push(task('t1', 'svc-1', '1'), task('t2', 'svc-1', '2'));
    // another page claims t1 between this page's read and its claim
    cloud.onUpdate((a) => {
      if ((a.eq as { id?: string }).id === 't1' && (a.values as { status?: string }).status === 'running') rows[0]!.status = 'running';
    });
    expect(await workOnce(d)).toEqual({ kind: 'done', id: 't2' });
    expect(runs.map((r) => r.taskId)).toEqual(['t2']);
    expect(rows[0]).toMatchObject({ status: 'running', result: null });
  });

  it.each([
    ['no grant', 'svc-2', 'en', 'the startup Blog has no granted project folder on this machine'],
    ['no linked startup', 'svc-9', 'en', 'no startup on this machine is linked to service svc-9'],
    ['no grant (Korean)', 'svc-2', 'ko', '스타트업 Blog에 이 컴퓨터의 프로젝트 폴더 권한이 없어요'],
  ] as const)('fails a task with %s without running anything', async (_what, service, lang, error) => {
    const { runs, d, rows } = setup();
    rows.push(task('t1', service, '1'));
    expect(await workOnce({ ...d, lang })).toEqual({ kind: 'failed', id: 't1', error });
    expect(runs).toEqual([]);
    expect(rows[0]).toMatchObject({ status: 'failed', error });
  });

  it("stores the run's error as the failure", async () => {
    const { d, rows } = setup(() => {
      throw '/work/shop is not a git work tree';
    });
    rows.push(task('t1', 'svc-1', '1'));
    expect(await workOnce(d)).toMatchObject({ kind: 'failed', error: '/work/shop is not a git work tree' });
    expect(rows[0]).toMatchObject({ status: 'failed', error: '/work/shop is not a git work tree', result: null });
  });
});
