// The back end's connection and keychain messages as the connection screen shows them: a
// keychain that cannot keep a secret always names both ways on, in either language, and never
// leaves the user with the bus's own words alone; the variable parts survive translation.
import { describe, expect, it } from 'vitest';
import { backendErrorText } from '../i18n/backendErrors';

const HANGUL = /[\uac00-\ud7a3]/;

describe('keychain failures', () => {
  it.each([
    'keychain write failed: Secret Service: Cannot autolaunch D-Bus without X11 $DISPLAY',
    'keychain write failed: no Secret Service: libplorin-keychain.so not found (looked in /opt/plorin/lib)',
    'keychain write failed: Secret Service did not answer within 10000 ms',
    'keychain write failed: Secret Service: Cannot create an item in a locked collection',
  ])('%j names the keyring and the credentials file in both languages', (message) => {
    for (const lang of ['en', 'ko'] as const) {
      const shown = backendErrorText(message, lang);
      expect(shown.known).toBe(true);
      expect(shown.original).toBe(message);
      expect(shown.text).not.toContain('D-Bus');
      expect(shown.text).not.toContain('keychain write failed');
      expect(shown.text).toContain('gnome-keyring-daemon');
      expect(shown.text).toContain('~/.secrets/api-keys.env');
      expect(HANGUL.test(shown.text)).toBe(lang === 'ko');
    }
  });

  it('a failed delete points at the keyring too', () => {
    const message = 'keychain delete failed: Secret Service: Cannot autolaunch D-Bus without X11 $DISPLAY';
    for (const lang of ['en', 'ko'] as const) {
      const shown = backendErrorText(message, lang);
      expect(shown.text).toContain('gnome-keyring-daemon');
      expect(shown.text).not.toContain('D-Bus');
    }
  });
});

describe('connection messages', () => {
  it.each([
    // [the back end's message, the English shown, the Korean shown]
    [
      'no credential for me@x.example (store its app-password in the vault)',
      'No app password for me@x.example: type it in the Connect panel, or add the line GMAIL_APP_PASSWORD=… to ~/.secrets/api-keys.env.',
      'me@x.example의 앱 비밀번호가 없어요: 연결 센터에서 입력하거나 ~/.secrets/api-keys.env에 GMAIL_APP_PASSWORD=… 줄을 추가하세요.',
    ],
    [
      'imap login: [AUTHENTICATIONFAILED] Authentication failed.',
      'imap login: [AUTHENTICATIONFAILED] Authentication failed.',
      '메일 서버가 로그인을 거절했어요: [AUTHENTICATIONFAILED] Authentication failed.',
    ],
    [
      'imap connect: 127.0.0.1:993: Connection refused',
      'imap connect: 127.0.0.1:993: Connection refused',
      '메일 서버에 연결하지 못했어요: 127.0.0.1:993: Connection refused',
    ],
    [
      'no GitHub credential — add GITHUB_TOKEN to ~/.secrets/api-keys.env or run `gh auth login`',
      'no GitHub credential — add GITHUB_TOKEN to ~/.secrets/api-keys.env or run `gh auth login`',
      'GitHub 자격 증명이 없어요 — ~/.secrets/api-keys.env에 GITHUB_TOKEN을 추가하거나 gh auth login을 실행하세요.',
    ],
    [
      'vercel API 403: {"error":{"code":"forbidden"}}',
      'vercel API 403: {"error":{"code":"forbidden"}}',
      'vercel이(가) 403(으)로 답했어요: {"error":{"code":"forbidden"}}',
    ],
    [
      'sentry request failed: Couldn\'t connect to server',
      'sentry request failed: Couldn\'t connect to server',
      'sentry에 연결하지 못했어요: Couldn\'t connect to server',
    ],
    [
      "source kind 'email' is not supported in this build",
      "source kind 'email' is not supported in this build",
      '이 빌드는 “email” 종류의 소스를 읽을 수 없어요.',
    ],
  ])('%j', (message, english, korean) => {
    expect(backendErrorText(message, 'en')).toMatchObject({ text: english, original: message, known: true });
    expect(backendErrorText(message, 'ko')).toMatchObject({ text: korean, original: message, known: true });
  });
});
