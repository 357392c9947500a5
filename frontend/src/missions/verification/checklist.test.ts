import { describe, expect, it } from 'vitest';
import { latestFullVerifyReceipt, latestRunnerReceipt } from '../panelModel';
import type { VerificationRunRecord as VerificationRun } from '../types';
import {
  createVerifyScript,
  runVerification,
  scriptHasCommand,
  scriptStart,
  savedRunsNewestFirst,
  sessionRunOf,
  verificationChecklist,
  type ChecklistResult,
  type RunnerResult,
} from './checklist';

const ev = (command: string, status: string, statusReason = '') => ({ command, status, statusReason });
const plan = (command: string, blocked: string[] = ['execution requires explicit UI or command confirmation']) => ({
  command, runnerStatus: blocked.length ? 'blocked' : 'ready', blockedReasons: blocked, resultStatus: 'passed', evidenceReason: null, policyReason: 'p',
});
const result = (taskId: string, evidence: ChecklistResult['evidence'], plans: ChecklistResult['plans'] = []): ChecklistResult => ({
  taskId, evidenceStatus: 'pass', evidence, plans,
});

describe('verification checklist', () => {
  it.each([
    ['no results', [], 'empty'],
    ['results without evidence', [result('W1', [])], 'unknown'],
    ['all passing', [result('W1', [ev('git diff --check', 'passed')])], 'pass'],
    ['one canceled', [result('W1', [ev('a', 'passed'), ev('b', 'canceled')])], 'fail'],
    ['a running one', [result('W1', [ev('a', 'passed'), ev('b', 'running')])], 'unknown'],
    ['a result without evidence beside a passing one', [result('W1', [ev('a', 'passed')]), result('W2', [])], 'unknown'],
  ] as const)('%s: %s', (_, results, status) => {
    expect(verificationChecklist(results as unknown as ChecklistResult[]).status).toBe(status);
  });

  it('counts and words the detail lists', () => {
    const m = verificationChecklist([
      result('W1', [ev('pnpm test', 'failed', 'result-doc output reports a failure'), ev('git diff --check', 'not-run')], [
        plan('pnpm test', ['a', 'b']),
        plan('git diff --check', []),
      ]),
      result('W2', []),
    ]);
    expect([m.total, m.passed, m.failed, m.unknown, m.withoutEvidence, m.runnerBlocked]).toEqual([2, 0, 1, 1, 1, 1]);
    expect(m.failedDetails).toEqual(['W1: pnpm test - result-doc output reports a failure']);
    expect(m.unknownDetails).toEqual(['W1: git diff --check - not-run']);
    expect(m.blockedPlans).toEqual(['W1: pnpm test - a; b']);
    expect(m.missingEvidence).toEqual(['W2']);
  });
});

const run = (id: string, command: string, status: string, at: number): VerificationRun => ({
  id, command, argv: [], cwd: '/r', status, exit_code: status === 'passed' ? 0 : 3, duration_ms: 12,
  stdout_tail: '', stderr_tail: '', evidence_markdown: '', created_at_ms: at,
});
const answer = (over: Partial<RunnerResult>): RunnerResult => ({
  status: 'passed', message: 'command exited successfully with code 0', receipt_id: 'r-now', state_path: '.veskel/mission-control/verification-runs.json',
  command: 'git diff --check', argv: [], cwd: '/r', exit_code: 0, duration_ms: 5, stdout_tail: '', stderr_tail: '', evidence_markdown: '', ...over,
});

describe('runner receipts', () => {
  const saved = [run('v2', 'scripts/verify-local.sh', 'failed', 20), run('v3', 'git diff --check', 'passed', 20), run('v1', 'scripts/verify-local.sh', 'passed', 10)];

  it('dates a run of this session by its saved run, and counts a run missing from the file as old', () => {
    const now = sessionRunOf(answer({ command: 'scripts/verify-local.sh', receipt_id: 'v9' }), [run('v9', 'scripts/verify-local.sh', 'passed', 99), ...saved]);
    expect(now).toMatchObject({ id: 'v9', created_at_ms: 99, status: 'passed' });
    expect(latestFullVerifyReceipt(now, saved)).toMatchObject({ run: { id: 'v9' }, fromThisSession: true });
    expect(sessionRunOf(answer({ receipt_id: 'gone' }), saved).created_at_ms).toBe(0);
  });

  it('lists saved runs newest first, the later-stored of one millisecond first, and takes the same as latest', () => {
    expect(savedRunsNewestFirst([run('v1', 'a', 'passed', 10), ...saved]).map((r) => r.id)).toEqual(['v2', 'v3', 'v1', 'v1']);
    expect(latestRunnerReceipt(null, saved)?.run.id).toBe('v2');
  });

  it('keeps a failing check as an answer and a refused command as an error; re-reads the runs either way', async () => {
    const calls: string[] = [];
    const file = { schema_version: 1, repo_root: '/r', state_path: 's', updated_at_ms: 1, runs: [] };
    const failing = await runVerification('/r', 'scripts/verify-local.sh', async (cmd, args) => {
      calls.push(`${cmd} ${JSON.stringify(args)}`);
      return cmd.endsWith('_run') ? answer({ status: 'failed', exit_code: 3, message: 'command exited with code 3' }) : file;
    });
    expect(failing.result?.message).toBe('command exited with code 3');
    expect(failing.error).toBeUndefined();
    expect(calls).toEqual([
      'parallel_mission_verification_command_run {"repoRoot":"/r","request":{"command":"scripts/verify-local.sh","cwd":null}}',
      'parallel_mission_verification_runs_read {"repoRoot":"/r"}',
    ]);
    const refused = await runVerification(null, 'rm -rf /', async (cmd) => {
      if (cmd.endsWith('_run')) throw 'verification command is not in the explicit Davedaz Udedizo allowlist: rm -rf /';
      throw 'runs file is not JSON';
    });
    expect(refused).toEqual({
      error: 'verification command is not in the explicit Davedaz Udedizo allowlist: rm -rf /',
      runsError: 'runs file is not JSON',
    });
  });
});

describe('the verify script the founder writes', () => {
  it.each([
    ['the proposal first', { proposed: '#!/bin/sh\npytest\n', example: '#!/bin/sh\nmake test\n' }, 'proposed', 'pytest'],
    ['the example without a proposal', { proposed: null, example: '#!/bin/sh\ncargo test\n' }, 'example', 'cargo test'],
    ['a blank proposal counts as none', { proposed: '  \n', example: '#!/bin/sh\ngo test ./...\n' }, 'example', 'go test'],
    ['a bare script without either', { proposed: null, example: null }, 'blank', 'set -euo pipefail'],
  ] as const)('starts from %s', (_, offer, source, holds) => {
    const start = scriptStart(offer);
    expect(start.source).toBe(source);
    expect(start.text).toContain(holds);
  });

  it.each([
    ['#!/usr/bin/env bash\nset -euo pipefail\n\n', false],
    ['#!/bin/sh\n# python3 -m pytest\nexit 0\n', false],
    ['#!/bin/sh\nset -e\ntrue\n:\n', false],
    ['#!/bin/sh\nset -e\npython3 -m unittest discover -s tests\n', true],
    ['  make check  ', true],
    ['exit 1', true],
  ] as const)('%j runs a command: %s', (text, runs) => {
    expect(scriptHasCommand(text)).toBe(runs);
  });

  it('sends the edited text as `content`, and nothing of the kind for the back end\'s own proposal', async () => {
    const sent: unknown[] = [];
    const call = async (_: string, args: Record<string, unknown>) => {
      sent.push(args);
      return { status: 'created', path: 'scripts/verify-local.sh', command: null, content: 'x' };
    };
    await createVerifyScript('/r', call, '#!/bin/sh\nmake check\n');
    await createVerifyScript('/r', call);
    expect(sent).toEqual([{ repoRoot: '/r', content: '#!/bin/sh\nmake check\n' }, { repoRoot: '/r' }]);
  });
});
