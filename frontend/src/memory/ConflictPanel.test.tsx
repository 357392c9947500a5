import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { memoryStore, type KeyValueStore } from '../state/storage';
import { ConflictPanel } from './ConflictPanel';
import { bridge, type Handler } from '../testing/mockBridge';

// A status line whose text runs across elements (a back-end message inside a dictionary text).
const wholeLine = (text: string) => (_: string, el: Element | null) => el?.tagName === 'P' && el.textContent === text;

afterEach(cleanup);

const node = (slug: string, day: number, title: string) => ({
  node_id: `s/decision/${slug}`,
  startup_id: 's',
  node_type: 'decision',
  provenance: 'inferred',
  created_at: `2026-03-0${day}T10:00:00Z`,
  title,
  body: `${title}.`,
});
// the scan lists the newest first: the screen must not take list order for age
const NODES = [node('c', 3, 'Price is 69'), node('a', 1, 'Price is 49'), node('b', 2, 'Price is 59')];
const CLUSTER = { node_ids: ['s/decision/c', 's/decision/a', 's/decision/b'], titles: ['Price is 69', 'Price is 49', 'Price is 59'], domain: 'product', max_similarity: 0.97, note: '3개' };

function world(extra: Record<string, Handler> = {}) {
  let superseded = new Set<string>();
  return bridge({
    memory_conflicts: () => (superseded.size > 0 ? [] : [CLUSTER]),
    memory_query: () => NODES,
    graph_edges: () => [],
    memory_supersede: (a) => {
      superseded = new Set([...superseded, String(a.oldNodeId)]);
      return null;
    },
    ...extra,
  });
}

const mount = (b: ReturnType<typeof bridge>, store: KeyValueStore = memoryStore(), lang = 'en') =>
  render(
    <TextProvider store={memoryStore({ 'veskel.lang': lang })}>
      <ConflictPanel open startupId="s" onClose={() => {}} invoke={b.invoke} store={store} />
    </TextProvider>,
  );

const region = () => screen.findByRole('region', { name: 'Conflict of 3 memories' });

describe('ConflictPanel', () => {
  it('shows the members oldest first and supersedes every older one by the newest', async () => {
    const b = world();
    mount(b);
    const r = await region();
    expect(within(r).getAllByRole('article').map((a) => a.getAttribute('data-node-id'))).toEqual(['s/decision/a', 's/decision/b', 's/decision/c']);
    expect(within(r).getByText('Similarity 0.970')).toBeTruthy();
    fireEvent.click(within(r).getByRole('button', { name: 'Supersede the older by the newer' }));
    await screen.findByText('Superseded 2 older memories by “Price is 69”.');
    expect(b.called('memory_supersede').map((c) => [c.args.oldNodeId, c.args.newNodeId, c.args.startupId])).toEqual([
      ['s/decision/a', 's/decision/c', 's'],
      ['s/decision/b', 's/decision/c', 's'],
    ]);
    await screen.findByText('No near-duplicate memories. Nothing to review.');
  });

  it('shows the verdict without changing anything, then supersedes by the judged current member', async () => {
    const b = world({
      memory_judge_cluster: () => ({ verdict: 'real_conflict', kind: 'reversal', current_id: 'b', reason: 'The middle one is right.' }),
    });
    mount(b);
    const r = await region();
    fireEvent.click(within(r).getByRole('button', { name: '⚖️ Judge' }));
    const verdict = await within(r).findByRole('status');
    expect(verdict.textContent).toContain('⚠️ A real conflict');
    expect(verdict.textContent).toContain('Judged current: Price is 59');
    expect(b.called('memory_judge_cluster')[0]!.args).toEqual({ startupId: 's', nodeIds: ['s/decision/a', 's/decision/b', 's/decision/c'] });
    expect(b.called('memory_supersede')).toHaveLength(0);
    fireEvent.click(within(verdict).getByRole('button', { name: 'Supersede the others by the judged current one' }));
    await waitFor(() => expect(b.called('memory_supersede')).toHaveLength(2));
    expect(b.called('memory_supersede').map((c) => [c.args.oldNodeId, c.args.newNodeId])).toEqual([
      ['s/decision/a', 's/decision/b'],
      ['s/decision/c', 's/decision/b'],
    ]);
  });

  it('keeps a pair out of sight across openings, in this startup only', async () => {
    const store = memoryStore();
    const b = world();
    const first = mount(b, store);
    fireEvent.click(within(await region()).getByRole('button', { name: 'Keep both' }));
    await screen.findByText('Kept both — this pair will not be shown again.');
    expect(screen.queryByRole('region')).toBeNull();
    first.unmount();
    mount(world(), store);
    await screen.findByText('No near-duplicate memories. Nothing to review.');
    expect(b.called('memory_supersede')).toHaveLength(0);
  });

  it('marks a scan that compared words, and only that one', async () => {
    mount(bridge({ memory_conflicts: () => [{ ...CLUSTER, recall: 'keyword' }], memory_query: () => [], graph_edges: () => [] }));
    await screen.findByTestId('recall-keyword');
    cleanup();
    mount(bridge({ memory_conflicts: () => [CLUSTER], memory_query: () => [], graph_edges: () => [] }));
    await region();
    expect(screen.queryByTestId('recall-keyword')).toBeNull();
  });

  it.each([
    ['a keyword scan with no pair', { clusters: [], mode: 'keyword' }, 'en', true, false],
    ['a keyword scan with a pair', { clusters: [CLUSTER], mode: 'keyword' }, 'en', true, true],
    ['a semantic scan', { clusters: [CLUSTER], mode: 'semantic' }, 'en', false, true],
    ['a keyword scan in Korean', { clusters: [], mode: 'keyword' }, 'ko', true, false],
  ])('says when the scan ran without the embedding model: %s', async (_, answer, lang, byWords, pair) => {
    const b = bridge({ memory_conflicts: () => answer, memory_query: () => NODES, graph_edges: () => [] });
    mount(b, memoryStore(), lang);
    if (pair) await region();
    else await screen.findByText(lang === 'ko' ? '거의 같은 기억이 없어요. 검토할 것이 없어요.' : 'No near-duplicate memories. Nothing to review.');
    const mark = screen.queryByTestId('recall-keyword');
    if (byWords) expect(mark?.textContent).toMatch(lang === 'ko' ? /^🔤 임베딩 모델 없이 확인했어요/ : /^🔤 Checked without the embedding model/);
    else expect(mark).toBeNull();
    expect(b.called('memory_conflicts')[0]!.args).toEqual({ startupId: 's', withMode: true });
  });

  it('reports a failed scan as a failure, never as "nothing to review"', async () => {
    mount(bridge({ memory_conflicts: () => { throw 'embedding model load failed: cannot download'; }, memory_query: () => [], graph_edges: () => [] }));
    await screen.findByText(wholeLine("Couldn't scan memory: embedding model load failed: cannot download"));
    expect(screen.queryByText(/Nothing to review/)).toBeNull();
  });

  it('says why the judge could not answer, in the interface language, with what to do', async () => {
    mount(world({ memory_judge_cluster: () => { throw 'claude -p 실패: Not logged in · Please run /login'; } }));
    const r = await region();
    fireEvent.click(within(r).getByRole('button', { name: '⚖️ Judge' }));
    const line = await screen.findByText((_, el) => el?.tagName === 'P' && (el.textContent ?? '').startsWith("The judge couldn't decide: "));
    expect(line.textContent).toContain('Sign in with `claude` in a pane');
    expect(line.textContent).toContain('Not logged in · Please run /login');
    expect(line.textContent).not.toMatch(/[\uac00-\ud7a3]/);
  });

  it('leaves the cluster in place when a supersede fails', async () => {
    mount(world({ memory_supersede: () => { throw 'graph edges locked'; } }));
    const r = await region();
    fireEvent.click(within(r).getByRole('button', { name: 'Supersede the older by the newer' }));
    await screen.findByText(wholeLine("Couldn't supersede: graph edges locked"));
    expect(screen.getByRole('region', { name: 'Conflict of 3 memories' })).toBeTruthy();
  });

  it('adds a memory by hand and shows the write-time notice', async () => {
    const b = world({ memory_add_node: () => 's/manual/17  ·  ⚠️ write-time conflict: similarity 0.95 vs existing [s/decision/c] → superseded' });
    mount(b);
    const form = await screen.findByRole('form', { name: '✍️ Add a memory by hand' });
    const submit = within(form).getByRole('button', { name: 'Add memory' }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.change(within(form).getByLabelText('Title'), { target: { value: 'Price is 79' } });
    fireEvent.change(within(form).getByLabelText('Type'), { target: { value: 'metric' } });
    fireEvent.change(within(form).getByLabelText('Domain'), { target: { value: 'pricing' } });
    fireEvent.click(submit);
    await screen.findByText('Added s/manual/17 — ⚠️ write-time conflict: similarity 0.95 vs existing [s/decision/c] → superseded');
    expect(b.called('memory_add_node')[0]!.args).toEqual({
      node: { startup_id: 's', node_type: 'metric', title: 'Price is 79', provenance: 'confirmed', domain: 'pricing' },
    });
    expect((within(form).getByLabelText('Title') as HTMLInputElement).value).toBe('');
  });

  it('adds a pair the write-time check flagged and the scan missed', async () => {
    const flag = { kind: 'conflicts_with', startup_id: 's', from: 's/decision/b', to: 's/decision/a', evidence: { detail: 'write-time flag: possible contradiction (sim 0.84)' } };
    mount(world({ memory_conflicts: () => [], graph_edges: () => [flag] }));
    const r = await screen.findByRole('region', { name: 'Conflict of 2 memories' });
    expect(within(r).getByText('Similarity 0.840')).toBeTruthy();
    expect(within(r).getByText(/flagged as a possible contradiction/)).toBeTruthy();
    expect(within(r).getAllByRole('article').map((a) => a.getAttribute('data-node-id'))).toEqual(['s/decision/a', 's/decision/b']);
  });

  it('speaks Korean', async () => {
    mount(world(), memoryStore(), 'ko');
    const r = await screen.findByRole('region', { name: '기억 3개의 충돌' });
    expect(within(r).getByRole('button', { name: '새 기억으로 옛 기억 대체' })).toBeTruthy();
    expect(screen.getByRole('dialog', { name: '⚠️ 기억 충돌' })).toBeTruthy();
  });
});
