// Texts of the setup-check dialog. "{name}" holes are filled by the dialog.

export const setupEn = {
  'setup.button': '🩺 Setup',
  'setup.buttonTitle': 'Setup check — is everything Plorin needs installed? (tmux, node, Python, Claude)',
  'setup.dialog': 'Setup readiness',
  'setup.title': '🩺 Setup check',
  'setup.ready': '{ready}/{total} ready',
  'setup.checking': 'checking…',
  'setup.recheck': '↻ Re-check',
  'setup.close': 'Close',
  'setup.probing': 'Probing your machine…',
  'setup.failed': "Couldn't run the check: {error}",
  'setup.allGood': 'Core requirements are in place. Anything below with ! is optional polish.',
  'setup.missingOne': '{n} required item missing — install it below and re-check.',
  'setup.missingMany': '{n} required items missing — install them below and re-check.',
  'setup.signInOne': "{n} required item can't answer yet — sign in below and re-check.",
  'setup.signInMany': "{n} required items can't answer yet — sign in below and re-check.",
  'setup.signedIn.status': '✓ Signed in: it can answer (its own status command says so).',
  'setup.signedIn.credentials': '✓ Signed in: its credentials file is there.',
  'setup.signedIn.apiKey': '✓ Can answer with the API key set in the environment.',
  'setup.signedOut': '✗ Not signed in: it cannot answer yet.',
  'setup.install': '⤓ Dry run + command',
  'setup.installTitle': 'Asks apt-get what it would install (a dry run, nothing changes) and shows the command to run in a terminal',
  'setup.installing': 'Checking…',
  'setup.copy': 'copy',
  'setup.copied': 'copied ✓',
  'setup.docs': 'docs ↗',
  'setup.starting': 'starting…',
  'setup.log': 'Installer output',
  'setup.footer': 'Plorin brings your own Claude Code / Codex — we never ship the LLM.',
  'setup.footerLinux':
    'The commands install Debian packages with apt-get (as root, so Plorin never runs them itself); copy + run them in any terminal, then ↻ Re-check.',
} as const;

export const setupKo: Record<keyof typeof setupEn, string> = {
  'setup.button': '🩺 설정',
  'setup.buttonTitle': '설정 점검 — Plorin에 필요한 게 다 깔려 있나? (tmux, node, Python, Claude)',
  'setup.dialog': '설정 준비 상태',
  'setup.title': '🩺 설정 점검',
  'setup.ready': '{ready}/{total} 준비됨',
  'setup.checking': '확인 중…',
  'setup.recheck': '↻ 다시 확인',
  'setup.close': '닫기',
  'setup.probing': '내 컴퓨터를 살펴보는 중…',
  'setup.failed': '점검을 실행하지 못했어요: {error}',
  'setup.allGood': '핵심 요구사항은 갖춰졌어요. 아래 ! 표시는 있으면 좋은 것들이에요.',
  'setup.missingOne': '필수 항목 {n}개가 없어요 — 아래에서 설치하고 다시 확인하세요.',
  'setup.missingMany': '필수 항목 {n}개가 없어요 — 아래에서 설치하고 다시 확인하세요.',
  'setup.signInOne': '필수 항목 {n}개가 아직 답할 수 없어요 — 아래에서 로그인하고 다시 확인하세요.',
  'setup.signInMany': '필수 항목 {n}개가 아직 답할 수 없어요 — 아래에서 로그인하고 다시 확인하세요.',
  'setup.signedIn.status': '✓ 로그인됨: 답할 수 있어요 (프로그램의 상태 명령이 확인해 줬어요).',
  'setup.signedIn.credentials': '✓ 로그인됨: 자격 증명 파일이 있어요.',
  'setup.signedIn.apiKey': '✓ 환경 변수의 API 키로 답할 수 있어요.',
  'setup.signedOut': '✗ 로그인 안 됨: 아직 답할 수 없어요.',
  'setup.install': '⤓ 모의 실행 + 명령',
  'setup.installTitle': 'apt-get에 무엇을 설치할지 물어보고(모의 실행, 아무것도 바뀌지 않아요) 터미널에서 실행할 명령을 보여줘요',
  'setup.installing': '확인 중…',
  'setup.copy': '복사',
  'setup.copied': '복사됨 ✓',
  'setup.docs': '문서 ↗',
  'setup.starting': '시작하는 중…',
  'setup.log': '설치 출력',
  'setup.footer': 'Plorin은 내 Claude Code / Codex를 그대로 써요 — LLM을 함께 배포하지 않아요.',
  'setup.footerLinux':
    '명령은 apt-get으로 Debian 패키지를 설치해요(root 권한이 필요해서 Plorin이 직접 실행하지 않아요). 아무 터미널에 복사해 실행한 뒤 ↻ 다시 확인하세요.',
};

// The back end's preflight rows come in English; Korean mode shows them through this table,
// keyed by the row's exact text. A text with a value in it (a found version and path) is
// shown as it comes.
export const setupRowKo: Readonly<Record<string, string>> = {
  'Terminal engine (tmux)': '터미널 엔진 (tmux)',
  'Memory tools runtime (node)': '메모리 도구 런타임 (node)',
  'AI brain runtime (Python 3)': 'AI 브레인 런타임 (Python 3)',
  'Claude Code (your agent)': 'Claude Code (내 에이전트)',
  'Codex (optional agent)': 'Codex (선택 에이전트)',
  'AI brain (semantic memory)': 'AI 브레인 (의미 기억)',
  required: '필수',
  recommended: '권장',
  optional: '선택',
  'not found on PATH': 'PATH에서 찾지 못함',
  'not found': '찾지 못함',
  'no venv-capable python3 found': 'venv를 만들 수 있는 python3가 없음',
  "Plorin's panes run on tmux. Install it to get splits, persistence, and agent panes.":
    'Plorin의 pane은 tmux 위에서 돌아. 설치하면 분할, 유지, 에이전트 pane을 쓸 수 있어.',
  "Node runs Plorin's operating-memory tools. Without it the agent loses its memory context.":
    'Node는 Plorin의 운영 기억 도구를 돌려. 없으면 에이전트가 기억 맥락을 잃어.',
  'Python powers semantic memory (meaning-based search). Without it, search runs on keywords only.':
    'Python은 의미 기억(뜻으로 찾기)을 돌려. 없으면 검색은 키워드로만 돼.',
  'Plorin runs YOUR Claude Code in the panes — bring your own. Install it to use agents.':
    'Plorin은 pane에서 네 Claude Code를 실행해 — 직접 설치해야 해. 설치하면 에이전트를 쓸 수 있어.',
  'Optional — only if you use Codex instead of (or with) Claude.': '선택 — Claude 대신(또는 함께) Codex를 쓸 때만.',
  'Claude Code is installed but not signed in, so it cannot answer: run `claude` in a pane and sign in (/login), or set ANTHROPIC_API_KEY; then ↻ Re-check.':
    'Claude Code는 설치돼 있지만 로그인되어 있지 않아서 답할 수 없어. pane에서 `claude`를 실행해 로그인(/login)하거나 ANTHROPIC_API_KEY를 설정한 뒤 ↻ 다시 확인해.',
  'Codex is installed but not signed in, so it cannot answer: run `codex login` in a pane, or set OPENAI_API_KEY; then ↻ Re-check.':
    'Codex는 설치돼 있지만 로그인되어 있지 않아서 답할 수 없어. pane에서 `codex login`을 실행하거나 OPENAI_API_KEY를 설정한 뒤 ↻ 다시 확인해.',
  'Starts automatically once Python is installed; the first launch downloads the model (needs internet once).':
    'Python을 설치하면 자동으로 시작돼. 처음 실행할 때 모델을 내려받아 (인터넷 한 번 필요).',
  'not running (starts after Python is ready; first run downloads a ~90MB model)':
    '실행 중 아님 (Python이 준비되면 시작, 첫 실행에 ~90MB 모델을 내려받음)',
  'online, model warm': '온라인, 모델 준비됨',
  'running, model still warming / not downloaded': '실행 중, 모델 준비 중 / 아직 안 받음',
};
