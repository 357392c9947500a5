// The pasted result check: a worker's result text pasted by the captain, read like a result
// document, gated like one, plus a control finding for a worker that declared its own work done.

import { completionGateReport, type CompletionGateReport, type GateFinding } from '../parsedResults';
import { readResultDoc, type EvidenceItem, type ResultCard } from '../resultDoc';

export interface PastedReview {
  workerId: string;
  docPath: string;
  status: 'blocked' | 'needs-review' | 'passed';
  card: ResultCard | null;
  evidence: EvidenceItem[];
  report: CompletionGateReport;
  controlFindings: GateFinding[];
  nextActions: string[];
  fixPrompt: string | null;
  parseError: string | null;
}

export function pastedWorkerId(typed: string): string {
  const id = (typed.trim() || 'paste')
    .trim()
    .replace(/[^\p{L}\p{N}_-]+/gu, '-')
    .replace(/^-+|-+$/g, '')
    .toUpperCase();
  return id || 'PASTE';
}

export function typedFiles(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/[\n,]/)) {
    const f = raw.trim();
    if (f && !out.includes(f)) out.push(f);
  }
  return out;
}

const DONE_LINE = /(?<![\p{L}\p{N}_])status\s*:\s*done(?![\p{L}\p{N}_])/iu;
const DONE_CANDIDATE = /(?<![\p{L}\p{N}_])done_candidate(?![\p{L}\p{N}_])/iu;

function fakeDone(text: string): GateFinding[] {
  const evidence = text
    .split(/\r?\n/)
    .map((line, i) => ({ line: line.trim(), n: i + 1 }))
    .filter(({ line }) => DONE_LINE.test(line) && !DONE_CANDIDATE.test(line))
    .map(({ line, n }) => `line ${n}: ${line}`);
  if (evidence.length === 0) return [];
  return [
    {
      kind: 'fake-done',
      severity: 'P0',
      title: 'Worker declared DONE directly',
      detail: 'Workers cannot declare DONE. They must submit DONE_CANDIDATE or BLOCKED_REQUEST and let the gate decide.',
      evidence,
    },
  ];
}

const BLOCKER_ACTIONS: Record<string, string> = {
  'missing-result-doc': 'Require a readable result doc or pasted result summary before accepting work.',
  'missing-commit': 'Ask the worker to commit the implementation and report the exact commit hash.',
  'commit-mismatch': 'Ask the worker to commit the implementation and report the exact commit hash.',
  'missing-verification': 'Send back for real verification output from the relevant test/typecheck/build gate.',
  'failed-verification': 'Send back for real verification output from the relevant test/typecheck/build gate.',
  'unknown-verification': 'Send back for real verification output from the relevant test/typecheck/build gate.',
  'underreported-files': 'Send back for a complete changed-file list matching the scanner.',
  'forbidden-touch': 'Require SCOPE_CHANGE or revert the out-of-scope changes before review.',
  'known-gap': 'Do not accept the packet; convert the blocking gap into a follow-up fix packet.',
  risk: 'Keep the packet in human review until high-risk evidence is checked.',
};

function dedupeCaseless(items: string[]): string[] {
  const seen = new Set<string>();
  return items.filter((i) => {
    const k = i.toLowerCase();
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

function fixPrompt(workerId: string, card: ResultCard | null, report: CompletionGateReport, control: GateFinding[], actions: string[]): string {
  const line = (f: GateFinding) => `- ${f.severity} ${f.title}: ${f.detail}`;
  const blocking = [...control, ...report.blockers].map(line);
  const review = report.reviewItems.map(line);
  return [
    `FIX PACKET for ${workerId}`,
    '',
    'Davedaz Udedizo rejected the previous worker result. Do not defend the prior result; fix the evidence or implementation.',
    '',
    `Task: ${card ? `${card.taskId} ${card.title}`.trim() : workerId}`,
    `Gate status: ${report.status}`,
    '',
    'Blocking findings:',
    ...(blocking.length > 0 ? blocking : ['- None.']),
    '',
    'Review findings:',
    ...(review.length > 0 ? review : ['- None.']),
    '',
    'Required next actions:',
    ...actions.map((a) => `- ${a}`),
    '',
    'Required output:',
    '- STATUS: DONE_CANDIDATE or BLOCKED_REQUEST only.',
    '- Exact changed files.',
    '- Exact verification commands and actual output.',
    '- Remaining gaps, if any, with severity.',
    '- Commit hash, if code changed.',
  ].join('\n');
}

export function pastedResultCheck(text: string, typedWorkerId: string, typedChangedFiles: string): PastedReview {
  const workerId = pastedWorkerId(typedWorkerId);
  const docPath = `pasted-${workerId.toLowerCase()}-result.md`;
  const files = typedFiles(typedChangedFiles);
  let card: ResultCard;
  let evidence: EvidenceItem[];
  let report: CompletionGateReport;
  try {
    ({ card, evidence } = readResultDoc(docPath, text, { taskId: workerId, workerId }));
    report = completionGateReport({ taskId: card.taskId, workerId, card, scannerFiles: files });
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    const missing = completionGateReport({ taskId: workerId, workerId, card: null, scannerFiles: files });
    const control: GateFinding[] = [
      { kind: 'parse-error', severity: 'P0', title: 'Worker result could not be parsed', detail: message, evidence: [docPath] },
    ];
    const actions = ['Ask the worker for a result summary with commit, changed files, tests, gaps, and risks.'];
    return {
      workerId, docPath, status: 'blocked', card: null, evidence: [], report: missing, controlFindings: control,
      nextActions: actions, fixPrompt: fixPrompt(workerId, null, missing, control, actions), parseError: message,
    };
  }
  const control = fakeDone(text);
  const status = control.some((f) => f.severity === 'P0') || report.status === 'blocked' ? 'blocked' : report.status;
  const actions: string[] = [];
  if (control.some((f) => f.kind === 'fake-done'))
    actions.push('Send the packet back: replace direct DONE with DONE_CANDIDATE plus evidence.');
  for (const b of report.blockers) {
    const action = BLOCKER_ACTIONS[b.kind];
    if (action) actions.push(action);
  }
  if (report.reviewItems.length > 0) actions.push('Review non-blocking findings before marking the worker ready.');
  if (report.status === 'passed' && control.length === 0)
    actions.push('Mark the worker ready only after matching this pasted result to the scanned worktree.', 'Run the integration gate before merge.');
  const nextActions = dedupeCaseless(actions);
  return {
    workerId,
    docPath,
    status,
    card,
    evidence,
    report,
    controlFindings: control,
    nextActions,
    fixPrompt: status === 'passed' ? null : fixPrompt(workerId, card, report, control, nextActions),
    parseError: null,
  };
}
