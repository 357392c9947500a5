import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CustomerOpsCenter } from '../customers/CustomerOpsCenter';
import { MarketingCommandCenter } from '../marketing/MarketingCommandCenter';
import { CONTACTS_KEY, MARKETING_CONTACT_LEDGER_HEADERS } from '../marketing/model';
import { CUSTOMER_WORK_LEDGER_HEADERS } from '../customers/model';
import { memoryStore, type KeyValueStore } from '../state/storage';
import { CLAIM_BLOCKERS, CONCEPTS, DANGEROUS_TO_CLAIM, FRESHNESS, HOSTILE_SCENARIOS, PRODUCT_AREAS, REPOSITORY_SIGNALS, SCOPE_INTEGRITY } from './content';
import { GlossaryPanel } from './GlossaryPanel';
import { DEPRECATED_TERMS, GLOSSARY_CATEGORIES, TERM_COUNT } from './glossaryData';
import {
  checklistText,
  countStatuses,
  deriveRepositorySignals,
  learningNoteText,
  matchingAreas,
  parseReference,
  parseVerificationSummary,
  shownArea,
  type ProductArea,
} from './manual';
import OwnerManualPanelContent from './OwnerManualPanelContent';

let clipboard: string[] = [];
let clipboardFails = false;
beforeEach(() => {
  clipboard = [];
  clipboardFails = false;
  Object.defineProperty(navigator, 'clipboard', {
    configurable: true,
    value: { writeText: async (t: string) => (clipboardFails ? Promise.reject(new Error('denied')) : void clipboard.push(t)) },
  });
});
afterEach(cleanup);

describe('owner manual content', () => {
  it('keeps the fixed shape', () => {
    expect([CONCEPTS.length, DANGEROUS_TO_CLAIM.size, HOSTILE_SCENARIOS.length, CLAIM_BLOCKERS.length, SCOPE_INTEGRITY.pipeline.length]).toEqual([64, 10, 14, 6, 9]);
    expect(PRODUCT_AREAS.map((a) => a.productArea)).toEqual([
      'Davedaz Udedizo',
      'Operating Memory / GraphStore',
      'Connector Action Runtime',
      'Pack / Screen Factory',
      'Work Console',
      'MCP Server',
      'Windows / SessionBackend',
      'Billing / Release',
    ]);
    expect(CONCEPTS.map((c) => c.id)).toEqual(Array.from({ length: 64 }, (_, i) => i + 1));
    expect(CLAIM_BLOCKERS.every((b) => b.startsWith('Do not claim'))).toBe(true);
    expect(SCOPE_INTEGRITY.pipeline[0]).toBe('feedback classification');
    expect(SCOPE_INTEGRITY.pipeline[8]).toBe('graph memory record');
    const counts = FRESHNESS.statusCounts;
    expect(counts.implemented + counts.partial + counts.planned + counts['not-started']).toBe(64);
    expect(counts).toEqual(countStatuses(CONCEPTS));
  });

  it('reads the compiled-in backlog and result documents', () => {
    expect(REPOSITORY_SIGNALS.parseState).toBe('parsed');
    expect(REPOSITORY_SIGNALS.activeBacklogRef).toBe('docs/owner/backlog.md');
    expect(REPOSITORY_SIGNALS.nextWaveCandidates.length).toBeGreaterThan(0);
    expect(REPOSITORY_SIGNALS.resultDocCount).toBeGreaterThan(0);
  });
});

describe('backlog and verification-summary readers', () => {
  const backlog = [
    '# Backlog',
    '## 3. Other',
    '| A0 | nope | Not this table | `x.md` |',
    '##   7. Next Wave Candidates',
    '',
    '| Merge order | Id | Title | Prompt path |',
    '|---|---|---|---|',
    '| A1 | one | First | `docs/one.md` |',
    '  | B2 | two | Second | docs/two.md |  ',
    '| C3 | three | Third | `c.md` |',
    '| D4 |  | No id | d.md |',
    '| E5 | five | Five cells | e.md | extra |',
    'not a row',
    '## 8. Later',
    '| A9 | nine | After the section | n.md |',
    '',
    'Wave verification run on integrated main:',
    '',
    'some words first',
    '- ctest passed',
    '- vitest passed',
    '',
    '- not this one',
  ].join('\n');

  it('takes the four-cell rows of the first candidates section only', () => {
    const s = deriveRepositorySignals('docs/b.md', backlog, ['r1.md', 'r2.md']);
    expect(s.nextWaveCandidates).toEqual([
      { order: 'A1', id: 'one', title: 'First', promptPath: 'docs/one.md', phase: 'A' },
      { order: 'B2', id: 'two', title: 'Second', promptPath: 'docs/two.md', phase: 'B' },
      { order: 'C3', id: 'three', title: 'Third', promptPath: 'c.md', phase: 'unknown' },
    ]);
    expect(s).toMatchObject({ sourceLabel: 'Active backlog and result docs', parseState: 'parsed', resultDocCount: 2 });
    expect(s.latestVerificationSummary).toEqual(['ctest passed', 'vitest passed']);
  });

  it('is degraded without the heading', () => {
    const s = deriveRepositorySignals('b.md', backlog.replace('Next Wave Candidates', 'Candidates'), []);
    expect(s.parseState).toBe('degraded');
    expect(s.nextWaveCandidates).toEqual([]);
    expect(parseVerificationSummary('nothing here')).toEqual([]);
  });
});

const area = (id: string, status: ProductArea['status'], extra: Partial<ProductArea> = {}): ProductArea => ({
  id,
  productArea: id.toUpperCase(),
  status,
  whatItDoes: `${id} does things`,
  currentStatus: 'now',
  codeEntryPoints: [],
  testFiles: [],
  docRefs: [],
  verificationCommands: [],
  testSteps: [],
  remainingGaps: [],
  learningChecklist: [],
  explainBackPrompts: [],
  groundedRefs: [],
  hostileRisks: [],
  ...extra,
});

describe('area search and filter', () => {
  const areas = [
    area('alpha', 'implemented', { hostileRisks: [{ scenarioId: 3, status: 'partial', relevance: 'masked', refs: ['src/a.cpp'] }] }),
    area('beta', 'partial', { testFiles: ['tests/beta_test.cpp'], hostileRisks: [{ scenarioId: 1, status: 'covered', relevance: 'locks', refs: [] }] }),
    area('gamma', 'not-started', { hostileRisks: [{ scenarioId: 99, status: 'remaining-gap', relevance: 'open', refs: [] }] }),
  ];
  const ids = (xs: ProductArea[]) => xs.map((a) => a.id);

  it.each([
    ['all', '', ['alpha', 'beta', 'gamma']],
    ['partial', '', ['beta']],
    ['risk', '', ['alpha', 'gamma']],
    ['all', '  BETA_TEST ', ['beta']],
    ['all', 'secret leakage', ['alpha']],
    ['all', 'scenario 99', ['gamma']],
    ['risk', 'locks', []],
  ] as const)('filter %s, search %j', (filter, search, expected) => {
    expect(ids(matchingAreas(areas, HOSTILE_SCENARIOS, filter, search))).toEqual(expected);
  });

  it('shows the selected match, else the first match, else the selected area, else the first', () => {
    expect(shownArea(areas, areas, 'beta')?.id).toBe('beta');
    expect(shownArea(areas, [areas[2]!], 'beta')?.id).toBe('gamma');
    expect(shownArea(areas, [], 'beta')?.id).toBe('beta');
    expect(shownArea(areas, [], 'gone')?.id).toBe('alpha');
  });
});

describe('references and copy texts', () => {
  it.each([
    ['src/a.cpp:12:5', { path: 'src/a.cpp', line: 12, column: 5 }],
    ['src/a.cpp:12', { path: 'src/a.cpp', line: 12, column: null }],
    ['src/a.cpp:12-40', { path: 'src/a.cpp', line: 12, column: null }],
    ['src/a.cpp', { path: 'src/a.cpp', line: 1, column: null }],
    ['ctest -R x', { path: 'ctest -R x', line: 1, column: null }],
  ])('%s', (ref, parsed) => {
    expect(parseReference(ref)).toEqual(parsed);
  });

  const sample = area('alpha', 'partial', {
    productArea: 'Alpha',
    codeEntryPoints: ['src/a.cpp'],
    testFiles: ['tests/a_test.cpp'],
    docRefs: ['README.md'],
    verificationCommands: ['ctest -R a'],
    testSteps: ['Open it'],
    remainingGaps: ['No UI'],
    learningChecklist: ['Where it lives'],
    explainBackPrompts: ['Explain it'],
    groundedRefs: ['src/b.cpp'],
    hostileRisks: [{ scenarioId: 1, status: 'covered', relevance: 'locks', refs: ['src/lock.cpp'] }],
  });

  it('writes the checklist', () => {
    expect(checklistText(sample, HOSTILE_SCENARIOS)).toBe(
      [
        'Product area: Alpha', 'Status: Partial', '', 'Concept explanation:', 'alpha does things', '', 'Current status:', 'now', '',
        'Related code files:', '- src/a.cpp', '', 'Related test files:', '- tests/a_test.cpp', '', 'Related docs:', '- README.md', '',
        'Verification commands:', '- ctest -R a', '', 'Owner test checklist:', '- Open it', '', 'Learning checklist:', '- [ ] Where it lives', '',
        'Explain-back prompts:', '- Explain it', '', 'Related hostile scenarios:', '- 1. local file write concurrency [covered]: locks', '',
        'Remaining gaps:', '- No UI', '', 'Grounded refs:', '- src/b.cpp', '- src/lock.cpp',
      ].join('\n'),
    );
  });

  it('writes the learning note', () => {
    expect(learningNoteText(sample, HOSTILE_SCENARIOS)).toBe(
      [
        'LEARNING NOTE - Alpha', '', 'What I should be able to explain:', 'alpha does things', '', 'Current product truth:', 'now', '',
        'Proof map:', '- Code: src/a.cpp', '- Test: tests/a_test.cpp', '- Doc: README.md', '', 'Self-check:', '- [ ] Where it lives', '',
        'Explain it back:', '- Explain it', '', 'Do not overclaim:', '- No UI', '', 'Relevant hostile scenarios:', '- 1. local file write concurrency (covered)',
      ].join('\n'),
    );
  });
});

describe('owner manual screen', () => {
  it('filters concepts by claim risk', () => {
    render(<OwnerManualPanelContent startupId="s" invoke={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: /^Claim risks/ }));
    const shown = CONCEPTS.filter((c) => c.status === 'not-started' || DANGEROUS_TO_CLAIM.has(c.id));
    expect(screen.getByText(`Showing ${shown.length} of 64 concepts. Claim risks include not-started and dangerous-to-claim concepts.`)).toBeTruthy();
  });

  it('keeps the shown card when a search matches nothing', () => {
    render(<OwnerManualPanelContent startupId="s" invoke={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Work Console' }));
    fireEvent.change(screen.getByLabelText('Search product areas'), { target: { value: 'zzz-nothing' } });
    expect(screen.getByText('No product area matches this search/filter.')).toBeTruthy();
    expect(screen.getByText('0/8 areas')).toBeTruthy();
    expect(screen.getByRole('article', { name: 'Work Console' })).toBeTruthy();
  });

  it.each([
    ['no startup id', '  ', null, 'open unavailable: no project startup grant is available; copied'],
    ['the editor missing', 's', new Error('cursor command not found'), 'open unavailable: the editor command was not found; copied'],
    ['an opened file', 's', undefined, 'opened'],
  ])('Open with %s', async (_name, startupId, failure, message) => {
    const invoke = vi.fn(async () => {
      if (failure) throw failure;
      return {};
    });
    render(<OwnerManualPanelContent startupId={startupId} invoke={invoke} />);
    const ref = PRODUCT_AREAS[0]!.codeEntryPoints[0]!;
    const row = screen.getAllByText(ref)[0]!.closest('li')!;
    fireEvent.click(row.querySelector('button')!);
    await waitFor(() => expect(row.textContent).toContain(message));
    expect(clipboard).toEqual(failure === undefined ? [] : [ref]);
    if (startupId.trim()) expect(invoke).toHaveBeenCalledWith('open_source_location', { startupId: 's', path: ref, line: 1, column: null, editor: 'cursor' });
    else expect(invoke).not.toHaveBeenCalled();
  });

  it('copies the checklist and marks the button for a moment', async () => {
    render(<OwnerManualPanelContent startupId="s" invoke={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Copy checklist' }));
    await screen.findByRole('button', { name: 'Copied' });
    expect(clipboard[0]).toBe(checklistText(PRODUCT_AREAS[0]!, HOSTILE_SCENARIOS));
  });
});

describe('glossary', () => {
  it('has 131 terms in the seven categories and three deprecated terms', () => {
    expect(GLOSSARY_CATEGORIES.map((c) => c.terms.length)).toEqual([19, 16, 19, 18, 21, 20, 18]);
    expect(TERM_COUNT).toBe(131);
    expect(DEPRECATED_TERMS.map((d) => d.term)).toEqual(['Workspace', 'Zone', 'WorkspacePicker']);
    const all = GLOSSARY_CATEGORIES.flatMap((c) => c.terms);
    expect(all.find((t) => t.code === 'node')?.ko).toBe('노드');
    expect(all.find((t) => t.code === 'edge')?.ko).toBe('엣지 (연결선)');
    expect(all.find((t) => t.code === 'Dry run')?.ko).toBe('드라이런');
  });

  it('reopens in English after Korean, and shows no comparison line for a term without one', () => {
    const { rerender } = render(<GlossaryPanel open onClose={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: '🇬🇧 English · 한 →' }));
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('📖 톨바네 용어집');
    rerender(<GlossaryPanel open={false} onClose={() => {}} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender(<GlossaryPanel open onClose={() => {}} />);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('📖 Veskel Glossary');
    expect(document.querySelectorAll('[data-term]')).toHaveLength(131);
    const dryRun = screen.getByText('Dry run').closest('[data-term]')!;
    expect(dryRun.textContent).not.toContain('🔸');
    expect(screen.getByText(/Shift\+G · Esc|⌘⇧G · Esc/)).toBeTruthy();
  });

  it('closes on Escape without the key reaching the page, and not on a click inside', () => {
    const onClose = vi.fn();
    const shell = vi.fn();
    document.addEventListener('keydown', shell);
    try {
      render(<GlossaryPanel open onClose={onClose} />);
      fireEvent.click(screen.getByRole('dialog'));
      fireEvent.click(screen.getByText('Hierarchy — 4 levels'));
      expect(onClose).not.toHaveBeenCalled();
      act(() => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      });
      expect(onClose).toHaveBeenCalledTimes(2);
      expect(shell).not.toHaveBeenCalled();
      fireEvent.click(screen.getByRole('dialog').parentElement!);
      expect(onClose).toHaveBeenCalledTimes(3);
    } finally {
      document.removeEventListener('keydown', shell);
    }
  });
});

describe('ledger screens', () => {
  const NOW = new Date(2026, 5, 18, 9).getTime();
  const failing: KeyValueStore = { get: () => null, set: () => false, remove: () => false, keys: () => [] };

  it('counts a pasted contact ledger with a multi-line notes cell, saves it, and reads it back on reopening', () => {
    const store = memoryStore();
    const head = MARKETING_CONTACT_LEDGER_HEADERS.join(',');
    // id, segment, name, handle_or_email, channel, source_url, relevance, status, …, notes
    const text = `${head}\nc1,solo_founder,Mina,,x,,,target,,,,,,"met at a meetup\nwants a demo"\nc2,agency_or_freelancer,,,,,,replied,,,,,,`;
    const first = render(<MarketingCommandCenter startupId="s1" startupName="Acme" nodes={[]} nowMs={NOW} store={store} />);
    expect(screen.getByText('No marketing data yet. Add your contacts and content calendar directly with the CSV import below.')).toBeTruthy();
    expect(screen.queryByText(/Load sample playbook/)).toBeNull();
    fireEvent.change(screen.getByRole('textbox', { name: 'Contact ledger' }), { target: { value: text } });
    expect(screen.getByText('Content 0 · Leads 2 · Awaiting approval 0')).toBeTruthy();
    expect(screen.getByText('Contact ledger / valid')).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Save CSV' })[0]!);
    expect(screen.getByText('CSV saved locally.')).toBeTruthy();
    expect(store.get(CONTACTS_KEY('s1'))).toBe(text);
    first.unmount();
    render(<MarketingCommandCenter startupId="s1" startupName="Acme" nodes={[]} nowMs={NOW} store={store} />);
    expect((screen.getByRole('textbox', { name: 'Contact ledger' }) as HTMLTextAreaElement).value).toBe(text);
  });

  it('reports a save that storage refuses and keeps the editor text; Reset puts the template in without saving', () => {
    render(<CustomerOpsCenter startupId="s1" startupName="Acme" nodes={[]} nowMs={NOW} store={failing} />);
    const editor = screen.getByRole('textbox', { name: 'Customer work ledger' }) as HTMLTextAreaElement;
    const bad = `${CUSTOMER_WORK_LEDGER_HEADERS.join(',')}\nw1,a1,Refund`;
    fireEvent.change(editor, { target: { value: bad } });
    expect(screen.getByText('CSV import errors')).toBeTruthy();
    expect(screen.getByText(/row 2: kind: Unsupported work kind: Refund/)).toBeTruthy();
    fireEvent.click(screen.getAllByRole('button', { name: 'Save CSV' })[1]!);
    expect(screen.getByText('CSV could not be saved in this runtime.')).toBeTruthy();
    expect(editor.value).toBe(bad);
    fireEvent.click(screen.getAllByRole('button', { name: 'Reset template' })[1]!);
    expect(screen.getByText('Template restored. Save to keep it for this workspace.')).toBeTruthy();
    expect(editor.value.startsWith('id,account_id,kind')).toBe(true);
    expect(screen.getByText('refund: Duplicate charge refund review')).toBeTruthy();
  });

  it('shows ledger cells and graph texts as text', () => {
    const store = memoryStore({ [CONTACTS_KEY('s1')]: `${MARKETING_CONTACT_LEDGER_HEADERS.join(',')}\nc1,x,<img src=x onerror=alert(1)>` });
    const nodes = [{ node_id: 's1/n', startup_id: 's1', node_type: 'record', title: '<b>launch</b>', body: '<script>1</script>' }];
    render(<MarketingCommandCenter startupId="s1" startupName="Acme" nodes={nodes} nowMs={NOW} store={store} />);
    const lead = screen.getByRole('region', { name: 'Lead list' });
    expect(lead.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(screen.getByText('<b>launch</b>')).toBeTruthy();
    expect(document.querySelector('img, script, .lc-list b')).toBeNull();
  });
});
