// What the assistant screen reads and decides: conversation summaries and turns as the back end
// stores them (graph nodes, read defensively), the memories an answer cites, and the proposals
// that appeared in Approvals while a turn ran.

export interface Conversation {
  id: string;
  title: string;
  startedAt: string;
  lastAt: string;
  turnCount: number;
}

export interface Turn {
  nodeId: string;
  role: string;
  body: string;
  createdAt: string;
}

export type AgentChoice = 'claude' | 'codex';
export const AGENTS: readonly AgentChoice[] = ['claude', 'codex'];

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// A new conversation's id, as the back end expects callers to make it.
export const newConversationId = (now: number = Date.now()): string => `conv-${now}`;

// `assistant_conversations`, most recently active first as answered; the blank id of turns
// stored without a conversation cannot be continued, so it is not offered.
export function parseConversations(raw: unknown): Conversation[] {
  if (!Array.isArray(raw)) return [];
  const out: Conversation[] = [];
  for (const c of raw) {
    if (!isObject(c)) continue;
    const id = str(c.conversation_id);
    if (id.trim() === '') continue;
    out.push({
      id,
      title: str(c.title) || '(conversation)',
      startedAt: str(c.started_at),
      lastAt: str(c.last_at),
      turnCount: typeof c.turn_count === 'number' ? c.turn_count : 0,
    });
  }
  return out;
}

// `assistant_history`, oldest first as answered.
export function parseTurns(raw: unknown): Turn[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(isObject).map((n) => ({
    nodeId: str(n.node_id),
    role: str(n.role),
    body: str(n.body),
    createdAt: str(n.created_at),
  }));
}

// A conversation shown at once, before the store answers: the user's turn, then the reply.
export function appendTurns(turns: Turn[], ...more: Turn[]): Turn[] {
  const seen = new Set(turns.map((t) => t.nodeId).filter((id) => id !== ''));
  return [...turns, ...more.filter((t) => t.nodeId === '' || !seen.has(t.nodeId))];
}

// Node ids an answer cites in square brackets: a whole id ("{startup}/{kind}/{slug}"), or the
// short tail of one of the startup's known ids. Each once, in the order cited; a bracket holding
// anything else (a markdown link text, "[1]") is no citation.
export function citedNodeIds(text: string, knownIds: readonly string[] = []): string[] {
  const out: string[] = [];
  const add = (id: string) => {
    if (!out.includes(id)) out.push(id);
  };
  for (const m of text.matchAll(/\[([^\]\[\s]{3,200})\]/g)) {
    const inner = m[1]!;
    const whole = knownIds.find((k) => k === inner);
    if (whole) add(whole);
    else if (/^[^/]+\/[^/]+\/.+$/.test(inner)) add(inner);
    else {
      const tails = knownIds.filter((k) => k.endsWith(`/${inner}`));
      if (tails.length === 1) add(tails[0]!);
    }
  }
  return out;
}

export interface Proposal {
  id: string;
  title: string;
}

export function parseProposals(raw: unknown): Proposal[] {
  if (!Array.isArray(raw)) return [];
  return raw.filter(isObject).map((p) => ({ id: str(p.node_id), title: str(p.title) })).filter((p) => p.id !== '');
}

// Proposals present after a turn that were not there before it: what the agent proposed.
export function newProposals(before: readonly Proposal[], after: readonly Proposal[]): Proposal[] {
  const had = new Set(before.map((p) => p.id));
  return after.filter((p) => !had.has(p.id));
}

// The UTC day and month a turn list can be filtered by, as the back end compares them.
export function dayFilter(now: Date): { day: string; month: string } {
  const iso = now.toISOString();
  return { day: iso.slice(0, 10), month: iso.slice(0, 7) };
}
