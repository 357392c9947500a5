// The upcoming screen's list: calendar event nodes de-duplicated, in time order, the past left
// out unless nothing lies ahead.

export interface EventNode {
  node_id?: unknown;
  title?: unknown;
  created_at?: unknown;
  evidence?: { occurred_at?: unknown; external_id?: unknown } | null;
}

export interface UpcomingEvent {
  key: string;
  title: string;
  time: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function eventTime(n: EventNode): string {
  const occurred = text(n.evidence?.occurred_at);
  return occurred !== '' ? occurred : text(n.created_at);
}

export function eventKey(n: EventNode): string {
  const external = text(n.evidence?.external_id);
  if (external !== '') return external;
  const last = text(n.node_id).split('/').pop() ?? '';
  if (last !== '') return last;
  return `${text(n.title)}|${eventTime(n)}`;
}

// An all-day event's date ("2026-05-02") is a calendar day where the user is, not UTC midnight,
// which would show it on the day before anywhere west of Greenwich.
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

export function parseEventTime(time: string): number {
  const d = DATE_ONLY.exec(time);
  if (d) return new Date(Number(d[1]), Number(d[2]) - 1, Number(d[3])).getTime();
  return Date.parse(time);
}

const parsed = (time: string): number => {
  const ms = parseEventTime(time);
  return Number.isNaN(ms) ? Number.POSITIVE_INFINITY : ms;
};

export interface UpcomingList {
  events: UpcomingEvent[];
  // how many of the whole list lie now or later
  ahead: number;
  total: number;
}

export function upcomingEvents(nodes: unknown, now: number): UpcomingList {
  const list = Array.isArray(nodes) ? (nodes as EventNode[]) : [];
  const seen = new Set<string>();
  const unique: UpcomingEvent[] = [];
  for (const n of list) {
    if (n === null || typeof n !== 'object') continue;
    const key = eventKey(n);
    if (seen.has(key)) continue;
    seen.add(key);
    unique.push({ key, title: text(n.title), time: eventTime(n) });
  }
  // stable: equal times keep the order of the answer
  const sorted = unique.map((e, i) => ({ e, i, t: parsed(e.time) })).sort((a, b) => (a.t === b.t ? a.i - b.i : a.t < b.t ? -1 : 1));
  const ahead = sorted.filter((x) => x.t !== Number.POSITIVE_INFINITY && x.t >= now);
  const shown = ahead.length > 0 ? ahead : sorted;
  return { events: shown.map((x) => x.e), ahead: ahead.length, total: sorted.length };
}

// "Apr 1, 09:30" in the local zone; the first 16 characters when the time does not parse.
export function formatEventTime(time: string, locale: string, timeZone?: string): string {
  const d = DATE_ONLY.exec(time);
  const ms = d ? Date.UTC(Number(d[1]), Number(d[2]) - 1, Number(d[3])) : Date.parse(time);
  if (Number.isNaN(ms)) return time.slice(0, 16);
  const opts: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' };
  if (d) opts.timeZone = 'UTC';
  else if (timeZone) opts.timeZone = timeZone;
  return new Intl.DateTimeFormat(locale, opts).format(new Date(ms));
}
