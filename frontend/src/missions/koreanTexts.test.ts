// The pure modules' sentences in Korean: the same decisions as in English, every sentence the
// modules compose in Korean (outside data such as ids and commands kept), and nothing that is
// stored keyed by a text changes with the language.
import { describe, expect, it } from 'vitest';
import { cleanupPlan } from './cleanup/cleanupPlan';
import { learningCandidates, learningResultOf } from './drafting/learningCandidates';
import { completionControlModel } from './drafting/completionModel';
import { gateModels } from './gates/model';
import { guidance, type GuidanceInputs } from './guide/guidance';
import { changesText, triageWorkers } from './panelModel';
import type { PartValues } from './panelStore';
import { parseScanResults } from './parsedResults';
import { HEAD, registryWorker, scanOf, scannedWorker } from './testFixtures';
import type { WorkerWorktreeStatus } from './types';

const HANGUL = /[\uac00-\ud7a3]/;
// A sentence of three English words or more: what a Korean sentence must not be.
const ENGLISH_SENTENCE = /\b[A-Za-z]{2,}\b(\s+\b[A-Za-z]{2,}\b){2,}/;
// Names the Korean texts keep, and the fixtures' own data.
const KEPT = /Davedaz Udedizo|RE Rud Evuv EZ|State Doctor|Final Gate|Completion Gate|GraphStore|scripts\/verify-local\.sh|DONE_CANDIDATE/g;

function english(texts: readonly string[]): string[] {
  return texts.filter((t) => {
    const rest = t.replace(KEPT, ' ');
    return ENGLISH_SENTENCE.test(rest) || (!HANGUL.test(rest) && /[a-z]{4}/.test(rest));
  });
}

const doc = (id: string, over: { status?: string; commit?: boolean; risk?: boolean; gaps?: string } = {}) =>
  [
    `# ${id.toUpperCase()} Result`,
    `Status: ${over.status ?? 'DONE_CANDIDATE'}`,
    ...(over.commit === false ? [] : [`Commit: ${HEAD}`]),
    '## Changed files',
    '- `src/app.ts`',
    '## Verification',
    '- `pnpm test` - passed',
    ...(over.risk === false ? [] : ['## Risk', '- high']),
    '## Known gaps',
    `- ${over.gaps ?? 'none'}`,
  ].join('\n');

function worker(id: string, markdown: string, over: Partial<WorkerWorktreeStatus> = {}): WorkerWorktreeStatus {
  return scannedWorker(id, {
    changed_files: [{ path: 'src/app.ts', status: 'modified', source: 'branch', shared_hub: false }],
    result_doc: { present: true, path: `docs/${id}-result.md`, markdown, read_error: null, truncated: false },
    ...over,
  });
}

// w1 claims DONE without a commit or a risk section, w2 is dirty and reports a gap; both change one file.
const scan = scanOf([worker('w1', doc('w1', { status: 'DONE', commit: false, risk: false })), worker('w2', doc('w2', { gaps: 'billing retry not wired' }), { dirty: true })]);
const values = { scan } as unknown as PartValues;

function models(lang: 'en' | 'ko') {
  const parsed = parseScanResults(scan, scan.worktrees, lang);
  return { parsed, gates: gateModels({ values, sessionRun: null, parsed, expected: [], lang }) };
}

function guidanceOf(lang: 'en' | 'ko') {
  const { parsed, gates } = models(lang);
  const inputs: GuidanceInputs = {
    doctor: null, cleanupPlan: gates.cleanupPlan, runnerReceipt: null, fullVerifyReceipt: null, fullVerifyRequiredAfter: null,
    completionGate: gates.completionGate, finalGate: gates.finalGate, evidenceBundle: gates.evidenceBundle, expected: [],
    missingStages: 9, learningCandidates: 2, runs: [{ worker_packets: [{}] }], registryWorkers: 0, parallelWorkers: 2,
    findings: [], acceptances: [], decisions: [], mergeReceipts: [],
  };
  return { parsed, gates, g: guidance(inputs, lang) };
}

describe('the mission panel in Korean', () => {
  it('decides as in English and writes every guidance sentence in Korean', () => {
    const en = guidanceOf('en');
    const ko = guidanceOf('ko');
    // the same statuses, ids and counts in both languages
    expect(ko.g.hardening.scenarios.map((s) => [s.id, s.status])).toEqual(en.g.hardening.scenarios.map((s) => [s.id, s.status]));
    expect(ko.g.next.actions.map((a) => [a.id, a.severity])).toEqual(en.g.next.actions.map((a) => [a.id, a.severity]));
    expect(ko.g.smoke.steps.map((s) => [s.id, s.status])).toEqual(en.g.smoke.steps.map((s) => [s.id, s.status]));
    expect(ko.gates.finalGate.status).toBe(en.gates.finalGate.status);
    expect(ko.gates.evidenceBundle.blockers).toHaveLength(en.gates.evidenceBundle.blockers.length);
    const texts = [
      ko.g.hardening.summary, ko.g.next.summary, ko.g.smoke.summary,
      ...ko.g.hardening.scenarios.flatMap((s) => [s.label, s.detail, s.nextAction]),
      ...ko.g.next.actions.flatMap((a) => [a.title, a.detail, a.action]),
      ...ko.g.smoke.steps.flatMap((s) => [s.label, s.detail, s.nextAction]),
    ];
    expect(english(texts)).toEqual([]);
    expect(ko.g.smoke.steps.find((s) => s.id === 'worker-handoff')?.detail).toBe('레지스트리 워커 0개, 스캔한 병렬 워커 2개.');
  });

  it('writes the gates, the merge queue, the cleanup plan and the parsed findings in Korean', () => {
    const { parsed, gates } = models('ko');
    const texts = [
      gates.finalGate.summary, gates.evidenceBundle.summary, gates.completionGate.summary, gates.cleanupPlan.summary, gates.mergeQueue.policy.reason,
      ...gates.finalGate.checks.flatMap((c) => [c.label, c.detail]),
      ...gates.evidenceBundle.blockers, ...gates.evidenceBundle.reviewItems, ...gates.evidenceBundle.evidence,
      ...gates.cleanupPlan.candidates.map((c) => c.reason),
      ...gates.mergeQueue.deadLetter.flatMap((d) => [...d.reasons, d.nextAction]),
      ...parsed.results.flatMap((r) => [r.gate.summary, ...r.gate.blockers.flatMap((b) => [b.title, b.detail]), ...r.gate.reviewItems.map((b) => b.title)]),
      ...parsed.results.flatMap((r) => [r.card.evidence.reason, r.card.mergeReadiness.summary, ...r.card.mergeReadiness.reasons, r.plan.summary]),
    ];
    expect(english(texts.map((t) => t.replace(/\b(DONE|fake_completion|missing_evidence|underimplementation|unsupported_claim|weak_tests|scope_drift|P[0-3])\b/g, ' ')))).toEqual([]);
    expect(gates.finalGate.summary).toBe(`Final Gate가 차단 점검 ${gates.finalGate.blockingChecks}개로 머지를 막고 있어요.`);
    // a worker's id and a command stay as they are inside the Korean sentence
    expect(gates.mergeQueue.deadLetter.map((d) => d.nextAction)).toContain('w1의 차단 요소를 고치고 검증을 다시 실행한 다음 머지 대기열에 다시 넣으세요.');
    expect(parsed.results[0]!.plan.commands[0]!.summary).toBe('막힘: 명령이 검증 허용 목록에 없어요');
  });

  it('keeps a learning candidate\'s id in both languages, so a lesson recorded in English stays recorded in Korean', () => {
    const en = models('en');
    const ko = models('ko');
    const inputs = (results: typeof en.parsed.results, english?: typeof en.parsed.results) => ({
      results: results.map((r, i) => learningResultOf(r, english?.[i])),
      finalGate: null, findings: [], mergeReceipts: [], executionReceipts: [], learningEvents: [],
    });
    const enIds = learningCandidates(inputs(en.parsed.results)).map((c) => c.id);
    const koCandidates = learningCandidates(inputs(ko.parsed.results, en.parsed.results), 'ko');
    expect(enIds.length).toBeGreaterThan(0);
    expect(koCandidates.map((c) => c.id)).toEqual(enIds);
    expect(english(koCandidates.flatMap((c) => [c.summary, c.lesson, c.reason]))).toEqual([]);
    // a lesson recorded under that id is no longer offered in Korean either
    const recorded = { id: 'le-1', source: 'elsewhere', worker_id: null, summary: 'recorded in English', payload: { learning_candidate_id: enIds[0] } } as never;
    const left = learningCandidates({ ...inputs(ko.parsed.results, en.parsed.results), learningEvents: [recorded] }, 'ko');
    expect(left.map((c) => c.id)).not.toContain(enIds[0]);
  });

  it('writes the plan view\'s control model, the triage and the status board in Korean', () => {
    const model = completionControlModel({ parallelWorkers: 2, registryWorkers: 0, readableResults: 2, gateStatus: 'blocked', gateBlockers: 5, dirtyWorkers: 1, highRiskResults: 1 }, 'ko');
    expect(model.runtimeSummary).toBe('에픽 병렬: 게이트가 문제 5개로 막고 있어요. 워커 완료를 받아들이지 마세요.');
    expect(english([...model.stages.flatMap((s) => [s.label, s.reason, s.nextAction]), ...model.nextMoves])).toEqual([]);
    const triage = triageWorkers([registryWorker('w3', 'blocked')], scan, 'ko');
    expect(english(Object.values(triage.groups).flat().map((e) => e.reason))).toEqual([]);
    expect(changesText(scan.worktrees[0]!, false, 'ko')).toBe('파일 1개');
    // w2 is dirty and unregistered: the plan blocks
    expect(cleanupPlan(scan, [], 'ko').summary).toBe('워크트리를 지우기 전에 정리 차단 요소 1개를 직접 살펴봐야 해요.');
  });
});
