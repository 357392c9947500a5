// The back end's common messages in the user's language: the variable parts carried over, the
// original kept, the language it was written in left untouched, and anything unknown left as is.
import { describe, expect, it } from 'vitest';
import { backendErrorText, errorMessage } from './backendErrors';
import { DICTIONARY } from './dictionary';

const HANGUL = /[\uac00-\ud7a3]/;

describe('back-end messages', () => {
  it.each([
    // [message as the back end writes it, the Korean shown, the parts that must survive]
    ['/home/me/shop is not inside a granted project folder', '/home/me/shop은(는) 허용된 프로젝트 폴더 안에 있지 않아요', ['/home/me/shop']],
    [
      '/srv/mono is not inside a granted project folder: the granted folder /srv/mono/web is inside the repository /srv/mono; grant /srv/mono to run missions',
      '허용한 폴더 /srv/mono/web은(는) 저장소 /srv/mono 안에 있어요. 미션을 실행하려면 /srv/mono을(를) 허용하세요',
      ['/srv/mono/web'],
    ],
    ['no confirmed path grant for startup s-42', '스타트업 s-42에 허용된 프로젝트 폴더가 없어요. 먼저 폴더를 허용하세요', ['s-42']],
    [
      'git rev-parse --show-toplevel failed in /tmp/plain: fatal: not a git repository (or any of the parent directories): .git',
      '/tmp/plain은(는) git 저장소가 아니에요',
      ['/tmp/plain'],
    ],
    ['git worktree add failed in /r: timed out after 30 s', '/r에서 git worktree add이(가) 30 s 안에 끝나지 않았어요', ['30 s']],
    // a git failure whose reason is git's own text keeps that text
    ["git merge --no-ff failed in /r: CONFLICT (content): Merge conflict in a.ts", '/r에서 git merge --no-ff이(가) 실패했어요: CONFLICT (content): Merge conflict in a.ts', ['CONFLICT (content)']],
    ['path is outside the granted project folders', '경로가 허용된 프로젝트 폴더 밖에 있어요', []],
    ['source path is outside the granted project folder', '경로가 허용된 프로젝트 폴더 밖에 있어요', []],
    ['no startup registered for pane p-abcd', '창 p-abcd에 연결된 스타트업이 없어요', ['p-abcd']],
    ['cursor command not found', 'cursor 명령을 찾을 수 없어요', ['cursor']],
    // a reason that is itself a known message is shown in the language too
    ['back end unreachable: tmux did not answer within 5000 ms', '백엔드에 연결할 수 없어요: tmux가 5000ms 안에 답하지 않았어요', ['5000']],
    ["session backend operation 'tmux kill-session' failed: can't find session: veskel-p1", '세션 백엔드 작업 tmux kill-session이(가) 실패했어요: 세션 veskel-p1을(를) 찾을 수 없어요', ['veskel-p1']],
    ['no server running on /tmp/tmux-1000/plorin', '/tmp/tmux-1000/plorin에서 돌고 있는 tmux 서버가 없어요', ['/tmp/tmux-1000/plorin']],
    // the answers of the guarded mission commands
    ['Merged parallel/w1-auth; run scripts/verify-local.sh before cleanup.', 'parallel/w1-auth을(를) 머지했어요. 정리하기 전에 scripts/verify-local.sh를 실행하세요.', ['parallel/w1-auth']],
    ['latest merge decision md-7 is blocked; record an approved decision before physical merge', '가장 최근 머지 결정 md-7은(는) blocked이에요. 실제 머지 전에 승인한 결정을 기록하세요', ['md-7']],
    // the program's copy of the page's state
    ['page state could not be written: rename /d/page-state.json: Read-only file system', '작업 공간 파일을 쓰지 못했어요: rename /d/page-state.json: Read-only file system', ['Read-only file system']],
    ['page state could not be saved at /d/page-state.json: rename: Read-only file system', '작업 공간 파일 /d/page-state.json을(를) 저장하지 못했어요: rename: Read-only file system', ['/d/page-state.json', 'Read-only file system']],
    ['page state would grow to 9000000 bytes, over the limit of 8388608 bytes; nothing was stored', '작업 공간이 9000000바이트로 한도 8388608바이트를 넘어 저장하지 않았어요', ['9000000', '8388608']],
    ['page state write of 9000000 bytes is over the limit of 8388608 bytes; nothing was stored', '작업 공간이 9000000바이트로 한도 8388608바이트를 넘어 저장하지 않았어요', ['9000000']],
    ['command exited with code 2', '명령이 코드 2로 끝났어요', ['2']],
    ['command failed to start: verification command failed to start: no such file', '명령을 시작하지 못했어요: verification command failed to start: no such file', ['no such file']],
    ['worktree has local changes; cleanup is blocked until reviewed:  M src/a.ts', '워크트리에 로컬 변경이 있어요. 검토할 때까지 정리는 막혀 있어요:  M src/a.ts', [' M src/a.ts']],
    ['file too large to view (2097152 bytes)', '파일이 너무 커서 볼 수 없어요 (2097152바이트)', ['2097152']],
    ['worktree path must be a sibling of the repo root', '워크트리 경로는 저장소 루트와 같은 폴더 안에 있어야 해요', []],
    // a request whose arguments repeat a member
    ['duplicate field `startupId`', '`startupId` 필드가 두 번 들어 있어요', ['startupId']],
  ])('shows %j in Korean', (message, korean, parts) => {
    const ko = backendErrorText(message, 'ko');
    expect(ko).toEqual({ text: korean, original: message, known: true });
    for (const part of parts) expect(ko.text).toContain(part);
    // English shows the back end's own words unchanged
    expect(backendErrorText(message, 'en')).toEqual({ text: message, original: message, known: true });
  });

  it.each([
    ['콕핏 실행 실패: no answer from the launcher', 'Cockpit launch failed: no answer from the launcher'],
    ['Stripe 토큰 없음 — STRIPE_API_KEY를 ~/.secrets/api-keys.env에 추가', 'No Stripe token — add STRIPE_API_KEY to ~/.secrets/api-keys.env'],
    ['Vercel 토큰 없음 — VERCEL_TOKEN을 ~/.secrets/api-keys.env에 추가', 'No Vercel token — add VERCEL_TOKEN to ~/.secrets/api-keys.env'],
    ['질문이 비었어', 'The question is empty.'],
  ])('shows the Korean message %j in English, and in Korean as written', (message, english) => {
    expect(backendErrorText(message, 'en').text).toBe(english);
    expect(backendErrorText(message, 'ko')).toEqual({ text: message, original: message, known: true });
  });

  it('leaves a message no form knows as it came, in both languages', () => {
    for (const message of ['connection reset by peer', 'unexpected token } in JSON at position 4', '']) {
      expect(backendErrorText(message, 'ko')).toEqual({ text: message, original: message, known: false });
      expect(backendErrorText(message, 'en')).toEqual({ text: message, original: message, known: false });
    }
    // a form matches the whole message, not a message that merely mentions it
    expect(backendErrorText('hint: work item not found earlier', 'ko').known).toBe(false);
  });

  it('reads the message of a rejection in any of its shapes', () => {
    expect(errorMessage('plain')).toBe('plain');
    expect(errorMessage(new Error('thrown'))).toBe('thrown');
    expect(errorMessage({ error: 'answered' })).toBe('answered');
    expect(errorMessage(42)).toBe('42');
  });

  it('has a Korean text for every English one, and no Korean in the English table', () => {
    const keys = Object.keys(DICTIONARY.en).filter((k) => k.startsWith('backend.'));
    expect(keys.length).toBeGreaterThan(0);
    for (const key of keys) {
      expect(DICTIONARY.ko[key], key).toBeTruthy();
      expect(HANGUL.test(DICTIONARY.en[key]!), key).toBe(false);
      // the holes are the same in both languages
      const holes = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
      expect(holes(DICTIONARY.ko[key]!), key).toEqual(holes(DICTIONARY.en[key]!));
    }
  });
});
