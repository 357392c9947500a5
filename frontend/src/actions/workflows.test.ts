import { describe, expect, it } from 'vitest';
import { connectorCatalog } from './connectors';
import { executeConnectorAction, findConnectorAction, stableHash } from './contracts';
import { runActionResultCritic } from './guardrail';
import { OBSERVED_AT } from './testFixtures';
import { isUnhedgedClaim } from './wording';
import {
  bestWorkflowTemplate,
  filterWorkflowTemplates,
  listWorkflowTemplates,
  rankWorkflowTemplates,
  workflowActionId,
  workflowActions,
  workflowRequestTerms,
} from './workflows';

const ids = (templates: ReadonlyArray<{ id: string }>) => templates.map((t) => t.id);

describe('the workflow catalogue', () => {
  it('holds 19 templates and 56 actions with unique contract ids of at most 57 characters after the dot', () => {
    expect(listWorkflowTemplates()).toHaveLength(19);
    expect(workflowActions).toHaveLength(56);
    const contractIds = workflowActions.map((a) => workflowActionId(a.templateId, a.actionId));
    expect(new Set(contractIds).size).toBe(56);
    expect(Math.max(...contractIds.map((id) => id.length - 'founder_workflow_mock.'.length))).toBe(57);
    expect(contractIds).toContain('founder_workflow_mock.invoice_reissue_approve_invoice_reissue');
  });

  it('cuts a segment longer than 64 characters and keeps it unique by a hash of the whole', () => {
    const templateId = 'quarterly-enterprise-renewal-negotiation-review';
    const actionId = 'draft--renewal-terms-summary';
    const full = 'quarterly_enterprise_renewal_negotiation_review_draft_renewal_terms_summary';
    expect(full.length).toBeGreaterThan(64);
    // The first 48 characters end on a "_", which is dropped before the hash is appended.
    expect(full.slice(0, 48)).toBe('quarterly_enterprise_renewal_negotiation_review_');
    expect(workflowActionId(templateId, actionId)).toBe(`founder_workflow_mock.quarterly_enterprise_renewal_negotiation_review_${stableHash(full).slice(0, 10)}`);
    expect(workflowActionId('A--b', '__C!')).toBe('founder_workflow_mock.a_b_c');
  });

  it('marks the external change of every template except the four without one', () => {
    for (const template of listWorkflowTemplates()) {
      const actions = workflowActions.filter((a) => a.templateId === template.id);
      expect(actions.map((a) => a.actionId)).toEqual(template.actions.map((a) => a.id));
      expect(actions.filter((a) => a.externalChange).map((a) => a.actionId)).toEqual(
        template.actions.filter((a) => a.kind === 'external_update').map((a) => a.id),
      );
    }
    expect(workflowActions.filter((a) => a.externalChange)).toHaveLength(15);
    expect(workflowActions.find((a) => a.actionId === 'draft-p0-ticket')?.risk).toBe('medium');
    expect(workflowActions.find((a) => a.templateId === 'docs-deflection')?.workflowTitle).toBe('Docs deflection');
  });

  it('gives the refund approval a high-risk computer-use contract with the write permission', () => {
    const contract = findConnectorAction(connectorCatalog, 'founder_workflow_mock.refund_review_approve_refund')!;
    expect(contract.risk).toBe('high');
    expect(contract.runner).toMatchObject({ provider: 'computer_use', surface: 'browser_app', requiresApprovalBeforeExecution: true });
    expect(contract.permissions.map((p) => [p.id, p.mode])).toEqual([
      ['founder_workflow_mock.read_graph_memory', 'read'],
      ['founder_workflow_mock.stage_external_change', 'write'],
    ]);
    expect(contract.domainTags).toEqual(['workflow', 'revenue', 'billing', 'support']);
  });

  it('keeps the words that pick a template inside that template', () => {
    expect(ids(filterWorkflowTemplates('refund'))).toEqual(['refund-review']);
    expect(ids(filterWorkflowTemplates('환불'))).toEqual(['refund-review']);
    expect(listWorkflowTemplates().find((t) => t.id === 'refund-review')?.keywords).toContain('환불');
    expect(filterWorkflowTemplates('처리해줘')).toEqual([]);
    const headline = (t: ReturnType<typeof listWorkflowTemplates>[number]) => [t.id, t.title, ...t.keywords, ...t.sourceKinds].join(' ').toLowerCase();
    expect(listWorkflowTemplates().filter((t) => headline(t).includes('invoice')).map((t) => t.id)).toEqual([
      'dunning-vip-payment-failed', 'invoice-reissue', 'expense-review',
    ]);
    expect(filterWorkflowTemplates('')).toHaveLength(19);
    expect(ids(filterWorkflowTemplates('P0  notice'))).toEqual(['p0-incident-sentinel']);
  });

  it('echoes no title a handler returns with an unhedged claim word', () => {
    for (const action of workflowActions) {
      expect(isUnhedgedClaim(action.workflowTitle)).toBe(false);
      expect(isUnhedgedClaim(action.actionTitle)).toBe(false);
    }
  });
});

describe('ranking requests', () => {
  it.each<[string, string[], number[], string | undefined]>([
    ['refund', ['refund-review'], [4], 'refund-review'],
    ['invoice', ['dunning-vip-payment-failed', 'expense-review', 'invoice-reissue'], [4, 4, 4], 'dunning-vip-payment-failed'],
    ['환불 좀 처리해줘', ['refund-review'], [3], 'refund-review'],
    ['make the screen 좀 처리 to', [], [], undefined],
    // Four templates read from the CRM: a tie at the top picks none.
    ['crm', ['dunning-vip-payment-failed', 'enterprise-lead-triage', 'invoice-reissue', 'refund-review'], [3, 3, 3, 3], undefined],
    // A lead of one point picks the leader below a score of 4.
    ['p0 stapler', ['p0-incident-sentinel', 'release-notarization'], [3, 2], 'p0-incident-sentinel'],
  ])('%j', (request, ranked, scores, best) => {
    const ranking = rankWorkflowTemplates(request);
    expect(ranking.map((r) => r.template.id)).toEqual(ranked);
    expect(ranking.map((r) => r.score)).toEqual(scores);
    expect(bestWorkflowTemplate(request)?.id).toBe(best);
  });

  it('splits at punctuation, trims dashes and keeps a Korean word that only contains a stop word', () => {
    expect(workflowRequestTerms('환불 좀 처리해줘')).toEqual(['환불', '처리해줘']);
    expect(workflowRequestTerms('"Invoice"/(reissue), --tax-- x a')).toEqual(['invoice', 'reissue', 'tax']);
    expect(rankWorkflowTemplates('refund, refund')[0]?.matchedTerms).toEqual(['refund']);
  });
});

describe('founder workflow actions', () => {
  const run = (actionId: string, input: Record<string, unknown>) =>
    executeConnectorAction(connectorCatalog, `founder_workflow_mock.${actionId}`, input, { observedAt: OBSERVED_AT });

  it('a refund draft without approval stays pending and the critic fails it on its own unblocked flag', async () => {
    const result = await run('refund_review_draft_refund_response', { workItemTitle: 'Duplicate charge', request: 'Draft it', evidence: ['thread_bill_001', 'policy:refund-review'] });
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(result.output).toMatchObject({
      workflowId: 'refund-review',
      actionTitle: 'Draft refund response',
      approvalState: 'pending',
      externalMutationBlocked: false,
      summary: 'Draft refund response staged for Duplicate charge. No external API call was made; this is an audited local workflow receipt.',
      nextSteps: ['Review the draft with source evidence.', 'Mark approval before sending or publishing customer-facing output.', 'Remember the approved artifact back to the graph.'],
      graphEdges: [
        'work_item --answered_by--> workflow_action_receipt',
        'workflow_action_receipt --created_from--> work_item',
        'evidence_1 --supports--> workflow_action_receipt',
        'evidence_2 --supports--> workflow_action_receipt',
      ],
    });
    expect(result.output.receiptId).toBe(`${result.runId}:refund-review`);
    expect(result.output.writeIntent).toMatchObject({ kind: 'draft', approvalState: 'pending', externalMutationBlocked: true });
    const check = runActionResultCritic(result, { now: () => new Date(OBSERVED_AT) });
    expect(check.status).toBe('failed');
    expect(check.findings.map((f) => [f.code, f.severity])).toEqual([
      ['human_approval_pending', 'info'],
      ['pending_external_mutation_not_blocked', 'warning'],
      ['external_mutation_needs_human_receipt', 'error'],
    ]);
    const approved = await run('refund_review_draft_refund_response', { workItemTitle: 'Duplicate charge', request: 'Draft it', approval: 'approved' });
    expect(approved.ok && approved.output.nextSteps).toEqual([
      'Review the generated receipt.', 'Create any follow-up WorkItems discovered during the run.', 'Use the receipt as graph memory for the next workflow run.',
    ]);
    expect(runActionResultCritic(approved).status).toBe('needs_human_review');
  });

  it('an external change records its intent as blocked with its own reason', async () => {
    const result = await run('refund_review_approve_refund', { workItemTitle: 'Duplicate charge', request: 'Refund it', approval: 'approved' });
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(result.output.summary).toBe(
      'Approve refund staged for Duplicate charge. External mutation is blocked until approval and a real connector bridge are present.',
    );
    expect(result.output.writeIntent).toMatchObject({
      kind: 'write', approvalState: 'approved', externalMutationBlocked: true,
      reason: 'Mock workflow records external write intent only; a real connector bridge and receipt are required before mutation.',
    });
    expect(result.provenance.evidence).toEqual({
      fixtureId: 'founder-workflow-actions-v1',
      externalIds: ['refund-review', 'approve-refund'],
      notes: ['Mock workflow execution only; no external API call was made.'],
    });
  });

  it.each([
    [{ request: 'x' }, 'workItemTitle required'],
    [{ workItemTitle: 'x' }, 'request required'],
    [{ workItemTitle: 'x', request: 'y', runnerProvider: 'robot' }, 'runnerProvider must be one of: api_connector, mcp_tool, computer_use, claude_code, codex, manual'],
    [{ workItemTitle: 'x', request: 'y', extra: 1 }, 'extra is not allowed'],
  ])('refuses the input %j', async (input, message) => {
    const result = await run('weekly_report_generate_weekly_report', input);
    expect(result.ok || result.error).toEqual({ code: 'INVALID_INPUT', message });
  });
});
