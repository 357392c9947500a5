// A drafted run, from the request to the draft the save sends, against the back end's own checks
// of a completion run: every text within its byte limit, every list within its item limit. The
// rules below are the back end's, written out here with its numbers and messages, so a limit the
// front end gets wrong fails here with the message the Korean user met.
// (A .tsx file so it runs with the DOM: the form drafts come through the panel's record module.)
import { describe, expect, it } from 'vitest';
import { emptyRunForm, formFromDraft, runDraft, type FormPacket } from '../records/drafts';
import { draftRequest, fitPrompt, promptWithAcceptance } from './requestDraft';

const bytes = (text: string) => new TextEncoder().encode(text).length;
const chars = (text: string) => Array.from(text).length;

function text(label: string, value: unknown, max: number): string | null {
  const t = String(value ?? '').trim();
  if (t === '') return `completion-control ${label} is required`;
  return bytes(t) > max ? `completion-control ${label} must be ${max} bytes or less` : null;
}

function list(label: string, items: unknown, maxItems: number, maxBytes: number): string | null {
  const all = items as string[];
  if (all.length > maxItems) return `completion-control ${label} list must be ${maxItems} items or fewer`;
  for (const item of all) {
    if (item.trim() === '') continue;
    const wrong = text(label, item, maxBytes);
    if (wrong) return wrong;
  }
  return null;
}

/** The create command's checks of a run draft, in its order; the first failure or null. */
function backEndCheck(draft: Record<string, unknown>): string | null {
  const packets = draft.worker_packets as Array<Record<string, unknown>>;
  const first = (...checks: Array<() => string | null>) => checks.reduce<string | null>((found, c) => found ?? c(), null);
  return first(
    () => text('title', draft.title, 160),
    () => (String(draft.source_request ?? '').trim() === '' ? null : text('source request', draft.source_request, 20000)),
    () => text('outcome', draft.outcome, 2000),
    () => (packets.length > 12 ? 'completion-control worker packets must be 12 or fewer' : null),
    ...packets.map((p) => () =>
      first(
        () => (/^[A-Za-z0-9][A-Za-z0-9._-]{0,159}$/.test(String(p.id).trim()) && !String(p.id).includes('..') ? null : 'completion-control run id must be a safe single path segment'),
        () => text('worker packet title', p.title, 160),
        () => text('worker packet focus', p.focus, 800),
        () => text('worker packet prompt', p.prompt, 20000),
        () => list('worker packet suggested file', p.suggested_files, 40, 300),
        () => list('worker packet acceptance', p.acceptance, 30, 800),
      ),
    ),
  );
}

// The two requests measured on a Korean screen: a first line of 69 characters (207 bytes under
// the title's 160), and a request of about 400 characters whose outcome made an acceptance item
// of more than 800 bytes.
const FIRST_LINE_69 = Array.from('결제 화면에서 환불 버튼이 보이지 않는 문제를 고치고 사용자에게 보이는 안내 문구와 오류 메시지를 한국어로 분명하게 정리해 주세요').slice(0, 69).join('');
const REQUEST_400 = Array.from(
  [
    '로그인 이후 대시보드로 돌아가는 흐름이 가끔 끊깁니다.',
    '사용자가 결제 정보를 저장한 뒤 새로 고침하면 입력한 값이 사라지는 문제도 있어요.',
    '반드시 기존 테스트가 모두 통과해야 하고 새 테스트를 추가해야 합니다.',
    '가능하면 화면 문구는 짧게 유지하고 버튼 배치는 바꾸지 않았으면 좋겠어요.',
    '자동 머지는 하지 말고 캡틴이 직접 검토한 뒤에 합칩니다.',
    '변경한 파일 목록과 실행한 명령의 실제 출력을 결과 문서에 남겨 주세요.',
    '작업이 끝나면 DONE_CANDIDATE로만 보고하고 막히면 BLOCKED_REQUEST로 알려 주세요.',
    '화면, 백엔드, 검증을 나누어 병렬로 진행해도 됩니다. 문서의 설명도 함께 고쳐 주세요. 마지막으로 릴리스 노트 초안을 남겨 주세요.',
    '모바일 화면에서도 같은 흐름이 깨지지 않는지 확인하고, 확인한 기기와 브라우저를 적어 주세요.',
  ].join(' '),
)
  .slice(0, 400)
  .join('');

const REQUESTS: Array<[string, string]> = [
  ['a first line of 69 Korean characters', `${FIRST_LINE_69}\n반드시 테스트를 돌려 주세요.`],
  ['a Korean request of 400 characters', REQUEST_400],
  ['the same request on separate lines', REQUEST_400.replace(/\. /g, '.\n')],
  // beyond what was measured: a request long in every part the draft copies into packets
  ['one huge line holding a hard constraint', `반드시 ${'결제 흐름을 검증하고 😀 '.repeat(3000)}`],
  ['a single sentence with no end, past every limit', `목표: ${'화면과 백엔드와 테스트를 병렬로 '.repeat(700)}`],
  ['many long constraint, preference and non-goal lines', Array.from({ length: 30 }, (_, i) => `${i}번 반드시 하지 말 것 가능하면 ${'긴 설명 '.repeat(400)}`).join('\n')],
];

describe('a drafted run against the back end limits', () => {
  it('has the measured requests as they were', () => {
    expect(chars(FIRST_LINE_69)).toBe(69);
    expect(bytes(FIRST_LINE_69)).toBeGreaterThan(160);
    expect(chars(REQUEST_400)).toBe(400);
  });

  it.each(REQUESTS)('%s: the draft on the form and the draft saved pass every check', (_, request) => {
    const d = draftRequest(request);
    const form = formFromDraft({ ...emptyRunForm(), source_request: request }, d);
    const sent = runDraft(form);
    expect(backEndCheck(sent)).toBeNull();
    // the form already held what is sent: the save cut nothing the captain could not see
    expect(sent.title).toBe(form.title);
    expect(sent.outcome).toBe(form.outcome);
    for (const [i, p] of (sent.worker_packets as Array<Record<string, unknown>>).entries()) {
      const shown = form.worker_packets[i]!;
      expect(p.acceptance).toEqual(shown.acceptance);
      expect(p.prompt).toBe(shown.prompt);
    }
  });

  it('cuts the 69-character title by bytes between syllables, with its mark inside the limit', () => {
    const { title } = draftRequest(`${FIRST_LINE_69}\n다음 줄`);
    expect(bytes(title)).toBeLessThanOrEqual(160);
    expect(title.endsWith('…')).toBe(true);
    expect(FIRST_LINE_69.startsWith(title.slice(0, -1))).toBe(true);
    // an English title is no longer held to 80 characters: its 160 bytes allow more
    const english = 'Make the mission panel save long Korean requests without refusing them at the title limit';
    expect(draftRequest(english).title).toBe(english);
  });

  it('turns a long outcome into acceptance items split at sentence ends, on the form and in the prompt', () => {
    const d = draftRequest(REQUEST_400);
    const outcomeItems = d.acceptance.filter((a) => !/^(Relevant|No fake|Every worker|Single worker|Constraint respected)/.test(a));
    expect(outcomeItems.length).toBeGreaterThan(1);
    expect(outcomeItems[0]!.startsWith('User outcome is satisfied: ')).toBe(true);
    for (const item of outcomeItems.slice(0, -1)) expect(item).toMatch(/(다|요|[.!?])\.?$/);
    expect(outcomeItems.join(' ')).toBe(`User outcome is satisfied: ${d.outcome}`);
    // each packet carries the whole outcome and the four items after it
    const packet = d.workerPackets[0]!;
    expect(packet.acceptance.slice(1)).toEqual(d.acceptance.slice(0, outcomeItems.length + 4));
    for (const item of packet.acceptance) expect(packet.prompt).toContain(`- ${item}`);
  });
});

describe('editing a packet', () => {
  const packet = (): FormPacket => {
    const p = draftRequest(REQUEST_400).workerPackets[0]!;
    return { id: p.id, title: p.title, focus: p.focus, riskLevel: p.risk_level, suggestedFiles: p.suggested_files, acceptance: p.acceptance, prompt: p.prompt };
  };

  it('rewrites the prompt\'s acceptance block and nothing else', () => {
    const p = packet();
    const edited = promptWithAcceptance(p.prompt, ['  first  ', '', 'second']);
    const before = p.prompt.split('\n');
    const after = edited.split('\n');
    const at = before.indexOf('Acceptance:');
    expect(after.slice(at, at + 4)).toEqual(['Acceptance:', '- first', '- second', '']);
    expect(after.slice(0, at)).toEqual(before.slice(0, at));
    expect(after.slice(at + 3)).toEqual(before.slice(before.indexOf('', at)));
    expect(promptWithAcceptance('no block here', ['a'])).toBe('no block here');
  });

  it('holds typed acceptance to 30 items of 800 bytes, and a huge prompt to 20000 bytes with its output block', () => {
    const typed = Array.from({ length: 40 }, (_, i) => `${i} ${'검증 '.repeat(300)}`);
    const p = { ...packet(), acceptance: typed, prompt: promptWithAcceptance(packet().prompt, typed) };
    const sent = runDraft({ ...emptyRunForm(), title: 't', outcome: 'o', worker_packets: [p] });
    expect(backEndCheck(sent)).toBeNull();
    const acceptance = (sent.worker_packets as Array<{ acceptance: string[] }>)[0]!.acceptance;
    expect(acceptance).toHaveLength(30);
    // items 30 to 40 were joined into the last one, not dropped silently before the cut
    expect(acceptance[29]!.startsWith(`${typed[29]!.slice(0, 10)}`)).toBe(true);

    const huge = fitPrompt(`PACKET W01: x\n${'제약 '.repeat(20000)}\n\nRequired output:\n- STATUS: DONE_CANDIDATE or BLOCKED_REQUEST only.\n\nDo not stop.`);
    expect(bytes(huge)).toBeLessThanOrEqual(20000);
    expect(huge.endsWith('Required output:\n- STATUS: DONE_CANDIDATE or BLOCKED_REQUEST only.\n\nDo not stop.')).toBe(true);
  });
});
