import { describe, expect, it } from 'vitest';
import { listWorkflowTemplates } from '../actions/workflows';
import {
  buildRelatedMemoryQuery,
  buildScreenFactoryHandoffPrompt,
  createDraftScreenSpec,
  deriveScreenOperationalSummary,
  deriveScreenRunbook,
  deriveScreenSpecDraftModel,
  draftFamilyOf,
  memoryCitation,
  normalizeScreenSpec,
  refineScreenSpecDraft,
  screenSlug,
  selectRelatedMemory,
  selectScreenReceipts,
  validateScreenSpecActionContracts,
  workflowTemplateToScreenSpec,
  type ScreenBlock,
  type ScreenSpec,
} from './screenSpec';

const spec = (blocks: Partial<ScreenBlock>[], extra: Partial<ScreenSpec> = {}): ScreenSpec =>
  ({ id: 'demo', title: 'Demo', emoji: '🧪', domain: 'ops', risk: 'medium', prompt: '', blocks, edges: [], ...extra }) as ScreenSpec;
const withMemory = (blocks: Partial<ScreenBlock>[]) => [{ id: 'mem', kind: 'related_memory', title: 'Mem', x: 0, y: 0, w: 3, h: 2 } as Partial<ScreenBlock>, ...blocks];
const template = (id: string) => listWorkflowTemplates().find((t) => t.id === id)!;

describe('normalisation', () => {
  it.each([
    ['a width of 20 becomes 12 at x 0', { kind: 'checklist', x: 5, y: 0, w: 20, h: 2 }, { x: 0, w: 12 }],
    ['a metric of height 0 gets its minimum 1', { kind: 'metric', x: 0, y: 0, w: 2, h: 0 }, { h: 1 }],
    ['x is clamped to 12 - w', { kind: 'metric', x: 11, y: 0, w: 3, h: 1 }, { x: 9 }],
    ['y is clamped to 12 and rounded', { kind: 'metric', x: 0, y: 15.4, w: 2, h: 1 }, { y: 12 }],
    ['non-finite numbers take the lower bound', { kind: 'draft_composer', x: Number.NaN, y: 'a', w: undefined, h: Infinity }, { x: 0, y: 0, w: 4, h: 3 }],
    ['an unknown kind takes the first entry minimums', { kind: 'hologram', x: 0, y: 0, w: 1, h: 1 }, { w: 3, h: 2, kind: 'hologram' }],
    ['a blank title takes the library label', { kind: 'timeline', title: '  ', x: 0, y: 0, w: 3, h: 2 }, { title: 'Timeline' }],
  ])('%s', (_name, block, expected) => {
    const out = normalizeScreenSpec(spec(withMemory([{ id: 'b', ...(block as Partial<ScreenBlock>) }]))).blocks.find((b) => b.id === 'b')!;
    expect(out).toMatchObject(expected);
  });

  it('generates ids from kind and index and suffixes repeats in order', () => {
    const out = normalizeScreenSpec(
      spec(withMemory([
        { kind: 'draft_composer', title: 'A', x: 0, y: 0, w: 4, h: 3 },
        { kind: 'draft_composer', title: 'B', x: 0, y: 0, w: 4, h: 3 },
        { id: 'Same One', kind: 'metric', x: 0, y: 0, w: 2, h: 1 },
        { id: 'same-one', kind: 'metric', x: 0, y: 0, w: 2, h: 1 },
        { id: 'same-one', kind: 'metric', x: 0, y: 0, w: 2, h: 1 },
      ])),
    );
    expect(out.blocks.map((b) => b.id)).toEqual(['mem', 'draft_composer-1', 'draft_composer-2', 'same-one', 'same-one-2', 'same-one-3']);
    const bare = normalizeScreenSpec(spec([
      { kind: 'draft_composer', x: 0, y: 0, w: 4, h: 3 },
      { kind: 'draft_composer', x: 0, y: 0, w: 4, h: 3 },
      { kind: 'related_memory', x: 0, y: 0, w: 3, h: 2 },
    ]));
    expect(bare.blocks.map((b) => b.id)).toEqual(['draft_composer-0', 'draft_composer-1', 'related_memory-2']);
  });

  it('puts a related-memory block first when there is none, bound to the terms of the screen', () => {
    const out = normalizeScreenSpec(spec([{ id: 'm', kind: 'metric', x: 0, y: 0, w: 2, h: 1 }], { id: 'Billing Desk', title: 'Billing', domain: 'revenue', prompt: 'Handle refunds' }));
    expect(out.id).toBe('billing-desk');
    expect(out.blocks[0]).toMatchObject({ id: 'billing-desk-related-memory', kind: 'related_memory', x: 0, y: 2, w: 3, h: 3, dataBinding: 'graph.search:revenue,billing-desk,Billing,Handle refunds' });
  });

  it('stacks action buttons of one column so they never overlap, others untouched', () => {
    const out = normalizeScreenSpec(spec(withMemory([
      { id: 'c', kind: 'action_button', x: 8, y: 2, w: 4, h: 3 },
      { id: 'a', kind: 'action_button', x: 8, y: 0, w: 4, h: 3 },
      { id: 'b', kind: 'action_button', x: 8, y: 1, w: 4, h: 3 },
      { id: 'other', kind: 'action_button', x: 0, y: 1, w: 4, h: 3 },
    ])));
    const y = Object.fromEntries(out.blocks.map((b) => [b.id, b.y]));
    expect(y).toMatchObject({ a: 0, b: 3, c: 6, other: 1 });
  });

  it('drops dangling edges and fills the screen spec defaults', () => {
    const out = normalizeScreenSpec(
      spec(withMemory([{ id: 'x', kind: 'metric', x: 0, y: 0, w: 2, h: 1 }]), {
        id: '***',
        title: ' ',
        emoji: '',
        edges: [
          { from: 'mem', to: 'x', kind: 'feeds' },
          { from: 'mem', to: 'gone', kind: 'feeds' },
        ],
      }),
    );
    expect(out).toMatchObject({ schemaVersion: 'screen-spec.v2', id: 'screen', title: 'Untitled workflow screen', emoji: '🧩' });
    expect(out.edges).toEqual([{ from: 'mem', to: 'x', kind: 'feeds' }]);
  });

  it('is idempotent on every draft family and template screen', () => {
    const specs = [
      ...['instagram post', 'refund billing', 'gdpr legal', 'weekly report', 'something else'].map((r) => createDraftScreenSpec(r, () => 1)),
      ...listWorkflowTemplates().map(workflowTemplateToScreenSpec),
    ];
    for (const s of specs) expect(normalizeScreenSpec(s)).toEqual(s);
  });

  it('slugs like the stored ids', () => {
    expect(screenSlug('  Hello, World!  ')).toBe('hello-world');
    expect(screenSlug('a_b.c-d')).toBe('a_b.c-d');
    expect(screenSlug('!!!', 'fallback')).toBe('fallback');
    expect(screenSlug('x'.repeat(80))).toHaveLength(72);
  });
});

describe('drafts', () => {
  it.each([
    ['인스타 홍보', 'marketing', 'instagram', 'content', ['related_memory', 'draft_composer', 'approval_card', 'checklist', 'result_artifact']],
    ['결제 알림 정리', 'billing', 'billing', 'revenue', ['inbox_queue', 'related_memory', 'draft_composer', 'approval_card', 'result_artifact', 'action_button']],
    ['법무 검토', 'legal', 'guard', 'legal', ['related_memory', 'inbox_queue', 'checklist', 'approval_card', 'result_artifact']],
    ['개발 진척', 'weekly', 'weekly', 'code', ['related_memory', 'file_changes', 'timeline', 'draft_composer', 'result_artifact']],
    ['Sort the shared mailbox', 'operations', 'ops', 'ops', ['inbox_queue', 'related_memory', 'draft_composer', 'approval_card', 'result_artifact']],
  ])('%s -> %s', (request, family, suffix, domain, kinds) => {
    // the family words of these requests route to no single template

    expect(draftFamilyOf(request)).toBe(family);
    const s = createDraftScreenSpec(request, () => 35);
    expect(s.id).toBe(`screen-z-${suffix}`);
    expect(s.domain).toBe(domain);
    expect(s.prompt).toBe(request);
    expect(s.blocks.map((b) => b.kind)).toEqual(kinds);
    // every edge survived: the family's own block ids
    expect(s.edges.length).toBeGreaterThan(0);
  });

  it('the operations draft carries the request in its work draft', () => {
    const s = createDraftScreenSpec('Sort the shared mailbox', () => 1);
    expect(s.blocks.find((b) => b.id === 'draft_composer-work-draft')?.body).toBe('Sort the shared mailbox');
  });

  it('a clear template request converts the template; a tied ranking falls back to the family draft', () => {
    expect(createDraftScreenSpec('refund review for a duplicate charge chargeback').id).toBe('refund-review');
    // instagram-content-planner and marketing-command-center both score 3 here
    expect(createDraftScreenSpec('인스타 홍보', () => 1).id).toBe('screen-1-instagram');
  });

  it('the billing draft fails on its apply button only; draft bindings are not validated', () => {
    const v = validateScreenSpecActionContracts(createDraftScreenSpec('결제 알림 정리', () => 1));
    expect(v.ok).toBe(false);
    expect(v.issues.filter((i) => i.severity === 'error').map((i) => [i.code, i.actionBinding])).toEqual([['action_contract_unknown', 'billing.apply_after_approval']]);
  });
});

describe('template conversion', () => {
  it('refund-review: block order, policy card, action rail and result row', () => {
    const s = workflowTemplateToScreenSpec(template('refund-review'));
    expect(s.blocks.map((b) => b.id)).toEqual([
      'refund-review-sources',
      'refund-review-related-memory',
      'refund-review-refund-request',
      'refund-review-refund-decision',
      'refund-review-customer-response',
      'refund-review-approval-policy',
      'refund-review-review-refund-evidence',
      'refund-review-draft-refund-response',
      'refund-review-approve-refund',
      'refund-review-result',
    ]);
    const others = s.blocks.filter((b) => b.id !== 'refund-review-result');
    const result = s.blocks.at(-1)!;
    expect(result.y).toBe(Math.max(4, ...others.map((b) => b.y + b.h)) + 1);
    expect(result.y).toBe(12); // the third button ends at 2 + 6 + 3 = 11
    const policy = s.blocks.find((b) => b.id === 'refund-review-approval-policy')!;
    expect(policy.body).toBe('Approve the amount and the customer answer before any money moves.\n- Money movement\n- Customer billing change');
    expect(s.blocks.filter((b) => b.kind === 'action_button').map((b) => [b.y, b.risk, b.requiresApproval])).toEqual([[2, 'low', false], [5, 'high', true], [8, 'high', true]]);
    expect(s).toMatchObject({ id: 'refund-review', emoji: '💸', domain: 'revenue', risk: 'high' });
    expect(s.edges.map((e) => `${e.from}>${e.kind}>${e.to}`)).toEqual([
      'refund-review-sources>feeds>refund-review-related-memory',
      'refund-review-related-memory>feeds>refund-review-refund-request',
      'refund-review-refund-request>feeds>refund-review-refund-decision',
      'refund-review-refund-decision>feeds>refund-review-customer-response',
      'refund-review-customer-response>approves>refund-review-approval-policy',
      'refund-review-approval-policy>creates>refund-review-review-refund-evidence',
      'refund-review-review-refund-evidence>approves>refund-review-draft-refund-response',
      'refund-review-draft-refund-response>approves>refund-review-approve-refund',
      'refund-review-approve-refund>remembers>refund-review-result',
    ]);
  });

  it('every template converts to a screen that passes contract validation', () => {
    for (const t of listWorkflowTemplates()) {
      const v = validateScreenSpecActionContracts(workflowTemplateToScreenSpec(t));
      expect(v.issues.filter((i) => i.severity === 'error'), t.id).toEqual([]);
    }
  });
});

describe('validation', () => {
  const button = (extra: Partial<ScreenBlock>) => ({ id: 'go', kind: 'action_button', title: 'Go', x: 8, y: 0, w: 4, h: 3, ...extra }) as Partial<ScreenBlock>;
  const gate = { id: 'gate', kind: 'approval_card', title: 'Gate', x: 0, y: 4, w: 3, h: 2, requiresApproval: true } as Partial<ScreenBlock>;
  const receipt = { id: 'r', kind: 'result_artifact', title: 'R', x: 0, y: 6, w: 3, h: 3 } as Partial<ScreenBlock>;
  const codes = (blocks: Partial<ScreenBlock>[]) => validateScreenSpecActionContracts(spec(withMemory(blocks))).issues.map((i) => i.code);

  it.each([
    ['no binding', [button({}), receipt], ['action_contract_missing']],
    ['unknown binding', [button({ actionBinding: 'nope.nothing' }), receipt], ['action_contract_unknown']],
    ['write-capable without gate flag or card', [button({ actionBinding: 'marketing_command_mock.stage_social_publish' }), receipt], ['write_action_missing_approval_boundary', 'approval_action_missing_gate']],
    ['write-capable gated but no visible card', [button({ actionBinding: 'marketing_command_mock.stage_social_publish', requiresApproval: true }), receipt], ['approval_action_missing_gate']],
    ['write-capable gated with a card', [button({ actionBinding: 'marketing_command_mock.stage_social_publish', requiresApproval: true }), gate, receipt], []],
    ['read-only contract needs no gate', [button({ actionBinding: 'support_inbox_mock.list_open_threads' }), receipt], []],
    ['no receipt block warns once', [button({ actionBinding: 'support_inbox_mock.list_open_threads' })], ['screen_missing_result_receipt']],
    ['a timeline counts as a receipt', [{ id: 't', kind: 'timeline', title: 'T', x: 0, y: 0, w: 3, h: 2 } as Partial<ScreenBlock>], []],
  ])('%s', (_n, blocks, expected) => {
    expect(codes(blocks as Partial<ScreenBlock>[])).toEqual(expected);
  });

  it('messages are worded with the block title in double quotes', () => {
    const v = validateScreenSpecActionContracts(spec(withMemory([button({ title: 'Pay out' }), receipt])));
    expect(v.issues[0]).toEqual({ code: 'action_contract_missing', severity: 'error', message: 'Action block "Pay out" has a label but no action contract.', blockId: 'go' });
  });
});

describe('derived models', () => {
  it('draft model: sources, actions and approval gates of the refund screen', () => {
    const m = deriveScreenSpecDraftModel(workflowTemplateToScreenSpec(template('refund-review')));
    expect(m.audience).toBe('Founder, finance, or customer-ops operator handling money-sensitive work.');
    expect(m.dataSources.map((d) => d.boundary)).toContain('graph_memory');
    expect(m.dataSources.find((d) => d.blockId === 'refund-review-sources')?.boundary).toBe('connector_source');
    expect(m.actions.map((a) => a.contractStatus)).toEqual(['bound', 'bound', 'bound']);
    expect(m.approvalGates.filter((g) => g.actionBlockId).map((g) => g.id)).toEqual([
      'refund-review-draft-refund-response:approval',
      'refund-review-approve-refund:approval',
    ]);
  });

  it('a spec without data bindings gets the manual request source', () => {
    const m = deriveScreenSpecDraftModel(spec([{ id: 'm', kind: 'related_memory', x: 0, y: 0, w: 3, h: 2 }], {}));
    expect(m.dataSources).toEqual([{ id: 'm:source', label: 'Related Memory', binding: 'graph.search:screen_memory', blockId: 'm', boundary: 'graph_memory' }]);
  });

  it('summary and runbook of a screen without action buttons; the handoff prompt holds both', () => {
    const s = spec(withMemory([{ id: 'r', kind: 'result_artifact', title: 'Receipt', x: 0, y: 4, w: 3, h: 3 }]), { title: 'Quiet' });
    const summary = deriveScreenOperationalSummary(s);
    expect(summary.badges).toEqual(['0 actions', '0 SDK-bound', 'no computer-use', 'no approval gate', 'graph memory', 'receipts']);
    expect(summary.detail).toBe('Quiet: 0 actions · 0 SDK-bound · no computer-use · no approval gate · graph memory · receipts');
    const runbook = deriveScreenRunbook(s);
    expect(runbook.steps.find((x) => x.id === 'action')!.detail).toBe('0 action blocks · 0 SDK-bound · no computer-use bridge');
    expect(runbook.steps.map((x) => x.tone)).toEqual(['neutral', 'memory', 'neutral', 'neutral', 'action', 'receipt']);
    const prompt = buildScreenFactoryHandoffPrompt(s);
    const lines = prompt.split('\n');
    expect(lines[0]).toBe('VESKEL SCREEN FACTORY HANDOFF');
    expect(lines).toContain(`Operational summary: ${summary.detail}`);
    expect(lines).toContain(`Runbook: ${runbook.detail}`);
    expect(runbook.detail).toContain('Action runner: 0 action blocks · 0 SDK-bound · no computer-use bridge');
    expect(JSON.parse(prompt.slice(prompt.indexOf('Current ScreenSpec JSON:\n') + 'Current ScreenSpec JSON:\n'.length))).toEqual(normalizeScreenSpec(s));
  });

  it('one action block is singular in the runbook', () => {
    const s = spec(withMemory([{ id: 'go', kind: 'action_button', title: 'Go', x: 8, y: 0, w: 4, h: 3, actionBinding: 'support_inbox_mock.list_open_threads' }]));
    expect(deriveScreenRunbook(s).steps.find((x) => x.id === 'action')!.detail).toBe('1 action block · 1 SDK-bound · no computer-use bridge');
  });

  it('refine renames without touching bindings; a blank label keeps the title', () => {
    const s = workflowTemplateToScreenSpec(template('refund-review'));
    const out = refineScreenSpecDraft(s, {
      title: ' Refunds ',
      actionLabels: { 'refund-review-approve-refund': 'Approve the refund', 'refund-review-draft-refund-response': '   ' },
      blockLabels: { 'refund-review-sources': 'Inputs', 'refund-review-approve-refund': 'ignored' },
      layout: { 'refund-review-sources': { x: 2, w: 40 } },
    });
    const byId = Object.fromEntries(out.blocks.map((b) => [b.id, b]));
    expect(out.title).toBe('Refunds');
    expect(byId['refund-review-approve-refund']).toMatchObject({ title: 'Approve the refund', actionBinding: s.blocks.find((b) => b.id === 'refund-review-approve-refund')!.actionBinding });
    expect(byId['refund-review-draft-refund-response']!.title).toBe('Draft refund response');
    expect(byId['refund-review-sources']).toMatchObject({ title: 'Inputs', x: 0, w: 12 });
  });

  it('memory query, selection, citation and receipts', () => {
    const s = spec([{ id: 'm', kind: 'related_memory', title: '"Refund" history', body: '(VIP)', x: 0, y: 0, w: 3, h: 2, dataBinding: 'graph.search:refund;billing|refund' }], { title: 'Refund desk', domain: 'revenue', prompt: 'a/b' });
    expect(buildRelatedMemoryQuery(s)).toBe('revenue refund desk a b billing history vip');
    const nodes = [
      { node_id: 'n1', node_type: 'decision' },
      ...Array.from({ length: 7 }, (_, i) => ({ node_id: `w${i}`, node_type: i % 2 ? 'artifact' : 'work_item' })),
    ];
    expect(selectRelatedMemory(nodes).map((n) => n.node_id)).toEqual(['w0', 'w1', 'w2', 'w3', 'w4', 'w5']);
    expect(memoryCitation({ node_id: 'x/1', node_type: 'work_item', title: ' Fix ', created_at: '2026-01-01T00:00:00Z' })).toBe('work_item:Fix @ 2026-01-01T00:00:00Z');
    expect(memoryCitation({ node_id: 'x/1' })).toBe('node:x/1');
    const receipts = [
      { node_id: 'a', artifact_type: 'connector_action_result', title: 'Refund desk Go dry-run receipt' },
      { node_id: 'b', artifact_type: 'connector_action_result', title: 'Other', body: '"id": "demo"' },
      { node_id: 'c', artifact_type: 'draft_or_copy', title: 'Refund desk' },
      { node_id: 'd', artifact_type: 'connector_action_result', title: 'Unrelated' },
      { node_id: 'e', artifact_type: 'connector_action_result', title: 'Refund desk Go dry-run receipt' },
    ];
    // two receipts of one run are both kept
    expect(selectScreenReceipts(receipts, 'Refund desk', 'demo').map((n) => n.node_id)).toEqual(['a', 'b', 'e']);
  });
});
