// What the area inbox screens show, worked out from the startup's graph nodes: the to-do items
// of an area, the Run screen's CI groups with their banner and diagnoses, and the screens' own
// relative-time rule. Pure, so the screens stay thin.
import { clusterOf, isConnectorSourced, type ClusterKey } from '../areas/areas';
import { errorMessage } from '../i18n/backendErrors';

export type GraphNode = Record<string, unknown>;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
// A stored field shown as text: strings as they are, numbers and flags written out, nothing else.
const asText = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' || typeof v === 'boolean' ? String(v) : '');

export interface InboxDescription {
  type: string;
  cluster: ClusterKey;
  emoji: string;
  label: string;
  blurb: string;
  empty: string;
  connectorOnly: boolean;
}

export const INBOX_SCREENS: readonly InboxDescription[] = [
  {
    type: 'earn-money',
    cluster: 'earn',
    emoji: '💰',
    label: 'Earn — Payments · revenue · refunds',
    blurb: 'Failed payments and refunds from Stripe and payment sources pile up here.',
    empty: 'No payment items yet. Connect 💳 Stripe in the Connect Center and failures/refunds will land here.',
    connectorOnly: true,
  },
  {
    type: 'build-product',
    cluster: 'build',
    emoji: '🔨',
    label: 'Build — Issues · PRs · product',
    blurb: 'Open issues and PRs from Linear and GitHub pile up here.',
    empty: "No issues/PRs yet. Connect 📐 Linear or 🐙 GitHub in the Connect Center and they'll land here.",
    connectorOnly: true,
  },
  {
    type: 'guard-risk',
    cluster: 'guard',
    emoji: '🛡',
    label: 'Guard — Security · backup · legal',
    blurb: 'Security alerts, backups, licenses, and legal risks pile up here.',
    empty: "No risk items yet. Connect a security/backup source and they'll land here.",
    connectorOnly: true,
  },
  {
    type: 'steer-brief',
    cluster: 'steer',
    emoji: '🧭',
    label: 'Steer — Strategy · decisions · metrics',
    blurb: 'Strategy, decisions, identity, and metrics pile up here.',
    empty: "No items yet. Decisions and metrics show up here as they're recorded.",
    connectorOnly: false,
  },
];

export const RUN_SCREEN = {
  type: 'run-ops',
  labelKey: 'inbox.run.label',
  purposeKey: 'inbox.run.purpose',
  emoji: '⚙️',
  label: 'Deploy · CI · incidents',
  purpose: 'Collects CI failures and incidents from connected GitHub/infra (Run)',
} as const;

// ---- time -----------------------------------------------------------------------------------

export const eventTime = (n: GraphNode): string => str(obj(n.evidence).occurred_at) || str(n.created_at);

// An unparsable time is shown as it is; otherwise whole minutes since it, never below 0.
// `ago` is the interface language's word for it.
export function relTime(when: string, now: number, ago = 'ago'): string {
  const t = Date.parse(when);
  if (!when || Number.isNaN(t)) return when;
  const minutes = Math.max(0, Math.floor((now - t) / 60_000));
  if (minutes < 60) return `${minutes}m ${ago}`;
  if (minutes < 24 * 60) return `${Math.floor(minutes / 60)}h ${ago}`;
  return `${Math.floor(minutes / (24 * 60))}d ${ago}`;
}

// Newest first by the text of the event time; equal times keep their stored order.
const newestFirst = (nodes: GraphNode[]) =>
  nodes
    .map((n, i) => ({ n, i, t: eventTime(n) }))
    .sort((a, b) => (a.t < b.t ? 1 : a.t > b.t ? -1 : a.i - b.i))
    .map((e) => e.n);

// ---- items ----------------------------------------------------------------------------------

export function inboxItems(nodes: readonly GraphNode[], d: Pick<InboxDescription, 'cluster' | 'connectorOnly'>): GraphNode[] {
  return newestFirst(
    nodes.filter((n) => {
      const type = str(n.node_type);
      if (type !== 'issue' && type !== 'work_item') return false;
      if (clusterOf(n) !== d.cluster) return false;
      return !d.connectorOnly || isConnectorSourced(n);
    }),
  );
}

export const runItems = (nodes: readonly GraphNode[]): GraphNode[] =>
  newestFirst(nodes.filter((n) => str(n.node_type) === 'issue' && clusterOf(n) === 'run' && isConnectorSourced(n)));

export const isCiItem = (n: GraphNode) => str(n.domain) === 'ci';

// A string body that starts with "http": the run or page an item came from.
export const isLinkBody = (body: unknown): body is string => typeof body === 'string' && body.startsWith('http');

// Only a body that parses as an http or https address goes to the opener.
export function openableUrl(body: unknown): string | null {
  if (!isLinkBody(body)) return null;
  try {
    const u = new URL(body);
    return u.protocol === 'http:' || u.protocol === 'https:' ? body : null;
  } catch {
    return null;
  }
}

// ---- CI groups ------------------------------------------------------------------------------

const FAIL_MARK = '실패: ';
const OTHER_WORKFLOW = 'Other';

// The shortest text between a "실패: " and the next " (" after it; "Other" when there is none.
export function workflowOf(title: string): string {
  let best: string | null = null;
  for (let at = title.indexOf(FAIL_MARK); at >= 0; at = title.indexOf(FAIL_MARK, at + 1)) {
    const start = at + FAIL_MARK.length;
    const end = title.indexOf(' (', start);
    if (end < 0) break;
    const name = title.slice(start, end);
    if (best === null || name.length < best.length) best = name;
  }
  return best ?? OTHER_WORKFLOW;
}

export interface CiGroup {
  workflow: string;
  items: GraphNode[];
}

// Items in screen order; groups in the order their first items occur.
export function ciGroups(items: readonly GraphNode[]): CiGroup[] {
  const groups = new Map<string, CiGroup>();
  for (const n of items) {
    if (!isCiItem(n)) continue;
    const workflow = workflowOf(str(n.title));
    let g = groups.get(workflow);
    if (!g) groups.set(workflow, (g = { workflow, items: [] }));
    g.items.push(n);
  }
  return [...groups.values()];
}

export interface BannerWords {
  failing: string;
  latest: string;
  ago: string;
  // the shown name of the workflow of titles without one
  other: string;
}
const ENGLISH_BANNER: BannerWords = { failing: 'failing', latest: 'latest', ago: 'ago', other: 'Other' };

// The shown name of a group's workflow: the fallback group's name is the interface's own text.
export const workflowLabel = (workflow: string, other: string) => (workflow === OTHER_WORKFLOW ? other : workflow);

// "⚠️ test 3 · lint 1 failing · latest 5m ago": largest group first, ties in screen order.
export function ciBanner(groups: readonly CiGroup[], now: number, words: BannerWords = ENGLISH_BANNER): string | null {
  if (groups.length === 0) return null;
  const bySize = groups.map((g, i) => ({ g, i })).sort((a, b) => b.g.items.length - a.g.items.length || a.i - b.i);
  const newest = groups[0]!.items[0]!;
  const counts = bySize.map(({ g }) => `${workflowLabel(g.workflow, words.other)} ${g.items.length}`).join(' · ');
  return `⚠️ ${counts} ${words.failing} · ${words.latest} ${relTime(eventTime(newest), now, words.ago)}`;
}

export interface Diagnosis {
  summary: string;
  step: string;
  errorLines: string;
  // The agent gave no answer: the stored cause is the failed job's error lines (its body is
  // them, in the answer's place), and the screen may ask again.
  agentFailed: boolean;
  // the run the cause was found for
  runUrl: string;
}

// The newest CI cause naming the workflow: causes are stored in the order they were found, and
// a diagnosis asked again comes after the one it replaces.
export function diagnosisOf(nodes: readonly GraphNode[], workflow: string): Diagnosis | null {
  let n: GraphNode | undefined;
  for (const x of nodes) if (str(x.node_type) === 'learning' && str(x.domain) === 'ci' && obj(x.evidence).workflow === workflow) n = x;
  if (!n) return null;
  const ev = obj(n.evidence);
  const agentFailed = typeof n.body === 'string' && n.body === ev.error_lines;
  return { summary: str(n.body), step: asText(ev.failed_step), errorLines: asText(ev.error_lines), agentFailed, runUrl: str(ev.run_url) };
}

export const countLine = (n: number, lang: 'en' | 'ko' = 'en') =>
  lang === 'ko' ? `처리할 항목 ${n}개` : `${n} item${n === 1 ? '' : 's'} to handle`;

// The dictionary keys of a description's three texts.
export const inboxKeys = (d: InboxDescription) => ({
  label: `inbox.${d.cluster}.label`,
  blurb: `inbox.${d.cluster}.blurb`,
  empty: `inbox.${d.cluster}.empty`,
});

// ---- the diagnosis walk ---------------------------------------------------------------------

export type InvokeFn = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface WalkerDeps {
  invoke: InvokeFn;
  // the screen's current startup and nodes (read again before every step)
  state: () => { startupId: string; nodes: readonly GraphNode[] };
  reload: () => Promise<unknown>;
  // told whenever a call starts or ends, so the screen shows what `status` says now
  onChange?: () => void;
}

// Where a workflow's diagnosis stands while no cause is shown: being asked for, or the call
// failed with the back end's message (nothing was stored; it may be asked for again).
export type WalkStatus = { kind: 'asking' } | { kind: 'failed'; error: string };

// Diagnoses each CI workflow of the screen at most once, one call at a time. `kick` (on a new
// node count or startup) starts a walk unless one runs, which looks at the current nodes again
// after every step anyway; `stop` (the screen closes) ends it before its next reload or call.
// A failed call is not retried on its own: the workflow stays tried for the life of the walker,
// and `askAgain` (the user's button) queues one more call, ahead of the untried workflows, with
// `refresh` so a stored cause without an answer is asked for again.
export function createDiagnosisWalker(deps: WalkerDeps) {
  const tried = new Set<string>();
  const again = new Map<string, { key: string; startupId: string; runUrl: string; workflow: string }>();
  const status = new Map<string, WalkStatus>();
  let running = false;
  let alive = true;
  const keyOf = (startupId: string, workflow: string) => `${startupId}\n${workflow}`;
  const changed = () => deps.onChange?.();

  const next = () => {
    const queued = again.values().next();
    if (!queued.done) {
      again.delete(queued.value.key);
      return { ...queued.value, refresh: true };
    }
    const { startupId, nodes } = deps.state();
    for (const g of ciGroups(runItems(nodes))) {
      const key = keyOf(startupId, g.workflow);
      if (tried.has(key) || diagnosisOf(nodes, g.workflow)) continue;
      const body = g.items[0]!.body;
      if (!isLinkBody(body)) continue;
      return { key, startupId, runUrl: body, workflow: g.workflow, refresh: false };
    }
    return null;
  };

  const walk = async () => {
    running = true;
    try {
      for (;;) {
        const step = next();
        if (!step) return;
        tried.add(step.key);
        status.set(step.key, { kind: 'asking' });
        changed();
        const args: Record<string, unknown> = { startupId: step.startupId, runUrl: step.runUrl, workflow: step.workflow };
        if (step.refresh) args.refresh = true;
        try {
          await deps.invoke('github_ci_diagnosis', args);
          status.delete(step.key);
        } catch (e) {
          status.set(step.key, { kind: 'failed', error: errorMessage(e) });
        }
        if (!alive) return;
        try {
          await deps.reload();
        } catch {
          // the previous list stays
        }
        if (!alive) return;
        changed();
      }
    } finally {
      running = false;
    }
  };

  const kick = () => {
    if (alive && !running) void walk();
  };

  return {
    kick,
    stop() {
      alive = false;
    },
    tried: () => tried.size,
    status: (startupId: string, workflow: string): WalkStatus | null => status.get(keyOf(startupId, workflow)) ?? null,
    // One more call for a workflow whose agent gave no answer or whose call failed; a second
    // press while it is queued or asked changes nothing.
    askAgain(startupId: string, workflow: string, runUrl: string) {
      const key = keyOf(startupId, workflow);
      if (!alive || again.has(key) || status.get(key)?.kind === 'asking') return;
      again.set(key, { key, startupId, runUrl, workflow });
      status.set(key, { kind: 'asking' });
      changed();
      kick();
    },
  };
}
