import { describe, expect, it } from 'vitest';
import { hasLocalChanges, isBuildOutputPath, isUntrackedBuildOutputLine } from './buildOutput';

describe('build output', () => {
  it.each([
    ['todo/__pycache__/', true],
    ['todo/__pycache__/main.cpython-311.pyc', true],
    ['tests/test_main.pyc', true],
    ['node_modules/left-pad/index.js', true],
    ['web/node_modules/', true],
    ['build/', true],
    ['dist/app.js', true],
    ['target/debug/app', true],
    ['src/build/notes.md', false],
    ['todo/main.py', false],
    ['docs/parallel-work/2026-06-17-results/W01-result.md', false],
    ['', false],
  ])('%s is build output: %s', (path, expected) => {
    expect(isBuildOutputPath(path)).toBe(expected);
  });

  it('sets aside untracked build output only', () => {
    expect(isUntrackedBuildOutputLine('?? todo/__pycache__/')).toBe(true);
    expect(isUntrackedBuildOutputLine(' M build/config.json')).toBe(false);
    expect(hasLocalChanges({ dirty: true, status_lines: ['## parallel/w01', '?? todo/__pycache__/'] })).toBe(false);
    expect(hasLocalChanges({ dirty: true, status_lines: ['## parallel/w01', '?? todo/__pycache__/', ' M todo/main.py'] })).toBe(true);
    expect(hasLocalChanges({ dirty: false, status_lines: ['## main'] })).toBe(false);
  });
});
