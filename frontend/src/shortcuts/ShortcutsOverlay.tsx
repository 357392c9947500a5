// The keyboard shortcuts guide: sections of key caps and what they do, the code drawer's own
// chords last. Key caps follow the platform (Mac symbols, or the Linux chord the user really
// presses); a chord that means one thing in the drawer and another elsewhere is listed in both.
import { useText } from '../i18n/TextProvider';
import type { Lang } from '../i18n/dictionary';
import { useEscape } from '../shell/ui';
import { CODE_DRAWER_CHORDS, caps, detectMac, keyLabel, symbol, type Chord } from './keys';

interface Row {
  keys: string[];
  label: string;
  ko: string;
}

interface Section {
  title: string;
  hint?: string;
  rows: Row[];
}

const r = (keys: string[], label: string, ko: string): Row => ({ keys, label, ko });

// A chord as the guide's key caps write it: ⌘, ⇧ when shifted, the key.
const chordKeys = (c: Chord): string[] => ['⌘', ...(c.alt ? ['⌥'] : []), ...(c.shift ? ['⇧'] : []), c.key.toUpperCase()];

function drawerHint(mac: boolean, ko: boolean): string {
  if (mac) return ko ? '코드 서랍이 열려 있는 동안 이 키가 먼저' : 'While the code drawer is open these come first';
  const ask = keyLabel({ key: 'j' }, false);
  const save = keyLabel({ key: 's' }, false);
  return ko
    ? `코드 서랍이 열려 있는 동안 이 키가 먼저 — ${ask}는 런타임 로그 대신 💬 질문, ${save}는 pane 쌓기 대신 저장`
    : `While the code drawer is open these come first — ${ask} is 💬 Ask instead of the runtime logs, ${save} saves instead of stacking`;
}

function combo(syms: string[], key: string, mac: boolean): string {
  return mac ? syms.join('') + key : [...syms.map((s) => symbol(s, mac)), key].filter(Boolean).join('+');
}

export function shortcutSections(mac: boolean, lang: Lang = 'en'): Section[] {
  const s = (sym: string) => symbol(sym, mac);
  const ko = lang === 'ko';
  const pick = (row: Row): Row => (ko ? { ...row, label: row.ko } : row);
  return ([
    {
      title: ko ? 'Pane' : 'Panes',
      hint: `${mac ? '⌘ Command' : 'Ctrl+Shift'} — ${ko ? '지금 스타트업 안에서만' : 'stays within the current startup'}`,
      rows: [
        r(['⌘', 'D'], 'Split focused pane right', '포커스된 pane을 오른쪽으로 나누기'),
        r(['⌘', '⇧', 'D'], 'Stack focused pane below', '포커스된 pane 아래로 쌓기'),
        r(['⌘', 'W'], 'Close focused pane', '포커스된 pane 닫기'),
        r(['⌘', '1–9'], 'Focus pane by index', '번호로 pane 포커스'),
        r(['⌘', '['], 'Focus previous pane', '이전 pane 포커스'),
        r(['⌘', ']'], 'Focus next pane', '다음 pane 포커스'),
        r(['⌘', 'N'], 'Add a new page (tab in the pane grid)', '새 페이지 추가 (pane 격자의 탭)'),
        r(['⌘', '⌥', '←'], 'Previous page (the tab to the left)', '이전 페이지 (왼쪽 탭)'),
        r(['⌘', '⌥', '→'], 'Next page (the tab to the right)', '다음 페이지 (오른쪽 탭)'),
        r(['⌘', 'I'], 'Summarize focused pane (✨)', '포커스된 pane 요약 (✨)'),
        r(['Esc'], 'Close the summary popup', '요약 팝업 닫기'),
      ],
    },
    {
      title: ko ? '스타트업' : 'Startups',
      hint: ko
        ? `${mac ? '⌘⌥' : 'Ctrl+Shift+Alt'} 화살표로 목록 이동 · ${s('⌃')}는 번호와 순환 (${s('⌃')}-화살표는 macOS Spaces)`
        : `${mac ? '⌘⌥' : 'Ctrl+Shift+Alt'} arrows walk the list · ${s('⌃')} for index & cycle (${s('⌃')}-arrows are macOS Spaces)`,
      rows: [
        r(['⌘', '⌥', '↑'], 'Previous startup (the one above)', '이전 스타트업 (위)'),
        r(['⌘', '⌥', '↓'], 'Next startup (the one below)', '다음 스타트업 (아래)'),
        r(['⌃', '1–9'], 'Switch to startup by index', '번호로 스타트업 전환'),
        r(['⌃', 'Tab'], 'Next startup', '다음 스타트업'),
        r(['⌃', '⇧', 'Tab'], 'Previous startup', '이전 스타트업'),
        r(['right-click'], 'Sidebar item → rename / emoji / delete', '사이드바 항목 → 이름 변경 / 이모지 / 삭제'),
      ],
    },
    {
      title: ko ? '앱' : 'App',
      rows: [
        r(['⌘', '0'], 'Portfolio Home — mission control (toggle back with any startup)', '포트폴리오 홈 — 미션 컨트롤 (아무 스타트업으로 되돌아가기)'),
        r(['⌘', 'K'], 'Speak box — type anything to route or dispatch it (you send it with Enter)', '말하기 상자 — 아무렇게나 치면 라우팅/디스패치 (전송은 Enter로 너가)'),
        r(['⌘', 'L'], 'Conversation log of the focused pane (scroll the full history)', '포커스된 pane의 대화 기록 (전체 기록 스크롤)'),
        r(['⌘', '⇧', 'L'], "Runtime & error logs — what's failing under the hood (toggle)", '런타임·오류 로그 — 내부에서 무엇이 실패하는지 (토글)'),
        r(['⌘', '/'], 'This shortcuts guide (toggle)', '이 단축키 안내 (토글)'),
        r(['⌘', '⇧', 'P'], 'AI pairing interview phrasebook (toggle)', 'AI 페어링 인터뷰 표현집 (토글)'),
        r(['⌘', '⇧', 'F'], 'Factory — create/install workflow screens from anywhere', '팩토리 — 어디서든 워크플로 화면 만들기/설치'),
        r(['⌘', '⇧', 'O'], 'My phrases — your own KO→EN saver (toggle)', '내 표현 — 나만의 KO→EN 저장소 (토글)'),
        r(['⌘', '⇧', 'I'], 'My terms — your own dev/work-term glossary (toggle)', '내 용어 — 나만의 개발/업무 용어집 (토글)'),
        r(['📊'], 'Toolbar → connective graph', '툴바 → 연결 그래프'),
      ],
    },
    {
      title: ko ? 'pane 기록 스크롤' : "Scroll a pane's history",
      hint: ko
        ? '마우스 모드 없음 — tmux 스크롤 모드에 들어간 뒤 휠 / 화살표 / PageUp으로 스크롤, q로 나가기'
        : 'No mouse mode — enter tmux scroll mode, then wheel / arrows / PageUp scroll; q exits',
      rows: [
        r(['⌘', '↑'], 'Toggle scroll mode (press again to exit)', '스크롤 모드 토글 (다시 누르면 나가기)'),
        r(['PageUp'], '(in scroll mode) page up · arrows / wheel scroll', '(스크롤 모드에서) 한 페이지 위 · 화살표 / 휠 스크롤'),
        r(['q'], '(in scroll mode) also exits back to live', '(스크롤 모드에서) 실시간 화면으로 나가기'),
      ],
    },
    {
      title: ko ? 'pane에서 복사' : 'Copy from a pane',
      hint: ko
        ? `선택하면 자동 복사 — ${keyLabel({ key: 'c' }, mac)} 필요 없음 — ✓ 표시로 확인`
        : `Selecting auto-copies — no ${keyLabel({ key: 'c' }, mac)} — a ✓ pill confirms`,
      rows: [
        r(['2×click'], 'Copy the word / token under the cursor', '커서 아래 단어 / 토큰 복사'),
        r(['3×click'], 'Copy the whole line — a full command (even if it wrapped)', '줄 전체 복사 — 명령 전체 (줄바꿈돼도)'),
        r(['drag'], 'Copy any range you select', '선택한 범위 복사'),
      ],
    },
    {
      title: ko ? 'pane 안 (터미널)' : 'Inside a pane (terminal)',
      hint: ko
        ? `표준 키는 셸로 그대로 — ${s('⌘')}는 터미널에 닿지 않음`
        : `Standard keys pass through to the shell — ${s('⌘')} never reaches the terminal`,
      rows: [
        r(['⌃', 'C'], "Interrupt (SIGINT) — stop what's running", '인터럽트 (SIGINT) — 실행 중인 것 멈추기'),
        r(['⌃', 'D'], 'EOF — exit the shell / claude', 'EOF — 셸 / claude 종료'),
        r(['⌃', 'L'], 'Clear screen', '화면 지우기'),
        r(['⌃', 'R'], 'Reverse history search', '기록 역방향 검색'),
        r(['⌃', 'A'], 'Cursor to start of line', '커서를 줄 처음으로'),
        r(['⌃', 'E'], 'Cursor to end of line', '커서를 줄 끝으로'),
        r(['⌃', 'U'], 'Delete everything before the cursor', '커서 앞 모두 지우기'),
        r(['⌃', 'K'], 'Delete everything after the cursor', '커서 뒤 모두 지우기'),
        r(['⌃', 'W'], 'Delete the previous word', '앞 단어 지우기'),
      ],
    },
    {
      title: ko ? `tmux (pane 안, 접두 ${combo(['⌃'], 'B', mac)})` : `tmux (inside a pane, prefix ${combo(['⌃'], 'B', mac)})`,
      hint: ko
        ? `pane 하나 = tmux 세션 하나 — ${combo(['⌃'], 'B', mac)}를 눌렀다 떼고 다음 키`
        : `Each pane = a tmux session — press ${combo(['⌃'], 'B', mac)}, release, then the next key`,
      rows: [
        r(['⌃', 'B', '['], 'Scrollback mode (arrows / PageUp; q exits)', '스크롤백 모드 (화살표 / PageUp; q로 나가기)'),
        r(['⌃', 'B', '"'], 'Horizontal sub-split inside the pane', 'pane 안에서 가로로 나누기'),
        r(['⌃', 'B', '%'], 'Vertical sub-split inside the pane', 'pane 안에서 세로로 나누기'),
        r(['⌃', 'B', 'd'], 'Detach session (work keeps running)', '세션 분리 (작업은 계속 실행)'),
      ],
    },
    {
      title: ko ? 'Claude (pane 안의 TUI)' : 'Claude (TUI in a pane)',
      hint: ko ? 'pane에서 claude가 실행 중일 때' : 'While claude is running in the pane',
      rows: [
        r(['Esc'], 'Interrupt Claude — stop the current answer/work', 'Claude 중단 — 지금 답변/작업 멈추기'),
        r(['⇧', 'Tab'], 'Cycle permission mode (auto-accept ↔ plan ↔ normal)', '권한 모드 순환 (자동 수락 ↔ 계획 ↔ 보통)'),
        r(['⌃', 'C'], 'Cancel input / press again to quit', '입력 취소 / 다시 누르면 종료'),
        r(['⌃', 'D'], 'Exit claude (the session stays in the transcript)', 'claude 종료 (세션은 기록에 남음)'),
      ],
    },
    {
      title: ko ? '코드 서랍 (열려 있을 때)' : 'Code drawer (while it is open)',
      hint: drawerHint(mac, ko),
      rows: [
        r(['⌘', 'B'], 'Open / close the code drawer', '코드 서랍 열기 / 닫기'),
        ...CODE_DRAWER_CHORDS.map((d) => r(chordKeys(d.mac), d.label, d.ko)),
      ],
    },
  ] as Section[]).map((sec) => ({ ...sec, rows: sec.rows.map(pick) }));
}

export default function ShortcutsOverlay({ open, onClose }: { open: boolean; onClose: () => void }) {
  const mac = detectMac();
  const { lang, t } = useText();
  useEscape(open, onClose);
  if (!open) return null;
  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div
        className="modal shortcuts"
        role="dialog"
        aria-modal="true"
        aria-label={t('shortcuts.title')}
        onClick={(e) => e.stopPropagation()}
      >
        <header className="modal-head">
          <h2>{t('shortcuts.title')}</h2>
          <button type="button" className="icon-button" aria-label={t('common.close')} onClick={onClose}>
            ✕
          </button>
        </header>
        <div className="shortcuts-grid">
          {shortcutSections(mac, lang).map((sec) => (
            <section key={sec.title} className="shortcut-section">
              <h3>{sec.title}</h3>
              {sec.hint && <p className="muted hint">{sec.hint}</p>}
              <ul>
                {sec.rows.map((row) => (
                  <li key={row.label}>
                    <span className="caps">
                      {caps(row.keys, mac).map((k, i) => (
                        <kbd key={i}>{k}</kbd>
                      ))}
                    </span>
                    <span>{row.label}</span>
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </div>
        <p className="muted foot">
          {t('shortcuts.canonical')} <code>docs/SHORTCUTS.md</code>
        </p>
      </div>
    </div>
  );
}
