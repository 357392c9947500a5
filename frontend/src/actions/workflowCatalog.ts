// The founder-operations workflow templates: where each job's inputs come from, which review,
// draft and approval blocks it needs and which actions it runs. Matching a request against the
// catalogue reads every text here, so words that pick one template ("refund", "invoice") appear
// only in the templates they should pick.

import type { RiskLevel } from './types';

export type WorkflowDomain =
  | 'ship-infra' | 'guard-legal-admin' | 'weekly-report-code' | 'support' | 'marketing-content' | 'earn-billing' | 'sell-crm';
export type WorkflowBlockKind = 'source_review' | 'evidence' | 'decision' | 'draft' | 'approval' | 'checklist' | 'timeline' | 'metric_table';
export type WorkflowActionKind =
  | 'collect_evidence' | 'prepare_commands' | 'external_update' | 'summarize' | 'draft' | 'review' | 'generate_report'
  | 'create_followup' | 'classify';
export type ApprovalMode = 'before_release' | 'before_money_or_legal_change' | 'before_external_change' | 'none';

export interface WorkflowBlock {
  id: string;
  title: string;
  kind: WorkflowBlockKind;
  body: string;
}

export interface WorkflowTemplateAction {
  id: string;
  label: string;
  kind: WorkflowActionKind;
  requiresApproval: boolean;
  body: string;
}

export interface WorkflowTemplate {
  id: string;
  title: string;
  domain: WorkflowDomain;
  risk: RiskLevel;
  sourceKinds: string[];
  description: string;
  keywords: string[];
  blocks: WorkflowBlock[];
  actions: WorkflowTemplateAction[];
  approvalPolicy: { required: boolean; mode: ApprovalMode; approverHint: string; reasons: string[] };
}

/** What the workflow actions of a template add to it: tags, the workflow's own title and one description per action. */
export interface WorkflowExtras {
  tags: string[];
  workflowTitle?: string;
  actionDescriptions: string[];
}

type BlockRow = [id: string, title: string, kind: WorkflowBlockKind, body: string];
type ActionRow = [id: string, label: string, kind: WorkflowActionKind, requiresApproval: boolean, body: string];

interface TemplateRow {
  id: string;
  title: string;
  domain: WorkflowDomain;
  risk: RiskLevel;
  sources: string[];
  description: string;
  keywords: string[];
  blocks: BlockRow[];
  actions: ActionRow[];
  policy: [required: boolean, mode: ApprovalMode, hint: string, reasons: string[]];
  extras: WorkflowExtras;
}

const A = true;
const _ = false;

const ROWS: TemplateRow[] = [
  {
    id: 'release-notarization',
    title: 'Release notarization',
    domain: 'ship-infra',
    risk: 'high',
    sources: ['github', 'terminal', 'ci', 'notarytool', 'app-store-connect'],
    description: 'Notarize a desktop build with signed artifacts, notary logs, and an explicit upload approval.',
    keywords: ['release', 'notarization', 'notarize', 'codesign', 'signing', 'dmg', 'app store', '출시', '배포', '공증', '서명'],
    blocks: [
      ['build-artifacts', 'Build artifacts', 'source_review', 'Review the signed build, version, checksum, and the CI run that produced it.'],
      ['notary-log', 'Notary log', 'evidence', 'Attach the notarytool submission id, its status, and the stapler output.'],
      ['upload-gate', 'Upload gate', 'approval', 'Founder confirms the version and the release notes before any store upload.'],
    ],
    actions: [
      ['collect-notary-evidence', 'Collect notary evidence', 'collect_evidence', _, 'Gather the CI run, signing identity, and notarytool status for the build.'],
      ['prepare-release-commands', 'Prepare release commands', 'prepare_commands', _, 'Prepare the staple, verify, and upload commands without running them.'],
      ['approve-release-upload', 'Approve release upload', 'external_update', A, 'Upload the notarized build only after founder approval.'],
    ],
    policy: [true, 'before_release', 'Approve the exact build, version, and notes before upload.', ['Public release', 'Store review history']],
    extras: {
      tags: ['release', 'code', 'ops'],
      actionDescriptions: [
        'Collect CI, signing, and notarization evidence for the release build.',
        'Prepare the notarization and upload commands for review.',
        'Stage the store upload behind approval.',
      ],
    },
  },
  {
    id: 'license-compliance',
    title: 'License compliance',
    domain: 'guard-legal-admin',
    risk: 'high',
    sources: ['github', 'package-manager', 'license-scanner', 'legal-inbox'],
    description: 'Check new dependencies against the license policy and prepare notices or an exception request.',
    keywords: ['license', 'licence', 'oss', 'dependency', 'gpl', 'notice', 'compliance', '라이선스', '오픈소스', '고지'],
    blocks: [
      ['dependency-scan', 'Dependency scan', 'source_review', 'List new or changed dependencies with their license, version, and scanner verdict.'],
      ['license-decision', 'License decision', 'decision', 'Decide allow, replace, or exception for each flagged package with the policy reason.'],
      ['notice-draft', 'Notice draft', 'draft', 'Draft the third-party notice entries and the exception request text.'],
    ],
    actions: [
      ['summarize-license-risk', 'Summarize license risk', 'summarize', _, 'Summarize flagged licenses, copyleft exposure, and affected packages.'],
      ['draft-notice-file', 'Draft notice file', 'draft', A, 'Draft third-party notice entries for founder review.'],
      ['approve-license-exception', 'Approve license exception', 'external_update', A, 'Record a license exception in the policy only after founder approval.'],
    ],
    policy: [
      true,
      'before_money_or_legal_change',
      'Approve each license exception and the notice text before they land in the repository.',
      ['Legal obligation', 'Distribution terms'],
    ],
    extras: {
      tags: ['legal', 'security', 'release'],
      actionDescriptions: [
        'Summarize license findings from the dependency scan.',
        'Draft the third-party notice file update.',
        'Stage the license exception behind approval.',
      ],
    },
  },
  {
    id: 'weekly-report',
    title: 'Weekly report',
    domain: 'weekly-report-code',
    risk: 'low',
    sources: ['github', 'codex-session', 'metrics', 'calendar', 'analytics'],
    description: 'Turn code, metrics, calendar, and agent work into a founder-readable weekly report.',
    keywords: ['weekly', 'report', 'code', 'metrics', 'status', '주간', '리포트', '보고'],
    blocks: [
      ['shipped-work', 'Shipped work', 'timeline', 'Summarize merged work, shipped fixes, releases, and visible user impact.'],
      ['metric-snapshot', 'Metric snapshot', 'metric_table', 'Capture revenue, active users, conversion, support volume, and notable changes.'],
      ['next-week-plan', 'Next week plan', 'checklist', 'List the smallest next actions, blocked decisions, and owner for each follow-up.'],
    ],
    actions: [
      ['generate-weekly-report', 'Generate weekly report', 'generate_report', _, 'Produce an internal weekly summary from gathered sources.'],
      ['create-weekly-followups', 'Create follow-up items', 'create_followup', _, 'Create follow-up work items for blockers and incomplete commitments.'],
    ],
    policy: [false, 'none', 'Internal report can be generated without approval; external sharing needs a separate send action.', []],
    extras: {
      tags: ['code', 'ops', 'strategy'],
      actionDescriptions: [
        'Produce the internal weekly report from code, metrics, calendar, and agent work.',
        'Create follow-up work items from the weekly report.',
      ],
    },
  },
  {
    id: 'inbound-support-reply',
    title: 'Inbound support reply',
    domain: 'support',
    risk: 'medium',
    sources: ['customer-email', 'intercom', 'github', 'metrics'],
    description: 'Answer an inbound support message with account context, a grounded reply draft, and follow-up work.',
    keywords: ['support', 'inbound', 'customer', 'reply', 'ticket', 'help', 'bug report', '고객', '문의', '답장', '지원'],
    blocks: [
      ['inbound-message', 'Inbound message', 'source_review', 'Read the customer message, account tier, recent errors, and related issues.'],
      ['reply-draft', 'Reply draft', 'draft', 'Draft a reply that answers the question and names the next step.'],
      ['support-checklist', 'Support checklist', 'checklist', 'Confirm tone, promised dates, the linked issue, and the follow-up owner.'],
    ],
    actions: [
      ['classify-support-issue', 'Classify support issue', 'classify', _, 'Classify the message as bug, question, account, or feature request.'],
      ['draft-support-reply', 'Draft support reply', 'draft', A, 'Draft a customer reply for founder approval.'],
      ['create-support-followup', 'Create support follow-up', 'create_followup', _, 'Create a follow-up work item for the engineering or account task.'],
    ],
    policy: [true, 'before_external_change', 'Approve the reply before it goes to the customer.', ['Customer communication', 'Promised follow-up']],
    extras: {
      tags: ['support', 'ops'],
      actionDescriptions: [
        'Classify the inbound message and link related issues.',
        'Draft a grounded customer reply.',
        'Create follow-up work items from the support thread.',
      ],
    },
  },
  {
    id: 'instagram-content-planner',
    title: 'Instagram content planner',
    domain: 'marketing-content',
    risk: 'medium',
    sources: ['instagram', 'analytics', 'calendar'],
    description: 'Plan the next Instagram posts from recent performance, the content calendar, and product moments.',
    keywords: ['instagram', 'content', 'post', 'caption', 'reels', 'calendar', '인스타', '인스타그램', '콘텐츠', '게시물'],
    blocks: [
      ['post-performance', 'Post performance', 'source_review', 'Review reach, saves, comments, and follows of recent posts.'],
      ['content-timeline', 'Content timeline', 'timeline', 'Place planned posts against launches, events, and the content calendar.'],
      ['caption-drafts', 'Caption drafts', 'draft', 'Draft captions, hashtags, and visual notes for each planned post.'],
    ],
    actions: [
      ['summarize-instagram-performance', 'Summarize Instagram performance', 'summarize', _, 'Summarize what worked in recent posts and why.'],
      ['draft-instagram-plan', 'Draft Instagram plan', 'draft', A, 'Draft the next posts with captions for founder approval.'],
    ],
    policy: [true, 'before_external_change', 'Approve captions and visuals before anything goes on the account.', ['Public brand voice']],
    extras: {
      tags: ['marketing', 'content'],
      actionDescriptions: ['Summarize recent post performance from analytics.', 'Draft the post plan and captions.'],
    },
  },
  {
    id: 'marketing-command-center',
    title: 'Marketing Command Center',
    domain: 'marketing-content',
    risk: 'medium',
    sources: [
      'content-calendar', 'contact-ledger', 'analytics', 'calendar', 'x', 'linkedin', 'instagram', 'reddit', 'hackernews', 'producthunt',
      'customer-email',
    ],
    description: 'Run founder-led GTM with content calendar, lead list, channel drafts, approvals, and follow-up receipts.',
    keywords: [
      'marketing', 'gtm', 'founder', 'content calendar', 'lead list', 'outreach', 'follow-up', 'linkedin', 'twitter', 'x', 'instagram',
      '홍보', '마케팅', '콘텐츠', '리드', '팔로업',
    ],
    blocks: [
      ['today-promotion', 'Today promotion queue', 'source_review', 'Show the highest-priority content row, channel, asset, CTA, UTM link, and owner approval state.'],
      ['lead-ledger', 'Lead and contact ledger', 'metric_table', 'Group targets, queued contacts, replies, blockers, testimonial consent, and next actions.'],
      ['channel-drafts', 'Channel draft workbench', 'draft', 'Draft X, LinkedIn, Instagram, Reddit, Hacker News, Product Hunt, blog, newsletter, and email variants without provider execution.'],
      ['approval-and-receipts', 'Approval and receipt lane', 'approval', 'Keep all public posts, DMs, and emails behind founder approval and manual publish receipts.'],
      ['follow-up-loop', 'Follow-up loop', 'timeline', 'Remember replies, objections, download attempts, quote consent, and product follow-up WorkItems.'],
    ],
    actions: [
      ['validate-marketing-ledgers', 'Validate marketing ledgers', 'collect_evidence', _, 'Validate content calendar and contact ledger schemas before importing rows.'],
      ['draft-channel-post', 'Draft channel post', 'draft', A, 'Draft channel-specific public copy from product evidence for founder approval.'],
      ['draft-outreach-followup', 'Draft outreach follow-up', 'draft', A, 'Draft manual email or DM outreach from the lead ledger for founder approval.'],
      ['stage-publish-receipt', 'Stage publish receipt', 'external_update', A, 'Stage public posting behind approval and visible receipt capture; do not call providers.'],
    ],
    policy: [
      true,
      'before_external_change',
      'Approve every public post, DM, email, and quote before it leaves Plorin.',
      ['Public marketing copy', 'External communication', 'Quote consent'],
    ],
    extras: {
      tags: ['marketing', 'content', 'sales'],
      actionDescriptions: [
        'Validate content calendar and contact ledger rows before they are used.',
        'Draft channel-specific copy for founder approval.',
        'Draft manual outreach follow-ups from the lead ledger.',
        'Stage the publish receipt behind approval.',
      ],
    },
  },
  {
    id: 'dunning-vip-payment-failed',
    title: 'Dunning for VIP payment failed',
    domain: 'earn-billing',
    risk: 'high',
    sources: ['payment-processor', 'customer-email', 'crm', 'invoice-system'],
    description: 'Handle a failed payment for a VIP account with billing facts, a careful reminder, and an approved billing change.',
    keywords: ['dunning', 'vip', 'payment failed', 'failed payment', 'card declined', 'churn', 'billing', '결제 실패', '미납', '연체', '독촉'],
    blocks: [
      ['billing-state', 'Billing state', 'source_review', 'Review the failed charge, retry schedule, card status, plan, and account value.'],
      ['account-evidence', 'Account evidence', 'evidence', 'Record usage, contract terms, and past payment history for the account.'],
      ['dunning-draft', 'Dunning draft', 'draft', 'Draft a respectful payment reminder with the update link and the grace period.'],
    ],
    actions: [
      ['review-vip-billing-state', 'Review VIP billing state', 'review', _, 'Check the failed payment, retries, and account value before acting.'],
      ['draft-vip-dunning', 'Draft VIP dunning message', 'draft', A, 'Draft the payment reminder for founder approval.'],
      ['approve-vip-billing-change', 'Approve VIP billing change', 'external_update', A, 'Extend the grace period or change the plan only after founder approval.'],
    ],
    policy: [
      true,
      'before_money_or_legal_change',
      'Approve the message, the grace period, and any plan change before they reach the customer.',
      ['Revenue at risk', 'Customer billing change'],
    ],
    extras: {
      tags: ['revenue', 'billing', 'sales'],
      actionDescriptions: [
        'Review the failed payment, retry state, and account value.',
        'Draft the VIP payment reminder.',
        'Stage the grace period or plan change behind approval.',
      ],
    },
  },
  {
    id: 'invoice-reissue',
    title: 'Invoice reissue',
    domain: 'earn-billing',
    risk: 'high',
    sources: ['invoice-system', 'payment-processor', 'customer-email', 'crm'],
    description: 'Reissue a corrected invoice with a clear audit trail and customer explanation.',
    keywords: ['invoice', 'reissue', 'billing', 'tax', 'receipt', '세금계산서', '인보이스', '재발행'],
    blocks: [
      ['invoice-delta', 'Invoice delta', 'source_review', 'Compare original invoice, requested correction, tax details, line items, and payment state.'],
      ['audit-note', 'Audit note', 'evidence', 'Record who requested the change, why it is valid, and the replacement invoice id.'],
      ['customer-note', 'Customer note', 'draft', 'Draft customer explanation with old and new invoice references.'],
    ],
    actions: [
      ['review-invoice-reissue', 'Review invoice correction', 'review', _, 'Check requested correction against account, tax, and payment facts.'],
      ['draft-reissue-note', 'Draft reissue note', 'draft', A, 'Draft explanation for the customer and internal audit trail.'],
      ['approve-invoice-reissue', 'Approve invoice reissue', 'external_update', A, 'Reissue or void invoices only after founder approval.'],
    ],
    policy: [
      true,
      'before_money_or_legal_change',
      'Approve corrected amounts, tax fields, and customer note before reissue.',
      ['Accounting record', 'Customer billing change'],
    ],
    extras: {
      tags: ['revenue', 'billing', 'legal'],
      actionDescriptions: [
        'Check requested invoice correction against account, tax, and payment facts.',
        'Draft customer explanation and internal audit note.',
        'Stage invoice void/reissue behind approval.',
      ],
    },
  },
  {
    id: 'refund-review',
    title: 'Refund review',
    domain: 'earn-billing',
    risk: 'high',
    sources: ['payment-processor', 'customer-email', 'crm', 'metrics'],
    description: 'Decide a refund request from payment facts and policy, draft the customer answer, and gate the refund on approval.',
    keywords: ['refund', 'chargeback', 'duplicate charge', 'money back', 'billing', '환불', '반품', '결제 취소'],
    blocks: [
      ['refund-request', 'Refund request', 'source_review', 'Read the request, the charge, the plan, usage since purchase, and prior refunds.'],
      ['refund-decision', 'Refund decision', 'decision', 'Decide full, partial, or no refund against the written refund policy.'],
      ['customer-response', 'Customer response', 'draft', 'Draft the answer that explains the decision and the timeline.'],
    ],
    actions: [
      ['review-refund-evidence', 'Review refund evidence', 'review', _, 'Check the charge, usage, and policy before deciding.'],
      ['draft-refund-response', 'Draft refund response', 'draft', A, 'Draft the customer answer for founder approval.'],
      ['approve-refund', 'Approve refund', 'external_update', A, 'Issue the refund only after founder approval.'],
    ],
    policy: [
      true,
      'before_money_or_legal_change',
      'Approve the amount and the customer answer before any money moves.',
      ['Money movement', 'Customer billing change'],
    ],
    extras: {
      tags: ['revenue', 'billing', 'support'],
      actionDescriptions: [
        'Review the refund request against payment facts and policy.',
        'Draft the refund decision for the customer.',
        'Stage the refund behind approval.',
      ],
    },
  },
  {
    id: 'enterprise-lead-triage',
    title: 'Enterprise lead triage',
    domain: 'sell-crm',
    risk: 'medium',
    sources: ['crm', 'customer-email', 'calendar', 'analytics'],
    description: 'Qualify an inbound enterprise lead, decide the next sales step, and draft the first reply.',
    keywords: ['enterprise', 'lead', 'sales', 'demo', 'pricing', 'procurement', 'b2b', '영업', '리드', '도입 문의', '기업'],
    blocks: [
      ['lead-profile', 'Lead profile', 'source_review', 'Read company size, use case, contact role, and product usage.'],
      ['qualification', 'Qualification', 'decision', 'Decide fit, priority, and owner from budget, need, and timing.'],
      ['first-reply', 'First reply', 'draft', 'Draft a reply with the proposed demo slot and the questions to ask.'],
    ],
    actions: [
      ['classify-enterprise-lead', 'Classify enterprise lead', 'classify', _, 'Score the lead for fit and urgency.'],
      ['draft-enterprise-reply', 'Draft enterprise reply', 'draft', A, 'Draft the first reply for founder approval.'],
      ['create-sales-followup', 'Create sales follow-up', 'create_followup', _, 'Create a follow-up work item for the demo or proposal.'],
    ],
    policy: [true, 'before_external_change', 'Approve the reply and any pricing before it goes to the lead.', ['Customer communication', 'Pricing commitment']],
    extras: {
      tags: ['sales', 'support'],
      actionDescriptions: [
        'Classify the lead for fit, urgency, and owner.',
        'Draft the first enterprise reply.',
        'Create sales follow-up work items.',
      ],
    },
  },
  {
    id: 'gdpr-delete-request',
    title: 'GDPR delete request',
    domain: 'guard-legal-admin',
    risk: 'high',
    sources: ['legal-inbox', 'privacy-db', 'customer-email', 'github'],
    description: 'Handle a personal-data erasure request with identity checks, a data map, and an approved erasure.',
    keywords: ['gdpr', 'privacy', 'erasure', 'delete request', 'personal data', 'dsar', '개인정보', '삭제 요청', '파기'],
    blocks: [
      ['request-intake', 'Request intake', 'source_review', 'Verify the requester identity, the account, and the legal deadline.'],
      ['data-map', 'Data map', 'evidence', "List every system and table that holds the person's data, with retention rules."],
      ['erasure-gate', 'Erasure gate', 'approval', 'Founder confirms scope and legal holds before any data is erased.'],
    ],
    actions: [
      ['collect-gdpr-evidence', 'Collect GDPR evidence', 'collect_evidence', _, 'Collect identity proof, account ids, and the data map.'],
      ['draft-gdpr-response', 'Draft GDPR response', 'draft', A, 'Draft the confirmation to the requester for founder approval.'],
      ['approve-gdpr-delete', 'Approve GDPR delete', 'external_update', A, 'Erase personal data only after founder approval.'],
    ],
    policy: [
      true,
      'before_money_or_legal_change',
      'Approve the erasure scope and the requester answer before anything is removed.',
      ['Legal deadline', 'Irreversible data removal'],
    ],
    extras: {
      tags: ['legal', 'security', 'support'],
      actionDescriptions: [
        'Collect identity proof and the personal-data map.',
        'Draft the response to the requester.',
        'Stage the data erasure behind approval.',
      ],
    },
  },
  {
    id: 'expense-review',
    title: 'Expense review',
    domain: 'guard-legal-admin',
    risk: 'high',
    sources: ['expense-card', 'invoice-system', 'customer-email', 'metrics'],
    description: 'Review card expenses against receipts and policy, ask about unclear lines, and approve the booking.',
    keywords: ['expense', 'receipt', 'card', 'reimbursement', 'spend', 'accounting', '경비', '지출', '영수증', '법인카드'],
    blocks: [
      ['expense-lines', 'Expense lines', 'source_review', 'Match each card line with its receipt, vendor, and category.'],
      ['policy-decision', 'Policy decision', 'decision', 'Decide approve, question, or reject for each line against the spend policy.'],
      ['booking-gate', 'Booking gate', 'approval', 'Founder approves the lines before they are booked to the ledger.'],
    ],
    actions: [
      ['review-expense-lines', 'Review expense lines', 'review', _, 'Check each line against its receipt and the spend policy.'],
      ['draft-expense-followup', 'Draft expense follow-up', 'draft', A, 'Draft questions about unclear lines or missing receipts.'],
      ['approve-expense', 'Approve expense', 'external_update', A, 'Book the approved lines only after founder approval.'],
    ],
    policy: [
      true,
      'before_money_or_legal_change',
      'Approve the booked lines and any reimbursement before they reach the books.',
      ['Accounting record', 'Company spend'],
    ],
    extras: {
      tags: ['legal', 'revenue', 'ops'],
      actionDescriptions: [
        'Review expense lines against receipts and policy.',
        'Draft follow-up questions for unclear expenses.',
        'Stage the expense booking behind approval.',
      ],
    },
  },
  {
    id: 'release-notes-osmu',
    title: 'Release notes OSMU',
    domain: 'marketing-content',
    risk: 'medium',
    sources: ['github', 'x', 'hackernews', 'linkedin'],
    description: 'Turn merged pull requests into release notes and one-source-multi-use channel posts.',
    keywords: ['release notes', 'changelog', 'osmu', 'announcement', 'pull request', '릴리스', '릴리즈 노트', '변경사항'],
    blocks: [
      ['merged-prs', 'Merged PRs', 'source_review', 'List merged pull requests since the last tag with their user-facing impact.'],
      ['channel-posts', 'Channel posts', 'draft', 'Draft the changelog entry and variants for X, Hacker News, and LinkedIn.'],
      ['publish-gate', 'Publish gate', 'approval', 'Founder approves each channel post before it goes out.'],
    ],
    actions: [
      ['summarize-merged-prs', 'Summarize merged PRs', 'summarize', _, 'Summarize user-facing changes from merged pull requests.'],
      ['draft-channel-posts', 'Draft channel posts', 'draft', _, 'Draft the release notes and one variant per channel.'],
      ['publish-release-posts', 'Publish release posts', 'external_update', A, 'Publish the posts only after founder approval.'],
    ],
    policy: [true, 'before_external_change', 'Approve every channel post before it goes public.', ['Public announcement', 'Release accuracy']],
    extras: {
      tags: ['release', 'marketing', 'content'],
      actionDescriptions: [
        'Summarize merged pull requests into release notes.',
        'Draft per-channel release posts.',
        'Stage the release posts behind approval.',
      ],
    },
  },
  {
    id: 'social-listening-response',
    title: 'Social listening response',
    domain: 'marketing-content',
    risk: 'medium',
    sources: ['reddit', 'x'],
    description: 'Watch Reddit and X mentions, decide which deserve an answer, and draft a helpful response.',
    keywords: ['social', 'mention', 'reddit', 'twitter', 'x', 'sentiment', 'listening', '소셜', '멘션', '반응', '여론'],
    blocks: [
      ['mentions', 'Mentions', 'source_review', 'Collect recent mentions with their author, thread, and reach.'],
      ['response-decision', 'Response decision', 'decision', 'Decide reply, ignore, or escalate for each mention.'],
      ['response-draft', 'Response draft', 'draft', "Draft a short, helpful reply in the founder's voice."],
    ],
    actions: [
      ['classify-mention-sentiment', 'Classify mention sentiment', 'classify', _, 'Classify the sentiment and urgency of each mention.'],
      ['draft-mention-response', 'Draft mention response', 'draft', _, 'Draft replies for the mentions worth answering.'],
      ['post-mention-response', 'Post mention response', 'external_update', A, 'Post the reply only after founder approval.'],
    ],
    policy: [true, 'before_external_change', 'Approve each public reply before it goes on the thread.', ['Public brand voice', 'Community trust']],
    extras: {
      tags: ['marketing', 'support', 'social'],
      actionDescriptions: [
        'Classify mention sentiment and urgency.',
        'Draft responses for the selected mentions.',
        'Stage the public reply behind approval.',
      ],
    },
  },
  {
    id: 'launch-day-responder',
    title: 'Launch-day responder',
    domain: 'marketing-content',
    risk: 'medium',
    sources: ['producthunt'],
    description: 'Keep up with launch-day comments on Product Hunt with grounded replies the founder approves.',
    keywords: ['launch', 'product hunt', 'producthunt', 'comments', 'upvote', 'launch day', '런칭', '출시일', '댓글', '프로덕트헌트'],
    blocks: [
      ['launch-comments', 'Launch comments', 'source_review', 'Collect new comments and questions with their authors.'],
      ['reply-drafts', 'Reply drafts', 'draft', 'Draft answers that thank, clarify, and point to the docs.'],
      ['reply-gate', 'Reply gate', 'approval', 'Founder approves the replies before they appear under the launch.'],
    ],
    actions: [
      ['summarize-launch-comments', 'Summarize launch comments', 'summarize', _, 'Summarize the questions and themes of new comments.'],
      ['draft-launch-replies', 'Draft launch replies', 'draft', _, 'Draft a reply for each comment worth answering.'],
      ['post-launch-replies', 'Post launch replies', 'external_update', A, 'Post the replies only after founder approval.'],
    ],
    policy: [true, 'before_external_change', 'Approve the replies before they appear on the launch page.', ['Public launch thread']],
    extras: {
      tags: ['marketing', 'launch', 'content'],
      workflowTitle: 'Launch day responder',
      actionDescriptions: [
        'Summarize questions and themes from launch comments.',
        'Draft replies to launch comments.',
        'Stage the launch replies behind approval.',
      ],
    },
  },
  {
    id: 'p0-incident-sentinel',
    title: 'P0 incident sentinel',
    domain: 'ship-infra',
    risk: 'high',
    sources: ['ci', 'github'],
    description: 'When a fatal error lands, draft the P0 ticket and the status notice so you tell users before they tell you.',
    keywords: ['incident', 'p0', 'sentry', 'crash', 'outage', '장애', '크래시', '서버', '긴급', '공지'],
    blocks: [
      ['error-review', 'Error', 'source_review', 'The fatal error: stack trace, frequency, first-seen, and similar past incidents.'],
      ['incident-artifacts', 'Ticket + notice', 'draft', 'A P0 issue draft and a short status notice for the community channel.'],
      ['notify-gate', 'Notify gate', 'approval', 'Founder confirms the ticket and the public notice before either is posted.'],
    ],
    actions: [
      ['collect-incident-evidence', 'Collect error evidence', 'collect_evidence', _, 'Summarize the stack trace and link similar prior incidents from memory.'],
      ['draft-p0-ticket', 'Draft P0 ticket + notice', 'draft', _, 'Draft the GitHub P0 issue body and a short status notice.'],
      ['post-incident-updates', 'Open ticket + post notice', 'external_update', A, 'Create the P0 issue and post the notice only after explicit approval.'],
    ],
    policy: [
      true,
      'before_external_change',
      'Approve the ticket and the public notice before they go out.',
      ['Public incident notice sets expectations', 'A wrong P0 ticket misdirects the fix'],
    ],
    extras: {
      tags: ['ops', 'incident', 'infra'],
      actionDescriptions: [
        'Collect error spikes, logs, and impacted-surface evidence.',
        'Draft the P0 ticket and a status-page notice.',
        'Open the ticket and publish the incident notice.',
      ],
    },
  },
  {
    id: 'docs-deflection',
    title: 'Docs deflection (RTFM)',
    domain: 'support',
    risk: 'low',
    sources: ['customer-email', 'github'],
    description: 'Answer questions the docs already cover with a link to the right page, so the founder only handles the rest.',
    keywords: ['docs', 'documentation', 'rtfm', 'faq', 'how to', 'question', '문서', '가이드', '사용법', '질문'],
    blocks: [
      ['incoming-question', 'Incoming question', 'source_review', 'Read the question and the product area it concerns.'],
      ['docs-match', 'Docs match', 'source_review', 'Find the docs page and the section that answer it.'],
      ['docs-reply', 'Docs reply', 'draft', 'Draft a short answer that quotes the section and links the page.'],
    ],
    actions: [
      ['classify-docs-question', 'Classify docs question', 'classify', _, 'Decide whether the docs already answer the question.'],
      ['draft-docs-reply', 'Draft docs reply', 'draft', _, 'Draft the answer with the docs link.'],
      ['send-docs-reply', 'Send docs reply', 'external_update', A, 'Send the reply only after founder approval.'],
    ],
    policy: [true, 'before_external_change', 'Approve the reply before it goes to the customer.', ['Customer communication']],
    extras: {
      tags: ['support', 'docs'],
      workflowTitle: 'Docs deflection',
      actionDescriptions: [
        'Classify whether the docs answer the question.',
        'Draft a reply that links the right docs page.',
        'Stage the docs reply behind approval.',
      ],
    },
  },
  {
    id: 'infra-billing-guard',
    title: 'Infra billing guard',
    domain: 'guard-legal-admin',
    risk: 'high',
    sources: ['metrics', 'ci'],
    description: 'Catch a cloud cost spike early, find the cause, and prepare a mitigation the founder approves.',
    keywords: ['infra', 'cost', 'cloud', 'spend', 'aws', 'budget', 'spike', '비용', '클라우드', '요금', '인프라'],
    blocks: [
      ['cost-metrics', 'Cost metrics', 'metric_table', 'Show daily spend by service against the budget and last week.'],
      ['cause-decision', 'Cause decision', 'decision', 'Decide the likely cause and the safest mitigation.'],
      ['mitigation-gate', 'Mitigation gate', 'approval', 'Founder approves the mitigation before any infrastructure changes.'],
    ],
    actions: [
      ['review-cost-spike', 'Review cost spike', 'review', _, 'Compare spend by service and link recent infrastructure changes.'],
      ['prepare-mitigation-commands', 'Prepare mitigation commands', 'prepare_commands', _, 'Prepare scale-down or limit commands without running them.'],
      ['apply-mitigation', 'Apply mitigation', 'external_update', A, 'Apply the mitigation only after founder approval.'],
    ],
    policy: [
      true,
      'before_external_change',
      'Approve the mitigation and its rollback before anything changes in production.',
      ['Production change', 'Cloud spend'],
    ],
    extras: {
      tags: ['ops', 'infra', 'cost'],
      actionDescriptions: [
        'Review the cost spike by service and recent changes.',
        'Prepare mitigation commands for review.',
        'Stage the mitigation behind approval.',
      ],
    },
  },
  {
    id: 'cross-startup-router',
    title: 'Cross-startup router',
    domain: 'support',
    risk: 'low',
    sources: ['customer-email'],
    description: "Route an inbound message to the right startup and draft a reply that stays inside that startup's context.",
    keywords: ['router', 'routing', 'inbox', 'multi startup', 'portfolio', 'triage', '라우팅', '분류', '스타트업'],
    blocks: [
      ['startup-decision', 'Startup decision', 'decision', 'Decide which startup the message belongs to from sender, product, and history.'],
      ['scoped-draft', 'Scoped draft', 'draft', "Draft a reply that uses only that startup's memory and tone."],
      ['send-gate', 'Send gate', 'approval', 'Founder approves the reply and the address it goes out from.'],
    ],
    actions: [
      ['classify-inbound-startup', 'Classify inbound startup', 'classify', _, 'Decide which startup the inbound message belongs to.'],
      ['draft-scoped-reply', 'Draft scoped reply', 'draft', _, "Draft a reply from that startup's memory only."],
      ['send-scoped-reply', 'Send scoped reply', 'external_update', A, 'Send the reply only after founder approval.'],
    ],
    policy: [true, 'before_external_change', 'Approve the reply and the startup address it goes out from.', ['Customer communication', 'Cross-startup context']],
    extras: {
      tags: ['support', 'routing'],
      actionDescriptions: [
        'Classify which startup the inbound message belongs to.',
        'Draft a reply scoped to that startup.',
        'Stage the scoped reply behind approval.',
      ],
    },
  },
];

function templateOf(row: TemplateRow): WorkflowTemplate {
  const [required, mode, approverHint, reasons] = row.policy;
  return {
    id: row.id,
    title: row.title,
    domain: row.domain,
    risk: row.risk,
    sourceKinds: row.sources,
    description: row.description,
    keywords: row.keywords,
    blocks: row.blocks.map(([id, title, kind, body]) => ({ id, title, kind, body })),
    actions: row.actions.map(([id, label, kind, requiresApproval, body]) => ({ id, label, kind, requiresApproval, body })),
    approvalPolicy: { required, mode, approverHint, reasons },
  };
}

function deepFreeze<T>(value: T): T {
  if (typeof value === 'object' && value !== null) {
    for (const item of Object.values(value)) deepFreeze(item);
    Object.freeze(value);
  }
  return value;
}

export const WORKFLOW_TEMPLATES: readonly WorkflowTemplate[] = deepFreeze(ROWS.map(templateOf));

/** The workflow-action extras of each template, by template id. */
export const WORKFLOW_EXTRAS: ReadonlyMap<string, WorkflowExtras> = new Map(ROWS.map((row) => [row.id, deepFreeze(row.extras)]));

/** Templates whose approval-gated last action only drafts or files something internal. */
export const TEMPLATES_WITHOUT_EXTERNAL_CHANGE: ReadonlySet<string> = new Set([
  'weekly-report', 'inbound-support-reply', 'instagram-content-planner', 'enterprise-lead-triage',
]);
