import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import WorkItemsHost from './WorkItemsHost';
import type { InvokeFn } from './WorkItemSpine';

afterEach(cleanup);

describe('the stand-in host', () => {
  it("logs the opening, feeds the startup's records only, and records the missing agents as an undelivered run", async () => {
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'workitem_opened') throw 'logging is down';
      if (cmd === 'graph_list')
        return [
          { node_id: 'acme/work_item/a', startup_id: 'acme', node_type: 'work_item', title: 'Mine', created_at: '2026-12-15T01:00:00Z' },
          { node_id: 'other/work_item/b', startup_id: 'other', node_type: 'work_item', title: 'Theirs', created_at: '2026-12-15T02:00:00Z' },
        ];
      if (cmd === 'graph_query') throw 'not yet';
      if (cmd === 'workitem_timeline') return { activity: [], status: 'new', work_item_id: args?.workItemId };
      if (cmd === 'workitem_remember_action') return { action: null, artifact: null, edges: [], status_after: 'remembered' };
      return null;
    }) as InvokeFn;
    const onOpenAgent = vi.fn();
    render(<WorkItemsHost startup={{ id: 'acme', name: 'Acme' }} onOpenAgent={onOpenAgent} onBack={() => {}} invoke={invoke} />);
    expect(calls.filter(([c]) => c === 'workitem_opened')).toEqual([['workitem_opened', { startupId: 'acme', origin: 'startup_view' }]]);
    await screen.findByRole('heading', { name: 'Mine' });
    expect(screen.queryByText('Theirs')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Dispatch To AI Agent' }));
    await waitFor(() => expect(calls.some(([c]) => c === 'workitem_remember_action')).toBe(true));
    const remembered = calls.find(([c]) => c === 'workitem_remember_action')![1]!;
    expect(remembered.actionKind).toBe('runner_bridge_result');
    expect(String(remembered.body)).toContain('Reason: area agents are not built yet');
    // a write reloads the host's records
    await waitFor(() => expect(calls.filter(([c]) => c === 'graph_list').length).toBeGreaterThan(1));
    fireEvent.click(screen.getByRole('button', { name: 'Open Agent' }));
    expect(onOpenAgent).toHaveBeenCalled();
  });
});
