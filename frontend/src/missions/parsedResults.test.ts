import { describe, expect, it } from 'vitest';
import { assessGap, completionGateReport, isWorktreeDirty, parseScanResults, resolvePosix, verificationPlan, workerChangedFiles } from './parsedResults';
import { extractVerificationEvidence, parseResultDoc } from './resultDoc';
import { evidenceHash } from './textRules';
import { HEAD, scanOf } from './testFixtures';
import type { WorkerWorktreeStatus } from './types';


function goodDoc(extra = ''): string {
  return [
    '# W1 Result: Auth',
    'Status: DONE_CANDIDATE',
    `Commit: ${HEAD.slice(0, 8)}`,
    '## Changed files',
    '- `apps/web/src/auth.ts`',
    '## Verification',
    '- `pnpm --filter web test` - 12 tests passed',
    '## Risk',
    '- low',
    '## Known gaps',
    '- none',
    extra,
  ].join('\n');
}

const card = (text: string) => parseResultDoc('w1-result.md', text, { taskId: 'W1' });

describe('completion gate reports', () => {
  const base = { taskId: ' w1 ', workerId: 'W1', head: HEAD, dirty: false, scannerFiles: ['./apps/web/src/auth.ts'] };

  it('passes a good document for a clean worktree whose files it lists', () => {
    const report = completionGateReport({ ...base, card: card(goodDoc()) });
    expect(report).toMatchObject({ taskId: 'W1', workerId: 'w1', status: 'passed', canMarkReady: true, summary: 'Completion gate passed.' });
    expect(report.passedChecks).toEqual([
      'commit evidence matches scanner state',
      'verification evidence passed',
      'result-doc risk is low',
      'no forbidden/shared-hub scope finding parsed',
      'verification guardrail passed',
      'worker worktree is clean',
      'result doc accounts for scanner changed files',
      'no known gaps parsed',
    ]);
    expect(report.checkedFiles).toEqual(['apps/web/src/auth.ts']);
  });

  it.each([
    ['no card', { card: null }, 'blocked', 'Result doc is missing'],
    ['a dirty worktree', { card: card(goodDoc()), dirty: true }, 'blocked', 'Worker has uncommitted changes'],
    ['an underreported file', { card: card(goodDoc()), scannerFiles: ['apps/web/src/auth.ts', 'apps/web/src/db.ts'] }, 'blocked', 'Result doc underreports changed files'],
    ['a commit that disagrees', { card: card(goodDoc().replace(HEAD.slice(0, 8), 'deadbeef')) }, 'blocked', 'Result doc commit does not match scanner head'],
    ['no commit and no head', { card: card(goodDoc().replace(/Commit: .*/, '')), head: null }, 'blocked', 'Commit evidence is missing'],
    ['"Commit: none"', { card: card(goodDoc().replace(/Commit: .*/, 'Commit: none')) }, 'blocked', 'Result doc says no commit exists'],
  ])('%s', (_name, overrides, status, title) => {
    const report = completionGateReport({ ...base, ...overrides });
    expect(report.status).toBe(status);
    expect(report.blockers.map((b) => b.title)).toContain(title);
    expect(report.canMarkReady).toBe(false);
  });

  it('asks for review, not a block, when only the commit line is missing and the scan knows the head', () => {
    const report = completionGateReport({ ...base, card: card(goodDoc().replace(/Commit: .*/, '')) });
    const omitted = report.reviewItems.find((r) => r.kind === 'missing-commit');
    expect(omitted).toMatchObject({ severity: 'P2', title: 'Result doc omitted commit', evidence: [HEAD] });
    expect(report.blockers.map((b) => b.kind)).not.toContain('missing-commit');
  });

  it('names the files the document left out as evidence', () => {
    const report = completionGateReport({ ...base, card: card(goodDoc()), scannerFiles: ['apps/web/src/auth.ts', 'apps\\web\\src\\db.ts'] });
    expect(report.missingFiles).toEqual(['apps/web/src/db.ts']);
    expect(report.blockers.find((b) => b.kind === 'underreported-files')?.evidence).toEqual(['apps/web/src/db.ts']);
  });

  it('turns guardrail findings into P0 blockers or P2 review items', () => {
    const blocked = completionGateReport({ ...base, card: card(goodDoc().replace('DONE_CANDIDATE', 'DONE')) });
    expect(blocked.blockers).toContainEqual(expect.objectContaining({ kind: 'guardrail', severity: 'P0', title: 'Guardrail fake_completion' }));
    const review = completionGateReport({ ...base, card: card(goodDoc('The build was deployed.')) });
    expect(review.status).toBe('needs-review');
    expect(review.reviewItems).toContainEqual(expect.objectContaining({ kind: 'guardrail', severity: 'P2', title: 'Guardrail unsupported_claim' }));
    expect(review.summary).toBe('Needs captain review for 1 non-blocking finding(s).');
  });

  it('counts the blockers in its summary', () => {
    const report = completionGateReport({ taskId: 'W9', card: null, scannerFiles: ['a.ts'], dirty: true });
    expect(report.summary).toBe('Blocked by 3 completion gate finding(s).');
    expect(report.workerId).toBe('w9');
  });
});

describe('gap assessments', () => {
  it.each([
    ['The UI is not wired yet', 'P0', 'explicit not-implemented/not-wired gap'],
    ['There is no registry screen', 'P0', 'missing product-critical surface'],
    ['Persistence is deferred until the backend lands', 'P1', 'deferred implementation or verification'],
    ['Manual smoke test still pending', 'P1', 'manual/live verification is still missing'],
    ['Error paths are not covered', 'P1', 'test coverage is missing'],
    ['A minor copy tweak for later', 'P3', 'non-blocking cleanup wording'],
    ['Colours were picked by eye', 'P2', 'unclassified gap requires captain review'],
  ])('%s → %s', (gap, severity, reason) => {
    expect(assessGap(gap)).toEqual({ gap, severity, reason });
  });

  it('blocks on P0 and P1 gaps and reviews the rest', () => {
    const text = goodDoc().replace('- none', '- The UI is not wired yet\n- A minor copy tweak for later');
    const report = completionGateReport({ taskId: 'W1', card: card(text), head: HEAD, dirty: false });
    expect(report.blockers.filter((b) => b.kind === 'known-gap').map((b) => b.title)).toEqual(['P0 gap remains']);
    expect(report.reviewItems.filter((b) => b.kind === 'known-gap').map((b) => b.title)).toEqual(['P3 gap remains']);
  });
});

describe('verification plans', () => {
  const plan = (commands: string[], worktreeRoot = '/work/shop-w1') => {
    const text = `## Verification\n${commands.map((c) => `- \`${c}\` - exit code 0`).join('\n')}`;
    const evidence = extractVerificationEvidence('w1-result.md', text, { taskId: 'W1', workerId: 'w1', cwd: worktreeRoot });
    return verificationPlan({ repoRoot: '/work/shop', worktreeRoot, taskId: 'W1', workerId: 'w1', evidence });
  };

  it('blocks every command of the panel: confirmation, record-only or policy', () => {
    const p = plan(['pnpm --filter web test', './scripts/verify-local.sh', 'pnpm release:readiness', 'pnpm --filter web test -- a.ts']);
    expect(p.commands.map((c) => [c.runnerStatus, c.blockedReasons])).toEqual([
      ['blocked', ['execution requires explicit UI or command confirmation']],
      ['blocked', ['command family is record-only until a script preflight runner exists']],
      ['blocked', ['command is not in the verification allowlist']],
      ['blocked', ['command is not in the verification allowlist']],
    ]);
    expect(p.runnerStatus).toBe('blocked');
    expect(p.commands[0]).toMatchObject({
      id: `verification-plan:${evidenceHash('0:pnpm --filter web test')}`,
      words: ['pnpm', '--filter', 'web', 'test'],
      cwd: '/work/shop-w1',
      resultStatus: 'passed',
      summary: 'Passed evidence recorded for pnpm --filter web test',
    });
    expect(p.commands[0]?.expectedEvidence.allowedExitCodes).toEqual([0]);
    expect(p.commands[2]?.expectedEvidence.passCriterion).toBe('No passing evidence is expected for a blocked or unknown command.');
  });

  it.each([
    ['git -C ../elsewhere diff --check', 'git -C target resolves outside the worker worktree'],
    ['git -C sub/dir diff --check', null],
    ['git diff --no-index --check /dev/null ../../etc/passwd', 'git no-index checked path resolves outside the worker worktree'],
    ['pnpm exec biome check ../other', 'biome checked path resolves outside the worker worktree'],
    ['cargo test --manifest-path ../x/Cargo.toml', 'cargo manifest path resolves outside the worker worktree'],
  ])('path checks of %s', (command, refusal) => {
    const reasons = plan([command]).commands[0]?.blockedReasons ?? [];
    if (refusal === null) expect(reasons).toEqual(['execution requires explicit UI or command confirmation']);
    else expect(reasons[0]).toBe(refusal);
  });

  it('allows exit 1 for a no-index check and refuses a relative worktree root', () => {
    expect(plan(['git diff --no-index --check /dev/null src/new.ts']).commands[0]?.expectedEvidence.allowedExitCodes).toEqual([0, 1]);
    expect(plan(['pnpm lint'], 'relative/w1').commands[0]?.blockedReasons).toContain('worktree root must be an absolute path');
  });

  it('refuses any shell character in a plan, even where the evidence policy let it pass', () => {
    const p = plan(['pnpm --filter web test;x']);
    expect(p.commands[0]?.blockedReasons[0]).toBe('command contains shell control, redirection, or substitution syntax');
    expect(p.commands[0]?.words).toEqual([]);
  });

  it('sums up the plan', () => {
    expect(verificationPlan({ repoRoot: null, worktreeRoot: '/w', evidence: [] }).summary).toBe('No verification commands planned.');
    expect(plan(['pnpm lint']).summary).toBe('All required verification evidence is passing.');
    const failing = extractVerificationEvidence('w1-result.md', '## Verification\n- `pnpm lint` - 2 errors', { cwd: '/w' });
    expect(verificationPlan({ repoRoot: null, worktreeRoot: '/w', evidence: failing }).summary).toBe('Verification has failing evidence.');
    const unknown = extractVerificationEvidence('w1-result.md', '## Verification\n- `pnpm lint` - looked fine', { cwd: '/w' });
    expect(verificationPlan({ repoRoot: null, worktreeRoot: '/w', evidence: unknown }).summary).toBe(
      'Verification runner blocked: execution requires explicit UI or command confirmation.',
    );
  });

  it('resolves "." and ".." without leaving the root', () => {
    expect(resolvePosix('/a/b', '../c/./d')).toBe('/a/c/d');
    expect(resolvePosix('/a', '../../..')).toBe('/');
    expect(resolvePosix('/a', 'x\u0000')).toBeNull();
  });
});

function worktree(id: string, overrides: Partial<WorkerWorktreeStatus> = {}): WorkerWorktreeStatus {
  return {
    id,
    path: `/work/shop-${id}`,
    branch: `parallel/${id}-auth`,
    head: HEAD,
    dirty: false,
    status_lines: [],
    changed_files: [{ path: 'apps/web/src/auth.ts', status: 'modified', source: 'branch', shared_hub: false }],
    result_doc: { present: true, path: `/work/shop-${id}/docs/parallel-work/2026-06-17-results/${id}-auth-result.md`, markdown: goodDoc(), read_error: null, truncated: false },
    is_parallel_worker: true,
    ...overrides,
  };
}

describe('parsing a scan', () => {
  it('parses readable documents and lists blank ones as unreadable', () => {
    const scan = scanOf([
      worktree('w1'),
      worktree('w2', { result_doc: { present: true, path: 'x.md', markdown: '   ', read_error: 'result doc is not valid UTF-8', truncated: false } }),
      worktree('w3', { result_doc: { present: true, path: 'y.md', markdown: null, read_error: null, truncated: false } }),
      worktree('w4', { result_doc: { present: false, path: null, markdown: null, read_error: null, truncated: false } }),
    ]);
    const parsed = parseScanResults(scan);
    expect(parsed.results.map((r) => [r.worktree.id, r.card.taskId, r.gate.status, r.plan.runnerStatus])).toEqual([['w1', 'W1', 'passed', 'blocked']]);
    expect(parsed.results[0]?.evidence[0]).toMatchObject({ workerId: 'w1', cwd: '/work/shop-w1' });
    expect(parsed.unreadable.map((u) => [u.worktree.id, u.reason])).toEqual([
      ['w2', 'result doc is not valid UTF-8'],
      ['w3', 'result doc content is not available to the UI'],
    ]);
  });
});

// ---- ordinary repositories -------------------------------------------------------------------

const RESULTS = 'docs/parallel-work/2026-06-17-results';
const branchFile = (path: string, status = 'modified') => ({ path, status, source: 'branch', shared_hub: false });
const dirtyFile = (path: string, status = 'untracked') => ({ path, status, source: 'dirty', shared_hub: false });

/** A worker's document the way workers write one: the packet's headings, its output in an unmarked block. */
function workerDoc(files: string[], command: string, output: string): string {
  return [
    '# W01 result',
    '',
    '## Commit',
    HEAD.slice(0, 7),
    '',
    '## Changed files',
    ...files.map((f) => `- \`${f}\``),
    '',
    '## Tests run',
    `- \`${command}\``,
    '',
    '```',
    output,
    '```',
    '',
    '## Gaps',
    'None known.',
    '',
    '## Risk',
    'Low.',
    '',
    'DONE_CANDIDATE',
    '',
  ].join('\n');
}

describe('a worker result from an ordinary repository', () => {
  const cases = [
    {
      name: 'a Python repository with unittest',
      checkCommands: ['python3 -m unittest discover -s tests'],
      files: ['todo/main.py', 'tests/test_main.py'],
      command: 'python3 -m unittest discover -s tests',
      output: 'Ran 2 tests in 0.001s\n\nOK',
      leftovers: ['todo/__pycache__/'],
      reason: 'unittest ran tests and reported OK',
    },
    {
      name: 'a Node repository with jest',
      checkCommands: ['npm test'],
      files: ['src/todo.js', 'tests/todo.test.js'],
      command: 'npm test',
      output: [
        '> todo@1.0.0 test',
        '> jest',
        '',
        'PASS tests/todo.test.js',
        '  ✓ adds a todo (3 ms)',
        '  ✓ lists todos (1 ms)',
        '',
        'Test Suites: 1 passed, 1 total',
        'Tests:       2 passed, 2 total',
        'Snapshots:   0 total',
        'Time:        0.512 s',
        'Ran all test suites.',
      ].join('\n'),
      leftovers: ['node_modules/'],
      reason: 'test output includes a passed count',
    },
  ];

  function scanned(c: (typeof cases)[number], overrides: Partial<WorkerWorktreeStatus> = {}): WorkerWorktreeStatus {
    return worktree('w01', {
      dirty: true,
      status_lines: ['## parallel/w01-todo', ...c.leftovers.map((p) => `?? ${p}`)],
      changed_files: [...c.files.map((f) => branchFile(f, 'added')), ...c.leftovers.map((p) => dirtyFile(p))],
      result_doc: {
        present: true,
        path: `/work/shop-w01/${RESULTS}/w01-result.md`,
        markdown: workerDoc(c.files, c.command, c.output),
        read_error: null,
        truncated: false,
      },
      ...overrides,
    });
  }

  it.each(cases)('$name passes from its document to its completion gate report', (c) => {
    const parsed = parseScanResults(scanOf([scanned(c)]), undefined, 'en', { checkCommands: c.checkCommands });
    expect(parsed.unreadable).toEqual([]);
    const [result] = parsed.results;
    expect(result?.card).toMatchObject({
      taskId: 'W01',
      title: 'W01 result',
      commit: { status: 'found', hash: HEAD.slice(0, 7) },
      changedFiles: c.files,
      evidence: { status: 'pass', passed: 1, failed: 0, unknown: 0 },
      gaps: [],
      risk: { level: 'low' },
      guardrail: { status: 'passed' },
      mergeReadiness: { status: 'ready-for-review' },
      readProblems: [],
    });
    expect(result?.card.testsRun).toEqual([
      expect.objectContaining({ command: c.command, status: 'passed', statusReason: c.reason, allowed: true, policyReason: "the repository's own check command" }),
    ]);
    expect(result?.gate).toMatchObject({ status: 'passed', canMarkReady: true, blockers: [], reviewItems: [], missingFiles: [] });
    expect(result?.gate.checkedFiles).toEqual(c.files);
  });

  it.each(cases)('$name passes with its result document committed and its hash filled in afterwards', (c) => {
    const doc = `${RESULTS}/w01-result.md`;
    const w = scanned(c);
    const committed = scanned(c, {
      status_lines: [...w.status_lines, ` M ${doc}`],
      changed_files: [...w.changed_files, branchFile(doc, 'added')],
    });
    const [result] = parseScanResults(scanOf([committed]), undefined, 'en', { checkCommands: c.checkCommands }).results;
    expect(result?.gate).toMatchObject({ status: 'passed', blockers: [] });
  });

  it.each(cases)('$name reads its test command even before the repository reports its check commands', (c) => {
    const [result] = parseScanResults(scanOf([scanned(c)])).results;
    expect(result?.gate.status).toBe('passed');
    expect(result?.card.testsRun[0]?.policyReason).not.toBe("the repository's own check command");
  });

  it('still blocks real uncommitted work and a changed file the document leaves out', () => {
    const c = cases[0]!;
    const w = scanned(c);
    const [result] = parseScanResults(
      scanOf([scanned(c, {
        status_lines: [...w.status_lines, ' M todo/main.py'],
        changed_files: [...w.changed_files, branchFile('todo/storage.py', 'added')],
      })]),
      undefined,
      'en',
      { checkCommands: c.checkCommands },
    ).results;
    expect(result?.gate.blockers.map((b) => [b.kind, b.evidence])).toEqual([
      ['worker-dirty', []],
      ['underreported-files', ['todo/storage.py']],
    ]);
  });
});

describe('the worker\'s changed files and local changes', () => {
  it('are its committed files in any folder, without its own result document', () => {
    const w = worktree('w1', {
      changed_files: [
        branchFile('todo/data.todo'),
        { path: 'VERSION', status: 'modified', source: 'dirty+branch', shared_hub: false },
        dirtyFile('notes.txt'),
        dirtyFile('todo/__pycache__/'),
        branchFile(`${RESULTS}/w1-auth-result.md`, 'added'),
      ],
    });
    expect(workerChangedFiles(w)).toEqual(['todo/data.todo', 'VERSION']);
  });

  it('takes an unusual committed file the document names as listed', () => {
    const text = goodDoc().replace('- `apps/web/src/auth.ts`', '- `todo/data.todo` (the sample list)');
    const [result] = parseScanResults(scanOf([worktree('w1', { changed_files: [branchFile('todo/data.todo')] })])).results;
    expect(result?.gate.missingFiles).toEqual(['todo/data.todo']);
    const [named] = parseScanResults(scanOf([worktree('w1', {
      changed_files: [branchFile('todo/data.todo')],
      result_doc: { present: true, path: `/work/shop-w1/${RESULTS}/w1-auth-result.md`, markdown: text, read_error: null, truncated: false },
    })])).results;
    expect(named?.card.changedFiles).toEqual(['todo/data.todo']);
    expect(named?.gate.missingFiles).toEqual([]);
  });

  it.each([
    ['clean', false, [], null, false],
    ['untracked build output only', true, ['## w1', '?? todo/__pycache__/', '?? node_modules/'], null, false],
    ['a modified source file', true, ['## w1', ' M todo/main.py'], null, true],
    ['tracked build output that changed', true, ['## w1', ' M build/config.json'], null, true],
    ['marked dirty with no line saying why', true, [], null, true],
    ['its own result document, when that is set aside', true, ['## w1', `?? ${RESULTS}/w1-result.md`], `${RESULTS}/w1-result.md`, false],
    ['its own result document, when it is not', true, ['## w1', `?? ${RESULTS}/w1-result.md`], null, true],
    ['another worker\'s document', true, ['## w1', `?? ${RESULTS}/w2-result.md`], `${RESULTS}/w1-result.md`, true],
  ])('%s: dirty %s', (_name, dirty, statusLines, ownDoc, expected) => {
    expect(isWorktreeDirty({ dirty, status_lines: statusLines }, ownDoc)).toBe(expected);
  });
});

describe('the completion gate says where the document could not be read', () => {
  it.each([
    [
      'no commit and no head',
      goodDoc().replace(/Commit: .*\n/, ''),
      null,
      'missing-commit',
      'The result doc did not name a commit and the scanner has no branch head fallback. No commit hash found: add a "## Commit" heading with the hash on the line under it.',
    ],
    [
      'a bullet without output',
      goodDoc().replace('- `pnpm --filter web test` - 12 tests passed', '- `pnpm --filter web test` passed'),
      HEAD,
      'unknown-verification',
      'At least one verification command has unknown, running, or not-run status. Line 7 "- `pnpm --filter web test` passed": add the test output such as "Ran 2 tests … OK" or "exit 0".',
    ],
    [
      'no tests section',
      goodDoc().replace(/## Verification\n.*\n/, ''),
      HEAD,
      'missing-verification',
      'Completion cannot be accepted without test or verification evidence. No test evidence found: add a "## Tests run" section with each command as a bullet in backquotes followed by its real output, such as "Ran 2 tests … OK" or "exit 0".',
    ],
  ])('%s', (_name, text, head, kind, detail) => {
    const report = completionGateReport({ taskId: 'W1', card: card(text), head, dirty: false });
    expect(report.blockers.find((b) => b.kind === kind)?.detail).toBe(detail);
  });
});

describe('plans for the repository\'s check command', () => {
  it('plan the exact check command and block the others as the runner would', () => {
    const checkCommands = ['python3 -m unittest discover -s tests'];
    const text = '## Tests run\n- `python3 -m unittest discover -s tests` - exit 0\n- `python3 -m unittest discover -s tests -v` - exit 0\n- `pytest` - 2 passed';
    const evidence = extractVerificationEvidence('w1-result.md', text, { cwd: '/work/shop-w1', checkCommands });
    expect(evidence.map((e) => e.policy.definitionId)).toEqual(['repo-check', 'repo-check', 'pytest']);
    const plan = verificationPlan({ repoRoot: '/work/shop', worktreeRoot: '/work/shop-w1', evidence, checkCommands });
    expect(plan.commands.map((c) => c.blockedReasons)).toEqual([
      ['execution requires explicit UI or command confirmation'],
      ['command is not in the verification allowlist'],
      ['command is not in the verification allowlist'],
    ]);
  });
});
