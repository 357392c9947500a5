// Texts of the cloud sync button and panel, and the failures the remote task worker stores on a
// task it could not run.

export const cloudEn = {
  'cloud.connect': '☁ Connect cloud',
  'cloud.on': ' · On',
  'cloud.sync': 'Sync',
  'cloud.panelLabel': 'Cloud sync',
  'cloud.intro': 'Sign in with the same account as the web → your status syncs to the web.',
  'cloud.email': 'Email',
  'cloud.password': 'Password',
  'cloud.signIn': 'Sign in',
  'cloud.signingIn': 'Signing in…',
  'cloud.waiting': 'Waiting to sync…',
  'cloud.signOut': 'Disconnect (sign out)',
  'cloud.synced': 'Synced {time}',
  'cloud.error': 'Error: {error}',
  'cloud.unknownError': '?',
  'cloud.serviceMappingFailed': 'service mapping failed',
  'cloud.expired': 'Signed out: the session expired. Sign in again.',
  'cloud.task.noStartup': 'no startup on this machine is linked to service {service}',
  'cloud.task.noGrant': 'the startup {startup} has no granted project folder on this machine',
} as const;

export const cloudKo: Record<keyof typeof cloudEn, string> = {
  'cloud.connect': '☁ 클라우드 연결',
  'cloud.on': ' · 켜짐',
  'cloud.sync': '동기화',
  'cloud.panelLabel': '클라우드 동기화',
  'cloud.intro': '웹과 같은 계정으로 로그인하세요 → 상태가 웹에 동기화돼요.',
  'cloud.email': '이메일',
  'cloud.password': '비밀번호',
  'cloud.signIn': '로그인',
  'cloud.signingIn': '로그인하는 중…',
  'cloud.waiting': '동기화를 기다리는 중…',
  'cloud.signOut': '연결 끊기 (로그아웃)',
  'cloud.synced': '{time}에 동기화됨',
  'cloud.error': '오류: {error}',
  'cloud.unknownError': '?',
  'cloud.serviceMappingFailed': '서비스 연결 실패',
  'cloud.expired': '로그아웃됨: 세션이 만료됐어요. 다시 로그인하세요.',
  'cloud.task.noStartup': '이 컴퓨터에는 서비스 {service}에 연결된 스타트업이 없어요',
  'cloud.task.noGrant': '스타트업 {startup}에 이 컴퓨터의 프로젝트 폴더 권한이 없어요',
};
