// The completion-control model behind the panel's diagnostics: a profile of the current mission
// and the eleven control stages with what each still lacks.

import type { Lang } from '../../i18n/dictionary';
import { msgOf, statusWord } from '../msg';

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

export function completionControlModel(inp: CompletionModelInputs, lang: Lang = 'en'): CompletionControlModel {
  const m = msgOf(lang);
  // A stage not yet set up: its label, why it matters and what to do, under one key stem.
  const missing = (id: string, stem: string): ControlStage => ({
    id, label: m(`mview.cm.${stem}`), status: 'missing',
    reason: m(`mview.cm.${stem}Why`), nextAction: m(`mview.cm.${stem}Next`),
  });
  const level: ProfileLevel =
    inp.parallelWorkers > 1 || inp.registryWorkers > 1
      ? 'epic_parallel'
      : inp.highRiskResults > 0 || inp.gateBlockers > 0
        ? 'high_risk'
        : inp.parallelWorkers === 1 || inp.readableResults > 0
          ? 'standard'
          : 'light';
  const profile = { ...PROFILES[level], label: m(`mview.profile.${level}`) };
  const gateEmpty = inp.gateStatus === 'empty';
  const stages: ControlStage[] = [
    missing('intent', 'intent'),
    missing('requirements', 'req'),
    missing('acceptance', 'acc'),
    missing('decomposition', 'dec'),
    {
      id: 'orchestration',
      label: m('mview.cm.orch'),
      status: inp.registryWorkers > 0 ? 'partial' : 'missing',
      reason:
        inp.registryWorkers > 0
          ? m('mview.cm.orchPartial')
          : m('mview.cm.orchWhy'),
      nextAction: m('mview.cm.orchNext'),
    },
    {
      id: 'worker_results',
      label: m('mview.cm.inbox'),
      status: inp.readableResults > 0 ? 'implemented' : 'partial',
      reason:
        inp.readableResults > 0
          ? m('mview.cm.inboxOk')
          : inp.parallelWorkers > 0 || inp.registryWorkers > 0
            ? m('mview.cm.inboxNoCards')
            : m('mview.cm.inboxNoWorker'),
      nextAction: m('mview.cm.inboxNext'),
    },
    {
      id: 'deterministic_gate',
      label: m('mview.cm.gate'),
      status: gateEmpty ? 'partial' : 'implemented',
      reason: gateEmpty
        ? m('mview.cm.gateEmpty')
        : m('mview.cm.gateActive', { status: statusWord(m, inp.gateStatus) }),
      nextAction: m('mview.cm.gateNext'),
    },
    missing('reviewer', 'rev'),
    missing('integration', 'int'),
    missing('human_approval', 'human'),
    missing('memory', 'mem'),
  ];
  const count = (s: StageStatus) => stages.filter((st) => st.status === s).length;
  const missingCount = count('missing');
  const runtimeSummary =
    inp.gateBlockers > 0
      ? m('mview.cm.blocking', { profile: profile.label, n: inp.gateBlockers })
      : inp.dirtyWorkers > 0
        ? m('mview.cm.dirty', { profile: profile.label, n: inp.dirtyWorkers })
        : missingCount > 0
          ? m('mview.cm.gaps', { profile: profile.label, n: missingCount })
          : m('mview.cm.all', { profile: profile.label });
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
      .map((s) => m('mview.cm.move', { label: s.label, next: s.nextAction })),
  };
}
