// How much ceremony a run needs: its mode ("quick", "guarded", "locked"), the controls that go
// with it, and the risk triggers that lock it whatever its risk level says.

import { anywhere, wholeWords } from './text';

export type ControlMode = 'quick' | 'guarded' | 'locked';
export type WorkItemRisk = 'low' | 'medium' | 'high';

export interface ControlDecision {
  mode: ControlMode;
  workItemRisk: WorkItemRisk;
  humanApprovalRequired: boolean;
  emitsIntent: boolean;
  requiresReview: boolean;
  requiredControls: string[];
  autoEscalated: boolean;
  reasons: string[];
}

const RISK_TRIGGERS: ReadonlyArray<readonly [string, RegExp]> = [
  ['billing/payment', wholeWords(['payment', 'billing', 'refund', 'invoice', 'checkout', 'subscription', 'chargeback'])],
  ['auth/permission', wholeWords(['auth', 'login', 'oauth', 'session', 'password', 'permission', 'rbac'])],
  [
    'secret/credential',
    wholeWords([
      'secret', 'apikey', 'api_key', 'api-key', 'api key', 'token', 'credential',
      'privatekey', 'private_key', 'private-key', 'private key',
    ]),
  ],
  ['database migration', wholeWords(['db', 'database', 'schema', 'migration', 'migrate', 'rls'])],
  ['production deploy/release', wholeWords(['prod', 'production', 'deploy', 'release', 'publish', 'notarization', 'updater'])],
  ['external send/publish', wholeWords(['send', 'email', 'dm', 'sms', 'post', 'tweet', 'linkedin', 'instagram', 'external'])],
  [
    'high-risk Korean term',
    anywhere(['결제', '환불', '청구', '인보이스', '구독', '인증', '로그인', '비밀번호', '시크릿', '토큰', '마이그레이션', '배포', '운영', '발송', '게시']),
  ],
];

const CONTROLS: Record<ControlMode, string[]> = {
  quick: ['DIRECTIVE', 'GATE'],
  guarded: ['DIRECTIVE', 'GATE', 'INTENT', 'REVIEW'],
  locked: ['DIRECTIVE', 'GATE', 'INTENT', 'REVIEW', 'HUMAN_APPROVAL'],
};

// The labels of the trigger rows that match `text`, in table order.
export function riskTriggerLabels(text: string): string[] {
  return RISK_TRIGGERS.filter(([, pattern]) => pattern.test(text)).map(([label]) => label);
}

export function controlDecision(
  risk: WorkItemRisk | undefined,
  title: string,
  body: string,
  sourceKind: string,
): ControlDecision {
  const workItemRisk = risk ?? 'medium';
  const base: ControlMode = workItemRisk === 'low' ? 'quick' : workItemRisk === 'high' ? 'locked' : 'guarded';
  const reasons = [`risk=${workItemRisk} -> ${base}`];
  const text = [title, body, sourceKind].filter((t) => t.trim() !== '').join('\n');
  const triggers = riskTriggerLabels(text);
  for (const label of triggers) reasons.push(`auto-locked: ${label}`);
  const mode: ControlMode = triggers.length > 0 ? 'locked' : base;
  return {
    mode,
    workItemRisk,
    humanApprovalRequired: mode === 'locked',
    emitsIntent: mode !== 'quick',
    requiresReview: mode !== 'quick',
    requiredControls: [...CONTROLS[mode]],
    autoEscalated: triggers.length > 0,
    reasons,
  };
}

// What a saved run or the run form carries into its decision.
export interface RunLike {
  risk_level: string;
  title: string;
  outcome?: string | null;
  captain_note?: string | null;
}

export function runRisk(riskLevel: string): WorkItemRisk {
  const level = riskLevel.trim();
  return level === 'light' ? 'low' : level === 'standard' ? 'medium' : 'high';
}

export function runControlDecision(run: RunLike): ControlDecision {
  const body = [run.outcome ?? '', run.captain_note ?? ''].filter((t) => t !== '').join('\n');
  return controlDecision(runRisk(run.risk_level), run.title, body, 'mission_control_completion_run');
}
