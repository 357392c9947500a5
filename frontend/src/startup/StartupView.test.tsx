import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import { KEYS, type Startup } from '../state/store';
import { rolePreamble } from '../areas/essentials';
import { resetZoneState } from '../terminal/send';
import { QuickReplyForm } from './QuickReplyForm';
import StartupView from './StartupView';

type Handler = (args: Record<string, unknown>) => unknown;

function bridge(overrides: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const handlers: Record<string, Handler> = {
    graph_list: () => [],
    pane_agent_provider: () => 'claude',
    pty_spawn: () => null,
    pty_write: () => null,
    register_pane_startup: () => null,
    workitem_opened: () => null,
    ...overrides,
  };
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw `unknown command: ${cmd}`;
    return h(args);
  }) as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  const listen = (<T,>(name: string, fn: (p: T) => void) => {
    const set = listeners.get(name) ?? new Set();
    set.add(fn as (p: unknown) => void);
    listeners.set(name, set);
    return () => set.delete(fn as (p: unknown) => void);
  }) as typeof import('../ipc').listen;
  const emit = (name: string, payload: unknown) => {
    for (const fn of [...(listeners.get(name) ?? [])]) fn(payload);
  };
  return { invoke, listen, emit, calls, called: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

const acme: Startup = { id: 'acme', name: 'Acme', emoji: '🚀', createdAt: 1, grant: { requestedPath: '/w/acme', canonicalPath: '/w/acme', grantedAt: 1 } };

function mount(b: ReturnType<typeof bridge>, extra: Partial<Parameters<typeof StartupView>[0]> = {}) {
  const status = createSessionStatusStore(memoryStore(), () => Date.now());
  const utils = render(
    <TextProvider>
      <StartupView startup={acme} invoke={b.invoke} listen={b.listen} status={status} {...extra} />
    </TextProvider>,
  );
  return { status, ...utils };
}

beforeEach(() => {
  localStorage.clear();
  resetZoneState();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('StartupView loads', () => {
  it('applies only the newest answer, reloads every 30 s and on matching work:new, and stops in mission', async () => {
    vi.useFakeTimers();
    const answers: ((v: unknown) => void)[] = [];
    const b = bridge({ graph_list: () => new Promise((r) => answers.push(r)) });
    mount(b, { ownerTools: true });
    expect(b.called('graph_list')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(120)); // first load on the map: 120 ms
    expect(b.called('graph_list')).toHaveLength(1);
    // a reload asked for while the slow first load is under way waits for it, then runs once:
    // started at once it discarded the answer under way, and a graph slower to list than the
    // events come never showed
    const fresh = [{ node_id: 'acme/c/new', startup_id: 'acme', node_type: 'change', title: 'new', created_at: new Date().toISOString() }];
    act(() => b.emit('work:new', { added: 1, scopes: [] }));
    act(() => b.emit('work:new', { added: 1, scopes: ['acme'] }));
    expect(b.called('graph_list')).toHaveLength(1);
    await act(async () => answers[0]!([{ node_id: 'acme/c/old', startup_id: 'acme', title: 'old', created_at: new Date().toISOString() }, { node_id: 'x', startup_id: 'other' }]));
    expect(screen.getByTestId('sv-readout').textContent).toBe('0 PANES · 0 WORKING · 0 NEED YOU · TODAY 1 RECORDS');
    expect(b.called('graph_list')).toHaveLength(2);
    await act(async () => answers[1]!(fresh));
    expect(screen.getByTestId('sv-readout').textContent).toBe('0 PANES · 0 WORKING · 0 NEED YOU · TODAY 1 RECORDS');

    act(() => b.emit('work:new', { added: 2, scopes: ['someone-else'] }));
    expect(b.called('graph_list')).toHaveLength(2);
    act(() => b.emit('work:new', { added: 2, scopes: ['acme'] }));
    expect(b.called('graph_list')).toHaveLength(3);
    await act(async () => answers[2]!(fresh));
    await act(() => vi.advanceTimersByTimeAsync(30000));
    expect(b.called('graph_list')).toHaveLength(4);
    await act(async () => answers[3]!(fresh));

    fireEvent.click(screen.getByRole('button', { name: 'Mission' }));
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getAllByRole('region', { name: 'Davedaz Udedizo' }).length).toBeGreaterThan(0);
    const before = b.called('graph_list').length;
    await act(() => vi.advanceTimersByTimeAsync(90000));
    act(() => b.emit('work:new', { added: 1, scopes: [] }));
    expect(b.called('graph_list')).toHaveLength(before);
    // back to the Engines view: a background load at 0 ms, and the 30 s reload again
    fireEvent.click(screen.getByRole('button', { name: 'Mission' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(b.called('graph_list')).toHaveLength(before + 1);
    for (const r of answers) r([]);
  });

  it('keeps the previous nodes on a failed load and shows the error only in the Work Console', async () => {
    let fail = false;
    const b = bridge({
      graph_list: () => {
        if (fail) throw 'graph folder unreadable';
        return [{ node_id: 'acme/work_item/1', startup_id: 'acme', node_type: 'work_item', status: 'needs_user', title: 'Approve refund', created_at: new Date().toISOString() }];
      },
    });
    mount(b, { ownerTools: true });
    await waitFor(() => expect(screen.getByTestId('sv-readout').textContent).toContain('TODAY 1 RECORDS'));
    fail = true;
    fireEvent.click(screen.getByRole('button', { name: 'Console' }));
    const panel = await screen.findByRole('region', { name: 'Work Console' }, { timeout: 3000 });
    await within(panel).findByText('Work state could not load: graph folder unreadable', {}, { timeout: 3000 });
    expect(within(panel).getAllByText('Approve refund').length).toBeGreaterThan(0);
  });
});

describe('StartupView map', () => {
  it('shows the Earn hint for "결제 붙여줘", opens Earn on Enter and dispatches the briefing with the text; unmatched text stays', async () => {
    const b = bridge();
    mount(b);
    const input = screen.getByPlaceholderText('e.g. add payments · ad copy · deploy outage …');
    fireEvent.change(input, { target: { value: 'deploy is down' } });
    expect(screen.queryByTestId('expert-hint')).toBeNull();
    fireEvent.keyDown(input, { key: 'Enter' });
    expect((input as HTMLInputElement).value).toBe('deploy is down');
    fireEvent.change(input, { target: { value: '결제 붙여줘' } });
    expect(screen.getByTestId('expert-hint').textContent).toBe('→ Expert: 💰 Earn (Enter to open)');
    fireEvent.keyDown(input, { key: 'Enter' });
    await screen.findByRole('region', { name: '💰 Earn' }, { timeout: 5000 });
    await waitFor(() => expect(b.called('pty_write').map((c) => c.args.input)).toEqual([`\x1b[200~${rolePreamble('Earn')}결제 붙여줘\x1b[201~`, '\r']), { timeout: 3000 });
    // the page's chat and the dispatch share the one Earn pane, spawned in the granted folder
    expect(b.called('pty_spawn').map((c) => c.args.cwd)).toEqual(['/w/acme']);
  });

  it('shows the needs-you strip only for blocked panes heard from, and opens the pane', async () => {
    localStorage.setItem(KEYS.pages('acme'), JSON.stringify({ pages: [{ direction: 'row', first: 'pane-a-aaaa', second: 'pane-b-bbbb' }], active: 0 }));
    const onOpenPane = vi.fn();
    const b = bridge();
    const { status } = mount(b, { onOpenPane });
    expect(screen.getByTestId('sv-readout').textContent).toBe('2 PANES · 0 WORKING · 0 NEED YOU · TODAY 0 RECORDS');
    act(() => status.applyHookRecord(JSON.stringify({ pane: 'pane-a-aaaa', event: 'Notification' })));
    act(() => status.applyHookRecord(JSON.stringify({ pane: 'pane-b-bbbb', event: 'PreToolUse', tool: 'Bash' })));
    expect(screen.getByTestId('sv-readout').textContent).toBe('2 PANES · 1 WORKING · 1 NEED YOU · TODAY 0 RECORDS');
    const strip = screen.getByRole('region', { name: 'Needs you' });
    fireEvent.click(within(strip).getByRole('button', { name: /pane aaaa/ }));
    expect(onOpenPane).toHaveBeenCalledWith('pane-a-aaaa');
  });

  it('turns a cited bracket token into a link to its timeline row; answers are text', async () => {
    const created = new Date().toISOString();
    const b = bridge({
      graph_list: () => [
        ...Array.from({ length: 70 }, (_, i) => ({ node_id: `acme/c/${i}`, startup_id: 'acme', node_type: 'change', title: `row ${i}`, created_at: created })),
        { node_id: 'acme/decision/abc123def', startup_id: 'acme', node_type: 'decision', title: 'Use Stripe', created_at: '2020-01-01T00:00:00Z' },
      ],
      memory_answer: () => ({ answer: 'We chose <b>Stripe</b> [abc123] and [nothing].', cited_node_ids: ['acme/decision/abc123def', 'acme/x/zz9988776655'], graph_pulled: ['p'] }),
    });
    mount(b, { ownerTools: true });
    fireEvent.click(screen.getByRole('button', { name: '⚙ Engines' }));
    await screen.findByText('row 0');
    const box = screen.getAllByRole('region', { name: 'Ask the company memory' })[0]!;
    fireEvent.change(within(box).getByTestId('memory-input'), { target: { value: 'what did we decide?' } });
    fireEvent.click(within(box).getByRole('button', { name: 'Ask' }));
    const link = await within(box).findByRole('link', { name: '[abc123]' });
    expect(b.called('memory_answer')[0]!.args).toEqual({ query: { text: 'what did we decide?', startup_id: 'acme', k: 6, expand: true } });
    expect(within(box).getByText('[nothing]').tagName).toBe('SPAN');
    expect(within(box).getByText(/<b>Stripe<\/b>/)).toBeTruthy();
    expect(within(box).getByRole('button', { name: 'zz998877' })).toBeTruthy(); // not loaded: the id tail
    expect(within(box).getByText('🕸 1 pulled in through graph links')).toBeTruthy();
    expect(document.querySelector('[data-node-id="acme/decision/abc123def"]')).toBeNull(); // beyond the 60 rows
    fireEvent.click(link);
    await waitFor(() => expect(document.querySelector('[data-node-id="acme/decision/abc123def"]')?.className).toBe('sv-row-hit'));
  });

  it('a memory question no agent could answer shows why in the interface language and what keyword recall finds', async () => {
    const decision = { node_id: 'acme/decision/stripe', startup_id: 'acme', node_type: 'decision', provenance: 'confirmed', title: 'Use Stripe for payments', created_at: '2026-01-02T03:04:05Z' };
    const b = bridge({
      graph_list: () => [decision],
      memory_answer: () => Promise.reject('claude -p 실패: Not logged in · Please run /login'),
      memory_semantic_search: () => [{ ...decision, evidence: { occurred_at: '2025-12-30T00:00:00Z' }, _recall: 'keyword' }],
    });
    mount(b, { ownerTools: true });
    fireEvent.click(screen.getByRole('button', { name: '⚙ Engines' }));
    await screen.findAllByText('Use Stripe for payments');
    const box = screen.getAllByRole('region', { name: 'Ask the company memory' })[0]!;
    fireEvent.change(within(box).getByTestId('memory-input'), { target: { value: 'which payments provider?' } });
    fireEvent.click(within(box).getByRole('button', { name: 'Ask' }));
    const why = await within(box).findByText(/^Claude Code is not signed in/);
    expect(why.closest('p')!.textContent).toBe(
      '⚠ Claude Code is not signed in, so it could not answer. Sign in with `claude` in a pane (type /login there), then ask again. (It said: Not logged in · Please run /login)',
    );
    expect(why.getAttribute('title')).toBe('The back end said: claude -p 실패: Not logged in · Please run /login');
    const found = await within(box).findByTestId('keyword-recall');
    expect(b.called('memory_semantic_search')[0]!.args).toEqual({ query: { text: 'which payments provider?', startup_id: 'acme', k: 10 } });
    await within(found).findByText('🔤 Found by keyword, without an agent:');
    expect(within(found).getByText('confirmed · 2025-12-30')).toBeTruthy();
    fireEvent.click(within(found).getByRole('button', { name: 'Use Stripe for payments' }));
    await waitFor(() => expect(document.querySelector('[data-node-id="acme/decision/stripe"]')?.className).toBe('sv-row-hit'));
  });

  it('hires an agent under a collision-checked key, using the name as a blank brief', async () => {
    const b = bridge();
    mount(b, { ownerTools: true });
    fireEvent.click(screen.getByRole('button', { name: '⚙ Engines' }));
    fireEvent.click(await screen.findByRole('button', { name: '➕ New agent' }));
    fireEvent.click(screen.getByRole('button', { name: 'Hire' })); // blank name: nothing
    fireEvent.change(screen.getByPlaceholderText('Agent name (e.g. SEO writer)'), { target: { value: '  SEO writer ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Hire' }));
    const stored = JSON.parse(localStorage.getItem('veskel.customAgents.acme.v1')!);
    expect(stored).toEqual([{ key: expect.stringMatching(/^agent-[0-9a-z]+-[0-9a-z]{4}$/), name: 'SEO writer', brief: 'SEO writer' }]);
    await screen.findByRole('heading', { name: '🤖 SEO writer' });
    await waitFor(() => expect(b.called('pty_write')[0]?.args.input).toMatch(/^\x1b\[200~\[Role\] You are this project's dedicated 'SEO writer' agent\./), { timeout: 3000 });
  });
});

describe('StartupView owner buttons', () => {
  it('shows billing and backup with the owner tools or the owner account, dunning rows first', async () => {
    const b = bridge({
      billing_sync: () => [
        { id: '1', customerName: 'Ok Co', product: 'Pro', statusLabel: 'Active', isDunning: false },
        { id: '2', customerEmail: 'late@x.io', product: 'Pro', statusLabel: 'Past due', card: 'visa 4242', isDunning: true },
      ],
      backup_graph_to_r2: () => {
        throw 'R2 credentials missing';
      },
      backup_missing_settings: () => [],
    });
    const { unmount } = mount(b, { ownerTools: false, ownerAccount: false });
    expect(screen.queryByRole('button', { name: /Billing/ })).toBeNull();
    expect(screen.queryByRole('button', { name: /Back up graph/ })).toBeNull();
    unmount();
    // the owner tools stand for the owner account this build cannot sign in to
    const tools = mount(b, { ownerTools: true, ownerAccount: false });
    expect(screen.getByRole('button', { name: /💳 Billing/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: /Back up graph/ })).toBeTruthy();
    tools.unmount();
    mount(b, { ownerAccount: true, ownerTools: false });
    fireEvent.click(screen.getByRole('button', { name: /💳 Billing/ }));
    const dialog = await screen.findByRole('dialog', { name: '💳 Billing status' });
    await within(dialog).findByText('💸 1 failed payments');
    const rows = within(dialog).getAllByRole('listitem').map((li) => li.textContent);
    expect(rows[0]).toContain('late@x.io');
    expect(rows[1]).toContain('Ok Co');
    fireEvent.click(within(dialog).getByTitle('Close'));
    fireEvent.click(screen.getByRole('button', { name: /💳 Billing/ }));
    expect(b.called('billing_sync')).toHaveLength(1); // rows held: no reload
    fireEvent.click(within(screen.getByRole('dialog')).getByTitle('Close'));
    fireEvent.click(screen.getByRole('button', { name: /Back up graph/ }));
    await screen.findByRole('button', { name: '⚠ R2 credentials missing' });
  });

  it('lists every setting the backup still needs until it is pressed, and reads them again after', async () => {
    let missing = ['R2_ACCESS_KEY_ID', 'R2_BUCKET'];
    let fail: string | null = 'R2_ACCESS_KEY_ID not set in ~/.secrets/api-keys.env';
    const b = bridge({
      backup_missing_settings: () => missing,
      backup_graph_to_r2: () => {
        if (fail) throw fail;
        return { ok: true, synced_to: 's3://b/veskel-graph-backup/2026-12-28/' };
      },
    });
    const { unmount } = mount(b, { ownerTools: true });
    expect((await screen.findByTestId('backup-needs')).textContent).toBe('Needs R2_ACCESS_KEY_ID, R2_BUCKET');
    fireEvent.click(screen.getByRole('button', { name: /Back up graph/ }));
    await screen.findByRole('button', { name: '⚠ R2_ACCESS_KEY_ID not set in ~/.secrets/api-keys.env' });
    // while the answer shows, the list gives way to it
    expect(screen.queryByTestId('backup-needs')).toBeNull();
    await waitFor(() => expect(b.called('backup_missing_settings')).toHaveLength(2));
    missing = [];
    fail = null;
    fireEvent.click(screen.getByRole('button', { name: /R2_ACCESS_KEY_ID/ }));
    await screen.findByRole('button', { name: '☁️ Backed up' });
    await waitFor(() => expect(b.called('backup_missing_settings')).toHaveLength(3));
    expect(screen.queryByTestId('backup-needs')).toBeNull();
    unmount();

    // in Korean the list and the back end's message both read in Korean
    localStorage.setItem('veskel.lang', 'ko');
    missing = ['R2_ENDPOINT'];
    fail = 'R2_ENDPOINT not set in ~/.secrets/api-keys.env';
    mount(b, { ownerTools: true });
    expect((await screen.findByTestId('backup-needs')).textContent).toBe('필요한 설정: R2_ENDPOINT');
    fireEvent.click(screen.getByRole('button', { name: /그래프 백업/ }));
    await screen.findByRole('button', { name: '⚠ ~/.secrets/api-keys.env에 R2_ENDPOINT 설정이 없어요' });
  });

  it('names the missing billing key in the billing list, in both languages', async () => {
    const b = bridge({
      billing_sync: () => {
        throw 'LemonSqueezy key not set — add LEMONSQUEEZY_API_KEY to ~/.secrets/api-keys.env';
      },
      backup_missing_settings: () => [],
    });
    const { unmount } = mount(b, { ownerTools: true });
    fireEvent.click(screen.getByRole('button', { name: /💳 Billing/ }));
    const dialog = await screen.findByRole('dialog', { name: '💳 Billing status' });
    await within(dialog).findByText(/add LEMONSQUEEZY_API_KEY to ~\/\.secrets\/api-keys\.env/);
    unmount();
    localStorage.setItem('veskel.lang', 'ko');
    mount(b, { ownerTools: true });
    fireEvent.click(screen.getByRole('button', { name: /💳/ }));
    const ko = await screen.findByRole('dialog', { name: '💳 결제 상태' });
    await within(ko).findByText(/LEMONSQUEEZY_API_KEY를 추가하세요/);
  });

  it('loads the weekly report once, reloads for another period and shows it as text', async () => {
    const b = bridge({ weekly_report: (a) => ({ markdown: `# 주간 업무 보고 — acme\n<script>x</script> ${String(a.sinceDays)}`, by_domain: {} }) });
    mount(b);
    fireEvent.click(screen.getByRole('button', { name: /Weekly report/ }));
    const dialog = await screen.findByRole('dialog', { name: '📋 Weekly report' });
    const pre = await within(dialog).findByText(/주간 업무 보고/);
    expect(pre.tagName).toBe('PRE');
    expect(pre.textContent).toContain('<script>x</script> 7');
    fireEvent.click(within(dialog).getByTitle('Close'));
    fireEvent.click(screen.getByRole('button', { name: /Weekly report/ }));
    expect(b.called('weekly_report')).toHaveLength(1);
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: '14 days' }));
    await within(screen.getByRole('dialog')).findByText(/ 14$/);
    expect(b.called('weekly_report').map((c) => c.args.sinceDays)).toEqual([7, 14]);
  });
});

describe('StartupView Connect openers', () => {
  const inquiry = { node_id: 'acme/gmail:me@x.io/<m1@x.io>', startup_id: 'acme', kind: 'inquiry', title: 'Refund please', body: 'From: dana@x.io', ts: '2026-01-01T00:00:00Z' };
  it.each([
    ['the header', false, /🔗 Connect/],
    ['the empty inbox', true, /^Connect mail$/],
    ['the full inbox', true, /^\+ Connect$/],
  ] as const)('%s opens the connection centre on this startup; a connection reloads the view', async (where, owner, opener) => {
    if (owner) localStorage.setItem('veskel_engine_reveal', '1');
    // The full inbox has its mail from the start; the others get it from the connection (not
    // from whichever load comes second: entering the Engines view loads too, and a mail that came
    // with it replaced the empty inbox's opener while the test was about to press it).
    let connected = false;
    const b = bridge({
      graph_list: () => (connected || where === 'the full inbox' ? [inquiry] : []),
      connections_list: () => [],
      vault_set: () => null,
      // the blank app password is one the program already has
      connector_credential: () => ({ found: true, name: 'GMAIL_APP_PASSWORD' }),
      connection_add: () => {
        connected = true;
        return null;
      },
      connector_sync: () => ({ added: 1 }),
    });
    mount(b);
    if (owner) fireEvent.click(await screen.findByRole('button', { name: '⚙ Engines' }));
    fireEvent.click(await screen.findByRole('button', { name: opener }, { timeout: 10_000 }));
    // the connection centre is a module of its own, loaded on first use (slow under load)
    const dialog = await screen.findByRole('dialog', { name: 'Connect Center' }, { timeout: 10_000 });
    expect(screen.queryByText(/not built yet/i)).toBeNull();
    fireEvent.change(within(dialog).getByPlaceholderText('you@example.com'), { target: { value: 'me@x.io' } });
    const before = b.called('graph_list').length;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Connect and import' }));
    await waitFor(() => expect(b.called('connection_add')).toHaveLength(1));
    expect(b.called('connection_add')[0]!.args).toMatchObject({ kind: 'gmail', company: 'acme' });
    await waitFor(() => expect(b.called('graph_list').length).toBeGreaterThan(before));
    if (owner) await screen.findByRole('button', { name: /Refund please/ }, { timeout: 10_000 });
  });
});

describe('QuickReplyForm', () => {
  const inquiry = { node_id: 'acme/gmail/42', title: 'Refund please', body: 'From: Kim <kim@shop.example>\n\nI want my money back.' };
  function form(overrides: Record<string, Handler> = {}) {
    const b = bridge({
      draft_reply: () => 'Sure, refunded.',
      propose_send_reply: () => ({ proposal_id: 'acme/proposal/9f', status: 'pending' }),
      approve_proposal: () => ({ executed: true, receipt_id: 'approval-1', result: {} }),
      reject_proposal: () => ({ rejected: true }),
      ...overrides,
    });
    const onClose = vi.fn();
    render(
      <TextProvider>
        <QuickReplyForm startupId="acme" inquiry={inquiry} invoke={b.invoke} onClose={onClose} />
      </TextProvider>,
    );
    const send = () => fireEvent.click(screen.getByRole('button', { name: /Send|send now/ }));
    const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
    return { b, onClose, send, field };
  }

  it('never arms with an empty body; subject edits keep it armed, body and recipient edits disarm', async () => {
    const { b, send, field } = form();
    expect(field('To').value).toBe('kim@shop.example');
    expect(field('Subject').value).toBe('Re: Refund please');
    send();
    expect(screen.getByRole('status').textContent).toBe('⚠ Check the recipient and write a reply first.');
    expect(screen.getByRole('button', { name: '📤 Send' })).toBeTruthy();
    fireEvent.change(field('Body'), { target: { value: 'Done.' } });
    send();
    expect(screen.getByRole('button', { name: '✓ kim@shop.example send now' })).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('⚠ kim@shop.example Will send to — press Send again to confirm.');
    fireEvent.change(field('Subject'), { target: { value: 'Re: your refund' } });
    expect(screen.getByRole('button', { name: '✓ kim@shop.example send now' })).toBeTruthy();
    fireEvent.change(field('Body'), { target: { value: 'Done!' } });
    expect(screen.getByRole('button', { name: '📤 Send' })).toBeTruthy();
    send();
    fireEvent.change(field('To'), { target: { value: 'other@shop.example' } });
    expect(screen.getByRole('button', { name: '📤 Send' })).toBeTruthy();
    expect(b.called('propose_send_reply')).toHaveLength(0);
  });

  it('the second press proposes and approves; an empty subject goes as "(no subject)"', async () => {
    const { b, onClose, send, field } = form();
    fireEvent.click(screen.getByRole('button', { name: '🤖 Draft' }));
    await waitFor(() => expect(field('Body').value).toBe('Sure, refunded.'));
    expect(b.called('draft_reply')[0]!.args).toEqual({ original: 'Refund please\nFrom: Kim <kim@shop.example>\n\nI want my money back.', startupId: 'acme' });
    fireEvent.change(field('Subject'), { target: { value: '  ' } });
    send();
    send();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(b.called('propose_send_reply')[0]!.args).toEqual({ startupId: 'acme', to: 'kim@shop.example', subject: '(no subject)', body: 'Sure, refunded.', inReplyTo: 'acme/gmail/42' });
    expect(b.called('approve_proposal')[0]!.args).toEqual({ startupId: 'acme', proposalId: 'acme/proposal/9f' });
    expect(b.called('reject_proposal')).toHaveLength(0);
  });

  it('a failed approval is rejected with its reason and shown; a failed proposal is only shown', async () => {
    const failing = form({
      approve_proposal: () => {
        throw 'smtp send: connection refused';
      },
    });
    fireEvent.change(failing.field('Body'), { target: { value: 'Hi' } });
    failing.send();
    failing.send();
    await screen.findByText('⚠ Send failed: smtp send: connection refused');
    expect(failing.b.called('reject_proposal')[0]!.args).toEqual({ startupId: 'acme', proposalId: 'acme/proposal/9f', reason: 'send failed: smtp send: connection refused' });
    expect(failing.onClose).not.toHaveBeenCalled();
    cleanup();

    const missing = form({ propose_send_reply: () => {
      throw 'unknown command: propose_send_reply';
    } });
    fireEvent.change(missing.field('Body'), { target: { value: 'Hi' } });
    missing.send();
    missing.send();
    await screen.findByText('⚠ Send failed: unknown command: propose_send_reply');
    expect(missing.b.called('approve_proposal')).toHaveLength(0);
    expect(missing.b.called('reject_proposal')).toHaveLength(0);
    cleanup();

    // a mail that may have gone stays for the Approvals panel to settle
    const gone = form({
      approve_proposal: () => {
        throw 'smtp send: timed out — the whole message was handed over, so it may have gone';
      },
    });
    fireEvent.change(gone.field('Body'), { target: { value: 'Hi' } });
    gone.send();
    gone.send();
    await screen.findByText(/may have gone/);
    expect(gone.b.called('reject_proposal')).toHaveLength(0);
  });
});
