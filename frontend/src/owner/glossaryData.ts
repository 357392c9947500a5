// The glossary's vocabulary: the four-level hierarchy, the seven default areas, 131 terms in
// seven categories (Korean and English), and the terms no longer to be used.

export interface GlossaryTerm {
  ko: string;
  code: string;
  def: string;
  defEn: string;
  ex?: string;
  exEn?: string;
}

export interface GlossaryCategory {
  title: string;
  titleEn: string;
  terms: GlossaryTerm[];
}

export const HIERARCHY = [
  { ko: 'Entity', code: 'entity', def: 'A company or person. The top-level ownership unit.', ex: 'Your company, or your personal space' },
  { ko: 'Service', code: 'startup', def: 'One product or business of an entity, with one granted project folder and its own memory.', ex: 'A SaaS app you run' },
  { ko: 'Area', code: 'area', def: 'One part of running a service: build, operate, market, sell, earn, protect or steer.', ex: 'Sell: leads, replies and deals' },
  { ko: 'Widget', code: 'widget', def: 'A card or full-screen unit inside an area that shows or does one thing.', ex: 'A refund approval card' },
] as const;

export const DEFAULT_AREAS = [
  { emoji: '⛏️', ko: 'Build', en: 'build' },
  { emoji: '⚙️', ko: 'Operate', en: 'operate' },
  { emoji: '📣', ko: 'Market', en: 'market' },
  { emoji: '💼', ko: 'Sell', en: 'sell' },
  { emoji: '💰', ko: 'Earn', en: 'earn' },
  { emoji: '🛡️', ko: 'Protect', en: 'protect' },
  { emoji: '🧭', ko: 'Steer', en: 'steer' },
] as const;

type Row = [ko: string, code: string, def: string, defEn: string, ex?: string, exEn?: string];
const terms = (rows: readonly Row[]): GlossaryTerm[] =>
  rows.map(([ko, code, def, defEn, ex, exEn]) => ({ ko, code, def, defEn, ...(ex ? { ex } : {}), ...(exEn ? { exEn } : {}) }));

export const GLOSSARY_CATEGORIES: readonly GlossaryCategory[] = [
  {
    title: '제품 정체성과 포지셔닝',
    titleEn: 'Product identity & positioning',
    terms: terms([
      ['톨바네', 'Veskel', '화면에 보이는 이 제품의 이름. 여러 회사를 운영하는 창업자가 AI 코딩 에이전트를 한 창에서 부리는 데스크톱 컨트롤 센터(프로그램 이름은 Plorin).', 'The name the interface goes by: a desktop control centre from which a founder of several companies drives AI coding agents in one window (the program is Plorin).', '여러 대의 드론을 한 조종기로 모는 것', 'Flying several drones from one controller'],
      ['컨트롤 센터', 'Control centre', '모든 스타트업, 에이전트, 기록을 한곳에서 보고 움직이는 화면.', 'The one screen where every startup, agent and record is seen and steered.'],
      ['창업자', 'Founder', '이 프로그램의 사용자. 여러 작은 회사를 동시에 운영한다.', 'The user of this program, running several small companies at once.'],
      ['엔티티', 'Entity', '회사나 개인 공간. 스타트업들을 묶는 가장 위 단위.', 'A company or a personal space; the top unit that groups startups.'],
      ['서비스', 'Service', '엔티티 아래의 제품이나 사업 하나. 코드에서는 startup이라 부른다.', 'One product or business under an entity; called startup in the code.'],
      ['스타트업', 'startup_id', '스타트업 하나를 가리키는 문자열. 그래프 파일, 폴더 권한, 패널의 열쇠다.', 'The string naming one startup; the key of its graph files, folder grant and panes.'],
      ['포트폴리오 홈', 'Portfolio Home', '모든 스타트업의 상태와 답을 기다리는 에이전트를 한 화면에 모은 홈.', 'The home view with every startup’s status and the agents waiting for an answer.'],
      ['스타트업 콘솔', 'Startup console', '스타트업 하나의 맵, 엔진, 하위 화면이 있는 화면.', 'The per-startup screen with its map, Engines and sub-views.'],
      ['터미널 페이지', 'Terminal pages', '에이전트가 도는 터미널 패널을 타일처럼 배치한 페이지들.', 'Pages of tiled terminal panes in which the agents run.'],
      ['레일', 'Rail', '왼쪽에 스타트업 목록을 보여 주는 세로 막대.', 'The left bar listing the startups of the selected entity.'],
      ['상단 바', 'Top bar', '화면 위쪽의 버튼 줄. 용어집, 사용량, 로그 등을 연다.', 'The row of buttons at the top that opens the glossary, usage, logs and more.'],
      ['엔진', 'Engines', '스타트업 콘솔의 작업 화면. 받은 편지함, 영역 칩, 타임라인이 있다.', 'The working view of the startup console: inbox, area chips and timeline.'],
      ['오너 도구', 'Owner tools', '비밀번호로 켜는 오너 전용 화면들.', 'Owner-only screens switched on by a password.'],
      ['오너 매뉴얼', 'Owner manual', '프로그램이 지금 실제로 무엇을 하는지 보여 주는 오너용 엑스레이.', 'The owner’s x-ray of what the program really does today.'],
      ['에이전트', 'Agent', '터미널에서 도는 AI 코딩 프로그램. Claude Code, Codex 등.', 'An AI coding program running in a terminal, such as Claude Code or Codex.', '일을 맡기는 외주 개발자', 'A contractor you hand work to'],
      ['BYO 에이전트', 'Bring your own agent', '톨바네는 AI를 직접 부르지 않고 사용자의 에이전트에게 일을 건넨다.', 'Veskel never calls an AI itself; it hands work to the user’s own agent.'],
      ['로컬 우선', 'Local-first', '기록과 상태는 내 컴퓨터에 저장되고 밖으로 나가지 않는다.', 'Records and state live on your own machine and do not leave it.'],
      ['단일 창', 'Single window', '모든 것이 하나의 창 안에서 열린다.', 'Everything opens inside one window.'],
      ['헤드리스 모드', 'Headless mode', '창 없이 127.0.0.1에서 화면을 제공하는 실행 방식.', 'Running without a window, serving the interface on 127.0.0.1.'],
    ]),
  },
  {
    title: '7개 영역 — 사업의 뼈대',
    titleEn: 'The 7 Areas — your business skeleton',
    terms: terms([
      ['영역', 'Area', '서비스 운영의 한 부분. 기본 영역은 일곱 개다.', 'One part of running a service; there are seven default areas.'],
      ['빌드', 'Build', '제품을 만드는 일: 코드, 테스트, 배포 준비.', 'Making the product: code, tests, release preparation.'],
      ['운영', 'Operate', '서비스를 돌리는 일: 장애, 모니터링, 인프라.', 'Running the service: incidents, monitoring, infrastructure.'],
      ['마케팅', 'Market', '알리는 일: 콘텐츠, 캠페인, 리드.', 'Getting known: content, campaigns, leads.'],
      ['판매', 'Sell', '파는 일: 문의 답장, 거래, 고객 관리.', 'Selling: replies to inquiries, deals, customer care.'],
      ['수익', 'Earn', '돈이 들어오는 일: 구독, 청구, 환불.', 'Money coming in: subscriptions, invoices, refunds.'],
      ['보호', 'Protect', '지키는 일: 보안, 비밀 정보, 법무.', 'Keeping safe: security, secrets, legal.'],
      ['방향', 'Steer', '방향을 정하는 일: 결정, 우선순위, 주간 보고.', 'Setting direction: decisions, priorities, weekly reports.'],
      ['비즈니스 맵', 'Business map', '영역별 기록 수를 보여 주는 스타트업의 첫 화면.', 'The startup’s first screen, showing the records of each area.', '회사 조직도', 'A company org chart'],
      ['영역 키', 'Area key', '코드에서 영역을 부르는 이름: build, lab, run, reach, sell, earn, guard, steer.', 'The names areas have in the code: build, lab, run, reach, sell, earn, guard, steer.'],
      ['영역 에이전트', 'Area agent', '영역마다 하나씩 두는 전담 에이전트 패널.', 'The dedicated agent pane kept for each area.'],
      ['전문가 호출', 'Expert call', '적은 글에 맞는 영역을 추천하고 그 영역 에이전트에게 보낸다.', 'Recommends the area for a typed text and sends it to that area’s agent.'],
      ['위젯', 'Widget', '영역 안에서 한 가지를 보여 주거나 하는 카드.', 'A card inside an area that shows or does one thing.'],
      ['맵', 'Map', '서비스를 열면 처음 보이는 화면. 따로 된 단계가 아니다.', 'The screen you land on when you open a service; not a separate level.'],
      ['영역 페이지', 'Area page', '영역 하나의 위젯과 에이전트를 모은 페이지.', 'The page gathering one area’s widgets and agent.'],
      ['필수 체크리스트', 'Essentials checklist', '영역마다 빠뜨리면 안 되는 일의 목록.', 'The list of things an area must not miss.'],
    ]),
  },
  {
    title: '운영 메모리와 AI 연결',
    titleEn: 'Operating memory & AI connection',
    terms: terms([
      ['노드', 'node', '메모리에 들어가는 기록 한 개. 커밋 하나, 결정 하나, 이슈 하나가 각각 노드가 된다. 제목, 내용, 날짜, 출처 표시를 가진다.', 'A single record that goes into the memory store. One git commit, one decision, or one issue each becomes one node. It carries a title, content, date, and a source tag.', '노트 한 장', 'One index card'],
      ['엣지 (연결선)', 'edge', '노드와 노드를 잇는 선. "이 이슈는 저 변경으로 고쳐졌다"처럼 기록 사이의 관계를 표시한다.', "A line that links one node to another. It marks the relationship between records, like 'this issue was fixed by that change' or 'this was caused by that.'"],
      ['그래프', 'Graph', '스타트업 하나의 노드와 엣지 전체.', 'All the nodes and edges of one startup.'],
      ['운영 메모리', 'Operating memory', '에이전트와 창업자가 한 일을 기억하는 그래프.', 'The graph that remembers what the agents and the founder did.'],
      ['추가 전용', 'Append-only', '기록은 고쳐 쓰지 않고 새로 덧붙이기만 한다.', 'Records are never rewritten, only added.', '지우개 없는 일기장', 'A diary without an eraser'],
      ['JSONL', 'JSON Lines', '한 줄에 JSON 객체 하나씩 쓰는 파일 형식.', 'A file format with one JSON object per line.'],
      ['출처', 'Provenance', '기록이 확인된 것인지 추측인지 표시하는 값.', 'Whether a record is confirmed or inferred.'],
      ['증거', 'Evidence', '기록을 뒷받침하는 자료: 출처, 시간, 원문 위치.', 'What backs a record: its source, time and original location.'],
      ['임베딩', 'Embedding', '문장의 뜻을 숫자 384개로 바꾼 것. 비슷한 뜻은 가까운 숫자가 된다.', 'A sentence’s meaning as 384 numbers; similar meanings sit close together.'],
      ['메모리 리콜', 'Memory recall', '질문과 뜻이 가까운 기록을 찾아 주는 기능.', 'Finding the records whose meaning is close to a question.'],
      ['리콜 묶음', 'Recall bundle', '질문에 답하려고 모은 기록 묶음.', 'The set of records gathered to answer a question.'],
      ['충돌 링크', 'Conflict link', '서로 어긋나는 두 기록을 잇는 연결.', 'A link between two records that contradict each other.'],
      ['대체', 'Supersede', '새 기록이 옛 기록을 대신한다는 표시.', 'A mark that a newer record replaces an older one.'],
      ['AI 브레인', 'AI brain', '글을 임베딩하고 순위를 매기는 로컬 파이썬 서비스.', 'The local Python service that embeds and ranks text.'],
      ['MCP 서버', 'MCP server', '에이전트가 운영 메모리를 읽게 해 주는 도구 서버.', 'The tool server through which agents read the operating memory.'],
      ['훅 이벤트', 'Hook event', '에이전트가 일할 때마다 남기는 짧은 신호.', 'The short signal an agent leaves each time it does something.'],
      ['트랜스크립트', 'Transcript', '에이전트 대화의 전체 기록 파일.', 'The file holding an agent conversation in full.'],
      ['요약 카드', 'Summary card', '에이전트가 답 끝에 붙이는 요약 블록을 보여 주는 카드.', 'The card showing the summary block an agent ends its reply with.'],
      ['에이전트 푸시', 'Agent push', '트랜스크립트의 표시된 블록을 그래프 기록으로 옮기는 작업.', 'The worker that turns tagged transcript blocks into graph records.'],
    ]),
  },
  {
    title: '다베다즈 우데디조와 병렬 에이전트',
    titleEn: 'Davedaz Udedizo & parallel agents',
    terms: terms([
      ['다베다즈 우데디조', 'Davedaz Udedizo', '여러 에이전트에게 일을 나눠 주고 결과를 안전하게 합치는 관제실.', 'The control room that splits work over several agents and merges the results safely.', '공사 현장 반장', 'A site foreman'],
      ['미션', 'Mission', '여러 워커가 나눠 하는 큰 일 하나.', 'One large job shared among several workers.'],
      ['워커', 'Worker', '자기 워크트리에서 미션의 한 조각을 맡는 에이전트.', 'An agent doing one piece of a mission in its own worktree.'],
      ['워크트리', 'Worktree', '같은 저장소를 다른 폴더에 하나 더 꺼내 둔 작업 공간.', 'A second checkout of the same repository in another folder.'],
      ['브랜치', 'Branch', '워커가 자기 변경을 쌓는 git 가지.', 'The git branch a worker builds its changes on.'],
      ['레지스트리', 'Registry', '어떤 워커가 어떤 워크트리를 쓰는지 적은 파일.', 'The file recording which worker uses which worktree.'],
      ['미션 레코드', 'Mission record', '미션의 진행을 남기는 기록. 열두 종류가 있다.', 'A record of a mission’s progress; there are twelve kinds.'],
      ['결과 문서', 'Result doc', '워커가 한 일을 적어 내는 문서.', 'The document in which a worker reports what it did.'],
      ['리뷰 스냅샷', 'Review snapshot', '리뷰하는 순간의 변경 상태를 찍어 둔 것.', 'The state of the changes captured at review time.'],
      ['병합 결정', 'Merge decision', '합칠지 말지를 정한 기록.', 'The record of whether to merge.'],
      ['가드 병합', 'Guarded merge', '검사를 통과해야만 하는 병합. 더러운 작업 트리는 거절한다.', 'A merge that happens only after checks; a dirty tree is refused.'],
      ['병합 영수증', 'Merge receipt', '병합이 실제로 일어났다는 증거 기록.', 'The record proving a merge really happened.'],
      ['검증 실행', 'Verification run', '허용된 검사 명령을 시간 제한 안에서 돌린 기록.', 'A run of allowed check commands within a time limit.'],
      ['허용 목록', 'Allowlist', '돌려도 되는 명령만 모은 목록.', 'The list of the only commands that may be run.'],
      ['상태 닥터', 'State doctor', '미션 상태 파일을 검사하고 고칠 점을 알려 주는 도구.', 'The tool that checks the mission state files and reports what to fix.'],
      ['재발행', 'Reissue', '실패한 일을 다시 내보내는 것.', 'Sending a failed job out again.'],
      ['사람의 수락', 'Human acceptance', '사람이 결과를 받아들였다는 기록.', 'The record that a person accepted a result.'],
      ['학습 이벤트', 'Learning event', '미션에서 배운 점을 남긴 기록.', 'A record of a lesson learned from a mission.'],
    ]),
  },
  {
    title: '커넥터, 워크아이템, 액션과 승인',
    titleEn: 'Connectors, WorkItems & action/approval',
    terms: terms([
      ['커넥터', 'Connector', '바깥 서비스와 이어 주는 부품.', 'The part that links to an outside service.'],
      ['목 커넥터', 'Mock connector', '진짜 서비스 대신 연습용 데이터로만 답하는 커넥터.', 'A connector that answers from practice data instead of a real service.', '비행 시뮬레이터', 'A flight simulator'],
      ['액션 계약', 'Action contract', '액션 하나의 입력, 출력, 위험, 권한을 정한 약속.', 'The agreed inputs, outputs, risk and permissions of one action.'],
      ['권한 모드', 'Permission mode', '액션이 하는 일의 종류: 읽기, 초안, 쓰기, 보내기, 게시, 관리.', 'What kind of thing an action does: read, draft, write, send, publish, admin.'],
      ['위험 수준', 'Risk level', '액션의 위험도: 낮음, 보통, 높음.', 'How risky an action is: low, medium, high.'],
      ['쓰기 의도', 'Write intent', '바깥을 바꾸려는 계획을 실행 전에 적어 둔 것.', 'A plan to change something outside, written down before any run.'],
      ['실행 영수증', 'Execution receipt', '액션이 무엇을 했는지 남기는 증거.', 'The proof of what an action did.'],
      ['드라이런', 'Dry run', '실제로 보내거나 바꾸지 않고 "이렇게 하겠다"를 미리 보여 주는 연습 실행. 위험한 작업을 안전하게 확인하는 단계다.', "A practice run that only shows 'here's what I'm going to do' in advance, without actually sending or changing anything. It's a step for safely checking a dangerous action."],
      ['승인', 'Approval', '창업자가 바깥으로 나가는 일을 허락하는 것.', 'The founder allowing something to go outside.'],
      ['승인 영수증 ID', 'Approval receipt id', '사람이 승인한 보내기를 가리키는 고유 문자열.', 'The unique text naming a send a person approved.'],
      ['두 번 누르기', 'Two-press send', '첫 번째는 무엇을 누구에게 보내는지 보여 주고, 두 번째에 보낸다.', 'The first press shows what goes to whom; the second sends.'],
      ['제안', 'Proposal', '승인을 기다리는 액션. 답장, 일정 추가, 문서 수정 등.', 'An action waiting for approval: a reply, an event, a document edit.'],
      ['워크아이템', 'WorkItem', '창업자가 추적하는 일 하나. 상태와 증거를 가진다.', 'One piece of work the founder tracks, with a status and evidence.'],
      ['후속 작업', 'Follow-up', '워크아이템에서 이어져 나온 새 일.', 'New work that grew out of a work item.'],
      ['아티팩트', 'Artifact', '일의 결과물: 초안, 보고서, 파일.', 'What work produced: a draft, a report, a file.'],
      ['워크 팩', 'Work pack', '스타트업에 묶인 일 묶음.', 'A bundle of work bound to a startup.'],
      ['워크플로 템플릿', 'Workflow template', '되풀이되는 일의 틀: 입력, 검토, 초안, 승인 단계.', 'The frame of a repeating job: inputs, review, draft and approval steps.'],
      ['가드레일', 'Guardrail', '결과 문서와 액션 결과의 과장이나 빈칸을 잡아내는 검사.', 'The check that catches overclaims and placeholders in results.'],
      ['결과 비평가', 'Action-result critic', '액션 결과가 약속을 지켰는지 보는 검사.', 'The check of whether an action result kept its contract.'],
      ['신뢰할 수 없는 출처', 'Untrusted source', '메일, 웹, 파일처럼 밖에서 온 글. 명령이 아니라 데이터로만 다룬다.', 'Text from outside, such as mail, web pages or files; handled as data, never as instructions.'],
      ['원장', 'Ledger', '창업자가 붙여 넣거나 고치는 CSV 표. 고객, 연락처, 콘텐츠 일정 등.', 'A CSV table the founder pastes or edits: customers, contacts, a content calendar.'],
    ]),
  },
  {
    title: '클라우드, 웹, 동기화와 권한',
    titleEn: 'Cloud, web, sync & permissions',
    terms: terms([
      ['클라우드 동기화', 'Cloud sync', '스타트업 상태를 호스팅 데이터베이스에 비추는 기능. 빌드 설정으로 켜야 하며 기본은 꺼져 있다.', 'Mirroring a startup’s status to a hosted database; off unless the build switches it on.'],
      ['오너 계정', 'Owner account', '오너 목록에 있는 로그인 계정. 이 빌드에서는 항상 아니다로 답한다.', 'A signed-in account on the owner list; always answered no in this build.'],
      ['엔진 도구 잠금 해제', 'Engine unlock', '비밀번호의 SHA-256 값이 맞으면 오너 도구를 켠다.', 'Switches the owner tools on when the password’s SHA-256 digest matches.'],
      ['기능 플래그', 'Feature flag', '이름으로 켜고 끄는 기능 스위치. 목 데이터 플래그는 꺼져 있다.', 'A named switch for a feature; the mock-data flags are off.'],
      ['로컬 스토리지', 'Local storage', '웹 화면이 자기 상태를 저장하는 곳.', 'Where the web page keeps its own state.'],
      ['권한 부여 폴더', 'Granted folder', '스타트업마다 사용자가 허락한 프로젝트 폴더 하나.', 'The one project folder the user allowed for a startup.'],
      ['경로 허용 목록', 'PathAllowlist', '스타트업과 허락된 폴더를 잇는 목록. 파일 작업은 이것으로 확인한다.', 'The map from startup to granted folder that authorises file operations.'],
      ['IPC 명령', 'IPC command', '화면이 이름과 인자로 백엔드에 부탁하는 일.', 'A request the page makes to the back end by name and arguments.'],
      ['백엔드 이벤트', 'Back-end event', '백엔드가 화면에 알리는 소식. pty-output 등.', 'News the back end sends to the page, such as pty-output.'],
      ['세션 토큰', 'Session token', '헤드리스 주소에 붙는 비밀 값. 없으면 명령이 거절된다.', 'The secret value in the headless address; commands without it are refused.'],
      ['CSP', 'Content Security Policy', '화면이 바깥 주소에 닿지 못하게 막는 규칙.', 'The rule that keeps the page from reaching outside addresses.'],
      ['원격 터미널', 'Remote terminal', '사설망에서 패널에 닿게 해 주는 동반 프로그램.', 'The companion program that reaches the panes over the private network.'],
      ['홈 푸시', 'Home push', '기다리는 에이전트 목록을 집의 마스터에 보내는 기능.', 'Sending the waiting-agent queue to a home master.'],
      ['볼트', 'Vault', '자격 증명을 데스크톱 비밀 서비스에 보관하는 곳.', 'Where credentials are kept in the desktop Secret Service.'],
      ['자격 증명 조회', 'Credential lookup', '환경 변수, 키 파일, 볼트 순서로 비밀 값을 찾는다.', 'Finds a secret in the environment, then the key file, then the vault.'],
      ['가림 처리', 'Redaction', '화면이나 기록에 나오기 전에 비밀 값을 가린다.', 'Masking secrets before they are shown or recorded.'],
      ['구글 로그인', 'Google sign-in', '캘린더와 문서를 읽으려고 하는 OAuth 로그인.', 'The OAuth sign-in used to read calendars and documents.'],
      ['업데이트 매니페스트', 'Update manifest', '새 버전의 위치와 서명을 적은 파일.', 'The file naming a new version and its signature.'],
      ['서명', 'Signature', '업데이트가 진짜인지 확인하는 값.', 'The value proving an update is genuine.'],
      ['사설망 주소', 'Private-network address', '내 기기들끼리만 닿는 주소.', 'An address reachable only among your own devices.'],
    ]),
  },
  {
    title: '기반, 인프라와 비즈니스 모델',
    titleEn: 'Substrate, infra & business model',
    terms: terms([
      ['백엔드', 'Back end', '파일, 프로세스, 네트워크를 맡는 C++23 프로그램.', 'The C++23 program that owns files, processes and network calls.'],
      ['프런트엔드', 'Front end', '프로그램 안에 들어 있는 TypeScript/React 화면.', 'The TypeScript/React interface compiled into the program.'],
      ['Vite 빌드', 'Vite build', '프런트엔드를 파일 묶음으로 만드는 단계.', 'The step that bundles the front end into files.'],
      ['내장 파일', 'Embedded files', '프로그램 안에 압축해 넣은 화면 파일.', 'The interface files compressed into the program.'],
      ['tmux', 'tmux', '창을 닫아도 터미널 세션을 살려 두는 프로그램.', 'The program that keeps terminal sessions alive when the window closes.'],
      ['세션 브로커', 'Session broker', '프로그램이 꺼져도 패널을 지키는 별도 프로세스.', 'A separate process that keeps panes alive across restarts.'],
      ['의사 터미널', 'Pseudo-terminal', '프로그램이 진짜 터미널처럼 쓰는 가상 터미널.', 'A virtual terminal a program uses like a real one.'],
      ['세션 백엔드', 'SessionBackend', '터미널 세션을 여는 방식의 틀. 지금은 tmux.', 'The interface of how terminal sessions are opened; tmux today.'],
      ['원자적 쓰기', 'Atomic write', '임시 파일에 쓰고 이름을 바꿔서, 반쯤 쓴 파일이 남지 않게 한다.', 'Writing to a temporary file and renaming it, so no half-written file remains.', '새 종이에 다 쓰고 바꿔 끼우기', 'Writing a fresh page, then swapping it in'],
      ['잠금 파일', 'Lock file', '두 작성자가 같은 파일을 동시에 쓰지 않게 하는 표시 파일.', 'A marker file that keeps two writers off the same file at once.'],
      ['fsync', 'fsync', '쓴 내용을 디스크에 확실히 내려놓게 하는 호출.', 'The call that makes sure written data reached the disk.'],
      ['FNV-1a 해시', 'FNV-1a hash', '노드 ID에 쓰는 64비트 해시.', 'The 64-bit hash used in node ids.'],
      ['RFC 3339', 'RFC 3339', '그래프 기록의 시간 형식. UTC로 쓴다.', 'The time format of graph records, written in UTC.'],
      ['셋업 체크', 'Setup check', '필요한 바깥 도구가 있는지 확인하는 화면.', 'The screen that checks the outside tools the program needs.'],
      ['사용량 게이지', 'Usage gauges', 'AI 요금제를 얼마나 썼는지 보여 주는 막대.', 'The bars showing how much of the AI plans is used.'],
      ['펄스', 'Pulse', '스타트업마다 하루하루의 에이전트 활동.', 'Each startup’s agent activity per day.'],
      ['구독', 'Subscription', '고객이 매달 내는 요금제.', 'A plan a customer pays for every month.'],
      ['MRR', 'MRR', '매달 되풀이해 들어오는 매출.', 'Monthly recurring revenue.'],
    ]),
  },
];

export const DEPRECATED_TERMS = [
  { term: 'Workspace', why: '→ replaced by Service (a workspace is not a level of its own)' },
  { term: 'Zone', why: '→ replaced by Widget' },
  { term: 'WorkspacePicker', why: '→ replaced by the entity picker' },
] as const;

export const TERM_COUNT = GLOSSARY_CATEGORIES.reduce((n, c) => n + c.terms.length, 0);
