// The pasted result check: a worker's result text pasted by the captain, read like a result
// document, gated like one, plus a control finding for a worker that declared its own work done.
// The review is shown in the interface language; the fix packet, which goes back to the worker
// agent, is always the English one.

import type { Lang } from '../../i18n/dictionary';
import { msgOf, type Msg } from '../msg';
import { completionGateReport, type CompletionGateReport, type GateFinding, type ReaderOptions } from '../parsedResults';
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

function fakeDone(text: string, m: Msg): GateFinding[] {
  const evidence = text
    .split(/\r?\n/)
    .map((line, i) => ({ line: line.trim(), n: i + 1 }))
    .filter(({ line }) => DONE_LINE.test(line) && !DONE_CANDIDATE.test(line))
    .map(({ line, n }) => m('mdraft.paste.line', { n, line }));
  if (evidence.length === 0) return [];
  return [
    {
      kind: 'fake-done',
      severity: 'P0',
      title: m('mdraft.paste.fakeDoneTitle'),
      detail: m('mdraft.paste.fakeDoneDetail'),
      evidence,
    },
  ];
}

// The next action each blocker kind asks for, by dictionary key.
const BLOCKER_ACTIONS: Record<string, string> = {
  'missing-result-doc': 'mdraft.paste.needDoc',
  'missing-commit': 'mdraft.paste.commit',
  'commit-mismatch': 'mdraft.paste.commit',
  'missing-verification': 'mdraft.paste.verify',
  'failed-verification': 'mdraft.paste.verify',
  'unknown-verification': 'mdraft.paste.verify',
  'underreported-files': 'mdraft.paste.files',
  'forbidden-touch': 'mdraft.paste.scope',
  'known-gap': 'mdraft.paste.gap',
  risk: 'mdraft.paste.risk',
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

export function pastedResultCheck(
  text: string,
  typedWorkerId: string,
  typedChangedFiles: string,
  lang: Lang = 'en',
  options: ReaderOptions = {},
): PastedReview {
  const shown = reviewIn(text, typedWorkerId, typedChangedFiles, lang, options);
  if (lang === 'en' || shown.fixPrompt === null) return shown;
  return { ...shown, fixPrompt: reviewIn(text, typedWorkerId, typedChangedFiles, 'en', options).fixPrompt };
}

function reviewIn(text: string, typedWorkerId: string, typedChangedFiles: string, lang: Lang, options: ReaderOptions): PastedReview {
  const m = msgOf(lang);
  const workerId = pastedWorkerId(typedWorkerId);
  const docPath = `pasted-${workerId.toLowerCase()}-result.md`;
  const files = typedFiles(typedChangedFiles);
  let card: ResultCard;
  let evidence: EvidenceItem[];
  let report: CompletionGateReport;
  try {
    // the files the captain typed are the worker's changed files: the text may name them in any form
    ({ card, evidence } = readResultDoc(docPath, text, { taskId: workerId, workerId, lang, checkCommands: options.checkCommands ?? [], changedFiles: files }));
    report = completionGateReport({ taskId: card.taskId, workerId, card, scannerFiles: files, lang });
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    const missing = completionGateReport({ taskId: workerId, workerId, card: null, scannerFiles: files, lang });
    const control: GateFinding[] = [
      { kind: 'parse-error', severity: 'P0', title: m('mdraft.paste.parseTitle'), detail: message, evidence: [docPath] },
    ];
    const actions = [m('mdraft.paste.askSummary')];
    return {
      workerId, docPath, status: 'blocked', card: null, evidence: [], report: missing, controlFindings: control,
      nextActions: actions, fixPrompt: fixPrompt(workerId, null, missing, control, actions), parseError: message,
    };
  }
  const control = fakeDone(text, m);
  const status = control.some((f) => f.severity === 'P0') || report.status === 'blocked' ? 'blocked' : report.status;
  const actions: string[] = [];
  if (control.some((f) => f.kind === 'fake-done')) actions.push(m('mdraft.paste.sendBack'));
  for (const b of report.blockers) {
    const action = BLOCKER_ACTIONS[b.kind];
    if (action) actions.push(m(action));
  }
  if (report.reviewItems.length > 0) actions.push(m('mdraft.paste.reviewItems'));
  if (report.status === 'passed' && control.length === 0) actions.push(m('mdraft.paste.markReady'), m('mdraft.paste.integration'));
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
