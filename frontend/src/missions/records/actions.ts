// The record actions of the sections: which command each sends, which file its answer replaces,
// and the words of its status and error lines.

import { fill } from '../fill';
import type { RecordAction, RecordPart } from '../panelStore';

export type ActionId = 'run' | 'snapshot' | 'reissue' | 'finding' | 'decision' | 'receipt' | 'approval' | 'execution' | 'learning' | 'acceptance';

const TABLE: Record<ActionId, { cmd: string; part: RecordPart; outcome: 'recorded' | 'saved' }> = {
  run: { cmd: 'parallel_mission_completion_run_create', part: 'completion_runs', outcome: 'saved' },
  snapshot: { cmd: 'parallel_mission_review_snapshot_create', part: 'review_snapshots', outcome: 'saved' },
  reissue: { cmd: 'parallel_mission_reissue_event_create', part: 'reissue_events', outcome: 'recorded' },
  finding: { cmd: 'parallel_mission_review_finding_create', part: 'review_findings', outcome: 'recorded' },
  decision: { cmd: 'parallel_mission_merge_decision_create', part: 'merge_decisions', outcome: 'recorded' },
  receipt: { cmd: 'parallel_mission_merge_receipt_create', part: 'merge_receipts', outcome: 'recorded' },
  approval: { cmd: 'parallel_mission_external_approval_create', part: 'external_approvals', outcome: 'recorded' },
  execution: { cmd: 'parallel_mission_execution_receipt_create', part: 'execution_receipts', outcome: 'recorded' },
  learning: { cmd: 'parallel_mission_learning_event_create', part: 'learning_events', outcome: 'recorded' },
  acceptance: { cmd: 'parallel_mission_human_acceptance_create', part: 'human_acceptances', outcome: 'recorded' },
};

/** Underscores of a value shown as blanks. */
export const spaced = (value: string) => value.replace(/_/g, ' ');

/**
 * The action `id` reporting on the section line `line`; `holes` fill its success message. A
 * review snapshot names its kind after the record kind.
 */
export function recordAction(t: (key: string) => string, id: ActionId, line: string, holes: Record<string, string> = {}, snapshotKind?: string): RecordAction {
  const row = TABLE[id];
  const kind = snapshotKind ? `${t(`mrec.kind.${id}`)} (${spaced(snapshotKind)})` : t(`mrec.kind.${id}`);
  return {
    line,
    cmd: row.cmd,
    part: row.part,
    kind,
    outcome: row.outcome,
    message: id === 'run' ? '' : fill(t(`mrec.msg.${id}`), holes),
    errorLead: t(`mrec.err.${id}`),
  };
}
