import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import { ConnectSource } from './ConnectSource';
import { DocumentsPanel } from './DocumentsPanel';
import { ImportCenter } from './ImportCenter';
import { ProposalsPanel } from './ProposalsPanel';
import { RulesPanel } from './RulesPanel';
import { UpcomingPanel } from './UpcomingPanel';
import { bridge } from '../testing/mockBridge';

afterEach(cleanup);

const ko = (ui: React.ReactNode) => <TextProvider store={memoryStore({ 'veskel.lang': 'ko' })}>{ui}</TextProvider>;
const HOSTILE = '<img src=x onerror=alert(1)>';

describe('ProposalsPanel', () => {
  const reply = {
    node_id: 'beta/proposal/1',
    startup_id: 'beta',
    action_kind: 'send_reply',
    title: `Reply: ${HOSTILE}`,
    body: 'Subject: …',
    payload: { to: 'ann@example.com', cc: 'bob@example.com', subject: HOSTILE, body: 'Dear Ann,\n\nthe whole body.' },
  };
  const edit = {
    node_id: 'acme/proposal/2',
    startup_id: 'acme',
    action_kind: 'edit_document',
    title: 'Edit notes',
    payload: { path: '/d/notes.md', new_content: 'one\nTWO\nthree' },
  };

  it('shows every payload, approves with the row’s own startup, keeps a failed row', async () => {
    let approveFails = true;
    const b = bridge({
      list_all_proposals: () => [reply, edit],
      doc_read: () => 'one\ntwo\nthree',
      approve_proposal: () => {
        if (approveFails) throw 'smtp send: connection refused';
        return { receipt: 'x' };
      },
      reject_proposal: () => ({}),
    });
    const { container } = render(<ProposalsPanel open onClose={() => {}} invoke={b.invoke} />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    await screen.findByText('2 actions waiting for you');
    // outside text is text: the markup shows as characters and makes no element
    expect(screen.getByText(`Reply: ${HOSTILE}`)).toBeTruthy();
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('[data-node-id="beta/proposal/1"] .proposal-detail')!.textContent).toBe(`→ ann@example.com  “${HOSTILE}”`);
    expect(screen.getByText('bob@example.com')).toBeTruthy();
    expect(screen.getByText(/the whole body\./)).toBeTruthy();
    expect(screen.getByText('→ /d/notes.md (13 chars, current backed up)')).toBeTruthy();
    await waitFor(() => expect(container.querySelectorAll('.diff-del')).toHaveLength(1));
    expect(container.querySelector('.diff-del')!.textContent).toBe('-two');
    expect(container.querySelector('.diff-add')!.textContent).toBe('+TWO');
    expect(b.called('doc_read')[0]!.args).toEqual({ path: '/d/notes.md' });

    const row = container.querySelector('[data-node-id="beta/proposal/1"]') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: 'Approve' }));
    expect((within(row).getByRole('button', { name: '…' }) as HTMLButtonElement).disabled).toBe(true);
    expect((within(row).getByRole('button', { name: 'Reject' }) as HTMLButtonElement).disabled).toBe(true);
    await screen.findByText('⚠️ Approve failed: smtp send: connection refused');
    expect(container.querySelector('[data-node-id="beta/proposal/1"]')).not.toBeNull();
    approveFails = false;
    fireEvent.click(within(row).getByRole('button', { name: 'Approve' }));
    await screen.findByText(`✅ Approved & executed — Reply: ${HOSTILE}`);
    expect(container.querySelector('[data-node-id="beta/proposal/1"]')).toBeNull();
    expect(b.called('approve_proposal').map((c) => c.args)).toEqual([
      { startupId: 'beta', proposalId: 'beta/proposal/1' },
      { startupId: 'beta', proposalId: 'beta/proposal/1' },
    ]);
    expect(screen.getByText('1 action waiting for you')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reject' }));
    await screen.findByText('🚫 Rejected — Edit notes');
    expect(b.called('reject_proposal')[0]!.args).toEqual({ startupId: 'acme', proposalId: 'acme/proposal/2' });
    expect(b.called('list_all_proposals')).toHaveLength(1);
    expect(screen.getByText(/No pending approvals/)).toBeTruthy();
  });

  it('an unreadable current file gets a note and the whole new content; a failed list is empty', async () => {
    const b = bridge({ list_all_proposals: () => [edit], doc_read: () => Promise.reject('not a connected document') });
    render(<ProposalsPanel open onClose={() => {}} invoke={b.invoke} />);
    await screen.findByText(/could not be read \(not a connected document\)/);
    expect(screen.getByText(/one\s+TWO\s+three/)).toBeTruthy();
    cleanup();
    render(ko(<ProposalsPanel open onClose={() => {}} invoke={bridge({ list_all_proposals: () => Promise.reject('x') }).invoke} />));
    await screen.findByText(/기다리는 승인이 없어요/);
  });
});

describe('ProposalsPanel with an outcome unknown', () => {
  const reply = {
    node_id: 'acme/proposal/7',
    startup_id: 'acme',
    action_kind: 'send_reply',
    title: 'Reply to dana@customer.example',
    payload: { to: 'dana@customer.example', subject: 'Re: refund', body: 'Refunded.' },
    outcome: 'unknown',
    intent: { action_kind: 'send_reply', at: '2026-03-01T09:15:00Z', message_id: '<a.b@x.example>' },
  };
  const event = {
    node_id: 'acme/proposal/8',
    startup_id: 'acme',
    action_kind: 'calendar_quick_add',
    title: 'Add event: Lunch',
    payload: { text: 'Lunch' },
    outcome: 'unknown',
    intent: { action_kind: 'calendar_quick_add', at: '2026-03-01T09:16:00Z', text: 'Lunch' },
  };

  it('offers mark as sent, or send again only past a warning; never a plain approve', async () => {
    const b = bridge({
      list_all_proposals: () => [reply, event],
      approve_proposal: () => ({ executed: true }),
    });
    const { container } = render(<ProposalsPanel open onClose={() => {}} invoke={b.invoke} />);
    await screen.findByText('2 actions waiting for you');
    const row = container.querySelector('[data-node-id="acme/proposal/7"]') as HTMLElement;
    expect(within(row).getByText('Outcome unknown')).toBeTruthy();
    expect(within(row).getByText(/stopped while this reply was being sent \(2026-03-01T09:15:00Z\)/)).toBeTruthy();
    expect(within(row).getByText('<a.b@x.example>')).toBeTruthy();
    expect(within(row).queryByRole('button', { name: 'Approve' })).toBeNull();
    expect(within(row).queryByRole('button', { name: 'Reject' })).toBeNull();

    // Send again asks first; cancelling sends nothing.
    fireEvent.click(within(row).getByRole('button', { name: 'Send again…' }));
    expect(within(row).getByRole('alert').textContent).toBe('A copy may already have gone: sending again can deliver this reply twice.');
    fireEvent.click(within(row).getByRole('button', { name: 'Cancel' }));
    expect(within(row).queryByRole('alert')).toBeNull();
    expect(b.called('approve_proposal')).toHaveLength(0);
    fireEvent.click(within(row).getByRole('button', { name: 'Send again…' }));
    fireEvent.click(within(row).getByRole('button', { name: 'Send again anyway' }));
    await screen.findByText('✅ Approved & executed — Reply to dana@customer.example');
    expect(b.called('approve_proposal').map((c) => c.args)).toEqual([
      { startupId: 'acme', proposalId: 'acme/proposal/7', sendAgain: true },
    ]);

    const ev = container.querySelector('[data-node-id="acme/proposal/8"]') as HTMLElement;
    expect(within(ev).getByText(/may already be in your calendar/)).toBeTruthy();
    fireEvent.click(within(ev).getByRole('button', { name: 'Mark as added' }));
    await screen.findByText('✅ Marked as done — Add event: Lunch');
    expect(b.called('approve_proposal').map((c) => c.args)).toEqual([
      { startupId: 'acme', proposalId: 'acme/proposal/7', sendAgain: true },
      { startupId: 'acme', proposalId: 'acme/proposal/8', markDone: true },
    ]);
    expect(screen.getByText(/No pending approvals/)).toBeTruthy();
  });

  it('keeps the row when marking fails, and speaks Korean', async () => {
    const b = bridge({
      list_all_proposals: () => [reply],
      approve_proposal: () => Promise.reject('the outcome of this proposal is not unknown'),
    });
    const { container } = render(ko(<ProposalsPanel open onClose={() => {}} invoke={b.invoke} />));
    await screen.findByText('결과 모름');
    fireEvent.click(screen.getByRole('button', { name: '보낸 것으로 표시' }));
    await screen.findByText('⚠️ 표시하지 못했어요: the outcome of this proposal is not unknown');
    expect(container.querySelector('[data-node-id="acme/proposal/7"]')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '다시 보내기…' }));
    expect(screen.getByRole('alert').textContent).toBe('이미 한 통이 나갔을 수 있어요. 다시 보내면 이 답장이 두 번 갈 수 있어요.');
    expect(screen.getByRole('button', { name: '그래도 다시 보내기' })).toBeTruthy();
  });
});

describe('UpcomingPanel', () => {
  it('asks for 200 event nodes and lists the ones ahead', async () => {
    const b = bridge({
      memory_query: () => [
        { node_id: 'a/event/1', title: HOSTILE, evidence: { occurred_at: '2026-03-05T09:00:00Z', external_id: 'g1' } },
        { node_id: 'a/event/2', title: 'Copy', evidence: { occurred_at: '2026-03-05T09:00:00Z', external_id: 'g1' } },
        { node_id: 'a/event/3', title: 'Old', evidence: { occurred_at: '2020-01-01T00:00:00Z' } },
      ],
    });
    const { container } = render(<UpcomingPanel open onClose={() => {}} invoke={b.invoke} now={() => Date.parse('2026-03-01T00:00:00Z')} />);
    await screen.findByText('1 ahead');
    expect(b.called('memory_query')[0]!.args).toEqual({ query: { node_types: ['event'], limit: 200 } });
    expect(screen.getByText(HOSTILE)).toBeTruthy();
    expect(container.querySelector('img')).toBeNull();
    expect(screen.queryByText('Copy')).toBeNull();
    expect(screen.queryByText('Old')).toBeNull();
  });

  it('says when nothing lies ahead, and when there is nothing at all', async () => {
    render(<UpcomingPanel open onClose={() => {}} invoke={bridge({ memory_query: () => [{ node_id: 'a/event/3', title: 'Old', created_at: '2020-01-01T00:00:00Z' }] }).invoke} />);
    await screen.findByText('1 events (none upcoming)');
    expect(screen.getByText('Old')).toBeTruthy();
    cleanup();
    render(<UpcomingPanel open onClose={() => {}} invoke={bridge({ memory_query: () => Promise.reject('brain') }).invoke} />);
    await screen.findByText('No calendar events in memory yet. Connect Google Calendar to fill this.');
    expect(screen.getByText('from your connected calendar')).toBeTruthy();
  });
});

describe('ConnectSource', () => {
  const startups = [
    { id: 'acme', name: 'Acme', emoji: '🚀' },
    { id: 'beta', name: 'Beta', emoji: '💎' },
  ];

  it('stores the secret before the connection, forgets it, connects and syncs without waiting', async () => {
    let finishSync: (v: unknown) => void = () => {};
    const connections: { kind: string; id: string; company: string }[] = [{ kind: 'slack', id: 'C1', company: 'ghost' }];
    const b = bridge({
      connections_list: () => [...connections],
      vault_set: () => null,
      connection_add: (a) => {
        connections.push(a as never);
        return null;
      },
      connection_remove: () => {
        connections.splice(0, connections.length);
        return null;
      },
      connector_sync: () => new Promise((r) => (finishSync = r)),
    });
    const connected: string[] = [];
    const { container } = render(
      <ConnectSource open onClose={() => {}} startups={startups} defaultCompany="beta" onConnected={(id) => connected.push(id)} invoke={b.invoke} />,
    );
    fireEvent.click(screen.getByRole('button', { name: /🐙 GitHub/ }));
    expect(screen.getByRole('button', { name: /🐙 GitHub/ }).getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByRole('button', { name: /Instagram/ }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Connect and import' }));
    expect(screen.getByText('Fill in the required fields and the area to connect to.')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('octocat/hello-world'), { target: { value: 'https://github.com/octo/hello.git' } });
    const secret = container.querySelector('input[type="password"]') as HTMLInputElement;
    fireEvent.change(secret, { target: { value: ' ghp_secretvalue123 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect and import' }));
    await screen.findByText('✅ Connected — importing in the background…');
    expect(b.calls.map((c) => c.cmd).filter((c) => c !== 'connections_list')).toEqual(['vault_set', 'connection_add', 'connector_sync']);
    expect(b.called('vault_set')[0]!.args).toEqual({ name: 'GITHUB_TOKEN', value: 'ghp_secretvalue123' });
    expect(b.called('connection_add')[0]!.args).toEqual({ kind: 'github', id: 'octo/hello', company: 'beta' });
    // the sync of this one connection, not of every connection
    expect(b.called('connector_sync')[0]!.args).toEqual({ startupId: 'beta', source: 'github', id: 'octo/hello' });
    expect(secret.value).toBe('');
    expect(connected).toEqual(['beta']);
    expect(container.innerHTML).not.toContain('ghp_secretvalue123');
    await act(async () => finishSync({ added: 1 }));
    await screen.findByText('✅ Connected — added 1 item to memory.');
    const box = await screen.findByText('Connected sources — this service');
    expect(within(box.parentElement!).getByText('github · octo/hello → Beta')).toBeTruthy();
    expect(screen.getByRole('button', { name: /🐙 GitHub ✓/ })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Disconnect' }));
    await waitFor(() => expect(screen.queryByText('Connected sources — this service')).toBeNull());
    expect(b.called('connection_remove')[0]!.args).toEqual({ kind: 'github', id: 'octo/hello' });
  });

  it.each([
    ['a blank Slack token the program already has stores nothing and connects', 'slack', 'C0123ABCD', null, true, ['connector_credential', 'connection_add', 'connector_sync'], '✅ Connected — added 0 items to memory.'],
    [
      'a blank Slack token found nowhere connects nothing and names the line to add',
      'slack', 'C0123ABCD', null, false, ['connector_credential'],
      '❌ Nothing was connected: “Bot token” is blank and no saved credential was found (environment, ~/.secrets/api-keys.env, keychain). Type it in “Bot token”, or add the line SLACK_BOT_TOKEN=… to ~/.secrets/api-keys.env and connect again.',
    ],
    [
      'a blank GitHub token found nowhere also names the gh login',
      'github', 'octo/hello', null, false, ['connector_credential'],
      '❌ Nothing was connected: “Token” is blank and no GitHub token was found (environment, ~/.secrets/api-keys.env, keychain, gh login). Type it in “Token”, add the line GITHUB_TOKEN=… to ~/.secrets/api-keys.env, or run gh auth login, then connect again.',
    ],
    ['a failed calendar sign-in adds no connection', 'calendar', 'me@gmail.com', 'google sign-in timed out', true, ['calendar_auth_start'], '❌ google sign-in timed out'],
  ])('%s', async (_, kind, id, signInError, found, expected, message) => {
    const b = bridge({
      connections_list: () => [],
      vault_set: () => null,
      connector_credential: (a) => ({ found, name: a.kind === 'github' ? 'GITHUB_TOKEN' : 'SLACK_BOT_TOKEN' }),
      connection_add: () => null,
      connector_sync: () => ({ added: 0 }),
      calendar_auth_start: () => {
        if (signInError) throw signInError;
        return { connected: true };
      },
    });
    render(<ConnectSource open onClose={() => {}} startups={startups} defaultCompany={null} onConnected={() => {}} invoke={b.invoke} />);
    const label = { slack: /💬 Slack/, github: /🐙 GitHub/, calendar: /📅 Google Calendar/ }[kind as 'slack' | 'github' | 'calendar'];
    fireEvent.click(screen.getByRole('button', { name: label }));
    fireEvent.change(screen.getByRole('textbox'), { target: { value: id } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect and import' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(message));
    await waitFor(() => expect(b.calls.map((c) => c.cmd).filter((c) => c !== 'connections_list')).toEqual(expected));
    if (expected.includes('connector_credential')) expect(b.called('connector_credential')[0]!.args).toEqual({ kind });
    if (expected.includes('connection_add')) expect(b.called('connection_add')[0]!.args).toEqual({ kind: 'slack', id: 'C0123ABCD', company: 'acme' });
  });

  // The back end's words for a failure, in the interface language with the original kept in
  // the tooltip; a connection whose own first sync fails says so instead of "added 0".
  const status = () => screen.getByRole('status');
  it.each([
    [
      'the keychain cannot keep a typed app password',
      { vault_set: 'keychain write failed: Secret Service: Cannot autolaunch D-Bus without X11 $DISPLAY' },
      ['vault_set'],
      '❌ The keychain could not keep the secret: no desktop keyring (Secret Service) is running here, or it is locked. Two ways on: start your desktop keyring (in a desktop session that is gnome-keyring-daemon; unlock your keyring if it asks) and try again — or, for an API key or app password, put its NAME=value line in ~/.secrets/api-keys.env, which Plorin already reads. For this source: leave “App password” blank and add the line GMAIL_APP_PASSWORD=… to ~/.secrets/api-keys.env.',
      /키체인에 비밀값을 저장하지 못했어요.*gnome-keyring-daemon.*GMAIL_APP_PASSWORD=…/,
    ],
    [
      'the first sync of the new connection fails',
      { connector_sync: 'imap login: [AUTHENTICATIONFAILED] Authentication failed.' },
      ['vault_set', 'connection_add', 'connector_sync'],
      '⚠️ Connected, but its first import failed: imap login: [AUTHENTICATIONFAILED] Authentication failed.',
      /^⚠️ 연결은 됐지만 첫 가져오기에 실패했어요: 메일 서버가 로그인을 거절했어요: \[AUTHENTICATIONFAILED\] Authentication failed\.$/,
    ],
  ])('%s', async (_, failing: Record<string, string>, expected, english, korean) => {
    const handlers = {
      connections_list: () => [],
      vault_set: () => null,
      connection_add: () => null,
      connector_sync: () => ({ added: 2 }),
    };
    for (const [cmd, error] of Object.entries(failing))
      (handlers as Record<string, () => unknown>)[cmd] = () => {
        throw error;
      };
    for (const lang of ['en', 'ko'] as const) {
      const b = bridge(handlers);
      const ui = <ConnectSource open onClose={() => {}} startups={startups} defaultCompany={null} onConnected={() => {}} invoke={b.invoke} />;
      const { container, unmount } = render(lang === 'ko' ? ko(ui) : ui);
      fireEvent.change(screen.getByRole('textbox'), { target: { value: 'me@x.example' } });
      fireEvent.change(container.querySelector('input[type="password"]')!, { target: { value: 'abcd efgh' } });
      fireEvent.click(screen.getByRole('button', { name: lang === 'ko' ? '연결하고 가져오기' : 'Connect and import' }));
      await waitFor(() => expect(b.calls.map((c) => c.cmd).filter((c) => c !== 'connections_list')).toEqual(expected));
      if (lang === 'en') await waitFor(() => expect(status().textContent).toBe(english));
      else await waitFor(() => expect(status().textContent).toMatch(korean));
      const original = Object.values(failing)[0]!;
      // the original stays within reach, in the tooltip, wherever the text was rewritten
      const shown = status().querySelector('[data-backend-error]')!;
      if (shown.textContent !== original) expect(shown.getAttribute('title')).toContain(original);
      unmount();
    }
  });

  it('says when a disconnect failed instead of looking done', async () => {
    const b = bridge({
      connections_list: () => [{ kind: 'gmail', id: 'me@x.example', company: 'acme' }],
      connection_remove: () => {
        throw 'connections.json: Permission denied';
      },
    });
    render(<ConnectSource open onClose={() => {}} startups={startups} defaultCompany={null} onConnected={() => {}} invoke={b.invoke} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Disconnect' }));
    await waitFor(() => expect(status().textContent).toBe('❌ Could not disconnect: connections.json: Permission denied'));
    expect(screen.getByText('gmail · me@x.example → Acme')).toBeTruthy();
  });
});

describe('RulesPanel', () => {
  it('adds with the trimmed pattern and the chosen domain, lists, removes without reloading', async () => {
    let rules = [{ node_id: 'x/rule/1', startup_id: 'other', match_value: HOSTILE, target_domain: 'sales' }];
    const b = bridge({
      list_rules: () => rules,
      rule_set: (a) => {
        rules = [{ node_id: 'acme/rule/2', startup_id: 'acme', match_value: String(a.senderPattern), target_domain: String(a.targetDomain) }, ...rules];
        return { rule_id: 'acme/rule/2', status: 'active' };
      },
      rule_delete: () => ({ disabled: true }),
    });
    const { container } = render(<RulesPanel open onClose={() => {}} startupId="acme" invoke={b.invoke} />);
    await screen.findByText(HOSTILE);
    expect(container.querySelector('img')).toBeNull();
    const options = [...container.querySelectorAll('option')].map((o) => [o.value, o.textContent]);
    expect(options.map((o) => o[0])).toEqual(['sales', 'support', 'growth', 'product', 'marketing', 'ads', 'revenue', 'incident', 'security', 'legal']);
    expect(options[0]![1]).toBe('Sell · sales');
    const add = screen.getByRole('button', { name: 'Add' }) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('stripe.com'), { target: { value: '  billing@stripe.com ' } });
    fireEvent.change(screen.getByRole('combobox'), { target: { value: 'revenue' } });
    fireEvent.keyDown(screen.getByPlaceholderText('stripe.com'), { key: 'Enter' });
    await screen.findByText('✅ Mail from "billing@stripe.com" → revenue');
    expect(b.called('rule_set')[0]!.args).toEqual({ startupId: 'acme', senderPattern: 'billing@stripe.com', targetDomain: 'revenue' });
    await screen.findByText('billing@stripe.com');
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[1]!);
    await screen.findByText(`🗑️ Removed rule for "${HOSTILE}"`);
    expect(b.called('rule_delete')[0]!.args).toEqual({ startupId: 'other', ruleId: 'x/rule/1' });
    expect(b.called('list_rules')).toHaveLength(2);
    expect(screen.getAllByRole('button', { name: 'Remove' })).toHaveLength(1);
  });

  it('without a startup nothing can be added; errors are shown as they come', async () => {
    const b = bridge({ list_rules: () => Promise.reject('x'), rule_set: () => Promise.reject('writer lock held') });
    const { rerender } = render(<RulesPanel open onClose={() => {}} startupId={null} invoke={b.invoke} />);
    await screen.findByText(/No rules yet/);
    expect(screen.getByText('Pick a service first to add a rule.')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('stripe.com'), { target: { value: 'a' } });
    expect((screen.getByRole('button', { name: 'Add' }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<RulesPanel open onClose={() => {}} startupId="acme" invoke={b.invoke} />);
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    await screen.findByText("⚠️ Couldn't add rule: writer lock held");
  });
});

describe('DocumentsPanel', () => {
  it('connects, reads with the backup badge, opens, and shows errors', async () => {
    let docs: unknown[] = [];
    const b = bridge({
      doc_list: () => docs,
      doc_connect: (a) => {
        if (String(a.path) === '/missing') throw 'no file at /missing';
        docs = [{ node_id: 'acme/document/1', title: HOSTILE, path: String(a.path) }];
        return { node_id: 'acme/document/1', path: a.path };
      },
      doc_read: () => '# Plan\n<script>alert(1)</script>',
      doc_versions: () => [{ name: 'a' }, { name: 'b' }],
      doc_open: () => null,
    });
    const { container } = render(<DocumentsPanel open onClose={() => {}} startupId="acme" invoke={b.invoke} />);
    await screen.findByText('No documents connected yet.');
    expect(screen.getByText('Pick a document and hit Read to view it here.')).toBeTruthy();
    const field = screen.getByPlaceholderText('/home/you/notes/plan.md');
    fireEvent.change(field, { target: { value: '/missing' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await screen.findByText('⚠️ no file at /missing');
    fireEvent.change(field, { target: { value: ' /d/plan.md ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await screen.findByText('📄 Connected /d/plan.md');
    expect(b.called('doc_connect')[1]!.args).toEqual({ startupId: 'acme', path: '/d/plan.md' });
    await screen.findByText(HOSTILE);
    fireEvent.click(screen.getByRole('button', { name: 'Read' }));
    await screen.findByText('🗄 2 backups');
    expect(screen.getByText(/<script>alert\(1\)<\/script>/)).toBeTruthy();
    expect(container.querySelector('script, img')).toBeNull();
    expect(container.querySelector('.doc-row.viewing')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    await screen.findByText('↗ Opened /d/plan.md in its app');
  });

  it('an empty file, no backups and a failed read', async () => {
    let fail = false;
    const b = bridge({
      doc_list: () => [{ node_id: 'a/document/1', path: '/d/e.md' }],
      doc_read: () => {
        if (fail) throw 'read /d/e.md: Permission denied';
        return '';
      },
      doc_versions: () => Promise.reject('x'),
    });
    const { container } = render(<DocumentsPanel open onClose={() => {}} startupId={null} invoke={b.invoke} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Read' }));
    await screen.findByText('(empty file)');
    expect(container.querySelector('.badge')).toBeNull();
    expect(screen.getByText('Pick a service first to connect a document.')).toBeTruthy();
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: 'Read' }));
    await screen.findByText('⚠️ read /d/e.md: Permission denied');
  });
});

describe('ImportCenter', () => {
  const AT = new Date('2026-01-02T03:04:05Z');

  it('a cancelled folder picker ends silently; a scan becomes proposals; saves the accepted ones', async () => {
    let picked: unknown = Promise.reject('cancelled');
    const b = bridge({
      'plugin:dialog|open': () => picked,
      import_scan_path: () => ({
        root: '/docs',
        files: [
          { path: '/docs/a.md', text: '# Notes\nrevenue up\n# Notes\nwe decided X', bytes: 10 },
          { path: '/docs/b.md', text: 'intro only', bytes: 10 },
        ],
        skipped: [{ path: '/docs/big.md', reason: 'too large (1000001 bytes)' }],
        total_bytes: 20,
        truncated: true,
      }),
      ai_brain_classify_fewshot: () => Promise.reject('brain not reachable'),
      import_apply_proposals: (a) => (a.proposals as unknown[]).length,
    });
    render(<ImportCenter startupId="acme" onClose={() => {}} invoke={b.invoke} now={() => AT} />);
    fireEvent.click(screen.getByRole('button', { name: '📁 Pick a docs folder' }));
    await waitFor(() => expect(b.called('plugin:dialog|open')).toHaveLength(1));
    expect((b.called('plugin:dialog|open')[0]!.args.options as { title: string }).title).toBe('Pick a docs folder');
    expect(b.called('import_scan_path')).toHaveLength(0);
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByText(/Pick a folder or paste something/)).toBeTruthy();

    picked = '/docs';
    fireEvent.click(screen.getByRole('button', { name: '📁 Pick a docs folder' }));
    await screen.findByText('📄 2 files · 1 skipped · 3 proposals · partial (limit hit)');
    expect(b.called('import_scan_path')[0]!.args).toEqual({ path: '/docs' });
    expect(screen.getAllByText('Hypothesis')).toHaveLength(1);
    expect(screen.getByText('Decision')).toBeTruthy();
    const save = screen.getByRole('button', { name: '💾 Save 0 accepted to memory' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    const cards = document.querySelectorAll('.import-card');
    fireEvent.click(within(cards[0] as HTMLElement).getByRole('button', { name: '✓ Accept' }));
    fireEvent.click(within(cards[1] as HTMLElement).getByRole('button', { name: '✓ Accept' }));
    fireEvent.click(within(cards[2] as HTMLElement).getByRole('button', { name: '✓ Accept' }));
    // a later click overrides an earlier one
    fireEvent.click(within(cards[2] as HTMLElement).getByRole('button', { name: 'Reject' }));
    expect(screen.getByText('Accepted 2 / 3')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '💾 Save 2 accepted to memory' }));
    await screen.findByText('💾 Saved 2 to memory.');
    const sent = b.called('import_apply_proposals')[0]!.args as { startupId: string; proposals: Record<string, unknown>[] };
    expect(sent.startupId).toBe('acme');
    expect(sent.proposals.map((p) => [p.proposalId, p.userDecision, p.provenance, p.kind, p.createdAt])).toEqual([
      ['/docs/a.md#notes', 'accepted', 'hypothesis', 'project_summary', '2026-01-02T03:04:05.000Z'],
      ['/docs/a.md#notes-2', 'accepted', 'inferred', 'decision', '2026-01-02T03:04:05.000Z'],
    ]);
  });

  it('a paste uses the classifier when it is sure; repeated turns are counted; Enter imports', async () => {
    const b = bridge({
      ai_brain_classify_fewshot: (a) => ({ ranked: [{ label: String(a.text).includes('Alice') ? 'customer_request' : 'next_action', score: 0.8 }] }),
    });
    render(<ImportCenter startupId="acme" onClose={() => {}} invoke={b.invoke} now={() => AT} />);
    const importPaste = screen.getByRole('button', { name: 'Import paste' }) as HTMLButtonElement;
    expect(importPaste.disabled).toBe(true);
    const area = screen.getByPlaceholderText('Paste a doc (markdown) or chat transcript and hit Enter…');
    fireEvent.change(area, { target: { value: `hello ${HOSTILE}\n\nAlice: refund me\n\nhello` } });
    fireEvent.keyDown(area, { key: 'Enter' });
    await screen.findByText('📋 Pasted → 3 proposals');
    expect(b.called('ai_brain_classify_fewshot')[0]!.args.classes).toHaveLength(7);
    expect(screen.getByText('Alice said')).toBeTruthy();
    expect(screen.getByText('Customer request')).toBeTruthy();
    expect(screen.getAllByText('To do')).toHaveLength(2);
    expect(document.querySelector('img')).toBeNull();
  });

  it('GitHub: the button waits for a slash; a bad form, a failure and an answer', async () => {
    let fail = true;
    const b = bridge({
      import_github: () => {
        if (fail) throw 'github API 404: Not Found';
        return [
          { kind: 'issue', number: 1, title: 'Crash', body: 'x', url: 'u1' },
          { kind: 'issue', number: 1, title: 'Crash', body: 'x', url: 'u1' },
          { kind: 'pr', number: 2, title: 'Fix', body: '', url: 'u2' },
        ];
      },
      ai_brain_classify_fewshot: () => ({ ranked: [] }),
    });
    render(ko(<ImportCenter startupId="acme" onClose={() => {}} invoke={b.invoke} now={() => AT} />));
    const field = screen.getByPlaceholderText('🐙 GitHub owner/repo (읽기 전용 — 이슈/PR)');
    const button = screen.getByRole('button', { name: '가져오기' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: 'acme' } });
    expect(button.disabled).toBe(true);
    fireEvent.change(field, { target: { value: ' /repo' } });
    fireEvent.click(button);
    expect(screen.getByText('⚠ owner/repo 형식으로 적어 주세요 (예: octocat/hello-world)')).toBeTruthy();
    fireEvent.change(field, { target: { value: ' octo / hello ' } });
    fireEvent.click(button);
    await screen.findByText('⚠ GitHub: github API 404: Not Found');
    fail = false;
    fireEvent.click(button);
    await screen.findByText('🐙 octo/hello → 이슈/PR 3개 · 제안 2개 (중복 1개)');
    expect(b.called('import_github')[0]!.args).toEqual({ owner: 'octo', repo: 'hello', limit: 50 });
  });

  it('without a startup the run fails with the scope message', async () => {
    const b = bridge({ import_github: () => [{ kind: 'issue', number: 1, title: 't', body: '', url: '' }] });
    render(<ImportCenter startupId="" onClose={() => {}} invoke={b.invoke} />);
    fireEvent.change(screen.getByPlaceholderText('🐙 GitHub owner/repo (read-only — issues/PRs)'), { target: { value: 'a/b' } });
    fireEvent.click(screen.getByRole('button', { name: 'Import' }));
    await screen.findByText('⚠ GitHub: import: a MemoryProposal must be scoped to a startupId (brief §8.5)');
  });
});
