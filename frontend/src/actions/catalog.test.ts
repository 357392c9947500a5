import { describe, expect, it } from 'vitest';
import { connectorCatalog } from './connectors';
import { executeConnectorAction, findConnectorAction, listConnectorActions, validateConnectorManifest } from './contracts';
import { runActionResultCritic } from './guardrail';
import { createRunnerExecutionPlan, describeConnectorActions, resolveRunnerTarget } from './runner';
import { OBSERVED_AT } from './testFixtures';
import { workflowActionId, workflowActions } from './workflows';

const MOCK_INPUTS: Record<string, Record<string, unknown>> = {
  'support_inbox_mock.list_open_threads': {},
  'support_inbox_mock.draft_reply': { threadId: 'thread_bill_001' },
  'instagram_mock.plan_post': { campaign: 'Spring beta' },
  'instagram_mock.draft_caption': { topic: 'Faster exports' },
  'marketing_command_mock.draft_channel_post': { campaign: 'Spring beta', channel: 'x', audience: 'indie founders', asset: 'a demo clip', cta: 'a trial' },
  'marketing_command_mock.draft_outreach_email': { contactId: 'c-17', segment: 'agency owners', channel: 'direct-email', relevance: 'their export backlog' },
  'marketing_command_mock.stage_social_publish': { contentId: 'row-4', channel: 'linkedin', approval: 'pending', utmUrl: 'https://plorin.invalid/?utm_source=li' },
};

/** What the critic must make of each mock action's minimal run. */
const MOCK_CRITIC: Record<string, string> = {
  'support_inbox_mock.list_open_threads': 'checked',
  // Drafts whose output does not show the outside change as blocked need a human look.
  'support_inbox_mock.draft_reply': 'needs_human_review',
  'instagram_mock.plan_post': 'needs_human_review',
  'instagram_mock.draft_caption': 'needs_human_review',
  'marketing_command_mock.draft_channel_post': 'checked',
  'marketing_command_mock.draft_outreach_email': 'checked',
  'marketing_command_mock.stage_social_publish': 'checked',
};

describe('the connector catalogue', () => {
  it('lists the four connectors in order, every manifest valid, the workflow connector last with 56 actions', () => {
    expect(connectorCatalog.map((c) => c.manifest.id)).toEqual(['support_inbox_mock', 'instagram_mock', 'marketing_command_mock', 'founder_workflow_mock']);
    for (const connector of connectorCatalog) {
      expect(validateConnectorManifest(connector.manifest)).toMatchObject({ ok: true });
      expect(Object.keys(connector.handlers).sort()).toEqual(connector.manifest.actions.map((a) => a.id).sort());
    }
    expect(listConnectorActions(connectorCatalog)).toHaveLength(7 + 56);
    expect(describeConnectorActions(connectorCatalog.map((c) => c.manifest))).toHaveLength(63);
  });

  it.each(Object.entries(MOCK_INPUTS))('%s runs with a minimal input and passes the critic', async (actionId, input) => {
    const result = await executeConnectorAction(connectorCatalog, actionId, input, { observedAt: OBSERVED_AT });
    expect(result.ok ? null : result.error).toBeNull();
    const check = runActionResultCritic(result, { now: () => new Date(OBSERVED_AT) });
    expect(check.status).toBe(MOCK_CRITIC[actionId]);
    expect(check.guardrail.findings).toEqual([]);
  });

  it.each(workflowActions.map((action) => [workflowActionId(action.templateId, action.actionId), action] as const))(
    '%s runs with a minimal input',
    async (id, action) => {
      const result = await executeConnectorAction(connectorCatalog, id, { workItemTitle: 'Acme follow-up', request: 'Handle the request' }, { observedAt: OBSERVED_AT });
      expect(result.ok ? null : result.error).toBeNull();
      if (!result.ok) return;
      expect(result.output.externalMutationBlocked).toBe(action.externalChange);
      expect(result.output.writeIntent.externalMutationBlocked).toBe(true);
      // The output's own flag says an internal draft is not blocked, and the critic will not
      // let that pass without a human approval and a receipt.
      const check = runActionResultCritic(result, { now: () => new Date(OBSERVED_AT) });
      expect(check.status).toBe(action.externalChange ? 'checked' : 'failed');
      expect(check.guardrail.findings).toEqual([]);
      // Every workflow action waits for approval, so not even mock mode dispatches its plan.
      const plan = createRunnerExecutionPlan(findConnectorAction(connectorCatalog, id)!, {}, { observedAt: OBSERVED_AT });
      expect(resolveRunnerTarget(plan, { mockMode: true }).kind).toBe('blocked');
    },
  );
});
