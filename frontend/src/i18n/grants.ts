// The folder grants of startups: the folder dialog's titles, and a delete that could not end
// its startup's grant.

export const grantsEn = {
  'grant.pickTitle': "Pick {name}'s project folder (optional)",
  'grant.title': 'Grant Plorin access to this project folder',
  'grant.revokeFailed': 'The startup was not deleted: its folder grant could not be withdrawn ({error}).',
} as const;

export const grantsKo: Record<keyof typeof grantsEn, string> = {
  'grant.pickTitle': '{name}의 프로젝트 폴더를 고르세요 (선택)',
  'grant.title': 'Plorin이 이 프로젝트 폴더에 접근하도록 허용',
  'grant.revokeFailed': '스타트업을 삭제하지 않았어요: 폴더 권한을 거두지 못했어요 ({error}).',
};
