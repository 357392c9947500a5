// The edit of a saved completion run: its phase, next actions and captain note, the three texts
// the run's update command changes besides its status.

import { LIMITS, fitBytes } from '../byteLimits';
import type { CompletionRun } from '../types';

export interface RunEditForm {
  phase: string;
  /** One next action per line. */
  nextActions: string;
  captainNote: string;
}

export function runEditForm(run: CompletionRun): RunEditForm {
  return { phase: run.current_phase, nextActions: run.next_actions.join('\n'), captainNote: run.captain_note ?? '' };
}

export interface RunUpdate {
  current_phase: string;
  next_actions: string[];
  captain_note: string;
}

/**
 * The update the form sends: the phase as typed (a blank one is the back end's to refuse), one
 * next action per non-blank line, each held to its byte limit, and the note as typed (blank
 * clears it).
 */
export function runUpdate(f: RunEditForm): RunUpdate {
  return {
    current_phase: fitBytes(f.phase, LIMITS.run.phase),
    next_actions: f.nextActions
      .split(/\r\n|\r|\n/)
      .map((l) => l.trim())
      .filter((l) => l !== '')
      .map((l) => fitBytes(l, LIMITS.run.nextAction)),
    captain_note: f.captainNote,
  };
}
