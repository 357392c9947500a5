import { describe, expect, it } from 'vitest';
import { checklistKey, listChecklistEntries } from '../areas/zoneStore';
import type { PaneStatus, SessionStatusStore } from '../sessions/sessionStatus';
import { customAgentsKey } from '../state/customAgents';
import { memoryStore } from '../state/storage';
import { KEYS, type Entity, type Startup } from '../state/store';
import { WIDGET_TS_KEY } from '../state/widgetSettings';
import { storageKey as workbenchKey } from '../workbench/store';
import { fakeCloud } from '../testing/fakeCloud';
import { cloudApi, ENTITY_MAP_KEY, REMOTE_DATA_EVENT, SERVICE_MAP_KEY, syncOnce, type SyncDeps } from './sync';

const USER = { id: 'user-1', email: 'me@x.io' };
const NOW = 1_700_000_000_000;

const startup = (id: string, name: string, entityId?: string): Startup => ({ id, name, emoji: '🚀', createdAt: 1, ...(entityId ? { entityId } : {}) });
const entity = (id: string, name: string): Entity => ({ id, name, kind: 'company', emoji: '🏢', createdAt: 1 });

function statusOf(map: Record<string, Partial<PaneStatus>>): SessionStatusStore {
  return { get: (id: string) => ({ state: 'idle', provider: 'claude', updatedAt: 0, ...map[id] }) } as unknown as SessionStatusStore;
}

// A startup "s1" of the company "Acme Co" with a waiting pane, a task, a check, an agent and a
// widget value; the preview answers two records of it and one of another startup.
function world(extra: Record<string, string> = {}) {
  const store = memoryStore({
    [KEYS.startups]: JSON.stringify([startup('s1', 'Shop', 'e1'), startup('s2', 'Blog', 'e1'), startup('s3', 'Loose')]),
    [KEYS.entities]: JSON.stringify([entity('e1', 'Acme Co')]),
    [KEYS.activeStartup]: 's1',
    [KEYS.pages('s1')]: JSON.stringify({ pages: ['pane-aaaa-wxyz', 'pane-bbbb-idle'], active: 0 }),
    [workbenchKey('s1')]: JSON.stringify([
      {
        id: 'wb-build-1', startupId: 's1', zone: 'build', title: 'Build task', goal: 'ship', agent: 'codex', branch: 'workbench/build-1',
        worktreePath: '/p-worktrees/build', status: 'working', riskFiles: ['a.ts'], tests: ['npm test'], lastNote: 'n', createdAt: 5, updatedAt: 6,
      },
    ]),
    [checklistKey('s1')]: JSON.stringify({ 'run-alert': { c: true, t: 100 } }),
    [customAgentsKey('s1')]: JSON.stringify([{ key: 'agent-1', name: 'Writer', brief: 'Writes.' }]),
    'veskel.widget.money.s1.earn.w-1.v1': '[1]',
    [WIDGET_TS_KEY]: JSON.stringify({ 'veskel.widget.money.s1.earn.w-1.v1': 50 }),
    ...extra,
  });
  const events: string[] = [];
  const nodes = [
    { node_id: 'n1', startup_id: 's1', node_type: 'issue', title: 'Bug', domain: 'build', created_at: '2023-11-14T22:13:20Z' },
    { node_id: 'n2', startup_id: 's1', node_type: 'learning', title: 'Lesson', domain: 'lab', created_at: 'not a time' },
    { node_id: 'x1', startup_id: 's2', node_type: 'issue', title: 'Other', domain: 'run', created_at: '2023-11-14T22:13:20Z' },
  ];
  return { store, events, nodes };
}

function deps(cloud: ReturnType<typeof fakeCloud>, w: ReturnType<typeof world>, over: Partial<SyncDeps> = {}): SyncDeps {
  return {
    api: cloudApi(cloud.invoke),
    invoke: cloud.invoke,
    user: USER,
    store: w.store,
    status: statusOf({ 'pane-aaaa-wxyz': { state: 'blocked', updatedAt: NOW - 7000, lastTool: 'Bash' } }),
    now: () => NOW,
    dispatch: (e) => w.events.push(e),
    ...over,
  };
}

const setup = (shape: 'row' | 'list' = 'row') => {
  const w = world();
  const cloud = fakeCloud({ user: USER, rpcShape: shape, handlers: { graph_cloud_sync_preview: () => w.nodes } });
  return { w, cloud };
};

describe('a cloud sync run', () => {
  it.each(['row', 'list'] as const)('runs every step in order and maps a new workspace (function answers a %s)', async (shape) => {
    const { w, cloud } = setup(shape);
    const out = await syncOnce(deps(cloud, w));
    expect(out).toEqual({ kind: 'synced', at: NOW, applied: 0 });
    expect(cloud.steps()).toEqual([
      'graph_cloud_sync_preview',
      'cloud_rpc:create_workspace',
      'cloud_upsert:records',
      'cloud_delete:needs_you',
      'cloud_insert:needs_you',
      'cloud_upsert:workbench_tasks',
      'cloud_select:checklist_checks',
      'cloud_upsert:checklist_checks',
      'cloud_upsert:custom_agents',
      'cloud_select:widget_kv',
      'cloud_upsert:widget_kv',
      'cloud_update:services',
    ]);
    const rpc = cloud.calls.find((c) => c.cmd === 'cloud_rpc')!;
    expect(rpc.args).toEqual({ name: 'create_workspace', args: { p_entity_name: 'Acme Co', p_service_name: 'Shop', p_emoji: '🚀' } });
    expect(JSON.parse(w.store.get(SERVICE_MAP_KEY)!)).toEqual({ s1: 'svc-1' });
    expect(JSON.parse(w.store.get(ENTITY_MAP_KEY)!)).toEqual({ e1: 'ent-1' });

    const upsert = cloud.calls.find((c) => c.cmd === 'cloud_upsert' && c.args.table === 'records')!;
    expect(upsert.args).toMatchObject({ onConflict: 'id', ignoreDuplicates: true });
    expect(cloud.tables.records).toEqual([
      { id: 'n1', service_id: 'svc-1', kind: 'issue', title: 'Bug', domain: 'build', ts: 1_700_000_000_000 },
      { id: 'n2', service_id: 'svc-1', kind: 'learning', title: 'Lesson', domain: 'lab', ts: 0 },
    ]);
    expect(cloud.tables.needs_you).toEqual([{ service_id: 'svc-1', pane_label: 'pane wxyz', reason: 'Waiting on Bash', waiting_since_ms: 7000 }]);
    expect(cloud.tables.workbench_tasks).toEqual([
      {
        id: 'wb-build-1', service_id: 'svc-1', zone: 'build', title: 'Build task', goal: 'ship', agent: 'codex', branch: 'workbench/build-1',
        worktree_path: '/p-worktrees/build', status: 'working', risk_files: ['a.ts'], tests: ['npm test'], last_note: 'n', created_at: 5, updated_at: 6,
      },
    ]);
    expect(cloud.tables.checklist_checks).toEqual([{ service_id: 'svc-1', item_id: 'run-alert', checked: true, updated_at: 100 }]);
    expect(cloud.tables.custom_agents).toEqual([{ service_id: 'svc-1', key: 'agent-1', name: 'Writer', brief: 'Writes.' }]);
    expect(cloud.tables.widget_kv).toEqual([{ service_id: 'svc-1', user_id: 'user-1', key: 'veskel.widget.money.s1.earn.w-1.v1', value: '[1]', updated_at: 50 }]);
    expect(cloud.calls.at(-1)!.args).toEqual({ table: 'services', eq: { id: 'svc-1' }, values: { local_startup_id: 's1' } });
    expect(w.events).toEqual([]);
  });

  it('keeps the mapped service, leaves existing records as they are and replaces the waiting panes', async () => {
    const { w, cloud } = setup();
    await syncOnce(deps(cloud, w));
    cloud.tables.records[0]!.title = 'edited on the web';
    cloud.clearCalls();
    // the pane stopped waiting
    const out = await syncOnce(deps(cloud, w, { status: statusOf({}) }));
    expect(out.kind).toBe('synced');
    expect(cloud.steps()).not.toContain('cloud_rpc:create_workspace');
    expect(cloud.steps()).not.toContain('cloud_insert:needs_you');
    expect(cloud.tables.records.map((r) => r.title)).toEqual(['edited on the web', 'Lesson']);
    expect(cloud.tables.needs_you).toEqual([]);
    // nothing changed locally since, so the checks and widgets are not sent again
    expect(cloud.steps()).not.toContain('cloud_upsert:checklist_checks');
    expect(cloud.steps()).not.toContain('cloud_upsert:widget_kv');
  });

  it.each([
    ['a second startup of a known entity', 's2', { [ENTITY_MAP_KEY]: JSON.stringify({ e1: 'ent-9' }) }, { name: 'create_service', args: { p_entity_id: 'ent-9', p_name: 'Blog', p_emoji: '🚀' } }],
    ['a startup of an entity not yet in the cloud', 's2', {}, { name: 'create_workspace', args: { p_entity_name: 'Acme Co', p_service_name: 'Blog', p_emoji: '🚀' } }],
    ['a startup without a stored entity', 's3', {}, { name: 'create_workspace', args: { p_entity_name: 'Me', p_service_name: 'Loose', p_emoji: '🚀' } }],
    ['a startup without an entity whose default entity is known', 's3', { [ENTITY_MAP_KEY]: JSON.stringify({ default: 'ent-d' }) }, { name: 'create_service', args: { p_entity_id: 'ent-d', p_name: 'Loose', p_emoji: '🚀' } }],
  ])('maps %s with the right function', async (_what, active, extra, rpc) => {
    const w = world({ [KEYS.activeStartup]: active, ...extra });
    const cloud = fakeCloud({ user: USER, handlers: { graph_cloud_sync_preview: () => [] } });
    expect((await syncOnce(deps(cloud, w))).kind).toBe('synced');
    expect(cloud.calls.filter((c) => c.cmd === 'cloud_rpc').map((c) => c.args)).toEqual([rpc]);
    expect(JSON.parse(w.store.get(SERVICE_MAP_KEY)!)).toEqual({ [active]: 'svc-1' });
  });

  it('takes the first startup when none is active, and does nothing without startups', async () => {
    const w = world({ [KEYS.activeStartup]: 'gone' });
    const cloud = fakeCloud({ user: USER, handlers: { graph_cloud_sync_preview: () => [] } });
    await syncOnce(deps(cloud, w));
    expect(cloud.calls.find((c) => c.cmd === 'graph_cloud_sync_preview')!.args).toEqual({ startupId: 's1' });
    const empty = fakeCloud({ user: USER });
    expect(await syncOnce(deps(empty, { ...w, store: memoryStore() }))).toEqual({ kind: 'idle' });
    expect(empty.calls).toEqual([]);
  });

  it.each([
    ['fails', () => { throw 'cloud: 500 boom'; }],
    ['answers an empty list', () => []],
    ['answers a row without an id', () => ({ entity_id: 'ent-1' })],
    ['answers nothing', () => null],
  ])('ends with "service mapping failed" when the function %s, sending nothing more', async (_what, rpc) => {
    const w = world();
    const cloud = fakeCloud({ user: USER, handlers: { graph_cloud_sync_preview: () => w.nodes, cloud_rpc: rpc } });
    const out = await syncOnce(deps(cloud, w));
    expect(out).toMatchObject({ kind: 'error', key: 'cloud.serviceMappingFailed' });
    expect(cloud.steps()).toEqual(['graph_cloud_sync_preview', 'cloud_rpc:create_workspace']);
    expect(w.store.get(SERVICE_MAP_KEY)).toBeNull();
    expect(w.store.get(ENTITY_MAP_KEY)).toBeNull();
  });

  it('goes on without records when the preview fails', async () => {
    const w = world();
    const cloud = fakeCloud({ user: USER, handlers: { graph_cloud_sync_preview: () => { throw 'graph down'; } } });
    expect((await syncOnce(deps(cloud, w))).kind).toBe('synced');
    expect(cloud.steps()).not.toContain('cloud_upsert:records');
    expect(cloud.tables.needs_you).toHaveLength(1);
  });

  // which failures end the run (and where), and which uploads ignore theirs
  it.each([
    ['cloud_upsert:records', true, 'cloud_upsert:records'],
    ['cloud_delete:needs_you', true, 'cloud_delete:needs_you'],
    ['cloud_insert:needs_you', true, 'cloud_insert:needs_you'],
    ['cloud_upsert:workbench_tasks', false, null],
    ['cloud_select:checklist_checks', true, 'cloud_select:checklist_checks'],
    ['cloud_upsert:checklist_checks', true, 'cloud_upsert:checklist_checks'],
    ['cloud_upsert:custom_agents', false, null],
    ['cloud_select:widget_kv', true, 'cloud_select:widget_kv'],
    ['cloud_upsert:widget_kv', false, null],
    ['cloud_update:services', false, null],
  ] as const)('a failure of %s ends the run: %s', async (step, ends, last) => {
    const { w, cloud } = setup();
    cloud.fail(step, 'cloud: 503 unavailable');
    const out = await syncOnce(deps(cloud, w));
    if (ends) {
      expect(out).toMatchObject({ kind: 'error', message: 'cloud: 503 unavailable' });
      expect(cloud.steps().at(-1)).toBe(last);
    } else {
      expect(out.kind).toBe('synced');
      expect(cloud.steps().at(-1)).toBe('cloud_update:services');
    }
  });

  it('stops at once when the session expires, even inside an upload that ignores its errors', async () => {
    const { w, cloud } = setup();
    cloud.fail('cloud_upsert:workbench_tasks', 'cloud: session expired');
    expect(await syncOnce(deps(cloud, w))).toEqual({ kind: 'expired' });
    expect(cloud.steps().at(-1)).toBe('cloud_upsert:workbench_tasks');
  });
});

describe('checklist checks both ways', () => {
  it('applies only newer remote checks, uploads only newer local ones, and says so once', async () => {
    const w = world({
      [checklistKey('s1')]: JSON.stringify({
        'run-alert': { c: true, t: 100 }, // remote newer: replaced
        'run-backup': { c: true, t: 300 }, // same time: kept, not sent
        'earn-payment': { c: true, t: 500 }, // local newer: kept, sent
        'guard-2fa': { c: false, t: 700 }, // only local: sent
      }),
    });
    const cloud = fakeCloud({ user: USER, handlers: { graph_cloud_sync_preview: () => [] } });
    w.store.set(SERVICE_MAP_KEY, JSON.stringify({ s1: 'svc-7' }));
    cloud.tables.checklist_checks.push(
      { service_id: 'svc-7', item_id: 'run-alert', checked: false, updated_at: 200 },
      { service_id: 'svc-7', item_id: 'run-backup', checked: false, updated_at: 300 },
      { service_id: 'svc-7', item_id: 'earn-payment', checked: false, updated_at: '400' },
      { service_id: 'svc-7', item_id: 'steer-goal', checked: true, updated_at: 900 }, // only remote: applied
      { service_id: 'svc-7', item_id: 'bad', checked: 'yes', updated_at: 950 }, // not a check
      { service_id: 'svc-other', item_id: 'reach-domain', checked: true, updated_at: 999 },
    );
    const out = await syncOnce(deps(cloud, w));
    expect(out).toEqual({ kind: 'synced', at: NOW, applied: 2 });
    const local = Object.fromEntries(listChecklistEntries('s1', w.store).map((e) => [e.itemId, [e.checked, e.updatedAt]]));
    expect(local).toEqual({
      'run-alert': [false, 200],
      'run-backup': [true, 300],
      'earn-payment': [true, 500],
      'guard-2fa': [false, 700],
      'steer-goal': [true, 900],
    });
    const sent = cloud.calls.find((c) => c.cmd === 'cloud_upsert' && c.args.table === 'checklist_checks')!;
    expect(sent.args.onConflict).toBe('service_id,item_id');
    expect((sent.args.rows as { item_id: string }[]).map((r) => r.item_id).sort()).toEqual(['earn-payment', 'guard-2fa']);
    expect(w.events).toEqual([REMOTE_DATA_EVENT]);
  });

  it('tells the pages about checks it applied even when a later step fails', async () => {
    const w = world();
    const cloud = fakeCloud({ user: USER, handlers: { graph_cloud_sync_preview: () => [] } });
    w.store.set(SERVICE_MAP_KEY, JSON.stringify({ s1: 'svc-7' }));
    cloud.tables.checklist_checks.push({ service_id: 'svc-7', item_id: 'run-alert', checked: false, updated_at: 200 });
    cloud.fail('cloud_select:widget_kv', 'cloud: 500 down');
    expect(await syncOnce(deps(cloud, w))).toMatchObject({ kind: 'error', applied: 1 });
    expect(w.events).toEqual([REMOTE_DATA_EVENT]);
  });
});

describe('widget settings both ways', () => {
  const K = {
    older: 'veskel.widget.checklist.s1.build.w-1.v1', // local 100, remote 200: remote wins
    newer: 'veskel.zonewidgets.s1.build.v1', // local 500, remote 400: local kept and sent
    unstamped: 'veskel.zonescreens.s1.lab.v1', // no recorded time, remote 300: counts as now, kept and sent
    remoteOnly: 'veskel.widget.money.s1.earn.w-2.v1',
    otherStartup: 'veskel.widget.money.s2.earn.w-3.v1',
  };

  it('newest wins, nothing older replaces a local value, and only this startup\'s widget keys take part', async () => {
    const w = world({
      'veskel.widget.money.s1.earn.w-1.v1': '[1]',
      [K.older]: 'local-old',
      [K.newer]: 'local-new',
      [K.unstamped]: 'local-unstamped',
      [K.otherStartup]: 'other',
      [WIDGET_TS_KEY]: JSON.stringify({ 'veskel.widget.money.s1.earn.w-1.v1': 50, [K.older]: 100, [K.newer]: 500, [K.otherStartup]: 600 }),
    });
    w.store.set(SERVICE_MAP_KEY, JSON.stringify({ s1: 'svc-7' }));
    const cloud = fakeCloud({ user: USER, handlers: { graph_cloud_sync_preview: () => [] } });
    const row = (key: string, value: unknown, updated_at: unknown, user_id = USER.id) => ({ service_id: 'svc-7', user_id, key, value, updated_at });
    cloud.tables.widget_kv.push(
      row('veskel.widget.money.s1.earn.w-1.v1', '[1]', 50),
      row(K.older, 'remote-new', 200),
      row(K.newer, 'remote-old', 400),
      row(K.unstamped, 'remote-old', 300),
      row(K.remoteOnly, ['a'], 250),
      row(KEYS.startups, '[]', 9e15), // not a widget key: never written locally
      row(K.older, 'someone else', 9e15, 'user-2'), // another user's row
    );
    const out = await syncOnce(deps(cloud, w));
    expect(out).toEqual({ kind: 'synced', at: NOW, applied: 2 });
    expect(w.store.get(K.older)).toBe('remote-new');
    expect(w.store.get(K.newer)).toBe('local-new');
    expect(w.store.get(K.unstamped)).toBe('local-unstamped');
    expect(w.store.get(K.remoteOnly)).toBe('["a"]');
    expect(JSON.parse(w.store.get(KEYS.startups)!)).toHaveLength(3);
    const times = JSON.parse(w.store.get(WIDGET_TS_KEY)!);
    expect(times).toMatchObject({ [K.older]: 200, [K.newer]: 500, [K.unstamped]: NOW, [K.remoteOnly]: 250 });

    const sent = cloud.calls.find((c) => c.cmd === 'cloud_upsert' && c.args.table === 'widget_kv')!;
    expect(sent.args.onConflict).toBe('service_id,user_id,key');
    expect(sent.args.rows).toEqual([
      { service_id: 'svc-7', user_id: USER.id, key: K.newer, value: 'local-new', updated_at: 500 },
      { service_id: 'svc-7', user_id: USER.id, key: K.unstamped, value: 'local-unstamped', updated_at: NOW },
    ]);
    expect(cloud.calls.find((c) => c.cmd === 'cloud_select' && c.args.table === 'widget_kv')!.args.eq).toEqual({ service_id: 'svc-7', user_id: USER.id });
    expect(w.events).toEqual([REMOTE_DATA_EVENT]);

    // a second run finds both sides equal: nothing applied, nothing sent, no event
    cloud.clearCalls();
    w.events.length = 0;
    expect(await syncOnce(deps(cloud, w, { now: () => NOW + 5000 }))).toMatchObject({ applied: 0 });
    expect(cloud.steps()).not.toContain('cloud_upsert:widget_kv');
    expect(w.events).toEqual([]);
  });
});
