import { describe, expect, it } from 'vitest';
import { pastedResultCheck, pastedWorkerId, typedFiles } from './pastedCheck';

const passing = [
  '# W01 result',
  'STATUS: DONE_CANDIDATE',
  'Commit: abc1234',
  '## Changed files',
  '- `docs/notes.md`',
  '## Verification',
  '- `git diff --check` - no output, exit code 0',
  '## Risk',
  '- low',
  '## Known gaps',
  '- none',
].join('\n');

describe('pasted result check', () => {
  it.each([
    [' w 01 ', 'W-01', 'pasted-w-01-result.md'],
    ['', 'PASTE', 'pasted-paste-result.md'],
    ['---', 'PASTE', 'pasted-paste-result.md'],
    ['worker_2!', 'WORKER_2', 'pasted-worker_2-result.md'],
  ])('worker id %j becomes %s', (typed, id, path) => {
    expect(pastedWorkerId(typed)).toBe(id);
    expect(pastedResultCheck('x', typed, '').docPath).toBe(path);
  });

  it('splits typed files at line feeds and commas, dropping blanks and repeats', () => {
    expect(typedFiles(' a.ts,\nb.ts , a.ts,, \n')).toEqual(['a.ts', 'b.ts']);
  });

  it('passes a good pasted result with the two matching and integration actions and no fix prompt', () => {
    const r = pastedResultCheck(passing, 'W01', 'docs/notes.md');
    expect(r.status).toBe('passed');
    expect(r.controlFindings).toEqual([]);
    expect(r.fixPrompt).toBeNull();
    expect(r.nextActions).toEqual([
      'Mark the worker ready only after matching this pasted result to the scanned worktree.',
      'Run the integration gate before merge.',
    ]);
  });

  it('blocks a direct DONE citing its line, and keeps DONE_CANDIDATE clean', () => {
    const r = pastedResultCheck(passing.replace('STATUS: DONE_CANDIDATE', 'Status: DONE'), 'w01', 'docs/notes.md');
    expect(r.status).toBe('blocked');
    expect(r.controlFindings).toEqual([
      expect.objectContaining({ kind: 'fake-done', severity: 'P0', title: 'Worker declared DONE directly', evidence: ['line 2: Status: DONE'] }),
    ]);
    expect(r.nextActions[0]).toBe('Send the packet back: replace direct DONE with DONE_CANDIDATE plus evidence.');
    const prompt = r.fixPrompt!.split('\n');
    expect(prompt[0]).toBe('FIX PACKET for W01');
    expect(prompt).toContain('- P0 Worker declared DONE directly: Workers cannot declare DONE. They must submit DONE_CANDIDATE or BLOCKED_REQUEST and let the gate decide.');
  });

  it('blocks a result without a commit line (no scanner head to fall back on) and asks for the commit', () => {
    const r = pastedResultCheck(passing.replace('Commit: abc1234\n', ''), 'w01', '');
    expect(r.status).toBe('blocked');
    expect(r.report.blockers.map((b) => b.title)).toContain('Commit evidence is missing');
    expect(r.nextActions).toContain('Ask the worker to commit the implementation and report the exact commit hash.');
    expect(r.fixPrompt).toContain('Gate status: blocked');
  });

  it('sends back for a full file list when typed files are missing from the text', () => {
    const r = pastedResultCheck(passing, 'w01', 'docs/notes.md, apps/web/x.ts');
    expect(r.nextActions).toContain('Send back for a complete changed-file list matching the scanner.');
  });
});

describe('a pasted result from an ordinary repository', () => {
  const pasted = [
    '# W01 result',
    '## Commit',
    'abc1234',
    '## Changed files',
    '- `todo/main.py`',
    '- `todo/data.todo` (the sample list)',
    '## Tests run',
    '- `python3 -m unittest discover -s tests`',
    '```',
    'Ran 2 tests in 0.001s',
    '',
    'OK',
    '```',
    '## Gaps',
    'None known.',
    '## Risk',
    'Low.',
    'DONE_CANDIDATE',
  ].join('\n');

  it('passes, reading the typed files as paths whatever they look like', () => {
    const r = pastedResultCheck(pasted, 'W01', 'todo/main.py, todo/data.todo');
    expect(r.card?.changedFiles).toEqual(['todo/main.py', 'todo/data.todo']);
    expect(r.status).toBe('passed');
  });

  it('names the repository\'s own check command as the accepted family when it is given', () => {
    const r = pastedResultCheck(pasted, 'W01', 'todo/main.py, todo/data.todo', 'en', { checkCommands: ['python3 -m unittest discover -s tests'] });
    expect(r.evidence.map((e) => [e.policy.definitionId, e.status])).toEqual([['repo-check', 'passed']]);
  });

  it('puts the line to fix in the fix packet', () => {
    const r = pastedResultCheck(pasted.replace(/```\n[\s\S]*?```\n/, ''), 'W01', 'todo/main.py, todo/data.todo');
    expect(r.status).toBe('blocked');
    expect(r.fixPrompt).toContain('Line 8 "- `python3 -m unittest discover -s tests`": add the test output such as "Ran 2 tests … OK" or "exit 0".');
  });
});
