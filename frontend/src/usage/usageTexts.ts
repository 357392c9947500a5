// The back end's own words in a usage entry (its "note" and "real_error"), shown in the interface
// language. The back end writes them once, most in Korean, and keeps them so; the page knows
// their forms, variable parts and all, and shows the dictionary's text. A text no form knows is
// shown as it came.
import { lookup, type Lang, type TextKey } from '../i18n/dictionary';

export interface ShownUsageText {
  // what the page shows
  text: string;
  // as the back end wrote it
  original: string;
}

interface Form {
  // the whole text; its groups are the holes, in the order of `holes`
  pattern: RegExp;
  key: TextKey;
  holes: readonly string[];
}

const form = (pattern: RegExp, key: TextKey, ...holes: string[]): Form => ({ pattern, key, holes });

// First match wins, so the catch-all "http: …" comes after the request failures it would
// swallow.
const FORMS: readonly Form[] = [
  form(/^(.+?) 실제 사용량 \(api\/oauth\/usage\) — 토큰 0, 사용량 조회만\.$/s, 'usage.text.measuredNote', 'domain'),
  form(
    /^추정 — 로컬 transcript 기준\. 5h%는 최근 7일 최대 5시간 사용량 대비, 주간은 누적 토큰\(공식 한도 미공개\)\.$/,
    'usage.text.estimateNote',
  ),
  form(/^keychain 접근 거부\/없음 — 앱이 'Claude Code-credentials' 못 읽음 \(동의 프롬프트 미허용\?\) ?(.*)$/s, 'usage.text.keychainRefused', 'reason'),
  form(/^keychain: security 실행 실패 \((.*)\)$/s, 'usage.text.keychainNoStart', 'reason'),
  form(/^keychain: 출력이 UTF-8 아님$/, 'usage.text.keychainNotUtf8'),
  form(/^keychain: JSON 파싱 실패 \((.*)\)$/s, 'usage.text.keychainNotJson', 'where'),
  form(/^keychain: claudeAiOauth 필드 없음$/, 'usage.text.keychainNoOauth'),
  form(/^keychain: accessToken 없음$/, 'usage.text.keychainNoToken'),
  form(/^http: 응답 JSON 파싱 실패 \((.*)\)$/s, 'usage.text.httpNotJson', 'where'),
  form(/^shape: five_hour 필드 없음 \(엔드포인트 변경\?\)$/, 'usage.text.noFiveHour'),
  form(/^http: status (\d+) \(redirect not followed\)$/, 'usage.text.httpRedirect', 'status'),
  form(/^http: status (\d+)$/, 'usage.text.httpStatus', 'status'),
  form(/^http: response larger than (\d+) bytes$/, 'usage.text.httpTooLarge', 'n'),
  form(/^http: refusing (.+): only https \(or http to 127\.0\.0\.1\) is allowed$/s, 'usage.text.httpRefused', 'url'),
  form(/^http: cannot create a request$/, 'usage.text.httpNoRequest'),
  form(/^http: (.+)$/s, 'usage.text.httpFailed', 'reason'),
];

const fillHoles = (text: string, values: Record<string, string>) =>
  text.replace(/\{(\w+)\}/g, (hole, name: string) => (name in values ? values[name]! : hole));

export function usageText(message: string, lang: Lang): ShownUsageText {
  for (const f of FORMS) {
    const found = f.pattern.exec(message.trim());
    if (!found) continue;
    const holes: Record<string, string> = {};
    f.holes.forEach((name, i) => {
      holes[name] = (found[i + 1] ?? '').trim();
    });
    // an empty last hole leaves no blank behind
    return { text: fillHoles(lookup(lang, f.key), holes).trimEnd(), original: message };
  }
  return { text: message, original: message };
}
