// The eight business areas every startup's work is seen through, and the rules that place a
// graph node, or route a free-text request, into one of them. Matching of requests is by
// substring on purpose: short keys also hit inside longer words ("ci" in "pricing" sends that
// text to Run), which is the rule the rest of the interface is built around.

export type ClusterKey = 'build' | 'lab' | 'run' | 'reach' | 'sell' | 'earn' | 'guard' | 'steer';

export interface Cluster {
  key: ClusterKey;
  label: string;
  icon: string;
  blurb: string;
}

export const CLUSTERS: readonly Cluster[] = [
  { key: 'build', label: 'Build', icon: '🔨', blurb: 'Product · App Store · releases' },
  { key: 'lab', label: 'Lab', icon: '🔬', blurb: 'Dev · coding · experiments → terminal' },
  { key: 'run', label: 'Run', icon: '⚙️', blurb: 'Infra · deploy · incidents · logs' },
  { key: 'reach', label: 'Reach', icon: '📣', blurb: 'Marketing · content · leads · ads' },
  { key: 'sell', label: 'Sell', icon: '💼', blurb: 'Sales · inquiries · support' },
  { key: 'earn', label: 'Earn', icon: '💰', blurb: 'Revenue · costs · pricing' },
  { key: 'guard', label: 'Guard', icon: '🛡', blurb: 'Security · legal · backup · assets' },
  { key: 'steer', label: 'Steer', icon: '🧭', blurb: 'Strategy · decisions · identity' },
];

export const CLUSTER_KEYS: readonly ClusterKey[] = CLUSTERS.map((c) => c.key);

export const isClusterKey = (v: unknown): v is ClusterKey => typeof v === 'string' && (CLUSTER_KEYS as readonly string[]).includes(v);

export const clusterByKey = (key: string): Cluster | undefined => CLUSTERS.find((c) => c.key === key);

// Ordered: the first key found in a request wins.
export const DOMAIN_MAP: readonly (readonly [string, ClusterKey])[] = [
  ['product', 'build'], ['release', 'build'], ['appstore', 'build'],
  ['code', 'lab'], ['architecture', 'lab'], ['dev', 'lab'], ['research', 'lab'],
  ['infra', 'run'], ['ops', 'run'], ['uptime', 'run'], ['incident', 'run'], ['logs', 'run'], ['ci', 'run'],
  ['marketing', 'reach'], ['ads', 'reach'], ['content', 'reach'], ['launch', 'reach'],
  ['sales', 'sell'], ['support', 'sell'], ['growth', 'sell'],
  ['revenue', 'earn'], ['expense', 'earn'], ['pricing', 'earn'],
  ['security', 'guard'], ['legal', 'guard'], ['assets', 'guard'], ['backup', 'guard'],
  ['strategy', 'steer'], ['decision', 'steer'], ['identity', 'steer'],
];

export const KO_KEYWORDS: readonly (readonly [string, ClusterKey])[] = [
  ...(['결제', '가격', '매출', '비용', '환불', '요금', '정산'] as const).map((w) => [w, 'earn'] as const),
  ...(['마케팅', '광고', '콘텐츠', '홍보', '유입', '캠페인'] as const).map((w) => [w, 'reach'] as const),
  ...(['영업', '고객', '문의', '지원', '세일즈', '상담'] as const).map((w) => [w, 'sell'] as const),
  ...(['배포', '서버', '인프라', '장애', '로그', '운영', '모니터링'] as const).map((w) => [w, 'run'] as const),
  ...(['코드', '개발', '버그', '리팩터', '테스트', '코딩', '함수'] as const).map((w) => [w, 'lab'] as const),
  ...(['제품', '릴리스', '출시', '앱스토어', '기능', '화면'] as const).map((w) => [w, 'build'] as const),
  ...(['보안', '법무', '백업', '계약', '개인정보'] as const).map((w) => [w, 'guard'] as const),
  ...(['전략', '결정', '방향', '로드맵'] as const).map((w) => [w, 'steer'] as const),
];

const DOMAIN_LOOKUP: ReadonlyMap<string, ClusterKey> = new Map(DOMAIN_MAP);

export const TYPE_MAP: Readonly<Record<string, ClusterKey>> = {
  change: 'lab',
  structure: 'lab',
  flow: 'build',
  issue: 'run',
  metric: 'earn',
  identity: 'steer',
};

const NON_CONNECTOR_SOURCES: ReadonlySet<string> = new Set(['agent', 'git', 'manual', 'capture', '']);

export type AreaOf = ClusterKey | 'settings';

type NodeLike = Record<string, unknown>;

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function clusterOf(node: NodeLike): AreaOf {
  const type = text(node.node_type);
  if (type === 'policy') return 'settings';
  const domain = text(node.domain).toLowerCase();
  const byDomain = domain ? DOMAIN_LOOKUP.get(domain) : undefined;
  if (byDomain) return byDomain;
  return Object.prototype.hasOwnProperty.call(TYPE_MAP, type) ? TYPE_MAP[type]! : 'build';
}

export function recommendCluster(input: string): ClusterKey | null {
  const q = input.toLowerCase().trim();
  if (!q) return null;
  for (const [key, area] of DOMAIN_MAP) if (q.includes(key)) return area;
  for (const [word, area] of KO_KEYWORDS) if (q.includes(word)) return area;
  for (const c of CLUSTERS) if (q.includes(c.label.toLowerCase()) || q.includes(c.key)) return c.key;
  return null;
}

export function isConnectorSourced(node: NodeLike): boolean {
  const ev = node.evidence;
  const src = ev && typeof ev === 'object' && !Array.isArray(ev) ? (ev as NodeLike).source : undefined;
  const s = src === undefined || src === null ? '' : String(src);
  return !NON_CONNECTOR_SOURCES.has(s);
}

export type ClusterCounts = Record<ClusterKey, number> & { settings?: number };

export function clusterCounts(nodes: readonly NodeLike[]): ClusterCounts {
  const counts = Object.fromEntries(CLUSTER_KEYS.map((k) => [k, 0])) as ClusterCounts;
  for (const n of nodes) {
    if (!n || typeof n !== 'object') continue;
    const area = clusterOf(n);
    if (area === 'settings') counts.settings = (counts.settings ?? 0) + 1;
    else counts[area] += 1;
  }
  return counts;
}

type Translate = (key: string) => string;

export const clusterLabel = (key: string, t: Translate): string => t(`area.${key}`);
export const clusterBlurb = (key: string, t: Translate): string => t(`area.${key}.blurb`);
