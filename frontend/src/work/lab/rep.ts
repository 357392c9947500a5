// One practice exercise ("rep") of the Lab: what the drawer holds for one terminal pane.
import { EMPTY_PREDICTION, type PredictionFields, type RepMode } from '../prediction';
import type { FileDiff } from './diff';

export const SEVERITIES = ['OK', 'nit', 'consider', 'question', 'blocking'] as const;
export type Severity = (typeof SEVERITIES)[number];
export const DIMENSIONS = ['correct', 'tests', 'scope', 'readable', 'security', 'perf', 'design'] as const;
export type Dimension = (typeof DIMENSIONS)[number];
export const SEAL_VERDICTS = ['ACCEPT', 'REQUEST-CHANGES', 'REJECT'] as const;
export type SealVerdict = (typeof SEAL_VERDICTS)[number];

export interface Contract {
  inScope: string;
  outScope: string;
  criteria: string;
}

export interface DetectedCommand {
  label: string;
  command: string;
}

export interface ChangedFile {
  status: string;
  path: string;
}

export interface HunkVerdict {
  severity: Severity | '';
  dimension: Dimension | '';
  why: string;
}

export interface Rep {
  prediction: PredictionFields;
  mode: RepMode;
  contract: Contract;
  verifyCommands: string[];
  detected: DetectedCommand[];
  locked: boolean;
  missionId: string | null;
  pulled: boolean;
  answer: string;
  branch: string;
  files: ChangedFile[];
  diff: FileDiff | null;
  diffError: string | null;
  /** Keyed "{path}#{hunk index}". */
  verdicts: Record<string, HunkVerdict>;
  checks: Partial<Record<Dimension, boolean>>;
  reviewNotes: string;
  reflection: string;
  breachRuling: string;
  reconcile: string;
  rationale: string;
  evidence: string;
  evidencePass: boolean | null;
  findingsText: string;
  sealVerdict: SealVerdict | null;
  sealed: boolean;
  sealedScore: number | null;
}

export const EMPTY_CONTRACT: Contract = { inScope: '', outScope: '', criteria: '' };

export function blankRep(): Rep {
  return {
    prediction: { ...EMPTY_PREDICTION },
    mode: 'modify',
    contract: { ...EMPTY_CONTRACT },
    verifyCommands: [],
    detected: [],
    locked: false,
    missionId: null,
    pulled: false,
    answer: '',
    branch: '',
    files: [],
    diff: null,
    diffError: null,
    verdicts: {},
    checks: {},
    reviewNotes: '',
    reflection: '',
    breachRuling: '',
    reconcile: '',
    rationale: '',
    evidence: '',
    evidencePass: null,
    findingsText: '',
    sealVerdict: null,
    sealed: false,
    sealedScore: null,
  };
}
