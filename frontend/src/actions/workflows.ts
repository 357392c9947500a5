// Workflow template look-up and ranking, and the founder_workflow_mock connector: every template
// action is also an action contract, so a workflow screen's buttons run through the action SDK
// and leave audited receipts without touching any outside system.

import { actionOutputSchema, createActionSuccess, stableHash } from './contracts';
import type { ActionContract, ActionHandler, ApprovalState, Connector, ConnectorManifest, RiskLevel } from './types';
import {
  TEMPLATES_WITHOUT_EXTERNAL_CHANGE,
  WORKFLOW_EXTRAS,
  WORKFLOW_TEMPLATES,
  type WorkflowTemplate,
} from './workflowCatalog';

export type {
  ApprovalMode,
  WorkflowActionKind,
  WorkflowBlock,
  WorkflowBlockKind,
  WorkflowDomain,
  WorkflowTemplate,
  WorkflowTemplateAction,
} from './workflowCatalog';

export function listWorkflowTemplates(): readonly WorkflowTemplate[] {
  return WORKFLOW_TEMPLATES;
}

function searchTextOf(template: WorkflowTemplate): string {
  const policy = template.approvalPolicy;
  return [
    template.id, template.title, template.domain, template.risk, template.description, ...template.sourceKinds, ...template.keywords,
    ...template.blocks.flatMap((block) => [block.id, block.title, block.kind, block.body]),
    ...template.actions.flatMap((action) => [action.id, action.label, action.kind, action.body]),
    policy.mode, policy.approverHint, ...policy.reasons,
  ]
    .join(' ')
    .toLowerCase();
}

function headlineTextOf(template: WorkflowTemplate): string {
  return [template.id, template.title, template.domain, ...template.keywords, ...template.sourceKinds].join(' ').toLowerCase();
}

const INDEX = WORKFLOW_TEMPLATES.map((template) => ({ template, search: searchTextOf(template), headline: headlineTextOf(template) }));

/** The templates whose search text holds every blank-separated term of the query. */
export function filterWorkflowTemplates(query: string): WorkflowTemplate[] {
  const terms = query.toLowerCase().split(/\s+/).filter((term) => term !== '');
  return INDEX.filter((entry) => terms.every((term) => entry.search.includes(term))).map((entry) => entry.template);
}

const STOP_WORDS = new Set([
  'a', 'an', 'and', 'for', 'from', 'make', 'screen', 'the', 'to', 'with',
  '관리', '만들어', '만들어줘', '업무', '작업', '좀', '처리', '하게', '해줘', '화면',
]);

/** The distinct matching terms of a request. */
export function workflowRequestTerms(request: string): string[] {
  const terms: string[] = [];
  for (const raw of request.toLowerCase().split(/[\s,.;:/|()[\]{}"'`]+/)) {
    const term = raw.trim().replace(/^[-_]+|[-_]+$/g, '');
    if (term.length >= 2 && !STOP_WORDS.has(term) && !terms.includes(term)) terms.push(term);
  }
  return terms;
}

export interface RankedWorkflowTemplate {
  template: WorkflowTemplate;
  matchedTerms: string[];
  score: number;
}

/** Templates that match the request, best first (score, then title). */
export function rankWorkflowTemplates(request: string): RankedWorkflowTemplate[] {
  const terms = workflowRequestTerms(request);
  if (terms.length === 0) return [];
  const ranked: RankedWorkflowTemplate[] = [];
  for (const entry of INDEX) {
    const matchedTerms = terms.filter((term) => entry.search.includes(term));
    const score = matchedTerms.reduce((sum, term) => sum + 1 + (entry.headline.includes(term) ? 2 : 0) + (term.length >= 4 ? 1 : 0), 0);
    if (score > 0) ranked.push({ template: entry.template, matchedTerms, score });
  }
  return ranked.sort((a, b) => b.score - a.score || a.template.title.localeCompare(b.template.title));
}

/** The template a request clearly asks for, or undefined when the ranking is weak or tied. */
export function bestWorkflowTemplate(request: string): WorkflowTemplate | undefined {
  const [first, second] = rankWorkflowTemplates(request);
  if (!first) return undefined;
  if (first.score >= 4) return first.template;
  if (first.score >= 2 && (!second || first.score - second.score >= 1)) return first.template;
  return undefined;
}

export const FOUNDER_WORKFLOW_CONNECTOR_ID = 'founder_workflow_mock';

/** The contract id of a template action; long segments are cut and made unique by a hash of the whole. */
export function workflowActionId(templateId: string, actionId: string): string {
  let segment = `${templateId}_${actionId}`
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '');
  if (segment.length > 64) segment = `${segment.slice(0, 48).replace(/_+$/, '')}_${stableHash(segment).slice(0, 10)}`;
  return `${FOUNDER_WORKFLOW_CONNECTOR_ID}.${segment}`;
}

export interface WorkflowAction {
  templateId: string;
  workflowTitle: string;
  actionId: string;
  actionTitle: string;
  description: string;
  risk: RiskLevel;
  domainTags: string[];
  requiresApproval: boolean;
  externalChange: boolean;
}

function workflowActionsOf(template: WorkflowTemplate): WorkflowAction[] {
  const extras = WORKFLOW_EXTRAS.get(template.id);
  if (!extras) throw new Error(`workflow extras missing for ${template.id}`);
  const gated = template.actions.map((action, index) => (action.requiresApproval ? index : -1)).filter((index) => index >= 0);
  const externalIndex = TEMPLATES_WITHOUT_EXTERNAL_CHANGE.has(template.id) ? -1 : (gated[gated.length - 1] ?? -1);
  return template.actions.map((action, index) => ({
    templateId: template.id,
    workflowTitle: extras.workflowTitle ?? template.title,
    actionId: action.id,
    actionTitle: action.label,
    description: extras.actionDescriptions[index] ?? action.body,
    risk: action.requiresApproval ? template.risk : template.risk === 'high' ? 'medium' : template.risk,
    domainTags: [...extras.tags],
    requiresApproval: action.requiresApproval,
    externalChange: index === externalIndex,
  }));
}

export const workflowActions: readonly WorkflowAction[] = Object.freeze(WORKFLOW_TEMPLATES.flatMap(workflowActionsOf));

const RUNNER_PROVIDER_VALUES = ['api_connector', 'mcp_tool', 'computer_use', 'claude_code', 'codex', 'manual'];
const EXTERNAL_BLOCK_REASON =
  'Mock workflow records external write intent only; a real connector bridge and receipt are required before mutation.';

function workflowContract(action: WorkflowAction): ActionContract {
  const id = workflowActionId(action.templateId, action.actionId);
  const c = FOUNDER_WORKFLOW_CONNECTOR_ID;
  return {
    id,
    connectorId: c,
    title: action.actionTitle,
    description: action.description,
    risk: action.risk,
    domainTags: [...new Set(['workflow', ...action.domainTags])],
    runner: action.externalChange
      ? {
          provider: 'computer_use',
          surface: 'browser_app',
          requiresObservation: true,
          requiresApprovalBeforeExecution: true,
          receiptRequired: true,
          graphMemoryRequired: true,
          notes:
            'API-less or not-yet-wired external UI path: observe screen state, prepare the action, require approval, then capture a receipt.',
        }
      : {
          provider: 'codex',
          surface: 'local_agent',
          requiresObservation: true,
          requiresApprovalBeforeExecution: action.requiresApproval,
          receiptRequired: true,
          graphMemoryRequired: true,
          notes:
            'Local agent runner prepares grounded drafts, reports, commands, or follow-up items before any external apply-back.',
        },
    permissions: [
      {
        id: `${c}.read_graph_memory`,
        label: 'Read graph memory',
        mode: 'read',
        reason: 'The workflow action needs existing WorkItem memory and evidence to prepare a grounded result.',
        required: true,
      },
      action.externalChange
        ? {
            id: `${c}.stage_external_change`,
            label: 'Stage external change',
            mode: 'write',
            reason: 'The action prepares a change that would affect an external system after approval.',
            required: true,
          }
        : {
            id: `${c}.create_workflow_artifact`,
            label: 'Create workflow artifact',
            mode: 'draft',
            reason: 'The action creates a local draft or receipt without mutating an external system.',
            required: true,
          },
    ],
    inputSchema: {
      type: 'object',
      additionalProperties: false,
      required: ['workItemTitle', 'request'],
      properties: {
        workItemTitle: { type: 'string', description: 'Current WorkItem or workflow screen title.' },
        request: { type: 'string', description: 'The concrete founder request or workflow instruction.' },
        evidence: {
          type: 'array',
          items: { type: 'string' },
          description: 'Short evidence notes, file paths, URLs, or graph memory citations.',
        },
        approval: { type: 'string', enum: ['not_required', 'pending', 'approved'], description: 'Human approval state for high-risk actions.' },
        dryRun: { type: 'boolean', description: 'When true, return a staged receipt only.' },
        runnerProvider: { type: 'string', enum: RUNNER_PROVIDER_VALUES, description: 'Runner Veskel expects to use for the real workflow step.' },
      },
    },
    outputSchema: actionOutputSchema(
      {
        workflowId: { type: 'string' },
        workflowTitle: { type: 'string' },
        actionTitle: { type: 'string' },
        receiptId: { type: 'string' },
        summary: { type: 'string' },
        nextSteps: { type: 'array', items: { type: 'string' } },
        graphEdges: { type: 'array', items: { type: 'string' } },
        approvalState: { type: 'string', enum: ['not_required', 'pending', 'approved'] },
        externalMutationBlocked: { type: 'boolean' },
      },
      ['workflowId', 'workflowTitle', 'actionTitle', 'receiptId', 'summary', 'nextSteps', 'graphEdges', 'approvalState', 'externalMutationBlocked'],
    ),
  };
}

function workflowHandler(action: WorkflowAction): ActionHandler {
  return (input, context) => {
    const evidence = Array.isArray(input.evidence) ? input.evidence.filter((item): item is string => typeof item === 'string') : [];
    const approvalState: ApprovalState =
      (input.approval as ApprovalState | undefined) ?? (action.requiresApproval ? 'pending' : 'not_required');
    const workItemTitle = String(input.workItemTitle);
    const summary =
      `${action.actionTitle} staged for ${workItemTitle}. ` +
      (action.externalChange
        ? 'External mutation is blocked until approval and a real connector bridge are present.'
        : 'No external API call was made; this is an audited local workflow receipt.');
    const nextSteps = action.externalChange
      ? [
          'Review the staged receipt and evidence.',
          'Approve only after the human-visible fields match the source system.',
          'Replace the mock handler with the real connector bridge before mutating external state.',
        ]
      : action.requiresApproval && approvalState !== 'approved'
        ? [
            'Review the draft with source evidence.',
            'Mark approval before sending or publishing customer-facing output.',
            'Remember the approved artifact back to the graph.',
          ]
        : [
            'Review the generated receipt.',
            'Create any follow-up WorkItems discovered during the run.',
            'Use the receipt as graph memory for the next workflow run.',
          ];
    const graphEdges = [
      'work_item --answered_by--> workflow_action_receipt',
      'workflow_action_receipt --created_from--> work_item',
      ...evidence.map((_, index) => `evidence_${index + 1} --supports--> workflow_action_receipt`),
    ];
    return createActionSuccess(
      context,
      {
        workflowId: action.templateId,
        workflowTitle: action.workflowTitle,
        actionTitle: action.actionTitle,
        receiptId: `${context.run.runId}:${action.templateId}`,
        summary,
        nextSteps,
        graphEdges,
        approvalState,
        externalMutationBlocked: action.externalChange,
      },
      {
        fixtureId: 'founder-workflow-actions-v1',
        externalIds: [action.templateId, action.actionId],
        notes: ['Mock workflow execution only; no external API call was made.'],
      },
      {
        writeIntent: action.externalChange
          ? { approvalState, externalMutationBlocked: true, reason: EXTERNAL_BLOCK_REASON }
          : { approvalState },
      },
    );
  };
}

const manifest: ConnectorManifest = {
  id: FOUNDER_WORKFLOW_CONNECTOR_ID,
  title: 'Founder Workflow Mock',
  version: '0.1.0',
  description: 'Fixture-only workflow connector that turns founder operating workflows into audited action receipts.',
  mock: true,
  actions: workflowActions.map(workflowContract),
};

export const founderWorkflowConnector: Connector = {
  manifest,
  handlers: Object.fromEntries(workflowActions.map((action) => [workflowActionId(action.templateId, action.actionId), workflowHandler(action)])),
};
