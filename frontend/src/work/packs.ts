// Work packs on the screen: the two built-in packs, the screen's own check (the same rules the back
// end applies before it stores a pack), which packs a startup is offered, and the drafting of a
// runtime pack from a free-text request.

export type PackRisk = 'low' | 'medium' | 'high';
export const PACK_ACTION_KINDS = [
  'draft',
  'copy',
  'mark_done',
  'create_followup',
  'external_apply',
  'record_plan',
  'run_tests',
  'create_branch',
  'commit_change',
] as const;
export type PackActionKind = (typeof PACK_ACTION_KINDS)[number];

export interface PackDomain {
  value: string;
  label: string;
  cluster: string;
  risk: PackRisk;
  draftHint: string;
  approvedCopyStarter: string;
}
export interface PackSource {
  value: string;
  label: string;
}
export interface PackAction {
  value: string;
  label: string;
  kind: PackActionKind;
  domains?: string[];
  requiresApproval: boolean;
  risk: PackRisk;
  title: string;
  body: string;
  artifactTitleSuffix: string;
}
export interface PackScreen {
  id: string;
  title: string;
  description: string;
  domain: string;
  source: string;
  action: string;
  defaultTitle?: string;
  defaultBody?: string;
  command?: string;
}
export interface WorkPack {
  id: string;
  title: string;
  version: number;
  domains: PackDomain[];
  sources: PackSource[];
  actions: PackAction[];
  screens?: PackScreen[];
}

// ---- built-in packs -----------------------------------------------------------------------------

type DomainRow = [value: string, cluster: string, risk: PackRisk, about: string, hint: string, starter: string];

function domainsOf(rows: DomainRow[]): PackDomain[] {
  return rows.map(([value, cluster, risk, about, draftHint, approvedCopyStarter]) => ({
    value,
    label: `${value} - ${about}`,
    cluster,
    risk,
    draftHint,
    approvedCopyStarter,
  }));
}

const sourcesOf = (rows: [string, string][]): PackSource[] => rows.map(([value, label]) => ({ value, label }));

const body = (...labels: string[]) => labels.map((l) => `${l}\n`).join('\n');

export const SOLO_FOUNDER_PACK: WorkPack = {
  id: 'solo-founder-default',
  title: 'Solo Founder Default Work Pack',
  version: 1,
  domains: domainsOf([
    ['support', 'sell', 'medium', 'inquiries / DMs / CS', 'Answer the customer plainly: what happened, what you will do, and by when.', 'Hi, thanks for reaching out. Here is where things stand:'],
    ['content', 'reach', 'low', 'posts / captions / newsletters', 'Draft one public post with a single message and a clear call to action.', 'Post copy (approved):'],
    ['launch', 'reach', 'medium', 'launch notes / announcements', 'List what ships, who it is for and the one thing to try first.', 'Launch announcement (approved):'],
    ['sales', 'sell', 'medium', 'leads / demos / proposals', 'Reply to the lead with the next concrete step and a time to meet.', 'Thanks for your interest. The next step is:'],
    ['revenue', 'earn', 'high', 'billing / refunds / pricing', 'State the billing facts first; no money moves before approval.', 'Billing reply (approved, no money moved yet):'],
    ['product', 'build', 'medium', 'features / feedback / roadmap', 'Write the user problem, the smallest change that solves it and how to check it.', 'Product decision (approved):'],
    ['code', 'build', 'medium', 'bugs / refactors / reviews', 'Name the files to touch, the change, the risk and the test that proves it.', 'Code plan (approved):'],
    ['architecture', 'build', 'medium', 'design / data model / boundaries', 'Describe the boundary being changed and what keeps working across it.', 'Architecture note (approved):'],
    ['release', 'build', 'high', 'versions / rollouts / rollbacks', 'List what is in the release, the rollout order and the rollback step.', 'Release plan (approved):'],
    ['infra', 'run', 'high', 'servers / deploys / costs', 'Say what changes in production, the blast radius and the way back.', 'Infra change plan (approved):'],
    ['incident', 'run', 'high', 'outages / errors / postmortems', 'Timeline first: what broke, who is affected, what stops the bleeding.', 'Incident update (approved):'],
    ['ops', 'run', 'medium', 'routines / admin / vendors', 'Write the routine step by step with its owner and due date.', 'Ops note (approved):'],
    ['strategy', 'steer', 'medium', 'goals / bets / priorities', 'Frame the decision, the options and what would change your mind.', 'Decision record (approved):'],
    ['legal', 'guard', 'high', 'contracts / privacy / compliance', 'Quote the obligation, the deadline and who must sign off.', 'Legal reply (approved, reviewed):'],
    ['security', 'guard', 'high', 'access / secrets / vulnerabilities', 'State the exposure, what was rotated and what is still open.', 'Security note (approved):'],
  ]),
  sources: sourcesOf([
    ['manual_note', 'Manual note'],
    ['instagram_dm', 'Instagram DM'],
    ['email', 'Email'],
    ['website_form', 'Website form'],
    ['x_post', 'X post'],
    ['stripe', 'Stripe'],
    ['lemonsqueezy', 'Lemon Squeezy'],
    ['codex_session', 'Codex session'],
    ['claude_session', 'Claude session'],
    ['git_commit', 'Git commit'],
    ['terminal', 'Terminal'],
    ['terminal_error', 'Terminal error'],
    ['follow_up', 'Follow-up'],
    ['app_log', 'App log'],
    ['github', 'GitHub'],
    ['app_store', 'App Store'],
    ['calendar', 'Calendar'],
    ['internal', 'Internal'],
  ]),
  actions: [
    { value: 'draft_response', label: 'Draft response', kind: 'copy', domains: ['support', 'sales', 'revenue'], requiresApproval: true, risk: 'medium', title: 'Response approved', body: 'Approved response copied for sending.', artifactTitleSuffix: 'approved response' },
    { value: 'draft_public_copy', label: 'Draft public copy', kind: 'copy', domains: ['content', 'launch'], requiresApproval: true, risk: 'medium', title: 'Public copy approved', body: 'Approved public copy ready to publish by hand.', artifactTitleSuffix: 'public copy' },
    { value: 'record_payment_launch', label: 'Record payment launch plan', kind: 'record_plan', domains: ['revenue'], requiresApproval: true, risk: 'high', title: 'Payment launch plan remembered', body: 'Payment launch plan recorded; no money moved.', artifactTitleSuffix: 'payment launch plan' },
    { value: 'record_ops_plan', label: 'Record ops plan', kind: 'record_plan', domains: ['infra', 'incident', 'ops', 'strategy', 'legal', 'security'], requiresApproval: true, risk: 'high', title: 'Ops plan remembered', body: 'Ops plan recorded for the owner to carry out.', artifactTitleSuffix: 'ops plan' },
    { value: 'record_code_plan', label: 'Record code plan', kind: 'record_plan', domains: ['product', 'code', 'architecture', 'release'], requiresApproval: true, risk: 'medium', title: 'Code plan remembered', body: 'Code plan recorded before any change lands.', artifactTitleSuffix: 'code plan' },
    { value: 'run_tests', label: 'Run tests', kind: 'run_tests', domains: ['product', 'code', 'architecture', 'release'], requiresApproval: false, risk: 'medium', title: 'Test run remembered', body: 'Test output recorded as evidence.', artifactTitleSuffix: 'test result' },
    { value: 'create_branch', label: 'Create branch', kind: 'create_branch', domains: ['code', 'architecture', 'release'], requiresApproval: true, risk: 'medium', title: 'Branch plan remembered', body: 'Branch to create, recorded before it exists.', artifactTitleSuffix: 'branch plan' },
    { value: 'commit_change', label: 'Commit change', kind: 'commit_change', domains: ['code', 'release'], requiresApproval: true, risk: 'high', title: 'Commit remembered', body: 'Commit recorded with its evidence.', artifactTitleSuffix: 'commit' },
    { value: 'create_followup', label: 'Create follow-up', kind: 'create_followup', requiresApproval: false, risk: 'low', title: 'Follow-up remembered', body: 'Follow-up WorkItem created from this one.', artifactTitleSuffix: 'follow-up' },
  ],
  screens: [
    { id: 'support-reply', title: 'Support reply', description: 'Answer a customer DM with an approved reply.', domain: 'support', source: 'instagram_dm', action: 'draft_response', defaultTitle: 'Support reply', defaultBody: body('Customer:', 'Question:', 'Order / account:', 'Promised by:') },
    { id: 'billing-case', title: 'Billing case', description: 'Work a billing question without moving money before approval.', domain: 'revenue', source: 'stripe', action: 'draft_response', defaultTitle: 'Billing case', defaultBody: body('Customer:', 'Charge / invoice:', 'Ask:', 'Risk:') },
    { id: 'payment-launch', title: 'Payment launch', description: 'Plan a new price or checkout before it goes live.', domain: 'revenue', source: 'lemonsqueezy', action: 'record_payment_launch', defaultTitle: 'Payment launch', defaultBody: body('Product:', 'Price:', 'Checkout:', 'Rollback:') },
    { id: 'code-work', title: 'Code work', description: 'Plan a code change an agent will carry out.', domain: 'code', source: 'codex_session', action: 'record_code_plan', defaultTitle: 'Code work', defaultBody: body('Goal:', 'Files:', 'Risk:', 'Tests:') },
  ],
};

export const CODING_OPS_PACK: WorkPack = {
  id: 'coding-ops-demo',
  title: 'Coding Ops Demo Pack',
  version: 1,
  domains: domainsOf([
    ['bugfix', 'build', 'medium', 'bugs / regressions', 'Reproduce first, then name the smallest fix and the test that shows it.', 'Fix summary (approved):'],
    ['test_failure', 'run', 'high', 'failing tests / CI', 'Quote the failing test and its error, then the likely cause.', 'Test failure triage (approved):'],
    ['migration', 'build', 'high', 'schema / data migrations', 'Say what data moves, how it is verified and how it is rolled back.', 'Migration plan (approved):'],
    ['release_hotfix', 'run', 'high', 'hotfixes / emergency releases', 'Keep the hotfix minimal; list what is deliberately left out.', 'Hotfix note (approved):'],
  ]),
  sources: sourcesOf([
    ['codex_session', 'Codex session'],
    ['claude_session', 'Claude session'],
    ['terminal', 'Terminal'],
    ['terminal_error', 'Terminal error'],
    ['follow_up', 'Follow-up'],
    ['ci_log', 'CI log'],
    ['github_issue', 'GitHub issue'],
    ['app_log', 'App log'],
  ]),
  actions: [
    { value: 'investigate_failure', label: 'Investigate failure', kind: 'record_plan', domains: ['bugfix', 'test_failure', 'release_hotfix'], requiresApproval: false, risk: 'medium', title: 'Failure investigation remembered', body: 'What failed, where, and the first guess at why.', artifactTitleSuffix: 'investigation' },
    { value: 'record_patch_plan', label: 'Record patch plan', kind: 'record_plan', domains: ['bugfix', 'test_failure', 'migration'], requiresApproval: true, risk: 'medium', title: 'Patch plan remembered', body: 'Patch plan recorded before the change.', artifactTitleSuffix: 'patch plan' },
    { value: 'remember_test_evidence', label: 'Remember test evidence', kind: 'run_tests', domains: ['bugfix', 'test_failure', 'migration', 'release_hotfix'], requiresApproval: false, risk: 'medium', title: 'Test run remembered', body: 'Test output recorded as evidence.', artifactTitleSuffix: 'test result' },
    { value: 'remember_hotfix_commit', label: 'Remember hotfix commit', kind: 'commit_change', domains: ['bugfix', 'release_hotfix'], requiresApproval: true, risk: 'high', title: 'Hotfix commit remembered', body: 'Hotfix commit recorded with its evidence.', artifactTitleSuffix: 'hotfix commit' },
    { value: 'open_followup_bug', label: 'Open follow-up bug', kind: 'create_followup', requiresApproval: false, risk: 'low', title: 'Follow-up bug remembered', body: 'Follow-up bug opened from this one.', artifactTitleSuffix: 'follow-up bug' },
  ],
  screens: [
    { id: 'test-failure-triage', title: 'Test failure triage', description: 'Run the suite and keep the failing output as evidence.', domain: 'test_failure', source: 'terminal', action: 'remember_test_evidence', defaultTitle: 'Test failure triage', defaultBody: body('Failing test:', 'Error:', 'Since:', 'Suspect:'), command: 'cargo test' },
    { id: 'bugfix-patch-plan', title: 'Bugfix patch plan', description: 'Plan a fix an agent will make.', domain: 'bugfix', source: 'codex_session', action: 'record_patch_plan', defaultTitle: 'Bugfix patch plan', defaultBody: body('Goal:', 'Files:', 'Risk:', 'Tests:') },
    { id: 'migration-safety-plan', title: 'Migration safety plan', description: 'Plan a migration with its verification and rollback.', domain: 'migration', source: 'github_issue', action: 'record_patch_plan', defaultTitle: 'Migration safety plan', defaultBody: body('Tables:', 'Backfill:', 'Verification:', 'Rollback:') },
  ],
};

export const BUILTIN_PACKS: readonly WorkPack[] = [SOLO_FOUNDER_PACK, CODING_OPS_PACK];
export const DEFAULT_PACK_ID = SOLO_FOUNDER_PACK.id;
export const isBuiltinPackId = (id: string): boolean => BUILTIN_PACKS.some((p) => p.id === id.trim());

// The built-in packs in the interface's language (`t` looks a key up and answers the key itself
// when it has no text); every value and id stays, so nothing stored or matched changes. Any
// other pack is the user's own and comes back as it is.
const PACK_KEYS: Readonly<Record<string, string>> = { [SOLO_FOUNDER_PACK.id]: 'solo', [CODING_OPS_PACK.id]: 'coding' };

export function localizePack(pack: WorkPack, t: (key: string) => string): WorkPack {
  const k = PACK_KEYS[pack.id];
  if (!k || !BUILTIN_PACKS.includes(pack)) return pack;
  const tx = (key: string, fallback: string) => {
    const v = t(key);
    return v === key ? fallback : v;
  };
  return {
    ...pack,
    title: tx(`pack.${k}.title`, pack.title),
    domains: pack.domains.map((d) => {
      const about = tx(`pack.${k}.about.${d.value}`, '');
      return { ...d, label: about ? `${d.value} - ${about}` : d.label, draftHint: tx(`pack.${k}.hint.${d.value}`, d.draftHint) };
    }),
    sources: pack.sources.map((s) => ({ ...s, label: tx(`pack.source.${s.value}`, s.label) })),
    actions: pack.actions.map((a) => ({ ...a, label: tx(`pack.${k}.action.${a.value}`, a.label) })),
    screens: pack.screens?.map((s) => {
      const id = s.id.replace(/-/g, '_');
      return { ...s, title: tx(`pack.${k}.screen.${id}`, s.title), description: tx(`pack.${k}.screenAbout.${id}`, s.description) };
    }),
  };
}

// ---- the screen's pack check ------------------------------------------------------------------

const SAFE_ID = /^[A-Za-z0-9_.-]{1,80}$/;
const RISKS = ['low', 'medium', 'high'];
const bytes = (s: string) => new TextEncoder().encode(s).length;
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function safeId(v: unknown, max: number): boolean {
  if (typeof v !== 'string') return false;
  const t = v.trim();
  return SAFE_ID.test(t) && !t.startsWith('.') && bytes(t) <= max;
}

function text(o: Record<string, unknown>, key: string, max: number, what: string): string | null {
  const v = o[key];
  if (typeof v !== 'string' || v.trim() === '') return `${what} ${key} required`;
  if (bytes(v.trim()) > max) return `${what} ${key} too long`;
  return null;
}

/** The first failure of a pack, or null when the screen may use or save it. */
export function checkWorkPack(pack: unknown): string | null {
  if (!isObj(pack)) return 'pack must be an object';
  if (!safeId(pack.id, 80)) return 'id must be a safe slug';
  if (typeof pack.title !== 'string' || pack.title.trim() === '') return 'title required';
  if (bytes(pack.title.trim()) > 160) return 'title too long';
  if (typeof pack.version !== 'number' || !Number.isInteger(pack.version) || pack.version < 0) return 'version must be a whole number';
  if (!Array.isArray(pack.domains) || pack.domains.length === 0) return 'domains required';
  for (const d of pack.domains) {
    if (!isObj(d)) return 'domain must be an object';
    if (!safeId(d.value, 64)) return 'domain value must be a safe slug';
    const fail = text(d, 'label', 160, 'domain');
    if (fail) return fail;
    if (!safeId(d.cluster, 64)) return 'domain cluster must be a safe slug';
    if (typeof d.risk !== 'string' || !RISKS.includes(d.risk.trim())) return 'domain risk invalid';
    const more = text(d, 'draftHint', 600, 'domain') ?? text(d, 'approvedCopyStarter', 1000, 'domain');
    if (more) return more;
  }
  const domains = pack.domains.map((d) => (d as Record<string, unknown>).value as string);
  if (!Array.isArray(pack.sources) || pack.sources.length === 0) return 'sources required';
  for (const s of pack.sources) {
    if (!isObj(s)) return 'source must be an object';
    if (!safeId(s.value, 64)) return 'source value must be a safe slug';
    const fail = text(s, 'label', 160, 'source');
    if (fail) return fail;
  }
  const sources = pack.sources.map((s) => (s as Record<string, unknown>).value as string);
  if (!Array.isArray(pack.actions) || pack.actions.length === 0) return 'actions required';
  for (const a of pack.actions) {
    if (!isObj(a)) return 'action must be an object';
    if (!safeId(a.value, 64)) return 'action value must be a safe slug';
    const label = text(a, 'label', 160, 'action');
    if (label) return label;
    if (typeof a.kind !== 'string' || !(PACK_ACTION_KINDS as readonly string[]).includes(a.kind.trim())) return 'action kind invalid';
    if (typeof a.requiresApproval !== 'boolean') return 'action requiresApproval must be a boolean';
    if (typeof a.risk !== 'string' || !RISKS.includes(a.risk.trim())) return 'action risk invalid';
    const more = text(a, 'title', 180, 'action') ?? text(a, 'body', 1000, 'action') ?? text(a, 'artifactTitleSuffix', 80, 'action');
    if (more) return more;
    if (a.domains !== undefined) {
      if (!Array.isArray(a.domains)) return 'action domains must be an array';
      for (const d of a.domains) {
        if (typeof d !== 'string') return 'action domain values must be strings';
        if (!domains.includes(d)) return `action references unknown domain: ${d}`;
      }
    }
  }
  const actions = pack.actions.map((a) => (a as Record<string, unknown>).value as string);
  if (pack.screens !== undefined) {
    if (!Array.isArray(pack.screens)) return 'screens must be an array';
    for (const s of pack.screens) {
      if (!isObj(s)) return 'screen must be an object';
      if (!safeId(s.id, 64)) return 'screen id must be a safe slug';
      const more = text(s, 'title', 160, 'screen') ?? text(s, 'description', 400, 'screen');
      if (more) return more;
      for (const [key, declared] of [['domain', domains], ['source', sources], ['action', actions]] as const) {
        const v = typeof s[key] === 'string' ? (s[key] as string).trim() : '';
        if (!declared.includes(v)) return `screen references unknown ${key}: ${v}`;
      }
      for (const key of ['defaultTitle', 'defaultBody', 'command']) {
        if (key in s && typeof s[key] !== 'string') return `screen ${key} must be a string`;
      }
    }
  }
  return null;
}

/**
 * The packs a startup is offered: without bindings every built-in pack; with bindings the built-in
 * and saved packs they name, in that order; the default pack when nothing is left.
 */
export function offeredPacks(saved: readonly WorkPack[], bindings: readonly string[]): WorkPack[] {
  if (bindings.length === 0) return [...BUILTIN_PACKS];
  const bound = new Set(bindings);
  const chosen = [...BUILTIN_PACKS, ...saved.filter((p) => !isBuiltinPackId(p.id))].filter((p) => bound.has(p.id.trim()));
  return chosen.length > 0 ? chosen : [SOLO_FOUNDER_PACK];
}

/** The pack's actions for a domain: those naming it or naming none; all of them when none match. */
export function actionsForDomain(pack: WorkPack, domain: string): PackAction[] {
  const matching = pack.actions.filter((a) => !a.domains || a.domains.includes(domain));
  return matching.length > 0 ? matching : [...pack.actions];
}

export function domainOf(pack: WorkPack, value: string): PackDomain | undefined {
  return pack.domains.find((d) => d.value === value);
}

// ---- runtime pack drafting --------------------------------------------------------------------

interface RuntimeTemplate {
  key: string;
  keywords: string[];
  domain: Omit<PackDomain, 'label'> & { about: string };
  sources: PackSource[];
  action: PackAction;
  screen: { title: string; description: string; defaultBody: string; command?: string };
}

const TEMPLATES: RuntimeTemplate[] = [
  {
    key: 'content',
    keywords: ['instagram', 'insta', 'caption', 'post', 'marketing', 'content', '인스타', '홍보', '게시물'],
    domain: { value: 'content_ops', cluster: 'reach', risk: 'low', about: 'posts / captions / campaigns', draftHint: 'Draft one post with a single message and a call to action.', approvedCopyStarter: 'Post copy (approved):' },
    sources: sourcesOf([['instagram_dm', 'Instagram DM'], ['x_post', 'X post'], ['manual_note', 'Manual note']]),
    action: { value: 'draft_content_copy', label: 'Draft content copy', kind: 'copy', requiresApproval: true, risk: 'low', title: 'Content copy approved', body: 'Approved copy ready to publish by hand.', artifactTitleSuffix: 'content copy' },
    screen: { title: 'Content Workflow', description: 'Draft and approve public content.', defaultBody: body('Channel:', 'Message:', 'Call to action:', 'Publish by:') },
  },
  {
    key: 'billing',
    keywords: ['billing', 'stripe', 'lemonsqueezy', 'invoice', 'refund', 'dunning', 'payment', '결제', '환불', '인보이스'],
    domain: { value: 'billing_ops', cluster: 'earn', risk: 'high', about: 'billing / refunds / dunning', draftHint: 'State the billing facts first; no money moves before approval.', approvedCopyStarter: 'Billing reply (approved, no money moved yet):' },
    sources: sourcesOf([['stripe', 'Stripe'], ['lemonsqueezy', 'Lemon Squeezy'], ['email', 'Email']]),
    action: { value: 'record_billing_plan', label: 'Record billing plan', kind: 'record_plan', requiresApproval: true, risk: 'high', title: 'Billing plan remembered', body: 'Billing plan recorded; no money moved.', artifactTitleSuffix: 'billing plan' },
    screen: { title: 'Billing Workflow', description: 'Work a billing case behind approval.', defaultBody: body('Customer:', 'Charge / invoice:', 'Ask:', 'Risk:') },
  },
  {
    key: 'guard',
    keywords: ['gdpr', 'legal', 'expense', 'admin', 'delete', 'deletion', 'privacy', '삭제', '법무', '경비', '어드민'],
    domain: { value: 'guard_ops', cluster: 'guard', risk: 'high', about: 'privacy / legal / admin', draftHint: 'Quote the obligation, the scope and who must sign off.', approvedCopyStarter: 'Guard decision (approved):' },
    sources: sourcesOf([['email', 'Email'], ['website_form', 'Website form'], ['internal', 'Internal']]),
    action: { value: 'record_guard_plan', label: 'Record guard plan', kind: 'record_plan', requiresApproval: true, risk: 'high', title: 'Guard plan remembered', body: 'Guard plan recorded for sign-off.', artifactTitleSuffix: 'guard plan' },
    screen: { title: 'Guard Workflow', description: 'Handle a privacy, legal or admin request with a receipt.', defaultBody: body('Requester:', 'Scope:', 'Deadline:', 'Sign-off:') },
  },
  {
    key: 'code',
    keywords: ['weekly', 'report', 'commit', 'test', 'bug', 'code', 'release', '주간', '보고', '커밋', '테스트', '개발'],
    domain: { value: 'code_ops', cluster: 'build', risk: 'medium', about: 'code / tests / releases', draftHint: 'Name the files, the change, the risk and the test that proves it.', approvedCopyStarter: 'Code result (approved):' },
    sources: sourcesOf([['codex_session', 'Codex session'], ['git_commit', 'Git commit'], ['terminal', 'Terminal']]),
    action: { value: 'run_checks', label: 'Run checks', kind: 'run_tests', requiresApproval: false, risk: 'medium', title: 'Checks remembered', body: 'Check output recorded as evidence.', artifactTitleSuffix: 'check result' },
    screen: { title: 'Code Workflow', description: 'Run the project checks and keep the output.', defaultBody: body('Goal:', 'Files:', 'Risk:', 'Tests:'), command: 'pnpm typecheck' },
  },
  {
    key: 'sales',
    keywords: ['sales', 'crm', 'lead', 'enterprise', 'demo', 'inbound', '세일즈', '문의', '리드', '미팅'],
    domain: { value: 'sales_ops', cluster: 'sell', risk: 'medium', about: 'leads / demos / deals', draftHint: 'Reply with the next concrete step and a time to meet.', approvedCopyStarter: 'Sales reply (approved):' },
    sources: sourcesOf([['email', 'Email'], ['website_form', 'Website form'], ['calendar', 'Calendar']]),
    action: { value: 'draft_sales_reply', label: 'Draft sales reply', kind: 'draft', requiresApproval: true, risk: 'medium', title: 'Sales reply approved', body: 'Approved reply ready to send by hand.', artifactTitleSuffix: 'sales reply' },
    screen: { title: 'Sales Workflow', description: 'Answer an inbound lead.', defaultBody: body('Lead:', 'Company:', 'Ask:', 'Next step:') },
  },
];

const CUSTOM_TEMPLATE: RuntimeTemplate = {
  key: 'custom',
  keywords: [],
  domain: { value: 'custom_ops', cluster: 'steer', risk: 'medium', about: 'founder workflow', draftHint: 'Write the goal, the steps and what done looks like.', approvedCopyStarter: 'Result (approved):' },
  sources: sourcesOf([['manual_note', 'Manual note'], ['internal', 'Internal']]),
  action: { value: 'record_workflow_plan', label: 'Record workflow plan', kind: 'record_plan', requiresApproval: true, risk: 'medium', title: 'Workflow plan remembered', body: 'Workflow plan recorded.', artifactTitleSuffix: 'workflow plan' },
  screen: { title: 'Custom Workflow', description: 'A workflow drafted from a free-text request.', defaultBody: body('Goal:', 'Steps:', 'Done when:') },
};

export function runtimeTemplateKey(text: string): string {
  return pickTemplate(text.toLowerCase()).key;
}

function pickTemplate(lower: string): RuntimeTemplate {
  return TEMPLATES.find((t) => t.keywords.some((k) => lower.includes(k))) ?? CUSTOM_TEMPLATE;
}

export function runtimeSlug(text: string, fallback: string): string {
  const slug = text
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, 48);
  return slug || fallback;
}

/** A runtime pack drafted from the request (else the note, else the title). */
export function draftRuntimePack(request: string, note = '', title = ''): WorkPack {
  const source = [request, note, title].map((s) => s.replace(/\s+/g, ' ').trim()).find((s) => s !== '') ?? 'Custom founder workflow';
  const template = pickTemplate(source.toLowerCase());
  const { about, ...domain } = template.domain;
  const slug = runtimeSlug(source, domain.value);
  return {
    id: `runtime-${slug}`,
    title: `${template.screen.title} Pack`,
    version: 1,
    domains: [{ ...domain, label: `${domain.value} - ${about}` }],
    sources: template.sources.map((s) => ({ ...s })),
    actions: [
      { ...template.action, domains: [domain.value] },
      {
        value: 'create_followup',
        label: 'Create follow-up',
        kind: 'create_followup',
        requiresApproval: false,
        risk: 'medium',
        title: 'Follow-up remembered',
        body: 'Follow-up WorkItem created from this one.',
        artifactTitleSuffix: 'follow-up',
      },
    ],
    screens: [
      {
        id: `${slug}-screen`,
        title: template.screen.title,
        description: template.screen.description,
        domain: domain.value,
        source: template.sources[0]!.value,
        action: template.action.value,
        defaultTitle: source.length > 120 ? `${source.slice(0, 117)}...` : source,
        defaultBody: template.screen.defaultBody,
        ...(template.screen.command !== undefined ? { command: template.screen.command } : {}),
      },
    ],
  };
}

export const SAMPLE_REQUESTS = {
  billing: 'A VIP customer was charged twice on Stripe; draft a refund reply and make sure no money moves before I approve.',
  content: 'Turn this week\'s release into an Instagram caption and a short post for X.',
  code: 'A test fails after the last commit; run the checks and keep the output as evidence for the bug.',
} as const;

export const SAMPLE_RUNTIME_PACK: WorkPack = {
  id: 'runtime-founder-pack',
  title: 'Runtime Founder Pack',
  version: 1,
  domains: [
    { value: 'founder_ops', label: 'founder_ops - daily founder work', cluster: 'steer', risk: 'medium', draftHint: 'Write the goal, the steps and what done looks like.', approvedCopyStarter: 'Result (approved):' },
  ],
  sources: [{ value: 'manual_note', label: 'Manual note' }],
  actions: [
    { value: 'record_founder_plan', label: 'Record founder plan', kind: 'record_plan', requiresApproval: true, risk: 'medium', title: 'Founder plan remembered', body: 'Plan recorded.', artifactTitleSuffix: 'plan' },
  ],
  screens: [
    { id: 'founder-screen', title: 'Founder task', description: 'A daily founder task.', domain: 'founder_ops', source: 'manual_note', action: 'record_founder_plan', defaultTitle: '', defaultBody: body('Goal:', 'Steps:', 'Done when:') },
  ],
};

export type RuntimePackDraftState =
  | { kind: 'empty' }
  | { kind: 'valid'; pack: WorkPack; summary: { title: string; domains: number; actions: number; screens: number } }
  | { kind: 'invalid'; error: string };

/** What the JSON editor holds: nothing, a pack that passes the check, or the first error. */
export function deriveRuntimePackDraftState(json: string): RuntimePackDraftState {
  if (json.trim() === '') return { kind: 'empty' };
  let parsed: unknown;
  try {
    parsed = JSON.parse(json);
  } catch (e) {
    return { kind: 'invalid', error: e instanceof Error ? e.message : String(e) };
  }
  const error = checkWorkPack(parsed);
  if (error) return { kind: 'invalid', error };
  const pack = parsed as WorkPack;
  return {
    kind: 'valid',
    pack,
    summary: { title: pack.title, domains: pack.domains.length, actions: pack.actions.length, screens: pack.screens?.length ?? 0 },
  };
}
