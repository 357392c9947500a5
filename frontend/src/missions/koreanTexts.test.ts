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
import { evaluateResultDocGuardrail, guardrailCategoryLabel, guardrailReportIn, guardrailSummary } from '../actions/guardrail';
import { lookup } from '../i18n/dictionary';
import { runControlDecision } from './drafting/controlDecision';
import { pastedResultCheck } from './drafting/pastedCheck';
import { draftRequest, draftText } from './drafting/requestDraft';
import { statusWord } from './msg';
import { doctorText } from './doctorText';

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

describe('the drafts in Korean', () => {
  const requests = [
    // parallel, with a hard constraint, a soft preference, a non-goal and a risk trigger on a line the outcome leaves out
    'Outcome: the checkout page shows totals\nSplit frontend, backend and test work in parallel\nYou must keep the payment tests\nIf possible keep packets small\nNo auto-merge please',
    '결과: 로그인 화면이 다시 열린다\n반드시 기존 테스트를 지켜야 해\n가능하면 작게',
    'task:',
  ];

  it.each(requests)('drafts %j with the same packets, prompts and control decision in both languages', (request) => {
    const en = draftRequest(request);
    const ko = draftRequest(request, [], 4, 'ko');
    // what the workers get is the English draft in both languages
    expect(ko.workerPackets).toEqual(en.workerPackets);
    expect(ko.runPrompt).toBe(en.runPrompt);
    expect(ko.acceptance).toEqual(en.acceptance);
    // the captain note follows the language, and the run it is saved with decides as in English
    const form = (d: typeof en) => ({ risk_level: d.riskLevel, title: d.title, outcome: d.outcome, captain_note: d.captainNote });
    expect(runControlDecision(form(ko)).mode).toBe(runControlDecision(form(en)).mode);
    expect(runControlDecision(form(ko)).reasons).toEqual(runControlDecision(form(en)).reasons);
    const typed = (line: string) => request.split('\n').reduce((rest, own) => rest.split(own.trim()).join(' '), line);
    expect(english(ko.captainNote.split('\n').map((l) => typed(l).replace(/ZI Ruruzedide Dariruz|[a-z]+\/[a-z]+/g, ' ')))).toEqual([]);
  });

  it('shows every text the draft wrote in Korean and the captain\'s own lines as typed', () => {
    const d = draftRequest(requests[0]!, [
      { id: 'le-1', kind: 'risk', status: 'open', source: 'final_gate', run_id: null, worker_id: null, summary: '결제 테스트가 빠졌어요', lesson: '테스트를 먼저', follow_up: '다시 돌리기', evidence: [], payload: {}, created_at_ms: 1 } as never,
    ]);
    const shown = [
      ...d.acceptance, ...d.hardConstraints.filter((c) => !requests[0]!.includes(c)), ...d.executionReasons, ...d.learningContext,
      ...d.workerPackets.flatMap((p) => [p.title, p.focus, ...p.acceptance]),
      ...draftRequest('fix one thing').workerPackets.flatMap((p) => [p.title, p.focus, ...p.suggested_files]),
      ...draftRequest('fix one thing').executionReasons,
    ].map((text) => draftText(text, 'ko'));
    const typed = (line: string) => requests[0]!.split('\n').reduce((rest, own) => rest.split(own.replace(/^Outcome: /, '')).join(' '), line);
    expect(english(shown.map(typed))).toEqual([]);
    expect(draftText('Constraint respected: Worker cannot declare DONE; only DONE_CANDIDATE with evidence.', 'ko')).toBe(
      '제약을 지킴: 워커는 DONE을 선언할 수 없어요. 증거와 함께 DONE_CANDIDATE만 낼 수 있어요.',
    );
    expect(draftText('Constraint respected: You must keep the payment tests', 'ko')).toBe('제약을 지킴: You must keep the payment tests');
    expect(draftText('[risk/open/final_gate] 결제 테스트가 빠졌어요 Lesson: 테스트를 먼저 Follow-up: 다시 돌리기', 'ko')).toBe(
      '[risk/open/final_gate] 결제 테스트가 빠졌어요 교훈: 테스트를 먼저 후속: 다시 돌리기',
    );
    expect(draftText('auto-locked: billing/payment', 'ko')).toBe('자동 잠금: billing/payment');
    expect(draftText('risk=high -> locked', 'ko')).toBe(`위험=${lookup('ko', 'mview.status.high')} -> 잠김`);
    // English stays as drafted
    for (const text of shown.length ? d.acceptance : []) expect(draftText(text, 'en')).toBe(text);
  });

  it('reviews a pasted result in Korean and sends the English fix packet', () => {
    const text = '# W01\nStatus: DONE\n## Verification\n- `pnpm test` - passed';
    const en = pastedResultCheck(text, 'w01', 'src/a.ts');
    const ko = pastedResultCheck(text, 'w01', 'src/a.ts', 'ko');
    expect([ko.status, ko.workerId, ko.docPath]).toEqual([en.status, en.workerId, en.docPath]);
    expect(ko.fixPrompt).toBe(en.fixPrompt);
    expect(en.fixPrompt).toContain('FIX PACKET for W01');
    expect(en.fixPrompt).toContain('- P0 Worker declared DONE directly:');
    expect(ko.controlFindings.map((f) => f.kind)).toEqual(en.controlFindings.map((f) => f.kind));
    expect(ko.controlFindings[0]!.evidence).toEqual(['2번째 줄: Status: DONE']);
    const shown = [
      ko.report.summary, ...ko.nextActions,
      ...[...ko.controlFindings, ...ko.report.blockers, ...ko.report.reviewItems].flatMap((f) => [f.title, f.detail]),
    ];
    expect(english(shown.map((t) => t.replace(/\b(DONE|P[0-3]|fake_completion|missing_evidence|underimplementation|weak_tests)\b/g, ' ')))).toEqual([]);
    expect(ko.nextActions[0]).toBe('패킷을 돌려보내세요. 직접 쓴 DONE을 증거가 붙은 DONE_CANDIDATE로 바꾸게 하세요.');
  });
});

describe('the guardrail in Korean', () => {
  const input = {
    path: 'docs/w1-result.md', taskId: 'W1', markdown: '# W1\nStatus: DONE\nThis is production ready.', commitStatus: 'none', commitHash: null,
    changedFiles: ['src/app.ts'], testsRun: [{ command: 'rm -rf /', status: 'passed', sourceLine: 3, policyAllowed: false }], evidenceStatus: 'unknown', riskLevel: 'low',
  };

  it('keeps the ids, categories and statuses and shows every line the guardrail wrote in Korean', () => {
    const en = evaluateResultDocGuardrail(input);
    const ko = guardrailReportIn(en, 'ko');
    expect(ko.findings.map((f) => [f.id, f.category, f.blocking])).toEqual(en.findings.map((f) => [f.id, f.category, f.blocking]));
    expect(ko.status).toBe(en.status);
    const blocking = en.findings.filter((f) => f.blocking).length;
    expect(ko.summary).toBe(`막힘: 발견 ${en.findings.length}개, 그중 ${blocking}개가 막아요.`);
    const own = ko.findings.flatMap((f) => [f.required_fix, f.source.requirement, ...f.evidence.filter((e) => !input.markdown.includes(e))]);
    expect(english(own.map((t) => t.replace(/\b(DONE|Risk|Gaps|Known Gaps|HEAD|Decision Gate|diff|rm -rf \/)\b/g, ' ')))).toEqual([]);
    expect(ko.findings.find((f) => f.category === 'unsafe_command')!.evidence).toEqual(['rm -rf /: 정책이 막았어요']);
    // the document's own sentence stays as written
    expect(ko.findings.find((f) => f.category === 'unsupported_claim')!.evidence).toEqual(['This is production ready.']);
    expect(guardrailCategoryLabel('scope_drift', 'ko')).toBe('범위 이탈');
    expect(guardrailCategoryLabel('scope_drift', 'en')).toBe('scope_drift');
    expect(guardrailReportIn(en, 'en')).toBe(en);
    expect(guardrailSummary(evaluateResultDocGuardrail({ ...input, markdown: '' }), 'en')).toBe(evaluateResultDocGuardrail({ ...input, markdown: '' }).summary);
  });

  it('shows the State Doctor\'s and a run\'s status words in Korean', () => {
    const t = (key: string) => lookup('ko', key);
    expect(['pass', 'review', 'block', 'intake', 'cancelled', 'intent'].map((s) => statusWord(t, s))).toEqual(['통과', '검토', '차단', '접수', '취소됨', '의도']);
    expect(statusWord(t, 'something-new')).toBe('something-new');
  });
});

describe('the State Doctor in Korean', () => {
  it.each([
    ['Found residue files: registry.json.lock, x.tmp', '잔여 파일이 있어요: registry.json.lock, x.tmp'],
    ['Worker w1 points to missing result doc docs/w1-result.md', '워커 w1이(가) 없는 결과 문서 docs/w1-result.md을(를) 가리켜요'],
    ['No real exit-code verification receipt is recorded yet.', '종료 코드로 확인한 실제 검증 영수증이 아직 없어요.'],
    ['Latest verification receipt vr-1 failed: pnpm test', '가장 최근 검증 영수증 vr-1이(가) 실패했어요: pnpm test'],
    ['Verification receipt recency', '검증 영수증의 최신성'],
    ['Request result doc for w2', 'w2의 결과 문서 요청하기'],
    ['Found 3 edge(s) whose endpoint is missing from the read model.', '끝점이 읽기 모델에 없는 엣지가 3개 있어요.'],
    ['Merge commit abc123 ("Davedaz Udedizo merge w1") is on HEAD but no merge receipt records it; the merge ran and its receipt was not written.',
      '머지 커밋 abc123("Davedaz Udedizo merge w1")이(가) HEAD에 있지만 그것을 기록한 머지 영수증이 없어요. 머지는 됐는데 영수증이 써지지 않았어요.'],
  ])('shows %j in Korean with its parts', (text, korean) => {
    expect(doctorText(text, 'ko')).toBe(korean);
    expect(doctorText(text, 'en')).toBe(text);
  });

  it('shows a text it does not know as the back end wrote it', () => {
    expect(doctorText('schema v1; registry records: 2', 'ko')).toBe('schema v1; registry records: 2');
    expect(doctorText('Found residue files:', 'ko')).toBe('Found residue files:');
  });
});
