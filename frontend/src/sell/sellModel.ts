// The Sell reply desk's rules over graph nodes, apart from the screen: which nodes are inbound
// items, their categories, signals, senders and conversations, the message a draft is made from,
// the reply state an item reopens in, and the customer ledger read back from the records the
// desk itself writes.
import { clusterOf } from '../areas/areas';

export type GraphNode = Record<string, unknown>;

export const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const evidenceOf = (n: GraphNode): Record<string, unknown> => {
  const e = n.evidence;
  return e && typeof e === 'object' && !Array.isArray(e) ? (e as Record<string, unknown>) : {};
};
const evidence = (n: GraphNode, key: string) => str(evidenceOf(n)[key]);

// ---- the reply profile --------------------------------------------------------------------

export interface Category {
  key: string;
  label: string;
  icon: string;
  terms: readonly string[];
  guidance?: string;
  examples: readonly string[];
}

export const CATEGORIES: readonly Category[] = [
  {
    key: 'wrong_project',
    label: 'Routing',
    icon: '🔀',
    terms: ['다른 제품', '다른 프로젝트', '다른 서비스', 'wrong product', 'wrong project', 'wrong service', '잘못 보냈', '잘못 왔', '잘못 연락', '잘못 온', 'which app', 'which product'],
    guidance:
      '[Reply guidance: This inquiry may have been sent to the wrong project by mistake. Politely confirm which product/service it concerns. Do not include this guidance itself in the reply.]',
    examples: ['I think I emailed the wrong company by mistake', "this doesn't look like the product I actually use", 'sorry, I sent this to the wrong support address'],
  },
  {
    key: 'b2b_inbound',
    label: 'B2B/Adoption',
    icon: '💼',
    terms: ['엔터프라이즈', 'enterprise', '도입', '견적', 'quote', 'pricing', '가격', '구매', '계약', 'contract', '데모', 'demo', 'b2b', '영업', 'sales', '볼륨', 'seat'],
    guidance:
      '[Reply guidance: This is a B2B, adoption, or quote inquiry. Lightly confirm scale/timeline and propose a short call. Do not include this guidance itself in the reply.]',
    examples: [
      "we're a team of 50 looking to roll this out company-wide",
      'could you send over pricing for an enterprise plan',
      "I'd like to set up a demo for our procurement team",
      'what does volume or seat-based licensing look like',
    ],
  },
  {
    key: 'support_bug',
    label: 'Support/Bug',
    icon: '🐛',
    terms: ['버그', 'bug', '에러', 'error', 'crash', '크래시', '먹통', '오류', '안 돼', '안돼', '안 됩', '작동', 'broken', 'not working', '실패', 'fail', '문제'],
    guidance:
      '[Reply guidance: This is a bug or error report. Acknowledge the problem and share any workaround or planned fix. Do not include this guidance itself in the reply.]',
    examples: [
      'the app crashes every time I click export',
      'I keep getting a 500 error when I try to log in',
      'the page is completely broken after the latest update',
      'nothing happens when I hit save, the whole thing is frozen',
    ],
  },
  {
    key: 'docs_question',
    label: 'Docs Question',
    icon: '📄',
    terms: ['어떻게', 'how do', 'how to', 'how can', '문서', 'docs', '가이드', 'guide', '설명서', '매뉴얼', 'manual', 'where is', '어디', '사용법', '튜토리얼', 'tutorial'],
    guidance:
      '[Reply guidance: This is a how-to question likely answered in the docs. Kindly summarize the relevant steps and point to the matching documentation. Do not include this guidance itself in the reply.]',
    examples: ['how do I turn on dark mode', 'where can I find the API documentation', 'is there a guide for setting up single sign-on', "what's the right way to export all my data"],
  },
];

export const FALLBACK: Category = { key: 'general', label: 'General', icon: '✉️', terms: [], examples: [] };

export const categoryByKey = (key: string): Category => CATEGORIES.find((c) => c.key === key) ?? FALLBACK;

export const SIGNALS: readonly { key: string; label: string; icon: string; terms: readonly string[] }[] = [
  { key: 'deadline', label: 'Deadline', icon: '⏰', terms: ['까지', '마감', '기한', 'deadline', 'due', 'by end of', 'eod', 'asap', '급함', '긴급'] },
  { key: 'request', label: 'Request', icon: '📌', terms: ['부탁', '요청', '처리해', '제출', '지원서', '회신', '답변 주', '확인 부탁', 'please', 'could you', 'can you'] },
];

// The desk's own records, and the proposals and receipts its sends leave: never inbound items.
export const OWN_RECORD_TYPES: ReadonlySet<string> = new Set(['action', 'approval', 'change', 'learning', 'customer', 'proposed_action', 'action_receipt']);

// ---- items --------------------------------------------------------------------------------

const newestFirst = (a: GraphNode, b: GraphNode) => {
  const x = str(a.created_at);
  const y = str(b.created_at);
  return x < y ? 1 : x > y ? -1 : 0;
};

export function sellItems(nodes: readonly GraphNode[]): GraphNode[] {
  return nodes.filter((n) => clusterOf(n) === 'sell' && !OWN_RECORD_TYPES.has(str(n.node_type))).sort(newestFirst);
}

export const itemText = (n: GraphNode) => `${str(n.title)}\n${str(n.body)}`;

// The address of the body's first "From:" header: inside "<…>", else the first token with an "@".
export function senderOf(body: string): string {
  const line = body.split(/\r?\n/).find((l) => /^\s*from:/i.test(l));
  if (!line) return '';
  const value = line.replace(/^\s*from:/i, '');
  const angled = /<([^<>]*)>/.exec(value);
  if (angled) return angled[1]!.trim();
  return value.split(/\s+/).find((tok) => tok.includes('@')) ?? '';
}

export function keywordCategory(text: string): string {
  const lower = text.toLowerCase();
  for (const c of CATEGORIES) if (c.terms.some((term) => lower.includes(term))) return c.key;
  return FALLBACK.key;
}

export const FEWSHOT_MIN_SCORE = 0.3;

export const fewshotClasses = () => CATEGORIES.filter((c) => c.examples.length > 0).map((c) => ({ label: c.key, examples: [...c.examples] }));

// The few-shot answer's best label when it is one of ours at 0.3 or more, else the keywords'.
export function pickCategory(answer: unknown, text: string): string {
  const ranked = answer && typeof answer === 'object' ? (answer as { ranked?: unknown }).ranked : undefined;
  const best = Array.isArray(ranked) ? (ranked[0] as { label?: unknown; score?: unknown } | undefined) : undefined;
  const label = typeof best?.label === 'string' ? best.label : '';
  const score = typeof best?.score === 'number' ? best.score : -1;
  if (score >= FEWSHOT_MIN_SCORE && CATEGORIES.some((c) => c.key === label)) return label;
  return keywordCategory(text);
}

export interface SignalHit {
  key: string;
  label: string;
  icon: string;
  evidence: string;
}

export function signalsOf(text: string): SignalHit[] {
  const lower = text.toLowerCase();
  const lines = text.split('\n');
  const hits: SignalHit[] = [];
  for (const s of SIGNALS) {
    const term = s.terms.find((w) => lower.includes(w));
    if (term === undefined) continue;
    const line = lines.find((l) => l.toLowerCase().includes(term)) ?? '';
    hits.push({ key: s.key, label: s.label, icon: s.icon, evidence: [...line.trim()].slice(0, 120).join('') });
  }
  return hits;
}

const PREFIX = /^\s*(?:re|fwd|fw|답장|회신|전달)\s*:\s*/i;

export function normaliseSubject(title: string): string {
  let s = title;
  for (let prev = ''; prev !== s; ) {
    prev = s;
    s = s.replace(PREFIX, '');
  }
  return s.replace(/\s+/g, ' ').trim().toLowerCase();
}

const firstAngled = (v: string) => /<[^<>\s]+>/.exec(v)?.[0] ?? '';

export function conversationKey(n: GraphNode): string {
  const id =
    firstAngled(evidence(n, 'references')) || firstAngled(evidence(n, 'in_reply_to')) || firstAngled(evidence(n, 'message_id')) || evidence(n, 'message_id').trim();
  if (id !== '') return id.toLowerCase();
  return normaliseSubject(str(n.title));
}

// Quoted history dropped; a body of nothing but quotes goes whole.
export function stripQuoted(body: string): string {
  const kept = body.split('\n').filter((line) => {
    const lower = line.toLowerCase();
    if (line.trim().startsWith('>')) return false;
    if (line.includes('님이 작성') || line.includes('작성하셨습니다') || lower.includes('wrote:')) return false;
    if (lower.startsWith('on ') && lower.includes(' wrote')) return false;
    return true;
  });
  const out = kept.join('\n').replace(/\n{3,}/g, '\n\n').trim();
  return out === '' ? body.trim() : out;
}

// What `draft_reply` receives: the category's guidance, a blank line, then the message.
export function draftOriginal(n: GraphNode, category: string): string {
  const message = `${str(n.title)}\n${stripQuoted(str(n.body))}`;
  const guidance = categoryByKey(category).guidance;
  return guidance ? `${guidance}\n\n${message}` : message;
}

const AUTOMATED = [/no-?reply/i, /do-not-reply/i, /donotreply/i, /mailer-daemon/i, /postmaster/i, /automated/i, /^notifications?@/i];
export const looksAutomated = (address: string) => AUTOMATED.some((re) => re.test(address.trim()));

// Whole seconds since the moment: minutes (at least 1) under an hour, hours under a day, else days.
export function ageText(createdAt: unknown, now: number): string {
  const at = Date.parse(str(createdAt));
  if (!Number.isFinite(at)) return '';
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 3600) return `${Math.max(1, Math.floor(s / 60))}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86_400)}d`;
}

// ---- reply state ----------------------------------------------------------------------------

export type Status = 'idle' | 'drafting' | 'ready' | 'sending' | 'sent' | 'error';

export interface ReplyState {
  to: string;
  cc: string;
  subject: string;
  body: string;
  status: Status;
  msg: string;
  armed: boolean;
  draftNodeId: string;
  aiDraft: string;
}

// The body of a stored draft without its "To …:" line and the blank line after it.
export function draftBodyOf(stored: string): string {
  const lines = stored.split('\n');
  if (lines[0]?.startsWith('To ')) {
    lines.shift();
    if (lines[0]?.trim() === '') lines.shift();
  }
  return lines.join('\n');
}

const repliesTo = (type: string, id: string) => (n: GraphNode) => str(n.node_type) === type && evidence(n, 'in_reply_to') === id;

// `text(key)` composes a message now, so a later language switch leaves it as it was shown.
export function initialReplyState(item: GraphNode, nodes: readonly GraphNode[], text: (key: string) => string): ReplyState {
  const id = str(item.node_id);
  const base: ReplyState = { to: senderOf(str(item.body)), cc: '', subject: `Re: ${str(item.title)}`, body: '', status: 'idle', msg: '', armed: false, draftNodeId: '', aiDraft: '' };
  if (id === '') return base;
  if (nodes.some(repliesTo('change', id))) return { ...base, status: 'sent', msg: text('sell.restoredSent') };
  const drafts = nodes.filter(repliesTo('action', id)).sort(newestFirst);
  const last = drafts[0];
  if (last) {
    const body = draftBodyOf(str(last.body));
    return { ...base, status: 'ready', body, aiDraft: body, draftNodeId: str(last.node_id), msg: text('sell.restoredDraft') };
  }
  return base;
}

// ---- conversations and the ledger ---------------------------------------------------------

export interface Group {
  key: string;
  newest: GraphNode;
  count: number;
}

// Items (newest first) grouped by conversation; each group is shown by its newest item.
export function groupConversations(items: readonly GraphNode[]): Group[] {
  const groups = new Map<string, Group>();
  for (const n of items) {
    const key = conversationKey(n);
    const g = groups.get(key);
    if (g) g.count += 1;
    else groups.set(key, { key, newest: n, count: 1 });
  }
  return [...groups.values()];
}

export interface Ledger {
  trail: { drafts: number; approvals: number; sent: number };
  person: { sender: string; received: number; replied: number; firstContact: string; returning: boolean } | null;
  threads: { key: string; subject: string; newest: GraphNode; count: number }[];
  conversation: { direction: 'in' | 'out'; node: GraphNode }[];
}

export function ledgerOf(item: GraphNode, nodes: readonly GraphNode[]): Ledger {
  const id = str(item.node_id);
  const drafts = nodes.filter(repliesTo('action', id));
  const draftIds = new Set(drafts.map((d) => str(d.node_id)));
  const approvals = nodes.filter((n) => str(n.node_type) === 'approval' && draftIds.has(evidence(n, 'draft_node_id')));
  const sent = nodes.filter(repliesTo('change', id));
  const issues = nodes.filter((n) => str(n.node_type) === 'issue');
  const changes = nodes.filter((n) => str(n.node_type) === 'change');
  const repliesAmong = (ids: Set<string>) => changes.filter((c) => ids.has(evidence(c, 'in_reply_to')));

  const sender = senderOf(str(item.body)).toLowerCase();
  let person: Ledger['person'] = null;
  let threads: Ledger['threads'] = [];
  if (sender !== '') {
    const theirs = issues.filter((n) => senderOf(str(n.body)).toLowerCase() === sender);
    const replied = repliesAmong(new Set(theirs.map((n) => str(n.node_id))));
    const times = theirs.map((n) => str(n.created_at)).filter((t) => t !== '').sort();
    person = { sender, received: theirs.length, replied: replied.length, firstContact: times[0] ?? str(item.created_at), returning: theirs.length > 1 };
    threads = groupConversations([...theirs].sort(newestFirst)).map((g) => ({ key: g.key, subject: normaliseSubject(str(g.newest.title)), newest: g.newest, count: g.count }));
  }

  const key = conversationKey(item);
  const received = issues.filter((n) => conversationKey(n) === key);
  const out = repliesAmong(new Set(received.map((n) => str(n.node_id))));
  const conversation = [...received.map((node) => ({ direction: 'in' as const, node })), ...out.map((node) => ({ direction: 'out' as const, node }))].sort((a, b) =>
    -newestFirst(a.node, b.node),
  );
  return { trail: { drafts: drafts.length, approvals: approvals.length, sent: sent.length }, person, threads, conversation };
}

// The card's figures: Sell "issue" nodes, and those no "change" node replies to.
export function cardCounts(nodes: readonly GraphNode[]): { total: number; pending: number } {
  const issues = nodes.filter((n) => clusterOf(n) === 'sell' && str(n.node_type) === 'issue');
  const replied = new Set(nodes.filter((n) => str(n.node_type) === 'change').map((n) => evidence(n, 'in_reply_to')));
  return { total: issues.length, pending: issues.filter((n) => !replied.has(str(n.node_id))).length };
}
