// Texts of the setup check's install terminal.

export const installPaneEn = {
  'installPane.button': '▶ Install in a terminal',
  'installPane.title': 'Runs the command in a terminal here; you type your own password when sudo asks for it',
  'installPane.running': 'Running {command} — type your password in the terminal when sudo asks. It goes to sudo alone; Plorin never runs anything as root itself.',
  'installPane.installed': '✓ Installed: the re-check finds {label}.',
  'installPane.missing': '✗ The command ended, but the re-check still does not find {label}: nothing was installed.',
  'installPane.failed': '⚠ The terminal could not be opened: {error}',
  'installPane.terminal': 'Install terminal',
};

export const installPaneKo: Record<keyof typeof installPaneEn, string> = {
  'installPane.button': '▶ 터미널에서 설치',
  'installPane.title': '여기 터미널에서 명령을 실행해요. sudo가 물으면 직접 비밀번호를 입력하세요',
  'installPane.running': '{command} 실행 중 — sudo가 물으면 터미널에 비밀번호를 입력하세요. 비밀번호는 sudo에만 가고, Plorin은 스스로 root로 아무것도 실행하지 않아요.',
  'installPane.installed': '✓ 설치됨: 다시 확인하니 {label}이(가) 있어요.',
  'installPane.missing': '✗ 명령은 끝났지만 다시 확인해도 {label}이(가) 없어요: 아무것도 설치되지 않았어요.',
  'installPane.failed': '⚠ 터미널을 열 수 없어요: {error}',
  'installPane.terminal': '설치 터미널',
};
