// What the company memory holds for a question when no agent could answer it: the nodes
// `memory_semantic_search` returns (by keyword while the embedding model is not loaded), read as
// titles, provenance and dates. Nodes are outside data: a field that is not text shows nothing.

export interface RecalledMemory {
  nodeId: string;
  title: string;
  provenance: string;
  domain: string;
  /** The event's date, YYYY-MM-DD: the evidence's `occurred_at`, else `created_at`. */
  date: string;
}

export interface Recall {
  memories: RecalledMemory[];
  /** Whether the search matched words (the embedding model not loaded) rather than meaning. */
  byKeyword: boolean;
}

/** Memories shown; a few more are asked for, since the question's own chat turns are left out. */
export const RECALL_SHOWN = 6;
const RECALL_ASKED = 10;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function readRecall(answer: unknown): Recall {
  const memories: RecalledMemory[] = [];
  let byKeyword = false;
  for (const n of Array.isArray(answer) ? answer : []) {
    if (!n || typeof n !== 'object' || Array.isArray(n)) continue;
    const r = n as Record<string, unknown>;
    const nodeId = str(r.node_id);
    if (nodeId === '') continue;
    // what the user typed in a chat is no memory that answers it
    if (r.node_type === 'assistant_turn' && r.role === 'user') continue;
    if (memories.length === RECALL_SHOWN) break;
    const evidence = r.evidence && typeof r.evidence === 'object' ? (r.evidence as Record<string, unknown>) : {};
    const when = str(evidence.occurred_at) || str(r.created_at);
    memories.push({ nodeId, title: str(r.title).trim() || nodeId, provenance: str(r.provenance), domain: str(r.domain), date: when.slice(0, 10) });
    if (r._recall === 'keyword') byKeyword = true;
  }
  return { memories, byKeyword };
}

/** The arguments of the search for a question, in the startup's memory or, without one, all. */
export const recallQuery = (question: string, startupId: string | null) => ({
  query: { text: question.trim(), startup_id: startupId, k: RECALL_ASKED },
});
