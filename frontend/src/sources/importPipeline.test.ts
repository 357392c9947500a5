import { describe, expect, it, vi } from 'vitest';
import {
  SCOPE_ERROR,
  buildProposals,
  chatTurns,
  classify,
  cleanTitle,
  djb2Hex,
  dropRepeated,
  githubItems,
  isHype,
  looksLikeMarkdown,
  markdownSections,
  pasteItems,
  ruleClassify,
  slugify,
  type ImportItem,
} from './importPipeline';

const AT = '2026-01-02T03:04:05.000Z';

describe('item hash', () => {
  it.each([
    ['', '00001505'],
    ['a', '0002b606'],
    ['abc', '0b885c8b'],
    // UTF-16 units, not UTF-8 bytes: one unit for 가 (U+AC00), two for 😀
    ['가', '000361a5'],
    ['😀', djb2Ref('😀')],
  ])('djb2 of %j is %s', (text, hex) => {
    expect(djb2Hex(text)).toBe(hex);
  });

  it('wraps at 32 bits and keeps 8 digits', () => {
    const long = 'x'.repeat(1000);
    expect(djb2Hex(long)).toMatch(/^[0-9a-f]{8}$/);
    expect(djb2Hex(long)).toBe(djb2Ref(long));
  });
});

// A BigInt reference, so the 32-bit arithmetic of the module is checked against plain maths.
function djb2Ref(text: string): string {
  let h = 5381n;
  for (let i = 0; i < text.length; i++) h = (h * 33n + BigInt(text.charCodeAt(i))) % 2n ** 32n;
  return h.toString(16).padStart(8, '0');
}

describe('titles and slugs', () => {
  it('cleans white space and cuts at 200 units', () => {
    expect(cleanTitle('  a \n\t b  ')).toBe('a b');
    expect(cleanTitle('y'.repeat(200))).toBe('y'.repeat(200));
    expect(cleanTitle('y'.repeat(201))).toBe(`${'y'.repeat(199)}…`);
  });

  it.each([
    ['Notes', 'notes'],
    ['**Bold** `code` [link](x)', 'bold-code-linkx'],
    ['  --Hello, World!--  ', 'hello-world'],
    ['회의 메모 2026', '회의-메모-2026'],
    ['!!!', 'section'],
    ['a'.repeat(70), 'a'.repeat(60)],
  ])('slug of %j is %j', (heading, slug) => {
    expect(slugify(heading)).toBe(slug);
  });
});

describe('markdown sections', () => {
  it('gives the intro, repeated headings -2, -3, and checksums over id and body', () => {
    const text = 'Intro line\r\n\r\n# Notes\r\nfirst\n## Notes\nsecond\n### Notes\n\n#### Plan\n';
    const items = markdownSections(text, 'markdown_docs', '/docs/a.md', AT);
    expect(items.map((i) => [i.externalId, i.title, i.body])).toEqual([
      ['intro', '(intro)', 'Intro line'],
      ['notes', 'Notes', 'first'],
      ['notes-2', 'Notes', 'second'],
      ['notes-3', 'Notes', ''],
      ['plan', 'Plan', ''],
    ]);
    expect(items[1]!.checksum).toBe(djb2Hex('/docs/a.md#notes\nfirst'));
    expect(items.every((i) => i.sourceKind === 'markdown_docs' && i.occurredAt === AT)).toBe(true);
  });

  it.each([
    ['a lone "#"', '#\nbody'],
    ['"#" and blanks only', '##   \nbody'],
    ['seven "#"', '####### seven\nbody'],
    ['no blank after "#"', '#tag\nbody'],
  ])('%s starts no section', (_, text) => {
    const items = markdownSections(text, 'markdown_docs', 'f', AT);
    expect(items.map((i) => i.externalId)).toEqual(['intro']);
  });

  it('a blank intro gives no item', () => {
    expect(markdownSections('\n  \n# H\nx', 'markdown_docs', 'f', AT).map((i) => i.externalId)).toEqual(['h']);
  });
});

describe('chat turns and the paste', () => {
  it('three paragraphs, the second spoken by Alice', () => {
    const items = chatTurns('Hello there\n\n\nAlice: I think so\nsecond line\n\nok: \n', 'pasted', AT);
    expect(items.map((i) => [i.externalId, i.title])).toEqual([
      ['turn-1', 'Message 1'],
      ['turn-2', 'Alice said'],
      ['turn-3', 'Message 3'],
    ]);
    expect(items[1]!.checksum).toBe(djb2Hex('pasted#turn-2\nAlice: I think so\nsecond line'));
  });

  it.each([
    ['a name of 41 characters', `${'n'.repeat(41)}: hi`, 'Message 1'],
    ['a name with other characters', 'Dr/Who: hi', 'Message 1'],
    ['no blank after the colon', 'Bob:hi', 'Message 1'],
    ['a name with dots and blanks', ' J. R. Bob_1 - x: hi', 'J. R. Bob_1 - x said'],
  ])('%s', (_, text, title) => {
    expect(chatTurns(text, 'pasted', AT)[0]!.title).toBe(title);
  });

  it('a paste with a heading line is cut into sections, else into turns', () => {
    expect(looksLikeMarkdown('a\n## Plan\nb')).toBe(true);
    expect(looksLikeMarkdown('a\n#\nb')).toBe(false);
    expect(pasteItems('a\n## Plan\nb', AT).map((i) => [i.sourceKind, i.sourceId, i.externalId])).toEqual([
      ['chat_paste', 'pasted', 'intro'],
      ['chat_paste', 'pasted', 'plan'],
    ]);
    expect(pasteItems('a\n\nb', AT).map((i) => i.externalId)).toEqual(['turn-1', 'turn-2']);
  });
});

describe('GitHub items', () => {
  it('makes ids, titles and checksums from the answer; a missing time is the run time', () => {
    const items = githubItems(
      'octo',
      'hello',
      [
        { kind: 'issue', number: 7, title: 'Crash  on start', body: 'b', url: 'https://x/7', updatedAt: '2026-01-01T00:00:00Z' },
        { kind: 'pr', number: 8, title: 'Fix', body: '', url: 'https://x/8', updatedAt: '' },
      ],
      AT,
    );
    expect(items).toEqual([
      {
        sourceKind: 'github',
        sourceId: 'github/octo/hello',
        externalId: 'issue-7',
        title: '#7 Crash on start',
        body: 'b',
        occurredAt: '2026-01-01T00:00:00Z',
        checksum: djb2Hex('https://x/7\nb'),
      },
      expect.objectContaining({ externalId: 'pr-8', title: '#8 Fix', occurredAt: AT }),
    ]);
    expect(githubItems('o', 'r', { message: 'no' }, AT)).toEqual([]);
  });
});

describe('repeated items', () => {
  const item = (over: Partial<ImportItem>): ImportItem => ({
    sourceKind: 'chat_paste',
    sourceId: 'pasted',
    externalId: 'turn-1',
    title: 'T',
    body: 'B',
    occurredAt: AT,
    checksum: 'c1',
    ...over,
  });

  it('keys by id and checksum, else by the normalised title, time and body', () => {
    const { kept, duplicates } = dropRepeated([
      item({}),
      item({}),
      item({ checksum: 'c2' }),
      item({ sourceKind: 'github' }),
      item({ externalId: '', title: ' Same  Title', body: 'Body  text' }),
      item({ externalId: '', title: 'same title', body: ' body text ' }),
      item({ externalId: '', title: 'same title', body: 'body text', occurredAt: 'later' }),
    ]);
    expect(duplicates).toBe(2);
    expect(kept.map((k) => [k.sourceKind, k.checksum, k.title, k.occurredAt])).toEqual([
      ['chat_paste', 'c1', 'T', AT],
      ['chat_paste', 'c2', 'T', AT],
      ['github', 'c1', 'T', AT],
      ['chat_paste', 'c1', ' Same  Title', AT],
      ['chat_paste', 'c1', 'same title', 'later'],
    ]);
  });
});

describe('classification', () => {
  it.each([
    ['an action card', 'next_action', 'work_item'],
    ['다음 할 것: 만들기', 'next_action', 'work_item'],
    ['We DECIDED on Postgres', 'decision', 'decision'],
    ['blocked by legal', 'blocked_work', 'issue'],
    ['shipping risk', 'release_risk', 'issue'],
    ['the app crashes', 'open_issue', 'issue'],
    ['a refund for the client', 'customer_request', 'customer'],
    ['tests failing on main', 'test_failure', 'issue'],
    ['테스트   실패', 'test_failure', 'issue'],
    ['quarterly notes', 'project_summary', 'structure'],
    // inside longer words, and in rule order: "build" comes before "bug"
    ['debugging the rebuild', 'next_action', 'work_item'],
  ])('rules: %j → %s', (text, kind, nodeType) => {
    expect(ruleClassify(text)).toEqual({ kind, nodeType });
  });

  it.each([
    ['revenue doubled', true],
    ['매출 보고', true],
    ['costs $5 a month', true],
    ['costs $ five', false],
    ['글로벌 시장', true],
    ['글로벌시장', true],
    ['글로벌 큰 시장', false],
    ['plain notes', false],
  ])('hype: %j → %s', (text, hype) => {
    expect(isHype(text)).toBe(hype);
  });

  it.each([
    ['a confident answer wins', { ranked: [{ label: 'decision', score: 0.3 }] }, { kind: 'decision', nodeType: 'decision' }],
    ['an unlisted label is structure', { ranked: [{ label: 'follow_up', score: 0.9 }] }, { kind: 'follow_up', nodeType: 'structure' }],
    ['a low score falls back to the rules', { ranked: [{ label: 'decision', score: 0.29 }] }, { kind: 'customer_request', nodeType: 'customer' }],
    ['an empty list falls back', { ranked: [] }, { kind: 'customer_request', nodeType: 'customer' }],
    ['no answer falls back', null, { kind: 'customer_request', nodeType: 'customer' }],
  ])('classifier: %s', async (_, answer, expected) => {
    expect(await classify('T\na refund please', async () => answer)).toEqual(expected);
  });

  it('a failing classifier falls back, and a blank text never asks it', async () => {
    expect(await classify('refund', () => Promise.reject(new Error('brain not reachable')))).toEqual({ kind: 'customer_request', nodeType: 'customer' });
    const spy = vi.fn();
    expect(await classify(' \n ', spy)).toEqual({ kind: 'project_summary', nodeType: 'structure' });
    expect(spy).not.toHaveBeenCalled();
  });
});

describe('proposals', () => {
  const base: ImportItem = {
    sourceKind: 'markdown_docs',
    sourceId: '/d/a.md',
    externalId: 'notes',
    title: 'Notes',
    body: 'plain',
    occurredAt: AT,
    checksum: 'x',
  };

  it('builds every key; bodies are cut at 600 and redacted; hype makes a hypothesis', async () => {
    const [p, q] = await buildProposals(
      [base, { ...base, externalId: 'money', title: 'Money', body: `revenue ${'a'.repeat(700)}` }],
      'acme',
      AT,
      null,
    );
    expect(p).toEqual({
      proposalId: '/d/a.md#notes',
      kind: 'project_summary',
      startupId: 'acme',
      title: 'Notes',
      body: 'plain',
      sourceItemIds: ['/d/a.md#notes'],
      proposedNodeType: 'structure',
      proposedEdges: [],
      provenance: 'inferred',
      confidence: 'medium',
      userDecision: 'pending',
      createdAt: AT,
    });
    expect(p).not.toHaveProperty('proposedDomain');
    expect(q!.provenance).toBe('hypothesis');
    expect(q!.body).toBe(`revenue ${'a'.repeat(592)}…`);
    const [r] = await buildProposals([{ ...base, body: 'x'.repeat(700) }], 'acme', AT, null);
    expect(r!.body).toBe(`${'x'.repeat(600)}…`);
    const [s] = await buildProposals([{ ...base, body: 'token=abcd1234secret and password: "hunter22"' }], 'acme', AT, null);
    expect(s!.body).toBe('token=[REDACTED] and password: "[REDACTED]"');
  });

  it('a blank startup id fails the run', async () => {
    await expect(buildProposals([base], '  ', AT, null)).rejects.toThrow(SCOPE_ERROR);
  });
});
