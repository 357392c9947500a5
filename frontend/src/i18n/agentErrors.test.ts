// The failures of an agent's one-shot answer (the assistant, memory answers, drafts, summaries,
// code questions): shown in the interface language with what to do, the agent's own words kept.
import { describe, expect, it } from 'vitest';
import { backendErrorText } from './backendErrors';

const HANGUL = /[\uac00-\ud7a3]/;
const SIGNED_OUT_EN = (said: string) =>
  `Claude Code is not signed in, so it could not answer. Sign in with \`claude\` in a pane (type /login there), then ask again. (It said: ${said})`;
const SIGNED_OUT_KO = (said: string) =>
  `Claude Code에 로그인되어 있지 않아 답하지 못했어요. pane에서 \`claude\`를 실행해 로그인(/login)한 뒤 다시 물어보세요. (Claude Code의 말: ${said})`;
const LOGIN = 'Not logged in · Please run /login';
const MISSING_EN = (said: string) => `Claude Code could not be started (${said}). Install Claude Code (🩺 Setup shows how), then ask again.`;
const MISSING_KO = (said: string) => `Claude Code를 실행하지 못했어요 (${said}). Claude Code를 설치한 뒤(🩺 설정에서 방법을 볼 수 있어요) 다시 물어보세요.`;

describe("agents' one-shot failures", () => {
  it.each([
    // [message, English shown, Korean shown ("=" when shown as written)]
    // a signed-out agent, whichever answer it failed and however it put it
    [`claude failed: ${LOGIN}`, SIGNED_OUT_EN(LOGIN), SIGNED_OUT_KO(LOGIN)],
    [`claude -p 실패: ${LOGIN}`, SIGNED_OUT_EN(LOGIN), SIGNED_OUT_KO(LOGIN)],
    [`claude -p failed: Invalid API key · Please run /login`, SIGNED_OUT_EN('Invalid API key · Please run /login'), SIGNED_OUT_KO('Invalid API key · Please run /login')],
    [`claude 오류: OAuth token has expired. Please obtain a new token`, SIGNED_OUT_EN('OAuth token has expired. Please obtain a new token'), SIGNED_OUT_KO('OAuth token has expired. Please obtain a new token')],
    [`claude error: Failed to authenticate. API Error: 401 {"type":"error","error":{"type":"authentication_error"}}`, SIGNED_OUT_EN('Failed to authenticate. API Error: 401 {"type":"error","error":{"type":"authentication_error"}}'), SIGNED_OUT_KO('Failed to authenticate. API Error: 401 {"type":"error","error":{"type":"authentication_error"}}')],
    [
      'codex exec failed: Working…\nNot logged in',
      'Codex is not signed in, so it could not answer. Sign in with `codex login` in a pane, then ask again. (It said: Working…\nNot logged in)',
      'Codex에 로그인되어 있지 않아 답하지 못했어요. pane에서 `codex login`으로 로그인한 뒤 다시 물어보세요. (Codex의 말: Working…\nNot logged in)',
    ],
    [
      'codex failed: exceeded retry limit, last status: 401 Unauthorized',
      'Codex is not signed in, so it could not answer. Sign in with `codex login` in a pane, then ask again. (It said: exceeded retry limit, last status: 401 Unauthorized)',
      'Codex에 로그인되어 있지 않아 답하지 못했어요. pane에서 `codex login`으로 로그인한 뒤 다시 물어보세요. (Codex의 말: exceeded retry limit, last status: 401 Unauthorized)',
    ],
    // a missing program
    ['run claude: No such file or directory', MISSING_EN('No such file or directory'), MISSING_KO('No such file or directory')],
    ['claude 실행 실패 (No such file or directory). Claude Code 설치+PATH 확인.', MISSING_EN('No such file or directory'), MISSING_KO('No such file or directory')],
    ['could not run claude (Permission denied). Is Claude Code installed + on PATH?', MISSING_EN('Permission denied'), MISSING_KO('Permission denied')],
    ['Failed to run /home/me/.local/bin/claude (No such file or directory). Check it is installed / on PATH.', MISSING_EN('No such file or directory'), MISSING_KO('No such file or directory')],
    [
      'Failed to run codex (No such file or directory). Check it is installed / on PATH.',
      'Codex could not be started (No such file or directory). Install the Codex CLI (🩺 Setup shows how), then ask again.',
      'Codex를 실행하지 못했어요 (No such file or directory). Codex CLI를 설치한 뒤(🩺 설정에서 방법을 볼 수 있어요) 다시 물어보세요.',
    ],
    // an agent that said nothing at all
    ['claude failed: ', 'Claude Code stopped with an error and said nothing. Run `claude` in a pane to see what it needs.', 'Claude Code가 아무 말 없이 오류로 끝났어요. pane에서 `claude`를 실행해 무엇이 필요한지 확인하세요.'],
    ['claude -p 실패: ', 'Claude Code stopped with an error and said nothing. Run `claude` in a pane to see what it needs.', 'Claude Code가 아무 말 없이 오류로 끝났어요. pane에서 `claude`를 실행해 무엇이 필요한지 확인하세요.'],
    // other reasons: the back end's language shows them as written
    ['claude failed: rate limited', 'claude failed: rate limited', 'Claude Code 실행 실패: rate limited'],
    ['claude -p 실패: overloaded', 'Claude Code failed: overloaded', '='],
    ['claude 오류: busy', 'Claude Code reported an error: busy', '='],
    ['claude -p 시간초과 (90s)', 'Claude Code did not answer within 90 s. It may be slow or at its usage limit; try again in a moment.', '='],
    ['claude timed out (120s)', '=', 'Claude Code가 120초 안에 답하지 않았어요. 느리거나 사용량 한도일 수 있어요. 잠시 후 다시 시도해 주세요.'],
    [
      '초안 생성이 150초를 넘겼어요 — claude가 느리거나 사용량 한도일 수 있어요. 잠시 후 다시 시도해 주세요. (Claude Code와 동시에 쓰면 느려질 수 있어요.)',
      'The draft took more than 150 seconds — Claude may be slow or at its usage limit. Try again in a moment. (Running it alongside Claude Code can slow it down.)',
      '=',
    ],
    ['agy -p failed: quota', 'agy -p failed: quota', 'Antigravity(agy) 실행 실패: quota'],
  ])('%j', (message, english, korean) => {
    const en = backendErrorText(message, 'en');
    const ko = backendErrorText(message, 'ko');
    expect(en).toEqual({ text: english === '=' ? message : english, original: message, known: true });
    expect(ko).toEqual({ text: korean === '=' ? message : korean, original: message, known: true });
    // no Korean of the dictionary's in the English interface
    if (!HANGUL.test(message)) expect(HANGUL.test(en.text)).toBe(false);
    else if (english !== '=') expect(HANGUL.test(en.text)).toBe(false);
  });
});
