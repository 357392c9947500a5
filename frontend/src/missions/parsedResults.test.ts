import { describe, expect, it } from 'vitest';
import { assessGap, completionGateReport, parseScanResults, resolvePosix, verificationPlan } from './parsedResults';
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
