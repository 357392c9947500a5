// The texts a human prediction and an AI run leave behind: the prediction record stored as
// evidence, the prediction prompt shown to the agent, and the AI run prompt. They are written to
// the graph and sent to agents as they are, whatever the interface language; the Lab uses the same
// two prediction texts.

import type { ActivityEntry, Fact } from './model';
import { AI_RUN_MARKER } from './model';

export type RepMode = 'modify' | 'create';

export interface PredictionFields {
  problem: string;
  hypothesis: string;
  riskyFiles: string;
  verify: string;
}

export const EMPTY_PREDICTION: PredictionFields = { problem: '', hypothesis: '', riskyFiles: '', verify: '' };

export const PREDICTION_TITLE = 'My prediction (before AI)';
export const REFLECTION_TITLE = 'My reflection (after AI)';

const value = (s: string) => (s.trim() === '' ? '(blank)' : s.trim());

export function hasPrediction(p: PredictionFields): boolean {
  return [p.problem, p.hypothesis, p.riskyFiles, p.verify].some((s) => s.trim() !== '');
}

/** The five "Rep type:" lines stored as the prediction's evidence body. */
export function predictionRecord(p: PredictionFields, mode: RepMode = 'modify'): string {
  const create = mode === 'create';
  return [
    `Rep type: ${create ? 'new / greenfield' : 'modify existing'}`,
    `${create ? 'Building' : 'Problem'}: ${value(p.problem)}`,
    `${create ? 'Design / approach' : 'Hypothesis'}: ${value(p.hypothesis)}`,
    `${create ? 'Files/modules to create (predicted)' : 'Risky files (predicted)'}: ${value(p.riskyFiles)}`,
    `Verification plan: ${value(p.verify)}`,
  ].join('\n');
}

/** The prediction as the agent reads it; null when every field is empty. */
export function predictionPrompt(p: PredictionFields, mode: RepMode = 'modify'): string | null {
  if (!hasPrediction(p)) return null;
  const create = mode === 'create';
  const lines = [
    create
      ? 'HUMAN PREDICTION — written by the human before you built anything:'
      : 'HUMAN PREDICTION — written by the human before you ran:',
  ];
  const labels: [keyof PredictionFields, string][] = create
    ? [['problem', 'Building'], ['hypothesis', 'Design / approach'], ['riskyFiles', 'Files/modules to create (predicted)'], ['verify', 'Verification plan']]
    : [['problem', 'Problem'], ['hypothesis', 'Hypothesis'], ['riskyFiles', 'Risky files (predicted)'], ['verify', 'Verification plan']];
  for (const [key, label] of labels) if (p[key].trim() !== '') lines.push(`- ${label}: ${p[key].trim()}`);
  lines.push('When you finish, say where these guesses were right or wrong, and which concept the human misunderstood.');
  return lines.join('\n');
}

export interface AiRunPromptInput {
  workItemId: string;
  title: string;
  domain: string;
  domainLabel: string;
  risk: string;
  status: string;
  body: string;
  facts: readonly Fact[];
  activity: readonly ActivityEntry[];
  prediction: PredictionFields;
  mode?: RepMode;
}

const cut = (s: string, n: number) => {
  const chars = [...s];
  return chars.length > n ? `${chars.slice(0, n).join('')}…` : s;
};

/** The prompt Prepare composes for the zone agent. */
export function composeAiRunPrompt(input: AiRunPromptInput): string {
  const lines: string[] = [
    AI_RUN_MARKER,
    "You are working inside Veskel's operating-memory workflow. The WorkItem below is the source of truth: do the real work it asks for, " +
      'report exact evidence (commands run, files changed, outputs), and do not claim anything you did not verify. ' +
      `For any concrete follow-up, emit a <tv-workitem>{...}</tv-workitem> block with "parent_work_item_id": "${input.workItemId}".`,
    '',
    `WorkItem ID: ${input.workItemId}`,
    `Title: ${input.title}`,
    `Domain: ${input.domain} (${input.domainLabel})`,
    `Risk: ${input.risk || 'medium'}`,
    `Status: ${input.status || 'new'}`,
    `Body: ${input.body}`,
    '',
    'Retrieved memory:',
  ];
  const facts = input.facts.slice(0, 8);
  if (facts.length === 0) lines.push('- (none)');
  for (const f of facts) lines.push(`- ${f.claim} [${f.node_id}] (${f.provenance})`);
  lines.push('', 'WorkItem timeline:');
  const timeline = input.activity.slice(0, 8);
  if (timeline.length === 0) lines.push('- (none)');
  for (const e of timeline) {
    const kind = e.action_kind ?? e.artifact_type ?? e.node_type;
    lines.push(`- ${kind}: ${e.title} status->${e.work_item_status_after ?? '-'} [${e.node_id}]`);
  }
  lines.push('', 'Attached evidence:');
  const evidence = input.activity.filter((e) => e.artifact_type === 'input_evidence').slice(0, 8);
  if (evidence.length === 0) lines.push('- (none)');
  for (const e of evidence) {
    lines.push(`- [${e.evidence_kind ?? 'note'}] ${e.title} (${e.node_id})`);
    if (e.uri) lines.push(`  URI/path: ${e.uri}`);
    if (e.body.trim() !== '') lines.push(`  Note: ${cut(e.body.trim(), 360)}`);
  }
  const prediction = predictionPrompt(input.prediction, input.mode);
  if (prediction) lines.push('', prediction);
  lines.push(
    '',
    'Expected output:',
    '- What you did, step by step, and the files you changed.',
    '- The exact commands you ran to verify it, with their exit codes.',
    '- What is still open or risky, and what the human must approve.',
    '- A <tv-workitem> block for each concrete follow-up.',
  );
  return lines.join('\n');
}

export interface ConnectorCandidate {
  connectorId: string;
  actionId: string;
  title: string;
  description: string;
  risk: string;
  requiresApproval: boolean;
  runner: string;
  permissions: string;
  input: Record<string, unknown>;
}

/** The AI run prompt followed by a connector action for the agent to plan, never to execute. */
export function connectorCandidatePrompt(base: string, c: ConnectorCandidate): string {
  return [
    base,
    '',
    'CONNECTOR ACTION CANDIDATE',
    `Connector: ${c.connectorId}`,
    `Action: ${c.actionId} — ${c.title}`,
    `Description: ${c.description}`,
    `Risk: ${c.risk} · approval ${c.requiresApproval ? 'required' : 'not required'}`,
    `Runner: ${c.runner}`,
    `Permissions: ${c.permissions}`,
    `Input: ${JSON.stringify(c.input)}`,
    'Plan this action with the WorkItem memory above. Do not call any external API; return the plan and the receipt you would expect.',
  ].join('\n');
}
