import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore } from '../state/storage';
import GraphPanel from './GraphPanel';
import { startupPanes } from './orchestration';

afterEach(cleanup);
// jsdom draws nothing: the live view finds no canvas context, as on a machine without one.
HTMLCanvasElement.prototype.getContext = (() => null) as never;

const node = (id: string, over: Record<string, unknown> = {}) => ({
  schema_version: 1,
  node_id: `acme/${id}`,
  startup_id: 'acme',
  node_type: 'work_item',
  provenance: 'confirmed',
  title: id,
  created_at: '2026-06-01T10:00:00Z',
  ...over,
});
const NODES = [
  node('Fix login', { domain: 'code' }),
  node('Plan', { node_type: 'action', domain: 'code', parent_work_item_id: 'acme/Fix login', created_at: '2026-06-02T10:00:00Z' }),
  node('Churn note', { node_type: 'learning', domain: 'sales', provenance: 'inferred', created_at: '2026-06-03T10:00:00Z', body: 'see src/churn.ts:7' }),
  node('Other startup', { startup_id: 'beta', node_id: 'beta/x' }),
];
const EDGES = [{ schema_version: 1, edge_id: 'e1', startup_id: 'acme', from: 'acme/Plan', to: 'acme/Fix login', kind: 'created_from', provenance: 'confirmed' }];

function harness() {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === 'graph_list') return NODES;
    if (cmd === 'graph_edges') return EDGES;
    // the back end's ranking: the learning before the work item, whatever their times
    if (cmd === 'graph_query') return [NODES[2], NODES[0]];
    throw new Error(`unexpected ${cmd}`);
  }) as never;
  const listen = (() => () => {}) as never;
  return { calls, invoke, listen };
}

const open = (h: ReturnType<typeof harness>, opened: [string, number | null][] = []) =>
  render(
    <TextProvider>
      <GraphPanel
        startups={[
          { id: 'acme', emoji: '🚀', name: 'Acme' } as never,
          { id: 'beta', emoji: '🐝', name: 'Beta' } as never,
        ]}
        scope="acme"
        invoke={h.invoke}
        listen={h.listen}
        onOpenCode={(p, l) => opened.push([p, l])}
      />
    </TextProvider>,
  );

const titles = () => screen.getAllByTestId('graph-list-row').map((r) => within(r).getAllByRole('cell')[0]!.textContent);

describe('the graph panel', () => {
  it('lists the scope newest first, filters it, and searches through graph_query keeping its order', async () => {
    const h = harness();
    open(h);
    fireEvent.click(screen.getByRole('tab', { name: '📋 Node list' }));
    await screen.findByTestId('graph-list', {}, { timeout: 5000 });
    expect(titles()).toEqual(['Churn note', 'Plan', 'Fix login']);
    fireEvent.change(screen.getByLabelText('Provenance'), { target: { value: 'inferred' } });
    expect(titles()).toEqual(['Churn note']);
    fireEvent.change(screen.getByLabelText('Provenance'), { target: { value: '' } });
    fireEvent.change(screen.getByLabelText('Sort'), { target: { value: 'oldest' } });
    expect(titles()).toEqual(['Fix login', 'Plan', 'Churn note']);

    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'churn login' } });
    fireEvent.submit(screen.getByRole('searchbox').closest('form')!);
    await screen.findByRole('option', { name: 'best match' });
    expect(titles()).toEqual(['Churn note', 'Fix login']);
    expect(h.calls.find(([c]) => c === 'graph_query')![1]).toEqual({ startupId: 'acme', nodeTypes: [], text: 'churn login', limit: 2000 });
    // a type filter narrows the search in the back end too
    fireEvent.change(screen.getByLabelText('Type'), { target: { value: 'learning' } });
    expect(h.calls.filter(([c]) => c === 'graph_query').at(-1)![1]).toMatchObject({ nodeTypes: ['learning'] });
  });

  it('opens a node with its work item, edges and source location', async () => {
    const h = harness();
    const opened: [string, number | null][] = [];
    open(h, opened);
    fireEvent.click(screen.getByRole('tab', { name: '📋 Node list' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Plan' }, { timeout: 5000 }));
    const detail = screen.getByTestId('graph-detail');
    expect(within(detail).getByRole('heading', { level: 3 }).textContent).toBe('Plan');
    expect(within(detail).getByText('created_from →')).toBeTruthy();
    fireEvent.click(within(detail).getByRole('button', { name: /Work item: Fix login/ }));
    expect(within(screen.getByTestId('graph-detail')).getByRole('heading', { level: 3 }).textContent).toBe('Fix login');

    fireEvent.click(screen.getByRole('button', { name: 'Churn note' }));
    fireEvent.click(within(screen.getByTestId('graph-detail')).getByRole('button', { name: '📄 src/churn.ts:7' }));
    expect(opened).toEqual([['src/churn.ts', 7]]);
  });

  it('counts records per day in the activity tab', async () => {
    const h = harness();
    open(h);
    fireEvent.click(screen.getByRole('tab', { name: '📅 Activity' }));
    const days = await screen.findAllByTestId('activity-day', {}, { timeout: 5000 });
    expect(days.map((d) => d.querySelector('.graph-day-date')!.textContent)).toEqual(['2026-06-03', '2026-06-02', '2026-06-01']);
    fireEvent.change(screen.getByLabelText('Domain'), { target: { value: 'code' } });
    expect(screen.getAllByTestId('activity-day')).toHaveLength(2);
  });
});

describe('the orchestration panes', () => {
  it('takes every leaf of every page once, in page order', () => {
    const s = memoryStore({
      'veskel.pages.acme.v1': JSON.stringify({
        pages: [{ direction: 'row', first: 'p1', second: { direction: 'column', first: 'p2', second: 'p1' } }, 'p3', null],
        active: 0,
      }),
    });
    expect(startupPanes('acme', s)).toEqual([
      { paneId: 'p1', page: 0 },
      { paneId: 'p2', page: 0 },
      { paneId: 'p3', page: 1 },
    ]);
    expect(startupPanes('nobody', s)).toEqual([]);
  });
});
