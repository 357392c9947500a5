import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { createLimiter } from './draftQueue';
import { SellReplyDesk, type InvokeFn } from './SellReplyDesk';
import {
  ageText,
  cardCounts,
  conversationKey,
  draftOriginal,
  initialReplyState,
  keywordCategory,
  ledgerOf,
  looksAutomated,
  pickCategory,
  sellItems,
  senderOf,
  signalsOf,
  stripQuoted,
  type GraphNode,
} from './sellModel';

afterEach(cleanup);

const t = (k: string) => lookup('en', k);
const NOW = Date.parse('2026-03-10T12:00:00Z');
const at = (minutesAgo: number) => new Date(NOW - minutesAgo * 60_000).toISOString();

const mail = (id: string, extra: Partial<GraphNode> & { from?: string } = {}): GraphNode => {
  const { from = 'Kim <kim@shop.example>', ...rest } = extra;
  return {
    node_id: `s1/gmail/${id}`,
    startup_id: 's1',
    node_type: 'issue',
    domain: 'support',
    title: `Mail ${id}`,
    body: `From: ${from}\nSubject: x\n\nHello there.`,
    created_at: at(10),
    evidence: { source: 'gmail', message_id: `<${id}@shop.example>` },
    ...rest,
  };
};

describe('categories', () => {
  it.each([
    ['demo and bug: B2B comes first', 'Can we get a demo? Also found a bug', 'b2b_inbound'],
    ['routing before everything', 'Wrong product? pricing question', 'wrong_project'],
    ['Korean support terms', '로그인이 안돼요', 'support_bug'],
    ['docs', 'How do I export?', 'docs_question'],
    ['case-insensitive', 'ENTERPRISE plan', 'b2b_inbound'],
    ['nothing matches', 'Thanks for the lovely lunch', 'general'],
  ])('keywords: %s', (_n, text, key) => {
    expect(keywordCategory(text)).toBe(key);
  });

  it.each([
    ['a few-shot answer at 0.3 wins', { ranked: [{ label: 'support_bug', score: 0.3 }] }, 'support_bug'],
    ['below 0.3 the keywords decide', { ranked: [{ label: 'support_bug', score: 0.29 }] }, 'b2b_inbound'],
    ['an unknown label falls back', { ranked: [{ label: 'spam', score: 0.9 }] }, 'b2b_inbound'],
    ['no answer falls back', null, 'b2b_inbound'],
  ])('%s', (_n, answer, key) => {
    expect(pickCategory(answer, 'a demo and a bug')).toBe(key);
  });
});

describe('items, senders, conversations and quotes', () => {
  it('lists Sell nodes newest first without the desk own records', () => {
    const nodes: GraphNode[] = [
      mail('a', { created_at: at(30) }),
      mail('b', { created_at: at(5) }),
      ...['action', 'approval', 'change', 'learning', 'customer', 'proposed_action', 'action_receipt'].map((type) => mail(type, { node_type: type })),
      mail('ops', { domain: 'ops' }),
    ];
    expect(sellItems(nodes).map((n) => n.node_id)).toEqual(['s1/gmail/b', 's1/gmail/a']);
  });

  it.each([
    ['From: Kim Lee <Kim@Shop.example>\n', 'Kim@Shop.example'],
    ['Subject: x\nfrom: plain@x.example (Plain)\nFrom: second@x.example', 'plain@x.example'],
    ['no header at all', ''],
  ])('sender of %j', (body, sender) => {
    expect(senderOf(body)).toBe(sender);
  });

  it.each([
    ['the first References token', { references: '<root@x> <mid@x>', in_reply_to: '<mid@x>', message_id: '<m3@x>' }, 'Re: Hi', '<root@x>'],
    ['In-Reply-To without References', { references: '', in_reply_to: 'junk <Parent@X>', message_id: '<m3@x>' }, 'Hi', '<parent@x>'],
    ['a bare message id, trimmed', { message_id: '  ABC-1  ' }, 'Hi', 'abc-1'],
    ['the subject, prefixes removed repeatedly', {}, 'RE: Fwd :  답장:re:  Order   1042 ', 'order 1042'],
  ])('conversation key: %s', (_n, evidence, title, key) => {
    expect(conversationKey({ title, evidence })).toBe(key);
  });

  it.each([
    ['quoted lines and attributions go', 'Thanks!\n\n\n\nOn Tue, Kim wrote:\n> old text\n  > more\nKim 님이 작성:', 'Thanks!'],
    ['runs of blank lines become one', 'a\n\n\n\nb', 'a\n\nb'],
    ['only quotes: the whole body', '> only\n> quoted\n', '> only\n> quoted'],
  ])('quotes: %s', (_n, body, out) => {
    expect(stripQuoted(body)).toBe(out);
  });

  it('puts the category guidance before the message; general goes alone', () => {
    const n = mail('q', { title: 'Crash', body: 'It crashes\n> quoted' });
    expect(draftOriginal(n, 'support_bug')).toMatch(/^\[Reply guidance: This is a bug or error report\..*\]\n\nCrash\nIt crashes$/s);
    expect(draftOriginal(n, 'general')).toBe('Crash\nIt crashes');
  });

  it.each([
    ['noreply@x.example', true],
    ['No-Reply@x.example', true],
    ['do-not-reply@x.example', true],
    ['MAILER-DAEMON@x.example', true],
    ['notifications@github.example', true],
    ['notification@x.example', true],
    ['my-notifications@x.example', false],
    ['kim@shop.example', false],
  ])('automated %s: %s', (address, automated) => {
    expect(looksAutomated(address)).toBe(automated);
  });

  it('signals name the first matching line, cut to 120 characters; ages use whole units', () => {
    const hits = signalsOf(`Title\nWe need it ASAP ${'x'.repeat(200)}\nCould you also please check`);
    expect(hits.map((h) => [h.key, h.evidence.length])).toEqual([
      ['deadline', 120],
      ['request', 'Could you also please check'.length],
    ]);
    expect([at(0.2), at(59), at(60), at(60 * 24 - 1), at(60 * 24 * 3)].map((v) => ageText(v, NOW))).toEqual(['1m', '59m', '1h', '23h', '3d']);
  });
});

describe('reply state and ledger', () => {
  const item = mail('m1', { title: 'Refund', created_at: at(60) });
  const draftNode = { node_id: 's1/draft/1', node_type: 'action', domain: 'support', body: 'To kim@shop.example:\n\nDear Kim,\nsure.', created_at: at(30), evidence: { in_reply_to: 's1/gmail/m1' } };

  it.each([
    ['nothing stored: idle, to the sender', [], { status: 'idle', to: 'kim@shop.example', subject: 'Re: Refund', body: '', msg: '' }],
    ['a stored draft: ready with its body', [draftNode], { status: 'ready', body: 'Dear Kim,\nsure.', aiDraft: 'Dear Kim,\nsure.', draftNodeId: 's1/draft/1', msg: '✍ Previous draft (restored from memory)' }],
    ['a sent reply wins over a draft', [draftNode, { node_type: 'change', evidence: { in_reply_to: 's1/gmail/m1' } }], { status: 'sent', msg: '📤 Already sent — logged to memory' }],
  ])('%s', (_n, nodes, expected) => {
    expect(initialReplyState(item, nodes as GraphNode[], t)).toMatchObject(expected);
  });

  it('reads the trail, the customer, their conversations and this conversation back from the graph', () => {
    const older = mail('m0', { title: 'Refund', created_at: at(60 * 24 * 2), evidence: { message_id: '<m0@shop.example>' } });
    const reply1 = mail('m1', { title: 'Re: Refund', created_at: at(60), evidence: { message_id: '<m1@shop.example>', references: '<m0@shop.example>' } });
    const other = mail('m2', { title: 'Invoice', created_at: at(120), from: 'KIM@shop.example' });
    const stranger = mail('m3', { from: 'sam@else.example' });
    const nodes: GraphNode[] = [
      older,
      reply1,
      other,
      stranger,
      { ...draftNode, node_id: 's1/draft/1', evidence: { in_reply_to: 's1/gmail/m1' } },
      { node_id: 's1/approval/1', node_type: 'approval', evidence: { draft_node_id: 's1/draft/1' } },
      { node_id: 's1/approval/x', node_type: 'approval', evidence: { draft_node_id: 's1/draft/other' } },
      { node_id: 's1/reply/1', node_type: 'change', title: 'Replied: Refund', created_at: at(20), evidence: { in_reply_to: 's1/gmail/m1' } },
    ];
    const l = ledgerOf(reply1, nodes);
    expect(l.trail).toEqual({ drafts: 1, approvals: 1, sent: 1 });
    expect(l.person).toEqual({ sender: 'kim@shop.example', received: 3, replied: 1, firstContact: older.created_at, returning: true });
    expect(l.threads.map((th) => [th.key, th.count, th.newest.node_id])).toEqual([
      ['<m0@shop.example>', 2, 's1/gmail/m1'],
      ['<m2@shop.example>', 1, 's1/gmail/m2'],
    ]);
    expect(l.conversation.map((m) => `${m.direction}:${m.node.node_id}`)).toEqual(['in:s1/gmail/m0', 'in:s1/gmail/m1', 'out:s1/reply/1']);
    expect(cardCounts(nodes)).toEqual({ total: 4, pending: 3 });
  });
});

describe('draft limiter', () => {
  it('runs at most three at once and starts the next as one ends', async () => {
    const lim = createLimiter(3);
    const gates: (() => void)[] = [];
    const started: number[] = [];
    const done = Array.from({ length: 5 }, (_, i) =>
      lim.run(
        () =>
          new Promise<void>((r) => {
            started.push(i);
            gates[i] = r;
          }),
      ),
    );
    expect(started).toEqual([0, 1, 2]);
    gates[1]!();
    await done[1];
    await Promise.resolve();
    expect(started).toEqual([0, 1, 2, 3]);
    expect(lim.running).toBe(3);
    gates[0]!();
    gates[2]!();
    gates[3]!();
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    gates[4]!();
    await Promise.all(done);
    expect(lim.running).toBe(0);
  });
});

// A back end of canned answers; `held` commands wait until the test releases them.
function backEnd(answers: Record<string, (args: Record<string, unknown>) => unknown>, held: Set<string> = new Set()) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const waiting: { cmd: string; release: () => void }[] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (held.has(cmd)) await new Promise<void>((r) => waiting.push({ cmd, release: r }));
    const a = answers[cmd];
    return a ? a(args) : null;
  }) as InvokeFn;
  return { invoke, calls, waiting, called: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

const flush = () => act(async () => {
  for (let i = 0; i < 5; i += 1) await new Promise((r) => setTimeout(r, 0));
});

describe('SellReplyDesk', () => {
  it('"Draft all" keeps three drafts running, the rest wait in drafting; sent and ready items are skipped', async () => {
    const items = Array.from({ length: 6 }, (_, i) => mail(`d${i}`, { created_at: at(i + 1) }));
    const nodes: GraphNode[] = [
      ...items,
      mail('sent', { created_at: at(50) }),
      { node_type: 'change', evidence: { in_reply_to: 's1/gmail/sent' } },
      mail('ready', { created_at: at(60) }),
      { node_id: 's1/draft/r', node_type: 'action', body: 'To a@b:\n\nold draft', evidence: { in_reply_to: 's1/gmail/ready' } },
    ];
    const b = backEnd({ draft_reply: () => 'Hello!', remember_reply_draft: () => ({ node_id: 's1/draft/new' }), ai_brain_classify_fewshot: () => Promise.reject('brain not reachable') }, new Set(['draft_reply']));
    render(<SellReplyDesk startupId="s1" nodes={nodes} now={NOW} onRefresh={() => {}} invoke={b.invoke} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: '✍️ Draft all (8)' }));
    await flush();
    expect(b.called('draft_reply')).toHaveLength(3);
    expect(screen.getAllByRole('button', { name: '✍️ Drafting…' })).toHaveLength(6);
    expect(screen.getByText('🤖 6 drafting at once…')).toBeTruthy();
    await act(async () => b.waiting.shift()!.release());
    await flush();
    expect(b.called('draft_reply')).toHaveLength(4);
    while (b.waiting.length > 0) {
      await act(async () => b.waiting.shift()!.release());
      await flush();
    }
    expect(b.called('draft_reply')).toHaveLength(6);
    expect(screen.getAllByRole('button', { name: '✓ Draft ready' })).toHaveLength(7);
    expect(b.called('remember_reply_draft')[0]!.args).toEqual({ startupId: 's1', sourceNodeId: 's1/gmail/d0', intent: 'general', subject: 'Re: Mail d0', to: 'kim@shop.example', body: 'Hello!' });
    expect(b.called('upsert_customer')[0]!.args).toEqual({ startupId: 's1', sender: 'kim@shop.example' });
  });

  it('a draft written while recall runs on keywords says so; with the model ready it does not', async () => {
    for (const [state, marked] of [['absent', true], ['ready', false]] as const) {
      const nodes = [mail('m1', { title: 'Refund please', body: 'From: noreply@shop.example\n\nPlease refund' })];
      const b = backEnd({ draft_reply: () => 'Refund done.', remember_reply_draft: () => ({ node_id: 's1/draft/9' }), ai_brain_status: () => ({ embedding: { state } }) });
      render(<SellReplyDesk startupId="s1" nodes={nodes} now={NOW} onRefresh={() => {}} invoke={b.invoke} />);
      await flush();
      fireEvent.click(screen.getByText('Refund please'));
      const detail = screen.getByRole('region', { name: 'Refund please' });
      fireEvent.click(within(detail).getByRole('button', { name: '✍️ AI draft' }));
      await flush();
      await flush();
      expect(within(detail).queryByText(/Drafted from keyword recall/) !== null, state).toBe(marked);
      cleanup();
    }
  });

  it('sends on the second press through an approved proposal, then records approval and correction', async () => {
    const nodes = [mail('m1', { title: 'Refund please', body: 'From: noreply@shop.example\n\nPlease refund' })];
    const b = backEnd({
      draft_reply: () => 'Refund done.',
      remember_reply_draft: () => ({ node_id: 's1/draft/9' }),
      propose_send_reply: () => ({ proposal_id: 's1/proposal/1', status: 'pending' }),
      approve_proposal: () => ({ executed: true, receipt_id: 'approval-00ff', result: { sent: true } }),
    });
    let refreshed = 0;
    render(<SellReplyDesk startupId="s1" nodes={nodes} now={NOW} onRefresh={() => (refreshed += 1)} invoke={b.invoke} />);
    await flush();
    fireEvent.click(screen.getByText('Refund please'));
    const detail = screen.getByRole('region', { name: 'Refund please' });
    fireEvent.click(within(detail).getByRole('button', { name: '✍️ AI draft' }));
    await flush();
    expect(b.called('draft_reply')[0]!.args.original).toBe('Refund please\nFrom: noreply@shop.example\n\nPlease refund');
    fireEvent.change(within(detail).getByRole('textbox', { name: /Write the reply/ }), { target: { value: 'Refund done, Kim.' } });
    fireEvent.change(within(detail).getByDisplayValue('Re: Refund please'), { target: { value: '  ' } });

    fireEvent.click(within(detail).getByRole('button', { name: '✅ Approve and send' }));
    expect(within(detail).getByRole('status').textContent).toMatch(/^⚠ noreply@shop\.example looks like an automated/);
    expect(b.called('propose_send_reply')).toHaveLength(0);
    // editing the body disarms; the subject does not
    fireEvent.change(within(detail).getByRole('textbox', { name: /Write the reply/ }), { target: { value: 'Refund done, Kim!' } });
    fireEvent.click(within(detail).getByRole('button', { name: '✅ Approve and send' }));
    await act(async () => {
      fireEvent.click(within(detail).getByRole('button', { name: '✓ noreply@shop.example confirm send' }));
    });
    await flush();
    expect(b.calls.map((c) => c.cmd).filter((c) => /propose|approve|remember_reply_(approval|correction)/.test(c))).toEqual([
      'propose_send_reply',
      'approve_proposal',
      'remember_reply_approval',
      'remember_reply_correction',
    ]);
    expect(b.called('propose_send_reply')[0]!.args).toEqual({ startupId: 's1', to: 'noreply@shop.example', subject: '(no subject)', body: 'Refund done, Kim!', inReplyTo: 's1/gmail/m1' });
    expect(b.called('remember_reply_approval')[0]!.args).toEqual({ startupId: 's1', draftNodeId: 's1/draft/9', approvalReceiptId: 'approval-00ff', to: 'noreply@shop.example', subject: '(no subject)' });
    expect(b.called('remember_reply_correction')[0]!.args).toEqual({ startupId: 's1', intent: 'general', aiDraft: 'Refund done.', finalBody: 'Refund done, Kim!' });
    expect(within(detail).getByRole('status').textContent).toBe('📤 Sent to noreply@shop.example + logged to memory (draft · approval · sent)');
    expect((within(detail).getByRole('button', { name: '📤 Sent' }) as HTMLButtonElement).disabled).toBe(true);
    expect(refreshed).toBe(1);
  });

  it('a failed approval is rejected with its reason and the item shows the error; blanks are refused first', async () => {
    const nodes = [mail('m1', { title: 'Help' })];
    const b = backEnd({
      propose_send_reply: () => ({ proposal_id: 's1/proposal/7' }),
      approve_proposal: () => Promise.reject('SMTP refused'),
    });
    render(<SellReplyDesk startupId="s1" nodes={nodes} now={NOW} onRefresh={() => {}} invoke={b.invoke} />);
    await flush();
    fireEvent.click(screen.getByText('Help'));
    const detail = screen.getByRole('region', { name: 'Help' });
    fireEvent.click(within(detail).getByRole('button', { name: '✅ Approve and send' }));
    expect(within(detail).getByRole('status').textContent).toBe('⚠ Check recipient / body');
    fireEvent.change(within(detail).getByRole('textbox', { name: /Write the reply/ }), { target: { value: 'On it.' } });
    fireEvent.click(within(detail).getByRole('button', { name: '✅ Approve and send' }));
    expect(within(detail).getByRole('status').textContent).toBe("⚠ Sending to kim@shop.example — press 'Send' once more to deliver");
    await act(async () => {
      fireEvent.click(within(detail).getByRole('button', { name: '✓ kim@shop.example confirm send' }));
    });
    await flush();
    expect(b.called('reject_proposal')[0]!.args).toEqual({ startupId: 's1', proposalId: 's1/proposal/7', reason: 'send failed: SMTP refused' });
    expect(b.called('remember_reply_approval')).toHaveLength(0);
    expect(within(detail).getByRole('status').textContent).toBe('⚠ Send failed: SMTP refused');
    expect(screen.getByRole('button', { name: '⚠ Error' })).toBeTruthy();
  });

  it('groups a thread into one row, filters by the few-shot category and keeps messages through a language switch', async () => {
    const nodes = [
      mail('t2', { title: 'Re: Demo', body: 'From: a@corp.example\n\nthe demo crashed', created_at: at(5), evidence: { message_id: '<t2@x>', references: '<t1@x>' } }),
      mail('t1', { title: 'Demo', body: 'From: a@corp.example\n\nbook a demo', created_at: at(50), evidence: { message_id: '<t1@x>' } }),
      mail('g', { title: 'Thanks', body: 'From: b@x.example\n\nlovely', created_at: at(70) }),
    ];
    const b = backEnd({ ai_brain_classify_fewshot: (a) => ({ ranked: [{ label: String(a.text).includes('crashed') ? 'support_bug' : 'docs_question', score: String(a.text).includes('lovely') ? 0.1 : 0.8 }] }) });
    render(<SellReplyDesk startupId="s1" nodes={nodes} now={NOW} onRefresh={() => {}} invoke={b.invoke} />);
    await flush();
    expect(b.called('ai_brain_classify_fewshot')).toHaveLength(3);
    expect(b.called('ai_brain_classify_fewshot')[0]!.args.classes).toHaveLength(4);
    const rows = screen.getAllByRole('button').filter((el) => el.classList.contains('sell-row'));
    expect(rows).toHaveLength(2);
    expect(rows[0]!.textContent).toMatch(/🐛 Support\/Bug💬 2/);
    expect(screen.getByRole('tab', { name: '🐛 Support / bug (1)' })).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: '✉️ General (1)' }));
    expect(screen.getAllByRole('button').filter((el) => el.classList.contains('sell-row')).map((r) => r.textContent)).toEqual([expect.stringMatching(/Thanks/)]);
  });

  it('a newer classification pass discards the merge of an older one', async () => {
    const a = mail('a', { title: 'Question', body: 'From: a@x.example\n\nhello', created_at: at(5) });
    const b = mail('b', { title: 'Other', body: 'From: b@x.example\n\nhi', created_at: at(9) });
    let label = 'support_bug';
    const be = backEnd({ ai_brain_classify_fewshot: () => ({ ranked: [{ label, score: 0.9 }] }) }, new Set(['ai_brain_classify_fewshot']));
    const { rerender } = render(<SellReplyDesk startupId="s1" nodes={[a]} now={NOW} onRefresh={() => {}} invoke={be.invoke} />);
    await flush();
    rerender(<SellReplyDesk startupId="s1" nodes={[a, b]} now={NOW} onRefresh={() => {}} invoke={be.invoke} />);
    await flush();
    // the newer pass answers first; the older one's late answer must not be merged over it
    const older = be.waiting.shift()!;
    while (be.waiting.length > 0) {
      await act(async () => be.waiting.shift()!.release());
      await flush();
    }
    label = 'docs_question';
    await act(async () => older.release());
    await flush();
    expect(screen.getByRole('tab', { name: '🐛 Support / bug (2)' })).toBeTruthy();
    expect(screen.getByRole('tab', { name: '📄 Docs question (0)' })).toBeTruthy();
  });
});
