// The record road inside the real panel against a stand-in back end: the answered file replaces
// the panel's copy and the status line names `created_id`; a failure keeps the copy and shows
// the back end's text; a record stored whose graph mirror failed is reloaded, not offered again;
// guarded commands answer "blocked" as an answer.
import { cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { MissionControlPanel } from '../MissionControlPanel';
import type { ViewId } from '../panelModel';
import { registryWorker, scanOf } from '../testFixtures';
import { SNAPSHOT_PARTS } from '../types';

afterEach(cleanup);
configure({ asyncUtilTimeout: 10_000 });

const approval = (id: string, at: number, summary: string) => ({
  id, status: 'needs_changes', action_kind: 'deploy_release', target: null, risk_level: 'high', summary, approval_note: null, rollback_plan: null, evidence: [], payload: {}, created_at_ms: at,
});
const envelope = (key: string, records: unknown[], at = 1) => ({ schema_version: 1, repo_root: '/work/shop', state_path: '/work/shop/.veskel/mission-control/x.json', updated_at_ms: at, [key]: records });

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

function setUp(view: ViewId, handle: Handler, values: Record<string, unknown> = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const parts = Object.fromEntries(SNAPSHOT_PARTS.map((p) => [p, { value: null, error: null }]));
  const deps = {
    invoke: async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      if (cmd === 'parallel_mission_snapshot') {
        const extra = Object.fromEntries(Object.entries(values).map(([k, v]) => [k, { value: v, error: null }]));
        return { ...parts, repo_root: '/work/shop', loaded_at_ms: 1, scan: { value: scanOf([]), error: null }, ...extra } as T;
      }
      if (cmd === 'parallel_mission_scan') return scanOf([]) as T;
      return (await handle(cmd, args)) as T;
    },
    listen: () => () => {},
    isVisible: () => true,
  };
  render(<MissionControlPanel repoRoot="/work/shop" initialView={view} deps={deps} />);
  return { calls, count: (cmd: string) => calls.filter(([c]) => c === cmd).length };
}

const section = async (name: string) => within(await screen.findByRole('region', { name }));

describe('record actions in the panel', () => {
  it('names the new record by created_id, not by the first element of the answer, and keeps the answered file', async () => {
    // the answer holds a later-timed record in front of the one just made
    const { calls } = setUp('actions', (cmd) => {
      expect(cmd).toBe('parallel_mission_external_approval_create');
      return { ...envelope('approvals', [approval('ap-other', 9, 'other'), approval('ap-new', 5, 'mine')]), created_id: 'ap-new' };
    });
    const s = await section('External Approval');
    fireEvent.change(s.getByLabelText('Summary'), { target: { value: '  ship it  ' } });
    fireEvent.change(s.getByLabelText('Evidence (one per line)'), { target: { value: 'a, b\na' } });
    fireEvent.click(s.getByRole('button', { name: 'Record External Approval' }));
    await waitFor(() => expect(s.getByRole('status').textContent).toBe('External approval recorded: Recorded needs changes deploy release approval. ap-new'));
    const draft = calls.find(([c]) => c === 'parallel_mission_external_approval_create')![1].draft as Record<string, unknown>;
    expect(draft).toMatchObject({ status: 'needs_changes', action_kind: 'deploy_release', risk_level: 'high', summary: 'ship it', target: null, evidence: ['a', 'b'] });
    expect(s.getByTestId('approval-latest').textContent).toBe('Latest: needs_changes · deploy_release · high · other');
  });

  it('a failure keeps the file as it was and shows the back end text unchanged', async () => {
    const error = 'Davedaz Udedizo external approval summary is required';
    setUp('actions', () => {
      throw error;
    }, { external_approvals: envelope('approvals', [approval('ap-1', 1, 'kept')]) });
    const s = await section('External Approval');
    await s.findByText('Latest: needs_changes · deploy_release · high · kept');
    fireEvent.click(s.getByRole('button', { name: 'Record External Approval' }));
    await waitFor(() => expect(s.getByRole('alert').textContent).toBe(`External approval was not recorded. Do not execute the external action until this is resolved: ${error}`));
    expect(s.getByRole('status').textContent).toBe(`External approval error: ${error}`);
    expect(s.getByTestId('approval-latest').textContent).toBe('Latest: needs_changes · deploy_release · high · kept');
  });

  it('a record stored whose graph mirror failed reloads the file instead of inviting a retry', async () => {
    const error = 'Davedaz Udedizo learning events record learning-risk-7 was stored, but its graph mirror failed: disk full';
    const stored = { id: 'learning-risk-7', kind: 'risk', status: 'open', source: null, run_id: null, worker_id: null, summary: 'stored once', lesson: 'l', follow_up: null, evidence: [], payload: {}, created_at_ms: 7 };
    const { count } = setUp('actions', (cmd) => {
      if (cmd === 'parallel_mission_learning_events_read') return envelope('events', [stored], 7);
      throw error;
    });
    const s = await section('Learning Ledger');
    fireEvent.click(s.getByRole('button', { name: 'Record Learning' }));
    await waitFor(() => expect(s.getByRole('alert').textContent).toBe(`Learning event was not recorded. Keep the lesson visible and retry: ${error} The record was stored; the panel reloaded its file instead of storing it again.`));
    await waitFor(() => expect(s.getByTestId('learning-latest').textContent).toBe('Latest: risk · open · stored once'));
    expect(count('parallel_mission_learning_event_create')).toBe(1);
  });

  it('saves a run with the untouched risk level, resets the form, and takes "blocked" from Create Worktree as an answer', async () => {
    let runs: unknown[] = [];
    const { calls } = setUp('plan', (cmd, args) => {
      if (cmd === 'parallel_mission_completion_run_create') {
        const d = args.draft as { title: string };
        const packet = { id: 'W01', title: 'UI', focus: 'f', risk_level: 'standard', suggested_files: [], acceptance: [], prompt: 'p' };
        runs = [{ id: 'run-1', title: d.title, outcome: 'o', risk_level: 'epic_parallel', status: 'intake', current_phase: 'intake', required_controls: [], human_approval_required: true,
          next_actions: [], worker_packets: [packet], created_at_ms: 1, updated_at_ms: 1 }];
        return { ...envelope('runs', runs), created_id: 'run-1' };
      }
      if (cmd === 'parallel_mission_completion_run_update') {
        const status = (args.update as { status: string }).status;
        runs = runs.map((r) => ({ ...(r as object), status, updated_at_ms: 2 }));
        return { ...envelope('runs', runs, 2), created_id: args.runId };
      }
      if (cmd === 'parallel_mission_worktree_create') return { status: 'blocked', message: 'captain checkout has uncommitted changes', worker: null, registry: null, setup_command: '' };
      throw `unexpected ${cmd}`;
    });
    const s = await section('RE Rud Evuv EZ');
    // typed by hand: the risk level is the untouched preset
    expect((s.getByRole('button', { name: 'Save Controlled Run' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(s.getByLabelText('Full request'), { target: { value: ' by hand ' } });
    fireEvent.change(s.getByLabelText('Title'), { target: { value: ' Run by hand ' } });
    fireEvent.change(s.getByLabelText('Outcome'), { target: { value: 'done' } });
    fireEvent.click(s.getByRole('button', { name: 'Save Controlled Run' }));
    await waitFor(() => expect(s.getAllByRole('status')[0]!.textContent).toBe('Controlled run saved: run-1'));
    const draft = calls.find(([c]) => c === 'parallel_mission_completion_run_create')![1].draft as Record<string, unknown>;
    expect(draft).toMatchObject({ title: ' Run by hand ', source_request: ' by hand ', risk_level: 'epic_parallel', worker_packets: [] });
    expect(draft).not.toHaveProperty('generated_prompt');
    expect((s.getByLabelText('Full request') as HTMLTextAreaElement).value).toBe('');
    fireEvent.click(await s.findByRole('button', { name: 'Create Worktree W01' }));
    // the answer's message is the back end's, held in its own element inside the status line
    await waitFor(() =>
      expect(s.getAllByRole('status').map((e) => e.textContent)).toContain('Worktree run-1-w01 answered: blocked: captain checkout has uncommitted changes'),
    );
    const request = calls.find(([c]) => c === 'parallel_mission_worktree_create')![1].request as Record<string, string>;
    expect(Object.keys(request).sort()).toEqual(['branch_name', 'result_doc_path', 'worker_id', 'worktree_path']);
    expect(request.worker_id).toBe('run-1-w01');
    expect(s.queryByRole('alert')).toBeNull();

    // a finished run is marked accepted through the update command and offers the buttons no more
    fireEvent.click(s.getByRole('button', { name: 'Mark Accepted' }));
    await s.findByText('Controlled run recorded: Run marked accepted. run-1');
    expect(calls.find(([c]) => c === 'parallel_mission_completion_run_update')![1]).toEqual({ repoRoot: '/work/shop', runId: 'run-1', update: { status: 'accepted' } });
    expect(s.getByTestId('run-status').textContent).toBe('accepted');
    expect(s.queryByRole('button', { name: 'Cancel Run' })).toBeNull();
  });

  it('offers Mark Merged only on the card of the worker a merged receipt names', async () => {
    const workers = [registryWorker('w1', 'ready', { branch: 'parallel/w1' }), registryWorker('w2', 'ready', { branch: 'parallel/w2' })];
    const registry = { schema_version: 1, repo_root: '/work/shop', registry_path: 'r', updated_at_ms: 1, workers };
    const receipt = (id: string, status: string, payload: unknown) => ({ id, status, decision_id: 'm1', merge_commit: null, summary: '', verification_summary: null, note: null, payload, created_at_ms: 1 });
    const { calls } = setUp('raw', (cmd, args) => {
      expect(cmd).toBe('parallel_mission_registry_update_worker');
      return { ...registry, workers: workers.map((w) => (w.id === args.workerId ? { ...w, status: 'merged' } : w)) };
    }, {
      registry,
      merge_receipts: envelope('receipts', [receipt('r1', 'merged', { worker_id: 'w1' }), receipt('r2', 'conflict', { worker_id: 'w2' }), receipt('r3', 'merged', {})]),
    });
    const w1 = within(await screen.findByRole('article', { name: 'W1' }));
    const w2 = within(await screen.findByRole('article', { name: 'W2' }));
    expect(w2.queryByRole('button', { name: 'Mark Merged' })).toBeNull();
    fireEvent.click(w1.getByRole('button', { name: 'Mark Merged' }));
    await waitFor(() => expect(calls.some(([c]) => c === 'parallel_mission_registry_update_worker')).toBe(true));
    expect(calls.find(([c]) => c === 'parallel_mission_registry_update_worker')![1]).toEqual({ repoRoot: '/work/shop', workerId: 'w1', update: { status: 'merged' } });
  });
});
