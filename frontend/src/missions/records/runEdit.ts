// The edit of a saved completion run: its phase, next actions and captain note, the three texts
// the run's update command changes besides its status.

import { errorMessage } from '../../i18n/backendErrors';
import { invoke } from '../../ipc';
import { LIMITS, fitBytes } from '../byteLimits';
import { MIRROR_FAILED, type MissionPanelStore } from '../panelStore';
import { splitCreated } from '../records';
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

export interface RunEditLine {
  line: string;
  kind: string;
  message: string;
  errorLead: string;
}

type Call = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * Sends the update under the panel's busy flag: the answered file replaces the panel's copy of
 * the runs and `line` reports the outcome; a failure keeps the copy and shows the back end's
 * text. A change stored whose graph mirror failed is in the file already: the file is reread.
 */
export function saveRunEdit(
  store: MissionPanelStore,
  repoRoot: string | null,
  runId: string,
  update: RunUpdate,
  report: RunEditLine,
  call: Call = (cmd, args) => invoke(cmd, args),
): Promise<boolean> {
  return store.withBusy(async () => {
    try {
      const answer = await call('parallel_mission_completion_run_update', { repoRoot, runId, update });
      const { file, createdId } = splitCreated(answer);
      store.setRecordFile('completion_runs', file);
      store.setRecordLine(report.line, { kind: report.kind, outcome: 'recorded', message: report.message, id: createdId });
      return true;
    } catch (error) {
      const text = errorMessage(error);
      const stored = MIRROR_FAILED.test(text);
      store.setRecordLine(report.line, { kind: report.kind, outcome: 'error', message: text, id: null, errorLead: report.errorLead, stored });
      if (stored) {
        try {
          store.setRecordFile('completion_runs', await call('parallel_mission_completion_runs_read', { repoRoot }));
        } catch (reread) {
          store.setErrorLine('completion_runs', errorMessage(reread));
        }
      }
      return false;
    }
  });
}
