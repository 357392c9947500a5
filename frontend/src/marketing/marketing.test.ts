import { describe, expect, it } from 'vitest';
import { isLedgerDate, ledgerDay, ledgerTime, localDayKey, parseMarketingCsv, parseMarketingCsvLine, validateLedger } from './ledger';
import {
  DEFAULT_MARKETING_CONTACT_LEDGER_CSV,
  DEFAULT_MARKETING_CONTENT_CALENDAR_CSV,
  deriveMarketingCommandCenterModel,
  MARKETING_CONTENT_CALENDAR_HEADERS,
  validateMarketingContactLedgerCsv,
  validateMarketingContentCalendarCsv,
} from './model';

describe('ledger CSV reader', () => {
  it.each([
    ['plain cells, trimmed', 'a, b ,c', [['a', 'b', 'c']]],
    ['comma inside quotes', 'a,"b, c",d', [['a', 'b, c', 'd']]],
    ['doubled quotes inside quotes', 'a,"say ""hi""",d', [['a', 'say "hi"', 'd']]],
    ['empty quoted cell', 'a,"",c', [['a', '', 'c']]],
    ['CRLF line ends', 'a,b\r\nc,d\r\n', [['a', 'b'], ['c', 'd']]],
    ['a quoted cell spanning lines stays one row', 'id,notes\n1,"first line\nsecond line"\n2,x', [['id', 'notes'], ['1', 'first line\nsecond line'], ['2', 'x']]],
    ['a CRLF inside quotes becomes a line feed', '1,"a\r\nb"', [['1', 'a\nb']]],
    ['blank lines outside quotes are dropped', '\n\na,b\n   \n\nc,d\n\n', [['a', 'b'], ['c', 'd']]],
    ['a blank line inside quotes is kept', '1,"a\n\nb"', [['1', 'a\n\nb']]],
    ['missing trailing cells', 'a,b,\n', [['a', 'b', '']]],
  ])('%s', (_name, text, rows) => {
    expect(parseMarketingCsv(text)).toEqual(rows);
  });

  it('cuts one line into cells', () => {
    expect(parseMarketingCsvLine(' x ,"y,z"')).toEqual(['x', 'y,z']);
    expect(parseMarketingCsvLine('')).toEqual(['']);
  });

  it('numbers issues by data row index + 2, counting a multi-line record once', () => {
    const csv = 'id,notes\n"",x\n2,"a\nb"\n,y';
    const r = validateLedger(csv, ['id', 'notes'], (row, issue) => {
      if (!row.id) issue('error', 'id', 'id is required');
    });
    expect(r.rows.map((x) => x.notes)).toEqual(['x', 'a\nb', 'y']);
    expect(r.issues.map((i) => i.row)).toEqual([2, 4]);
    expect(r.ok).toBe(false);
  });

  it('reports each missing header and leaves its cells empty', () => {
    const r = validateLedger('id\n1', ['id', 'notes'], () => {});
    expect(r.issues).toEqual([{ severity: 'error', field: 'notes', message: 'Missing required CSV header: notes' }]);
    expect(r.rows).toEqual([{ id: '1', notes: '' }]);
  });
});

describe('ledger dates', () => {
  it('takes a plain date as that local calendar day, never shifted through UTC', () => {
    const ms = ledgerTime('2026-06-18')!;
    const d = new Date(ms);
    expect([d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours()]).toEqual([2026, 6, 18, 0]);
    expect(ledgerDay('2026-06-18')).toBe('2026-06-18');
  });

  it('takes a date-time without an offset in local time', () => {
    const d = new Date(ledgerTime('2026-06-18T23:30')!);
    expect([d.getDate(), d.getHours(), d.getMinutes()]).toEqual([18, 23, 30]);
    expect(ledgerDay('2026-06-18T23:30')).toBe('2026-06-18');
  });

  it.each([
    ['2026-06-18', true],
    ['2026-06-18 morning', true],
    ['June 18, 2026 10:00', true],
    ['next week', false],
    ['18/06', false],
  ])('%s is a date: %s', (cell, yes) => {
    expect(isLedgerDate(cell)).toBe(yes);
  });
});

describe('marketing validators', () => {
  it('checks contacts: status set, id and segment', () => {
    const r = validateMarketingContactLedgerCsv('id,segment,status\n,solo,target\nc2,,Replied\nc3,x,');
    expect(r.issues.filter((i) => i.row !== undefined)).toEqual([
      { severity: 'error', row: 2, field: 'id', message: 'id is required' },
      { severity: 'error', row: 3, field: 'status', message: 'Unsupported contact status: Replied' },
      { severity: 'warning', row: 3, field: 'segment', message: 'segment helps prioritize outreach.' },
    ]);
    expect(r.rows.map((x) => x.status)).toEqual(['target', 'target', 'target']);
  });

  it('checks content: status, owner_approval, channel and publish_at', () => {
    const r = validateMarketingContentCalendarCsv('id,channel,status,owner_approval,publish_at\nk1,,posted,maybe,soon');
    expect(r.issues.filter((i) => i.row !== undefined).map((i) => i.message)).toEqual([
      'Unsupported content status: posted',
      'owner_approval must be one of no, yes, blocked',
      'channel is required for a content item.',
      'publish_at must be ISO date or datetime.',
    ]);
    expect(r.rows[0]).toMatchObject({ status: 'idea', owner_approval: 'no' });
  });

  it('an empty text is a valid empty ledger; the templates are valid', () => {
    expect(validateMarketingContactLedgerCsv('  \n')).toEqual({ ok: true, rows: [], issues: [] });
    const contacts = validateMarketingContactLedgerCsv(DEFAULT_MARKETING_CONTACT_LEDGER_CSV);
    const content = validateMarketingContentCalendarCsv(DEFAULT_MARKETING_CONTENT_CALENDAR_CSV);
    expect([contacts.ok, contacts.rows.length, content.ok, content.rows.length]).toEqual([true, 10, true, 30]);
    expect(content.rows.filter((r) => r.owner_approval === 'blocked').map((r) => r.notes)).toEqual(Array(3).fill('blocked_until_checkout_verified'));
  });
});

const header = MARKETING_CONTENT_CALENDAR_HEADERS.join(',');
const contentRow = (cells: Partial<Record<(typeof MARKETING_CONTENT_CALENDAR_HEADERS)[number], string>>) =>
  MARKETING_CONTENT_CALENDAR_HEADERS.map((h) => cells[h] ?? '').join(',');
const NOW = new Date(2026, 5, 18, 10, 0).getTime();

describe('marketing model', () => {
  it('uses the templates for a text not given and an empty ledger for ""', () => {
    const templ = deriveMarketingCommandCenterModel({ startupId: 's', nodes: [], nowMs: NOW });
    expect(templ.summary).toMatchObject({ contentItems: 30, leads: 10, needsApproval: 27, published: 0 });
    const empty = deriveMarketingCommandCenterModel({ startupId: 's', nodes: [], contactCsv: '', contentCsv: '', nowMs: NOW });
    expect(empty.empty).toBe(true);
    expect(empty.nextPromotion).toEqual({ label: 'Import a content calendar', detail: 'No marketing content rows are available yet.', row: null });
  });

  it("puts today's local date-time rows first, even when others need approval", () => {
    const csv = [
      header,
      contentRow({ id: 'k1', channel: 'x', status: 'idea', owner_approval: 'no', asset: 'Idea' }),
      contentRow({ id: 'k2', channel: 'blog', status: 'scheduled', owner_approval: 'yes', publish_at: `${localDayKey(NOW)}T18:00`, asset: 'Post' }),
    ].join('\n');
    const m = deriveMarketingCommandCenterModel({ startupId: 's', nodes: [], contactCsv: '', contentCsv: csv, nowMs: NOW });
    expect(m.today.map((r) => r.id)).toEqual(['k2']);
    expect(m.nextPromotion.label).toBe('blog: Post');
    expect(m.nextPromotion.detail).toBe(' / missing CTA / scheduled / approved');
  });

  it('never lets a blocked row need approval or enter the fallback list', () => {
    const csv = [
      header,
      contentRow({ id: 'k1', channel: 'x', status: 'idea', owner_approval: 'blocked' }),
      contentRow({ id: 'k2', channel: 'x', status: 'drafted', owner_approval: 'no', campaign: 'c', cta: 'Try' }),
      contentRow({ id: 'k3', channel: 'x', status: 'published', owner_approval: 'no', publish_url: 'https://example.com/p' }),
    ].join('\n');
    const m = deriveMarketingCommandCenterModel({ startupId: 's', nodes: [], contactCsv: '', contentCsv: csv, nowMs: NOW });
    expect(m.today.map((r) => r.id)).toEqual(['k2']);
    expect(m.summary.needsApproval).toBe(1);
    expect(m.summary.published).toBe(1);
    expect(m.nextPromotion.detail).toBe('c / Try / drafted / owner review needed');
  });

  it('gives channel states by lower-cased channel; an unlisted channel has no tile', () => {
    const csv = [
      header,
      contentRow({ id: 'k1', channel: 'LinkedIn', status: 'scheduled' }),
      contentRow({ id: 'k2', channel: 'linkedin', status: 'idea' }),
      contentRow({ id: 'k3', channel: 'X', status: 'published', publish_url: 'https://example.com/1' }),
      contentRow({ id: 'k4', channel: 'x', status: 'published' }),
      contentRow({ id: 'k5', channel: 'mastodon', status: 'idea' }),
    ].join('\n');
    const m = deriveMarketingCommandCenterModel({ startupId: 's', nodes: [], contactCsv: '', contentCsv: csv, nowMs: NOW });
    const by = Object.fromEntries(m.channelStates.map((c) => [c.channel, [c.state, c.count]]));
    expect(by.linkedin).toEqual(['manual_receipt', 2]);
    expect(by.x).toEqual(['published', 1]);
    expect(by.blog).toEqual(['draft_only', 0]);
    expect(m.channelStates.some((c) => c.channel === 'mastodon')).toBe(false);
    expect(m.content.ok).toBe(true);
  });

  it('queues leads and follow-ups by status', () => {
    const csv = 'id,segment,status\nc1,a,target\nc2,b,replied\nc3,c,activated\nc4,d,not_fit';
    const m = deriveMarketingCommandCenterModel({ startupId: 's', nodes: [], contactCsv: csv, contentCsv: '', nowMs: NOW });
    expect(m.leadQueue.map((r) => r.id)).toEqual(['c1', 'c2']);
    expect(m.followUps.map((r) => r.id)).toEqual(['c2', 'c3']);
  });

  it('finds marketing records of this startup, newest first, and stages the campaign actions as blocked', () => {
    const nodes = [
      { node_id: 's/a', startup_id: 's', node_type: 'change', title: 'Launch post drafted', created_at: '2026-06-01T00:00:00Z' },
      { node_id: 's/b', startup_id: 's', node_type: 'change', title: 'Refactor', created_at: '2026-06-02T00:00:00Z' },
      { node_id: 's/c', startup_id: 's', node_type: 'record', title: 'x', body: 'posted on x', created_at: '2026-06-03T00:00:00Z' },
      { node_id: 'o/d', startup_id: 'other', node_type: 'record', title: 'campaign', created_at: '2026-06-04T00:00:00Z' },
    ];
    const m = deriveMarketingCommandCenterModel({ startupId: 's', nodes, contactCsv: '', contentCsv: '', nowMs: NOW });
    expect(m.graphSignals.map((n) => n.node_id)).toEqual(['s/c', 's/a']);
    expect(m.empty).toBe(false);
    expect(m.campaignActions.map((a) => a.id)).toEqual([
      'marketing_command_mock.draft_channel_post',
      'marketing_command_mock.draft_outreach_email',
      'marketing_command_mock.stage_social_publish',
    ]);
    expect(m.campaignActions.every((a) => a.externalMutationBlocked && a.approvalRequired)).toBe(true);
  });

  it('writes the copy text', () => {
    const csv = [header, contentRow({ id: 'k1', channel: 'x', asset: 'Thread', status: 'drafted' })].join('\n');
    const m = deriveMarketingCommandCenterModel({ startupId: 's', nodes: [], contactCsv: '', contentCsv: csv, nowMs: NOW });
    const lines = m.copyable.split('\n');
    expect(lines.slice(0, 12)).toEqual([
      'MARKETING COMMAND CENTER',
      'Next: x: Thread',
      'Detail:  / missing CTA / drafted / owner review needed',
      'Content rows: 1',
      'Leads: 0',
      'Follow-ups: 0',
      'Needs approval: 1',
      'Published receipts: 0',
      'Validation errors: 0',
      '',
      'Today:',
      '- k1 x Thread drafted approval=no',
    ]);
    expect(lines[12]).toBe('');
    expect(lines[13]).toBe('Actions:');
    expect(lines[14]).toMatch(/^- marketing_command_mock\.draft_channel_post risk=\w+ modes=[\w/]+ blocked=true$/);
  });
});
