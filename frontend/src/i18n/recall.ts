// Texts of semantic recall's model: its row in the setup check. "{name}" holes are filled by
// the caller.

export const recallEn = {
  'recall.model.ready': 'Embedding model ready: memory recall is semantic.',
  'recall.model.fill': 'Embedding model ready; computing vectors for stored memories ({done} so far).',
  'recall.model.onDisk': 'Embedding model on disk; it loads on the first memory question.',
  'recall.model.absent': 'Embedding model not on this machine yet: memory recall answers from keywords.',
  'recall.model.fetching': 'Downloading the embedding model ({file}): {received} of {total} MB ({percent}%).',
  'recall.model.fetchingSize': 'Downloading the embedding model ({file}): {received} MB so far.',
  'recall.model.failed': 'Download failed: {error}. Next try in {seconds} s; memory recall answers from keywords meanwhile.',
  'recall.model.failedDue': 'Download failed: {error}. It is tried again the next time memory recall runs; meanwhile recall answers from keywords.',
  'recall.model.fetch': '⤓ Download the model now',
  'recall.keywordDraft': '🔤 Drafted from keyword recall: the embedding model is not loaded.',
  'recall.keywordMark': '🔤 Keyword results: the embedding model is not loaded, so these came from word matches.',
  'recall.model.fetchTitle': 'Fetches the embedding model (about 470 MB, once) in the background; nothing waits for it',
  'recall.model.needs':
    'Semantic recall needs the embedding model (about 470 MB), downloaded once from the model hub. Until then memory answers come from keyword matches.',
  // what the memory holds for a question no agent answered
  'recall.fallback.label': 'Found in company memory without an agent',
  'recall.fallback.searching': '🔤 Looking through company memory without an agent…',
  'recall.fallback.byKeyword': '🔤 Found by keyword, without an agent:',
  'recall.fallback.byMeaning': '🔎 Found in company memory, without an agent:',
  'recall.fallback.none': '🔤 Company memory holds nothing that matches the question either.',
};

export const recallKo: Record<keyof typeof recallEn, string> = {
  'recall.model.ready': '임베딩 모델 준비됨: 메모리 검색이 의미 기반으로 동작합니다.',
  'recall.model.fill': '임베딩 모델 준비됨. 저장된 기억의 벡터를 계산하는 중입니다 (지금까지 {done}개).',
  'recall.model.onDisk': '임베딩 모델이 디스크에 있습니다. 첫 메모리 질문 때 불러옵니다.',
  'recall.model.absent': '임베딩 모델이 아직 이 컴퓨터에 없습니다: 메모리 검색은 키워드로 답합니다.',
  'recall.model.fetching': '임베딩 모델 내려받는 중 ({file}): {total} MB 중 {received} MB ({percent}%).',
  'recall.model.fetchingSize': '임베딩 모델 내려받는 중 ({file}): 지금까지 {received} MB.',
  'recall.model.failed': '내려받기 실패: {error}. {seconds}초 뒤 다시 시도합니다. 그동안 메모리 검색은 키워드로 답합니다.',
  'recall.model.failedDue': '내려받기 실패: {error}. 다음에 메모리 검색을 할 때 다시 시도합니다. 그동안 메모리 검색은 키워드로 답합니다.',
  'recall.model.fetch': '⤓ 지금 모델 내려받기',
  'recall.keywordDraft': '🔤 키워드 검색으로 쓴 초안: 임베딩 모델이 아직 없습니다.',
  'recall.keywordMark': '🔤 키워드 결과: 임베딩 모델이 아직 없어서 단어 일치로 찾았습니다.',
  'recall.model.fetchTitle': '임베딩 모델(약 470 MB, 한 번만)을 백그라운드로 내려받습니다. 아무것도 기다리지 않습니다',
  'recall.model.needs':
    '의미 기반 검색에는 임베딩 모델(약 470 MB)이 필요하며 모델 허브에서 한 번 내려받습니다. 그 전까지 메모리 답변은 키워드 일치로 찾습니다.',
  'recall.fallback.label': '에이전트 없이 회사 기억에서 찾은 것',
  'recall.fallback.searching': '🔤 에이전트 없이 회사 기억을 찾아보는 중…',
  'recall.fallback.byKeyword': '🔤 에이전트 없이 키워드로 찾았어요:',
  'recall.fallback.byMeaning': '🔎 에이전트 없이 회사 기억에서 찾았어요:',
  'recall.fallback.none': '🔤 회사 기억에도 질문과 맞는 것이 없어요.',
};
