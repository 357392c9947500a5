// The import screen's pipeline: material (files, a paste, GitHub items) is cut into items,
// repeated items are dropped, and each item is classified into an import proposal. Nothing
// here writes: the screen sends the accepted proposals to `import_apply_proposals`.
import { redact } from '../text/redaction';

export type SourceKind = 'markdown_docs' | 'chat_paste' | 'github';

export interface ImportItem {
  sourceKind: SourceKind;
  sourceId: string;
  externalId: string;
  title: string;
  body: string;
  occurredAt: string;
  checksum: string;
}

export type Decision = 'pending' | 'accepted' | 'rejected';

export interface ImportProposal {
  proposalId: string;
  kind: string;
  startupId: string;
  title: string;
  body: string;
  sourceItemIds: string[];
  proposedNodeType: string;
  proposedEdges: never[];
  provenance: 'hypothesis' | 'inferred';
  confidence: 'medium';
  userDecision: Decision;
  createdAt: string;
}

export interface Classification {
  kind: string;
  nodeType: string;
}

export type ClassifyFn = (text: string) => Promise<unknown>;

export const SCOPE_ERROR = 'import: a MemoryProposal must be scoped to a startupId (brief §8.5)';
export const CLASSIFIER_THRESHOLD = 0.3;

const TITLE_MAX = 200;
const BODY_MAX = 600;

// Lengths count UTF-16 code units, as the titles and bodies are measured.
export function cleanTitle(raw: string): string {
  const t = raw.replace(/\s+/g, ' ').trim();
  return t.length > TITLE_MAX ? `${t.slice(0, TITLE_MAX - 1)}…` : t;
}

export function cutBody(body: string): string {
  return body.length > BODY_MAX ? `${body.slice(0, BODY_MAX)}…` : body;
}

// 32-bit djb2 over UTF-16 code units, as 8 hexadecimal digits.
export function djb2Hex(text: string): string {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  return h.toString(16).padStart(8, '0');
}

export function slugify(heading: string): string {
  const slug = heading
    .toLowerCase()
    .replace(/[`*_#>[\]()]/g, '')
    .replace(/[^a-z0-9\uAC00-\uD7A3]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 60);
  return slug === '' ? 'section' : slug;
}

const HEADING = /^#{1,6}\s+(.*\S.*)$/;
const HEADING_START = /^#{1,6}[ \t\f\v\u00a0\u2000-\u200b\u3000]/;

function lines(text: string): string[] {
  return text.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
}

// Whether a paste is a markdown document (any line starts like a heading) or a chat.
export function looksLikeMarkdown(text: string): boolean {
  return lines(text).some((l) => HEADING_START.test(l));
}

export function markdownSections(text: string, sourceKind: SourceKind, sourceId: string, occurredAt: string): ImportItem[] {
  const items: ImportItem[] = [];
  const make = (externalId: string, title: string, body: string): ImportItem => ({
    sourceKind,
    sourceId,
    externalId,
    title: cleanTitle(title),
    body,
    occurredAt,
    checksum: djb2Hex(`${sourceId}#${externalId}\n${body}`),
  });
  const intro: string[] = [];
  const sections: { heading: string; lines: string[] }[] = [];
  for (const line of lines(text)) {
    const m = HEADING.exec(line);
    if (m) sections.push({ heading: m[1]!.trim(), lines: [] });
    else if (sections.length > 0) sections[sections.length - 1]!.lines.push(line);
    else intro.push(line);
  }
  const introBody = intro.join('\n').trim();
  if (introBody !== '') items.push(make('intro', '(intro)', introBody));
  const used = new Map<string, number>();
  for (const s of sections) {
    const body = s.lines.join('\n').trim();
    if (s.heading === '' && body === '') continue;
    const slug = slugify(s.heading);
    const n = (used.get(slug) ?? 0) + 1;
    used.set(slug, n);
    items.push(make(n === 1 ? slug : `${slug}-${n}`, s.heading, body));
  }
  return items;
}

const SPEAKER = /^([A-Za-z0-9 _.-]{1,40}):\s/;

export function chatTurns(text: string, sourceId: string, occurredAt: string): ImportItem[] {
  const pieces = text
    .split(/\n{2,}/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  return pieces.map((piece, k) => {
    const i = k + 1;
    const speaker = SPEAKER.exec(piece);
    return {
      sourceKind: 'chat_paste',
      sourceId,
      externalId: `turn-${i}`,
      title: cleanTitle(speaker ? `${speaker[1]!.trim()} said` : `Message ${i}`),
      body: piece,
      occurredAt,
      checksum: djb2Hex(`${sourceId}#turn-${i}\n${piece}`),
    };
  });
}

// A paste: sections when it reads as markdown, chat turns otherwise.
export function pasteItems(text: string, occurredAt: string): ImportItem[] {
  return looksLikeMarkdown(text) ? markdownSections(text, 'chat_paste', 'pasted', occurredAt) : chatTurns(text, 'pasted', occurredAt);
}

export interface GithubImportItem {
  kind?: unknown;
  number?: unknown;
  title?: unknown;
  body?: unknown;
  url?: unknown;
  updatedAt?: unknown;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

export function githubItems(owner: string, repo: string, answer: unknown, now: string): ImportItem[] {
  if (!Array.isArray(answer)) return [];
  return (answer as GithubImportItem[]).map((g) => {
    const body = str(g.body);
    const updated = str(g.updatedAt);
    return {
      sourceKind: 'github',
      sourceId: `github/${owner}/${repo}`,
      externalId: `${str(g.kind)}-${str(g.number)}`,
      title: cleanTitle(`#${str(g.number)} ${str(g.title)}`),
      body,
      occurredAt: updated !== '' ? updated : now,
      checksum: djb2Hex(`${str(g.url)}\n${body}`),
    };
  });
}

const normalise = (s: string): string => s.replace(/\s+/g, ' ').trim().toLowerCase();

export function itemKey(item: ImportItem): string {
  if (item.externalId !== '' && item.checksum !== '') return `${item.sourceKind}_${item.externalId}|${item.checksum}`;
  return `${item.sourceKind}_${normalise(item.title)}|${item.occurredAt}|${djb2Hex(normalise(item.body))}`;
}

export function dropRepeated(items: ImportItem[]): { kept: ImportItem[]; duplicates: number } {
  const seen = new Set<string>();
  const kept: ImportItem[] = [];
  for (const item of items) {
    const key = itemKey(item);
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(item);
  }
  return { kept, duplicates: items.length - kept.length };
}

const KEYWORD_RULES: ReadonlyArray<readonly [RegExp, string, string]> = [
  [/pack|팩|action card|액션\s*카드/i, 'next_action', 'work_item'],
  [/todo|할\s*일|next\s*action|다음\s*할|build|만들기/i, 'next_action', 'work_item'],
  [/decision|결정|decided|확정|채택/i, 'decision', 'decision'],
  [/blocked|막힘|차단|blocker/i, 'blocked_work', 'issue'],
  [/risk|위험|리스크|blocked\s*launch|출시\s*차단/i, 'release_risk', 'issue'],
  [/bug|버그|issue|이슈|error|에러|crash|크래시/i, 'open_issue', 'issue'],
  [/customer|고객|refund|환불|support|문의|문의함/i, 'customer_request', 'customer'],
  [/test\s*fail|테스트\s*실패|failing/i, 'test_failure', 'issue'],
];

export function ruleClassify(text: string): Classification {
  for (const [pattern, kind, nodeType] of KEYWORD_RULES) if (pattern.test(text)) return { kind, nodeType };
  return { kind: 'project_summary', nodeType: 'structure' };
}

const HYPE = /revenue|매출|수익|결제|구독료|먹힌다|폭발|찢어버|뽕|\$\d|글로벌\s*시장/i;

export function isHype(text: string): boolean {
  return HYPE.test(text);
}

export const FEWSHOT_CLASSES: ReadonlyArray<{ label: string; examples: string[] }> = [
  {
    label: 'next_action',
    examples: ['we should build the onboarding flow next', 'todo: wire up the export button', 'the next thing to ship is the pricing page'],
  },
  {
    label: 'decision',
    examples: ['we decided to go with Postgres over Mongo', "final call: we're adopting the new design system", "we've agreed to drop the free tier"],
  },
  {
    label: 'blocked_work',
    examples: ['this is blocked until we get the API key', "can't move forward until design signs off", "we're stuck waiting on the upstream migration"],
  },
  {
    label: 'release_risk',
    examples: ['this could block the launch if unresolved', "there's a real risk we miss the release date", 'the security review might delay shipping'],
  },
  {
    label: 'open_issue',
    examples: ['the export button throws an error every time', 'the app crashes on startup for some users', 'login is broken on Safari'],
  },
  {
    label: 'customer_request',
    examples: ['a customer is asking for a refund', "support ticket: a user can't log in", 'a client wants this feature added'],
  },
  {
    label: 'test_failure',
    examples: ['the CI tests are failing on main', 'the auth unit test broke after the refactor', 'the build is red, several tests failing'],
  },
];

const NODE_TYPE_OF_LABEL: Readonly<Record<string, string>> = {
  next_action: 'work_item',
  decision: 'decision',
  blocked_work: 'issue',
  release_risk: 'issue',
  open_issue: 'issue',
  customer_request: 'customer',
  test_failure: 'issue',
};

// The classifier's verdict when it is confident enough, else the keyword rules.
export async function classify(text: string, classifier: ClassifyFn | null): Promise<Classification> {
  if (classifier && text.trim() !== '') {
    try {
      const answer = (await classifier(text)) as { ranked?: unknown } | null;
      const top = Array.isArray(answer?.ranked) ? (answer.ranked[0] as { label?: unknown; score?: unknown } | undefined) : undefined;
      if (top && typeof top.label === 'string' && typeof top.score === 'number' && top.score >= CLASSIFIER_THRESHOLD)
        return { kind: top.label, nodeType: NODE_TYPE_OF_LABEL[top.label] ?? 'structure' };
    } catch {
      // the classifier is optional: the rules decide
    }
  }
  return ruleClassify(text);
}

export async function buildProposals(
  items: ImportItem[],
  startupId: string,
  createdAt: string,
  classifier: ClassifyFn | null,
): Promise<ImportProposal[]> {
  if (startupId.trim() === '') throw new Error(SCOPE_ERROR);
  const out: ImportProposal[] = [];
  for (const item of items) {
    const text = `${item.title}\n${item.body}`;
    const c = await classify(text, classifier);
    const ref = `${item.sourceId}#${item.externalId}`;
    out.push({
      proposalId: ref,
      kind: c.kind,
      startupId,
      title: cleanTitle(item.title),
      body: redact(cutBody(item.body)),
      sourceItemIds: [ref],
      proposedNodeType: c.nodeType,
      proposedEdges: [],
      provenance: isHype(text) ? 'hypothesis' : 'inferred',
      confidence: 'medium',
      userDecision: 'pending',
      createdAt,
    });
  }
  return out;
}

export const KIND_LABEL_KEYS: Readonly<Record<string, string>> = {
  project_summary: 'sources.import.kind.project_summary',
  decision: 'sources.import.kind.decision',
  open_issue: 'sources.import.kind.open_issue',
  blocked_work: 'sources.import.kind.blocked_work',
  follow_up: 'sources.import.kind.follow_up',
  customer_request: 'sources.import.kind.customer_request',
  test_failure: 'sources.import.kind.test_failure',
  release_risk: 'sources.import.kind.release_risk',
  next_action: 'sources.import.kind.next_action',
};
