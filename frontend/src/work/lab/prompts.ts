// The texts a rep writes to the graph or hands to an agent. They stay as they are whatever the
// interface language: the lock's record is read back by people and agents alike.
import { predictionPrompt, predictionRecord, type PredictionFields, type RepMode } from '../prediction';
import type { ChangedFile, Contract } from './rep';

export const LOCK_ACTION_TITLE = '예측/인수계약 잠금 (lock-before-reveal)';
export const LOCK_ACTION_BODY = 'AI 결과를 보기 전에 잠근, 수정 불가한 falsifiable 계약.';
export const LOCK_ARTIFACT_TITLE = 'Locked contract + prediction';
export const SCORECARD_ARTIFACT_TITLE = 'Lab scorecard';
export const LEARNED_TITLE = '📓 배운 것';
export const PULL_TITLE = 'AI 결과 + 변경 파일 스냅샷';
export const VERIFY_TITLE_PASS = '검증 증거 — 통과';
export const VERIFY_TITLE_FAIL = '검증 증거 — 실패';
export const DEFAULT_MISSION_TITLE = 'Lab mission';
export const EVIDENCE_CHARS = 4000;

export const sealEvidenceTitle = (verdict: string, score: number) => `평결 ${verdict} · 점수 ${score}`;
export const sealActionTitle = (verdict: string, score: number) => `Lab 평결: ${verdict} (점수 ${score})`;
export const sealActionBody = (missed: readonly string[]) => `놓친 차원: ${missed.length > 0 ? missed.join(', ') : '없음'}`;

const value = (s: string) => (s.trim() === '' ? '(blank)' : s.trim());
const criteriaLines = (s: string) =>
  s
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');

export const hasContract = (c: Contract) => [c.inScope, c.outScope, c.criteria].some((s) => s.trim() !== '');

export function contractText(c: Contract): string {
  const criteria = criteriaLines(c.criteria);
  return [
    `In-scope (only touch these): ${value(c.inScope)}`,
    `Out-of-scope (do NOT touch): ${value(c.outScope)}`,
    criteria.length === 0 ? 'Acceptance criteria: (blank)' : ['Acceptance criteria:', ...criteria.map((l) => `- ${l}`)].join('\n'),
  ].join('\n');
}

/** The locked record: the prediction, the contract and the picked verify commands. */
export function lockBody(p: PredictionFields, mode: RepMode, c: Contract, commands: readonly string[]): string {
  const parts = [predictionRecord(p, mode), '', contractText(c)];
  if (commands.length > 0) parts.push('Verify commands:', ...commands.map((cmd) => `  $ ${cmd}`));
  return parts.join('\n');
}

export function contractPrompt(c: Contract): string | null {
  if (!hasContract(c)) return null;
  const lines = ['HUMAN CONTRACT — locked by the human before you ran:'];
  lines.push(`- In-scope (only touch these): ${value(c.inScope)}`);
  lines.push(`- Out-of-scope (do NOT touch): ${value(c.outScope)}`);
  const criteria = criteriaLines(c.criteria);
  if (criteria.length === 0) lines.push('- Acceptance criteria: (blank)');
  else lines.push('- Acceptance criteria:', ...criteria.map((l) => `  - ${l}`));
  lines.push('If you must go out of scope, STOP and say so instead of doing it silently.');
  return lines.join('\n');
}

/** What "copy prompt" puts on the clipboard; empty when there is nothing to say. */
export function agentPrompt(p: PredictionFields, mode: RepMode, c: Contract): string {
  return [predictionPrompt(p, mode), contractPrompt(c)].filter((s): s is string => s !== null).join('\n\n');
}

export function reviewPrompt(files: readonly ChangedFile[], answer: string): string {
  return [
    'You are a senior North-American software engineer doing a code review.',
    'Judge it on: correctness and edge cases, test coverage, scope creep, readability and naming,',
    'security and data handling, performance, and design.',
    'Critique the code, not the person. Hunt what a junior reviewer would miss; do NOT praise.',
    'Output one finding per line, exactly in this format:',
    '  FILE:LINE | severity | dimension | claim',
    '  severity ∈ {nit, consider, question, blocking}; dimension ∈ {correctness, tests, scope, readability, security, perf, design}.',
    "This is parsed and graded against the human's own review, so keep the format strict.",
    '',
    'Changed files:',
    ...(files.length === 0 ? ['- (no changed files detected)'] : files.map((f) => `- ${f.status} ${f.path}`)),
    '',
    "The agent's own summary of what it did:",
    answer.trim() === '' ? '(none)' : answer.trim(),
  ].join('\n');
}

export function pullSnapshot(answer: string, files: readonly ChangedFile[]): string {
  const cut = [...answer];
  const body = cut.length > EVIDENCE_CHARS ? cut.slice(0, EVIDENCE_CHARS).join('') : answer;
  return [body, '', '--- changed files ---', ...files.map((f) => `${f.status} ${f.path}`)].join('\n');
}

export const cutEvidence = (s: string) => {
  const c = [...s];
  return c.length > EVIDENCE_CHARS ? c.slice(0, EVIDENCE_CHARS).join('') : s;
};
