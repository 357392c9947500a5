// Texts of the startup view's business map.

export const mapEn = {
  'map.essential': 'Essential',
  'map.setupNeeded': 'setup needed',
  'map.title': 'Business map',
  'map.progress': 'Essentials done',
};

export const mapKo: Record<keyof typeof mapEn, string> = {
  'map.essential': '필수',
  'map.setupNeeded': '셋업 필요',
  'map.title': '비즈니스 지도',
  'map.progress': '필수 항목 완료',
};
