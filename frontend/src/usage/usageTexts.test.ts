import { describe, expect, it } from 'vitest';
import { usageText } from './usageTexts';

// The back end's texts as it writes them (src/tools/usage.cpp), and what each language shows.
describe('usageText', () => {
  it.each([
    [
      'claude.ai 실제 사용량 (api/oauth/usage) — 토큰 0, 사용량 조회만.',
      'Measured usage from claude.ai (api/oauth/usage): a usage lookup only, no tokens spent.',
      'claude.ai 실제 사용량 (api/oauth/usage): 사용량 조회만 하고 토큰은 쓰지 않아요.',
    ],
    [
      '추정 — 로컬 transcript 기준. 5h%는 최근 7일 최대 5시간 사용량 대비, 주간은 누적 토큰(공식 한도 미공개).',
      'Estimate from local transcripts. The 5h % compares the last 5 hours with the busiest 5 hours of the past 7 days; weekly is the token total (the official limits are not published).',
      '로컬 대화 기록으로 낸 추정치예요. 5h %는 최근 5시간을 지난 7일 중 가장 많이 쓴 5시간에 견준 값이고, 주간은 누적 토큰이에요 (공식 한도는 공개되지 않았어요).',
    ],
    [
      "keychain 접근 거부/없음 — 앱이 'Claude Code-credentials' 못 읽음 (동의 프롬프트 미허용?) no such item; .credentials.json: Permission denied",
      "Keychain access refused or missing: couldn't read 'Claude Code-credentials' (was the consent prompt declined?) no such item; .credentials.json: Permission denied",
      "키체인 접근이 거부됐거나 항목이 없어요: 'Claude Code-credentials'를 읽지 못했어요 (동의 프롬프트를 허용하지 않았나요?) no such item; .credentials.json: Permission denied",
    ],
    // an empty reason leaves nothing behind
    [
      "keychain 접근 거부/없음 — 앱이 'Claude Code-credentials' 못 읽음 (동의 프롬프트 미허용?) ",
      "Keychain access refused or missing: couldn't read 'Claude Code-credentials' (was the consent prompt declined?) ",
      "키체인 접근이 거부됐거나 항목이 없어요: 'Claude Code-credentials'를 읽지 못했어요 (동의 프롬프트를 허용하지 않았나요?) ",
    ],
    ['keychain: security 실행 실패 (No such file or directory)', "Keychain: couldn't run security (No such file or directory)", '키체인: security를 실행하지 못했어요 (No such file or directory)'],
    ['keychain: 출력이 UTF-8 아님', 'Keychain: the output is not UTF-8', '키체인: 출력이 UTF-8이 아니에요'],
    ['keychain: JSON 파싱 실패 (line 1, column 2)', "Keychain: couldn't parse the credentials as JSON (line 1, column 2)", '키체인: 자격 증명을 JSON으로 읽지 못했어요 (line 1, column 2)'],
    ['keychain: claudeAiOauth 필드 없음', 'Keychain: no claudeAiOauth field', '키체인: claudeAiOauth 필드가 없어요'],
    ['keychain: accessToken 없음', 'Keychain: no accessToken', '키체인: accessToken이 없어요'],
    ['http: 응답 JSON 파싱 실패 (byte 3)', "HTTP: couldn't parse the response as JSON (byte 3)", 'HTTP: 응답을 JSON으로 읽지 못했어요 (byte 3)'],
    ['shape: five_hour 필드 없음 (엔드포인트 변경?)', 'Unexpected answer: no five_hour field (has the endpoint changed?)', '예상과 다른 응답: five_hour 필드가 없어요 (엔드포인트가 바뀌었나요?)'],
    ['http: status 302 (redirect not followed)', 'HTTP: status 302 (a redirect, not followed)', 'HTTP: 상태 302 (리디렉션은 따라가지 않아요)'],
    ['http: status 401', 'HTTP: status 401', 'HTTP: 상태 401'],
    ['http: response larger than 4194304 bytes', 'HTTP: the response is larger than 4194304 bytes', 'HTTP: 응답이 4194304바이트보다 커요'],
    [
      'http: refusing ftp://x: only https (or http to 127.0.0.1) is allowed',
      'HTTP: refusing ftp://x: only https (or http to 127.0.0.1) is allowed',
      'HTTP: ftp://x 거부: https(또는 127.0.0.1로 가는 http)만 허용해요',
    ],
    ['http: cannot create a request', "HTTP: couldn't create a request", 'HTTP: 요청을 만들지 못했어요'],
    [
      'http: Failed to connect to api.anthropic.com port 443 after 3 ms: Couldn\'t connect to server',
      "HTTP: the request failed: Failed to connect to api.anthropic.com port 443 after 3 ms: Couldn't connect to server",
      "HTTP: 요청 실패: Failed to connect to api.anthropic.com port 443 after 3 ms: Couldn't connect to server",
    ],
    // no known form: shown as it came
    ['something new from the back end', 'something new from the back end', 'something new from the back end'],
  ])('%s', (message, english, korean) => {
    expect(usageText(message, 'en')).toEqual({ text: english.trimEnd(), original: message });
    expect(usageText(message, 'ko')).toEqual({ text: korean.trimEnd(), original: message });
  });
});
