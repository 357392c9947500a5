// What the command palette offers for a typed text: views, a startup named in the text, the
// Screen Factory, the playbook prompts whose keywords the text holds, and the text itself sent
// unchanged to the target startup's agent. Pure: the palette re-ranks on every keystroke.
import { checklistItem, playbookFor } from '../areas/essentials';

export interface PaletteStartup {
  id: string;
  name: string;
  emoji: string;
}

export type PaletteItem =
  | { kind: 'startup'; startupId: string; score: number }
  | { kind: 'nav'; target: 'home' | 'work'; score: number }
  | { kind: 'factory'; score: number }
  | { kind: 'playbook'; itemId: string; startupId: string; startupName: string; score: number }
  | { kind: 'raw'; text: string; startupId: string; startupName: string; score: number };

// Ordered as the playbooks are searched; equal scores keep this order.
export const PLAYBOOK_KEYWORDS: readonly (readonly [string, readonly string[]])[] = [
  ['earn-payment', ['스트라이프', 'stripe', '결제', '페이먼트', 'payment', '돈받', '카드결제']],
  ['earn-pricing', ['가격', '프라이싱', 'pricing', '요금', '플랜', '가격페이지']],
  ['reach-domain', ['og', '오지', '메타', 'meta', '도메인', '미리보기', '썸네일', '파비콘']],
  ['reach-announce', ['런치', '런칭', '출시', '홍보', '공지', 'launch', '알리', '트윗', '글써', '인스타', '포스팅']],
  ['sell-reviews', ['리뷰', '멘션', '댓글', '평판', 'review', '반응', '모니터링']],
  ['run-alert', ['업타임', 'uptime', '알림', '다운', '모니터', '장애감지', '에러알림']],
  ['run-backup', ['백업', 'backup', '복원', 'restore', '스냅샷']],
  ['guard-terms', ['약관', '개인정보', 'privacy', 'terms', '정책', '방침']],
  ['guard-secrets', ['시크릿', 'secret', '키유출', 'api키', 'env', '토큰', '유출']],
  ['steer-identity', ['정체성', '한줄', '소개', '포지셔닝', 'identity', 'tagline', '피치']],
];

export const FACTORY_WORDS: readonly string[] = [
  'factory', '팩토리', '공장', '스크린', 'screen', '화면', 'refund', '환불', 'invoice', '인보이스', 'instagram', '인스타', 'gdpr', 'expense', '경비',
];

const HOME_WORDS = new Set(['홈', 'home']);
const WORK_WORDS = new Set(['작업장', '터미널', 'terminal', 'workspace']);
const MAX_ITEMS = 6;

export const normalise = (s: string) => s.toLowerCase().replace(/\s+/g, ' ').trim();

export function rankPalette(typed: string, startups: readonly PaletteStartup[], activeStartupId: string | null): PaletteItem[] {
  const text = normalise(typed);
  if (text === '') return [];
  const items: PaletteItem[] = [];
  let target = startups.find((s) => s.id === activeStartupId) ?? startups[0] ?? null;
  let rest = text;
  for (const s of startups) {
    const name = normalise(s.name);
    if (name === '' || !(text.includes(name) || name.includes(text))) continue;
    target = s;
    rest = text.replace(name, ' ').trim();
    items.push({ kind: 'startup', startupId: s.id, score: text === name ? 90 : 40 });
    break;
  }
  if (HOME_WORDS.has(text)) items.push({ kind: 'nav', target: 'home', score: 100 });
  if (WORK_WORDS.has(text)) items.push({ kind: 'nav', target: 'work', score: 100 });
  if (FACTORY_WORDS.some((w) => text.includes(w))) items.push({ kind: 'factory', score: 95 });
  if (target && rest !== '') {
    for (const [itemId, words] of PLAYBOOK_KEYWORDS) {
      if (!playbookFor(itemId)) continue;
      let score = words.filter((w) => rest.includes(w)).length * 30;
      const label = checklistItem(itemId)?.label;
      if (label && normalise(label).includes(rest)) score += 20;
      if (score > 0) items.push({ kind: 'playbook', itemId, startupId: target.id, startupName: target.name, score });
    }
  }
  if (target) items.push({ kind: 'raw', text: typed.trim(), startupId: target.id, startupName: target.name, score: 1 });
  // Array.prototype.sort is stable: equal scores keep their insertion order.
  return items.sort((a, b) => b.score - a.score).slice(0, MAX_ITEMS);
}
