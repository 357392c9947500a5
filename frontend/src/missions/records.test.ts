import { describe, expect, it } from 'vitest';
import { createRecord, latest, splitCreated, type VerificationRunsFile } from './records';

describe('latest', () => {
  it('takes the greatest time, a tie to the one stored later (nearer the front)', () => {
    const recs = [
      { id: 'b', created_at_ms: 5 },
      { id: 'a', created_at_ms: 5 },
      { id: 'old', created_at_ms: 1 },
    ];
    expect(latest(recs)?.id).toBe('b');
    // the first element is not taken on trust
    expect(latest([{ id: 'x', created_at_ms: 1 }, { id: 'y', created_at_ms: 9 }])?.id).toBe('y');
    expect(latest([])).toBeUndefined();
    expect(latest(null)).toBeUndefined();
    expect(latest([{ id: 'r', updated_at_ms: 3, created_at_ms: 9 }, { id: 's', updated_at_ms: 4, created_at_ms: 1 }], (r) => r.updated_at_ms)?.id).toBe('s');
  });
});

describe('createRecord', () => {
  it('sends repoRoot and draft, and names the new record by created_id, not by position', async () => {
    const calls: unknown[] = [];
    const answer = {
      schema_version: 1, repo_root: '/r', state_path: '.veskel/mission-control/verification-runs.json', updated_at_ms: 7,
      runs: [{ id: 'older-same-ms', created_at_ms: 7 }, { id: 'new', created_at_ms: 7 }],
      created_id: 'new',
    };
    const created = await createRecord<VerificationRunsFile>('parallel_mission_x_create', null, { a: 1 }, async (cmd, args) => {
      calls.push([cmd, args]);
      return answer;
    });
    expect(calls).toEqual([['parallel_mission_x_create', { repoRoot: null, draft: { a: 1 } }]]);
    expect(created.createdId).toBe('new');
    expect(created.file).not.toHaveProperty('created_id');
    expect(created.file.runs).toHaveLength(2);
  });

  it('rejects an answer without created_id and passes the back end error on', async () => {
    expect(() => splitCreated({ runs: [] })).toThrow('the record create answered without created_id');
    await expect(createRecord('c', '/r', {}, async () => Promise.reject('draft summary is required'))).rejects.toBe(
      'draft summary is required',
    );
  });
});
