// What an approval row shows: its icon, its one-line detail and the whole payload the action
// will carry, so nothing is approved unseen.

export interface Proposal {
  node_id?: unknown;
  startup_id?: unknown;
  action_kind?: unknown;
  title?: unknown;
  body?: unknown;
  payload?: unknown;
  // Set by the back end when the program stopped mid-way through the approved action.
  outcome?: unknown;
  intent?: unknown;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const payloadOf = (p: Proposal): Record<string, unknown> =>
  p.payload !== null && typeof p.payload === 'object' && !Array.isArray(p.payload) ? (p.payload as Record<string, unknown>) : {};

// A proposal whose approved action may or may not have taken effect: what is known of the
// attempt. Null for any other proposal.
export interface UnknownOutcome {
  kind: 'reply' | 'event' | 'other';
  at: string; // when the attempt started, as the back end wrote it
  messageId: string; // a reply's Message-ID, or ''
  text: string; // an event's text, or ''
}

export function unknownOutcome(p: Proposal): UnknownOutcome | null {
  if (p.outcome !== 'unknown') return null;
  const intent =
    p.intent !== null && typeof p.intent === 'object' && !Array.isArray(p.intent) ? (p.intent as Record<string, unknown>) : {};
  const kind = p.action_kind === 'send_reply' ? 'reply' : p.action_kind === 'calendar_quick_add' ? 'event' : 'other';
  return { kind, at: text(intent.at), messageId: text(intent.message_id), text: text(intent.text) };
}

// A failed approve whose action may still have happened (the mail was handed over, the
// calendar may hold the event, or a restart left the outcome open): such a proposal must stay
// for the Approvals panel to settle, never be rejected, or the record would deny a sent mail.
export const mayHaveRun = (error: string): boolean =>
  /may have gone|may exist|outcome unknown/.test(error);

export function proposalIcon(kind: unknown): string {
  switch (kind) {
    case 'send_reply':
      return '✉️';
    case 'calendar_quick_add':
      return '📅';
    case 'edit_document':
      return '📝';
    default:
      return '⚙️';
  }
}

// The detail line under the title. `chars` makes the localised "({n} chars, …)" text.
export function detailLine(p: Proposal, chars: (n: number) => string): string {
  const pl = payloadOf(p);
  switch (p.action_kind) {
    case 'send_reply': {
      const parts: string[] = [];
      if (text(pl.to) !== '') parts.push(`→ ${text(pl.to)}`);
      if (text(pl.subject) !== '') parts.push(`“${text(pl.subject)}”`);
      return parts.join('  ');
    }
    case 'calendar_quick_add':
      return text(pl.text) !== '' ? text(pl.text) : text(p.body);
    case 'edit_document':
      return `→ ${text(pl.path)} ${chars(text(pl.new_content).length)}`;
    default:
      return text(p.body);
  }
}

export type DiffLine = { op: ' ' | '-' | '+'; text: string };

// A line diff (longest common subsequence). Large inputs fall back to "all old removed, all new
// added" rather than spending quadratic memory.
export function lineDiff(before: string, after: string, maxCells = 4_000_000): DiffLine[] {
  const a = before === '' ? [] : before.split('\n');
  const b = after === '' ? [] : after.split('\n');
  // common head and tail first: typical edits touch a few lines
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const x = a.slice(head, a.length - tail);
  const y = b.slice(head, b.length - tail);
  const out: DiffLine[] = a.slice(0, head).map((t) => ({ op: ' ', text: t }));
  if ((x.length + 1) * (y.length + 1) > maxCells) {
    for (const t of x) out.push({ op: '-', text: t });
    for (const t of y) out.push({ op: '+', text: t });
  } else {
    const w = y.length + 1;
    const lcs = new Uint32Array((x.length + 1) * w);
    for (let i = x.length - 1; i >= 0; i--)
      for (let j = y.length - 1; j >= 0; j--)
        lcs[i * w + j] = x[i] === y[j] ? lcs[(i + 1) * w + j + 1]! + 1 : Math.max(lcs[(i + 1) * w + j]!, lcs[i * w + j + 1]!);
    let i = 0;
    let j = 0;
    while (i < x.length || j < y.length) {
      if (i < x.length && j < y.length && x[i] === y[j]) {
        out.push({ op: ' ', text: x[i]! });
        i++;
        j++;
      } else if (i < x.length && (j === y.length || lcs[(i + 1) * w + j]! >= lcs[i * w + j + 1]!)) {
        // removals before additions, as a reader expects of a changed line
        out.push({ op: '-', text: x[i]! });
        i++;
      } else {
        out.push({ op: '+', text: y[j]! });
        j++;
      }
    }
  }
  for (const t of a.slice(a.length - tail)) out.push({ op: ' ', text: t });
  return out;
}

// The whole payload of a proposal as labelled fields, for the row's detail view.
export type PayloadView =
  | { kind: 'reply'; to: string; cc: string; subject: string; body: string }
  | { kind: 'event'; text: string }
  | { kind: 'document'; path: string; newContent: string }
  | { kind: 'other'; body: string; payload: string };

export function payloadView(p: Proposal): PayloadView {
  const pl = payloadOf(p);
  switch (p.action_kind) {
    case 'send_reply':
      return { kind: 'reply', to: text(pl.to), cc: text(pl.cc), subject: text(pl.subject), body: text(pl.body) };
    case 'calendar_quick_add':
      return { kind: 'event', text: text(pl.text) !== '' ? text(pl.text) : text(p.body) };
    case 'edit_document':
      return { kind: 'document', path: text(pl.path), newContent: text(pl.new_content) };
    default:
      return { kind: 'other', body: text(p.body), payload: Object.keys(pl).length > 0 ? JSON.stringify(pl, null, 2) : '' };
  }
}
