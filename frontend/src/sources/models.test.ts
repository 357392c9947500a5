import { describe, expect, it } from 'vitest';
import { detailLine, lineDiff, payloadView, proposalIcon, unknownOutcome, type Proposal } from './approvals';
import { connectionId, normaliseGithubId, vaultName } from './connectModel';
import { formatEventTime, upcomingEvents } from './upcoming';

describe('approval rows', () => {
  const chars = (n: number) => `(${n} chars)`;
  it.each<[string, Proposal, string, string]>([
    ['a reply', { action_kind: 'send_reply', payload: { to: 'a@x', subject: 'Hi' } }, '✉️', '→ a@x  “Hi”'],
    ['a reply without a subject', { action_kind: 'send_reply', payload: { to: 'a@x', subject: '' } }, '✉️', '→ a@x'],
    ['a reply without a recipient', { action_kind: 'send_reply', payload: { subject: 'Hi' } }, '✉️', '“Hi”'],
    ['an event', { action_kind: 'calendar_quick_add', body: 'b', payload: { text: 'Lunch 1pm' } }, '📅', 'Lunch 1pm'],
    ['an event without text', { action_kind: 'calendar_quick_add', body: 'fallback', payload: {} }, '📅', 'fallback'],
    ['a document edit', { action_kind: 'edit_document', payload: { path: '/d/a.md', new_content: 'abc' } }, '📝', '→ /d/a.md (3 chars)'],
    ['another kind', { action_kind: 'other', body: 'the body', payload: 'not an object' }, '⚙️', 'the body'],
  ])('%s', (_, p, icon, line) => {
    expect(proposalIcon(p.action_kind)).toBe(icon);
    expect(detailLine(p, chars)).toBe(line);
  });

  it.each<[string, Proposal, ReturnType<typeof unknownOutcome>]>([
    ['a pending reply', { action_kind: 'send_reply', payload: {} }, null],
    ['an outcome other than unknown', { action_kind: 'send_reply', outcome: 'sent', intent: { at: 't' } }, null],
    [
      'a reply of unknown outcome',
      { action_kind: 'send_reply', outcome: 'unknown', intent: { at: '2026-03-01T09:15:00Z', message_id: '<a.b@x>' } },
      { kind: 'reply', at: '2026-03-01T09:15:00Z', messageId: '<a.b@x>', text: '' },
    ],
    [
      'an event of unknown outcome',
      { action_kind: 'calendar_quick_add', outcome: 'unknown', intent: { at: 't', text: 'Lunch 1pm' } },
      { kind: 'event', at: 't', messageId: '', text: 'Lunch 1pm' },
    ],
    ['an unknown outcome without its intent', { action_kind: 'x', outcome: 'unknown', intent: [1] }, { kind: 'other', at: '', messageId: '', text: '' }],
    ['an intent of the wrong types', { action_kind: 'send_reply', outcome: 'unknown', intent: { at: 3, message_id: null } }, { kind: 'reply', at: '', messageId: '', text: '' }],
  ])('%s: unknown outcome', (_, p, want) => {
    expect(unknownOutcome(p)).toEqual(want);
  });

  it('shows the whole payload of each kind', () => {
    expect(payloadView({ action_kind: 'send_reply', payload: { to: 't', cc: 'c', subject: 's', body: 'line 1\nline 2' } })).toEqual({
      kind: 'reply',
      to: 't',
      cc: 'c',
      subject: 's',
      body: 'line 1\nline 2',
    });
    expect(payloadView({ action_kind: 'edit_document', payload: { path: 'p', new_content: 'n' } })).toEqual({ kind: 'document', path: 'p', newContent: 'n' });
    expect(payloadView({ action_kind: 'x', body: 'b', payload: { a: 1 } })).toEqual({ kind: 'other', body: 'b', payload: '{\n  "a": 1\n}' });
  });
});

describe('line diff', () => {
  const show = (a: string, b: string, max?: number) =>
    lineDiff(a, b, max)
      .map((d) => `${d.op}${d.text}`)
      .join('|');
  it.each([
    ['equal texts', 'a\nb', 'a\nb', ' a| b'],
    ['a changed middle line', 'a\nb\nc', 'a\nB\nc', ' a|-b|+B| c'],
    ['an added line', 'a\nc', 'a\nb\nc', ' a|+b| c'],
    ['a removed line', 'a\nb\nc', 'a\nc', ' a|-b| c'],
    ['a new file', '', 'x\ny', '+x|+y'],
    ['emptied', 'x', '', '-x'],
    ['moved lines', 'a\nb\nc\nd', 'c\nd\na\nb', '-a|-b| c| d|+a|+b'],
  ])('%s', (_, a, b, expected) => {
    expect(show(a, b)).toBe(expected);
  });

  it('falls back to remove-all, add-all beyond its budget, keeping the common ends', () => {
    expect(show('h\n1\n2\nt', 'h\n3\n4\nt', 4)).toBe(' h|-1|-2|+3|+4| t');
  });
});

describe('connection ids', () => {
  it.each([
    ['octo/hello', 'octo/hello'],
    ['  https://github.com/octo/hello.git ', 'octo/hello'],
    ['HTTP://GitHub.com/octo/hello/', 'octo/hello'],
    ['git@github.com:octo/hello.GIT', 'octo/hello'],
    ['https://gitlab.com/octo/hello', 'https://gitlab.com/octo/hello'],
  ])('GitHub %j → %j', (raw, id) => {
    expect(normaliseGithubId(raw)).toBe(id);
    expect(connectionId('github', raw)).toBe(id);
  });

  it('other kinds are only trimmed; the vault name follows the kind, else the id', () => {
    expect(connectionId('slack', ' C01/ ')).toBe('C01/');
    expect(
      ['gmail', 'imap', 'github', 'vercel', 'sentry', 'stripe', 'linear', 'slack', 'calendar'].map((k) => vaultName(k, 'the-id')),
    ).toEqual(['GMAIL_APP_PASSWORD', 'GMAIL_APP_PASSWORD', 'GITHUB_TOKEN', 'VERCEL_TOKEN', 'SENTRY_AUTH_TOKEN', 'STRIPE_API_KEY', 'LINEAR_API_KEY', 'SLACK_BOT_TOKEN', 'the-id']);
  });
});

describe('upcoming events', () => {
  const NOW = Date.parse('2026-03-01T12:00:00Z');
  const ev = (node_id: string, title: string, occurred?: string, external?: string, created?: string) => ({
    node_id,
    title,
    created_at: created,
    evidence: { occurred_at: occurred, external_id: external },
  });

  it('drops repeats by external id, node id tail, then title and time; sorts; hides the past', () => {
    const list = upcomingEvents(
      [
        ev('acme/event/e1', 'Board', '2026-03-05T09:00:00Z', 'g1'),
        ev('other/event/x9', 'Board again', '2026-03-05T09:00:00Z', 'g1'),
        ev('acme/event/e2', 'Past', '2026-02-01T09:00:00Z'),
        ev('beta/event/e2', 'Same tail', '2026-03-09T09:00:00Z'),
        ev('', 'Lunch', 'not a date'),
        ev('', 'Lunch', 'not a date'),
        ev('acme/event/e3', 'Soon', undefined, undefined, '2026-03-02T08:00:00Z'),
      ],
      NOW,
    );
    expect(list.events.map((e) => e.title)).toEqual(['Soon', 'Board']);
    expect(list).toMatchObject({ ahead: 2, total: 4 });
  });

  it('lists every event when none lies ahead, unparsable times last', () => {
    const list = upcomingEvents([ev('a/event/2', 'B', 'junk'), ev('a/event/1', 'A', '2026-01-01T00:00:00Z')], NOW);
    expect(list.events.map((e) => e.title)).toEqual(['A', 'B']);
    expect(list).toMatchObject({ ahead: 0, total: 2 });
    expect(upcomingEvents('not a list', NOW)).toEqual({ events: [], ahead: 0, total: 0 });
  });

  it('sorts an all-day date as local midnight (time zone fixed to New York)', () => {
    const saved = process.env.TZ;
    process.env.TZ = 'America/New_York';
    try {
      const list = upcomingEvents([ev('a/event/1', 'All day', '2026-03-02'), ev('a/event/2', 'Late call', '2026-03-02T03:00:00Z')], NOW);
      // 03:00Z is 22:00 on Mar 1 in New York, before the all-day Mar 2
      expect(list.events.map((e) => e.title)).toEqual(['Late call', 'All day']);
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });

  it.each([
    ['2026-03-05T09:05:00Z', 'UTC', 'Mar 5, 09:05'],
    ['2026-03-05T09:05:00Z', 'Asia/Seoul', 'Mar 5, 18:05'],
    ['2026-03-05T23:30:00Z', 'America/New_York', 'Mar 5, 18:30'],
    ['2026-03-05', 'UTC', 'Mar 5, 00:00'],
    // an all-day date stays that calendar day in every zone
    ['2026-03-05', 'America/New_York', 'Mar 5, 00:00'],
    ['sometime next week please', 'UTC', 'sometime next we'],
  ])('%s in %s shows %j', (time, zone, shown) => {
    expect(formatEventTime(time, 'en-US', zone)).toBe(shown);
  });
});
