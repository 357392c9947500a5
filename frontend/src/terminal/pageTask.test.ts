// @vitest-environment happy-dom
import { expect, it } from 'vitest';
import { pageTask } from './outputFeed';

it('runs page tasks in order, after the current task, unseen by the page’s other message listeners', async () => {
  const seen: unknown[] = [];
  window.addEventListener('message', (e) => seen.push(e.data));
  const order: string[] = [];
  pageTask(() => {
    order.push('a');
    pageTask(() => order.push('c'));
  });
  pageTask(() => order.push('b'));
  window.postMessage('from the page', '*');
  expect(order).toEqual([]);
  await new Promise((r) => setTimeout(r, 20));
  expect(order).toEqual(['a', 'b', 'c']);
  expect(seen).toEqual(['from the page']);
});
