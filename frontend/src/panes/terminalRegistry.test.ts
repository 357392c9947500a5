import { describe, expect, it } from 'vitest';
import { panesOfStartup } from './terminalRegistry';

describe('the panes a startup delete ends', () => {
  it.each<[string, string[], { pane_id: string; startup_id: string | null }[], string[], number]>([
    ['stored panes only, nothing running', ['p1', 'p2'], [], ['p1', 'p2'], 0],
    ['a running session of a pane no page stores any more', ['p1'], [{ pane_id: 'old', startup_id: 's' }], ['p1', 'old'], 1],
    [
      'another startup’s sessions are left alone',
      ['p1'],
      [
        { pane_id: 'p1', startup_id: 's' },
        { pane_id: 'q', startup_id: 'other' },
      ],
      ['p1'],
      1,
    ],
    // after a restart the back end may not know the owner of a stored pane's session yet
    ['a stored pane whose session has no owner yet', ['p1'], [{ pane_id: 'p1', startup_id: null }], ['p1'], 1],
  ])('%s', (_, stored, live, panes, running) => {
    expect(panesOfStartup('s', stored, live)).toEqual({ panes, running });
  });
});
