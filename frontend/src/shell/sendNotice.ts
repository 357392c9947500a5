// What the shell tells the user about a palette or dispatch send that did not arrive: the reason
// and the one action that fixes it. Pure, so each reason's choice is tested on its own.
import type { SendResult } from '../terminal/send';

export type SendTarget = { kind: 'pane'; paneId: string } | { kind: 'zone'; startupId: string; zone: string };

export interface SendNotice {
  reason: NonNullable<SendResult['reason']> | 'no_pane';
  target: SendTarget | null;
  text: string;
}

export type NoticeAction = 'startAgent' | 'grant' | 'openArea' | 'retry' | null;

/** The notice for a send's outcome; null when it was delivered. */
export function noticeFor(result: Pick<SendResult, 'delivered' | 'reason'>, target: SendTarget | null, text: string): SendNotice | null {
  if (result.delivered) return null;
  return { reason: result.reason ?? 'send_failed', target, text };
}

export function actionFor(n: SendNotice): NoticeAction {
  switch (n.reason) {
    case 'no_agent':
      return n.target?.kind === 'pane' ? 'startAgent' : null;
    case 'no_grant':
      return n.target?.kind === 'zone' ? 'grant' : null;
    case 'agent_not_ready':
      return n.target?.kind === 'zone' ? 'openArea' : 'retry';
    case 'send_failed':
      return n.target ? 'retry' : null;
    case 'no_pane':
      return null;
  }
}
