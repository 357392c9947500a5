// The completion-control model behind the panel's diagnostics: a profile of the current mission
// and the eleven control stages with what each still lacks.

export type ProfileLevel = 'light' | 'standard' | 'high_risk' | 'epic_parallel';
export type StageStatus = 'implemented' | 'partial' | 'missing';

export interface CompletionProfile {
  level: ProfileLevel;
  label: string;
  requiredControls: string[];
  humanApproval: boolean;
}

export interface ControlStage {
  id: string;
  label: string;
  status: StageStatus;
  reason: string;
  nextAction: string;
}

export interface CompletionControlModel {
  profile: CompletionProfile;
  stages: ControlStage[];
  implemented: number;
  partial: number;
  missing: number;
  runtimeSummary: string;
  nextMoves: string[];
}

export interface CompletionModelInputs {
  parallelWorkers: number;
  registryWorkers: number;
  readableResults: number;
  gateStatus: string;
  gateBlockers: number;
  dirtyWorkers: number;
  highRiskResults: number;
}

export const PROFILES: Record<ProfileLevel, CompletionProfile> = {
  light: { level: 'light', label: 'LIGHT', requiredControls: ['intent note', 'focused verification', 'result note'], humanApproval: false },
  standard: {
    level: 'standard',
    label: 'STANDARD',
    requiredControls: ['intent', 'acceptance', 'verification evidence', 'completion gate'],
    humanApproval: false,
  },
  high_risk: {
    level: 'high_risk',
    label: 'HIGH RISK',
    requiredControls: ['full acceptance', 'deterministic gate', 'permission gate', 'rollback plan', 'human approval'],
    humanApproval: true,
  },
  epic_parallel: {
    level: 'epic_parallel',
    label: 'EPIC PARALLEL',
    requiredControls: ['ownership', 'contracts', 'registry', 'result inbox', 'completion gate', 'integration gate', 'human acceptance'],
    humanApproval: true,
  },
};

function missing(id: string, label: string, reason: string, nextAction: string): ControlStage {
  return { id, label, status: 'missing', reason, nextAction };
}

export function completionControlModel(inp: CompletionModelInputs): CompletionControlModel {
  const level: ProfileLevel =
    inp.parallelWorkers > 1 || inp.registryWorkers > 1
      ? 'epic_parallel'
      : inp.highRiskResults > 0 || inp.gateBlockers > 0
        ? 'high_risk'
        : inp.parallelWorkers === 1 || inp.readableResults > 0
          ? 'standard'
          : 'light';
  const profile = PROFILES[level];
  const gateEmpty = inp.gateStatus === 'empty';
  const stages: ControlStage[] = [
    missing('intent', 'Intent Compiler',
      'Goal intake is not yet normalized into outcome, constraints, examples, non-goals, risks, and number semantics.',
      'Build product-backed intent records before packet generation.'),
    missing('requirements', 'Requirement Normalizer',
      'Source text and interpreted intent are not yet stored as typed requirements.',
      'Add requirement records with hard constraint, preference, example, assumption, non-goal, and risk-control types.'),
    missing('acceptance', 'Acceptance Builder',
      'Acceptance, tests, files, and evidence are not yet linked in a traceability artifact.',
      'Generate acceptance criteria and traceability before workers start.'),
    missing('decomposition', 'Task Decomposer',
      'Davedaz Udedizo still depends on externally prepared worker packets.',
      'Generate ownership, contracts, allowed files, forbidden files, and merge order from the epic.'),
    {
      id: 'orchestration',
      label: 'Orchestrator Runtime',
      status: inp.registryWorkers > 0 ? 'partial' : 'missing',
      reason:
        inp.registryWorkers > 0
          ? 'Registry persistence exists, but dispatch, lease, heartbeat, stall recovery, and reissue are not complete.'
          : 'No runtime registry state is active for this scan.',
      nextAction: 'Add worktree factory, lease/heartbeat, BLOCKED validator, and reissue loop.',
    },
    {
      id: 'worker_results',
      label: 'Worker Result Inbox',
      status: inp.readableResults > 0 ? 'implemented' : 'partial',
      reason:
        inp.readableResults > 0
          ? 'Readable result docs are parsed into result cards.'
          : inp.parallelWorkers > 0 || inp.registryWorkers > 0
            ? 'Result inbox exists, but this scan has no readable worker result cards.'
            : 'Result inbox exists, but no parallel worker is active in this scan.',
      nextAction: 'Persist parsed result cards into the Davedaz Udedizo run state.',
    },
    {
      id: 'deterministic_gate',
      label: 'Deterministic Completion Gate',
      status: gateEmpty ? 'partial' : 'implemented',
      reason: gateEmpty
        ? 'Completion Gate exists, but it has no readable result card to evaluate.'
        : `Completion Gate is active with status ${inp.gateStatus}.`,
      nextAction: 'Feed gate failures into automatic reissue instead of manual re-prompting.',
    },
    missing('reviewer', 'Reviewer / Judge',
      'Reviewer is not yet a product runtime loop; deterministic gates must remain the stronger source of truth.',
      'Add reviewer findings as advisory/blocking critique with evidence requirements.'),
    missing('integration', 'Integration Gate',
      'Merge planning exists, but automatic integration verification and merge-attempt evidence are not productized.',
      'Add explicit integration runner with full verification and captain approval.'),
    missing('human_approval', 'Risk-Based Human Approval',
      'High-risk approval and final human acceptance are not yet first-class runtime states.',
      'Gate external side effects, money, deletion, deployment, and public claims behind approval.'),
    missing('memory', 'GraphStore Memory',
      'Davedaz Udedizo run decisions, gates, blockers, approvals, and lessons are not yet written to GraphStore.',
      'Persist run state and postmortem learning into operating memory.'),
  ];
  const count = (s: StageStatus) => stages.filter((st) => st.status === s).length;
  const missingCount = count('missing');
  const runtimeSummary =
    inp.gateBlockers > 0
      ? `${profile.label}: gate is blocking ${inp.gateBlockers} issue(s); do not accept worker completion.`
      : inp.dirtyWorkers > 0
        ? `${profile.label}: ${inp.dirtyWorkers} dirty worker(s); completion is not safe.`
        : missingCount > 0
          ? `${profile.label}: current Davedaz Udedizo can inspect/gate existing workers, but ${missingCount} control stage(s) remain product gaps.`
          : `${profile.label}: all modeled completion-control stages are present.`;
  return {
    profile,
    stages,
    implemented: count('implemented'),
    partial: count('partial'),
    missing: missingCount,
    runtimeSummary,
    nextMoves: stages
      .filter((s) => s.status !== 'implemented')
      .slice(0, 5)
      .map((s) => `${s.label}: ${s.nextAction}`),
  };
}
