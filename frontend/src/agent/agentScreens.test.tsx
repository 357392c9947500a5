import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import { createSessionStatusStore } from '../sessions/sessionStatus';
import { memoryStore } from '../state/storage';
import type { InvokeFn } from '../summary/summaryState';
import { blocksIn, cardHeadline, flowCards, messageCard, readMessages, tokens, toolsLine, withoutBlocks } from './format';
import { renderMarkdown } from './markdown';
import { paneMessages } from './SessionFlow';
import { CARD_BROKEN, SummaryCard } from './SummaryCard';

afterEach(cleanup);

const draw = (card: unknown, lang: 'en' | 'ko' = 'en') =>
  render(
    <TextProvider store={memoryStore({ 'veskel.lang': lang })}>
      <SummaryCard card={card} />
    </TextProvider>,
  ).container;

describe('card renderer', () => {
  it('draws hostile members as text: no element, handler or script reaches the page', () => {
    const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>';
    const box = draw({ kind: 'recap', data: { headline: evil, changed: [{ change: 'added', what: evil, path: '<b>p</b>' }], next_step: evil } });
    expect(box.querySelector('img, script, b')).toBeNull();
    expect(box.textContent).toContain('<script>window.__pwned=1</script>');
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it.each([
    ['recap', { kind: 'recap', data: { headline: 'Login fixed', tone: 'warning', changed: [{ change: 'deleted', what: 'old route', path: 'src/a.ts' }], next_step: 'deploy' } }, ['Login fixed', '⚠️', '−', 'src/a.ts', 'Next', 'deploy']],
    ['plan', { kind: 'plan', data: { title: 'Migrate', phase: 'stuck', elapsed_s: 125, steps: [{ name: 'a', status: 'done' }, { name: 'b', status: 'now' }], files_touched: ['x.ts'] } }, ['Migrate', 'Stuck', '2:05', 'Files', 'x.ts']],
    ['question', { kind: 'question', data: { question: 'Which DB?', urgency: 'blocking', options: [{ label: 'Postgres', recommended: true, pros: ['solid'], cons: ['ops'] }], default_hint: 'pick one' } }, ['Which DB?', 'Needs you', 'Postgres', 'Recommended', '✓ solid', '✗ ops', '💡 pick one']],
    ['note without data', { kind: 'note', title: 'Hi', body: 'just chatting', bullets: ['one'] }, ['Hi', 'just chatting', 'one']],
    ['concept', { kind: 'concept', data: { concept: 'Cache', tagline: 'keep close', analogy: { name: 'a fridge', icon: '🧊' }, comparison: { without: { label: 'slow', steps: ['walk'], metric: '2s' }, with: { label: 'fast', steps: ['grab'], metric: '0.1s' } }, tradeoffs: { pros: ['speed'], cons: ['stale'] }, real_world: 'Redis' } }, ['Cache', '🧊 Like: a fridge', 'Without', 'slow', '⏱ 2s', 'Pros', 'speed', 'In practice', 'Redis']],
    ['unknown kind', { kind: 'mystery', x: 1 }, ['Summary', '"mystery"']],
    ['verify lists', { kind: 'note', data: { title: 't', verify: { confirmed: ['tests pass'], unverified: ['prod'] } } }, ['검증 · VERIFIED / UNVERIFIED', '✓ tests pass', '? prod']],
  ])('%s', (_name, card, texts) => {
    const text = draw(card).textContent ?? '';
    for (const t of texts) expect(text).toContain(t);
  });

  it('Korean labels follow the interface language', () => {
    const text = draw({ kind: 'plan', data: { title: 'x', steps: [] } }, 'ko').textContent ?? '';
    expect(text).toContain('작업 중');
  });

  it.each([null, 'text', 42, []])('a card that is not an object (%j) shows the format warning', (card) => {
    expect(draw(card).textContent).toBe(CARD_BROKEN);
  });

  it('members of the wrong type fall back to their defaults', () => {
    const text = draw({ kind: 'recap', data: { headline: { nested: 1 }, title: 'fallback', changed: 'nope', tone: 7 } }).textContent ?? '';
    expect(text).toContain('fallback');
    expect(text).toContain('✅');
  });
});

describe('markdown', () => {
  it.each([
    ['<script>alert(1)</script>hi', 'script'],
    ['<img src=x onerror=alert(1)>', 'img'],
    ['[x](javascript:alert(1))', 'a[href]'],
    ['<iframe src="https://evil"></iframe>', 'iframe'],
    ['<a href="#" onclick="alert(1)">x</a>', '[onclick]'],
    ['<div style="position:fixed">x</div>', '[style]'],
    ['<form action="https://evil"><input></form>', 'form, input'],
  ])('strips %s', (md, selector) => {
    const box = document.createElement('div');
    box.innerHTML = renderMarkdown(md);
    expect(box.querySelector(selector)).toBeNull();
  });

  it('shows raw HTML in the text as text', () => {
    const box = document.createElement('div');
    box.innerHTML = renderMarkdown('Fix <b>this</b> <img src=x onerror=alert(1)>\n\n<div>block</div>');
    expect(box.querySelector('b, img, div')).toBeNull();
    expect(box.textContent).toContain('Fix <b>this</b> <img src=x onerror=alert(1)>');
    expect(box.textContent).toContain('<div>block</div>');
  });

  it('keeps ordinary markdown: code, lists, safe links', () => {
    const box = document.createElement('div');
    box.innerHTML = renderMarkdown('**bold** `src/a.ts:3`\n\n- one\n\n```ts\nconst a = 1;\n```\n\n[docs](https://example.com)');
    expect(box.querySelector('strong')?.textContent).toBe('bold');
    expect(box.querySelector('p code')?.textContent).toBe('src/a.ts:3');
    expect(box.querySelector('pre code.language-ts')).not.toBeNull();
    expect(box.querySelector('a')?.getAttribute('rel')).toBe('noopener noreferrer');
  });
});

describe('session screen texts', () => {
  it.each([
    [999, '999'],
    [1000, '1.0k'],
    [12_345, '12.3k'],
    [1_000_000, '1.0M'],
    [2_560_000, '2.6M'],
  ])('tokens(%d) = %s', (n, s) => expect(tokens(n)).toBe(s));

  it('tool line: distinct names in order of first use, repeats counted', () => {
    expect(toolsLine(['Read', 'Bash', 'Read', 'Edit', 'Read'])).toBe('Read ×3 · Bash · Edit');
  });

  it('headline: the first present member, in order', () => {
    expect(cardHeadline({ kind: 'question', data: { question: 'Q?', name: 'n' } })).toBe('Q?');
    expect(cardHeadline({ kind: 'concept', concept: 'C' })).toBe('C');
    expect(cardHeadline({ kind: 'note', data: {} })).toBeNull();
  });

  it('flow cards: the message card, then other complete blocks in its text, the same block skipped', () => {
    const own = { kind: 'note', data: { title: 'own' } };
    const other = { kind: 'recap', data: { headline: 'other' } };
    const text = `a <tv-summary>${JSON.stringify(own)}</tv-summary> b <tv-summary>${JSON.stringify(other)}</tv-summary> <tv-summary>not json</tv-summary> <tv-summary>{"kind":1}`;
    const { messages } = readMessages({
      messages: [
        { role: 'user', text: 'hi', tools: [], ts: '' },
        { role: 'assistant', text, tools: [], ts: '', summary: own },
        { role: 'assistant', text: 'plain', tools: [], ts: '', summary: { no: 'kind' } },
      ],
      truncated: false,
      total: 3,
    });
    expect(flowCards(messages)).toEqual([own, other]);
    expect(blocksIn('<tv-summary>{"kind":"a"}')).toEqual([]);
  });

  it("a Codex or Antigravity reply keeps its block in the text: the log shows the last card and the text without blocks", () => {
    const plan = { kind: 'plan', data: { title: 'first' } };
    const recap = { kind: 'recap', data: { headline: 'second' } };
    const text = `Done.\n<tv-summary>${JSON.stringify(plan)}</tv-summary>\nThen more.\n<tv-summary>${JSON.stringify(recap)}</tv-summary>`;
    expect(messageCard({ role: 'assistant', text, summary: null })).toEqual(recap);
    expect(withoutBlocks(text)).toBe('Done.\n\nThen more.');
    // the message's own card wins; a user's text is never read for one
    expect(messageCard({ role: 'assistant', text, summary: plan })).toEqual(plan);
    expect(messageCard({ role: 'user', text })).toBeNull();
    // an unfinished block is left as written, and a block that is not a card gives none
    expect(withoutBlocks('a <tv-summary>{"kind":"note"')).toBe('a <tv-summary>{"kind":"note"');
    expect(messageCard({ role: 'assistant', text: 'x <tv-summary>not json</tv-summary>' })).toBeNull();
    expect(withoutBlocks('x <tv-summary>not json</tv-summary>')).toBe('x');
  });

  it('reads a truncated transcript answer', () => {
    const r = readMessages({ messages: [{ role: 'assistant', text: 'x', tools: ['Bash', 3], ts: 't' }, { role: 'system' }], truncated: true, total: 900 });
    expect(r).toEqual({ messages: [{ role: 'assistant', text: 'x', tools: ['Bash'], ts: 't' }], truncated: true, total: 900 });
  });
});

describe('session flow sources', () => {
  // A back end that answers from a table (an Error for a failure) and keeps the calls.
  function backEnd(answers: Record<string, unknown>) {
    const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (a === undefined || a instanceof Error) throw a ?? `not implemented yet: ${cmd}`;
      return a;
    }) as InvokeFn;
    return { invoke, calls };
  }
  const reply = { role: 'assistant', text: 'done <tv-summary>{"kind":"note","data":{"title":"t"}}</tv-summary>', tools: [], ts: '' };

  it("an Antigravity pane is read from its transcript by the agent's start time, and from its screen while none is found", async () => {
    const status = createSessionStatusStore(memoryStore(), () => 5000);
    status.setProvider('p1', 'antigravity');
    const be = backEnd({ read_antigravity_transcript: { messages: [reply], truncated: false, total: 1 }, pane_capture_text: 'screen text' });
    expect(flowCards(await paneMessages(be.invoke, status, 'p1'))).toEqual([{ kind: 'note', data: { title: 't' } }]);
    expect(be.calls).toEqual([{ cmd: 'read_antigravity_transcript', args: { path: null, sinceMs: 5000, allowLatest: false } }]);

    const none = backEnd({ read_antigravity_transcript: new Error('no Antigravity session found for this pane yet'), pane_capture_text: '  screen text \n' });
    expect(await paneMessages(none.invoke, status, 'p1')).toEqual([{ role: 'assistant', text: 'screen text', tools: [], ts: '' }]);
    expect(none.calls.map((c) => c.cmd)).toEqual(['read_antigravity_transcript', 'pane_capture_text']);
  });

  it('a pane known only as Antigravity, with no start time, may take the newest transcript', async () => {
    const status = createSessionStatusStore(memoryStore(), () => 5000);
    status.setProvider('p2', 'antigravity', null);
    const be = backEnd({ read_antigravity_transcript: { messages: [], truncated: false, total: 0 } });
    expect(await paneMessages(be.invoke, status, 'p2')).toEqual([]);
    expect(be.calls[0]!.args).toEqual({ path: null, sinceMs: null, allowLatest: true });
  });
});
