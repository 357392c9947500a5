// Texts of the owner-tools unlock dialog.

export const unlockEn = {
  'unlock.title': '🔐 Engine tools',
  'unlock.label': 'Engine tools',
  'unlock.password': 'Password',
  'unlock.wrong': 'Wrong password',
  'unlock.ok': 'OK',
  'unlock.cancel': 'Cancel',
  'unlock.loading': 'Checking…',
  'unlock.setIntro':
    'No owner password is set on this machine yet. Choose one: only its SHA-256 digest is kept, in the application folder (delete the file "owner-unlock.sha256" there to reset it).',
  'unlock.newPassword': 'New password',
  'unlock.repeat': 'Repeat the password',
  'unlock.empty': 'Type a password',
  'unlock.mismatch': 'The two passwords differ',
  'unlock.set': 'Set password and unlock',
  'unlock.change': 'Change password…',
  'unlock.changeTitle': '🔐 Change the owner password',
  'unlock.current': 'Current password',
  'unlock.save': 'Change password',
  'unlock.failed': 'Could not read the owner password',
  'unlock.pathTitle': 'type the folder\'s path',
  'unlock.pathPlaceholder': '/path/to/the/project',
};

export const unlockKo: Record<keyof typeof unlockEn, string> = {
  'unlock.title': '🔐 엔진 도구',
  'unlock.label': '엔진 도구',
  'unlock.password': '비밀번호',
  'unlock.wrong': '비밀번호가 틀렸습니다',
  'unlock.ok': '확인',
  'unlock.cancel': '취소',
  'unlock.loading': '확인 중…',
  'unlock.setIntro':
    '이 컴퓨터에는 아직 소유자 비밀번호가 없습니다. 하나를 정하세요. 비밀번호 자체가 아니라 SHA-256 다이제스트만 애플리케이션 폴더에 저장됩니다(초기화하려면 그 폴더의 "owner-unlock.sha256" 파일을 지우세요).',
  'unlock.newPassword': '새 비밀번호',
  'unlock.repeat': '비밀번호 다시 입력',
  'unlock.empty': '비밀번호를 입력하세요',
  'unlock.mismatch': '두 비밀번호가 다릅니다',
  'unlock.set': '비밀번호 설정 후 잠금 해제',
  'unlock.change': '비밀번호 변경…',
  'unlock.changeTitle': '🔐 소유자 비밀번호 변경',
  'unlock.current': '현재 비밀번호',
  'unlock.save': '비밀번호 변경',
  'unlock.failed': '소유자 비밀번호를 읽지 못했습니다',
  'unlock.pathTitle': '폴더 경로를 입력하세요',
  'unlock.pathPlaceholder': '/프로젝트/폴더/경로',
};
