// For tests: the back end's cloud commands over a small in-memory hosted database, recording
// every call. Rows are matched as the hosted tables are (eq filters, conflict columns); a failure
// can be injected per command and table, once or every time; other commands answer from the
// given handlers.
type Row = Record<string, unknown>;
export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeCloudOptions {
  enabled?: boolean;
  ownerEmails?: string[];
  webAppUrl?: string;
  // the stored session's user, or none
  user?: { id: string; email: string } | null;
  password?: string;
  // how the remote functions answer: one row, or a list holding it
  rpcShape?: 'row' | 'list';
  handlers?: Record<string, Handler>;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

const CLOUD_TABLES = ['records', 'needs_you', 'workbench_tasks', 'checklist_checks', 'custom_agents', 'widget_kv', 'services', 'cockpit_endpoints', 'remote_tasks'] as const;
type Table = (typeof CLOUD_TABLES)[number];

const matches = (row: Row, eq: Row) => Object.entries(eq).every(([k, v]) => String(row[k]) === String(v));

export function fakeCloud(o: FakeCloudOptions = {}) {
  const tables = Object.fromEntries(CLOUD_TABLES.map((t) => [t, []])) as unknown as Record<Table, Row[]>;
  const calls: Call[] = [];
  const failures: Array<{ on: string; message: string; times: number }> = [];
  let user = o.user ?? null;
  let ids = 0;
  const password = o.password ?? 'pw';
  // called before an update touches the table: lets a test play another page
  let beforeUpdate: ((args: Record<string, unknown>) => void) | null = null;

  const table = (name: unknown): Row[] => {
    const t = (tables as Record<string, Row[] | undefined>)[String(name)];
    if (!t) throw `cloud: not allowed: table ${String(name)}`;
    return t;
  };
  const signedIn = () => {
    if (!user) throw 'cloud: not signed in';
  };
  const answer = (row: Row) => (o.rpcShape === 'list' ? [row] : row);

  const cloud: Record<string, Handler> = {
    cloud_config: () => ({ enabled: o.enabled ?? true, ownerEmails: o.ownerEmails ?? [], webAppUrl: o.webAppUrl ?? '' }),
    cloud_session: () => ({ user }),
    cloud_sign_in: (a) => {
      if (a.password !== password) throw 'cloud: Invalid login credentials';
      user = { id: `user-${String(a.email)}`, email: String(a.email) };
      return { user };
    },
    cloud_sign_out: () => {
      user = null;
      return null;
    },
    cloud_select: (a) => {
      signedIn();
      let rows = table(a.table).filter((r) => matches(r, (a.eq ?? {}) as Row));
      if (typeof a.order === 'string') {
        const [col, dir] = a.order.split('.');
        rows = [...rows].sort((x, y) => (String(x[col!]) < String(y[col!]) ? -1 : String(x[col!]) > String(y[col!]) ? 1 : 0) * (dir === 'desc' ? -1 : 1));
      }
      if (typeof a.limit === 'number') rows = rows.slice(0, a.limit);
      return rows.map((r) => ({ ...r }));
    },
    cloud_upsert: (a) => {
      signedIn();
      const t = table(a.table);
      const cols = String(a.onConflict).split(',');
      for (const row of a.rows as Row[]) {
        const at = t.findIndex((r) => cols.every((c) => String(r[c]) === String(row[c])));
        if (at < 0) t.push({ ...row });
        else if (!a.ignoreDuplicates) t[at] = { ...t[at], ...row };
      }
      return null;
    },
    cloud_insert: (a) => {
      signedIn();
      table(a.table).push(...(a.rows as Row[]).map((r) => ({ ...r })));
      return null;
    },
    cloud_update: (a) => {
      signedIn();
      beforeUpdate?.(a);
      const out: Row[] = [];
      for (const r of table(a.table)) {
        if (!matches(r, a.eq as Row)) continue;
        Object.assign(r, a.values as Row);
        out.push({ ...r });
      }
      return out;
    },
    cloud_delete: (a) => {
      signedIn();
      const eq = a.eq as Row;
      if (Object.keys(eq).length === 0) throw 'cloud: not allowed: empty filter';
      const t = table(a.table);
      for (let i = t.length - 1; i >= 0; i -= 1) if (matches(t[i]!, eq)) t.splice(i, 1);
      return null;
    },
    cloud_rpc: (a) => {
      signedIn();
      const args = a.args as Row;
      ids += 1;
      if (a.name === 'create_service') return answer({ id: `svc-${ids}`, entity_id: args.p_entity_id });
      if (a.name === 'create_workspace') return answer({ id: `svc-${ids}`, entity_id: `ent-${ids}` });
      throw `cloud: not allowed: rpc ${String(a.name)}`;
    },
  };
  const handlers: Record<string, Handler> = { ...cloud, ...o.handlers };

  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const label = typeof args.table === 'string' ? `${cmd}:${args.table}` : typeof args.name === 'string' && cmd === 'cloud_rpc' ? `${cmd}:${args.name}` : cmd;
    const f = failures.find((x) => x.times !== 0 && (x.on === cmd || x.on === label));
    if (f) {
      f.times -= 1;
      if (f.message === 'cloud: session expired') user = null;
      throw f.message;
    }
    const h = handlers[cmd];
    if (!h) throw `not implemented yet: ${cmd}`;
    return h(args);
  }) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

  return {
    invoke,
    tables,
    calls,
    // "cmd" or "cmd:table" (or "cloud_rpc:name"); times -1: every time
    fail(on: string, message: string, times = 1) {
      failures.push({ on, message, times });
    },
    onUpdate(fn: ((args: Record<string, unknown>) => void) | null) {
      beforeUpdate = fn;
    },
    user: () => user,
    // the cloud calls made, as "cmd" or "cmd:table"
    steps: () =>
      calls
        .filter((c) => c.cmd.startsWith('cloud_') || c.cmd === 'graph_cloud_sync_preview' || c.cmd === 'run_remote_task')
        .map((c) => (typeof c.args.table === 'string' ? `${c.cmd}:${c.args.table}` : c.cmd === 'cloud_rpc' ? `${c.cmd}:${String(c.args.name)}` : c.cmd)),
    clearCalls: () => calls.splice(0),
  };
}
