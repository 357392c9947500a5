import { describe, expect, it } from 'vitest';
import {
  appendTurns,
  citedNodeIds,
  dayFilter,
  newConversationId,
  newProposals,
  parseConversations,
  parseProposals,
  parseTurns,
} from './assistant';
import { agentTarget } from './sendTarget';

describe('citedNodeIds', () => {
  const known = ['alpha/decision/price-new', 'alpha/issue/crash', 'alpha/learning/crash'];
  it.each([
    ['whole ids, each once, in the order cited', 'Costs 59 [alpha/decision/price-new], see [alpha/issue/crash] and [alpha/decision/price-new].', ['alpha/decision/price-new', 'alpha/issue/crash']],
    ['a whole id the list does not hold still counts', 'Old [beta/decision/x].', ['beta/decision/x']],
    ['a short tail that names exactly one known id', 'As decided [price-new].', ['alpha/decision/price-new']],
    ['a tail shared by two ids names neither', 'See [crash].', []],
    ['footnotes and link texts are no citations', 'See [1] and [the docs](https://x.example) and [a b/c/d].', []],
    ['no brackets', 'Nothing cited.', []],
  ])('%s', (_name, text, ids) => {
    expect(citedNodeIds(text, known)).toEqual(ids);
  });
});

describe('parseConversations and parseTurns', () => {
  it('reads summaries, leaving out the blank conversation and filling missing fields', () => {
    expect(
      parseConversations([
        { conversation_id: 'conv-2', title: 'Q', started_at: 'a', last_at: 'b', turn_count: 2 },
        { conversation_id: '', title: 'stray' },
        { conversation_id: 'conv-1' },
        7,
      ]),
    ).toEqual([
      { id: 'conv-2', title: 'Q', startedAt: 'a', lastAt: 'b', turnCount: 2 },
      { id: 'conv-1', title: '(conversation)', startedAt: '', lastAt: '', turnCount: 0 },
    ]);
    expect(parseConversations('nope')).toEqual([]);
  });

  it('reads turns in the order answered', () => {
    expect(parseTurns([{ node_id: 'n1', role: 'user', body: 'hi', created_at: 't' }, null, { role: 5 }])).toEqual([
      { nodeId: 'n1', role: 'user', body: 'hi', createdAt: 't' },
      { nodeId: '', role: '', body: '', createdAt: '' },
    ]);
  });

  it('appends shown turns without repeating a stored one', () => {
    const a = { nodeId: 'n1', role: 'user', body: 'hi', createdAt: 't' };
    const pending = { nodeId: '', role: 'user', body: 'again', createdAt: 't' };
    expect(appendTurns([a], a, pending, pending)).toEqual([a, pending, pending]);
  });
});

describe('proposals made during a turn', () => {
  it('are the ones present after that were not there before', () => {
    const before = parseProposals([{ node_id: 'p1', title: 'old' }, { title: 'no id' }]);
    const after = parseProposals([{ node_id: 'p1', title: 'old' }, { node_id: 'p2', title: 'Rule: mail from x → sales' }]);
    expect(newProposals(before, after)).toEqual([{ id: 'p2', title: 'Rule: mail from x → sales' }]);
    expect(parseProposals(null)).toEqual([]);
  });
});

describe('ids and filters', () => {
  it('names a new conversation by the time, and filters by the UTC day and month', () => {
    expect(newConversationId(1700000000123)).toBe('conv-1700000000123');
    // the back end compares UTC text: early 1 April in Seoul is still 31 March
    expect(dayFilter(new Date('2026-03-31T23:30:00+09:00'))).toEqual({ day: '2026-03-31', month: '2026-03' });
    expect(dayFilter(new Date('2026-04-01T08:59:00+09:00'))).toEqual({ day: '2026-03-31', month: '2026-03' });
  });
});

describe('agentTarget', () => {
  it.each([
    ['no page', null, 'p1', null],
    ['a page without panes', [], null, null],
    ['the focused pane when the page holds it', ['p1', 'p2'], 'p2', 'p2'],
    ['the first pane when the focus is elsewhere', ['p1', 'p2'], 'other', 'p1'],
    ['the first pane without a focus', ['p1', 'p2'], null, 'p1'],
  ])('%s', (_name, panes, focused, target) => {
    expect(agentTarget(panes, focused)).toBe(target);
  });
});
