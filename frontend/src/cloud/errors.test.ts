import { describe, expect, it } from 'vitest';
import { backendErrorText } from '../i18n/backendErrors';

describe("the cloud client's errors in the interface language", () => {
  it.each([
    ['cloud: session expired', 'en', 'the cloud session expired: sign in again'],
    ['cloud: session expired', 'ko', '클라우드 세션이 만료됐어요: 다시 로그인하세요'],
    ['cloud: not signed in', 'ko', '클라우드에 로그인하지 않았어요: 먼저 로그인하세요'],
    ['cloud: not configured', 'en', 'cloud sync is not configured in this build'],
    ['cloud: not allowed: table users', 'en', 'cloud: not allowed: table users'],
    ['cloud: not allowed: table users', 'ko', '허용되지 않는 클라우드 요청이에요: table users'],
    ['cloud: 409 duplicate key value', 'ko', '클라우드가 409(으)로 답했어요: duplicate key value'],
    ['cloud: Invalid login credentials', 'en', 'cloud: Invalid login credentials'],
    ['cloud: Invalid login credentials', 'ko', '클라우드 오류: Invalid login credentials'],
    ['cloud: Couldn\'t connect to server', 'ko', "클라우드 오류: Couldn't connect to server"],
  ] as const)('%s (%s)', (message, lang, text) => {
    expect(backendErrorText(message, lang)).toMatchObject({ text, known: true });
  });
});
