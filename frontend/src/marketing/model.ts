// The Marketing Command Center's ledgers (contacts and a content calendar), their validation and
// the model the screen shows: today's posts, leads, follow-ups, channel states, the staged
// campaign actions and the marketing records of the graph. Nothing here reaches a channel.
import { connectorCatalog } from '../actions/connectors';
import { findConnectorAction } from '../actions/manifest';
import { MARKETING_PATTERN, type GraphNode } from '../startup/startupModel';
import { errorIssues, graphSignals, isLedgerDate, ledgerDay, localDayKey, normalised, validateLedger, type LedgerResult, type LedgerRow } from './ledger';

export const MARKETING_CONTACT_LEDGER_HEADERS = [
  'id', 'segment', 'name', 'handle_or_email', 'channel', 'source_url', 'relevance', 'status',
  'last_touch', 'next_action', 'utm_url', 'objection_or_quote', 'quote_consent', 'notes',
] as const;

export const MARKETING_CONTENT_CALENDAR_HEADERS = [
  'id', 'campaign', 'channel', 'audience', 'asset', 'cta', 'utm_url', 'status', 'owner_approval',
  'publish_at', 'publish_url', 'result_metric', 'follow_up', 'notes',
] as const;

export const CONTACT_STATUSES = [
  'target', 'queued', 'contacted', 'replied', 'downloaded', 'activated', 'blocked', 'follow_up',
  'testimonial_requested', 'testimonial_approved', 'not_fit',
] as const;
export const CONTENT_STATUSES = ['idea', 'drafted', 'needs_asset', 'ready_for_owner', 'scheduled', 'published', 'replied', 'learned', 'killed'] as const;
export const OWNER_APPROVALS = ['no', 'yes', 'blocked'] as const;

export const MARKETING_CHANNELS = ['x', 'twitter', 'linkedin', 'instagram', 'reddit', 'hackernews', 'producthunt', 'direct-email', 'newsletter', 'blog'] as const;

export const CONTACTS_KEY = (startupId: string) => `plorin.marketing-command-center.${startupId}.contacts.csv.v1`;
export const CONTENT_KEY = (startupId: string) => `plorin.marketing-command-center.${startupId}.content.csv.v1`;

const csvOf = (headers: readonly string[], rows: readonly (readonly string[])[]) => [headers.join(','), ...rows.map((r) => r.join(','))].join('\n');

// [segment, channel, relevance, next action]
const CONTACT_SAMPLES: readonly (readonly [string, string, string, string])[] = [
  ['solo_founder', 'x', 'Runs several side projects with coding agents', 'Reply to a build-in-public thread with the beta link'],
  ['devtool_founder', 'linkedin', 'Ships a developer tool and feels the agent juggling pain', 'Send a short note about parallel agent panes'],
  ['agency_or_freelancer', 'direct-email', 'Runs client projects in parallel repositories', 'Email a one-paragraph beta invite'],
  ['ai_coding_power_user', 'x', 'Posts daily about Claude Code and Codex workflows', 'Quote a workflow post with a short demo clip'],
  ['mac_app_reviewer', 'direct-email', 'Reviews desktop productivity apps', 'Send a review build request with a press kit'],
  ['newsletter_writer', 'newsletter', 'Writes a weekly AI tooling newsletter', 'Pitch a founder-operations angle for one issue'],
  ['community_moderator', 'reddit', 'Moderates a founders community', 'Ask whether a beta feedback thread is welcome'],
  ['existing_friend_builder', 'direct-email', 'A friend who builds with agents every day', 'Ask for thirty minutes of hands-on feedback'],
  ['product_hunt_maker', 'producthunt', 'Launched a tool last quarter and knows the launch day', 'Ask for launch-day advice and a hunter intro'],
  ['hackernews_commenter', 'hackernews', 'Comments on agent orchestration threads', 'Answer a thread with a concrete lesson and no link'],
];

export const DEFAULT_MARKETING_CONTACT_LEDGER_CSV = csvOf(
  MARKETING_CONTACT_LEDGER_HEADERS,
  CONTACT_SAMPLES.map(([segment, channel, relevance, next], i) => [
    `contact-${String(i + 1).padStart(3, '0')}`, segment, '', '', channel, '', relevance, 'target', '', next, '', '', 'not_requested', '',
  ]),
);

// [campaign, channel, audience, asset, cta]
const CONTENT_SAMPLES: readonly (readonly [string, string, string, string, string])[] = [
  ['beta-feedback-2026-06', 'x', 'solo founders', 'Beta invite thread', 'Join the beta'],
  ['beta-feedback-2026-06', 'linkedin', 'devtool founders', 'Why one window for many agents', 'Request beta access'],
  ['beta-feedback-2026-06', 'direct-email', 'friends who build', 'Personal beta ask', 'Book a feedback call'],
  ['beta-feedback-2026-06', 'reddit', 'founder community', 'Feedback request post', 'Share your workflow'],
  ['beta-feedback-2026-06', 'newsletter', 'newsletter readers', 'Beta note in the founder letter', 'Reply to get a build'],
  ['beta-feedback-2026-06', 'blog', 'search visitors', 'What we learned from ten beta users', 'Try the beta'],
  ['beta-feedback-2026-06', 'instagram', 'indie makers', 'Screen recording of the needs-you queue', 'Follow the build'],
  ['beta-feedback-2026-06', 'twitter', 'agent power users', 'Short demo clip of parallel panes', 'Reply for an invite'],
  ['show-hn-2026-06', 'hackernews', 'Hacker News readers', 'Show HN post', 'Try it and tell us what breaks'],
  ['show-hn-2026-06', 'hackernews', 'Hacker News readers', 'First comment with the architecture story', 'Ask questions in the thread'],
  ['show-hn-2026-06', 'blog', 'technical readers', 'How the append-only graph works', 'Read the write-up'],
  ['show-hn-2026-06', 'x', 'developers', 'Show HN announcement', 'Upvote if useful'],
  ['show-hn-2026-06', 'linkedin', 'engineering leads', 'Launch note for engineering leads', 'Read the Show HN thread'],
  ['show-hn-2026-06', 'newsletter', 'newsletter readers', 'Show HN recap', 'Reply with feedback'],
  ['show-hn-2026-06', 'direct-email', 'beta users', 'Thank-you mail to beta users', 'Leave a comment'],
  ['product-hunt-2026-07', 'producthunt', 'Product Hunt community', 'Launch page and gallery', 'Upvote and comment'],
  ['product-hunt-2026-07', 'producthunt', 'Product Hunt community', 'Maker first comment', 'Ask the maker anything'],
  ['product-hunt-2026-07', 'x', 'makers', 'Launch day thread', 'Support the launch'],
  ['product-hunt-2026-07', 'linkedin', 'founders', 'Launch day post', 'Visit the launch page'],
  ['product-hunt-2026-07', 'instagram', 'indie makers', 'Launch day story', 'Tap the link'],
  ['product-hunt-2026-07', 'reddit', 'founder community', 'Launch retrospective', 'Share your launch tips'],
  ['product-hunt-2026-07', 'newsletter', 'newsletter readers', 'Launch week letter', 'Claim the launch offer'],
  ['product-hunt-2026-07', 'direct-email', 'waitlist', 'Launch day mail', 'Open the launch page'],
  ['product-hunt-2026-07', 'blog', 'search visitors', 'Launch story', 'Download the app'],
  ['product-hunt-2026-07', 'twitter', 'agent power users', 'Launch clip', 'Share with a friend'],
  ['product-hunt-2026-07', 'hackernews', 'Hacker News readers', 'Launch lessons comment', 'Read the lessons'],
  ['product-hunt-2026-07', 'x', 'solo founders', 'Thank-you thread', 'Try the launch build'],
  ['paid-launch-2026-07', 'direct-email', 'beta users', 'Paid plan announcement', 'Start a subscription'],
  ['paid-launch-2026-07', 'blog', 'all visitors', 'Pricing page story', 'Pick a plan'],
  ['paid-launch-2026-07', 'x', 'followers', 'Paid launch thread', 'Upgrade today'],
];

export const DEFAULT_MARKETING_CONTENT_CALENDAR_CSV = csvOf(
  MARKETING_CONTENT_CALENDAR_HEADERS,
  CONTENT_SAMPLES.map(([campaign, channel, audience, asset, cta], i) => {
    const paid = campaign.startsWith('paid-launch');
    return [
      `content-${String(i + 1).padStart(3, '0')}`, campaign, channel, audience, asset, cta, '', 'idea', paid ? 'blocked' : 'no',
      '', '', '', '', paid ? 'blocked_until_checkout_verified' : '',
    ];
  }),
);

export function validateMarketingContactLedgerCsv(csv: string): LedgerResult {
  return validateLedger(csv, MARKETING_CONTACT_LEDGER_HEADERS, (row, issue) => {
    if (row.status && !(CONTACT_STATUSES as readonly string[]).includes(row.status)) issue('error', 'status', `Unsupported contact status: ${row.status}`);
    if (!row.id) issue('error', 'id', 'id is required');
    if (!row.segment) issue('warning', 'segment', 'segment helps prioritize outreach.');
    row.status = normalised(row.status!, CONTACT_STATUSES, 'target');
  });
}

export function validateMarketingContentCalendarCsv(csv: string): LedgerResult {
  return validateLedger(csv, MARKETING_CONTENT_CALENDAR_HEADERS, (row, issue) => {
    if (row.status && !(CONTENT_STATUSES as readonly string[]).includes(row.status)) issue('error', 'status', `Unsupported content status: ${row.status}`);
    if (row.owner_approval && !(OWNER_APPROVALS as readonly string[]).includes(row.owner_approval))
      issue('error', 'owner_approval', `owner_approval must be one of ${OWNER_APPROVALS.join(', ')}`);
    if (!row.id) issue('error', 'id', 'id is required');
    if (!row.channel) issue('error', 'channel', 'channel is required for a content item.');
    if (row.publish_at && !isLedgerDate(row.publish_at)) issue('error', 'publish_at', 'publish_at must be ISO date or datetime.');
    row.status = normalised(row.status!, CONTENT_STATUSES, 'idea');
    row.owner_approval = normalised(row.owner_approval!, OWNER_APPROVALS, 'no');
  });
}

export type ChannelState = 'published' | 'manual_receipt' | 'draft_only';

export interface ChannelStateRow {
  channel: string;
  state: ChannelState;
  detail: string;
  count: number;
}

export interface CampaignAction {
  id: string;
  title: string;
  detail: string;
  risk: string;
  modes: string[];
  approvalRequired: boolean;
  externalMutationBlocked: true;
}

export interface MarketingCommandCenterModel {
  contacts: LedgerResult;
  content: LedgerResult;
  today: LedgerRow[];
  leadQueue: LedgerRow[];
  followUps: LedgerRow[];
  channelStates: ChannelStateRow[];
  campaignActions: CampaignAction[];
  graphSignals: GraphNode[];
  nextPromotion: { label: string; detail: string; row: LedgerRow | null };
  summary: { contentItems: number; leads: number; followUps: number; needsApproval: number; published: number; validationErrors: number };
  empty: boolean;
  copyable: string;
}

export const contentNeedsApproval = (row: LedgerRow) =>
  row.owner_approval !== 'yes' && row.owner_approval !== 'blocked' && row.status !== 'published' && row.status !== 'killed';

const isPublishedReceipt = (row: LedgerRow) => row.status === 'published' && !!row.publish_url;

const LEAD_STATUSES = new Set(['target', 'queued', 'contacted', 'replied', 'follow_up']);
const FOLLOW_UP_STATUSES = new Set(['replied', 'downloaded', 'activated', 'blocked', 'follow_up', 'testimonial_requested']);
const FALLBACK_TODAY = new Set(['idea', 'drafted', 'needs_asset', 'ready_for_owner']);

export const CAMPAIGN_ACTION_IDS = [
  'marketing_command_mock.draft_channel_post',
  'marketing_command_mock.draft_outreach_email',
  'marketing_command_mock.stage_social_publish',
] as const;

const SIGNAL_FIELDS = ['node_type', 'title', 'body', 'domain', 'artifact_type', 'action_kind', 'source_kind', 'source'];

function channelStatesOf(rows: readonly LedgerRow[]): ChannelStateRow[] {
  return MARKETING_CHANNELS.map((channel) => {
    const mine = rows.filter((r) => r.channel!.toLowerCase() === channel);
    const published = mine.filter(isPublishedReceipt);
    if (published.length > 0) return { channel, state: 'published', detail: 'Manual publish receipt exists in the calendar.', count: published.length };
    if (mine.some((r) => r.status === 'scheduled' || r.owner_approval === 'yes'))
      return { channel, state: 'manual_receipt', detail: 'Approved or scheduled rows still require manual publish receipts.', count: mine.length };
    return { channel, state: 'draft_only', detail: 'Not connected. Draft and approval cards only; no provider execution.', count: mine.length };
  });
}

function campaignActionsOf(): CampaignAction[] {
  const out: CampaignAction[] = [];
  for (const id of CAMPAIGN_ACTION_IDS) {
    const action = findConnectorAction(connectorCatalog, id);
    if (!action) continue;
    const modes = [...new Set(action.permissions.map((p) => p.mode))];
    out.push({
      id: action.id,
      title: action.title,
      detail: action.description,
      risk: action.risk,
      modes,
      approvalRequired:
        action.risk !== 'low' ||
        action.runner?.requiresApprovalBeforeExecution === true ||
        modes.some((m) => m === 'draft' || m === 'write' || m === 'send' || m === 'publish' || m === 'admin'),
      externalMutationBlocked: true,
    });
  }
  return out;
}

export interface MarketingModelInput {
  startupId: string;
  nodes: readonly GraphNode[];
  contactCsv?: string;
  contentCsv?: string;
  nowMs: number;
}

export function deriveMarketingCommandCenterModel(input: MarketingModelInput): MarketingCommandCenterModel {
  const contacts = validateMarketingContactLedgerCsv(input.contactCsv ?? DEFAULT_MARKETING_CONTACT_LEDGER_CSV);
  const content = validateMarketingContentCalendarCsv(input.contentCsv ?? DEFAULT_MARKETING_CONTENT_CALENDAR_CSV);
  const todayKey = localDayKey(input.nowMs);
  const dated = content.rows.filter((r) => r.publish_at && ledgerDay(r.publish_at) === todayKey);
  const today = (dated.length > 0 ? dated : content.rows.filter((r) => FALLBACK_TODAY.has(r.status!) && r.owner_approval !== 'blocked')).slice(0, 6);
  const leadQueue = contacts.rows.filter((r) => LEAD_STATUSES.has(r.status!)).slice(0, 8);
  const followUps = contacts.rows.filter((r) => FOLLOW_UP_STATUSES.has(r.status!)).slice(0, 8);
  const channelStates = channelStatesOf(content.rows);
  const campaignActions = campaignActionsOf();
  const signals = graphSignals(input.nodes, input.startupId, SIGNAL_FIELDS, MARKETING_PATTERN);

  let nextPromotion: MarketingCommandCenterModel['nextPromotion'];
  const pick = today.find(contentNeedsApproval) ?? today[0] ?? content.rows[0];
  if (!pick) nextPromotion = { label: 'Import a content calendar', detail: 'No marketing content rows are available yet.', row: null };
  else
    nextPromotion = {
      label: `${pick.channel}: ${pick.asset || pick.id}`,
      detail: `${pick.campaign} / ${pick.cta || 'missing CTA'} / ${pick.status} / ${pick.owner_approval === 'yes' ? 'approved' : 'owner review needed'}`,
      row: pick,
    };

  const summary = {
    contentItems: content.rows.length,
    leads: contacts.rows.length,
    followUps: followUps.length,
    needsApproval: content.rows.filter(contentNeedsApproval).length,
    published: content.rows.filter(isPublishedReceipt).length,
    validationErrors: errorIssues(contacts, content).length,
  };
  const copyable = [
    'MARKETING COMMAND CENTER',
    `Next: ${nextPromotion.label}`,
    `Detail: ${nextPromotion.detail}`,
    `Content rows: ${summary.contentItems}`,
    `Leads: ${summary.leads}`,
    `Follow-ups: ${summary.followUps}`,
    `Needs approval: ${summary.needsApproval}`,
    `Published receipts: ${summary.published}`,
    `Validation errors: ${summary.validationErrors}`,
    '',
    'Today:',
    ...today.map((r) => `- ${r.id} ${r.channel} ${r.asset} ${r.status} approval=${r.owner_approval}`),
    '',
    'Actions:',
    ...campaignActions.map((a) => `- ${a.id} risk=${a.risk} modes=${a.modes.join('/')} blocked=${a.externalMutationBlocked}`),
  ].join('\n');

  return {
    contacts,
    content,
    today,
    leadQueue,
    followUps,
    channelStates,
    campaignActions,
    graphSignals: signals,
    nextPromotion,
    summary,
    empty: contacts.rows.length === 0 && content.rows.length === 0 && signals.length === 0,
    copyable,
  };
}
