// The owner manual's record shapes and the rules the screen derives from them: the backlog and
// verification-summary readers, area search and filter, the shown area, reference parsing for
// Open, and the two copy texts.

export type Status = 'implemented' | 'partial' | 'planned' | 'not-started';
export type RiskStatus = 'covered' | 'partial' | 'remaining-gap' | 'not-applicable';

export const STATUSES: readonly Status[] = ['implemented', 'partial', 'planned', 'not-started'];
export const STATUS_META: Readonly<Record<Status, { label: string; color: string }>> = {
  implemented: { label: 'Implemented', color: '#7ee787' },
  partial: { label: 'Partial', color: '#e3b341' },
  planned: { label: 'Planned', color: '#7dd3fc' },
  'not-started': { label: 'Not started', color: '#a7b4c6' },
};
export const CLAIM_RISK_COLOR = '#f8b4ae';
export const RISK_COLORS: Readonly<Record<RiskStatus, string>> = {
  covered: '#7ee787',
  partial: '#e3b341',
  'remaining-gap': '#f8b4ae',
  'not-applicable': '#a7b4c6',
};

export interface HostileScenario {
  id: number;
  label: string;
}

export interface Concept {
  id: number;
  concept: string;
  status: Status;
  sourceStatus: string;
  explanation: string;
  why: string;
  sees: string;
  remains: string;
  refs: string[];
}

export interface HostileRisk {
  scenarioId: number;
  status: RiskStatus;
  relevance: string;
  refs: string[];
}

export interface ProductArea {
  id: string;
  productArea: string;
  status: Status;
  whatItDoes: string;
  currentStatus: string;
  codeEntryPoints: string[];
  testFiles: string[];
  docRefs: string[];
  verificationCommands: string[];
  testSteps: string[];
  remainingGaps: string[];
  learningChecklist: string[];
  explainBackPrompts: string[];
  groundedRefs: string[];
  hostileRisks: HostileRisk[];
}

export interface NextWaveCandidate {
  order: string;
  id: string;
  title: string;
  promptPath: string;
  phase: 'A' | 'B' | 'unknown';
}

export interface RepositorySignals {
  sourceLabel: string;
  activeBacklogRef: string;
  parseState: 'parsed' | 'degraded';
  nextWaveCandidates: NextWaveCandidate[];
  resultDocCount: number;
  latestVerificationSummary: string[];
}

const HEADING = /^##\s+\d+\.\s+Next Wave Candidates$/;

export function parseNextWaveCandidates(backlog: string): NextWaveCandidate[] {
  const lines = backlog.split(/\r?\n/);
  const start = lines.findIndex((l) => HEADING.test(l.trim()));
  if (start < 0) return [];
  const out: NextWaveCandidate[] = [];
  for (const raw of lines.slice(start + 1)) {
    if (raw.startsWith('## ')) break;
    const line = raw.trim();
    if (line.length < 2 || !line.startsWith('|') || !line.endsWith('|')) continue;
    const cells = line.slice(1, -1).split('|').map((c) => c.trim());
    if (cells.length !== 4) continue;
    const [order, id, title, path] = cells as [string, string, string, string];
    if (order === 'Merge order' || /^-+$/.test(order) || !order || !id || !title) continue;
    const promptPath = path.replace(/^`/, '').replace(/`$/, '');
    out.push({ order, id, title, promptPath, phase: order.startsWith('A') ? 'A' : order.startsWith('B') ? 'B' : 'unknown' });
  }
  return out;
}

export function parseVerificationSummary(doc: string): string[] {
  const lines = doc.split(/\r?\n/);
  const start = lines.findIndex((l) => l.trim() === 'Wave verification run on integrated main:');
  if (start < 0) return [];
  const out: string[] = [];
  for (const line of lines.slice(start + 1)) {
    if (line.startsWith('- ')) out.push(line.slice(2));
    else if (out.length > 0) break;
  }
  return out;
}

export function deriveRepositorySignals(backlogPath: string, backlog: string, resultDocPaths: readonly string[]): RepositorySignals {
  const nextWaveCandidates = parseNextWaveCandidates(backlog);
  return {
    sourceLabel: 'Active backlog and result docs',
    activeBacklogRef: backlogPath,
    parseState: nextWaveCandidates.length > 0 ? 'parsed' : 'degraded',
    nextWaveCandidates,
    resultDocCount: resultDocPaths.length,
    latestVerificationSummary: parseVerificationSummary(backlog),
  };
}

export function countStatuses(concepts: readonly Concept[]): Record<Status, number> {
  const counts: Record<Status, number> = { implemented: 0, partial: 0, planned: 0, 'not-started': 0 };
  for (const c of concepts) counts[c.status] += 1;
  return counts;
}

export const isClaimRisk = (c: Concept, dangerous: ReadonlySet<number>) => c.status === 'not-started' || dangerous.has(c.id);

export type AreaFilter = 'all' | Status | 'risk';

export const areaHasOpenRisk = (a: ProductArea) => a.hostileRisks.some((r) => r.status === 'remaining-gap' || r.status === 'partial');

export function passesAreaFilter(a: ProductArea, filter: AreaFilter): boolean {
  if (filter === 'all') return true;
  if (filter === 'risk') return areaHasOpenRisk(a);
  return a.status === filter;
}

export const scenarioLabel = (scenarios: readonly HostileScenario[], id: number) => scenarios.find((s) => s.id === id)?.label ?? `scenario ${id}`;

export function areaSearchText(a: ProductArea, scenarios: readonly HostileScenario[]): string {
  return [
    a.id, a.productArea, a.whatItDoes, a.currentStatus,
    ...a.codeEntryPoints, ...a.testFiles, ...a.docRefs, ...a.verificationCommands, ...a.testSteps,
    ...a.remainingGaps, ...a.learningChecklist, ...a.explainBackPrompts,
    ...a.hostileRisks.flatMap((r) => [scenarioLabel(scenarios, r.scenarioId), r.status, r.relevance, ...r.refs]),
  ]
    .join(' ')
    .toLowerCase();
}

export function matchingAreas(areas: readonly ProductArea[], scenarios: readonly HostileScenario[], filter: AreaFilter, search: string): ProductArea[] {
  const q = search.trim().toLowerCase();
  return areas.filter((a) => passesAreaFilter(a, filter) && (q === '' || areaSearchText(a, scenarios).includes(q)));
}

export function shownArea(areas: readonly ProductArea[], matching: readonly ProductArea[], selectedId: string): ProductArea | undefined {
  return matching.find((a) => a.id === selectedId) ?? matching[0] ?? areas.find((a) => a.id === selectedId) ?? areas[0];
}

export interface ParsedReference {
  path: string;
  line: number;
  column: number | null;
}

export function parseReference(ref: string): ParsedReference {
  const withColumn = /^(.*):(\d+):(\d+)$/.exec(ref);
  if (withColumn && withColumn[1]) return { path: withColumn[1], line: Number(withColumn[2]), column: Number(withColumn[3]) };
  const withLine = /^(.*):(\d+)(?:-\d+)?$/.exec(ref);
  if (withLine && withLine[1]) return { path: withLine[1], line: Number(withLine[2]), column: null };
  return { path: ref, line: 1, column: null };
}

const list = (items: readonly string[], prefix = '- ') => items.map((i) => `${prefix}${i}`);

export function checklistText(a: ProductArea, scenarios: readonly HostileScenario[]): string {
  return [
    `Product area: ${a.productArea}`,
    `Status: ${STATUS_META[a.status].label}`,
    '',
    'Concept explanation:',
    a.whatItDoes,
    '',
    'Current status:',
    a.currentStatus,
    '',
    'Related code files:',
    ...list(a.codeEntryPoints),
    '',
    'Related test files:',
    ...list(a.testFiles),
    '',
    'Related docs:',
    ...list(a.docRefs),
    '',
    'Verification commands:',
    ...list(a.verificationCommands),
    '',
    'Owner test checklist:',
    ...list(a.testSteps),
    '',
    'Learning checklist:',
    ...list(a.learningChecklist, '- [ ] '),
    '',
    'Explain-back prompts:',
    ...list(a.explainBackPrompts),
    '',
    'Related hostile scenarios:',
    ...a.hostileRisks.map((r) => `- ${r.scenarioId}. ${scenarioLabel(scenarios, r.scenarioId)} [${r.status}]: ${r.relevance}`),
    '',
    'Remaining gaps:',
    ...list(a.remainingGaps),
    '',
    'Grounded refs:',
    ...list([...a.groundedRefs, ...a.hostileRisks.flatMap((r) => r.refs)]),
  ].join('\n');
}

export function learningNoteText(a: ProductArea, scenarios: readonly HostileScenario[]): string {
  return [
    `LEARNING NOTE - ${a.productArea}`,
    '',
    'What I should be able to explain:',
    a.whatItDoes,
    '',
    'Current product truth:',
    a.currentStatus,
    '',
    'Proof map:',
    ...list(a.codeEntryPoints, '- Code: '),
    ...list(a.testFiles, '- Test: '),
    ...list(a.docRefs, '- Doc: '),
    '',
    'Self-check:',
    ...list(a.learningChecklist, '- [ ] '),
    '',
    'Explain it back:',
    ...list(a.explainBackPrompts),
    '',
    'Do not overclaim:',
    ...list(a.remainingGaps),
    '',
    'Relevant hostile scenarios:',
    ...a.hostileRisks.map((r) => `- ${r.scenarioId}. ${scenarioLabel(scenarios, r.scenarioId)} (${r.status})`),
  ].join('\n');
}
