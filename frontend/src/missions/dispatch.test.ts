import { describe, expect, it } from 'vitest';
import { dispatchPlans, expectedResults, resultDocFormatLines, segment, worktreePathFor } from './dispatch';
import { parseScanResults } from './parsedResults';
import { registryWorker, scanOf } from './testFixtures';
import type { CompletionRun, CompletionWorkerPacket, WorkerWorktreeStatus } from './types';

function packet(id: string, title: string, prompt = 'Do the work.'): CompletionWorkerPacket {
  return { id, title, focus: '', risk_level: 'low', suggested_files: [], acceptance: [], prompt };
}

function run(overrides: Partial<CompletionRun> = {}): CompletionRun {
  return {
    id: 'run-1', title: 'Ship It!', outcome: '', risk_level: 'low', status: 'planned', current_phase: 'plan', required_controls: [],
    human_approval_required: false, next_actions: [], worker_packets: [packet('w1', 'Auth API')], created_at_ms: 1, updated_at_ms: 1,
    ...overrides,
  };
}

describe('dispatch plans', () => {
  it('builds ids, branch, folders and the copyable texts', () => {
    const [plan] = dispatchPlans(run({ id: '' }), '/work/shop');
    expect(plan).toMatchObject({
      workerId: 'ship-it-w1',
      branch: 'parallel/ship-it-w1-auth-api',
      worktreePath: '/work/shop-ship-it-w1',
      resultDocPath: 'docs/parallel-work/2026-06-17-results/ship-it-w1-auth-api-result.md',
      setupCommand: "git worktree add -b 'parallel/ship-it-w1-auth-api' '/work/shop-ship-it-w1' HEAD",
    });
    expect(plan?.commandBundle.split('\n')).toEqual([
      '# Davedaz Udedizo dispatch plan - manual execution only',
      '# Run this from the canonical repo root after checking main is clean.',
      "git worktree add -b 'parallel/ship-it-w1-auth-api' '/work/shop-ship-it-w1' HEAD",
      '',
      '# Then open a new Codex/Claude session in the worker worktree:',
      "cd '/work/shop-ship-it-w1'",
      '',
      '# Required result doc path inside the worker worktree:',
      'docs/parallel-work/2026-06-17-results/ship-it-w1-auth-api-result.md',
    ]);
    expect(plan?.copyablePrompt.split('\n').slice(0, 6)).toEqual([
      'DAVEDAZ UDEDIZO DISPATCH: w1 Auth API',
      '',
      'You are a worker agent in Plorin Davedaz Udedizo.',
      'Do not declare DONE. Submit DONE_CANDIDATE or BLOCKED_REQUEST only.',
      '',
      'Run:  - Ship It!',
    ]);
    expect(plan?.warnings).toEqual([
      'Davedaz Udedizo does not execute this command or merge the branch automatically.',
      'Use the completion gate before merge even when human approval is risk-based.',
      'Scanner currently expects result docs under docs/parallel-work/2026-06-17-results.',
    ]);
  });

  it('keeps at most twelve packets', () => {
    const packets = Array.from({ length: 14 }, (_, i) => packet(`w${i + 1}`, `Task ${i + 1}`));
    expect(dispatchPlans(run({ worker_packets: packets }), '/r')).toHaveLength(12);
  });

  it.each([
    ['/work/shop', 'w', '/work/shop-w'],
    ['/work/shop/', 'w', '/work/shop-w'],
    ['/shop', 'w', 'shop-w'],
    ['/', 'w', 'tolvane-w'],
    ['shop', 'w', 'shop-w'],
  ])('worktree path beside %s', (root, id, expected) => {
    expect(worktreePathFor(root, id)).toBe(expected);
  });

  it('quotes a single quote in a path for the shell', () => {
    const [plan] = dispatchPlans(run(), "/home/o'neil/shop");
    expect(plan?.setupCommand).toBe("git worktree add -b 'parallel/run-1-w1-auth-api' '/home/o'\\''neil/shop-run-1-w1' HEAD");
  });

  it('makes segments with fallbacks and cuts the branch to 96 characters without a trailing dash', () => {
    expect(segment('  ***  ', 'run')).toBe('run');
    const [plan] = dispatchPlans(run({ worker_packets: [packet('w1', `${'a'.repeat(80)} b`)] }), '/r');
    expect(plan?.branch.length).toBeLessThanOrEqual(96);
    expect(plan?.branch.endsWith('-')).toBe(false);
    expect(dispatchPlans(run({ human_approval_required: true }), '/r')[0]?.warnings[1]).toBe(
      'This run requires human approval before merge or external side effects.',
    );
  });
});

const GOOD = (head: string) =>
  `# W1\nStatus: DONE_CANDIDATE\nCommit: ${head}\n## Changed files\n- \`src/a.ts\`\n## Verification\n- \`pnpm --filter web test\` - 2 tests passed\n## Risk\n- low\n## Gaps\n- none`;

function worktreeFor(id: string, branch: string, markdown: string): WorkerWorktreeStatus {
  return {
    id, path: `/work/shop-${id}`, branch, head: 'abcdef1234567', dirty: false, status_lines: [],
    changed_files: [{ path: 'src/a.ts', status: 'modified', source: 'branch', shared_hub: false }],
    result_doc: { present: true, path: `/work/shop-${id}/docs/x/${id}-result.md`, markdown, read_error: null, truncated: false },
    is_parallel_worker: true,
  };
}

describe('expected results', () => {
  const twoPackets = run({ worker_packets: [packet('w1', 'Auth API'), packet('w2', 'Billing')] });

  it('matches by id or branch, reports the gate and asks for a missing result', () => {
    const scan = scanOf([worktreeFor('run-1-w1', 'parallel/run-1-w1-auth-api', GOOD('abcdef1'))]);
    const results = parseScanResults(scan).results;
    const expected = expectedResults({ runs: [twoPackets], repoRoot: '/work/shop', results });
    expect(expected.map((e) => [e.workerId, e.status, e.nextAction])).toEqual([
      ['run-1-w1', 'passed', 'Mark the worker ready only after matching scanner state, then run the integration gate.'],
      ['run-1-w2', 'missing', 'Ask the worker for a DONE_CANDIDATE result at the required result doc path.'],
    ]);
    expect(expected[1]?.gateSummary).toBe('No readable result doc or pasted result is matched yet.');
    expect(expected[1]?.resultRequestPrompt.split('\n')).toEqual([
      'RESULT REISSUE for w2 Billing',
      '',
      'Davedaz Udedizo still needs acceptable evidence for this worker packet.',
      'Worker ID: run-1-w2',
      'Branch: parallel/run-1-w2-billing',
      'Worktree: /work/shop-run-1-w2',
      'Required result doc: docs/parallel-work/2026-06-17-results/run-1-w2-billing-result.md',
      '',
      'Current gate state:',
      '- missing: no readable result matched this packet yet.',
      '',
      'Blocking findings:',
      '- None parsed yet.',
      '',
      'Review findings:',
      '- None parsed yet.',
      '',
      'Required response:',
      '- STATUS: DONE_CANDIDATE or BLOCKED_REQUEST only.',
      '- Commit hash, exact changed files, verification commands with actual output, gaps, and risk.',
      '- Write or report the result at docs/parallel-work/2026-06-17-results/run-1-w2-billing-result.md.',
      ...resultDocFormatLines('w2'),
    ]);
  });

  it('lists a blocked result with its findings and the fix-packet action', () => {
    const scan = scanOf([worktreeFor('x9', 'parallel/run-1-w1-auth-api', GOOD('abcdef1').replace('DONE_CANDIDATE', 'DONE'))]);
    const [first] = expectedResults({ runs: [run()], repoRoot: '/work/shop', results: parseScanResults(scan).results });
    expect(first?.status).toBe('blocked');
    expect(first?.nextAction).toBe('Send a fix packet back to the worker with blockers and required evidence.');
    expect(first?.resultRequestPrompt).toContain('- P0 Guardrail fake_completion: Replace direct DONE status');
  });

  it('expects nothing of accepted or cancelled runs and counts a merged worker as passed', () => {
    const runs = [run({ id: 'a', status: 'accepted' }), run({ id: 'c', status: 'cancelled' }), run({ id: 'open' })];
    const expected = expectedResults({ runs, repoRoot: '/r', results: [], registryWorkers: [registryWorker('open-w1', 'merged')] });
    expect(expected.map((e) => [e.workerId, e.status, e.gateSummary])).toEqual([['open-w1', 'passed', 'merged']]);
  });
});

describe('the result contract of the worker prompt', () => {
  it('keeps its lines and adds the document form the panel reads', () => {
    const [plan] = dispatchPlans(run(), '/work/shop');
    const lines = plan!.copyablePrompt.split('\n');
    const contract = lines.slice(lines.indexOf('Result contract:'));
    expect(contract.slice(0, 5)).toEqual([
      'Result contract:',
      '- Write or report a result summary at docs/parallel-work/2026-06-17-results/run-1-w1-auth-api-result.md.',
      '- Include commit hash, changed files, tests with actual output, gaps, and risk.',
      '- If you touch files outside the packet scope, include SCOPE_CHANGE with evidence.',
      '- If blocked, include evidence, attempts, and required external input.',
    ]);
    expect(contract.slice(5)).toEqual(resultDocFormatLines('w1'));
    for (const heading of ['# w1 result', '## Commit', '## Changed files', '## Tests run', '## Gaps', '## Risk', 'DONE_CANDIDATE']) {
      expect(contract.some((line) => line.trim().startsWith(heading))).toBe(true);
    }
    expect(contract.join('\n')).toMatch(/do not commit the result doc \(it stays out of git\)/);
  });

  it('describes a document the panel reads as passing', () => {
    // the document written by following the format lines, one section per heading line
    const headings = resultDocFormatLines('W01')
      .filter((line) => /^ {2}(?:#|DONE_CANDIDATE)/.test(line))
      .map((line) => line.trim().split(' - ')[0]!.split(' or ')[0]!);
    const body: Record<string, string> = {
      '## Commit': 'abcdef1',
      '## Changed files': '- `todo/main.py`',
      '## Tests run': '- `python3 -m unittest`\n\n```\nRan 2 tests in 0.001s\n\nOK\n```',
      '## Gaps': 'None known.',
      '## Risk': 'Low.',
    };
    const text = headings.map((h) => [h, body[h] ?? ''].join('\n')).join('\n\n');
    const w = {
      ...worktreeFor('w01', 'parallel/w01-todo', text),
      head: 'abcdef1234567',
      changed_files: [{ path: 'todo/main.py', status: 'modified', source: 'branch', shared_hub: false }],
    };
    const [result] = parseScanResults(scanOf([w])).results;
    expect(headings).toEqual(['# W01 result', '## Commit', '## Changed files', '## Tests run', '## Gaps', '## Risk', 'DONE_CANDIDATE']);
    expect(result?.card.readProblems).toEqual([]);
    expect(result?.gate.status).toBe('passed');
  });
});

