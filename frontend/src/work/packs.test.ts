import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import {
  actionsForDomain,
  BUILTIN_PACKS,
  checkWorkPack,
  CODING_OPS_PACK,
  deriveRuntimePackDraftState,
  draftRuntimePack,
  localizePack,
  offeredPacks,
  runtimeSlug,
  runtimeTemplateKey,
  SAMPLE_REQUESTS,
  SAMPLE_RUNTIME_PACK,
  SOLO_FOUNDER_PACK,
  type WorkPack,
} from './packs';

const clone = (p: WorkPack): Record<string, unknown> => JSON.parse(JSON.stringify(p)) as Record<string, unknown>;

describe('built-in packs', () => {
  it('pass their own check and come in the fixed order', () => {
    expect(BUILTIN_PACKS.map((p) => [p.id, p.title, checkWorkPack(p)])).toEqual([
      ['solo-founder-default', 'Solo Founder Default Work Pack', null],
      ['coding-ops-demo', 'Coding Ops Demo Pack', null],
    ]);
  });

  it('hold the fixed domains, sources, actions and screens', () => {
    const domains = (p: WorkPack) => p.domains.map((d) => `${d.value}:${d.cluster}:${d.risk}`);
    expect(domains(SOLO_FOUNDER_PACK)).toEqual([
      'support:sell:medium', 'content:reach:low', 'launch:reach:medium', 'sales:sell:medium', 'revenue:earn:high',
      'product:build:medium', 'code:build:medium', 'architecture:build:medium', 'release:build:high', 'infra:run:high',
      'incident:run:high', 'ops:run:medium', 'strategy:steer:medium', 'legal:guard:high', 'security:guard:high',
    ]);
    expect(domains(CODING_OPS_PACK)).toEqual(['bugfix:build:medium', 'test_failure:run:high', 'migration:build:high', 'release_hotfix:run:high']);
    expect(SOLO_FOUNDER_PACK.sources.map((s) => s.value)).toEqual([
      'manual_note', 'instagram_dm', 'email', 'website_form', 'x_post', 'stripe', 'lemonsqueezy', 'codex_session', 'claude_session',
      'git_commit', 'terminal', 'terminal_error', 'follow_up', 'app_log', 'github', 'app_store', 'calendar', 'internal',
    ]);
    expect(CODING_OPS_PACK.sources.map((s) => s.value)).toEqual([
      'codex_session', 'claude_session', 'terminal', 'terminal_error', 'follow_up', 'ci_log', 'github_issue', 'app_log',
    ]);
    const actions = (p: WorkPack) => p.actions.map((a) => `${a.value}:${a.kind}:${a.requiresApproval ? 'required' : 'not'}:${a.risk}`);
    expect(actions(SOLO_FOUNDER_PACK)).toEqual([
      'draft_response:copy:required:medium', 'draft_public_copy:copy:required:medium', 'record_payment_launch:record_plan:required:high',
      'record_ops_plan:record_plan:required:high', 'record_code_plan:record_plan:required:medium', 'run_tests:run_tests:not:medium',
      'create_branch:create_branch:required:medium', 'commit_change:commit_change:required:high', 'create_followup:create_followup:not:low',
    ]);
    expect(actions(CODING_OPS_PACK)).toEqual([
      'investigate_failure:record_plan:not:medium', 'record_patch_plan:record_plan:required:medium', 'remember_test_evidence:run_tests:not:medium',
      'remember_hotfix_commit:commit_change:required:high', 'open_followup_bug:create_followup:not:low',
    ]);
    const screens = (p: WorkPack) => (p.screens ?? []).map((s) => `${s.id}:${s.domain}:${s.source}:${s.action}${s.command ? `:${s.command}` : ''}`);
    expect(screens(SOLO_FOUNDER_PACK)).toEqual([
      'support-reply:support:instagram_dm:draft_response', 'billing-case:revenue:stripe:draft_response',
      'payment-launch:revenue:lemonsqueezy:record_payment_launch', 'code-work:code:codex_session:record_code_plan',
    ]);
    expect(screens(CODING_OPS_PACK)).toEqual([
      'test-failure-triage:test_failure:terminal:remember_test_evidence:cargo test', 'bugfix-patch-plan:bugfix:codex_session:record_patch_plan',
      'migration-safety-plan:migration:github_issue:record_patch_plan',
    ]);
    for (const p of BUILTIN_PACKS) {
      expect(p.actions.filter((a) => a.kind === 'create_followup').every((a) => a.domains === undefined)).toBe(true);
      expect(p.domains.every((d) => d.label.startsWith(`${d.value} - `))).toBe(true);
    }
  });

  it('offer the domain\'s actions, follow-ups for every domain, all actions when none match', () => {
    expect(actionsForDomain(SOLO_FOUNDER_PACK, 'code').map((a) => a.value)).toEqual([
      'record_code_plan', 'run_tests', 'create_branch', 'commit_change', 'create_followup',
    ]);
    expect(actionsForDomain(SOLO_FOUNDER_PACK, 'unknown').map((a) => a.value)).toEqual(['create_followup']);
    const noFollowup = { ...SAMPLE_RUNTIME_PACK, actions: SAMPLE_RUNTIME_PACK.actions.map((a) => ({ ...a, domains: ['founder_ops'] })) };
    expect(actionsForDomain(noFollowup, 'elsewhere')).toHaveLength(noFollowup.actions.length);
  });
});

describe('the pack check', () => {
  const mutate = (fn: (p: Record<string, unknown>) => void) => {
    const p = clone(SAMPLE_RUNTIME_PACK);
    fn(p);
    return checkWorkPack(p);
  };
  const first = (p: Record<string, unknown>, key: string) => (p[key] as Record<string, unknown>[])[0]!;
  it.each([
    ['not an object', () => checkWorkPack([]), 'pack must be an object'],
    ['an id with a slash', () => mutate((p) => (p.id = 'a/b')), 'id must be a safe slug'],
    ['an id starting with a dot', () => mutate((p) => (p.id = '.hidden')), 'id must be a safe slug'],
    ['an id of 81 characters', () => mutate((p) => (p.id = 'a'.repeat(81))), 'id must be a safe slug'],
    ['an id with spaces around passes', () => mutate((p) => (p.id = '  my-pack ')), null],
    ['version 1.5', () => mutate((p) => (p.version = 1.5)), 'version must be a whole number'],
    ['version "1"', () => mutate((p) => (p.version = '1')), 'version must be a whole number'],
    ['no domains', () => mutate((p) => (p.domains = [])), 'domains required'],
    ['a domain risk of "Low"', () => mutate((p) => (first(p, 'domains').risk = 'Low')), 'domain risk invalid'],
    ['a blank draft hint', () => mutate((p) => (first(p, 'domains').draftHint = ' ')), 'domain draftHint required'],
    ['no sources', () => mutate((p) => delete p.sources), 'sources required'],
    ['an action kind "deploy"', () => mutate((p) => (first(p, 'actions').kind = 'deploy')), 'action kind invalid'],
    ['requiresApproval "true"', () => mutate((p) => (first(p, 'actions').requiresApproval = 'true')), 'action requiresApproval must be a boolean'],
    ['an unknown action domain', () => mutate((p) => (first(p, 'actions').domains = ['billing'])), 'action references unknown domain: billing'],
    ['screens as an object', () => mutate((p) => (p.screens = {})), 'screens must be an array'],
    ['an unknown screen action', () => mutate((p) => (first(p, 'screens').action = 'nope')), 'screen references unknown action: nope'],
    ['an unknown screen source', () => mutate((p) => (first(p, 'screens').source = ' x ')), 'screen references unknown source: x'],
    ['a screen command null', () => mutate((p) => (first(p, 'screens').command = null)), 'screen command must be a string'],
    ['no screens at all passes', () => mutate((p) => delete p.screens), null],
  ])('%s', (_, run, expected) => {
    expect(run()).toBe(expected);
  });
});

describe('offered packs', () => {
  const saved: WorkPack = { ...SAMPLE_RUNTIME_PACK, id: 'runtime-x', title: 'X Pack' };
  it.each([
    ['no bindings: every built-in pack', [], ['solo-founder-default', 'coding-ops-demo']],
    ['a bound saved pack', ['runtime-x'], ['runtime-x']],
    ['built-in first, then saved', ['runtime-x', 'coding-ops-demo'], ['coding-ops-demo', 'runtime-x']],
    ['bindings that name nothing left: the default pack', ['deleted-pack'], ['solo-founder-default']],
  ])('%s', (_, bindings, ids) => {
    expect(offeredPacks([saved], bindings).map((p) => p.id)).toEqual(ids);
  });
});

describe('runtime pack drafting', () => {
  it.each([
    ['refund via instagram is content (content is tried first)', 'Refund request from an Instagram DM', 'content'],
    ['a Stripe dunning case', 'Stripe dunning for failed payment', 'billing'],
    ['a deletion request', 'GDPR deletion request', 'guard'],
    ['Korean billing words', '환불 요청 처리', 'billing'],
    ['a weekly report', 'Weekly report of commits', 'code'],
    ['an enterprise lead', 'Enterprise lead wants a demo', 'sales'],
    ['nothing known', 'Organise the offsite', 'custom'],
    ['case does not matter', 'INSTAGRAM', 'content'],
  ])('%s', (_, text, key) => {
    expect(runtimeTemplateKey(text)).toBe(key);
  });

  it('makes a checked pack with the slug, the template action and a follow-up', () => {
    const pack = draftRuntimePack('  Weekly   report: commits & tests!  ');
    expect(checkWorkPack(pack)).toBeNull();
    expect(pack.id).toBe('runtime-weekly-report-commits-tests');
    expect(pack.title).toBe('Code Workflow Pack');
    expect(pack.version).toBe(1);
    expect(pack.domains.map((d) => d.value)).toEqual(['code_ops']);
    expect(pack.actions.map((a) => [a.kind, a.requiresApproval, a.risk])).toEqual([
      ['run_tests', false, 'medium'],
      ['create_followup', false, 'medium'],
    ]);
    expect(pack.screens?.[0]).toMatchObject({ id: 'weekly-report-commits-tests-screen', command: 'pnpm typecheck', domain: 'code_ops' });
  });

  it('falls back to the note, the title, then "Custom founder workflow"; a slug without letters is the domain', () => {
    expect(draftRuntimePack('', 'stripe refund', 'ignored').id).toBe('runtime-stripe-refund');
    expect(draftRuntimePack('', '', 'Demo for ACME').domains[0]!.value).toBe('sales_ops');
    expect(draftRuntimePack('').id).toBe('runtime-custom-founder-workflow');
    expect(draftRuntimePack('인스타 홍보').id).toBe('runtime-content_ops');
    expect(runtimeSlug('x'.repeat(60), 'd')).toHaveLength(48);
  });

  it('the sample requests pick their templates', () => {
    expect([SAMPLE_REQUESTS.billing, SAMPLE_REQUESTS.content, SAMPLE_REQUESTS.code].map(runtimeTemplateKey)).toEqual(['billing', 'content', 'code']);
  });

  it.each([
    ['empty', '  ', 'empty'],
    ['the sample pack', JSON.stringify(SAMPLE_RUNTIME_PACK), 'valid'],
    ['not JSON', '{"id":', 'invalid'],
    ['a failing pack', JSON.stringify({ ...SAMPLE_RUNTIME_PACK, id: 'a b' }), 'invalid'],
  ])('editor state: %s', (_, json, kind) => {
    expect(deriveRuntimePackDraftState(json).kind).toBe(kind);
  });

  it('editor state names the counts or the error', () => {
    const valid = deriveRuntimePackDraftState(JSON.stringify(SAMPLE_RUNTIME_PACK));
    expect(valid).toMatchObject({ summary: { title: 'Runtime Founder Pack', domains: 1, actions: 1, screens: 1 } });
    expect(deriveRuntimePackDraftState(JSON.stringify({ ...SAMPLE_RUNTIME_PACK, id: 'a b' }))).toEqual({ kind: 'invalid', error: 'id must be a safe slug' });
  });
});

describe('localizePack', () => {
  const inKorean = (key: string) => lookup('ko', key);
  const inEnglish = (key: string) => lookup('en', key);
  const shape = (p: ReturnType<typeof localizePack>) => ({
    id: p.id,
    domains: p.domains.map((d) => [d.value, d.cluster, d.risk, d.approvedCopyStarter]),
    sources: p.sources.map((s) => s.value),
    actions: p.actions.map((a) => [a.value, a.kind, a.domains, a.requiresApproval, a.risk, a.title, a.body, a.artifactTitleSuffix]),
    screens: p.screens?.map((s) => [s.id, s.domain, s.source, s.action, s.defaultTitle, s.defaultBody, s.command]),
  });

  it.each(BUILTIN_PACKS.map((p) => [p.id, p]))('gives %s every shown text in both languages and keeps what is matched and stored', (_, pack) => {
    // the English table says exactly what the pack says: no text drifted from its key
    expect(localizePack(pack, inEnglish)).toEqual(pack);
    const ko = localizePack(pack, inKorean);
    expect(shape(ko)).toEqual(shape(pack));
    const shown = [ko.title, ...ko.domains.flatMap((d) => [d.label.slice(d.value.length + 3), d.draftHint]), ...ko.actions.map((a) => a.label), ...(ko.screens ?? []).flatMap((s) => [s.title, s.description])];
    expect(shown.filter((text) => !/[\uac00-\ud7a3]/.test(text))).toEqual([]);
    expect(ko.domains.every((d) => d.label.startsWith(`${d.value} - `))).toBe(true);
  });

  it('leaves a runtime pack as its author wrote it, even one copied from a built-in pack', () => {
    const copy = { ...SOLO_FOUNDER_PACK };
    expect(localizePack(copy, inKorean)).toBe(copy);
    expect(localizePack(SAMPLE_RUNTIME_PACK, inKorean)).toBe(SAMPLE_RUNTIME_PACK);
  });
});
