import { describe, expect, it } from 'vitest';
import type { ActionDescriptor } from '../actions/runner';
import { catalogDescriptors, coerceInput, connectorResultBody, matchConnectorDescriptors, runMockConnectorAction } from './connectorActions';

const d = (actionId: string, domainTags: string[]) => ({ actionId, domainTags }) as unknown as ActionDescriptor;

describe('connector descriptors for a work item', () => {
  const all = [d('a', ['support', 'ops']), d('b', ['Marketing']), d('c', ['pricing']), d('e', ['risk']), d('f', ['docs'])];
  it.each([
    ['the domain itself', 'support', '', ['a']],
    ['reach also matches marketing and content', 'launch', 'reach', ['b']],
    ['sell: support and sales', 'x', 'sell', ['a']],
    ['run: ops and support', 'x', 'run', ['a']],
    ['earn: revenue and pricing', 'x', 'earn', ['c']],
    ['guard: legal, security and risk', 'x', 'guard', ['e']],
    ['steer: strategy and ops', 'x', 'steer', ['a']],
    ['nothing fits', 'x', 'build', []],
  ])('%s', (_, domain, cluster, ids) => {
    expect(matchConnectorDescriptors(all, domain, cluster).map((x) => x.actionId)).toEqual(ids);
  });

  it('reads the shipped catalogue through the kit', () => {
    const support = matchConnectorDescriptors(catalogDescriptors(), 'support', 'sell').map((x) => x.actionId);
    expect(support).toContain('support_inbox_mock.list_open_threads');
    expect(support).not.toContain('instagram_mock.plan_post');
  });
});

describe('a mock connector run', () => {
  const now = () => '2026-12-15T03:30:00.000Z';
  it('runs a read action through the fixture handler and records a simulated receipt', async () => {
    const out = await runMockConnectorAction('support_inbox_mock.list_open_threads', {}, { workItemId: 'acme/work_item/w', now });
    expect(out.result?.ok).toBe(true);
    expect(out.receipt.status).toBe('simulated');
    expect(out.receipt.blockedStages).toEqual([]);
    const body = connectorResultBody(out);
    expect(body).toContain('Connector: support_inbox_mock');
    expect(body).toContain('Status: ok');
    expect(body.endsWith('Mock connector execution only; no external API call was made.')).toBe(true);
  });

  it('does not run an action held for approval, and runs it once approved', async () => {
    const held = await runMockConnectorAction('support_inbox_mock.draft_reply', { threadId: 'thread_sup_001' }, { workItemId: 'w', now });
    expect(held.result).toBeNull();
    expect(['blocked', 'planned']).toContain(held.receipt.status);
    expect(held.receipt.blockedStages).toContain('approve');
    expect(connectorResultBody(held)).toContain('Status: not run');
    const approved = await runMockConnectorAction('support_inbox_mock.draft_reply', { threadId: 'thread_sup_001' }, { workItemId: 'w', approved: true, now });
    expect(approved.receipt.status).toBe('simulated');
    expect(approved.result).not.toBeNull();
  });

  it('an unknown action is an error', async () => {
    await expect(runMockConnectorAction('nope.nothing', {}, { workItemId: 'w' })).rejects.toThrow('Action not found');
  });

  it('turns form values into the schema types and leaves blanks out', () => {
    const schema = {
      type: 'object' as const,
      properties: {
        n: { type: 'number' as const },
        b: { type: 'boolean' as const },
        list: { type: 'array' as const, items: { type: 'string' as const } },
        s: { type: 'string' as const },
        blank: { type: 'string' as const },
      },
    };
    expect(coerceInput(schema, { n: '3', b: true, list: 'a, b\nc', s: 'x', blank: '' })).toEqual({ n: 3, b: true, list: ['a', 'b', 'c'], s: 'x' });
  });
});
