// A pasted request turned into a draft run: title, outcome, constraints, risk, acceptance and
// worker packets whose prompts tell each worker it may submit only DONE_CANDIDATE or
// BLOCKED_REQUEST. Pure: nothing is stored until the captain saves the run.

import type { Lang } from '../../i18n/dictionary';
import { msgOf } from '../msg';
import type { LearningEvent } from '../records';
import { controlDecision } from './controlDecision';
import { LIMITS, fitBytes, fitList, sentenceItems, utf8Bytes } from '../byteLimits';
import { anywhere, dedupe, shorten, wholeWords } from './text';

export type RiskLevel = 'light' | 'standard' | 'high_risk' | 'epic_parallel';
export type SuggestedExecution = 'single_agent' | 'parallel_agents';

export interface DraftWorkerPacket {
  id: string;
  title: string;
  focus: string;
  risk_level: RiskLevel;
  suggested_files: string[];
  acceptance: string[];
  prompt: string;
}

export interface RequestDraft {
  title: string;
  outcome: string;
  captainNote: string;
  riskLevel: RiskLevel;
  suggestedExecution: SuggestedExecution;
  executionReasons: string[];
  workerCount: number;
  hardConstraints: string[];
  softPreferences: string[];
  nonGoals: string[];
  acceptance: string[];
  riskTriggers: string[];
  learningContext: string[];
  runPrompt: string;
  workerPackets: DraftWorkerPacket[];
}

const HARD = ['must', 'never', '반드시', '절대', '금지', '필수', '해야', '하지마', '하지 말'];
const SOFT = ['prefer', 'preference', 'should', 'could', 'nice to have', 'if possible', '가능하면', '되면', '좋겠', '선호', '추천', '가급적'];
const NON_GOAL = ['do not', "don't", 'non-goal', 'out of scope', '하지마', '하지 말', '금지', '만들지 마'];

// The sixteen surface terms, in the order their labels are listed.
const SURFACE_TERMS = [
  'frontend', 'backend', 'c++', 'gtk', 'ui', 'mcp', 'server', 'web', 'windows', 'landing', 'docs', 'test',
  'eval', 'connector', 'graph', 'memory',
];

// The eight surface patterns that bound the number of parallel workers.
const SURFACE_PATTERNS: ReadonlyArray<readonly string[]> = [
  ['frontend', 'ui', '화면'],
  ['backend', 'server', 'api'],
  ['desktop', 'c++', 'gtk'],
  ['mcp', 'connector', 'tool'],
  ['graph', 'memory', 'rag'],
  ['test', 'eval', 'verification', '검증'],
  ['landing', 'marketing', 'docs', '문서'],
  ['windows', 'sessionbackend'],
];

interface PacketTemplate {
  /** The template's dictionary stem, "mdraft.tpl.{key}". */
  key: string;
  title: string;
  focus: string;
  matches: RegExp[];
  files: string[];
}

const TEMPLATES: PacketTemplate[] = [
  {
    key: 'ui',
    title: 'Davedaz Udedizo UI flow',
    focus: 'Make the user-facing Davedaz Udedizo flow understandable and usable from pasted request to copied packet.',
    matches: [anywhere(['frontend', 'ux', 'screen', '화면', '사용성', '사용자']), wholeWords(['ui'])],
    files: [
      'apps/desktop/src/parallel-mission/MissionControlPanel.tsx',
      'apps/desktop/src/parallel-mission/missionControlProductModel.ts',
      'apps/desktop/tests/missionControlProductModel.test.ts',
    ],
  },
  {
    key: 'desktop',
    title: 'Desktop and GTK state',
    focus: 'Persist the run state needed by the desktop UI without unsafe automation.',
    matches: [anywhere(['gtk', 'desktop', 'c++', 'local state', '로컬', '데스크톱'])],
    files: ['src/missions/', 'src/app.cpp', 'src/commands/'],
  },
  {
    key: 'result',
    title: 'Result intake and completion gate',
    focus: 'Bring worker results back into Davedaz Udedizo and block fake completion, missing tests, and underreported files.',
    matches: [anywhere(['result', 'gate', 'review', 'completion', '검증', '결과', '완료'])],
    files: [
      'apps/desktop/src/parallel-mission/missionControlProductModel.ts',
      'packages/shared/src/missionControlCompletionGate.ts',
      'packages/shared/src/verificationEvidence.ts',
    ],
  },
  {
    key: 'graph',
    title: 'Graph and memory evidence',
    focus: 'Keep intent, provenance, and result evidence connected to the graph/memory layer.',
    matches: [anywhere(['graph', 'memory', 'rag', 'provenance', '그래프', '메모리', '기억'])],
    files: ['src/agents/agent_push.cpp', 'src/graph/memory.cpp', 'src/graph/graph_index.cpp'],
  },
  {
    key: 'connector',
    title: 'Connector and tool safety',
    focus: 'Keep external actions, connector calls, and tool execution approval-gated.',
    matches: [anywhere(['mcp', 'connector', 'tool', 'oauth', 'api', '커넥터', '도구', '연동'])],
    files: ['packages/action-sdk/src/index.ts', 'packages/action-sdk/tests/action-sdk.test.ts', 'src/sources/connector.cpp'],
  },
  {
    key: 'verify',
    title: 'Verification and eval harness',
    focus: 'Verify real behavior and prevent overfitted or checklist-only tests.',
    matches: [anywhere(['test', 'eval', 'verification', 'harness', '테스트', '평가'])],
    files: [
      'scripts/verify-local.sh',
      'packages/action-sdk/fixtures/workflow-eval-fixtures.json',
      'apps/desktop/tests/missionControlProductModel.test.ts',
    ],
  },
  {
    key: 'release',
    title: 'Release and product claims',
    focus: 'Keep public copy, landing pages, and launch claims aligned with implemented behavior.',
    matches: [anywhere(['landing', 'marketing', 'docs', 'release', 'launch', '랜딩', '홍보', '문서', '출시'])],
    files: ['landing/index.html', 'landing/learn.html', 'docs/product/'],
  },
  {
    key: 'windows',
    title: 'Windows and session backend',
    focus: 'Move terminal/session behavior toward a backend boundary without breaking current tmux paths.',
    matches: [anywhere(['windows', 'sessionbackend', 'tmux', 'pty', '윈도우'])],
    files: ['src/panes/session_backend.cpp', 'src/panes/pty.cpp'],
  },
];

const FULL_RUN: PacketTemplate = {
  key: 'full',
  title: 'Full controlled run',
  focus: 'Implement the requested outcome end to end without splitting ownership.',
  matches: [],
  files: ['Read the relevant repo files before editing.'],
};

const FIXED_CONSTRAINTS = ['Worker cannot declare DONE; only DONE_CANDIDATE with evidence.', 'Run the relevant tests and report actual output.'];

function stripBullet(line: string): string {
  return line.replace(/^[-*]\s*/, '');
}

function containsAny(line: string, words: readonly string[]): boolean {
  const lower = line.toLowerCase();
  return words.some((w) => lower.includes(w));
}

function draftTitle(lines: string[], text: string): string {
  const first = lines.find((l) => !/^[-*#0-9.]*\s*$/.test(l)) ?? text;
  const stripped = first
    .replace(/^\s*task\s*:\s*/i, '')
    .replace(/^\s*요청\s*[:：]\s*/, '')
    .replace(/\s+/g, ' ');
  // cut by the run title's byte limit, not by characters: 80 Korean characters are 240 bytes
  return fitBytes(stripped.trim(), LIMITS.run.title) || 'Controlled run';
}

function draftOutcome(lines: string[], text: string): string {
  const pattern = /^(?:outcome|goal|목표|결과|사용자\s*목표)\s*[:：]/i;
  const line = lines.find((l) => pattern.test(l));
  if (line !== undefined) {
    const colon = line.search(/[:：]/);
    return fitBytes(shorten(line.slice(colon + 1), 420), LIMITS.run.outcome);
  }
  return fitBytes(shorten(text.replace(/\s+/g, ' '), 420), LIMITS.run.outcome);
}

const OUTCOME_LEAD = 'User outcome is satisfied: ';
const ACCEPTANCE_HEADING = 'Acceptance:';
const OUTPUT_HEADING = 'Required output:';

/**
 * A packet prompt held to its byte limit. The request's own lines (constraints, preferences,
 * non-goals) can make it long; the cut falls before the required-output block, which tells the
 * worker what it may submit, so that block always survives.
 */
export function fitPrompt(prompt: string): string {
  const max = LIMITS.packet.prompt;
  if (utf8Bytes(prompt) <= max) return prompt;
  const at = prompt.lastIndexOf(`\n${OUTPUT_HEADING}`);
  if (at < 0) return fitBytes(prompt, max);
  const tail = prompt.slice(at);
  return `${fitBytes(prompt.slice(0, at), max - utf8Bytes(tail))}${tail}`;
}

/**
 * A packet's prompt with its acceptance block holding `items` (as they will be saved: trimmed,
 * blanks dropped, held to the list's limits), so that an edit of the acceptance reaches the
 * worker. A prompt without the block is returned as it is.
 */
export function promptWithAcceptance(prompt: string, items: readonly string[]): string {
  const lines = prompt.split('\n');
  const start = lines.indexOf(ACCEPTANCE_HEADING);
  if (start < 0) return prompt;
  let end = lines.indexOf('', start + 1);
  if (end < 0) end = lines.length;
  const kept = fitList(items, LIMITS.packet.acceptanceItems, LIMITS.packet.acceptanceItem).map((i) => `- ${i}`);
  return fitPrompt([...lines.slice(0, start + 1), ...kept, ...lines.slice(end)].join('\n'));
}

function learningWeight(e: LearningEvent): number {
  if (e.kind === 'risk' || e.kind === 'postmortem') return 4;
  if (e.status === 'open') return 3;
  if (e.kind === 'follow_up') return 2;
  return 1;
}

// At most `max` learning events that a new run should carry, as "[kind/status/source] …" lines.
export function learningContext(events: readonly LearningEvent[], max: number): string[] {
  if (max <= 0) return [];
  return events
    .filter((e) => e.status !== 'superseded')
    .map((e, i) => ({ e, i }))
    .sort((a, b) => learningWeight(b.e) - learningWeight(a.e) || b.e.created_at_ms - a.e.created_at_ms || a.i - b.i)
    .slice(0, max)
    .map(({ e }) => {
      const source = e.source ? `/${e.source}` : '';
      const follow = e.follow_up ? ` Follow-up: ${e.follow_up}` : '';
      return shorten(`[${e.kind}/${e.status}${source}] ${e.summary} Lesson: ${e.lesson}${follow}`, 700);
    });
}

function block(heading: string, items: readonly string[], empty?: string): string[] {
  if (items.length === 0) return empty === undefined ? [heading] : [heading, empty];
  return [heading, ...items.map((i) => `- ${i}`)];
}

// The worker limit of a parallel draft: the surface patterns present in `text`, held in 2..8.
export function workerLimit(text: string): number {
  const lower = text.toLowerCase();
  const n = SURFACE_PATTERNS.filter((words) => words.some((w) => lower.includes(w))).length;
  return Math.min(8, Math.max(2, n));
}

// The draft of a request. The packets, their prompts and the run prompt are written for the
// worker agents and stay English whatever `lang` is (packet titles and the run's title also name
// branches and folders); the captain note, which the captain reads and edits, follows `lang`. The note's fixed sentences hold none of the risk trigger words, so the run's control
// decision is the same in both languages.
export function draftRequest(
  request: string,
  learningEvents: readonly LearningEvent[] = [],
  maxLearning = 4,
  lang: Lang = 'en',
): RequestDraft {
  const m = msgOf(lang);
  const text = request.trim();
  const lines = text
    .split(/\r\n|\r|\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
  const lower = text.toLowerCase();

  const title = draftTitle(lines, text);
  const outcome = draftOutcome(lines, text);
  const hardConstraints = dedupe([
    ...lines.filter((l) => containsAny(l, HARD)).map(stripBullet),
    ...FIXED_CONSTRAINTS,
  ]).slice(0, 8);
  const softPreferences = dedupe(
    lines.filter((l) => containsAny(l, SOFT) && !containsAny(l, HARD)).map(stripBullet),
  ).slice(0, 6);
  const nonGoalLines = lines.filter((l) => containsAny(l, NON_GOAL)).map(stripBullet);
  if (/자동\s*머지|auto-merge|automerge/i.test(text)) nonGoalLines.push('No auto-merge without explicit captain approval.');
  const nonGoals = dedupe(nonGoalLines).slice(0, 6);

  const riskTriggers = controlDecision('low', title, text, '').reasons.filter((r) => r.startsWith('auto-locked:'));

  const executionReasons: string[] = [];
  const surfaces = SURFACE_TERMS.filter((term) => lower.includes(term));
  if (surfaces.length >= 3)
    executionReasons.push(`parallel: multiple work surfaces detected (${surfaces.slice(0, 6).join(', ')})`);
  if (/병렬|parallel|multi[- ]?agent|여러\s*세션|분산|워크트리|worktree/i.test(text))
    executionReasons.push('parallel: request explicitly asks for parallel or multi-session work');
  if (Array.from(text).length > 900) executionReasons.push('parallel: request is long enough to need decomposition before execution');
  if (executionReasons.length === 0) executionReasons.push('single: request is bounded enough for one worker unless scope expands');
  const parallel = executionReasons.some((r) => r.startsWith('parallel:'));
  const suggestedExecution: SuggestedExecution = parallel ? 'parallel_agents' : 'single_agent';

  const riskLevel: RiskLevel =
    riskTriggers.length > 0 ? 'high_risk' : parallel ? 'epic_parallel' : hardConstraints.length > 2 ? 'standard' : 'light';

  // A long outcome takes several acceptance items, split at sentence ends, since each item is
  // held to the packet's byte limit.
  const item = LIMITS.packet.acceptanceItem;
  const outcomeItems = sentenceItems(outcome, item, OUTCOME_LEAD);
  if (outcomeItems.length === 0) outcomeItems.push(OUTCOME_LEAD.trimEnd());
  const acceptance = [
    ...outcomeItems,
    'Relevant typecheck/test/build gate passes.',
    'No fake completion wording or product placeholder remains in shipped paths.',
    parallel
      ? 'Every worker has a result doc, verification evidence, and integration gate review.'
      : 'Single worker result includes changed files, verification evidence, and known gaps.',
    ...hardConstraints.slice(0, 3).map((c) => fitBytes(`Constraint respected: ${c}`, item)),
  ];
  const learning = learningContext(learningEvents, maxLearning);

  let templates: PacketTemplate[];
  if (!parallel) {
    templates = [FULL_RUN];
  } else {
    const limit = workerLimit(text);
    const matching = TEMPLATES.filter((t) => t.matches.some((m) => m.test(text)));
    templates = (matching.length > 0 ? matching.slice(0, limit) : TEMPLATES.slice(0, Math.max(2, limit))).slice(0, 8);
  }

  const workerPackets = templates.map((t, i): DraftWorkerPacket => {
    const id = `W${String(i + 1).padStart(2, '0')}`;
    // the focus, then the outcome (in as many items as it took) and the four items after it
    const packetAcceptance = fitList(
      [`Packet focus is satisfied: ${t.focus}`, ...acceptance.slice(0, outcomeItems.length + 4)],
      LIMITS.packet.acceptanceItems,
      item,
    );
    const prompt = fitPrompt([
      `PACKET ${id}: ${t.title}`,
      '',
      `Parent task: ${title}`,
      `Interpreted outcome: ${outcome}`,
      `Packet focus: ${t.focus}`,
      `Risk level: ${riskLevel}`,
      '',
      ...block('Suggested files to inspect first:', t.files),
      '',
      ...block('Hard constraints:', hardConstraints),
      '',
      ...block('Soft preferences:', softPreferences, '- None captured.'),
      '',
      ...block('Non-goals:', nonGoals, '- None captured.'),
      '',
      ...block(ACCEPTANCE_HEADING, packetAcceptance),
      '',
      ...block('Davedaz Udedizo learning to preserve:', learning, '- None recorded for this run yet.'),
      '',
      OUTPUT_HEADING,
      '- STATUS: DONE_CANDIDATE or BLOCKED_REQUEST only.',
      '- Changed files.',
      '- Tests run with actual command output.',
      '- Gaps and risks.',
      '- Result doc path if created.',
      '',
      'Do not stop at a plan. Read code, implement the packet, verify, and report evidence.',
    ].join('\n'));
    return { id, title: t.title, focus: t.focus, risk_level: riskLevel, suggested_files: [...t.files], acceptance: packetAcceptance, prompt };
  });

  const n = workerPackets.length;
  const shown = (items: readonly string[]) => items.map((i) => draftText(i, lang));
  const captainNote = [
    m('mdraft.note.use'),
    parallel ? m('mdraft.note.parallel', { n }) : m('mdraft.note.single'),
    softPreferences.length > 0 ? `${m('mdraft.note.soft')}${softPreferences.join('; ')}` : '',
    // the trigger labels are made of the trigger words themselves and stay as they are, so the
    // note locks a saved run in either language
    riskTriggers.length > 0 ? `${m('mdraft.note.locked')}${shown(riskTriggers).join('; ')}` : '',
    nonGoals.length > 0 ? `${m('mdraft.note.nonGoals')}${shown(nonGoals).join('; ')}` : '',
    learning.length > 0 ? `${m('mdraft.note.learning')}\n${shown(learning).map((l) => `- ${l}`).join('\n')}` : '',
  ]
    .filter((l) => l !== '')
    .join('\n');

  const runPrompt = [
    `TASK: ${title}`,
    '',
    'You are working inside Plorin ZI Ruruzedide Dariruz.',
    'Agent is worker, not completion judge. Do not declare DONE; submit DONE_CANDIDATE with evidence.',
    '',
    `Interpreted outcome: ${outcome}`,
    `Risk level: ${riskLevel}`,
    `Execution shape: ${suggestedExecution}${parallel ? ` (${n} suggested workers)` : ''}`,
    '',
    ...block('Hard constraints:', hardConstraints),
    '',
    ...block('Soft preferences:', softPreferences, '- None captured.'),
    '',
    ...block('Non-goals:', nonGoals, '- None captured.'),
    '',
    ...block('Acceptance:', acceptance),
    '',
    ...block('Davedaz Udedizo learning to preserve:', learning, '- None recorded for this run yet.'),
    '',
    'Required behavior:',
    '- Read the relevant code before editing.',
    '- Implement only inside the approved scope or request SCOPE_CHANGE.',
    '- Run relevant tests and quote the actual output.',
    '- If blocked, provide BLOCKED_REQUEST with evidence, attempts, and required external input.',
    '',
    'Worker packets:',
    ...workerPackets.map((p) => `- ${p.id} ${p.title}: ${p.focus} Suggested files: ${p.suggested_files.join(', ')}`),
  ].join('\n');

  return {
    title,
    outcome,
    captainNote,
    riskLevel,
    suggestedExecution,
    executionReasons,
    workerCount: n,
    hardConstraints,
    softPreferences,
    nonGoals,
    acceptance,
    riskTriggers,
    learningContext: learning,
    runPrompt,
    workerPackets,
  };
}

// The drafted texts the captain reads (acceptance items, constraints, execution reasons, packet
// titles, focuses and files, learning lines), in the interface language. A draft keeps them in
// English because they are the packets' own words; a text the draft did not write (the captain's
// own lines, a learning summary) is shown as it is.
const FIXED_TEXTS: ReadonlyMap<string, string> = new Map([
  [FIXED_CONSTRAINTS[0]!, 'mdraft.fixed.noDone'],
  [FIXED_CONSTRAINTS[1]!, 'mdraft.fixed.runTests'],
  ['No auto-merge without explicit captain approval.', 'mdraft.nonGoal.autoMerge'],
  ['Relevant typecheck/test/build gate passes.', 'mdraft.acc.gate'],
  ['No fake completion wording or product placeholder remains in shipped paths.', 'mdraft.acc.noFake'],
  ['Every worker has a result doc, verification evidence, and integration gate review.', 'mdraft.acc.parallel'],
  ['Single worker result includes changed files, verification evidence, and known gaps.', 'mdraft.acc.single'],
  ['parallel: request explicitly asks for parallel or multi-session work', 'mdraft.reason.asked'],
  ['parallel: request is long enough to need decomposition before execution', 'mdraft.reason.long'],
  ['single: request is bounded enough for one worker unless scope expands', 'mdraft.reason.single'],
  ['Controlled run', 'mdraft.title.fallback'],
  ['high-risk Korean term', 'mdraft.trigger.korean'],
  ...[FULL_RUN, ...TEMPLATES].flatMap((t) => [
    [t.title, `mdraft.tpl.${t.key}.title`] as const,
    [t.focus, `mdraft.tpl.${t.key}.focus`] as const,
  ]),
  [FULL_RUN.files[0]!, 'mdraft.tpl.full.files'],
]);

// Texts that wrap a value: the English lead, and the key that places the value in its language.
const WRAPPED: ReadonlyArray<readonly [RegExp, string, string]> = [
  [/^User outcome is satisfied: ?([\s\S]*)$/, 'mdraft.acc.outcome', 'text'],
  [/^Constraint respected: ([\s\S]*)$/, 'mdraft.acc.constraint', 'text'],
  [/^Packet focus is satisfied: ([\s\S]*)$/, 'mdraft.acc.focus', 'text'],
  [/^parallel: multiple work surfaces detected \((.*)\)$/, 'mdraft.reason.surfaces', 'labels'],
  [/^auto-locked: (.*)$/, 'mdraft.reason.locked', 'label'],
];

const LEARNING_LINE = /^(\[[^\]]*\] [\s\S]*?) Lesson: ([\s\S]*?)(?: Follow-up: ([\s\S]*))?$/;

export function draftText(text: string, lang: Lang): string {
  if (lang === 'en') return text;
  const m = msgOf(lang);
  const key = FIXED_TEXTS.get(text);
  if (key) return m(key);
  for (const [pattern, wrapKey, hole] of WRAPPED) {
    const found = pattern.exec(text);
    // the wrapped value may itself be a drafted text (a fixed constraint, a template's focus)
    if (found) return m(wrapKey, { [hole]: draftText(found[1]!, lang) });
  }
  const risk = /^risk=(\w+) -> (\w+)$/.exec(text);
  if (risk) {
    const word = (status: string) => {
      const text = m(`mview.status.${status}`);
      return text === `mview.status.${status}` ? status : text;
    };
    return m('mdraft.reason.risk', { risk: word(risk[1]!), mode: word(risk[2]!) });
  }
  const learning = LEARNING_LINE.exec(text);
  if (learning) {
    const follow = learning[3] !== undefined ? `${m('mdraft.learn.followUp')}${learning[3]}` : '';
    return `${learning[1]}${m('mdraft.learn.lesson')}${learning[2]}${follow}`;
  }
  return text;
}
