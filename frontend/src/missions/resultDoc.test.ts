import { describe, expect, it } from 'vitest';
import { commandPolicy, commandPolicyOutcome } from './commandPolicy';
import { commandStatus, exitCodeOf, extractVerificationEvidence, parseResultDoc, pathsOfItem } from './resultDoc';
import { evidenceHash } from './textRules';

const DOC_PATH = 'docs/parallel-work/2026-06-17-results/w1-auth-api-result.md';

/** A document with every section; `parts` replaces or adds sections by heading. */
function doc(parts: Partial<Record<'head' | 'files' | 'verification' | 'risk' | 'gaps' | 'extra', string>> = {}): string {
  return [
    parts.head ?? '# W1 Result: Auth API\n\nStatus: DONE_CANDIDATE\nCommit: 3fa9c2b1',
    parts.files ?? '## Changed files\n- `apps/web/src/auth.ts`\n- `apps/web/src/auth.test.ts`',
    parts.verification ?? '## Verification\n- `pnpm --filter @shop/web test` - 12 tests passed',
    parts.risk ?? '## Risk\n- low',
    parts.gaps ?? '## Known gaps\n- none',
    parts.extra ?? '',
  ].join('\n\n');
}

describe('the evidence hash', () => {
  it('is the 32-bit times-33 xor hash in base 36', () => {
    expect(evidenceHash('W1:1:git diff --check')).toBe('1lhhnr7');
    expect(evidenceHash('')).toBe((5381).toString(36));
  });
});

describe('which changes need a behaviour test', () => {
  // Through the card's one guardrail: a lint-only run is enough only for files that are not code.
  const weak = (file: string, command: string) =>
    parseResultDoc(
      DOC_PATH,
      doc({ files: `## Changed files\n- \`${file}\``, verification: `## Verification\n- \`${command}\` - passed, exit code 0` }),
    ).guardrail.findings.some((f) => f.category === 'weak_tests');
  it.each([
    ['apps/web/src/auth.ts', 'pnpm lint', true],
    ['./src\\lib//x.mts', 'pnpm lint', true],
    ['config/app.toml', 'pnpm lint', true],
    ['src/main.cpp', 'git diff --check', true],
    ['docs/guide.html', 'pnpm lint', false],
    ['README.md', 'pnpm lint', false],
    ['notes/plan.md', 'pnpm lint', false],
    ['src/auth.test.tsx', 'pnpm lint', false],
    ['tests/fixtures/data.json', 'pnpm lint', false],
    ['src/__tests__/a.js', 'pnpm lint', false],
    ['apps/web/src/auth.ts', 'pnpm --filter web test', false],
    ['src/lib.rs', 'cargo test --workspace', false],
    ['apps/web/src/auth.ts', './scripts/verify-local.sh', false],
    ['apps/web/src/auth.ts', 'pnpm -r typecheck', true],
  ])('%s after %s: weak tests %s', (file, command, expected) => {
    expect(weak(file, command)).toBe(expected);
  });
});

describe('the verification command policy', () => {
  it.each([
    ['git diff --check', true, 'git-diff-check', 'exact git diff whitespace check'],
    ['git -C ../w1 diff --check', true, 'git-diff-check', 'git diff whitespace check with explicit worktree cwd'],
    ['git -C -x diff --check', false, null, 'command is not in the verification allowlist'],
    ['git diff --no-index --check /dev/null src/new.ts', true, 'git-diff-no-index-check', 'git no-index whitespace check for new files'],
    ['pnpm --filter @shop/web test', true, 'pnpm-filter-test', 'workspace-filtered pnpm test command'],
    ['pnpm --filter web test -- src/auth.test.ts', true, 'pnpm-filter-test', 'workspace-filtered pnpm test command'],
    ['pnpm --filter web typecheck', true, 'pnpm-filter-typecheck', 'workspace-filtered pnpm typecheck command'],
    ['pnpm -r typecheck', true, 'pnpm-recursive-typecheck', 'recursive pnpm typecheck command'],
    ['pnpm lint', true, 'pnpm-lint', 'repository lint command'],
    ['pnpm exec biome check src', true, 'pnpm-lint', 'biome check command without write flags'],
    ['pnpm exec biome check --write src', false, null, 'command includes a mutating or dependency-changing token'],
    ['cargo test --manifest-path crates/a/Cargo.toml auth::tests', true, 'cargo-test', 'cargo test command'],
    ['pnpm release:readiness -- --dry-run', true, 'release-readiness', 'local release readiness gate'],
    ['./scripts/verify-local.sh', true, 'repo-verify-script', 'repo-local verification script requires preflight before execution'],
    ['pnpm install', false, null, 'command includes a mutating or dependency-changing token'],
    ['pnpm test && rm -rf /', false, null, 'command contains shell control, redirection, or substitution syntax'],
    ['echo $(id)', false, null, 'command contains shell control, redirection, or substitution syntax'],
    ['git diff "--check', false, null, 'command could not be tokenized safely'],
    ['git diff --check\\', false, null, 'command could not be tokenized safely'],
    ['   ', false, null, 'command is empty'],
    ['rm -rf build', false, null, 'command is not in the verification allowlist'],
  ])('%s', (command, allowed, id, reason) => {
    const policy = commandPolicy(command);
    expect(policy).toMatchObject({ allowed, definitionId: id, reason });
  });

  it('groups quoted words and reads a backslash literally', () => {
    expect(commandPolicy("pnpm --filter 'web' test").allowed).toBe(true);
    expect(commandPolicy('pnpm --filter w\\eb test').allowed).toBe(true);
  });
});

describe('the status of one command', () => {
  const allowed = commandPolicy('pnpm --filter web test');
  it.each([
    ['12 tests passed', 'passed', 'test output includes concrete passed test count'],
    ['passed', 'unknown', 'pass wording lacks concrete verification output or exit evidence'],
    ['3 passed; 0 failed', 'passed', 'test output includes passed count and zero failed'],
    ['1 failed', 'failed', 'result-doc output reports a failure'],
    ['1 failed, then passed after retry: 4 tests', 'passed', 'test output includes concrete passed test count'],
    ['skipped on this machine', 'not-run', 'result-doc says the command was not run'],
    ['not run yet', 'not-run', 'result-doc says the command was not run'],
    ['no time to run it', 'not-run', 'result-doc says the command was not run'],
    ['cancelled by the user', 'canceled', 'result-doc output reports cancellation'],
    ['still running', 'running', 'result-doc output reports running'],
    ['exit code 0', 'passed', 'explicit exit code 0'],
    ['ok, exit code 0', 'passed', 'explicit exit code 0'],
    ['found 2 errors', 'failed', 'result-doc output includes failure or error evidence'],
    ['0 errors', 'passed', 'output includes zero-error evidence'],
    ['test result: ok. 8 tests', 'passed', 'cargo test result is ok'],
    ['nothing printed', 'unknown', 'no concrete verification status was parsed from the result-doc excerpt'],
    ['passed with no output', 'passed', 'result records no output for a passing command'],
  ])('%s → %s', (excerpt, status, reason) => {
    expect(commandStatus(allowed, excerpt, 'pnpm --filter web test')).toEqual({ status, reason });
  });

  it('a refused command is blocked with the policy reason', () => {
    expect(commandStatus(commandPolicy('rm -rf x'), 'passed', 'rm -rf x')).toEqual({
      status: 'blocked',
      reason: 'command blocked by verification policy: command is not in the verification allowlist',
    });
  });

  it('reads the last exit code', () => {
    expect(exitCodeOf('exit code 1 then exit code: 0')).toBe(0);
    expect(exitCodeOf('code -2')).toBe(-2);
    expect(exitCodeOf('no code here')).toBeNull();
  });
});

describe('verification evidence of a document', () => {
  it('reads bullets and fenced blocks, with ids, lines and the section title', () => {
    const text = [
      '# W1',
      '## Verification',
      '- `git diff --check` - passed, no output',
      '  more output',
      '',
      '```bash',
      '# a comment',
      'pnpm --filter web test',
      '```',
      'Tests: 4 tests passed',
      '## Risk',
    ].join('\n');
    const items = extractVerificationEvidence('w1-result.md', text, { cwd: '/repo-w1' });
    expect(items.map((i) => [i.command, i.status, i.source.line, i.source.section])).toEqual([
      ['git diff --check', 'passed', 1, 'verification'],
      ['pnpm --filter web test', 'passed', 4, 'verification'],
    ]);
    expect(items[0]).toMatchObject({ taskId: 'w1', workerId: 'W1', cwd: '/repo-w1', timestamp: null });
    expect(items[0]?.stdoutExcerpt).toBe('- `git diff --check` - passed, no output\n more output');
    expect(items[0]?.id).toBe(`verification:w1:${evidenceHash('w1:1:git diff --check')}`);
  });

  it('falls back to an inline "Tests:" line that runs to the next field', () => {
    const text = 'Tests: `pnpm lint` - 0 errors\nCommit: abcdef1\n- `pnpm -r typecheck` - passed';
    const items = extractVerificationEvidence('x/W2-result.md', text);
    expect(items.map((i) => i.command)).toEqual([]);
    const bullets = 'Tests:\n- `pnpm lint` - 0 errors\nCommit: abcdef1\n- `pnpm -r typecheck` - passed';
    expect(extractVerificationEvidence('x/W2-result.md', bullets).map((i) => [i.command, i.status, i.taskId, i.workerId])).toEqual([
      ['pnpm lint', 'passed', 'W2', 'W2'],
    ]);
  });

  it('redacts secrets in commands and excerpts but decides the policy on the command as written', () => {
    const text = '## Verification\n- `API_KEY=sk-ant-abcdefghijkl pnpm --filter web test` - exit code 0, token=hunter2secret';
    const [item] = extractVerificationEvidence('w1-result.md', text);
    expect(item?.command).toBe('API_KEY=[REDACTED] pnpm --filter web test');
    expect(item?.stdoutExcerpt).toContain('token=[REDACTED]');
    expect(item?.stdoutExcerpt).not.toContain('hunter2secret');
    expect(item?.policy.reason).toBe('command is not in the verification allowlist');
  });

  it('cuts long excerpts to 597 characters and "..."', () => {
    const text = `## Verification\n- \`pnpm lint\` - ${'x'.repeat(700)}`;
    const [item] = extractVerificationEvidence('w1-result.md', text);
    expect(item?.stdoutExcerpt?.length).toBe(600);
    expect(item?.stdoutExcerpt?.endsWith('...')).toBe(true);
  });
});

describe('the result card', () => {
  it('reads a passing document as ready for review', () => {
    const card = parseResultDoc(DOC_PATH, doc(), { taskId: 'W1' });
    expect(card).toMatchObject({
      taskId: 'W1',
      title: 'Result: Auth API',
      commit: { status: 'found', hash: '3fa9c2b1' },
      changedFiles: ['apps/web/src/auth.ts', 'apps/web/src/auth.test.ts'],
      evidence: { status: 'pass', passed: 1, failed: 0, unknown: 0 },
      risk: { level: 'low' },
      gaps: [],
      guardrail: { status: 'passed', summary: 'Verification guardrail passed.' },
      mergeReadiness: { status: 'ready-for-review' },
    });
  });

  it.each([
    ['# Result - W1 - Login flow result', 'W1', 'Login flow'],
    ['# W1', 'W1', 'W1'],
    ['# Result: W1', 'W1', 'W1'],
  ])('title of %s', (heading, taskId, title) => {
    expect(parseResultDoc(DOC_PATH, `${heading}\n`, { taskId }).title).toBe(title);
  });

  it('takes the task id from the file name, else the heading', () => {
    expect(parseResultDoc('docs/x/ab12-login-result.md', '# x').taskId).toBe('AB12');
    expect(parseResultDoc('docs/x/result.md', '# Result for cd34').taskId).toBe('CD34');
    expect(parseResultDoc('docs/x/result.md', 'no heading').taskId).toBe('UNKNOWN');
  });

  it.each([
    ['Commit: none', 'none', null],
    ['Commit: n/a', 'none', null],
    ['The commit message was nice\nCommit 3fa9c2b1 on the branch', 'found', '3fa9c2b1'],
    ['No hash anywhere', 'unknown', null],
  ])('commit of %j', (line, status, hash) => {
    expect(parseResultDoc(DOC_PATH, doc({ head: `# W1\n${line}` })).commit).toEqual({ status, hash });
  });

  it.each([
    ['- `apps/web/src/auth.ts` (new handler)', ['apps/web/src/auth.ts']],
    ['- README.md - refreshed the intro', ['README.md']],
    ['- src/lib/auth.ts, src/lib/db.ts.', ['src/lib/auth.ts', 'src/lib/db.ts']],
    ['- [docs/guide.md](docs/guide.md)', ['docs/guide.md']],
    ['- `https://example.com/x.ts` and `@scope/pkg`', []],
  ])('changed files of %s', (item, paths) => {
    expect(parseResultDoc(DOC_PATH, doc({ files: `## Changed files\n${item}` })).changedFiles).toEqual(paths);
  });

  it('keeps the first form of a path named twice', () => {
    expect(pathsOfItem('`Apps/x.ts` `apps/x.ts`')).toEqual(['Apps/x.ts', 'apps/x.ts']);
    const card = parseResultDoc(DOC_PATH, doc({ files: 'Files: `apps/x.ts`\n\n## Files touched\n- `APPS/X.TS`' }));
    expect(card.changedFiles).toEqual(['apps/x.ts']);
  });

  it.each([
    ['- high: touches the shared router', 'high'],
    ['- merge carefully', 'high'],
    ['- moderate', 'medium'],
    ['- low risk', 'low'],
    ['- unclear', 'medium'],
  ])('risk %s is %s', (items, level) => {
    expect(parseResultDoc(DOC_PATH, doc({ risk: `## Risk\n${items}` })).risk.level).toBe(level);
  });

  it('gathers gaps without the "none" forms and scope findings from scope sections', () => {
    const card = parseResultDoc(
      DOC_PATH,
      doc({
        gaps: '## Known gaps\n- None.\n- The UI is not wired yet\n- the ui is not wired yet',
        extra: '## Scope\n- Forbidden files: `apps/core/secret.ts` edited\n- Forbidden files were not touched\n- Shared hub `auth.ts` changed',
      }),
    );
    expect(card.gaps).toEqual(['The UI is not wired yet']);
    expect(card.scopeFindings.forbiddenTouches).toEqual(['apps/core/secret.ts']);
    expect(card.scopeFindings.sharedHubTouches).toEqual(['apps/web/src/auth.ts']);
    expect(card.scopeFindings.notes).toHaveLength(3);
    expect(card.mergeReadiness.reasons).toEqual(
      expect.arrayContaining([
        'Known gaps or follow-up work are present.',
        'Forbidden-file touches were mentioned in the result doc.',
        'Shared hub, overlap, or collision touches were mentioned.',
      ]),
    );
  });

  it('leaves install commands out of testsRun and blocks unsafe ones', () => {
    const card = parseResultDoc(
      DOC_PATH,
      doc({ verification: '## Verification\n- `pnpm install` - done\n- `pnpm test && rm -rf /` - passed\n- `pnpm --filter web test` - 3 tests passed' }),
    );
    expect(card.testsRun.map((t) => [t.command, t.status])).toEqual([
      ['pnpm test && rm -rf /', 'blocked'],
      ['pnpm --filter web test', 'passed'],
    ]);
    expect(card.evidence.status).toBe('fail');
    expect(card.guardrail.findings.map((f) => f.category)).toContain('unsafe_command');
  });
});

describe('the guardrail', () => {
  const categories = (text: string) =>
    parseResultDoc(DOC_PATH, text).guardrail.findings.map((f) => `${f.category}:${f.severity}:${f.blocking ? 'blocks' : 'warns'}`);

  it.each([
    ['a plain DONE status', doc({ head: '# W1\nStatus: DONE\nCommit: 3fa9c2b1' }), ['fake_completion:error:blocks']],
    ['a DONE heading', doc({ head: '# W1\n## DONE\nCommit: 3fa9c2b1' }), ['fake_completion:error:blocks']],
    [
      'DONE_CANDIDATE without passing evidence',
      doc({ verification: '## Verification\n- `pnpm --filter web test` - passed' }),
      ['missing_evidence:error:blocks'],
    ],
    ['no commit line', doc({ head: '# W1\nStatus: DONE_CANDIDATE' }), ['missing_evidence:warning:warns']],
    ['no verification commands', doc({ verification: '## Verification\nnothing' }), ['missing_evidence:error:blocks', 'weak_tests:error:blocks']],
    [
      'code changes without a behaviour test',
      doc({ verification: '## Verification\n- `pnpm lint` - 0 errors' }),
      ['weak_tests:error:blocks'],
    ],
    ['no risk section', doc({ risk: '' }), ['underimplementation:error:blocks']],
    ['a risk line instead of a heading', doc({ risk: 'Risk: low' }), []],
    ['no gaps section', doc({ gaps: '' }), ['underimplementation:error:blocks']],
    ['an unhedged release claim', doc({ extra: 'The feature is production ready.' }), ['unsupported_claim:warning:warns']],
    ['a hedged release claim', doc({ extra: 'The feature is not production ready.' }), []],
    ['prompt literalism with a behaviour test', doc({ extra: 'I matched the requested wording.' }), ['prompt_literalism:warning:warns']],
    ['an outside effect reported as done', doc({ extra: 'The invoice was sent to the customer.' }), ['unsupported_claim:warning:warns']],
    ['an outside effect left for the future', doc({ extra: 'Invoices will be sent in a follow-up.' }), []],
    ['lines inside fences', doc({ extra: '```\nStatus: DONE\nThe invoice was sent.\n```' }), []],
  ])('%s', (_name, text, expected) => {
    expect(categories(text)).toEqual(expected);
  });

  it('blocks a docs-only change that claims code work, not one that names the docs', () => {
    const docsOnly = (claim: string) =>
      doc({ files: '## Changed files\n- `docs/runner.md`', verification: '## Verification\n- `git diff --check` - passed, no output', extra: claim });
    expect(categories(docsOnly('I implemented the runner API.'))).toEqual(['unsupported_claim:error:blocks']);
    expect(categories(docsOnly('I implemented the runner API docs.'))).toEqual([]);
    expect(categories(docsOnly('We built the GTK component.'))).toEqual(['unsupported_claim:error:blocks']);
  });

  it('lists a finding once and words its summary', () => {
    const guardrail = parseResultDoc(DOC_PATH, doc({ head: '# W1\nStatus: DONE\nCommit: 3fa9c2b1', risk: '' })).guardrail;
    expect(guardrail.summary).toBe('blocked: 2 finding(s), 2 blocking.');
    const readiness = parseResultDoc(DOC_PATH, doc({ head: '# W1\nStatus: DONE\nCommit: 3fa9c2b1' })).mergeReadiness;
    expect(readiness).toEqual({
      status: 'needs-review',
      summary: 'Needs merge-captain review before merge.',
      reasons: ['Guardrail blocked fake_completion: Replace direct DONE status with DONE_CANDIDATE and attach deterministic evidence for the gate.'],
    });
  });
});

describe('adversarial lines', () => {
  it.each([
    ['blanks', ' '.repeat(60_000)],
    ['backquotes', '`'.repeat(60_000)],
    ['hashes', '#'.repeat(60_000)],
    ['dashes', '- '.repeat(30_000)],
    ['brackets', '['.repeat(60_000)],
    ['name characters', 'a'.repeat(60_000)],
    ['words', 'no '.repeat(20_000)],
    ['digits', '1'.repeat(60_000)],
    ['runner counts', '1 passed, 2 skipped, '.repeat(3_000)],
    ['exit words', 'exited with code '.repeat(4_000)],
    ['prompts', '$ '.repeat(30_000)],
    ['fence lines', '```\n$ x\n'.repeat(5_000)],
    ['unittest runs', 'ran 1 tests '.repeat(5_000)],
  ])('a line of %s in every section reads in bounded time', (_name, line) => {
    const text = ['# W1', `## Verification\n- \`pnpm lint\` ${line}`, `## Changed files\n- ${line}`, `## Risk\n- ${line}`, `## Gaps\n- ${line}`, line, '```', line].join('\n');
    const start = performance.now();
    parseResultDoc(DOC_PATH, text);
    expect(performance.now() - start).toBeLessThan(5_000);
  });
});

// ---- what ordinary workers write ------------------------------------------------------------

const UNITTEST = 'python3 -m unittest discover -s tests';

describe('verification sections under the names workers give them', () => {
  it.each([
    ['## Tests run', 'tests run'],
    ['## Tests', 'tests'],
    ['## Test results', 'test results'],
    ['## Verification', 'verification'],
    ['### Test run', 'test run'],
  ])('%s', (heading, section) => {
    const items = extractVerificationEvidence('w1-result.md', `# W1\n${heading}\n- \`${UNITTEST}\` - exit 0\n## Risk\n- low`);
    expect(items.map((i) => [i.command, i.status, i.source.section])).toEqual([[UNITTEST, 'passed', section]]);
  });

  it('reads an inline "Tests run:" label up to the next field', () => {
    const text = 'Tests run:\n- `npm test` - Tests: 2 passed, 2 total\nCommit: abcdef1\n- `npm run lint` - passed';
    expect(extractVerificationEvidence('w1-result.md', text).map((i) => [i.command, i.status])).toEqual([['npm test', 'passed']]);
  });
});

describe('fenced blocks: commands or the output of the command before them', () => {
  const read = (body: string, checkCommands: string[] = []) =>
    extractVerificationEvidence('w1-result.md', `# W1\n## Tests run\n${body}\n## Risk\n- low`, { checkCommands }).map((i) => [
      i.command,
      i.status,
      i.source.line,
    ]);

  it.each([
    ['an unmarked block after a command bullet is its output', `- \`${UNITTEST}\`\n\n\`\`\`\nRan 2 tests in 0.001s\n\nOK\n\`\`\``, [[UNITTEST, 'passed', 1]]],
    ['a text block after a bullet is its output', '- `npm test`\n```text\nTests: 2 passed, 2 total\n```', [['npm test', 'passed', 1]]],
    ['an unmarked block of "$ " lines after a bullet is still output', '- `npm test`\n```\n$ npm test\n> jest\nTests: 2 passed, 2 total\n```', [['npm test', 'passed', 1]]],
    ['a block indented inside the bullet is part of its item', `- \`${UNITTEST}\`\n  \`\`\`\nRan 2 tests in 0.001s\nOK\n  \`\`\``, [[UNITTEST, 'passed', 1]]],
    ['an unmarked block of "$ " lines alone is a session: each command with its output', '```\n$ go test ./...\nok  \texample.com/todo\t0.002s\n$ make check\nexit 2\n```', [['go test ./...', 'passed', 1], ['make check', 'failed', 1]]],
    ['a bash block with "$ " lines takes only those as commands', '```bash\n$ pytest -q\n2 passed in 0.01s\n```', [['pytest -q', 'passed', 1]]],
    ['a bash block without prompts: every line a command, the paragraph after it the excerpt', '```bash\n# all of them\nnpm test\n```\nTests: 3 passed, 3 total', [['npm test', 'passed', 1]]],
    ['a bash block followed by an output block', '```sh\nctest --test-dir build\n```\n```\n100% tests passed, 0 tests failed out of 4\n```', [['ctest --test-dir build', 'passed', 1]]],
    ['plain lines under the bullet are its output', `- \`${UNITTEST}\`\nRan 3 tests in 0.000s\nOK`, [[UNITTEST, 'passed', 1]]],
    ['plain lines under the bullet, on one line', `- \`${UNITTEST}\`\nRan 3 tests in 0.000s OK`, [[UNITTEST, 'passed', 1]]],
    ['a failure pasted under the bullet', `- \`${UNITTEST}\`\nRan 3 tests in 0.001s\nFAILED (failures=1)`, [[UNITTEST, 'failed', 1]]],
    ['an unmarked block with no command before it is nothing', '```\nRan 2 tests in 0.001s\n\nOK\n```', []],
    ['output joins the command before it even after other text', '- `npm test`\nOutput:\n```\nTests: 1 failed, 1 passed, 2 total\n```', [['npm test', 'failed', 1]]],
    ['a block in another language is neither', '- `npm test` - exit 0\n```json\n{"a": 1}\n```', [['npm test', 'passed', 1]]],
  ])('%s', (_name, body, expected) => {
    expect(read(body)).toEqual(expected);
  });

  it('takes a lone test command or a repository check command named in backquotes', () => {
    expect(read('- `pytest` - 4 passed in 0.2s\n- `check` - exit 0\n- `todo/main.py` - edited', ['check'])).toEqual([
      ['pytest', 'passed', 1],
      ['check', 'passed', 2],
    ]);
  });
});

describe('the outcome a test runner prints', () => {
  const npm = commandPolicy('npm test');
  it.each([
    ['Ran 2 tests in 0.001s\n\nOK', 'passed', 'unittest ran tests and reported OK'],
    ['Ran 3 tests in 0.004s\n\nOK (skipped=1)', 'passed', 'unittest ran tests and reported OK'],
    ['Ran 2 tests in 0.001s\n\nFAILED (failures=1)', 'failed', 'result-doc output reports a failure'],
    ['===== 2 passed in 0.01s =====', 'passed', 'test output includes a passed count'],
    ['===== 2 passed, 1 skipped in 0.01s =====', 'passed', 'test output includes a passed count'],
    ['===== 1 failed, 2 passed in 0.01s =====', 'failed', 'result-doc output reports a failure'],
    ['Test Suites: 1 passed, 1 total\nTests:       2 passed, 2 total', 'passed', 'test output includes a passed count'],
    ['Tests:       1 failed, 1 passed, 2 total', 'failed', 'result-doc output reports a failure'],
    ['ok  \texample.com/todo\t0.002s', 'passed', 'go test reports ok for the package'],
    ['ok  \texample.com/todo\t(cached)', 'passed', 'go test reports ok for the package'],
    ['--- FAIL: TestAdd (0.00s)\nFAIL\nFAIL\texample.com/todo\t0.003s', 'failed', 'result-doc output reports a failure'],
    ['ok  \texample.com/a\t0.01s\nFAIL\texample.com/b\t0.02s', 'failed', 'result-doc output reports a failure'],
    ['100% tests passed, 0 tests failed out of 3', 'passed', 'test output includes concrete passed test count'],
    ['67% tests passed, 1 tests failed out of 3', 'failed', 'result-doc output reports a failure'],
    ['1 passed, 10 failed', 'failed', 'result-doc output reports a failure'],
    // node --test, piped (TAP) and on a terminal (spec)
    ['TAP version 13\n# Subtest: adds\nok 1 - adds\n  ---\n  duration_ms: 1.75\n  ...\n1..1\n# tests 1\n# suites 0\n# pass 1\n# fail 0\n# cancelled 0\n# skipped 0\n# todo 0\n# duration_ms 151.4', 'passed', "node's test runner counted passes and no failure"],
    ['✔ adds (0.5ms)\nℹ tests 2\nℹ suites 0\nℹ pass 2\nℹ fail 0\nℹ cancelled 0\nℹ skipped 0\nℹ todo 0\nℹ duration_ms 40', 'passed', "node's test runner counted passes and no failure"],
    ['# tests 2\n# pass 1\n# fail 1\n# cancelled 0\n# skipped 0', 'failed', 'result-doc output reports a failure'],
    ['# tests 2\n# pass 1\n# fail 0\n# cancelled 1\n# skipped 0', 'canceled', 'result-doc output reports cancellation'],
    ['exit 0', 'passed', 'explicit exit code 0'],
    ['exited 0', 'passed', 'explicit exit code 0'],
    ['exited with code 0', 'passed', 'explicit exit code 0'],
    ['exit status 0', 'passed', 'explicit exit code 0'],
    ['exit 1', 'failed', 'result-doc output reports a non-zero exit code'],
    ['12 tests passed, exit code 2', 'failed', 'result-doc output reports a non-zero exit code'],
    ['the changed code 3 times, 4 tests passed', 'passed', 'test output includes concrete passed test count'],
    ['skipped: no time', 'not-run', 'result-doc says the command was not run'],
    ['passed', 'unknown', 'pass wording lacks concrete verification output or exit evidence'],
  ])('%j → %s', (excerpt, status, reason) => {
    expect(commandStatus(npm, excerpt, 'npm test')).toEqual({ status, reason });
  });

  it('lets a no-index comparison exit 1 when the files differ, and no other command', () => {
    const noIndex = commandPolicy('git diff --no-index --check /dev/null src/new.py');
    expect(commandStatus(noIndex, 'exit 1, no whitespace errors', 'git diff --no-index --check /dev/null src/new.py').status).toBe('passed');
    expect(commandStatus(commandPolicy('git diff --check'), 'exit 1, no whitespace errors', 'git diff --check').status).toBe('failed');
  });

  it.each([
    ['exit 0', 0],
    ['exited with code 3', 3],
    ['exit status 1 then exit 0', 0],
    ['error code 2', 2],
  ])('the exit code of %j is %s', (excerpt, code) => {
    expect(exitCodeOf(excerpt)).toBe(code);
  });
});

describe('the commit under a "Commit" heading', () => {
  it.each([
    ['## Commit\n3fa9c2b', 'found', '3fa9c2b'],
    ['## Commit\n\n`3fa9c2b1d4e5f60718293a4b5c6d7e8f90a1b2c3`', 'found', '3fa9c2b1d4e5f60718293a4b5c6d7e8f90a1b2c3'],
    ['## Commit hash\n- 3fa9c2b (add the list command)', 'found', '3fa9c2b'],
    ['**Commit:**\n3fa9c2b', 'found', '3fa9c2b'],
    ['## Commit\n```\n3fa9c2b\n```', 'found', '3fa9c2b'],
    ['## Commit\nNone', 'none', null],
    ['## Commit\nnot committed yet\n\nThe build id deadbeef1 was printed', 'unknown', null],
    ['## Commit\n\n## Changed files\n- `3fa9c2b.md`', 'unknown', null],
  ])('%j', (block, status, hash) => {
    expect(parseResultDoc(DOC_PATH, doc({ head: `# W1\n${block}` })).commit).toEqual({ status, hash });
  });
});

describe('paths in the changed files', () => {
  it.each([
    ['- `todo/main.py`', [], ['todo/main.py']],
    ['- cmd/todo/main.go', [], ['cmd/todo/main.go']],
    ['- `lib/todo.rb`, `CMakeLists.txt` and `Makefile`', [], ['lib/todo.rb', 'CMakeLists.txt', 'Makefile']],
    ['- `setup.cfg`, `go.mod`, `app.ini`', [], ['setup.cfg', 'go.mod', 'app.ini']],
    ['- `todo/data.todo` (the sample list)', [], []],
    ['- `todo/data.todo` (the sample list)', ['todo/data.todo'], ['todo/data.todo']],
    ['- VERSION - bumped', ['VERSION'], ['VERSION']],
    ['- `my notes.txt`', ['my notes.txt'], ['my notes.txt']],
  ])('%s with changed files %j', (item, known, expected) => {
    const card = parseResultDoc(DOC_PATH, doc({ files: `## Changed files\n${item}` }), { changedFiles: known });
    expect(card.changedFiles).toEqual(expected);
  });

  it('leaves the closing status line out of the section before it', () => {
    const card = parseResultDoc(DOC_PATH, doc({ risk: '', gaps: '## Gaps\nNone known.\n\nDONE_CANDIDATE' }).replace('## Risk\n- low', ''));
    expect(card.gaps).toEqual([]);
  });
});

describe('gaps that say there are none', () => {
  it.each([['None'], ['None known.'], ['none known'], ['N/A'], ['Nothing known'], ['nothing known.'], ['- None.']])('%j', (item) => {
    expect(parseResultDoc(DOC_PATH, doc({ gaps: `## Gaps\n${item}` })).gaps).toEqual([]);
  });

  it('keeps a real gap beside them', () => {
    expect(parseResultDoc(DOC_PATH, doc({ gaps: '## Gaps\n- None known.\n- No test for the empty list' })).gaps).toEqual(['No test for the empty list']);
  });
});

describe('the test commands of the common ecosystems', () => {
  const checks = ['python3 -m unittest discover -s tests', 'npm run check'];
  it.each([
    ['python3 -m unittest discover -s tests', true, 'repo-check', "the repository's own check command"],
    ['python3 -m unittest discover -s tests -v', true, 'repo-check', "the repository's own check command"],
    ['npm run check', true, 'repo-check', "the repository's own check command"],
    ['npm run check -- --fix', false, null, 'command is not in the verification allowlist'],
    ['npm run check && rm -rf /', false, null, 'command contains shell control, redirection, or substitution syntax'],
    ['npm test', true, 'npm-test', 'package test script'],
    ['npm run test -- tests/todo.test.js', true, 'npm-test', 'package test script'],
    ['pnpm test', true, 'npm-test', 'package test script'],
    ['yarn test --silent', true, 'npm-test', 'package test script'],
    ['npm test -- -u', false, null, 'command is not in the verification allowlist'],
    ['npm install', false, null, 'command includes a mutating or dependency-changing token'],
    ['python3 -m unittest', true, 'python-unittest', 'python unittest run'],
    ['python -m unittest tests.test_main -v', true, 'python-unittest', 'python unittest run'],
    ['python3 -m unittest discover -s tests -p "test_*.py"', true, 'python-unittest', 'python unittest run'],
    ['python3 -m unittest --catch-everything', false, null, 'command is not in the verification allowlist'],
    ['pytest', true, 'pytest', 'pytest run'],
    ['python3 -m pytest -q tests/test_main.py::test_add -k "not slow" --tb=short', true, 'pytest', 'pytest run'],
    ['pytest --basetemp=/tmp/x', false, null, 'command is not in the verification allowlist'],
    ['go test ./...', true, 'go-test', 'go test run'],
    ['go test -race -run TestAdd -count=1 ./todo', true, 'go-test', 'go test run'],
    ['go test -exec sudo ./...', false, null, 'command is not in the verification allowlist'],
    ['cargo test', true, 'cargo-test', 'cargo test command'],
    ['make test', true, 'make-test', 'make test or check target'],
    ['make -j4 check', true, 'make-test', 'make test or check target'],
    ['make -C /etc test', false, null, 'command is not in the verification allowlist'],
    ['make install', false, null, 'command includes a mutating or dependency-changing token'],
    ['make', false, null, 'command is not in the verification allowlist'],
    ['ctest --test-dir build', true, 'ctest', 'ctest run'],
    ['ctest --test-dir build --output-on-failure -j6 -R unit', true, 'ctest', 'ctest run'],
    ['ctest -S dashboard.cmake', false, null, 'command is not in the verification allowlist'],
    ['ctest --test-dir build extra', false, null, 'command is not in the verification allowlist'],
  ])('%s', (command, allowed, id, reason) => {
    expect(commandPolicy(command, { checkCommands: checks })).toMatchObject({ allowed, definitionId: id, reason });
  });

  it('accepts a repository check command only when the repository detected it', () => {
    expect(commandPolicy('npm run check').allowed).toBe(false);
    expect(commandPolicy('npm run check', { checkCommands: ['npm  run check'] }).definitionId).toBe('repo-check');
  });

  it('keeps a runnable plan to the exact check command and out of the other ecosystems', () => {
    const narrow = (command: string) => commandPolicyOutcome(command, true, { checkCommands: checks }).policy;
    expect(narrow('python3 -m unittest discover -s tests')).toMatchObject({ allowed: true, definitionId: 'repo-check' });
    expect(narrow('python3 -m unittest discover -s tests -v').allowed).toBe(false);
    expect(narrow('npm test').allowed).toBe(false);
    expect(narrow('cargo test').definitionId).toBe('cargo-test');
  });
});

describe('behaviour tests of the other languages', () => {
  const weak = (file: string, command: string, checkCommands: string[] = []) =>
    parseResultDoc(
      DOC_PATH,
      doc({ files: `## Changed files\n- \`${file}\``, verification: `## Verification\n- \`${command}\` - exit 0` }),
      { checkCommands },
    ).guardrail.findings.some((f) => f.category === 'weak_tests');
  it.each([
    ['todo/main.py', 'git diff --check', [], true],
    ['todo/main.py', UNITTEST, [], false],
    ['todo/main.py', 'pytest -q', [], false],
    ['cmd/todo/main.go', 'go test ./...', [], false],
    ['lib/todo.rb', 'git diff --check', [], true],
    ['scripts/release.sh', 'git diff --check', [], true],
    ['src/list.cpp', 'ctest --test-dir build', [], false],
    ['src/list.hpp', 'make check', [], false],
    ['src/list.kt', 'npm run check', ['npm run check'], false],
    ['src/list.kt', 'npm run check', [], true],
    ['tests/test_main.py', 'git diff --check', [], false],
  ])('%s after %s (check commands %j): weak tests %s', (file, command, checkCommands, expected) => {
    expect(weak(file, command, checkCommands)).toBe(expected);
  });
});

describe('where a document could not be read', () => {
  const problems = (text: string, options: { checkCommands?: string[]; lang?: 'en' | 'ko' } = {}) =>
    parseResultDoc(DOC_PATH, text, options).readProblems.map((p) => [p.topic, p.line, p.text]);

  it.each([
    [
      'a bullet that only says passed',
      '# W1\n## Commit\n3fa9c2b\n## Tests run\n- `python3 -m unittest` passed\n## Risk\nlow\n## Gaps\nNone',
      [['verification', 5, 'Line 5 "- `python3 -m unittest` passed": add the test output such as "Ran 2 tests … OK" or "exit 0".']],
    ],
    [
      'a commit heading without a hash under it',
      '# W1\n## Commit\nnot yet\n## Tests run\n- `npm test` - exit 0\n## Risk\nlow\n## Gaps\nNone',
      [['commit', 2, 'Line 2 "## Commit": put the commit hash (7 to 40 hex digits) on the line under it.']],
    ],
    [
      'no commit at all and no tests section',
      '# W1\nAll done.\n## Risk\nlow\n## Gaps\nNone',
      [
        ['commit', null, 'No commit hash found: add a "## Commit" heading with the hash on the line under it.'],
        [
          'verification',
          null,
          'No test evidence found: add a "## Tests run" section with each command as a bullet in backquotes followed by its real output, such as "Ran 2 tests … OK" or "exit 0".',
        ],
      ],
    ],
    [
      'a tests section with no command in it',
      '# W1\nCommit: 3fa9c2b\n## Tests\nAll green on my machine.\n## Risk\nlow',
      [['verification', 3, 'Line 3 "## Tests": no test command found: write each command as a bullet in backquotes, such as "- `python3 -m unittest`", followed by its real output.']],
    ],
    [
      'a command that was skipped',
      '# W1\nCommit: 3fa9c2b\n## Tests\n- `npm test` - skipped, no node here\n## Risk\nlow',
      [['verification', 4, 'Line 4 "- `npm test` - skipped, no node here": run the command and add its real output, such as "Ran 2 tests … OK" or "exit 0".']],
    ],
    [
      'a command the panel does not take, with the repository\'s own',
      '# W1\nCommit: 3fa9c2b\n## Tests\n- `./run_all.py --fast` - exit 0\n## Risk\nlow',
      [['verification', 4, 'Line 4 "- `./run_all.py --fast` - exit 0": not a test command the panel accepts: name the command that ran, such as make check.']],
    ],
  ])('%s', (_name, text, expected) => {
    expect(problems(text, { checkCommands: ['make check'] })).toEqual(expected);
  });

  it('shows a long or secret-bearing line cut and redacted', () => {
    const [problem] = problems(`# W1\nCommit: 3fa9c2b\n## Tests\n- \`pnpm --filter web test\` passed with TOKEN=abcdefghijklmnop ${'x'.repeat(100)}\n## Risk\nlow`);
    expect(problem?.[2]).toContain('TOKEN=[REDACTED]');
    expect(problem?.[2]).not.toContain('abcdefghijklmnop');
    expect(problem?.[2]).toMatch(/…": add the test output/);
  });

  it('says it in Korean', () => {
    expect(problems('# W1\n## Commit\nnot yet\n## Tests run\n- `npm test` - exit 0\n## Risk\nlow', { lang: 'ko' })).toEqual([
      ['commit', 2, '2번째 줄 "## Commit": 그 아래 줄에 커밋 해시(16진수 7~40자리)를 적어 주세요.'],
    ]);
  });

  it('names the problems among the merge-readiness reasons', () => {
    const card = parseResultDoc(DOC_PATH, '# W1\n## Tests run\n- `npm test` passed\n## Risk\nlow\n## Gaps\nNone');
    expect(card.mergeReadiness.reasons.slice(0, 4)).toEqual([
      'No commit evidence in result doc; branch HEAD must come from a scanner.',
      'No commit hash found: add a "## Commit" heading with the hash on the line under it.',
      'At least one verification command has unknown, running, or not-run status.',
      'Line 3 "- `npm test` passed": add the test output such as "Ran 2 tests … OK" or "exit 0".',
    ]);
  });

  it('finds nothing to say about a document it reads', () => {
    expect(parseResultDoc(DOC_PATH, doc()).readProblems).toEqual([]);
  });
});
