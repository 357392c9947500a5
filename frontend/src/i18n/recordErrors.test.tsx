// The record commands' messages, word for word as the back end writes them, on a Korean screen:
// the Korean text with the field, file and value-set words translated and the variable parts
// carried over, the original in the tooltip, and English left as the back end wrote it.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendError } from './BackendError';
import { backendErrorText } from './backendErrors';
import { lookup } from './dictionary';
import { TextProvider } from './TextProvider';

afterEach(cleanup);

const HANGUL = /[\uac00-\ud7a3]/;

// [message, the Korean shown, parts that must survive]
const MESSAGES: Array<[string, string, string[]]> = [
  // the shared field checks, with labels of every kind of record
  ['completion-control title must be 160 bytes or less', '제목은(는) 160바이트 이하여야 해요 (한글은 한 글자에 3바이트예요)', ['160']],
  ['completion-control worker packet acceptance must be 800 bytes or less', '작업 패킷 수락 기준은(는) 800바이트 이하여야 해요 (한글은 한 글자에 3바이트예요)', ['800']],
  ['completion-control source request must be 20000 bytes or less', '원래 요청은(는) 20000바이트 이하여야 해요 (한글은 한 글자에 3바이트예요)', ['20000']],
  ['completion-control phase is required', '단계이(가) 비어 있어요. 채운 뒤 다시 저장하세요', []],
  ['completion-control next action must be 300 bytes or less', '다음 할 일은(는) 300바이트 이하여야 해요 (한글은 한 글자에 3바이트예요)', ['300']],
  ['completion-control reissue event summary is required', '재발행 이벤트 요약이(가) 비어 있어요. 채운 뒤 다시 저장하세요', []],
  ['completion-control review finding evidence is required', '증거 항목이(가) 비어 있어요. 채운 뒤 다시 저장하세요', []],
  ['completion-control human acceptance final gate status must be 160 bytes or less', '사람의 수락의 Final Gate 상태은(는) 160바이트 이하여야 해요 (한글은 한 글자에 3바이트예요)', ['160']],
  ['completion-control worktree cleanup verification summary must be 2000 bytes or less', '워크트리 정리 검증 요약은(는) 2000바이트 이하여야 해요 (한글은 한 글자에 3바이트예요)', ['2000']],
  ['completion-control worker packet suggested file list must be 40 items or fewer', '작업 패킷 추천 파일 목록은 40개 이하여야 해요', ['40']],
  ['completion-control run id must be a safe single path segment', '실행 id는 안전한 경로 한 조각이어야 해요 (영문, 숫자, ".", "_", "-")', []],
  ['Davedaz Udedizo review snapshot worker id must be a safe single path segment', '워커 id은(는) 안전한 경로 한 조각이어야 해요 (영문, 숫자, ".", "_", "-")', []],
  ['Davedaz Udedizo review snapshot acceptance target id must be a safe single path segment', '수락 대상 id은(는) 안전한 경로 한 조각이어야 해요 (영문, 숫자, ".", "_", "-")', []],
  ['Davedaz Udedizo review snapshot status must be a short slug', '리뷰 스냅샷 상태는 짧은 슬러그여야 해요 (영문, 숫자, "-", "_", 80바이트 이하)', []],
  ['Davedaz Udedizo review finding requires at least one evidence item', '증거 항목이 하나 이상 있어야 해요', []],
  ['Davedaz Udedizo review finding evidence list must be 20 items or fewer', '증거 목록은 20개 이하여야 해요', ['20']],
  ['Davedaz Udedizo review snapshot payload must be a JSON object', '페이로드는 JSON 객체여야 해요', []],
  ['Davedaz Udedizo review snapshot payload is not JSON: invalid UTF-8 byte at index 3', '페이로드가 JSON이 아니에요: invalid UTF-8 byte at index 3', ['index 3']],
  ['Davedaz Udedizo review snapshot payload must be 80000 bytes or less', '페이로드는 80000바이트 이하여야 해요', ['80000']],
  ['Davedaz Udedizo merge commit must be a short or full git hash', '머지 커밋은(는) 짧은 또는 전체 git 해시여야 해요 (16진수 7~64자)', []],
  // values outside their sets; a blank value leaves nothing after the colon
  ['unknown Davedaz Udedizo external approval risk level: Medium', '외부 승인 위험 수준에 없는 값이에요: Medium', ['Medium']],
  ['unknown completion-control risk level: medium', '실행 위험 수준에 없는 값이에요: medium', ['medium']],
  ['unknown completion-control run status: done', '실행 상태에 없는 값이에요: done', ['done']],
  ['unknown Davedaz Udedizo reissue event status: ', '재발행 이벤트 상태에 없는 값이에요: ', []],
  ['unknown Davedaz Udedizo human acceptance target kind: epic', '사람의 수락 대상 종류에 없는 값이에요: epic', ['epic']],
  // the commands' own rules
  ['completion-control worker packets must be 12 or fewer', '작업 패킷은 12개 이하여야 해요', ['12']],
  ['duplicate completion-control worker packet id: W01', '작업 패킷 id W01이(가) 중복됐어요', ['W01']],
  ['completion-control run run-1700000000000-ship is not tracked', '실행 run-1700000000000-ship을(를) 찾을 수 없어요. 패널을 새로 고친 뒤 다시 시도하세요', ['run-1700000000000-ship']],
  ['approved medium/high/critical external approval requires a rollback plan', '중간·높음·심각 위험의 외부 작업을 승인하려면 롤백 계획이 필요해요', []],
  ['executed medium/high/critical receipt requires a linked external approval id', '중간·높음·심각 위험의 작업을 실행됨으로 기록하려면 연결된 외부 승인 id가 필요해요', []],
  ['merged receipt requires a merge commit hash', '머지됨 영수증에는 머지 커밋 해시가 필요해요', []],
  ['removed worktree cleanup receipt requires verification summary', '지워진 워크트리의 정리 영수증에는 검증 요약이 필요해요', []],
  ['Davedaz Udedizo learning events record learning-risk-7 was stored, but its graph mirror failed: disk full', '학습 이벤트 기록 learning-risk-7은(는) 저장됐지만 그래프에 반영하지 못했어요: disk full', ['learning-risk-7', 'disk full']],
  // the record files
  [
    'Davedaz Udedizo completion-control state could not be read at /r/.veskel/mission-control/completion-control.json: Permission denied',
    '완료 관리 상태 파일을 /r/.veskel/mission-control/completion-control.json에서 읽지 못했어요: Permission denied',
    ['/r/.veskel/mission-control/completion-control.json', 'Permission denied'],
  ],
  ['Davedaz Udedizo merge receipts are not valid JSON at /r/m.json: missing field `updated_at_ms` at line 1 column 80', '/r/m.json의 머지 영수증 파일이 올바른 JSON이 아니에요: missing field `updated_at_ms` at line 1 column 80', ['line 1 column 80']],
  ['Davedaz Udedizo human acceptance is not valid JSON at /r/h.json: EOF while parsing', '/r/h.json의 사람의 수락 파일이 올바른 JSON이 아니에요: EOF while parsing', ['/r/h.json']],
  ['unsupported Davedaz Udedizo human acceptance schema version 2', '사람의 수락 파일의 스키마 버전 2은(는) 지원하지 않아요', ['2']],
  ['Davedaz Udedizo completion-control state state has no parent directory', '완료 관리 상태 파일에 상위 폴더가 없어요', []],
  ['Davedaz Udedizo review findings parent escaped the repo root', '리뷰 발견 파일의 상위 폴더가 저장소 루트 밖에 있어요', []],
  ['Davedaz Udedizo completion-control parent could not be created at /r/.veskel/mission-control: Read-only file system', '완료 관리 파일의 상위 폴더 /r/.veskel/mission-control을(를) 만들지 못했어요: Read-only file system', ['Read-only file system']],
  ['Davedaz Udedizo merge decisions could not be serialized: invalid UTF-8', '머지 결정 파일을 JSON으로 만들지 못했어요: invalid UTF-8', ['invalid UTF-8']],
  ['Davedaz Udedizo external approvals temporary file could not be created at /r/a.tmp: No space left on device', '외부 승인 임시 파일을 /r/a.tmp에 만들지 못했어요: No space left on device', ['/r/a.tmp']],
  ['Davedaz Udedizo external approvals temporary file could not be written at /r/a.tmp: No space left on device', '외부 승인 임시 파일을 /r/a.tmp에 쓰지 못했어요: No space left on device', ['/r/a.tmp']],
  ['Davedaz Udedizo execution receipts temporary file could not be synced at /r/e.tmp: Input/output error', '실행 영수증 임시 파일 /r/e.tmp을(를) 디스크에 기록하지 못했어요: Input/output error', ['/r/e.tmp']],
  ['Davedaz Udedizo human acceptance could not be atomically moved from /r/a.tmp to /r/human-acceptance.json: Permission denied', '사람의 수락 파일을 /r/a.tmp에서 /r/human-acceptance.json(으)로 옮기지 못했어요: Permission denied', ['/r/human-acceptance.json']],
  // a draft or update the decoder refused, inside the argument reader's message
  [
    'invalid args `draft` for command `parallel_mission_completion_run_create`: invalid type: null, expected a sequence',
    '명령 `parallel_mission_completion_run_create`의 인수 `draft`이(가) 잘못됐어요: 값의 형식이 맞지 않아요: 목록이(가) 와야 하는데 null이(가) 왔어요',
    ['parallel_mission_completion_run_create'],
  ],
  [
    'invalid args `draft` for command `parallel_mission_reissue_event_create`: invalid type: string "a, expected b", expected a boolean',
    '명령 `parallel_mission_reissue_event_create`의 인수 `draft`이(가) 잘못됐어요: 값의 형식이 맞지 않아요: 참/거짓 값이(가) 와야 하는데 string "a, expected b"이(가) 왔어요',
    ['string "a, expected b"'],
  ],
  [
    'invalid args `draft` for command `parallel_mission_reissue_event_create`: invalid length 6, expected struct MissionControlReissueEventDraft with 7 elements',
    '명령 `parallel_mission_reissue_event_create`의 인수 `draft`이(가) 잘못됐어요: 값의 길이가 맞지 않아요: 6개 요소, 기대한 것은 struct MissionControlReissueEventDraft with 7 elements',
    ['6', 'with 7 elements'],
  ],
  [
    'invalid args `update` for command `parallel_mission_completion_run_update`: duplicate field `status`',
    '명령 `parallel_mission_completion_run_update`의 인수 `update`이(가) 잘못됐어요: `status` 필드가 두 번 들어 있어요',
    ['`status`'],
  ],
  ['invalid args `draft` for command `parallel_mission_learning_event_create`: missing field `lesson`', '명령 `parallel_mission_learning_event_create`의 인수 `draft`이(가) 잘못됐어요: `lesson` 필드가 없어요', ['`lesson`']],
];

const korean = { get: () => 'ko', set: () => true, remove: () => true, keys: () => [] };

describe('record messages on a Korean screen', () => {
  it.each(MESSAGES)('%s', (message, text, parts) => {
    expect(backendErrorText(message, 'ko')).toEqual({ text, original: message, known: true });
    for (const part of parts) expect(text).toContain(part);
    // English shows the back end's words unchanged
    expect(backendErrorText(message, 'en')).toEqual({ text: message, original: message, known: true });
    // rendered: the Korean text, the original in the tooltip
    const { container } = render(
      <TextProvider store={korean}>
        <BackendError message={message} />
      </TextProvider>,
    );
    const shown = container.querySelector('[data-backend-error="known"]')!;
    expect(shown.textContent).toBe(text);
    expect(shown.getAttribute('title')).toBe(lookup('ko', 'backend.original').replace('{text}', message));
  });

  it('names every field, file and value set the record commands use in Korean', () => {
    // the labels and titles of the back end's record modules, as its messages carry them
    const words = [
      'title', 'source request', 'outcome', 'worker packet title', 'worker packet focus', 'worker packet prompt', 'worker packet suggested file',
      'worker packet acceptance', 'phase', 'next action', 'run id', 'worker id', 'snapshot id', 'decision id', 'merge decision id', 'approval id',
      'acceptance target id', 'reissue event summary', 'reissue prompt excerpt', 'learning event source', 'learning event summary',
      'learning event lesson', 'learning event follow-up', 'merge decision summary', 'merge decision note', 'review finding severity',
      'review finding title', 'review finding detail', 'review finding evidence', 'merge receipt summary', 'merge receipt verification summary',
      'merge receipt note', 'review snapshot summary', 'human acceptance final gate status', 'human acceptance summary', 'human acceptance note',
      'external approval target', 'external approval summary', 'external approval note', 'external approval rollback plan',
      'execution receipt target', 'execution receipt summary', 'execution receipt note', 'provider receipt id', 'worktree cleanup worker id',
      'worktree cleanup path', 'worktree cleanup branch', 'worktree cleanup command', 'worktree cleanup summary',
      'worktree cleanup verification summary', 'worktree cleanup note',
    ];
    const english = words.filter((w) => !HANGUL.test(backendErrorText(`completion-control ${w} is required`, 'ko').text));
    expect(english).toEqual([]);
    const sets = [
      'completion-control risk level', 'completion-control run status', 'Davedaz Udedizo review snapshot kind', 'Davedaz Udedizo merge decision status',
      'Davedaz Udedizo merge receipt status', 'Davedaz Udedizo worktree cleanup receipt status', 'Davedaz Udedizo reissue event kind',
      'Davedaz Udedizo reissue event status', 'Davedaz Udedizo review finding source', 'Davedaz Udedizo review finding status',
      'Davedaz Udedizo external approval status', 'Davedaz Udedizo external approval risk level', 'Davedaz Udedizo external approval action kind',
      'Davedaz Udedizo execution receipt status', 'Davedaz Udedizo learning event kind', 'Davedaz Udedizo learning event status',
      'Davedaz Udedizo human acceptance status', 'Davedaz Udedizo human acceptance target kind', 'Davedaz Udedizo worker status',
    ];
    expect(sets.filter((s) => /[a-z]{3}/.test(backendErrorText(`unknown ${s}: x`, 'ko').text.replace(': x', '')))).toEqual([]);
    const files = [
      'completion-control state', 'review snapshots', 'review findings', 'merge decisions', 'merge receipts', 'reissue events', 'learning events',
      'worktree cleanup receipts', 'verification runs', 'external approvals', 'execution receipts', 'human acceptance', 'registry',
    ];
    expect(files.filter((f) => /[a-z]{3}/.test(backendErrorText(`Davedaz Udedizo ${f} could not be serialized: x`, 'ko').text.replace(': x', '')))).toEqual([]);
  });

  it('leaves a label it has no word for as the back end wrote it, still in a Korean sentence', () => {
    expect(backendErrorText('completion-control gizmo is required', 'ko').text).toBe('gizmo이(가) 비어 있어요. 채운 뒤 다시 저장하세요');
  });
});
