import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { rolePreamble, playbookFor } from '../areas/essentials';
import { keyLabel, translate } from '../shortcuts/keys';
import { decide, type KeyState } from '../shortcuts/mainHandler';
import { CommandK, type CommandKProps } from './CommandK';
import { PENDING_WRITE_MS, PendingDispatch, planDispatch } from './dispatch';
import { rankPalette, type PaletteItem } from './rank';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const ALPHA = { id: 's-alpha', name: 'Alpha', emoji: '🅰' };
const BETA = { id: 's-beta', name: 'Beta', emoji: '🅱' };

const brief = (items: PaletteItem[]) =>
  items.map((i) => {
    if (i.kind === 'playbook') return `playbook:${i.itemId}@${i.startupId}=${i.score}`;
    if (i.kind === 'raw') return `raw:${i.text}@${i.startupId}=${i.score}`;
    if (i.kind === 'startup') return `startup:${i.startupId}=${i.score}`;
    if (i.kind === 'nav') return `nav:${i.target}=${i.score}`;
    return `factory=${i.score}`;
  });

describe('palette ranking', () => {
  it.each([
    ['a named startup and a keyword', 'beta stripe', [ALPHA, BETA], 's-alpha', ['playbook:earn-payment@s-beta=50', 'startup:s-beta=40', 'raw:beta stripe@s-beta=1']],
    ['home', 'home', [ALPHA, BETA], 's-alpha', ['nav:home=100', 'raw:home@s-alpha=1']],
    ['blanks', '   \t ', [ALPHA, BETA], 's-alpha', []],
    ['no startups: only views and the factory', 'terminal', [], null, ['nav:work=100']],
    ['no startups, a factory word', 'refund screen', [], null, ['factory=95']],
    ['the exact name scores 90, and the first startup stands in for an unknown active id', 'ALPHA', [ALPHA, BETA], 'gone', ['startup:s-alpha=90', 'raw:ALPHA@s-alpha=1']],
    ['white space is folded; Korean keywords score per hit', '  결제   스트라이프 ', [ALPHA], 's-alpha', ['playbook:earn-payment@s-alpha=60', 'raw:결제   스트라이프@s-alpha=1']],
  ])('%s', (_name, text, startups, active, expected) => {
    expect(brief(rankPalette(text, startups, active))).toEqual(expected);
  });

  it('keeps the first six, equal scores in insertion order', () => {
    // og, meta, launch, backup, env, privacy: six playbooks at 30 each, then the raw item
    const items = rankPalette('og meta launch backup env privacy tagline', [ALPHA], 's-alpha');
    expect(items).toHaveLength(6);
    expect(items.map((i) => (i.kind === 'playbook' ? i.itemId : i.kind))).toEqual(['reach-domain', 'reach-announce', 'run-backup', 'guard-terms', 'guard-secrets', 'steer-identity']);
  });
});

describe('palette dispatch', () => {
  const view = { activeStartupId: 's-alpha', pagePanes: ['p1', 'p2'], focusedPane: 'p2' };
  it.each([
    ['an area zone goes to its agent', view, 's-alpha', 'run', { kind: 'zone', startupId: 's-alpha', zone: 'run', text: 'x' }],
    ['main types into the focused pane', view, 's-alpha', 'main', { kind: 'pane', paneId: 'p2', text: 'x' }],
    ['a focus off the page falls back to the first pane', { ...view, focusedPane: 'elsewhere' }, 's-alpha', 'main', { kind: 'pane', paneId: 'p1', text: 'x' }],
    ['a page without panes does nothing', { ...view, pagePanes: [] }, 's-alpha', 'main', { kind: 'none' }],
    ['another startup waits for its page', view, 's-beta', 'main', { kind: 'pending', startupId: 's-beta', text: 'x' }],
  ])('%s', (_name, v, sid, zone, plan) => {
    expect(planDispatch(v, sid, 'x', zone)).toEqual(plan);
  });

  it('writes 700 ms after the awaited page loads, and a second page change cancels it', () => {
    vi.useFakeTimers();
    const writes: string[] = [];
    const pd = new PendingDispatch((id, text) => writes.push(`${id}:${text}`));
    pd.set('s-beta', 'hello');
    // a page of another startup neither writes nor consumes the dispatch
    expect(pd.pageChanged('s-alpha', ['a1'])).toBeNull();
    expect(pd.waiting).toBe(true);
    expect(pd.pageChanged('s-beta', ['b1', 'b2'])).toBe('b1');
    vi.advanceTimersByTime(PENDING_WRITE_MS - 1);
    expect(writes).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(writes).toEqual(['b1:hello']);

    pd.set('s-beta', 'again');
    expect(pd.pageChanged('s-beta', ['b1'])).toBe('b1');
    vi.advanceTimersByTime(500);
    expect(pd.pageChanged('s-beta', ['b3'])).toBeNull();
    vi.advanceTimersByTime(5_000);
    expect(writes).toEqual(['b1:hello']);
    expect(pd.waiting).toBe(false);
  });
});

describe('palette keys', () => {
  const st: KeyState = {
    codeDrawerOpen: false,
    fromCodeDrawer: false,
    fromPalette: true,
    activeStartupId: 's1',
    startupIds: ['s1'],
    storedStartupIds: ['s1'],
    focusedPane: 'p1',
    panes: ['p1'],
    pageCount: 1,
    activePage: 0,
    summaryShown: false,
    logShown: false,
    engineShown: false,
  };
  const p = (key: string, mods: Partial<{ meta: boolean; ctrl: boolean; shift: boolean; alt: boolean }>) => ({ key, meta: false, ctrl: false, shift: false, alt: false, ...mods });

  it('the window handler leaves presses from the palette alone, except its toggle', () => {
    expect(decide(p('k', { meta: true }), st)).toEqual({ outcome: 'consume', action: { type: 'toggle', overlay: 'palette' } });
    for (const key of ['b', 't', '1', 'Enter', 'w']) expect(decide(p(key, { meta: true }), st).outcome).toBe('ignore');
    expect(decide(p('k', { ctrl: true }), st).outcome).toBe('ignore');
  });

  it('the ⌘↵ label and the chord agree outside Mac mode', () => {
    expect(keyLabel({ key: 'Enter' }, false)).toBe('Ctrl+Shift+Enter');
    expect(translate(p('Enter', { ctrl: true, shift: true }), false)).toEqual(p('Enter', { meta: true }));
  });
});

function renderPalette(over: Partial<CommandKProps> = {}, answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    return a ? a(args) : null;
  }) as unknown as CommandKProps['invoke'];
  const props: CommandKProps = {
    open: true,
    startups: [ALPHA, BETA],
    activeStartupId: 's-alpha',
    onClose: vi.fn(),
    onNav: vi.fn(),
    onOpenFactory: vi.fn(),
    onOpenStartup: vi.fn(),
    onDispatch: vi.fn(),
    invoke,
    ...over,
  };
  render(<CommandK {...props} />);
  const field = screen.getByRole('textbox');
  return { props, calls, field };
}

describe('CommandK', () => {
  it('hands a playbook to its area with the role preamble, and raw text unchanged to the main pane', () => {
    const { props, field } = renderPalette();
    fireEvent.change(field, { target: { value: 'beta stripe' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(props.onClose).toHaveBeenCalled();
    expect(props.onDispatch).toHaveBeenCalledWith('s-beta', rolePreamble('Earn') + playbookFor('earn-payment')!.agentPrompt, 'earn');

    cleanup();
    const second = renderPalette();
    fireEvent.change(second.field, { target: { value: '  fix the login bug  ' } });
    fireEvent.keyDown(second.field, { key: 'ArrowDown' });
    fireEvent.keyDown(second.field, { key: 'ArrowDown' });
    fireEvent.keyDown(second.field, { key: 'Enter' });
    expect(second.props.onDispatch).toHaveBeenCalledWith('s-alpha', 'fix the login bug', 'main');
  });

  it('a keyword-recall answer is marked as such, with the back end\'s notice', async () => {
    const { field } = renderPalette(
      {},
      { connections_list: () => [], memory_answer: () => ({ answer: 'Stripe.', cited_node_ids: [], recall: 'keyword', notice: 'Semantic recall needs the model.' }) },
    );
    fireEvent.change(field, { target: { value: 'payments' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter', ctrlKey: true, shiftKey: true });
    });
    expect(screen.getByTestId('recall-keyword').textContent).toMatch(/^🔤 Keyword results.*Semantic recall needs the model\.$/);
  });

  it('⌘↵ asks the company memory even with an item selected; failures and the inbox without mail answer in the box', async () => {
    const { field, calls } = renderPalette(
      {},
      {
        connections_list: () => [],
        memory_answer: () => ({ answer: 'We chose Stripe.', cited_node_ids: ['s-alpha/decision/stripe-choice', 's-alpha/issue/x'] }),
      },
    );
    fireEvent.change(field, { target: { value: 'what about payments' } });
    fireEvent.keyDown(field, { key: 'ArrowDown' });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter', ctrlKey: true, shiftKey: true });
    });
    expect(calls.filter((c) => c.cmd === 'memory_answer').map((c) => c.args)).toEqual([{ query: { text: 'what about payments', startup_id: 's-alpha', k: 6, expand: true } }]);
    expect(screen.getByRole('status').textContent).toBe('We chose Stripe.Sources 2: stripe-choice, x');
    expect(screen.queryByTestId('recall-keyword')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: /📧 Ask the inbox/ }));
    expect(screen.getByRole('status').textContent).toMatch(/^📭 No mail connected/);
    expect(calls.filter((c) => c.cmd === 'memory_answer')).toHaveLength(1);
  });

  it('asks the inbox of the connected company, and shows a failure with its error in the interface language, then what the memory holds', async () => {
    const { field, calls } = renderPalette(
      { activeStartupId: 's-beta' },
      {
        connections_list: () => [{ company: 's-alpha' }],
        memory_answer: () => Promise.reject('claude 오류: busy'),
        memory_semantic_search: () => [
          { node_id: 's-alpha/decision/refunds', title: 'Refunds within 14 days', provenance: 'confirmed', created_at: '2026-02-01T09:00:00Z', _recall: 'keyword' },
        ],
      },
    );
    await act(async () => {});
    fireEvent.change(field, { target: { value: 'refund mails?' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: /📧 Ask the inbox/ }));
    });
    expect(calls.find((c) => c.cmd === 'memory_answer')!.args).toEqual({ query: { text: 'refund mails?', startup_id: 's-alpha', k: 6, expand: true } });
    const box = screen.getByRole('status');
    expect(box.querySelector('p')!.textContent).toBe('❌ Memory search failed — please try again in a moment.\n(Claude Code reported an error: busy)');
    // the same question, in the same company's memory, without an agent
    expect(calls.filter((c) => c.cmd === 'memory_semantic_search').map((c) => c.args)).toEqual([{ query: { text: 'refund mails?', startup_id: 's-alpha', k: 10 } }]);
    const found = await screen.findByRole('region', { name: 'Found in company memory without an agent' });
    expect(found.textContent).toBe('🔤 Found by keyword, without an agent:Refunds within 14 daysconfirmed · 2026-02-01');
  });

  it('a blank text shows no memory buttons and no items; Escape closes', () => {
    const { field, props } = renderPalette();
    fireEvent.change(field, { target: { value: '   ' } });
    expect(screen.queryByRole('button', { name: /Ask/ })).toBeNull();
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(props.onClose).toHaveBeenCalled();
  });
});
