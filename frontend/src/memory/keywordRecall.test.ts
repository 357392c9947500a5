import { describe, expect, it } from 'vitest';
import { readRecall, recallQuery } from './keywordRecall';

describe('what the memory holds for an unanswered question', () => {
  it('reads titles, provenance, domain and the event date; nodes are outside data', () => {
    const recall = readRecall([
      { node_id: 'a/decision/1', title: ' Use Stripe ', provenance: 'confirmed', domain: 'earn', created_at: '2026-01-05T00:00:00Z', evidence: { occurred_at: '2025-12-31T23:00:00Z' }, _recall: 'keyword' },
      { node_id: 'a/issue/2', title: 7, created_at: 12, evidence: 'x' },
      { title: 'no id' },
      null,
      'text',
      [],
    ]);
    expect(recall).toEqual({
      byKeyword: true,
      memories: [
        { nodeId: 'a/decision/1', title: 'Use Stripe', provenance: 'confirmed', domain: 'earn', date: '2025-12-31' },
        { nodeId: 'a/issue/2', title: 'a/issue/2', provenance: '', domain: '', date: '' },
      ],
    });
  });

  it('leaves out what the user typed in a chat, and shows at most six', () => {
    const turn = (role: string, i: number) => ({ node_id: `a/assistant/c/${role}${i}`, node_type: 'assistant_turn', role, title: `${role} ${i}` });
    const recall = readRecall([turn('user', 0), turn('assistant', 1), ...Array.from({ length: 8 }, (_, i) => ({ node_id: `a/decision/${i}`, title: `d${i}` }))]);
    expect(recall.memories.map((m) => m.title)).toEqual(['assistant 1', 'd0', 'd1', 'd2', 'd3', 'd4']);
  });

  it('knows a search by meaning from one by keyword, and reads a non-list as nothing', () => {
    expect(readRecall([{ node_id: 'a/x/1', title: 't', _score: 0.8 }]).byKeyword).toBe(false);
    expect(readRecall({ err: 'x' })).toEqual({ memories: [], byKeyword: false });
  });

  it('asks for the trimmed question in the startup, or every startup without one', () => {
    expect(recallQuery('  which plan? ', 's')).toEqual({ query: { text: 'which plan?', startup_id: 's', k: 10 } });
    expect(recallQuery('x', null)).toEqual({ query: { text: 'x', startup_id: null, k: 10 } });
  });
});
