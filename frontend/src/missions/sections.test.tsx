import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanupPlan, type RemoveResult } from './cleanup/cleanupPlan';
import { WorktreeCleanup } from './cleanup/WorktreeCleanup';
import type { ParallelMissionScan, RegistryWorker, VerificationCommands, VerifyScriptOffer, WorkerWorktreeStatus } from './types';
import { VerificationChecklist } from './verification/VerificationChecklist';
import { TextProvider } from '../i18n/TextProvider';

afterEach(cleanup);

const wt = (id: string, dirty = false): WorkerWorktreeStatus => ({
  id, path: `/src/repo-${id}`, branch: `parallel/${id}`, head: null, dirty, status_lines: [], changed_files: [], is_parallel_worker: true,
  result_doc: { present: true, path: null, markdown: null, read_error: null, truncated: false },
});
const reg = (id: string, status: string) => ({ id, status, branch: null }) as unknown as RegistryWorker;
const receiptsFile = (receipts: unknown[] = []) => ({ schema_version: 1, repo_root: '/src/repo', state_path: 's', updated_at_ms: 0, receipts }) as never;

describe('Worktree Cleanup', () => {
  const plan = cleanupPlan({ worktrees: [wt('w1'), wt('w2', true), wt('w3')] } as ParallelMissionScan, [reg('w1', 'rejected'), reg('w2', 'working'), reg('w3', 'ready')]);

  function renderCleanup(over: Partial<Parameters<typeof WorktreeCleanup>[0]> = {}) {
    const props = {
      repoRoot: '/src/repo', plan, receipts: receiptsFile(), busy: false, withBusy: <T,>(work: () => Promise<T>) => work(), onReceipts: vi.fn(),
      onCleanupError: vi.fn(), onRemoved: vi.fn(), ...over,
    };
    render(<WorktreeCleanup {...props} />);
    return props;
  }
  const removeOf = (id: string) => within(document.querySelector(`[data-candidate="${id}"]`) as HTMLElement).getByRole('button', { name: 'Remove Worktree' });

  it('offers Remove Worktree only on cleanup-ready candidates', () => {
    renderCleanup();
    expect((removeOf('closed-w1') as HTMLButtonElement).disabled).toBe(false);
    expect((removeOf('dirty-w2') as HTMLButtonElement).disabled).toBe(true);
    expect((removeOf('ready-result-w3') as HTMLButtonElement).disabled).toBe(true);
  });

  it('treats a blocked removal as an answer: its message on the error line, the receipts replaced, then a refresh', async () => {
    const answer: RemoveResult = { status: 'blocked', message: 'worktree has local changes', command: 'c', receipt: null, receipts: receiptsFile() };
    const props = renderCleanup({ remove: async () => answer });
    await act(async () => fireEvent.click(removeOf('closed-w1')));
    expect(props.onCleanupError).toHaveBeenLastCalledWith('worktree has local changes');
    expect(props.onReceipts).toHaveBeenCalledWith(answer.receipts);
    expect(props.onRemoved).toHaveBeenCalled();
    expect(screen.getByText('Worktree cleanup receipt blocked: worktree has local changes')).toBeTruthy();
  });

  it('enables Record Cleanup Receipt once a summary is typed, and names the id the back end returned', async () => {
    const record = vi.fn(async () => ({ file: receiptsFile(), createdId: 'worktree-cleanup-kept-1-abc' }));
    renderCleanup({ record });
    const button = screen.getByRole('button', { name: 'Record Cleanup Receipt' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Summary'), { target: { value: 'kept for a second look' } });
    expect(button.disabled).toBe(false);
    await act(async () => fireEvent.click(button));
    expect(record).toHaveBeenCalledWith('/src/repo', expect.objectContaining({ worker_id: 'w1', status: 'kept', path: '/src/repo-w1', summary: 'kept for a second look' }));
    expect(screen.getByText('Recorded kept worktree cleanup receipt. worktree-cleanup-kept-1-abc')).toBeTruthy();
  });
});

describe('Verification Checklist', () => {
  it('offers the fixed list when the commands could not be read, says so, shows a refused command as "Runner blocked" and keeps the runs error line', async () => {
    const onRunsError = vi.fn();
    render(
      <VerificationChecklist
        repoRoot={null} results={[]} runs={null} sessionRun={null} busy={false} withBusy={(work) => work()} onSessionRun={vi.fn()}
        onRuns={vi.fn()} onRunsError={onRunsError} commands={null} commandsError="unknown command: parallel_mission_verification_commands"
        run={async () => ({ error: 'verification command is not in the explicit Davedaz Udedizo allowlist: x', runsError: 'broken runs file' })}
      />,
    );
    expect(screen.getByText('No saved runner receipts yet. Final Gate keeps real exit-code evidence in review until one exists.')).toBeTruthy();
    expect(screen.getByTestId('commands-fallback').textContent).toMatch(/^This repository's check commands could not be read, so the fixed runner list is offered instead/);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual([
      'Run git diff --check',
      'Run pnpm --filter corvane typecheck',
      'Run ctest --test-dir build -L missions',
      'Run scripts/verify-local.sh',
    ]);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Run git diff --check' })));
    expect(screen.getByRole('alert').textContent).toBe('Runner blocked: verification command is not in the explicit Davedaz Udedizo allowlist: x');
    expect(onRunsError).toHaveBeenCalledWith('broken runs file');
  });

  it('without the commands: offers the script after the runner misses it, and writes the back end\'s own proposal', async () => {
    const call = vi.fn(async () => ({
      status: 'created',
      path: '/src/repo/scripts/verify-local.sh',
      command: 'npm run test',
      content: '#!/bin/sh\nnpm run test\n',
    }));
    render(
      <VerificationChecklist
        repoRoot="/src/repo" results={[]} runs={null} sessionRun={null} busy={false} withBusy={(work) => work()} onSessionRun={vi.fn()}
        onRuns={vi.fn()} onRunsError={vi.fn()} call={call} commands={null} commandsError="unknown command: parallel_mission_verification_commands"
        run={async () => ({ error: 'repo verification script could not be found at /src/repo/scripts/verify-local.sh: No such file or directory' })}
      />,
    );
    expect(screen.queryByRole('button', { name: 'Create scripts/verify-local.sh' })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Run scripts/verify-local.sh' })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create scripts/verify-local.sh' })));
    expect(call).toHaveBeenCalledWith('parallel_mission_verify_script_create', { repoRoot: '/src/repo' });
    expect(screen.getByRole('status').textContent).toBe(
      'Created /src/repo/scripts/verify-local.sh, running: npm run test. Review it, commit it, then run it again.',
    );
    expect(screen.getByText(/npm run test/, { selector: 'pre' })).toBeTruthy();
  });
});

describe('Verification Checklist with the repository\'s commands', () => {
  const offer = (over: Partial<VerifyScriptOffer> = {}): VerifyScriptOffer => ({
    present: false, path: 'scripts/verify-local.sh', language: 'python', check_command: null, proposed: null, example: null, ...over,
  });
  const commandsOf = (verify_script: VerifyScriptOffer, extra: string[] = []): VerificationCommands => ({
    commands: [
      { command: 'python3 -m unittest discover -s tests', label: 'unittest', kind: 'detected', timeout_s: 600 },
      { command: 'git diff --check', label: 'git diff --check', kind: 'fixed', timeout_s: 60 },
      ...extra.map((command) => ({ command, label: command, kind: 'script', timeout_s: 600 })),
    ],
    check_commands: ['python3 -m unittest discover -s tests'],
    verify_script,
  });

  function renderWith(commands: VerificationCommands | null, over: Partial<Parameters<typeof VerificationChecklist>[0]> = {}) {
    const props = {
      repoRoot: '/src/repo', results: [], runs: null, sessionRun: null, busy: false, withBusy: <T,>(work: () => Promise<T>) => work(),
      onSessionRun: vi.fn(), onRuns: vi.fn(), onRunsError: vi.fn(), commands, commandsError: null, onScriptWritten: vi.fn(),
      call: vi.fn(async (_cmd: string, args: Record<string, unknown>) => ({
        status: 'created', path: '/src/repo/scripts/verify-local.sh', command: null, content: args.content as string,
      })),
      run: vi.fn(async () => ({})),
      ...over,
    };
    const view = render(<VerificationChecklist {...props} />);
    return { props, ...view };
  }
  const runButtons = () => [...document.querySelectorAll('[data-list="runner-commands"] button')].map((b) => b.textContent);

  it('offers exactly the repository\'s commands, in their order, and runs the one clicked', async () => {
    const { props } = renderWith(commandsOf(offer({ present: true }), ['scripts/verify-local.sh']));
    expect(runButtons()).toEqual(['Run python3 -m unittest discover -s tests', 'Run git diff --check', 'Run scripts/verify-local.sh']);
    expect(screen.queryByTestId('commands-fallback')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Create scripts/verify-local.sh' })).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Run python3 -m unittest discover -s tests' })));
    expect(props.run).toHaveBeenCalledWith('/src/repo', 'python3 -m unittest discover -s tests');
  });

  it('offers no button while the commands are being read', () => {
    renderWith(null);
    expect(runButtons()).toEqual([]);
    expect(screen.getByText("Reading this repository's check commands…")).toBeTruthy();
  });

  it.each([
    ['the proposal', offer({ proposed: '#!/usr/bin/env bash\nset -euo pipefail\npython3 -m unittest discover -s tests\n', check_command: 'python3 -m unittest discover -s tests' }),
      'Proposed script: it runs python3 -m unittest discover -s tests. Edit it if this repository checks itself differently, then write it.', 'python3 -m unittest'],
    ['the example for its language', offer({ example: '#!/usr/bin/env bash\nset -euo pipefail\npython3 -m pytest\n' }),
      'No test command was found in this repository. Below is an example for a python repository: replace its commands with the ones that check this repository, then write it.', 'python3 -m pytest'],
  ] as const)('opens %s in the editor, writes what the founder edited and reloads the commands', async (_, script, line, holds) => {
    const { props } = renderWith(commandsOf(script));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create scripts/verify-local.sh' })));
    expect(screen.getByTestId('script-source').textContent).toBe(line);
    const editor = screen.getByLabelText('Script text (scripts/verify-local.sh)') as HTMLTextAreaElement;
    expect(editor.value).toContain(holds);
    const edited = `${editor.value}git diff --check\n`;
    fireEvent.change(editor, { target: { value: edited } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Write script' })));
    expect(props.call).toHaveBeenCalledWith('parallel_mission_verify_script_create', { repoRoot: '/src/repo', content: edited });
    expect(props.onScriptWritten).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('status').textContent).toBe('Wrote /src/repo/scripts/verify-local.sh. Review it, commit it, then run it.');
    expect(screen.queryByLabelText('Script text (scripts/verify-local.sh)')).toBeNull();
  });

  it('without a proposal or an example: a bare script that cannot be written until it runs a command; Cancel writes nothing', async () => {
    const { props } = renderWith(commandsOf(offer({ language: null })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create scripts/verify-local.sh' })));
    expect(screen.getByTestId('script-source').textContent).toMatch(/^No test command was found, and there is no example/);
    const write = screen.getByRole('button', { name: 'Write script' }) as HTMLButtonElement;
    expect(write.disabled).toBe(true);
    expect(screen.getByText('The script runs no command yet: a script without one would pass every time.')).toBeTruthy();
    const editor = screen.getByLabelText('Script text (scripts/verify-local.sh)') as HTMLTextAreaElement;
    fireEvent.change(editor, { target: { value: `${editor.value}make check\n` } });
    expect(write.disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByLabelText('Script text (scripts/verify-local.sh)')).toBeNull();
    expect(props.call).not.toHaveBeenCalled();
  });

  it.each([
    [{ committed: true, commit: '0123456789abcdef', commit_error: null }, 'Wrote and committed /src/repo/scripts/verify-local.sh (0123456). Run it now.', null],
    [{ committed: false, commit: null, commit_error: 'git commit failed in /src/repo: hook refused' }, 'Created /src/repo/scripts/verify-local.sh, running: make test. Review it, commit it, then run it again.', 'hook refused'],
  ])('writes and commits on request (%o); a commit git refuses leaves the script written and says so', async (outcome, status, alert) => {
    const call = vi.fn(async () => ({ status: 'created', path: '/src/repo/scripts/verify-local.sh', command: 'make test', content: '#!/bin/sh\nmake test\n', ...outcome }));
    const { props } = renderWith(commandsOf(offer({ example: '#!/bin/sh\nmake test\n' })), { call });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create scripts/verify-local.sh' })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Write and commit' })));
    expect(props.call).toHaveBeenCalledWith('parallel_mission_verify_script_create', { repoRoot: '/src/repo', content: '#!/bin/sh\nmake test\n', commit: true });
    expect(screen.getByRole('status').textContent).toBe(status);
    if (alert === null) expect(screen.queryByRole('alert')).toBeNull();
    else expect(screen.getByRole('alert').textContent).toMatch(new RegExp(`git did not commit it.*${alert}`));
  });

  it('keeps the edited text when the write is refused, and shows the refusal', async () => {
    const call = vi.fn(async () => {
      throw 'verification script content must not be blank';
    });
    const { props } = renderWith(commandsOf(offer({ example: '#!/bin/sh\nmake test\n' })), { call });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create scripts/verify-local.sh' })));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Write script' })));
    expect(screen.getByRole('alert').textContent).toContain('verification script content must not be blank');
    expect((screen.getByLabelText('Script text (scripts/verify-local.sh)') as HTMLTextAreaElement).value).toBe('#!/bin/sh\nmake test\n');
    expect(props.onScriptWritten).not.toHaveBeenCalled();
  });

  it('speaks Korean in the editor, the commands staying as they are', async () => {
    const korean = { get: () => 'ko', set: () => true, remove: () => true, keys: () => [] };
    render(
      <TextProvider store={korean}>
        <VerificationChecklist
          repoRoot="/src/repo" results={[]} runs={null} sessionRun={null} busy={false} withBusy={(work) => work()} onSessionRun={vi.fn()}
          onRuns={vi.fn()} onRunsError={vi.fn()} commands={commandsOf(offer({ example: '#!/bin/sh\npython3 -m pytest\n' }))} commandsError={null}
        />
      </TextProvider>,
    );
    expect(runButtons()).toEqual(['python3 -m unittest discover -s tests 실행', 'git diff --check 실행']);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'scripts/verify-local.sh 만들기' })));
    expect(screen.getByTestId('script-source').textContent).toBe(
      '이 저장소에서 테스트 명령을 찾지 못했어요. 아래는 python 저장소의 예시예요. 명령을 이 저장소를 검사하는 명령으로 바꾼 뒤 쓰세요.',
    );
    expect(screen.getByLabelText('스크립트 내용 (scripts/verify-local.sh)')).toBeTruthy();
    expect(screen.getByRole('button', { name: '스크립트 쓰기' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '취소' })).toBeTruthy();
  });
});
