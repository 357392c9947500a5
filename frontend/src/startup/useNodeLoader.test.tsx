import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RELOAD_EVERY_MS, useNodeLoader, type InvokeFn, type ListenFn } from './useNodeLoader';
import { loadPlan } from './startupModel';

// A graph_list whose answers the test hands out one by one, and a "work:new" it can emit.
function slowBridge() {
  const pending: ((value: unknown) => void)[] = [];
  const handlers = new Set<(p: unknown) => void>();
  const invoke = ((cmd: string) => {
    if (cmd !== 'graph_list') return Promise.reject(`unknown command: ${cmd}`);
    return new Promise((resolve) => pending.push(resolve as (value: unknown) => void));
  }) as InvokeFn;
  const listen = ((_: string, fn: (p: unknown) => void) => {
    handlers.add(fn);
    return () => handlers.delete(fn);
  }) as ListenFn;
  const emit = (payload: unknown) => {
    for (const fn of [...handlers]) fn(payload);
  };
  const answer = (i: number, value: unknown) => {
    const resolve = pending[i];
    if (!resolve) throw new Error(`no load ${i} under way`);
    resolve(value);
  };
  return { invoke, listen, emit, pending, answer };
}

const node = (startupId: string, id: string) => ({ node_id: id, startup_id: startupId, node_type: 'issue', title: id });

describe('the startup console loader', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A load slower than the reload interval and than the agents' events: before, each new
  // reload discarded the answer under way, so the view never showed the records.
  it('shows a slow answer, then runs the reloads asked for meanwhile once', async () => {
    const b = slowBridge();
    const { result, unmount } = renderHook(() =>
      useNodeLoader({ invoke: b.invoke, listen: b.listen, startupId: 'acme', view: 'main' }),
    );
    await act(async () => {
      vi.advanceTimersByTime((loadPlan('main', false)?.delayMs ?? 0) + 1);
    });
    expect(b.pending).toHaveLength(1);
    // the interval and two events ask again while the first answer is under way
    await act(async () => {
      vi.advanceTimersByTime(RELOAD_EVERY_MS * 2);
      b.emit({ scopes: ['acme'] });
      b.emit({});
    });
    expect(b.pending).toHaveLength(1);
    await act(async () => b.answer(0, [node('acme', 'a1'), node('beta', 'b1')]));
    expect(result.current.nodes.map((n) => n.node_id)).toEqual(['a1']);
    expect(result.current.loading).toBe(false);
    // one follow-up for everything asked meanwhile, and its answer applies too
    expect(b.pending).toHaveLength(2);
    await act(async () => b.answer(1, [node('acme', 'a1'), node('acme', 'a2')]));
    expect(result.current.nodes.map((n) => n.node_id)).toEqual(['a1', 'a2']);
    expect(b.pending).toHaveLength(2);
    unmount();
  });

  it("another startup's load starts at once, and the older answer is dropped", async () => {
    const b = slowBridge();
    const { result, rerender } = renderHook(
      ({ sid }: { sid: string }) => useNodeLoader({ invoke: b.invoke, listen: b.listen, startupId: sid, view: 'main' }),
      { initialProps: { sid: 'acme' } },
    );
    await act(async () => {
      vi.advanceTimersByTime((loadPlan('main', false)?.delayMs ?? 0) + 1);
    });
    rerender({ sid: 'beta' });
    await act(async () => {
      vi.advanceTimersByTime((loadPlan('main', false)?.delayMs ?? 0) + 1);
    });
    expect(b.pending).toHaveLength(2);
    await act(async () => b.answer(1, [node('acme', 'a1'), node('beta', 'b1')]));
    expect(result.current.nodes.map((n) => n.node_id)).toEqual(['b1']);
    await act(async () => b.answer(0, [node('acme', 'a1'), node('beta', 'old')]));
    expect(result.current.nodes.map((n) => n.node_id)).toEqual(['b1']);
    expect(b.pending).toHaveLength(2);
  });

  it('a reload asked for while the view was open does not run after it closed', async () => {
    const b = slowBridge();
    const { unmount } = renderHook(() =>
      useNodeLoader({ invoke: b.invoke, listen: b.listen, startupId: 'acme', view: 'main' }),
    );
    await act(async () => {
      vi.advanceTimersByTime((loadPlan('main', false)?.delayMs ?? 0) + 1);
      b.emit({});
    });
    unmount();
    await act(async () => b.answer(0, []));
    expect(b.pending).toHaveLength(1);
  });
});
