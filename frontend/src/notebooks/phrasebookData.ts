// The phrasebook's reference content: static, ours, in English with Korean beside it. Only
// the headings and the fixed item names are interface texts (dictionary keys); everything else
// here is the book itself and reads the same in either interface language.
import type { TextKey } from '../i18n/dictionary';

export interface Phrase {
  en: string;
  ko: string;
  // when to use it
  when?: string;
  // how it works, for reference entries
  note?: string;
  example?: string;
}

// A keyed title follows the interface language; otherwise the English title, with its Korean.
export interface Titled {
  title?: string;
  titleKo?: string;
  titleKey?: TextKey;
}

export interface Section {
  heading?: TextKey;
  lines: Phrase[];
}

export interface Article extends Titled {
  id: string;
  sections: Section[];
}

export interface Scenario extends Titled {
  id: string;
  icon: string;
  title: string;
  titleKo: string;
  recognizeEn: string;
  recognizeKo: string;
  flow: string[];
  senior: string[];
  delegate: { ai: string[]; you: string[] };
  sayIt: Phrase[];
  pitfalls: string[];
}

export interface PhraseCategory extends Titled {
  id: string;
  title: string;
  titleKo: string;
  phrases: Phrase[];
}

export interface Group {
  id: string;
  titleKey: TextKey;
  items: string[];
}

// The item that opens the phrase notebook inside the book.
export const NOTEBOOK_ITEM = 'notebook';

const p = (en: string, ko: string, when?: string): Phrase => (when ? { en, ko, when } : { en, ko });
const ref = (en: string, ko: string, example: string): Phrase => ({ en, ko, example });
const how = (en: string, ko: string, note: string): Phrase => ({ en, ko, note });
const sec = (heading: TextKey, lines: Phrase[]): Section => ({ heading, lines });

// ---- Overview and interview preparation -------------------------------------------------------

const OVERVIEW: Article[] = [
  {
    id: 'overview',
    titleKey: 'phrasebook.itemOverview',
    sections: [
      sec('phrasebook.hStart', [
        p('This book is for interviews and work sessions where you build backend code together with an AI assistant.', '이 책은 AI 어시스턴트와 함께 백엔드 코드를 만드는 면접과 실무를 위한 책이에요.'),
        p('Click any English line to copy it, and say it out loud once before you need it.', '영어 문장을 누르면 복사돼요. 필요해지기 전에 한 번 소리 내어 말해 보세요.'),
        p('The search box looks through every group at once, in English and in Korean.', '검색창은 모든 그룹을 영어와 한국어로 한꺼번에 찾아요.'),
        p('Every scenario has the same parts: how to recognize it, the flow, senior thinking, what to delegate, what to say, and the pitfalls.', '모든 시나리오는 같은 부분으로 되어 있어요: 알아보는 법, 흐름, 시니어의 생각, 맡길 일, 할 말, 함정.'),
        p('Keep your own lines in My phrases and your own vocabulary in My terms; the shortcuts guide lists their keys.', '내 문장은 내 표현에, 내 어휘는 내 용어에 모아 두세요. 단축키는 단축키 안내에 있어요.'),
      ]),
      sec('phrasebook.hRound', [
        p('Restate the problem and agree on the scope before anyone writes code.', '누구든 코드를 쓰기 전에 문제를 다시 말하고 범위를 합의하세요.'),
        p('Narrate your plan, then hand the AI small, well-defined tasks.', '계획을 말로 설명한 뒤, AI에게는 작고 명확한 작업을 맡기세요.'),
        p('Read every line the AI writes as if a new teammate had written it.', 'AI가 쓴 모든 줄을 새로 온 팀원이 쓴 코드처럼 읽으세요.'),
        p('Run the code and the tests; never say it works before you have seen it work.', '코드와 테스트를 실행하세요. 동작하는 걸 보기 전에는 동작한다고 말하지 마세요.'),
        p('Close with a summary: what you built, what you checked, and what you would do next.', '요약으로 마무리하세요: 무엇을 만들었고, 무엇을 확인했고, 다음엔 무엇을 할지.'),
      ]),
    ],
  },
];

const COMPANY: Article[] = [
  {
    id: 'co-loop',
    title: 'The interview loop',
    titleKo: '면접 과정 한눈에 보기',
    sections: [
      sec('phrasebook.hRounds', [
        p('Recruiter call (30 min): background, motivation, salary range and timeline.', '리크루터 통화(30분): 경력, 지원 동기, 연봉 범위, 일정.'),
        p('Technical screen (60 min): one coding problem in a shared editor, usually with tests.', '기술 스크리닝(60분): 공유 에디터에서 코딩 문제 하나, 보통 테스트까지.'),
        p('AI-pairing round (60–90 min): extend or fix a small service with an AI assistant while you talk.', 'AI 페어링 라운드(60–90분): 말로 설명하면서 AI 어시스턴트와 작은 서비스를 확장하거나 고쳐요.'),
        p('System design (60 min): design a backend system end to end, from the API to storage to scaling.', '시스템 설계(60분): API부터 저장소, 확장까지 백엔드 시스템을 처음부터 끝까지 설계해요.'),
        p('Behavioral round (45 min): past projects, conflicts, failures and ownership.', '행동 면접(45분): 지난 프로젝트, 갈등, 실패, 주인의식.'),
        p('Hiring manager chat (30 min): team fit, growth, and your own questions.', '채용 매니저 면담(30분): 팀 적합성, 성장, 그리고 내 질문.'),
      ]),
      sec('phrasebook.hLookFor', [
        p('Clear communication: they should never have to guess what you are doing.', '명확한 소통: 면접관이 내가 뭘 하는지 추측할 필요가 없어야 해요.'),
        p('Production thinking: errors, timeouts, retries, data migrations and monitoring.', '운영 관점의 사고: 오류, 타임아웃, 재시도, 데이터 마이그레이션, 모니터링.'),
        p('Judgement with tools: knowing what to delegate and what to verify yourself.', '도구를 다루는 판단력: 무엇을 맡기고 무엇을 직접 검증할지 아는 것.'),
        p('Ownership: you talk about outcomes and follow-through, not only tasks.', '주인의식: 맡은 일만이 아니라 결과와 끝까지 챙긴 일을 이야기해요.'),
      ]),
      sec('phrasebook.hPrepare', [
        p('Practise five medium problems out loud, with a timer, in the language you will use.', '실제로 쓸 언어로, 타이머를 켜고, 중간 난이도 문제 다섯 개를 소리 내어 풀어 보세요.'),
        p('Rehearse two system designs end to end and draw each in under ten minutes.', '시스템 설계 두 개를 처음부터 끝까지 연습하고, 각각 10분 안에 그려 보세요.'),
        p('Prepare four stories in STAR form and keep each under two minutes.', 'STAR 형식의 이야기 네 개를 준비하고 각각 2분 안으로 줄이세요.'),
        p('Set up your editor, AI tool and test runner the day before, and check your microphone.', '전날 에디터, AI 도구, 테스트 실행 환경을 준비하고 마이크도 확인하세요.'),
      ]),
    ],
  },
  {
    id: 'co-ai-round',
    title: 'The AI-pairing round — how it is scored',
    titleKo: 'AI 페어링 라운드 — 평가 방식',
    sections: [
      sec('phrasebook.hLookFor', [
        p('Problem framing: you ask about inputs, outputs, scale and failure cases before coding.', '문제 정의: 코딩 전에 입력, 출력, 규모, 실패 상황을 물어봐요.'),
        p('Decomposition: you split the work into steps the AI can do one at a time.', '분해: 작업을 AI가 하나씩 할 수 있는 단계로 나눠요.'),
        p('Verification: you read, run and test what the AI produced, and you catch its mistakes.', '검증: AI가 만든 것을 읽고, 실행하고, 테스트하고, 실수를 잡아내요.'),
        p('Ownership of the result: you can explain every line of the final diff.', '결과에 대한 책임: 최종 diff의 모든 줄을 설명할 수 있어요.'),
        p('Communication: you think out loud and keep the interviewer in the loop.', '소통: 생각을 소리 내어 말하고 면접관에게 진행 상황을 계속 공유해요.'),
      ]),
      sec('phrasebook.hRedFlags', [
        p('Pasting the whole task into the AI and waiting.', '과제 전체를 AI에 붙여 넣고 기다리기.'),
        p('Accepting code you cannot explain.', '설명할 수 없는 코드를 그대로 받아들이기.'),
        p('Going silent for minutes while you read output.', '출력을 읽느라 몇 분씩 말없이 있기.'),
        p('Never running the tests, or deleting a failing test to make the suite pass.', '테스트를 한 번도 안 돌리거나, 실패하는 테스트를 지워서 통과시키기.'),
      ]),
      sec('phrasebook.sayIt', [
        p("I'll use the assistant for the boilerplate and keep the core logic in my own hands.", '상용구 코드는 어시스턴트에게 맡기고, 핵심 로직은 제가 직접 챙길게요.', 'at the start, to set expectations'),
        p('Let me read through what it generated before we run it.', '실행하기 전에 생성된 코드를 한번 읽어 볼게요.', 'after each generation'),
        p("This looks plausible, but I don't trust it yet — let's write a test that would catch the edge case.", '그럴듯해 보이지만 아직 믿지는 않아요 — 예외 상황을 잡아낼 테스트를 써 보죠.', 'before accepting code'),
      ]),
    ],
  },
  {
    id: 'co-intro',
    title: 'Tell me about yourself',
    titleKo: '자기소개',
    sections: [
      sec('phrasebook.hTemplate', [
        p("I'm a backend engineer with {N} years of experience, mostly in {domain}.", '저는 주로 {분야}에서 일해 온 {N}년 차 백엔드 엔지니어입니다.', 'first sentence: who you are'),
        p('Most recently at {company}, I owned {system}, which handles {scale}.', '최근에는 {회사}에서 {규모}를 처리하는 {시스템}을 맡았습니다.', 'second: your biggest, most recent ownership'),
        p('The project I am proudest of is {project}: we cut {metric} by {amount}.', '가장 자랑스러운 프로젝트는 {프로젝트}인데, {지표}를 {수치}만큼 줄였습니다.', 'third: one result with a number'),
        p("Lately I've been working a lot with AI coding tools, mainly for {use}.", '요즘은 AI 코딩 도구를 많이 쓰는데, 주로 {용도}에 씁니다.', 'ties you to the AI-pairing round'),
        p("I'm looking for a team where {reason}, which is why this role caught my eye.", '{이유}인 팀을 찾고 있어서 이 자리에 눈길이 갔습니다.', 'last: why this company'),
      ]),
      sec('phrasebook.hTips', [
        p('Keep it to ninety seconds; they will ask follow-up questions.', '90초 안으로 끝내세요. 궁금하면 면접관이 더 물어봐요.'),
        p('Use numbers: requests per second, latency, cost, team size.', '숫자를 쓰세요: 초당 요청 수, 지연 시간, 비용, 팀 규모.'),
        p('End on why you are here, so the conversation has somewhere to go.', '왜 지원했는지로 끝내야 대화가 자연스럽게 이어져요.'),
      ]),
    ],
  },
  {
    id: 'co-behavioral',
    title: 'Behavioral stories (STAR)',
    titleKo: '행동 면접 이야기 (STAR)',
    sections: [
      sec('phrasebook.hTemplate', [
        p('Situation: At my last company, our checkout service started timing out during sales.', '상황: 이전 회사에서 세일 기간마다 결제 서비스에 타임아웃이 나기 시작했어요.'),
        p('Task: I was responsible for finding the cause and keeping checkout up.', '과제: 원인을 찾고 결제가 멈추지 않게 하는 게 제 책임이었어요.'),
        p('Action: I added tracing, found a lock on the inventory table, and moved the update onto a queue.', '행동: 트레이싱을 넣어 재고 테이블의 락을 찾았고, 그 갱신을 큐로 옮겼어요.'),
        p('Result: p99 latency dropped from four seconds to 300 milliseconds, and the next sale had no incidents.', '결과: p99 지연 시간이 4초에서 300밀리초로 줄었고, 다음 세일에는 장애가 없었어요.'),
      ]),
      sec('phrasebook.hStories', [
        p('A time you disagreed with a teammate or a manager, and how it was resolved.', '동료나 매니저와 의견이 달랐던 때와, 그것이 어떻게 해결됐는지.'),
        p('A production incident you handled, and what changed afterwards.', '직접 대응한 운영 장애와, 그 이후에 바뀐 것.'),
        p('A project that failed or slipped, and what you learned.', '실패하거나 일정이 밀린 프로젝트와, 거기서 배운 것.'),
        p('A time you improved something nobody asked you to.', '아무도 시키지 않았는데 무언가를 개선한 경험.'),
        p('A time you had to learn a new system quickly.', '새로운 시스템을 빠르게 익혀야 했던 경험.'),
      ]),
      sec('phrasebook.sayIt', [
        p('In hindsight, I would have raised the risk a week earlier.', '돌이켜 보면, 위험을 일주일 더 일찍 알렸어야 했어요.', 'showing reflection'),
        p('We disagreed on the approach, so I wrote up both options with their costs and we picked one together.', '접근 방식에 의견이 갈려서, 두 안을 비용과 함께 정리했고 함께 하나를 골랐어요.', 'conflict stories'),
        p('The part I owned was the migration plan and the rollback.', '제가 맡은 부분은 마이그레이션 계획과 롤백이었어요.', "making your own part clear in a team story"),
      ]),
    ],
  },
  {
    id: 'co-questions',
    title: 'Questions to ask them',
    titleKo: '면접관에게 할 질문',
    sections: [
      sec('phrasebook.hQuestions', [
        p('What does a typical week look like for an engineer on this team?', '이 팀 엔지니어의 일주일은 보통 어떤가요?'),
        p('How do you use AI coding tools today, and what are the rules around them?', '지금 AI 코딩 도구를 어떻게 쓰고 있고, 관련 규칙은 어떤가요?'),
        p('How is on-call organized, and how often are people paged at night?', '온콜은 어떻게 운영되고, 밤에 호출되는 일은 얼마나 자주 있나요?'),
        p('What is the biggest technical challenge the team faces this year?', '올해 팀이 마주한 가장 큰 기술적 과제는 무엇인가요?'),
        p('How do you decide what goes into a release, and how often do you deploy?', '릴리스에 무엇을 넣을지는 어떻게 정하고, 배포는 얼마나 자주 하나요?'),
        p('What would success look like in this role after six months?', '6개월 뒤 이 역할에서의 성공은 어떤 모습일까요?'),
        p('Is there anything in my background that makes you hesitate? I would be glad to address it.', '제 경력 중에 망설여지는 부분이 있을까요? 기꺼이 설명드릴게요.'),
      ]),
    ],
  },
];

// ---- System design: concepts ------------------------------------------------------------------

const CONCEPTS: Article[] = [
  {
    id: 'sd-caching',
    title: 'Caching',
    titleKo: '캐싱',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('Cache-aside: the service reads the cache first and, on a miss, loads from the database and fills the cache.', '캐시 어사이드: 서비스가 먼저 캐시를 읽고, 없으면 DB에서 읽어 와 캐시를 채워요.'),
        p('Write-through writes the cache and the database together; write-back writes the cache now and the database later.', 'write-through는 캐시와 DB에 함께 쓰고, write-back은 캐시에 먼저 쓰고 DB에는 나중에 써요.'),
        p('Every cached value needs an expiry (TTL) or an explicit invalidation path.', '캐시된 값에는 만료 시간(TTL)이나 명시적인 무효화 경로가 꼭 있어야 해요.'),
        p('Eviction decides what to drop when the cache is full: least recently used, least frequently used, or random.', '축출 정책은 캐시가 가득 찼을 때 무엇을 버릴지 정해요: LRU, LFU, 또는 무작위.'),
        p('A cache stampede happens when a hot key expires and every request hits the database at once.', '캐시 스탬피드는 인기 키가 만료되는 순간 모든 요청이 한꺼번에 DB로 몰리는 현상이에요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('Freshness versus load: a longer TTL protects the database but serves staler data.', '신선도 대 부하: TTL이 길수록 DB는 보호되지만 더 오래된 데이터를 보여줘요.'),
        p('Write-back is fast but can lose writes if the cache node dies.', 'write-back은 빠르지만 캐시 노드가 죽으면 쓰기가 유실될 수 있어요.'),
        p('An in-process cache is the fastest, but each instance may hold a different value.', '프로세스 안의 로컬 캐시가 가장 빠르지만, 인스턴스마다 값이 다를 수 있어요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('How stale can this data be before users notice or it becomes a correctness problem?', '이 데이터가 얼마나 오래되면 사용자가 알아채거나 정확성 문제가 될까요?', 'before adding a cache'),
        p("I'd put a cache-aside layer in front of the profile reads, with a five-minute TTL.", '프로필 조회 앞에 TTL 5분짜리 캐시 어사이드 계층을 두겠습니다.'),
        p('To avoid a stampede, only one request refills the key while the others wait or get the old value.', '스탬피드를 막으려고, 한 요청만 키를 다시 채우고 나머지는 기다리거나 이전 값을 받게 할게요.'),
      ]),
    ],
  },
  {
    id: 'sd-queues',
    title: 'Queues and back-pressure',
    titleKo: '큐와 배압',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('A queue decouples producers from consumers and absorbs bursts of traffic.', '큐는 생산자와 소비자를 분리하고 순간적인 트래픽 폭주를 흡수해요.'),
        p('Most queues deliver at least once, so consumers must handle duplicates.', '대부분의 큐는 최소 한 번 전달이라서 소비자가 중복을 처리해야 해요.'),
        p('A dead-letter queue keeps messages that failed too many times, so someone can inspect them.', '데드 레터 큐는 너무 여러 번 실패한 메시지를 보관해 나중에 살펴볼 수 있게 해요.'),
        p('Back-pressure means slowing down or rejecting producers when consumers cannot keep up.', '배압은 소비자가 따라가지 못할 때 생산자를 늦추거나 거절하는 거예요.'),
        p('Ordering is usually guaranteed only within a partition, not across a whole topic.', '순서는 보통 토픽 전체가 아니라 파티션 안에서만 보장돼요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('Asynchronous processing improves availability, but the result arrives eventually, not immediately.', '비동기 처리는 가용성을 높이지만, 결과가 즉시가 아니라 나중에 반영돼요.'),
        p('More partitions give more parallelism but make a global order impossible.', '파티션이 많을수록 병렬성은 커지지만 전역 순서는 보장할 수 없게 돼요.'),
        p('An unbounded queue hides an overload until memory or disk runs out.', '크기 제한 없는 큐는 메모리나 디스크가 바닥날 때까지 과부하를 숨겨요.'),
      ]),
      sec('phrasebook.sayIt', [
        p("I'd accept the request, put a job on the queue, and return 202 with a status URL.", '요청을 받아 작업을 큐에 넣고, 상태 URL과 함께 202를 돌려주겠습니다.'),
        p('Consumers need to be idempotent, because the queue can deliver a message twice.', '큐가 메시지를 두 번 전달할 수 있으니 소비자는 멱등이어야 해요.'),
        p('We should alert on consumer lag, not just on errors.', '오류만이 아니라 소비 지연(lag)에도 알림을 걸어야 해요.'),
      ]),
    ],
  },
  {
    id: 'sd-indexing',
    title: 'Database indexes',
    titleKo: '데이터베이스 인덱스',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('A B-tree index keeps keys sorted, so it serves equality lookups, range scans and ORDER BY.', 'B-tree 인덱스는 키를 정렬해 두어 동등 조회, 범위 조회, ORDER BY에 쓰여요.'),
        p('A composite index on (a, b) helps queries that filter on a, or on a and b, but not on b alone.', '(a, b) 복합 인덱스는 a, 또는 a와 b로 거르는 쿼리에는 도움이 되지만 b만으로는 안 돼요.'),
        p('A covering index holds every column the query needs, so the table itself is never read.', '커버링 인덱스는 쿼리에 필요한 모든 컬럼을 담고 있어 테이블 자체를 읽지 않아요.'),
        p('EXPLAIN shows whether the planner uses an index or scans the whole table.', 'EXPLAIN은 플래너가 인덱스를 쓰는지 테이블 전체를 훑는지 보여줘요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('Every index speeds up some reads, slows down every write, and takes disk space.', '인덱스는 일부 읽기를 빠르게 하지만 모든 쓰기를 느리게 하고 디스크 공간도 차지해요.'),
        p('An index on a low-cardinality column, such as a boolean flag, rarely helps.', '불리언 플래그처럼 카디널리티가 낮은 컬럼의 인덱스는 거의 도움이 안 돼요.'),
        p('Building an index on a large live table needs an online or concurrent build.', '운영 중인 큰 테이블에 인덱스를 만들려면 온라인 또는 동시(concurrent) 생성이 필요해요.'),
      ]),
      sec('phrasebook.sayIt', [
        p("Let's check the query plan before we add an index.", '인덱스를 추가하기 전에 쿼리 플랜부터 확인해 보죠.'),
        p('This query filters on user_id and sorts by created_at, so a composite index on both fits.', '이 쿼리는 user_id로 거르고 created_at으로 정렬하니, 둘을 묶은 복합 인덱스가 맞아요.'),
      ]),
    ],
  },
  {
    id: 'sd-replication',
    title: 'Replication and consistency',
    titleKo: '복제와 일관성',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('Leader–follower replication sends every write to one leader and serves reads from the followers.', '리더-팔로워 복제는 모든 쓰기를 리더 하나로 보내고 읽기는 팔로워에서 처리해요.'),
        p('With asynchronous replication a follower can lag behind, so a read may miss a recent write.', '비동기 복제에서는 팔로워가 뒤처질 수 있어서, 방금 쓴 값을 못 읽을 수도 있어요.'),
        p('Read-your-writes: send a user to the leader for a short time after they write.', '자기 쓰기 읽기 보장: 사용자가 쓴 직후 잠시 동안은 리더에서 읽게 해요.'),
        p('Quorums: with N replicas, W + R > N makes every read overlap the latest write.', '쿼럼: 복제본이 N개일 때 W + R > N이면 모든 읽기가 최신 쓰기와 겹쳐요.'),
        p('The CAP theorem says that during a network partition you must choose consistency or availability.', 'CAP 정리는 네트워크 분할이 일어나면 일관성과 가용성 중 하나를 골라야 한다는 거예요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('Synchronous replication loses no data on failover but adds latency to every write.', '동기 복제는 장애 조치 때 데이터 유실이 없지만 모든 쓰기에 지연이 더해져요.'),
        p('Multi-leader setups accept writes everywhere but have to resolve conflicts.', '멀티 리더 구성은 어디서나 쓰기를 받지만 충돌을 해결해야 해요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('For the account balance we need strong consistency; for the activity feed, eventual consistency is fine.', '계좌 잔액에는 강한 일관성이 필요하고, 활동 피드는 결과적 일관성이면 충분해요.'),
        p('What happens to in-flight writes if the leader fails right now?', '지금 리더가 죽으면 처리 중이던 쓰기는 어떻게 되나요?'),
      ]),
    ],
  },
  {
    id: 'sd-sharding',
    title: 'Sharding and partitioning',
    titleKo: '샤딩과 파티셔닝',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('Sharding splits one dataset across many databases by a shard key.', '샤딩은 하나의 데이터셋을 샤드 키 기준으로 여러 데이터베이스에 나눠요.'),
        p('Hash sharding spreads load evenly; range sharding keeps nearby keys together for range scans.', '해시 샤딩은 부하를 고르게 퍼뜨리고, 범위 샤딩은 가까운 키를 모아 범위 조회에 유리해요.'),
        p('Consistent hashing moves only a small share of the keys when a node is added or removed.', '일관된 해싱은 노드를 추가하거나 뺄 때 키의 일부만 옮겨요.'),
        p('A hot key, such as a celebrity account, can overload one shard no matter how many shards you have.', '유명인 계정 같은 핫 키는 샤드가 아무리 많아도 샤드 하나를 과부하시킬 수 있어요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('Queries that span shards are slow, and joins across shards are hard.', '여러 샤드에 걸친 쿼리는 느리고, 샤드 간 조인은 어려워요.'),
        p('Resharding later is expensive, so choose the key for the main access pattern.', '나중에 다시 샤딩하는 건 비싸니, 주된 접근 패턴에 맞춰 키를 고르세요.'),
      ]),
      sec('phrasebook.sayIt', [
        p("I'd shard by tenant ID, since almost every query is scoped to one tenant.", '거의 모든 쿼리가 테넌트 하나 안에서 이뤄지니 테넌트 ID로 샤딩하겠습니다.'),
        p("We don't need to shard yet; one primary with read replicas covers the next two years.", '아직 샤딩은 필요 없어요. 프라이머리 하나와 읽기 복제본이면 앞으로 2년은 충분해요.'),
      ]),
    ],
  },
  {
    id: 'sd-rate-limiting',
    title: 'Rate limiting',
    titleKo: '레이트 리미팅',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('Token bucket: tokens refill at a fixed rate, each request takes one, and bursts up to the bucket size are allowed.', '토큰 버킷: 토큰이 일정한 속도로 채워지고 요청마다 하나씩 쓰며, 버킷 크기만큼의 순간 폭주는 허용해요.'),
        p('A fixed window counts requests per minute and can let through twice the limit around a window boundary.', '고정 윈도는 분당 요청 수를 세는데, 윈도 경계 근처에서는 한도의 두 배까지 통과시킬 수 있어요.'),
        p('A sliding-window log or a sliding-window counter smooths out the boundary problem.', '슬라이딩 윈도 로그나 슬라이딩 윈도 카운터가 경계 문제를 완화해요.'),
        p('A rejected request gets 429 Too Many Requests and a Retry-After header.', '거절된 요청에는 429 Too Many Requests와 Retry-After 헤더를 돌려줘요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('A central counter in Redis is accurate but adds a network round trip to every request.', 'Redis의 중앙 카운터는 정확하지만 모든 요청에 네트워크 왕복이 하나 더 생겨요.'),
        p('Local limits per instance are cheap but only approximate the global limit.', '인스턴스별 로컬 제한은 저렴하지만 전역 한도를 대략적으로만 맞춰요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('Should the limit be per user, per API key or per IP address?', '한도를 사용자별로 할까요, API 키별로 할까요, IP 주소별로 할까요?'),
        p('If the limiter itself is down, I would fail open for reads and fail closed for payments.', '리미터 자체가 죽으면, 조회는 통과시키고 결제는 막겠습니다.'),
      ]),
    ],
  },
  {
    id: 'sd-idempotency',
    title: 'Idempotency and retries',
    titleKo: '멱등성과 재시도',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('An operation is idempotent when doing it twice has the same effect as doing it once.', '두 번 해도 한 번 한 것과 같은 결과가 나오면 멱등한 연산이에요.'),
        p('The client sends an idempotency key; the server stores the first result under that key and replays it.', '클라이언트가 멱등 키를 보내면, 서버는 첫 결과를 그 키로 저장해 두고 다시 돌려줘요.'),
        p('Retry only on errors that may be temporary: timeouts, 503s and connection resets.', '타임아웃, 503, 연결 재설정처럼 일시적일 수 있는 오류에서만 재시도하세요.'),
        p('Use exponential back-off with jitter so that retries do not arrive in waves.', '재시도가 한꺼번에 몰리지 않도록 지터를 넣은 지수 백오프를 쓰세요.'),
        p('Set a retry budget or a maximum number of attempts; endless retries turn a blip into an outage.', '재시도 예산이나 최대 횟수를 정하세요. 끝없는 재시도는 작은 문제를 장애로 키워요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('Idempotency keys cost storage and a lookup on every write.', '멱등 키는 저장 공간과 쓰기마다 한 번의 조회 비용이 들어요.'),
        p('Retries raise the success rate but multiply the load on a dependency that is already struggling.', '재시도는 성공률을 높이지만, 이미 힘든 의존성의 부하를 몇 배로 늘려요.'),
      ]),
      sec('phrasebook.sayIt', [
        p("A timeout doesn't tell us whether the charge went through, so the retry must be idempotent.", '타임아웃으로는 결제가 됐는지 알 수 없으니, 재시도는 멱등이어야 해요.'),
        p("I'd retry three times with back-off and then surface the error to the caller.", '백오프를 두고 세 번 재시도한 뒤 호출자에게 오류를 알리겠습니다.'),
      ]),
    ],
  },
  {
    id: 'sd-load-balancing',
    title: 'Load balancing',
    titleKo: '로드 밸런싱',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('A layer-4 balancer routes TCP connections; a layer-7 balancer understands HTTP and can route by path or header.', 'L4 밸런서는 TCP 연결을 분배하고, L7 밸런서는 HTTP를 이해해서 경로나 헤더로 라우팅할 수 있어요.'),
        p('Round robin is simple; least connections does better when requests vary in cost.', '라운드 로빈은 단순하고, 요청마다 비용이 다르면 최소 연결 방식이 더 나아요.'),
        p('Health checks take a broken instance out of rotation automatically.', '헬스 체크가 고장 난 인스턴스를 자동으로 분배 대상에서 빼요.'),
        p('Stateless services scale horizontally; keep sessions in a shared store, not in memory.', '무상태 서비스는 수평 확장이 쉬워요. 세션은 메모리가 아니라 공유 저장소에 두세요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('Sticky sessions keep local caches warm but make the load uneven and failover harder.', '스티키 세션은 로컬 캐시를 따뜻하게 유지하지만, 부하가 고르지 않고 장애 조치가 어려워져요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('The app servers are stateless, so we can add instances behind the load balancer as traffic grows.', '앱 서버가 무상태라서 트래픽이 늘면 로드 밸런서 뒤에 인스턴스를 추가하면 돼요.'),
      ]),
    ],
  },
  {
    id: 'sd-observability',
    title: 'Observability',
    titleKo: '관측 가능성',
    sections: [
      sec('phrasebook.hKeyIdeas', [
        p('Metrics tell you that something is wrong, logs tell you what happened, traces tell you where.', '메트릭은 뭔가 잘못됐다는 걸, 로그는 무슨 일이 있었는지를, 트레이스는 어디서인지를 알려줘요.'),
        p('Watch the four golden signals: latency, traffic, errors and saturation.', '네 가지 골든 시그널을 보세요: 지연 시간, 트래픽, 오류, 포화도.'),
        p('Use percentiles, not averages: p99 shows the slow requests that an average hides.', '평균 말고 백분위수를 쓰세요. p99는 평균이 숨기는 느린 요청을 보여줘요.'),
        p('An SLO is a target such as 99.9% of requests under 300 ms; the error budget is what is left over.', 'SLO는 "요청의 99.9%가 300ms 이내" 같은 목표이고, 에러 예산은 그 나머지예요.'),
        p('Structured logs that carry a request ID let you follow one request across services.', '요청 ID가 담긴 구조화된 로그가 있으면 한 요청을 여러 서비스에 걸쳐 따라갈 수 있어요.'),
      ]),
      sec('phrasebook.hTradeoffs', [
        p('High-cardinality labels, such as user IDs on metrics, make monitoring slow and expensive.', '메트릭에 사용자 ID 같은 카디널리티 높은 라벨을 달면 모니터링이 느리고 비싸져요.'),
        p('Sampling traces saves money but may miss the rare slow request.', '트레이스를 샘플링하면 비용은 아끼지만 드물게 느린 요청을 놓칠 수 있어요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('Before we optimize, can we see the p99 latency broken down by endpoint?', '최적화하기 전에 엔드포인트별 p99 지연 시간을 볼 수 있을까요?'),
        p("I'd page on the SLO burn rate, not on every single error.", '오류 하나하나가 아니라 SLO 소진 속도를 기준으로 호출하겠습니다.'),
      ]),
    ],
  },
];

// ---- System design: full designs ---------------------------------------------------------------

const DESIGNS: Article[] = [
  {
    id: 'sd-palette',
    titleKey: 'phrasebook.itemPalette',
    sections: [
      sec('phrasebook.hComponents', [
        how('Load balancer', '로드 밸런서', 'Spreads requests across identical app servers and takes unhealthy ones out.'),
        how('API gateway', 'API 게이트웨이', 'Authentication, rate limiting and routing at the edge, before any service.'),
        how('Stateless app servers', '무상태 앱 서버', 'The business logic; scale by adding instances.'),
        how('Relational database (PostgreSQL, MySQL)', '관계형 데이터베이스', 'Transactions, joins, constraints and strong consistency.'),
        how('Key-value or wide-column store (DynamoDB, Cassandra)', '키-값 / 와이드 컬럼 저장소', 'Very large scale for simple, known access patterns.'),
        how('Cache (Redis, Memcached)', '캐시', 'Hot reads in memory, counters, sessions and locks with a TTL.'),
        how('Message queue or log (SQS, RabbitMQ, Kafka)', '메시지 큐 / 로그', 'Asynchronous work, fan-out, and a buffer for bursts.'),
        how('Workers', '워커', 'Consume the queue and do slow work outside the request path.'),
        how('Object storage (S3)', '객체 저장소', 'Files, images and backups; cheap and durable.'),
        how('CDN', 'CDN', 'Serves static and cacheable content close to the user.'),
        how('Search index (Elasticsearch, OpenSearch)', '검색 인덱스', 'Full-text search and filtering over a copy of the data.'),
        how('Scheduler', '스케줄러', 'Runs jobs at a given time or on an interval.'),
        how('Coordination service (ZooKeeper, etcd)', '코디네이션 서비스', 'Leader election, distributed locks and shared configuration.'),
        how('Monitoring stack', '모니터링 스택', 'Metrics, logs, traces and the alerts built on them.'),
      ]),
      sec('phrasebook.sayIt', [
        p("I'll start with the boxes on the request path, then add the asynchronous parts.", '요청 경로의 박스부터 그리고, 그다음에 비동기 부분을 추가할게요.'),
        p('This box is a single point of failure, so it needs a replica.', '이 박스는 단일 장애점이라서 복제본이 필요해요.'),
      ]),
    ],
  },
  {
    id: 'sd-url',
    title: 'URL shortener',
    titleKo: 'URL 단축기',
    sections: [
      sec('phrasebook.hRequirements', [
        p('Create a short link for a long URL, and redirect the short link to the original.', '긴 URL로 짧은 링크를 만들고, 짧은 링크를 원래 주소로 리다이렉트해요.'),
        p('Nice to have: custom aliases, expiry dates and click counts.', '있으면 좋은 것: 사용자 지정 별칭, 만료일, 클릭 수.'),
        p('Redirects must be fast (under 50 ms) and highly available; creating a link may be a little slower.', '리다이렉트는 빠르고(50ms 이내) 가용성이 높아야 하고, 링크 생성은 조금 느려도 돼요.'),
      ]),
      sec('phrasebook.hEstimates', [
        p('100 million new links a month is about 40 writes per second.', '한 달에 새 링크 1억 개면 초당 약 40건의 쓰기예요.'),
        p('With a 100:1 read-to-write ratio that is about 4,000 redirects per second on average.', '읽기 대 쓰기가 100:1이면 평균 초당 약 4,000건의 리다이렉트예요.'),
        p('Five years of links at 500 bytes each is about 3 TB.', '링크당 500바이트로 5년이면 약 3TB예요.'),
        p('Seven base-62 characters give about 3.5 trillion codes, far more than we need.', 'base-62 문자 일곱 개면 약 3.5조 개의 코드가 나와서 필요한 것보다 훨씬 많아요.'),
      ]),
      sec('phrasebook.hApi', [
        p('POST /links {url, alias?, expiresAt?} → 201 {code, shortUrl}', '링크 생성: 원래 URL과 선택 항목을 받아 코드와 짧은 URL을 돌려줘요.'),
        p('GET /{code} → 302 with a Location header, or 404 when the code is unknown or expired', '리다이렉트: Location 헤더와 함께 302, 모르는 코드나 만료된 코드면 404.'),
      ]),
      sec('phrasebook.hDataModel', [
        p('links(code PRIMARY KEY, long_url, owner_id, created_at, expires_at)', '링크 테이블: 코드를 기본 키로, 원래 URL, 소유자, 생성·만료 시각.'),
        p('Every read is a lookup by code, so a key-value store fits well.', '모든 조회가 코드로 찾는 것이라 키-값 저장소가 잘 맞아요.'),
      ]),
      sec('phrasebook.hArchitecture', [
        p('Clients → load balancer → stateless API servers → cache → database.', '클라이언트 → 로드 밸런서 → 무상태 API 서버 → 캐시 → 데이터베이스.'),
        p('A counter service hands each API server a range of IDs; each ID is encoded in base 62.', '카운터 서비스가 API 서버마다 ID 구간을 나눠 주고, 각 ID를 base 62로 인코딩해요.'),
        p('Click events go onto a queue and are counted by workers, off the redirect path.', '클릭 이벤트는 큐에 넣고 워커가 세요. 리다이렉트 경로와는 분리해서요.'),
      ]),
      sec('phrasebook.hDeepDives', [
        p('Hash or counter: hashing the URL can collide and needs a check; a counter never collides but its codes are guessable.', '해시냐 카운터냐: URL을 해시하면 충돌할 수 있어 확인이 필요하고, 카운터는 충돌이 없지만 코드를 추측할 수 있어요.'),
        p('To make codes non-sequential, scramble the ID with a reversible permutation before encoding it.', '코드가 순차적으로 보이지 않게, 인코딩 전에 되돌릴 수 있는 치환으로 ID를 섞어요.'),
        p('Expired links are refused on read and deleted later by a background sweep.', '만료된 링크는 조회할 때 거절하고, 나중에 백그라운드 정리 작업으로 지워요.'),
      ]),
      sec('phrasebook.hScaling', [
        p('The redirect path is read-heavy: cache hot codes; a hit rate above 90% is typical.', '리다이렉트 경로는 읽기 위주라서 인기 코드를 캐시해요. 적중률 90% 이상이 흔해요.'),
        p('If the counter service is down, servers keep using the rest of their current range.', '카운터 서비스가 죽어도 서버들은 받아 둔 구간의 나머지를 계속 써요.'),
        p('Against abuse, rate-limit link creation and check URLs against a malware blocklist.', '악용을 막으려고 링크 생성에 레이트 리밋을 걸고, URL을 악성 사이트 차단 목록과 대조해요.'),
      ]),
      sec('phrasebook.sayIt', [
        p("Reads outnumber writes a hundred to one, so I'll optimize the redirect path first.", '읽기가 쓰기보다 100배 많으니 리다이렉트 경로부터 최적화할게요.'),
        p("I'd use 302 so we can count clicks; if analytics don't matter, 301 lets browsers cache the redirect.", '클릭 수를 세려면 302를 쓰고, 분석이 필요 없다면 301로 브라우저가 리다이렉트를 캐시하게 할 수 있어요.'),
      ]),
    ],
  },
  {
    id: 'sd-limiter-service',
    title: 'Distributed rate limiter',
    titleKo: '분산 레이트 리미터',
    sections: [
      sec('phrasebook.hRequirements', [
        p('Limit each API key to N requests per minute across all servers.', 'API 키마다 모든 서버를 합쳐 분당 N건으로 요청을 제한해요.'),
        p('Decide within a few milliseconds, and tell the client when it may retry.', '몇 밀리초 안에 판단하고, 클라이언트에게 언제 다시 시도해도 되는지 알려줘요.'),
        p('Limits differ by plan and can change without a deploy.', '한도는 요금제마다 다르고 배포 없이 바꿀 수 있어야 해요.'),
      ]),
      sec('phrasebook.hEstimates', [
        p('50,000 requests per second at peak, one check per request.', '최대 초당 50,000건, 요청마다 한 번씩 확인.'),
        p('One million active keys at about 100 bytes each is about 100 MB: it fits in memory.', '활성 키 백만 개에 키당 약 100바이트면 약 100MB라서 메모리에 다 들어가요.'),
      ]),
      sec('phrasebook.hApi', [
        p('allow(key, cost) → {allowed, remaining, retryAfterMs}', '내부 호출: 키와 비용을 받아 허용 여부, 남은 양, 재시도까지의 시간을 돌려줘요.'),
        p('Rejected requests get 429 with Retry-After; every response can carry the remaining quota in a header.', '거절된 요청은 Retry-After와 함께 429를 받고, 모든 응답 헤더에 남은 한도를 실을 수 있어요.'),
      ]),
      sec('phrasebook.hDataModel', [
        p('Per key in Redis: the token count and the last refill time, updated atomically by a script.', 'Redis에 키마다 토큰 수와 마지막 충전 시각을 두고, 스크립트로 원자적으로 갱신해요.'),
        p('Plan limits live in a configuration table that each gateway caches for a minute.', '요금제별 한도는 설정 테이블에 두고, 게이트웨이마다 1분씩 캐시해요.'),
      ]),
      sec('phrasebook.hArchitecture', [
        p('The check runs in the API gateway, before the request reaches any service.', '확인은 요청이 어느 서비스에 닿기 전에 API 게이트웨이에서 이뤄져요.'),
        p('Gateways call a Redis cluster sharded by key; the token-bucket update is one atomic script.', '게이트웨이는 키로 샤딩된 Redis 클러스터를 호출하고, 토큰 버킷 갱신은 원자적 스크립트 하나로 해요.'),
      ]),
      sec('phrasebook.hDeepDives', [
        p('Read-then-write from two gateways would spend the same token twice; the atomic script prevents it.', '두 게이트웨이가 읽고 나서 쓰면 같은 토큰을 두 번 쓰게 되는데, 원자적 스크립트가 이를 막아요.'),
        p("Clock skew: use the Redis server's time, not each gateway's clock.", '시계 차이: 게이트웨이마다의 시계가 아니라 Redis 서버의 시간을 써요.'),
        p('Across regions, give each region a share of the global quota and rebalance asynchronously.', '리전이 여러 개면 리전마다 전역 한도의 몫을 나눠 주고 비동기로 재조정해요.'),
      ]),
      sec('phrasebook.hScaling', [
        p('If Redis is unreachable, fall back to a local in-memory limiter instead of blocking all traffic.', 'Redis에 닿지 않으면 모든 트래픽을 막는 대신 로컬 메모리 리미터로 대체해요.'),
        p('One very large customer can be split into sub-keys so it does not overload a single shard.', '아주 큰 고객 하나는 하위 키로 나눠 샤드 하나에 몰리지 않게 해요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('The limiter sits on every request, so its own latency and availability matter more than perfect accuracy.', '리미터는 모든 요청 위에 있으니, 완벽한 정확도보다 자체 지연 시간과 가용성이 더 중요해요.'),
        p("I'd rather let a few extra requests through during a Redis outage than take the whole API down.", 'Redis 장애 중에 요청 몇 개를 더 통과시키는 게 API 전체를 멈추는 것보다 나아요.'),
      ]),
    ],
  },
  {
    id: 'sd-notifications',
    title: 'Notification system',
    titleKo: '알림 시스템',
    sections: [
      sec('phrasebook.hRequirements', [
        p('Send push, e-mail and SMS notifications when other services ask for them.', '다른 서비스의 요청에 따라 푸시, 이메일, SMS 알림을 보내요.'),
        p("Respect each user's preferences and quiet hours, and never send the same notification twice.", '사용자의 설정과 방해 금지 시간을 지키고, 같은 알림을 두 번 보내지 않아요.'),
        p('Most notifications go out within seconds; marketing campaigns may take minutes.', '대부분의 알림은 몇 초 안에 나가고, 마케팅 캠페인은 몇 분 걸려도 돼요.'),
      ]),
      sec('phrasebook.hEstimates', [
        p('10 million notifications a day is about 115 per second, with peaks ten times higher during campaigns.', '하루 1,000만 건이면 초당 약 115건이고, 캠페인 때는 열 배까지 치솟아요.'),
      ]),
      sec('phrasebook.hApi', [
        p('POST /notifications {userId, template, data, channels?, idempotencyKey} → 202 {id}', '알림 요청: 사용자, 템플릿, 데이터, 채널, 멱등 키를 받아 202와 ID를 돌려줘요.'),
        p('GET /notifications/{id} → the delivery status on each channel', '알림 조회: 채널별 전달 상태를 돌려줘요.'),
      ]),
      sec('phrasebook.hDataModel', [
        p('notifications(id, user_id, template, payload, status, created_at)', '알림 테이블: ID, 사용자, 템플릿, 내용, 상태, 생성 시각.'),
        p('deliveries(notification_id, channel, provider_id, status, attempts, last_error)', '전달 테이블: 알림, 채널, 제공자 ID, 상태, 시도 횟수, 마지막 오류.'),
        p('preferences(user_id, channel, enabled, quiet_hours)', '설정 테이블: 사용자, 채널, 사용 여부, 방해 금지 시간.'),
      ]),
      sec('phrasebook.hArchitecture', [
        p('An intake API validates the request, deduplicates it by idempotency key and stores it.', '접수 API가 요청을 검증하고, 멱등 키로 중복을 걸러 저장해요.'),
        p("A router reads the user's preferences and puts one message per channel on that channel's queue.", '라우터가 사용자 설정을 읽고 채널마다 메시지 하나씩을 그 채널의 큐에 넣어요.'),
        p('Channel workers call the providers (APNs, FCM, an e-mail and an SMS gateway) and record each delivery.', '채널 워커가 제공자(APNs, FCM, 이메일·SMS 게이트웨이)를 호출하고 전달 결과를 기록해요.'),
      ]),
      sec('phrasebook.hDeepDives', [
        p('Retries with back-off per provider; a failing provider must not block the other channels.', '제공자별로 백오프를 두고 재시도해요. 한 제공자가 실패해도 다른 채널이 막히면 안 돼요.'),
        p("Templates are rendered in the worker, in the user's language.", '템플릿은 워커에서 사용자의 언어로 렌더링해요.'),
        p('Delivery receipts come back through provider webhooks and update the delivery row.', '전달 확인은 제공자 웹훅으로 돌아와 전달 행을 갱신해요.'),
      ]),
      sec('phrasebook.hScaling', [
        p('Separate queues per channel and per priority, so a campaign never delays a password-reset e-mail.', '채널별, 우선순위별로 큐를 나눠서 캠페인이 비밀번호 재설정 메일을 늦추지 않게 해요.'),
        p("Each provider's rate limit is enforced in the workers with a token bucket per provider.", '제공자마다의 발송 한도는 워커에서 제공자별 토큰 버킷으로 지켜요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('Transactional messages and marketing blasts should never share a queue.', '거래성 메시지와 마케팅 대량 발송은 절대 같은 큐를 쓰면 안 돼요.'),
        p("Deduplication happens at intake with the idempotency key, so a retrying caller can't send twice.", '중복 제거는 접수 단계에서 멱등 키로 하니, 호출자가 재시도해도 두 번 발송되지 않아요.'),
      ]),
    ],
  },
  {
    id: 'sd-chat',
    title: 'Chat service',
    titleKo: '채팅 서비스',
    sections: [
      sec('phrasebook.hRequirements', [
        p('One-to-one and group chats of up to 500 members, with delivered and read receipts.', '일대일 채팅과 최대 500명 그룹 채팅, 전달 확인과 읽음 확인 포함.'),
        p('Messages arrive in order within a conversation and are never lost.', '대화 안에서 메시지는 순서대로 도착하고 절대 유실되지 않아요.'),
        p('Online users get a message within a second; offline users get a push notification.', '접속 중인 사용자는 1초 안에 메시지를 받고, 오프라인 사용자는 푸시 알림을 받아요.'),
      ]),
      sec('phrasebook.hEstimates', [
        p('50 million daily users sending 40 messages each is 2 billion messages a day, about 23,000 per second.', '일일 사용자 5,000만 명이 40건씩 보내면 하루 20억 건, 초당 약 23,000건이에요.'),
        p('At 200 bytes per message that is 400 GB a day before replication.', '메시지당 200바이트면 복제 전 기준으로 하루 400GB예요.'),
      ]),
      sec('phrasebook.hApi', [
        p('One WebSocket per device: send {conversationId, clientMessageId, text}; receive message and receipt events.', '기기마다 WebSocket 하나: 대화 ID, 클라이언트 메시지 ID, 본문을 보내고, 메시지와 확인 이벤트를 받아요.'),
        p('History over REST: GET /conversations/{id}/messages?before={seq}&limit=50', '이전 기록은 REST로: 특정 순번 이전의 메시지를 50개씩.'),
      ]),
      sec('phrasebook.hDataModel', [
        p('messages partitioned by conversation_id and ordered by a per-conversation sequence number', '메시지는 대화 ID로 파티셔닝하고, 대화별 순번으로 정렬해요.'),
        p('conversation_members(conversation_id, user_id, last_read_seq)', '대화 참여자 테이블: 대화, 사용자, 마지막으로 읽은 순번.'),
        p('A wide-column store such as Cassandra suits the append-heavy, per-conversation reads.', '추가가 많고 대화 단위로 읽는 패턴에는 Cassandra 같은 와이드 컬럼 저장소가 맞아요.'),
      ]),
      sec('phrasebook.hArchitecture', [
        p('Gateway servers hold the WebSocket connections; a presence service maps each user to a gateway.', '게이트웨이 서버가 WebSocket 연결을 유지하고, 접속 상태 서비스가 사용자를 게이트웨이에 매핑해요.'),
        p("The chat service assigns the sequence number, stores the message, then fans it out to each member's gateway.", '채팅 서비스가 순번을 매기고 메시지를 저장한 뒤, 각 참여자의 게이트웨이로 퍼뜨려요.'),
        p('Members who are offline get a push notification through the notification system.', '오프라인 참여자는 알림 시스템을 통해 푸시 알림을 받아요.'),
      ]),
      sec('phrasebook.hDeepDives', [
        p('Ordering: the sequence number is assigned per conversation by whichever node owns that conversation.', '순서: 순번은 그 대화를 맡은 노드가 대화별로 매겨요.'),
        p("Duplicates: the client's clientMessageId makes a resend after a reconnect idempotent.", '중복: 클라이언트가 보낸 메시지 ID 덕분에 재연결 후 다시 보내도 멱등이에요.'),
        p('Large groups fan out asynchronously through a queue instead of inline.', '큰 그룹은 요청 안에서 바로 퍼뜨리지 않고 큐를 통해 비동기로 퍼뜨려요.'),
      ]),
      sec('phrasebook.hScaling', [
        p('Gateways are stateful; during a deploy, drain connections slowly so clients reconnect gradually.', '게이트웨이는 상태가 있어서, 배포할 때 연결을 천천히 비워 클라이언트가 조금씩 다시 붙게 해요.'),
        p('After reconnecting, a client asks for everything after the last sequence number it has seen.', '다시 연결되면 클라이언트는 마지막으로 본 순번 이후의 메시지를 모두 요청해요.'),
      ]),
      sec('phrasebook.sayIt', [
        p("Ordering only matters within a conversation, so I'll sequence per conversation, not globally.", '순서는 대화 안에서만 중요하니, 전역이 아니라 대화별로 순번을 매길게요.'),
        p("The client sends its own message ID, so a retry after a dropped connection can't create a duplicate.", '클라이언트가 자기 메시지 ID를 보내니, 연결이 끊긴 뒤 재시도해도 중복이 생기지 않아요.'),
      ]),
    ],
  },
  {
    id: 'sd-feed',
    title: 'News feed',
    titleKo: '뉴스 피드',
    sections: [
      sec('phrasebook.hRequirements', [
        p('Users follow other users and see a feed of recent posts, newest first or ranked.', '사용자는 다른 사용자를 팔로우하고, 최근 게시물 피드를 최신순이나 랭킹순으로 봐요.'),
        p('The feed loads in under 200 ms; a new post reaches followers within a minute.', '피드는 200ms 안에 뜨고, 새 게시물은 1분 안에 팔로워에게 보여요.'),
      ]),
      sec('phrasebook.hEstimates', [
        p('100 million daily users opening the feed ten times a day is about 11,500 feed reads per second.', '일일 사용자 1억 명이 하루 열 번 피드를 열면 초당 약 11,500건의 피드 조회예요.'),
        p('10 million posts a day with an average of 200 followers is 2 billion feed inserts a day with fan-out on write.', '하루 게시물 1,000만 건에 평균 팔로워 200명이면, 쓰기 시 팬아웃으로 하루 20억 건의 피드 삽입이에요.'),
      ]),
      sec('phrasebook.hApi', [
        p('POST /posts {text, mediaIds}', '게시물 작성: 본문과 미디어 ID.'),
        p('GET /feed?cursor={cursor}&limit=20', '피드 조회: 커서 기반으로 20개씩.'),
      ]),
      sec('phrasebook.hDataModel', [
        p('posts(id, author_id, created_at, body) and follows(follower_id, followee_id)', '게시물 테이블과 팔로우 관계 테이블.'),
        p('A cached feed per active user: a list of the latest 500 or so post IDs.', '활성 사용자마다 캐시된 피드: 최근 게시물 ID 약 500개의 목록.'),
      ]),
      sec('phrasebook.hArchitecture', [
        p("Fan-out on write: when someone posts, workers push the post ID into each follower's feed list.", '쓰기 시 팬아웃: 누군가 글을 쓰면 워커가 게시물 ID를 팔로워마다의 피드 목록에 넣어요.'),
        p('Fan-out on read for celebrities: their posts are merged into the feed when it is read.', '유명인은 읽기 시 팬아웃: 그들의 게시물은 피드를 읽을 때 합쳐요.'),
        p('Reading a feed = the ID list from the feed cache + the post bodies from a post cache.', '피드 읽기 = 피드 캐시의 ID 목록 + 게시물 캐시의 본문.'),
      ]),
      sec('phrasebook.hDeepDives', [
        p('Hybrid fan-out: push for ordinary accounts, pull for accounts with millions of followers.', '혼합 팬아웃: 일반 계정은 밀어 넣고, 팔로워가 수백만인 계정은 끌어와요.'),
        p('Ranking runs over the candidate list at read time; start with reverse chronological order.', '랭킹은 읽을 때 후보 목록에 적용해요. 처음엔 최신순으로 시작하세요.'),
        p('Deleted posts are filtered out on read instead of being removed from every feed list.', '삭제된 게시물은 모든 피드 목록에서 지우지 않고 읽을 때 걸러내요.'),
      ]),
      sec('phrasebook.hScaling', [
        p('Keep feed lists only for active users; rebuild the feed on demand for someone returning after months.', '피드 목록은 활성 사용자 것만 유지하고, 몇 달 만에 돌아온 사용자는 요청 시 다시 만들어요.'),
      ]),
      sec('phrasebook.sayIt', [
        p('Fan-out on write makes reads cheap, but one post from an account with ten million followers would cost ten million writes.', '쓰기 시 팬아웃은 읽기를 싸게 만들지만, 팔로워 천만 명인 계정의 글 하나가 쓰기 천만 건이 돼요.'),
        p("I'd start with reverse chronological order and treat ranking as a separate service later.", '처음엔 최신순으로 시작하고, 랭킹은 나중에 별도 서비스로 다루겠습니다.'),
      ]),
    ],
  },
];

// ---- Scenarios -------------------------------------------------------------------------------

export const SCENARIOS: Scenario[] = [
  {
    id: 'sc-bug',
    icon: '🐞',
    title: 'Debug a failing service with the AI',
    titleKo: 'AI와 함께 실패하는 서비스 디버깅하기',
    recognizeEn: 'You get a repository with a failing test, an error log or a bug report, and are asked to find and fix the cause.',
    recognizeKo: '실패하는 테스트, 에러 로그, 버그 리포트가 있는 저장소를 받고, 원인을 찾아 고치라는 요청을 받는다.',
    flow: [
      'Reproduce the failure first and read the error out loud.',
      'Ask what the expected behaviour is, when it started and what changed.',
      'Form one hypothesis and say it before touching any code.',
      'Ask the AI for focused logging or a minimal failing test for that hypothesis.',
      'Confirm the cause, make the smallest fix, and run the whole test suite.',
      'Explain why the fix is safe and which test now guards it.',
    ],
    senior: [
      'Narrow the search before writing code: bisect by input, by commit or by layer.',
      "Trust evidence over the AI's explanation; a confident answer is not a proof.",
      'Fix the cause, not the symptom, and leave a regression test behind.',
    ],
    delegate: {
      ai: ['Scaffolding a minimal reproduction test', 'Searching the codebase for call sites and recent changes', 'Adding temporary debug logging'],
      you: ['Choosing which hypothesis to test first', 'Deciding whether the evidence confirms the cause', 'Judging whether the fix is correct and complete'],
    },
    sayIt: [
      p('My hypothesis is that the cache returns stale entries after a restart.', '제 가설은 재시작 후 캐시가 오래된 값을 돌려준다는 거예요.', 'before digging in'),
      p('Let me confirm that with a quick test before I change anything.', '뭔가 바꾸기 전에 빠른 테스트로 확인해 볼게요.', 'before the fix'),
      p('The error says null, but the real problem is one level up — the config never gets loaded.', '에러는 null이라고 하지만 진짜 문제는 한 단계 위예요 — 설정이 아예 로드되지 않아요.', 'explaining the root cause'),
      p("I'm going to ask the assistant to write a failing test for this first.", '먼저 어시스턴트에게 이 문제를 재현하는 실패 테스트를 써 달라고 할게요.', 'delegating'),
      p('That rules out the database; the slowdown starts before the query is even sent.', '이걸로 DB는 원인에서 빠져요. 쿼리를 보내기도 전에 느려지기 시작하거든요.', 'eliminating a suspect'),
    ],
    pitfalls: [
      'Accepting the first patch the AI proposes without reading it.',
      'Changing several things at once, so you never learn which one fixed it.',
      'Fixing the symptom (a null check) instead of the cause (why it was null).',
      'Going silent while you read logs.',
    ],
  },
  {
    id: 'sc-feature',
    icon: '🧩',
    title: 'Add a feature to an unfamiliar codebase',
    titleKo: '처음 보는 코드베이스에 기능 추가하기',
    recognizeEn: 'You are given an existing service you have never seen and asked to add an endpoint, a field or a behaviour.',
    recognizeKo: '처음 보는 기존 서비스를 받고, 엔드포인트나 필드나 동작을 추가하라는 요청을 받는다.',
    flow: [
      'Skim the layout: entry points, routing, data access and tests.',
      'Find the closest existing feature and trace one request through it.',
      'Agree on the interface (request, response, errors) with the interviewer.',
      'Let the AI write a first draft that follows the existing pattern.',
      'Review the diff, add tests for the happy path and one failure case, and run everything.',
      'Walk the interviewer through the change file by file.',
    ],
    senior: [
      "Follow the codebase's conventions, even where you would have chosen differently.",
      'Name the risky areas — migrations, shared code, public APIs — before touching them.',
      'Keep the change small enough to review in five minutes.',
    ],
    delegate: {
      ai: ['Summarizing how a module is structured', 'Drafting code that mirrors an existing handler', 'Writing boilerplate tests from your list of cases'],
      you: ['Choosing the interface and the error behaviour', 'Deciding where the new code belongs', 'Reviewing the diff line by line'],
    },
    sayIt: [
      p("I'll mirror how the orders endpoint does validation so it stays consistent.", '일관성을 위해 주문 엔드포인트의 검증 방식을 그대로 따를게요.', 'explaining a design choice'),
      p('Let me trace one request end to end before I change anything.', '뭔가 바꾸기 전에 요청 하나를 처음부터 끝까지 따라가 볼게요.', 'the first minutes'),
      p('Before we write it, can we agree on what the response looks like when the item is missing?', '작성하기 전에, 항목이 없을 때 응답이 어떤 모양일지 합의할까요?', 'pinning down the interface'),
      p('Can you summarize how the repository layer is wired, with file names?', '저장소 계층이 어떻게 연결되어 있는지 파일 이름과 함께 요약해 줄래?', 'prompting the AI'),
    ],
    pitfalls: [
      'Inventing a new pattern in a codebase that already has one.',
      'Reading every file before writing anything, and running out of time.',
      'Letting the AI touch files outside the area you agreed on.',
    ],
  },
  {
    id: 'sc-perf',
    icon: '🐢',
    title: 'Speed up a slow endpoint',
    titleKo: '느린 엔드포인트 빠르게 만들기',
    recognizeEn: 'An endpoint is too slow under load, and you are asked to find out why and make it faster.',
    recognizeKo: '어떤 엔드포인트가 부하를 받으면 너무 느려서, 원인을 찾아 빠르게 만들라는 요청을 받는다.',
    flow: [
      'Ask for the target: what latency, at which percentile, under what load.',
      'Measure first: time the endpoint and find where the time goes.',
      'Check the usual suspects: N+1 queries, missing indexes, serial calls, large payloads.',
      'Fix the biggest cost first, then measure again.',
      'Check that correctness holds: same results, same errors, tests green.',
      'Report the before-and-after numbers and what you would do next.',
    ],
    senior: [
      'No optimization without a measurement before and after.',
      'Fix the biggest cost first; a 5% gain on a 2% cost is not worth the complexity.',
      'Every cache you add is a consistency problem you now own.',
    ],
    delegate: {
      ai: ['Writing a small load script or benchmark', 'Spotting N+1 query patterns in the data-access code', 'Rewriting a loop of calls into one batched call'],
      you: ['Reading the profile and deciding what the bottleneck is', 'Choosing between caching, batching and an index', 'Checking that the faster code returns the same results'],
    },
    sayIt: [
      p("Before optimizing anything, let's measure where the time actually goes.", '뭘 최적화하기 전에, 시간이 실제로 어디에 쓰이는지부터 재 봐요.', 'the first move'),
      p('This is a classic N+1: one query for the list and one more for every row.', '전형적인 N+1이에요: 목록 쿼리 하나에, 행마다 쿼리가 하나씩 더 나가요.', 'naming the cause'),
      p('Batching these into one query should take us from about 800 to under 100 milliseconds.', '이걸 쿼리 하나로 묶으면 약 800밀리초에서 100밀리초 아래로 줄 거예요.', 'stating the expected gain'),
      p('p50 barely moved, but p99 dropped by half, and p99 is what users were complaining about.', 'p50은 거의 그대로지만 p99가 절반으로 줄었어요. 사용자들이 불평하던 게 바로 p99예요.', 'reporting results'),
    ],
    pitfalls: [
      'Guessing the bottleneck instead of measuring it.',
      'Adding a cache without deciding how it gets invalidated.',
      'Measuring only on a warm cache or with a toy dataset.',
    ],
  },
  {
    id: 'sc-refactor',
    icon: '🔁',
    title: 'Refactor legacy code safely',
    titleKo: '레거시 코드 안전하게 리팩터링하기',
    recognizeEn: 'You are shown a long, tangled function or module and asked to clean it up without changing its behaviour.',
    recognizeKo: '길고 얽힌 함수나 모듈을 보여주며, 동작은 그대로 둔 채 정리하라는 요청을 받는다.',
    flow: [
      'Read the code and say what it does in one or two sentences.',
      'Pin the current behaviour with characterization tests before changing anything.',
      'Refactor in small steps — extract, rename, move — and run the tests after each one.',
      'Keep behaviour changes (bug fixes) apart from structure changes.',
      'Review the final diff and explain why each step was safe.',
    ],
    senior: [
      'The tests are the safety net: no net, no refactor.',
      'Small, reversible steps beat one big rewrite.',
      'When you find a bug, write it down and fix it in a separate change.',
    ],
    delegate: {
      ai: ['Generating characterization tests from the current behaviour', 'Mechanical refactors: extracting functions, renaming, moving code', 'Listing every caller of a function you plan to change'],
      you: ['Deciding the target structure', 'Choosing the order of the steps', 'Spotting behaviour the tests do not cover'],
    },
    sayIt: [
      p("First I'd like to pin down the current behaviour with a few tests, bugs included.", '먼저 지금 동작을 테스트 몇 개로 고정해 두고 싶어요. 버그까지 포함해서요.', 'before the first change'),
      p("This is a pure refactor with no behaviour change, so the existing tests shouldn't need to change.", '이건 동작 변화가 없는 순수 리팩터링이라서, 기존 테스트는 바뀔 필요가 없어야 해요.', 'stating your intent'),
      p("I spotted what looks like a bug here, but I'll keep it for a separate change.", '여기 버그로 보이는 게 있는데, 별도 변경으로 따로 처리할게요.', 'finding a bug mid-refactor'),
      p("Let's extract the pricing rules into their own function so they can be tested in isolation.", '가격 규칙을 별도 함수로 빼서 따로 테스트할 수 있게 하죠.', 'proposing a step'),
    ],
    pitfalls: [
      'Rewriting everything at once and hoping the tests still pass.',
      'Letting the AI quietly "improve" behaviour while it restructures.',
      'Refactoring code that has no tests and no other way to check it.',
    ],
  },
  {
    id: 'sc-tests',
    icon: '🧪',
    title: 'Write tests for untested code',
    titleKo: '테스트 없는 코드에 테스트 작성하기',
    recognizeEn: 'You are asked to add tests to code that has none, or to raise confidence before a risky change.',
    recognizeKo: '테스트가 전혀 없는 코드에 테스트를 추가하거나, 위험한 변경 전에 신뢰도를 높이라는 요청을 받는다.',
    flow: [
      'Find the most important behaviour and the riskiest branches.',
      'List the cases out loud: happy path, boundaries, invalid input, failing dependencies.',
      'Decide where to cut dependencies: a fake database, a fixed clock, stubbed HTTP.',
      'Have the AI write the tests from your list, one group at a time.',
      'Break the code on purpose to prove that each test can fail.',
      'Summarize what is covered and what is still not.',
    ],
    senior: [
      'A test that cannot fail is worse than no test: it gives false confidence.',
      'Test behaviour through the public interface, not private details.',
      'Group similar cases in a table so that a new case is one line.',
    ],
    delegate: {
      ai: ['Turning your list of cases into test code', 'Building fakes and fixtures', 'Suggesting boundary values you may have missed'],
      you: ['Choosing what is worth testing', 'Checking that each assertion tests the right thing', 'Deciding how to isolate time, randomness and the network'],
    },
    sayIt: [
      p('Let me list the cases first: empty input, one item, the maximum, and a dependency that times out.', '케이스부터 정리할게요: 빈 입력, 항목 하나, 최댓값, 그리고 의존성 타임아웃.', 'planning tests'),
      p("I'll break the function on purpose to make sure this test actually catches it.", '이 테스트가 정말 잡아내는지 보려고 일부러 함수를 망가뜨려 볼게요.', 'validating a test'),
      p("The clock is injected, so the test doesn't depend on when it runs.", '시계를 주입하니까 테스트가 실행 시각에 좌우되지 않아요.', 'explaining testability'),
      p('These assertions only check that it returns something; they should check what it returns.', '이 단언들은 뭔가를 돌려주는지만 확인해요. 무엇을 돌려주는지를 확인해야 해요.', 'reviewing AI-written tests'),
    ],
    pitfalls: [
      'Accepting AI tests that assert whatever the code returns today, bugs included.',
      'Chasing a coverage number instead of the risky behaviour.',
      'Tests that depend on the real time, the network or the order they run in.',
    ],
  },
  {
    id: 'sc-incident',
    icon: '🚨',
    title: 'Triage a production incident',
    titleKo: '운영 장애 대응하기',
    recognizeEn: 'You are told that errors or latency spiked in production, shown dashboards and logs, and asked how you would respond.',
    recognizeKo: '운영 환경에서 오류나 지연 시간이 급증했다는 말과 함께 대시보드와 로그를 보여주며, 어떻게 대응할지 질문받는다.',
    flow: [
      'Assess the impact: who is affected, how badly, and since when.',
      'Mitigate first: roll back the latest deploy, turn off a feature flag, or shed load.',
      'Communicate: post a short status update and say when the next one comes.',
      'Once users are safe, find the cause with metrics, logs and traces.',
      'Fix it properly, verify, and watch the metrics recover.',
      'Write a blameless post-mortem with follow-up actions.',
    ],
    senior: [
      'Stop the bleeding before you diagnose; a rollback is usually the fastest fix.',
      'Look for what changed: deploys, configuration, traffic, dependencies.',
      'Keep people informed on a schedule, even when there is nothing new.',
    ],
    delegate: {
      ai: ['Summarizing a large log excerpt or a pile of stack traces', 'Writing a query that counts errors by endpoint and version', 'Drafting the status update and the post-mortem timeline'],
      you: ['Deciding whether to roll back', 'Judging the blast radius and who to inform', 'Confirming that the system has really recovered'],
    },
    sayIt: [
      p('Errors started at 14:05, two minutes after the deploy, so my first move is to roll it back.', '오류가 배포 2분 뒤인 14시 5분에 시작됐으니, 첫 조치는 롤백이에요.', 'mitigation'),
      p("About 5% of checkout requests are failing right now; we're rolling back and I'll post an update in fifteen minutes.", '지금 결제 요청의 약 5%가 실패하고 있어요. 롤백 중이고 15분 뒤에 다시 공유드릴게요.', 'a status update'),
      p("Let's stabilize first and look for the root cause once the error rate is back to normal.", '먼저 안정화하고, 오류율이 정상으로 돌아오면 근본 원인을 찾죠.', 'keeping the team focused'),
      p('The goal of the post-mortem is to fix the process, not to blame a person.', '포스트모템의 목적은 사람을 탓하는 게 아니라 프로세스를 고치는 거예요.', 'afterwards'),
    ],
    pitfalls: [
      'Debugging for an hour while users are still failing.',
      'Making several changes at once during the incident.',
      'Declaring it fixed before the metrics confirm it.',
    ],
  },
  {
    id: 'sc-build',
    icon: '🏗',
    title: 'Build a small service from a short brief',
    titleKo: '글로 된 요구사항으로 작은 서비스 만들기',
    recognizeEn: 'You get a short written brief — for example a key-value API or a booking service — and an empty repository or a skeleton.',
    recognizeKo: '키-값 API나 예약 서비스 같은 짧은 과제 설명과 함께 빈 저장소나 뼈대 코드를 받는다.',
    flow: [
      'Read the brief out loud and ask about anything ambiguous.',
      'Sketch the API and the data model, and agree on what is out of scope.',
      'Build the thinnest working path end to end first: one endpoint, stored and tested.',
      'Add the remaining features one at a time, each with a test.',
      'Handle the edge cases the brief implies: validation, not found, conflicts, concurrency.',
      'Keep a few minutes to run everything and walk through the design.',
    ],
    senior: [
      'A thin slice that works beats a complete design that is half built.',
      'Write your assumptions down where the interviewer can see them.',
      'Think about concurrency and failure early; they are hard to add later.',
    ],
    delegate: {
      ai: ['Project setup and scaffolding', 'Request validation and serialization code', 'Test boilerplate and fixtures'],
      you: ['The shape of the API and the data model', 'Concurrency and consistency decisions', 'What to leave out when time runs short'],
    },
    sayIt: [
      p("I'm assuming we don't need authentication for this exercise — is that fair?", '이번 과제에는 인증이 필요 없다고 가정할게요 — 괜찮을까요?', 'stating an assumption'),
      p('Let me get one endpoint working end to end before adding the others.', '다른 것들을 추가하기 전에 엔드포인트 하나를 끝까지 동작하게 만들게요.', 'choosing the order'),
      p('Two bookings for the same slot could race here, so I will put a unique constraint on it.', '같은 시간대 예약 두 건이 여기서 경합할 수 있으니 유니크 제약을 걸게요.', 'concurrency'),
      p("With more time, I'd add pagination and proper error codes.", '시간이 더 있다면 페이지네이션과 제대로 된 오류 코드를 추가하겠습니다.', 'wrapping up'),
    ],
    pitfalls: [
      'Spending half the time on project setup.',
      'Building every feature halfway and none of them completely.',
      'Forgetting what happens when two requests arrive at the same time.',
    ],
  },
  {
    id: 'sc-review',
    icon: '🔍',
    title: 'Review a pull request written by an AI agent',
    titleKo: 'AI 에이전트가 만든 PR 리뷰하기',
    recognizeEn: 'You are shown a pull request that an AI agent wrote and asked whether you would merge it.',
    recognizeKo: 'AI 에이전트가 작성한 풀 리퀘스트를 보여주며, 머지하겠냐는 질문을 받는다.',
    flow: [
      'Read the description and the linked task: what should this change do?',
      'Check that the diff does exactly that and nothing else.',
      'Look for the usual AI mistakes: invented APIs, swallowed errors, missing edge cases, weakened tests.',
      'Run the tests and try one case the tests do not cover.',
      'Give a clear verdict with specific, actionable comments.',
    ],
    senior: [
      'Review the tests first: they show what the author believes the code does.',
      'Be suspicious of changes to tests, mocks and configuration in a feature PR.',
      'Ask for a smaller PR rather than approve something you cannot fully review.',
    ],
    delegate: {
      ai: ['Summarizing a large diff file by file', 'Checking that every new function has a caller and a test', 'Looking up whether a library call really exists in the version we use'],
      you: ['Deciding whether the change is correct and needed', 'Judging security and data risks', 'The final approve or request-changes decision'],
    },
    sayIt: [
      p('This retry loop swallows the error, so a permanent failure would look like success.', '이 재시도 루프는 오류를 삼켜서, 영구적인 실패가 성공처럼 보일 거예요.', 'a specific comment'),
      p('The test was changed to match the new output — was that intended, or is it hiding a regression?', '새 출력에 맞게 테스트가 바뀌었는데, 의도한 건가요, 아니면 회귀를 숨기는 건가요?', 'questioning a test change'),
      p("I'd approve once the migration has a rollback path.", '마이그레이션에 롤백 경로가 생기면 승인하겠습니다.', 'a conditional approval'),
      p('This PR does three things; could we split it so that each can be reviewed on its own?', '이 PR은 세 가지 일을 해요. 각각 따로 리뷰할 수 있게 나눌 수 있을까요?', 'asking for a split'),
    ],
    pitfalls: [
      'Approving because the tests pass, without checking what the tests test.',
      'Leaving vague comments such as "clean this up".',
      'Missing that the AI called a function that does not exist in our version of the library.',
    ],
  },
];

// ---- Reference -------------------------------------------------------------------------------

const REFERENCE: Article[] = [
  {
    id: 'ref-phrasal',
    titleKey: 'phrasebook.itemPhrasalVerbs',
    sections: [
      {
        lines: [
          ref('roll back', '(배포·변경을) 되돌리다', 'We rolled back the release after the error rate spiked.'),
          ref('roll out', '(점진적으로) 배포하다, 출시하다', "We'll roll out the new limiter to 5% of traffic first."),
          ref('spin up', '(서버·환경을) 띄우다', 'Let me spin up a local database for the tests.'),
          ref('tear down', '(환경을) 정리하다, 내리다', 'The fixture tears down the containers after each run.'),
          ref('figure out', '알아내다, 파악하다', 'I still need to figure out why the job runs twice.'),
          ref('narrow down', '범위를 좁히다', "Let's narrow it down to the last three commits."),
          ref('rule out', '(가능성을) 배제하다', 'The logs rule out the network.'),
          ref('look into', '살펴보다, 조사하다', "I'll look into the timeout after lunch."),
          ref('dig into', '깊이 파고들다', 'Can you dig into why p99 doubled last week?'),
          ref('break down', '잘게 나누다, 분해하다', "Let's break the task down into three steps."),
          ref('fall back on', '(대안으로) 의지하다, 대체하다', 'If Redis is down, we fall back on the local cache.'),
          ref('back off', '(재시도 간격을) 늘리다, 물러서다', 'The client backs off exponentially after each failure.'),
          ref('phase out', '단계적으로 없애다', "We're phasing out the v1 API by March."),
          ref('set up', '설정하다, 구성하다', 'I set up the CI pipeline yesterday.'),
          ref('clean up', '정리하다', "I'll clean up the debug logging before I push."),
          ref('wrap up', '마무리하다', "Let's wrap up with a quick summary."),
          ref('walk through', '차근차근 설명하다', 'Can you walk me through the request flow?'),
          ref('come up with', '(생각·안을) 내놓다', 'We came up with a simpler design.'),
          ref('run into', '(문제에) 부딪히다', 'We ran into a deadlock under load.'),
          ref('hold off on', '보류하다, 미루다', "Let's hold off on sharding until we need it."),
          ref('push back on', '반대 의견을 내다, 이의를 제기하다', 'I pushed back on the deadline because the migration was risky.'),
          ref('follow up on', '후속 조치하다, 다시 챙기다', "I'll follow up on the open questions by e-mail."),
          ref('sign off on', '승인하다', 'The security team signed off on the design.'),
          ref('free up', '(자원을) 확보하다, 비우다', 'Closing idle connections frees up memory.'),
          ref('kick off', '시작하다, 착수하다', "Let's kick off the migration on Monday."),
          ref('boil down to', '결국 ~로 귀결되다', 'The whole outage boils down to a missing index.'),
          ref('hand off', '넘기다, 인계하다', "I'll hand off the pager to the next on-call engineer at six."),
          ref('carry over', '이월되다, 넘어가다', 'Unfinished tickets carry over to the next sprint.'),
        ],
      },
    ],
  },
  {
    id: 'ref-terms',
    titleKey: 'phrasebook.itemTechTerms',
    sections: [
      {
        lines: [
          ref('idempotent', '멱등한 — 여러 번 해도 한 번 한 것과 결과가 같음', 'PUT and DELETE should be idempotent.'),
          ref('throughput', '처리량 — 단위 시간당 처리한 양', 'Throughput peaks at 12,000 requests per second.'),
          ref('latency', '지연 시간 — 요청 하나에 걸리는 시간', 'p99 latency is under 200 milliseconds.'),
          ref('tail latency', '꼬리 지연 — 가장 느린 일부 요청의 지연 시간', 'Tail latency matters when one page calls ten services.'),
          ref('back-pressure', '배압 — 소비자가 못 따라갈 때 생산자를 늦추는 것', 'The queue applies back-pressure when it is full.'),
          ref('race condition', '경쟁 상태 — 실행 순서에 따라 결과가 달라지는 버그', 'Two workers updating the same row is a race condition.'),
          ref('deadlock', '교착 상태 — 서로의 락을 기다리며 멈춤', 'The two transactions lock the rows in opposite order and deadlock.'),
          ref('eventual consistency', '결과적 일관성 — 시간이 지나면 모든 복제본이 같아짐', 'The search index is eventually consistent with the database.'),
          ref('sharding', '샤딩 — 데이터를 여러 DB에 나눠 저장', 'We shard orders by customer ID.'),
          ref('replica', '복제본', 'Reads go to the replicas; writes go to the primary.'),
          ref('failover', '장애 조치 — 장애 시 예비 시스템으로 전환', 'Failover to the standby took thirty seconds.'),
          ref('hot path', '핫 패스 — 가장 자주 실행되는 코드 경로', 'Keep expensive logging off the hot path.'),
          ref('blast radius', '영향 범위 — 장애나 변경이 미치는 범위', 'A feature flag limits the blast radius of a bad change.'),
          ref('feature flag', '기능 플래그 — 배포 없이 기능을 켜고 끄는 스위치', 'The new checkout is behind a feature flag.'),
          ref('canary release', '카나리 배포 — 일부 트래픽에 먼저 배포', 'The canary showed a higher error rate, so we stopped the rollout.'),
          ref('schema migration', '스키마 마이그레이션 — DB 구조 변경', 'The migration adds a nullable column first.'),
          ref('backfill', '백필 — 기존 데이터를 새 형식으로 채워 넣기', 'We backfilled the new column overnight.'),
          ref('flaky test', '불안정한 테스트 — 가끔씩만 실패하는 테스트', 'That flaky test fails about once in twenty runs.'),
          ref('tech debt', '기술 부채', 'This workaround adds tech debt we should track.'),
          ref('SLO', '서비스 수준 목표', 'Our SLO is 99.9% availability per month.'),
          ref('cardinality', '카디널리티 — 서로 다른 값의 개수', 'User ID is a high-cardinality label.'),
          ref('fan-out', '팬아웃 — 하나의 입력을 여러 곳으로 퍼뜨림', 'Each post fans out to every follower.'),
          ref('thundering herd', '몰려드는 요청 — 한꺼번에 몰리는 재시도나 요청', 'Jitter prevents a thundering herd after an outage.'),
          ref('single point of failure', '단일 장애점', 'The one database is a single point of failure.'),
          ref('observability', '관측 가능성', 'Better observability would have shortened the incident.'),
          ref('rate limit', '요청 한도', 'The partner API has a rate limit of 100 requests per second.'),
        ],
      },
    ],
  },
  {
    id: 'ref-patterns',
    titleKey: 'phrasebook.itemDesignPatterns',
    sections: [
      {
        lines: [
          p('Circuit breaker — stop calling a failing dependency for a while, then try again carefully.', '서킷 브레이커 — 실패하는 의존성 호출을 잠시 멈췄다가 조심스럽게 다시 시도', 'a dependency is down and retries are piling up'),
          p('Retry with exponential back-off and jitter.', '지터를 넣은 지수 백오프 재시도', 'temporary network errors and 503s'),
          p('Bulkhead — isolate threads or connections per dependency so one failure cannot drain them all.', '벌크헤드 — 의존성마다 스레드나 연결을 격리해 하나의 장애가 전체를 고갈시키지 않게 함', 'one slow dependency exhausts a shared pool'),
          p('Transactional outbox — write the event to a table in the same transaction as the data; a relay publishes it.', '트랜잭셔널 아웃박스 — 데이터와 같은 트랜잭션으로 이벤트를 테이블에 쓰고, 릴레이가 발행', 'you must update the database and publish a message reliably'),
          p('Saga — a long business process as a chain of local steps, each with a compensating action.', '사가 — 단계마다 보상 작업이 있는 로컬 트랜잭션의 연쇄로 긴 업무 흐름을 처리', 'a workflow spans several services'),
          p('CQRS — separate models for writes and for reads.', 'CQRS — 쓰기 모델과 읽기 모델을 분리', 'reads and writes have very different shapes or load'),
          p('Cache-aside — read the cache, fall back to the database on a miss, fill the cache.', '캐시 어사이드 — 캐시를 읽고, 없으면 DB에서 읽어 캐시를 채움', 'read-heavy data that may be slightly stale'),
          p('Idempotency key — the client names each request so the server can recognize a retry.', '멱등 키 — 클라이언트가 요청마다 이름을 붙여 서버가 재시도를 알아보게 함', 'clients retry requests that have side effects'),
          p('Strangler fig — replace a legacy system gradually, behind the same interface.', '스트랭글러 피그 — 같은 인터페이스 뒤에서 레거시를 조금씩 교체', 'migrating away from a monolith'),
          p('Leader election — only one instance at a time does a given job.', '리더 선출 — 한 번에 한 인스턴스만 특정 작업을 맡음', 'a scheduled job must run on exactly one instance'),
          p('Optimistic locking — a version number on the row; an update fails if someone changed it first.', '낙관적 락 — 행의 버전 번호로, 누군가 먼저 바꿨으면 갱신이 실패', 'conflicts are rare and holding locks is expensive'),
          p('Dependency injection — pass collaborators in instead of creating them inside.', '의존성 주입 — 협력 객체를 안에서 만들지 않고 밖에서 넣어 줌', 'you need to swap the clock, the database or HTTP in tests'),
          p('Adapter — wrap an interface that does not fit so it looks like the one you need.', '어댑터 — 맞지 않는 인터페이스를 감싸 필요한 모양으로 맞춤', 'hiding a third-party client behind your own interface'),
          p('Strategy — interchangeable algorithms behind one interface.', '전략 — 하나의 인터페이스 뒤에 바꿔 끼울 수 있는 알고리즘', 'pricing or routing rules that differ per customer'),
          p('Producer–consumer — a bounded queue between the code that creates work and the code that does it.', '생산자-소비자 — 일을 만드는 코드와 처리하는 코드 사이에 크기 제한 큐를 둠', 'work arrives faster than it can be processed'),
        ],
      },
    ],
  },
  {
    id: 'ref-must',
    titleKey: 'phrasebook.itemMustCode',
    sections: [
      {
        lines: [
          how('LRU cache with O(1) get and put', 'O(1) get/put LRU 캐시', 'A hash map from key to node plus a doubly linked list ordered by use; evict from the tail.'),
          how('Token-bucket rate limiter', '토큰 버킷 레이트 리미터', 'Store the tokens and the last refill time; refill lazily from the elapsed time on each call.'),
          how('Merge intervals', '구간 병합', 'Sort by start, then extend the last interval or start a new one. O(n log n).'),
          how('Top K frequent elements', '가장 자주 나오는 K개', 'Count with a hash map, then keep a min-heap of size K. O(n log K).'),
          how('Two sum', '두 수의 합', 'One pass with a hash map from value to index. O(n).'),
          how('Valid parentheses', '괄호 짝 검사', 'A stack of open brackets; every closing bracket must match the top.'),
          how('Binary search, including search on the answer', '이진 탐색 (답에 대한 이진 탐색 포함)', 'Keep the invariant that the answer lies in [lo, hi] and check the off-by-one at both ends.'),
          how('Number of islands', '섬의 개수', 'Flood-fill each unvisited land cell with BFS or DFS and count the fills.'),
          how('Course schedule (topological sort)', '수강 순서 (위상 정렬)', "Kahn's algorithm: repeatedly take nodes with no incoming edges; anything left over means a cycle."),
          how('Shortest path in a weighted graph (Dijkstra)', '가중 그래프 최단 경로 (다익스트라)', 'A min-heap of (distance, node); skip a node once its distance is final. Weights must not be negative.'),
          how('Longest substring without repeating characters', '반복 문자 없는 가장 긴 부분 문자열', 'A sliding window with a map from character to its last index.'),
          how('Merge k sorted lists', '정렬된 리스트 k개 병합', 'A min-heap holding the current head of each list. O(n log k).'),
          how('Consistent hashing ring', '일관된 해싱 링', "A sorted ring of virtual nodes; binary-search for the first node clockwise from the key's hash."),
          how('Thread-safe bounded queue', '스레드 안전한 크기 제한 큐', 'One mutex and two condition variables: not empty and not full; wait in a loop.'),
          how('Parse and aggregate a log file', '로그 파일 파싱과 집계', 'Stream line by line, skip and count malformed lines, aggregate in a map, sort at the end.'),
          how('Key-value store with expiry (TTL)', '만료(TTL)가 있는 키-값 저장소', 'A map of values with expiry times; check expiry on read and sweep with a min-heap.'),
        ],
      },
    ],
  },
];

// ---- Phrases -----------------------------------------------------------------------------------

export const PHRASE_CATEGORIES: PhraseCategory[] = [
  {
    id: 'ph-clarify',
    title: 'Clarifying the task',
    titleKo: '과제 명확히 하기',
    phrases: [
      p('Before I start, can I check my understanding of the requirements?', '시작하기 전에 요구사항을 제가 맞게 이해했는지 확인해도 될까요?', 'right after the prompt'),
      p('What scale are we designing for — thousands or millions of users?', '어느 규모를 가정할까요 — 수천 명인가요, 수백만 명인가요?', 'system design openers'),
      p('Is it fine if I assume the input fits in memory?', '입력이 메모리에 다 들어간다고 가정해도 될까요?', 'stating an assumption'),
      p('What should happen when the input is empty or invalid?', '입력이 비었거나 잘못됐을 때는 어떻게 해야 하나요?', 'edge cases'),
      p('Which matters more here: latency or cost?', '여기서는 지연 시간과 비용 중 무엇이 더 중요한가요?', 'finding the priority'),
      p('Just to confirm, is this read-heavy or write-heavy?', '확인차 여쭤보면, 읽기가 많나요, 쓰기가 많나요?', 'system design'),
      p('Is there anything you would like me to focus on?', '특별히 집중했으면 하는 부분이 있을까요?', 'letting the interviewer steer'),
    ],
  },
  {
    id: 'ph-thinking',
    title: 'Thinking out loud',
    titleKo: '생각을 소리 내어 말하기',
    phrases: [
      p('Let me think out loud for a second.', '잠깐 생각을 소리 내어 말해 볼게요.', 'before a pause'),
      p('My first instinct is a hash map, but let me check the memory cost.', '처음 떠오르는 건 해시맵인데, 메모리 비용을 확인해 볼게요.', 'proposing an approach'),
      p("Here's my plan: parse the input, build the index, then answer the queries.", '계획은 이래요: 입력을 파싱하고, 인덱스를 만들고, 질의에 답하기.', 'before coding'),
      p("I'll start with the brute-force version and then improve it.", '완전 탐색 버전부터 시작해서 개선해 나갈게요.', 'when the optimal solution is not obvious'),
      p("This works, but it's O(n²); I think we can do it in one pass.", '이건 되긴 하지만 O(n²)이에요. 한 번 훑는 걸로 될 것 같아요.', 'improving a solution'),
      p('Let me trace through a small example to check.', '작은 예제로 따라가며 확인해 볼게요.', 'testing by hand'),
      p("Now I'm handling the case where the list is empty.", '지금은 리스트가 비었을 때를 처리하고 있어요.', 'narrating while typing'),
    ],
  },
  {
    id: 'ph-ai',
    title: 'Pairing with the AI',
    titleKo: 'AI와 페어링하기',
    phrases: [
      p('Let me have the assistant draft the boilerplate while I think through the edge cases.', '상용구 코드는 어시스턴트에게 맡기고, 저는 예외 상황을 생각해 볼게요.', 'delegating'),
      p("I'll double-check this part myself — the model tends to make off-by-one errors here.", '이 부분은 직접 확인할게요 — 모델이 여기서 경계값 실수를 자주 해요.', 'keeping ownership'),
      p('The suggestion compiles, but it ignores the timeout path, so I am rewriting that branch.', '제안된 코드는 컴파일되지만 타임아웃 경로를 놓쳐서, 그 분기는 제가 다시 쓸게요.', 'correcting the AI'),
      p("I'll give it a narrow task: just the parsing function, with these three cases.", '좁은 과제를 줄게요: 이 세 가지 케이스에 맞춘 파싱 함수만요.', 'scoping a prompt'),
      p("I'm giving it the interface and the tests, and letting it fill in the implementation.", '인터페이스와 테스트를 주고, 구현은 AI가 채우게 할게요.', 'test-first delegation'),
      p("It's heading in the wrong direction, so I'll stop it and rephrase the prompt.", '방향이 틀어지고 있어서, 멈추고 프롬프트를 다시 쓸게요.', 'redirecting'),
      p("I'll paste the error back in and ask it to explain the cause before it fixes anything.", '오류를 다시 붙여 넣고, 고치기 전에 원인부터 설명해 달라고 할게요.', 'debugging with the AI'),
    ],
  },
  {
    id: 'ph-verify',
    title: "Checking the AI's work",
    titleKo: 'AI 결과물 검증하기',
    phrases: [
      p("This call doesn't exist in the version we're using — it made that up.", '이 호출은 우리가 쓰는 버전에는 없어요 — 지어낸 거예요.', 'catching a hallucination'),
      p("The happy path works; now let's try an empty list and a huge one.", '정상 경로는 되네요. 이제 빈 리스트와 아주 큰 리스트를 넣어 보죠.', 'probing edge cases'),
      p('It handles the error by logging and carrying on, which would hide real failures.', '오류를 로그만 남기고 계속 진행하게 처리했는데, 그러면 진짜 실패가 가려져요.', 'reviewing error handling'),
      p("I'll run the whole test suite, not just the new test.", '새 테스트만이 아니라 전체 테스트를 돌릴게요.', 'before declaring done'),
      p("I can explain every line of this now, so I'm comfortable keeping it.", '이제 모든 줄을 설명할 수 있으니, 이대로 둬도 괜찮겠어요.', 'accepting generated code'),
    ],
  },
  {
    id: 'ph-tradeoff',
    title: 'Talking trade-offs',
    titleKo: '트레이드오프 말하기',
    phrases: [
      p('The trade-off here is latency versus consistency.', '여기서의 트레이드오프는 지연 시간 대 일관성이에요.', 'naming the tension'),
      p("I'd start simple and only shard once a single node becomes the bottleneck.", '단순하게 시작하고, 단일 노드가 병목이 될 때 샤딩하겠습니다.', 'avoiding premature scaling'),
      p('That buys us durability at the cost of write throughput.', '쓰기 처리량을 내주는 대신 내구성을 얻는 거죠.', 'stating a cost'),
      p("It depends on the access pattern: if reads dominate, I'd denormalize.", '접근 패턴에 달렸어요. 읽기가 압도적이면 비정규화하겠습니다.', 'conditional answers'),
      p('The simpler option is good enough for now, and we can revisit it if traffic grows tenfold.', '지금은 단순한 안으로 충분하고, 트래픽이 열 배로 늘면 다시 검토하면 돼요.', 'deferring complexity'),
      p('The downside is operational: one more system to run and monitor.', '단점은 운영 쪽이에요: 운영하고 모니터링할 시스템이 하나 더 생겨요.', 'adding a component'),
      p("If we're wrong about this, how expensive is it to change later?", '이 판단이 틀렸다면, 나중에 바꾸는 비용이 얼마나 클까요?', 'reversible versus irreversible decisions'),
    ],
  },
  {
    id: 'ph-stuck',
    title: 'When you are stuck',
    titleKo: '막혔을 때',
    phrases: [
      p('Let me step back and restate the problem.', '한 발 물러서서 문제를 다시 정리해 볼게요.', 'resetting'),
      p('Could I get a hint on where to look?', '어디를 봐야 할지 힌트를 주실 수 있을까요?', 'after a few minutes without progress'),
      p("I'm not sure yet, but here's how I'd find out.", '아직 확실하진 않지만, 이렇게 알아보겠습니다.', 'an honest answer'),
      p("I haven't used that tool directly, but I've solved the same problem with a similar one.", '그 도구를 직접 써 보진 않았지만, 비슷한 도구로 같은 문제를 풀어 봤어요.', 'an unfamiliar technology'),
      p('Can I take a minute to think this through?', '잠깐 생각을 정리할 시간을 가져도 될까요?', 'buying time politely'),
      p("I think I've gone down the wrong path; let me go back to the last version that worked.", '잘못된 길로 온 것 같아요. 마지막으로 동작하던 버전으로 돌아갈게요.', 'backtracking'),
    ],
  },
  {
    id: 'ph-pushback',
    title: 'Disagreeing politely',
    titleKo: '정중하게 반대하기',
    phrases: [
      p("I see your point, but I'm worried about how this behaves under load.", '말씀하신 건 이해하지만, 부하가 걸렸을 때 어떻게 동작할지 걱정돼요.', 'raising a concern'),
      p('Would you be open to a different approach? I think a queue might be simpler here.', '다른 방식도 고려해 보실 수 있을까요? 여기선 큐가 더 단순할 것 같아요.', 'offering an alternative'),
      p('That would work; my only concern is the migration.', '그것도 되긴 해요. 제 유일한 걱정은 마이그레이션이에요.', 'partial agreement'),
      p("I'd push back a little on adding a cache here — it may be more than we need.", '여기에 캐시를 추가하는 건 조금 반대하고 싶어요 — 필요 이상일 수 있어요.', 'disagreeing with a proposal'),
      p("Can we agree on what we'd measure to decide?", '무엇을 측정해서 결정할지 먼저 합의할까요?', 'turning opinions into data'),
      p("Happy to go with your approach; let's note the risk in the PR.", '말씀하신 방식으로 가죠. 위험 요소는 PR에 적어 두고요.', 'disagree and commit'),
    ],
  },
  {
    id: 'ph-wrapup',
    title: 'Wrapping up',
    titleKo: '마무리하기',
    phrases: [
      p('To summarize: the main cases work, and the tests cover the edge cases we discussed.', '정리하면: 주요 케이스는 동작하고, 이야기한 예외 상황은 테스트가 다뤄요.', 'the last minutes'),
      p("If I had more time, I'd add monitoring and a load test.", '시간이 더 있다면 모니터링과 부하 테스트를 추가하겠습니다.', 'naming next steps'),
      p("The part I'm least confident about is the retry logic.", '가장 자신 없는 부분은 재시도 로직이에요.', 'showing self-awareness'),
      p("In production I'd roll this out behind a feature flag.", '운영에서는 이걸 기능 플래그 뒤에 두고 배포하겠습니다.', 'production thinking'),
      p("Is there anything you'd like me to go deeper on?", '더 깊이 설명드렸으면 하는 부분이 있을까요?', 'handing back control'),
    ],
  },
  {
    id: 'ph-status',
    title: 'Status updates at work',
    titleKo: '업무 상황 공유하기',
    phrases: [
      p('Quick update: the fix is in review and should ship this afternoon.', '간단히 공유드려요: 수정 사항은 리뷰 중이고 오늘 오후에 배포될 예정이에요.', 'stand-up or chat'),
      p("I'm blocked on the API keys; could someone from the platform team help?", 'API 키 때문에 막혀 있어요. 플랫폼 팀에서 도와주실 분 있을까요?', 'asking for unblocking'),
      p('This is taking longer than expected because the data is messier than we thought.', '데이터가 생각보다 지저분해서 예상보다 오래 걸리고 있어요.', 'explaining a delay'),
      p("I'll have a first draft by Thursday and a final version early next week.", '목요일까지 초안을, 다음 주 초까지 최종본을 드릴게요.', 'committing to dates'),
      p("Heads-up: tomorrow's deploy includes a schema migration.", '미리 알려드려요: 내일 배포에 스키마 마이그레이션이 포함돼요.', 'warning others early'),
      p('Can we sync for ten minutes after stand-up?', '스탠드업 끝나고 10분만 맞춰 볼 수 있을까요?', 'asking for a short meeting'),
    ],
  },
];

// ---- Groups ------------------------------------------------------------------------------------

export const ARTICLES: Article[] = [...OVERVIEW, ...COMPANY, ...CONCEPTS, ...DESIGNS, ...REFERENCE];

export const GROUPS: Group[] = [
  { id: 'g-overview', titleKey: 'phrasebook.groupOverview', items: ['overview', NOTEBOOK_ITEM] },
  { id: 'g-company', titleKey: 'phrasebook.groupCompany', items: COMPANY.map((a) => a.id) },
  { id: 'g-concepts', titleKey: 'phrasebook.groupConcepts', items: CONCEPTS.map((a) => a.id) },
  { id: 'g-designs', titleKey: 'phrasebook.groupDesigns', items: DESIGNS.map((a) => a.id) },
  { id: 'g-scenarios', titleKey: 'phrasebook.groupScenarios', items: SCENARIOS.map((s) => s.id) },
  { id: 'g-reference', titleKey: 'phrasebook.groupReference', items: REFERENCE.map((a) => a.id) },
  { id: 'g-phrases', titleKey: 'phrasebook.groupPhrases', items: PHRASE_CATEGORIES.map((c) => c.id) },
];

// The book opens on the overview, with its group unfolded.
export const FIRST_GROUP = 'g-overview';
export const FIRST_ITEM = 'overview';
