import { describe, expect, it } from 'vitest';
import { actionFor, noticeFor, type SendTarget } from './sendNotice';

const pane: SendTarget = { kind: 'pane', paneId: 'p1' };
const zone: SendTarget = { kind: 'zone', startupId: 's1', zone: 'build' };

describe('a send that did not arrive', () => {
  it('says nothing of a delivered send', () => {
    expect(noticeFor({ delivered: true }, pane, 'x')).toBeNull();
  });

  it.each<[string, SendTarget | null, string | undefined, string | null]>([
    ['a pane with no agent: start one there', pane, 'no_agent', 'startAgent'],
    ['an area with no folder: grant one', zone, 'no_grant', 'grant'],
    ['an area agent that never came up: open the area', zone, 'agent_not_ready', 'openArea'],
    ['a pane agent that never came up: send again', pane, 'agent_not_ready', 'retry'],
    ['a failed write: send again', pane, 'send_failed', 'retry'],
    ['an unknown failure reads as a failed write', zone, undefined, 'retry'],
    ['no pane at all: nothing to offer but the copy', null, 'send_failed', null],
  ])('%s', (_, target, reason, action) => {
    const n = noticeFor({ delivered: false, reason: reason as never }, target, 'hello');
    expect(n).not.toBeNull();
    expect(n!.text).toBe('hello');
    expect(actionFor(n!)).toBe(action);
  });
});
