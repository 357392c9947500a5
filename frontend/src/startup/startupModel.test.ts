import { describe, expect, it } from 'vitest';
import { answerPieces, citedChipLabel, deriveMain, recentIssues, eventTime, loadPlan, matchCited, recordsToday, senderAddress } from './startupModel';

describe('sender address', () => {
  it.each([
    ['From: Kim Lee <kim@shop.example>\nSubject: refund', 'kim@shop.example'],
    ['Subject: x\nfrom:   kim@shop.example (Kim)', 'kim@shop.example'],
    ['FROM: "Lee, K" < k@x.io >', 'k@x.io'],
    ['From: Kim Lee\nTo: me@x.io', ''],
    ['no header at all kim@x.io', ''],
    ['From: a@b.c\nFrom: other@b.c', 'a@b.c'],
    [42, ''],
  ])('%j → %j', (body, address) => {
    expect(senderAddress(body)).toBe(address);
  });
});

describe('bracket citations', () => {
  const cited = ['acme/decision/abc123def', 'acme/issue/77', 'acme/change/fix-login'];
  it.each([
    ['abc123', 'acme/decision/abc123def'], // the segment starts with the token
    ['abc123defXYZ', 'acme/decision/abc123def'], // the token starts with the segment
    ['acme/issue/77', 'acme/issue/77'],
    ['issue/77', 'acme/issue/77'], // the id ends with it
    [' fix-login ', 'acme/change/fix-login'],
    ['zzz', null],
  ])('token %j names %j', (token, id) => {
    expect(matchCited(token, cited)).toBe(id);
  });

  it('cuts the answer at every token; only matched tokens become links; line breaks stay', () => {
    expect(answerPieces('We fixed it [abc123].\nSee [nope] and [acme/issue/77]', cited)).toEqual([
      { text: 'We fixed it ' },
      { text: '[abc123]', id: 'acme/decision/abc123def' },
      { text: '.\nSee ' },
      { text: '[nope]' },
      { text: ' and ' },
      { text: '[acme/issue/77]', id: 'acme/issue/77' },
    ]);
    expect(answerPieces('[abc123]', [])).toEqual([{ text: '[abc123]' }]);
    expect(answerPieces('a [broken\n] b', cited)).toEqual([{ text: 'a [broken\n] b' }]);
  });

  it('labels a chip by the loaded title, else the id tail, cut at 26', () => {
    expect(citedChipLabel('acme/decision/abc123def', undefined)).toBe('abc123de');
    expect(citedChipLabel('acme/x/1', { title: 'Short' })).toBe('Short');
    expect(citedChipLabel('acme/x/1', { title: 'A title that is clearly longer than allowed' })).toBe('A title that is clearly lo…');
    expect(citedChipLabel('acme/x/1', { title: { not: 'text' } })).toBe('1');
  });
});

describe('derived values', () => {
  const now = new Date(2026, 2, 10, 15, 0, 0).getTime(); // local time
  it('uses occurred_at before created_at and tolerates broken times', () => {
    expect(eventTime({ created_at: '2026-03-01T00:00:00Z', evidence: { occurred_at: '2026-03-02T00:00:00Z' } })).toBe(Date.parse('2026-03-02T00:00:00Z'));
    expect(eventTime({ created_at: '2026-03-01T00:00:00Z', evidence: { occurred_at: 'soon' } })).toBe(Date.parse('2026-03-01T00:00:00Z'));
    expect(eventTime({ created_at: null, evidence: [1] })).toBe(0);
    const today = [{ created_at: new Date(2026, 2, 10, 0, 0, 1).toISOString() }, { created_at: new Date(2026, 2, 9, 23, 59).toISOString() }, {}];
    expect(recordsToday(today, now)).toBe(1);
  });

  it('builds the inbox, issues, marketing signals and timeline order', () => {
    const iso = (d: number) => new Date(now - d * 86400000).toISOString();
    const nodes = [
      ...Array.from({ length: 14 }, (_, i) => ({ node_id: `a/gmail/${i}`, node_type: 'message', title: `mail ${i}`, created_at: iso(i) })),
      { node_id: 'a/issue/old', node_type: 'issue', title: 'old', created_at: iso(20) },
      { node_id: 'a/issue/new', node_type: 'issue', title: 'new', created_at: iso(1) },
      { node_id: 'a/c/1', node_type: 'change', title: 'Launch the X campaign', created_at: iso(0.5) },
      { node_id: 'a/c/2', node_type: 'change', title: 'Fix lexer', body: 'x-ray', created_at: 'garbage' },
      { node_id: 'a/c/3', node_type: 'change', title: { not: 'text' }, body: 'box', created_at: iso(3) },
    ];
    const d = deriveMain(nodes);
    expect(d.inbox.map((n) => n.node_id)).toEqual(Array.from({ length: 12 }, (_, i) => `a/gmail/${i}`));
    expect(recentIssues(nodes, now).map((n) => n.node_id)).toEqual(['a/issue/new']);
    // "launch", "campaign" and the word x; "x-ray" also holds x as a word, "box" does not
    expect(d.marketingSignals).toBe(2);
    expect(d.sorted[0]!.node_id).toBe('a/gmail/0');
    expect(d.sorted[d.sorted.length - 1]!.node_id).toBe('a/c/2'); // no time: last
    expect(d.counts.run).toBe(2);
  });

  it('schedules loads per view', () => {
    expect(loadPlan('main', false)).toEqual({ delayMs: 0, background: false });
    expect(loadPlan('main', true)).toEqual({ delayMs: 0, background: true });
    expect(loadPlan('console', false)).toEqual({ delayMs: 650, background: true });
    expect(loadPlan('map', false)).toEqual({ delayMs: 120, background: false });
    expect(loadPlan({ zone: 'earn' }, true)).toEqual({ delayMs: 350, background: true });
    expect(loadPlan('mission', false)).toBeNull();
    expect(loadPlan('ownerManual', true)).toBeNull();
  });
});
