import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ArchPanel } from './ArchPanel';
import type { ArchModel } from './model';
import { rgb } from '../testing/cssColour';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const MODEL: ArchModel = {
  root: 'shop',
  files: [
    { id: 'a', label: 'server.ts', comp: 'api', churn: 10, nsym: 4, doc: 'HTTP entry', dsrc: 'doc', cursor: 'cursor://file//p/shop/server.ts:42', changed: true },
    { id: 'b', label: 'db.ts', comp: 'api', churn: 0, nsym: 2, cursor: 'cursor://file//p/shop/db.ts:nope', stale: true },
    { id: 'c', label: 'App.tsx', comp: 'ui', churn: 5, doc: 'The app shell', dsrc: 'agent' },
  ],
  symbols: [1, 2, 3],
  containers: [1],
  components: [{ id: 'api', container: 'Server' }],
};

type Reply = unknown | Error | Promise<unknown>;
function fake(reply: (cmd: string, args: Record<string, unknown>) => Reply) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    const r = await reply(cmd, args);
    if (r instanceof Error) throw r.message;
    return r;
  }) as never;
  return { invoke, calls };
}

const flush = () => act(async () => {});

describe('ArchPanel', () => {
  it('loads with the documented arguments, shows containers by churn, opens an area and dispatches file links', async () => {
    const { invoke, calls } = fake(() => JSON.stringify(MODEL));
    const opened: unknown[] = [];
    const onOpen = (e: Event) => opened.push((e as CustomEvent).detail);
    window.addEventListener('veskel:open-code-at', onOpen);
    try {
      render(<ArchPanel projectPath="/p/shop" label="Shop" startupId="s1" onClose={() => {}} invoke={invoke} />);
      expect(screen.getByText('Analysis engine running… (first run takes a few seconds)')).toBeTruthy();
      await screen.findByTestId('arch-counts');
      expect(calls[0]).toEqual(['arch_model', { path: '/p/shop', label: 'Shop', scope: '.', meta: '' }]);
      expect(screen.getByTestId('arch-counts').textContent).toBe('3 files · 3 symbols · 1 containers · 2 areas · declared ?%');
      expect(screen.getByRole('region', { name: "This project isn't set up yet" })).toBeTruthy();
      const cards = screen.getAllByTestId('arch-area');
      expect(cards.map((c) => [c.dataset.area, c.classList.contains('hot')])).toEqual([
        ['api', true],
        ['ui', false],
      ]);
      expect(screen.getAllByRole('region').map((r) => r.getAttribute('aria-label'))).toContain('Other');
      // on the Hotspots tab 5 of 10 is hot (0.45), on Structure it is not (0.55)
      fireEvent.click(screen.getByRole('tab', { name: '🔥 Hotspots' }));
      expect(screen.getAllByTestId('arch-area').filter((c) => c.classList.contains('hot'))).toHaveLength(2);

      fireEvent.click(cards[0]!);
      expect(screen.getAllByTestId('arch-file').map((f) => f.querySelector('.arch-file-name')!.textContent)).toEqual([
        'server.ts📄 Fact',
        'db.ts',
      ]);
      expect(screen.queryByRole('region', { name: "This project isn't set up yet" })).toBeNull();
      fireEvent.click(screen.getByRole('link', { name: 'server.ts' }));
      fireEvent.click(screen.getByRole('link', { name: 'db.ts' }));
      expect(opened).toEqual([{ path: '/p/shop/server.ts', line: 42 }]);
      fireEvent.click(screen.getByRole('button', { name: 'shop' }));
      expect(screen.getAllByTestId('arch-area')).toHaveLength(2);

      fireEvent.click(screen.getByRole('tab', { name: '📰 Feed' }));
      expect(screen.getByText('🔧 Changed 1')).toBeTruthy();
      expect(screen.getByText('⚠ Summary stale 1')).toBeTruthy();
      fireEvent.click(screen.getByRole('tab', { name: '🔀 Flow' }));
      expect(screen.getByText('.veskel/flow.json')).toBeTruthy();
    } finally {
      window.removeEventListener('veskel:open-code-at', onOpen);
    }
  });

  it('drops the answer of a load for earlier inputs', async () => {
    let release: (v: string) => void = () => {};
    const { invoke } = fake((_, args) =>
      args.path === '/old' ? new Promise<string>((r) => (release = r)) : JSON.stringify({ ...MODEL, root: 'new-root' }),
    );
    const { rerender } = render(<ArchPanel projectPath="/old" startupId="s" onClose={() => {}} invoke={invoke} />);
    rerender(<ArchPanel projectPath="/new" startupId="s" onClose={() => {}} invoke={invoke} />);
    await screen.findByText('new-root');
    await act(async () => release(JSON.stringify({ ...MODEL, root: 'old-root' })));
    expect(screen.queryByText('old-root')).toBeNull();
    expect(screen.getByText('new-root')).toBeTruthy();
  });

  it('without a project path, or with a result that is not JSON, shows the error state', async () => {
    const { invoke, calls } = fake(() => 'not json');
    const { rerender } = render(<ArchPanel startupId="s" label="Shop" onClose={() => {}} invoke={invoke} />);
    expect(screen.getByRole('alert').textContent).toBe('⚠ No project path is bound to this view (open a project first).');
    expect(calls).toEqual([]);
    rerender(<ArchPanel projectPath="/p" startupId="s" label="Shop" onClose={() => {}} invoke={invoke} />);
    expect((await screen.findByRole('alert')).textContent).toMatch(/^⚠ /);
    expect(screen.getByRole('heading').textContent).toBe('🧭 Shop');
  });

  it.each([
    ['a clipboard that takes it', true, '✓ Copied to clipboard — paste it into your agent to run.'],
    ['a refusing clipboard', false, 'Prompt generated: .veskel/_setup.md'],
  ])('setup without an agent hook copies the prompt: %s', async (_, accepts, message) => {
    const { invoke, calls } = fake((cmd) => (cmd === 'arch_setup_prompt' ? '# set up' : JSON.stringify({ ...MODEL, coverage: 0 })));
    const written: string[] = [];
    const clipboard = () => ({
      writeText: async (t: string) => {
        if (!accepts) throw new Error('denied');
        written.push(t);
      },
    });
    render(<ArchPanel projectPath="/p" startupId="s" onClose={() => {}} invoke={invoke} clipboard={clipboard} />);
    await screen.findByTestId('arch-counts');
    expect(screen.getByTestId('arch-counts').textContent).toContain('declared 0%');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '🤖 Set up via agent' })));
    expect(calls.find(([c]) => c === 'arch_setup_prompt')![1]).toEqual({ path: '/p', label: 'Project', scope: '.' });
    expect(screen.getByTestId('arch-message').textContent).toBe(` · ${message}`);
    expect(written).toEqual(accepts ? ['# set up'] : []);
    expect(screen.getByRole('button', { name: '🤖 Set up via agent' }).hasAttribute('disabled')).toBe(false);
  });

  it('a delivered setup polls every 4 s and gives up after the 151st poll; a later coverage ends it early', async () => {
    vi.useFakeTimers();
    let coverage = 0;
    const { invoke, calls } = fake((cmd) => (cmd === 'arch_setup_prompt' ? 'prompt' : JSON.stringify({ ...MODEL, coverage })));
    const agent = vi.fn(async () => ({ delivered: true }));
    render(<ArchPanel projectPath="/p" startupId="s" onClose={() => {}} invoke={invoke} onSetupViaAgent={agent} />);
    await flush();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '🤖 Set up via agent' })));
    expect(agent).toHaveBeenCalledWith('prompt');
    expect(screen.getByTestId('arch-message').textContent).toContain('Agent is reading the code');
    const polls = () => calls.filter(([c]) => c === 'arch_model').length - 1;
    for (let i = 0; i < 151; i++) await act(async () => void vi.advanceTimersByTime(4000));
    expect(polls()).toBe(151);
    expect(screen.getByTestId('arch-message').textContent).toBe(' · This is taking a while — check the agent, then [🔄 Re-analyze]');
    await act(async () => void vi.advanceTimersByTime(40_000));
    expect(polls()).toBe(151);
    expect(screen.getByRole('button', { name: '🤖 Set up via agent' }).hasAttribute('disabled')).toBe(false);

    await act(async () => fireEvent.click(screen.getByRole('button', { name: '🤖 Set up via agent' })));
    coverage = 40;
    await act(async () => void vi.advanceTimersByTime(4000));
    expect(screen.getByTestId('arch-message').textContent).toBe(' · ✓ Setup complete — names, summaries, and flows are filled in');
    expect(screen.getByTestId('arch-counts').textContent).toContain('declared 40%');
    expect(screen.queryByRole('region', { name: "This project isn't set up yet" })).toBeNull();
  });

  it.each([
    ['a clipboard that takes it', true, { delivered: false }, '⚠ Auto-delivery failed (?) — copied to clipboard, paste it into your agent.'],
    ['a refusing clipboard', false, { delivered: false, reason: 'agent_not_ready' }, '⚠ Delivery failed: agent_not_ready'],
  ])('an undelivered setup copies the prompt and names the reason: %s', async (_, accepts, answer, message) => {
    const { invoke } = fake((cmd) => (cmd === 'arch_setup_prompt' ? 'prompt' : JSON.stringify(MODEL)));
    const written: string[] = [];
    const clipboard = () => ({
      writeText: async (t: string) => {
        if (!accepts) throw new Error('denied');
        written.push(t);
      },
    });
    render(<ArchPanel projectPath="/p" startupId="s" onClose={() => {}} invoke={invoke} clipboard={clipboard} onSetupViaAgent={async () => answer} />);
    await screen.findByTestId('arch-counts');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Set up via agent (synthesize names, summaries, flows)' })));
    expect(screen.getByTestId('arch-message').textContent).toBe(` · ${message}`);
    expect(written).toEqual(accepts ? ['prompt'] : []);
    expect(screen.getByRole('button', { name: 'Set up via agent (synthesize names, summaries, flows)' }).hasAttribute('disabled')).toBe(false);
  });

  it('draws the flow: layers with their nodes, "↓" between, flows in turn colours and step actors', async () => {
    const flow = {
      layers: ['Client', 'Empty', 'Server'],
      nodes: [
        { id: 'u', label: 'User', layer: 'Client', kind: 'actor', note: 'a person' },
        { id: 'd', label: 'Postgres', layer: 'Server', kind: 'datastore', note: '' },
      ],
      flows: [{ name: 'Checkout', steps: ['User: clicks pay', 'The payment worker in the queue: charges the card'] }],
    };
    const { invoke } = fake(() => JSON.stringify({ ...MODEL, coverage: 50, flow }));
    render(<ArchPanel projectPath="/p" startupId="s" onClose={() => {}} invoke={invoke} />);
    await screen.findByTestId('arch-counts');
    fireEvent.click(screen.getByRole('tab', { name: '🔀 Flow' }));
    const layers = screen.getAllByTestId('arch-layer');
    expect(layers.map((l) => l.textContent)).toEqual(['ClientUser↓', 'ServerPostgres']);
    expect(layers[0]!.querySelector('.arch-chip')!.className).toContain('kind-actor');
    const f = screen.getByTestId('arch-flow');
    expect(rgb(f.style.borderLeftColor)).toBe('rgb(56, 189, 248)');
    expect(within(f).getByText('2 steps')).toBeTruthy();
    expect(within(f).getAllByTestId('arch-step').map((s) => s.querySelector('.arch-actor')?.textContent ?? null)).toEqual(['User', null]);
  });
});
