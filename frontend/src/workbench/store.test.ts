import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import {
  countLines,
  createTask,
  dispatchPrompt,
  isLinked,
  joinList,
  loadTasks,
  nextStatus,
  readout,
  removeTask,
  splitList,
  storageKey,
  upsertTask,
  type GitSnapshot,
} from './store';

const T0 = 1_750_000_000_000;

describe('workbench task store', () => {
  it.each([
    ['missing key', undefined, []],
    ['not JSON', '{oops', []],
    ['not an array', '{"id":"x"}', []],
  ])('reads %s as an empty list', (_, raw, want) => {
    const store = memoryStore(raw === undefined ? {} : { [storageKey('acme')]: raw });
    expect(loadTasks('acme', store)).toEqual(want);
  });

  it('keeps only objects with string id, startupId, zone and title, and drops the rest on the next write', () => {
    const good = createTask('acme', 'build', '/p', T0);
    const raw = JSON.stringify([good, { id: 'x', startupId: 'acme', zone: 3, title: 't' }, null, 'str', { ...good, id: 'y', title: undefined }]);
    const store = memoryStore({ [storageKey('acme')]: raw });
    expect(loadTasks('acme', store).map((t) => t.id)).toEqual([good.id]);
    upsertTask({ ...good, goal: 'g' }, () => T0 + 5, store);
    expect(JSON.parse(store.get(storageKey('acme'))!).map((t: { id: string }) => t.id)).toEqual([good.id]);
  });

  it('creates tasks with the documented defaults; without a folder the worktree is empty', () => {
    const t = createTask('acme', 'lab', '/home/me/shop', T0);
    expect(t).toMatchObject({
      id: `wb-lab-${T0.toString(36)}`,
      title: 'Lab task',
      goal: '',
      agent: 'codex',
      branch: `workbench/lab-${T0.toString(36)}`,
      worktreePath: '/home/me/shop-worktrees/lab',
      status: 'planned',
      riskFiles: [],
      tests: [],
      createdAt: T0,
      updatedAt: T0,
    });
    expect(createTask('acme', 'lab', null, T0).worktreePath).toBe('');
  });

  it('upserts newest first, replaces in place and stamps updatedAt; remove drops one', () => {
    const store = memoryStore();
    const a = createTask('acme', 'build', null, T0);
    const b = createTask('acme', 'run', null, T0 + 1);
    upsertTask(a, () => 1, store);
    upsertTask(b, () => 2, store);
    expect(loadTasks('acme', store).map((t) => t.id)).toEqual([b.id, a.id]);
    const list = upsertTask({ ...a, title: 'renamed' }, () => 3, store);
    expect(list.map((t) => [t.id, t.title, t.updatedAt])).toEqual([
      [b.id, 'Run task', 2],
      [a.id, 'renamed', 3],
    ]);
    expect(removeTask('acme', b.id, store).map((t) => t.id)).toEqual([a.id]);
    expect(loadTasks('other', store)).toEqual([]);
  });

  it.each([
    ['planned', 'working'],
    ['working', 'review'],
    ['blocked', 'working'],
    ['review', 'done'],
    ['done', 'planned'],
    ['unknown', 'working'],
  ])('the status after %s is %s', (s, next) => expect(nextStatus(s)).toBe(next));

  it.each([
    ['a.ts,, b.ts ,', ['a.ts', 'b.ts'], 'a.ts, b.ts'],
    ['  ', [], ''],
    ['npm test', ['npm test'], 'npm test'],
  ])('list field %j', (typed, items, shown) => {
    expect(splitList(typed)).toEqual(items);
    expect(joinList(splitList(typed))).toBe(shown);
  });

  it('the dispatch prompt of a new task', () => {
    const t = createTask('acme', 'build', null, T0);
    expect(dispatchPrompt(t)).toBe(
      [
        'Workspace: Build task',
        'Area: build',
        'Goal: needs to be defined',
        `Branch: workbench/build-${T0.toString(36)}`,
        'worktree: TBD',
        'Assigned agent: codex',
        'Conflict-risk files:',
        '- none',
        'Tests:',
        '- none yet',
        '',
        'Plan the work from the scope above first. If you need to touch shared files, state the reason and the file paths before doing so.',
      ].join('\n'),
    );
    const full = { ...t, goal: 'Ship', branch: '', riskFiles: ['a.ts', 'b.ts'], tests: ['npm test'] };
    expect(dispatchPrompt(full)).toContain('Goal: Ship\nBranch: TBD\n');
    expect(dispatchPrompt(full)).toContain('Conflict-risk files:\n- a.ts\n- b.ts\nTests:\n- npm test\n\n');
  });
});

describe('workbench git readout', () => {
  const snap: GitSnapshot = {
    cwd: '/p',
    gitRoot: '/p',
    branch: null,
    statusShort: ' M a.ts\n?? b.ts\n\n   \n',
    diffStat: ' a.ts | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)',
    worktrees: [
      { path: '/p', branch: 'main', head: 'abc' },
      { path: '/p-worktrees/build', branch: null, head: 'def' },
    ],
  };

  it('counts non-blank lines and says "detached" without a branch', () => {
    expect(countLines(snap.statusShort)).toBe(2);
    expect(countLines('')).toBe(0);
    expect(readout(snap)).toEqual({ branch: 'detached', dirty: 2, diff: 2, worktrees: 2 });
    expect(readout({ ...snap, branch: 'main' }).branch).toBe('main');
  });

  it.each([
    ['/p-worktrees/build', true],
    ['/p-worktrees/build/', false],
    ['/p-worktrees/run', false],
    ['', false],
  ])('a task on %j is linked: %s', (path, want) => {
    expect(isLinked({ worktreePath: path }, snap)).toBe(want);
    expect(isLinked({ worktreePath: path }, null)).toBe(false);
  });
});
