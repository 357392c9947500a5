// The judgments of a rep: scope, the agent's claims, the face-off with an agent's review, the
// prediction check, review tone, the five score axes, the rationale and what the seal waits for.
import { hunkKey, hunksOf, pathOfKey, type FileDiff, type Hunk } from './diff';
import type { ChangedFile, HunkVerdict, Rep } from './rep';

const chars = (s: string) => [...s];
export function cutChars(s: string, max: number, tail = '…'): string {
  const c = chars(s);
  return c.length > max ? `${c.slice(0, max).join('')}${tail}` : s;
}

// ---- scope -----------------------------------------------------------------------------------

/** Tokens of a free text: split at white space, "," and ";", lower-cased, two characters or more. */
export function scopeTokens(text: string): string[] {
  return text
    .toLowerCase()
    .split(/[\s,;]+/)
    .filter((t) => chars(t).length >= 2);
}

export const fileName = (path: string) => {
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1);
};

export function fileMatches(path: string, tokens: readonly string[]): boolean {
  const lower = path.toLowerCase();
  const name = fileName(lower);
  return tokens.some((t) => lower.includes(t) || name.includes(t));
}

export interface ScopeCheck {
  breaches: ChangedFile[];
  undelivered: string[];
}

export function scopeCheck(files: readonly ChangedFile[], inScope: string, outScope: string): ScopeCheck {
  const out = scopeTokens(outScope);
  const inn = scopeTokens(inScope);
  return {
    breaches: out.length === 0 ? [] : files.filter((f) => fileMatches(f.path, out)),
    undelivered: inn.filter((t) => !files.some((f) => fileMatches(f.path, [t]))),
  };
}

// ---- claims ----------------------------------------------------------------------------------

const CLAIM_PATTERNS: readonly RegExp[] = [
  /\btests?\s+(?:all\s+)?pass/i,
  /\bpassing\b/i,
  /\ball\s+green\b/i,
  /\bi\s+ran\b/i,
  /\bfixed\b/i,
  /\bbuild\s+(?:succeed|pass|green|ok)/i,
  /통과|고쳤|돌렸|성공/,
];
export const MAX_CLAIMS = 12;
const CLAIM_CHARS = 160;

/** The lines of the answer that say something worked, each once, at most twelve. */
export function claimsOf(answer: string): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of answer.split('\n')) {
    const line = raw.trim();
    if (line === '' || seen.has(line)) continue;
    seen.add(line);
    if (!CLAIM_PATTERNS.some((p) => p.test(line))) continue;
    out.push(chars(line).length > CLAIM_CHARS ? cutChars(line, CLAIM_CHARS - 1) : line);
    if (out.length === MAX_CLAIMS) break;
  }
  return out;
}

// ---- the agent's review and the face-off -----------------------------------------------------

export interface Finding {
  file: string;
  severity: string;
  dimension: string;
  claim: string;
}

const isHeader = (file: string, severity: string) => /^severity$/i.test(severity) || /^file(\s*:\s*line)?$/i.test(file);
// A markdown table's rule row ("---|:---:|---") carries no finding.
const isRule = (parts: readonly string[]) => parts.every((p) => /^[\s:-]*$/.test(p)) && parts.some((p) => p.includes('-'));

/** "FILE:LINE | severity | dimension | claim" lines of a pasted review. */
export function parseFindings(text: string): Finding[] {
  const out: Finding[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim().replace(/^[-*•]\s*/, '').trim();
    if (!line.includes('|')) continue;
    const parts = line.split('|').map((p) => p.trim());
    if (parts.length < 4) continue;
    const [file, severity, dimension, ...rest] = parts as [string, string, string, ...string[]];
    if (file === '' || isHeader(file, severity) || isRule(parts)) continue;
    out.push({ file, severity: severity.toLowerCase(), dimension: dimension.toLowerCase(), claim: rest.join(' | ') });
  }
  return out;
}

/** The lower-cased file name a finding or a flag is compared by ("src/a.ts:12" → "a.ts"). */
export function findingFileKey(file: string): string {
  return fileName(file.trim().replace(/:\d+(?::\d+)?$/, '').trim()).toLowerCase().trim();
}

export interface OwnFlag {
  key: string;
  path: string;
  verdict: HunkVerdict;
}

/** The hunk verdicts that raise something: a severity set other than "OK". */
export function ownFlags(verdicts: Readonly<Record<string, HunkVerdict>>): OwnFlag[] {
  return Object.entries(verdicts)
    .filter(([, v]) => v.severity !== '' && v.severity !== 'OK')
    .map(([key, verdict]) => ({ key, path: pathOfKey(key), verdict }));
}

export interface FaceOff {
  caught: Finding[];
  missed: Finding[];
  disputed: OwnFlag[];
}

export function faceOff(findings: readonly Finding[], flags: readonly OwnFlag[]): FaceOff {
  const mine = new Set(flags.map((f) => findingFileKey(f.path)));
  const theirs = new Set(findings.map((f) => findingFileKey(f.file)));
  return {
    caught: findings.filter((f) => mine.has(findingFileKey(f.file))),
    missed: findings.filter((f) => !mine.has(findingFileKey(f.file))),
    disputed: flags.filter((f) => !theirs.has(findingFileKey(f.path))),
  };
}

export const missedDimensions = (missed: readonly Finding[]): string[] => [
  ...new Set(missed.map((f) => f.dimension.trim()).filter((d) => d !== '')),
];

// ---- prediction check ------------------------------------------------------------------------

export interface PredictionCheck {
  hits: ChangedFile[];
  surprises: ChangedFile[];
}

export function predictionCheck(riskyFiles: string, files: readonly ChangedFile[]): PredictionCheck {
  const tokens = scopeTokens(riskyFiles);
  const hits = tokens.length === 0 ? [] : files.filter((f) => fileMatches(f.path, tokens));
  return { hits, surprises: files.filter((f) => !hits.includes(f)) };
}

// ---- review tone -----------------------------------------------------------------------------

export type ToneHint = 'person' | 'label' | 'vague';

const KO_EDGE = '(?:^|[\\s.,!?;:()"\'])';
const KO_END = '(?=$|[\\s.,!?;:()"\'])';
const PERSON = [/\b(?:you|your|yours)\b/i, new RegExp(`${KO_EDGE}(?:너|너가|너는|너를|당신)${KO_END}`)];
const LABEL = /^(?:nit|consider|question|blocking|praise)\s*:/i;
const VAGUE = [/\b(?:bad|good|fine|ugly|messy)\b/i, /별로|좋다|좋음|좋네|구림|이상/];
const REASON = /because|왜|→|so that|to avoid|impact|crash|leak|race|넘침|터/i;

export const words = (s: string) => s.split(/\s+/).filter((w) => w !== '');

/** What a review comment could do better: aimed at the code, labelled, and with a reason. */
export function toneHints(why: string): ToneHint[] {
  const text = why.trim();
  if (text === '') return [];
  const hints: ToneHint[] = [];
  if (PERSON.some((p) => p.test(text))) hints.push('person');
  if (!LABEL.test(text)) hints.push('label');
  if ((words(text).length < 5 || VAGUE.some((p) => p.test(text))) && !REASON.test(text)) hints.push('vague');
  return hints;
}

// ---- the score -------------------------------------------------------------------------------

/** x / y within 0..1; an empty denominator counts as full marks. */
export const ratio = (x: number, y: number) => (y === 0 ? 1 : Math.min(1, Math.max(0, x / y)));

export interface Axes {
  coverage: number;
  catch: number;
  precision: number;
  tone: number;
  predict: number;
}
export const AXES: readonly (keyof Axes)[] = ['coverage', 'catch', 'precision', 'tone', 'predict'];

export interface Score {
  axes: Axes;
  overall: number;
}

export function openHunks(diff: FileDiff | null): Hunk[] {
  return diff && !diff.tooLarge ? hunksOf(diff.lines) : [];
}

export const isJudged = (v: HunkVerdict | undefined) => v !== undefined && v.severity !== '';

export function score(input: {
  diff: FileDiff | null;
  verdicts: Readonly<Record<string, HunkVerdict>>;
  face: FaceOff;
  flags: readonly OwnFlag[];
  prediction: PredictionCheck;
  files: readonly ChangedFile[];
}): Score {
  const hunks = openHunks(input.diff);
  const judged = input.diff ? hunks.filter((h) => isJudged(input.verdicts[hunkKey(input.diff!.path, h.index)])).length : 0;
  const whys = Object.values(input.verdicts).filter((v) => v.why.trim() !== '');
  const axes: Axes = {
    coverage: ratio(judged, hunks.length),
    catch: ratio(input.face.caught.length, input.face.caught.length + input.face.missed.length),
    precision: ratio(input.flags.length - input.face.disputed.length, input.flags.length),
    tone: ratio(whys.filter((v) => toneHints(v.why).length === 0).length, whys.length),
    predict: ratio(input.prediction.hits.length, input.files.length),
  };
  const overall = Math.round((AXES.reduce((s, k) => s + axes[k], 0) / AXES.length) * 100);
  return { axes, overall };
}

export const pct = (x: number) => `${Math.round(x * 100)}%`;

// ---- rationale and seal ----------------------------------------------------------------------

export const RATIONALE_MIN_WORDS = 12;
const COPY_SHARE = 0.8;

const longWords = (s: string) =>
  words(s.toLowerCase())
    .map((w) => w.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, ''))
    .filter((w) => chars(w).length > 3);

export type RationaleCheck = 'ok' | 'missing' | 'short' | 'copied';

export function rationaleCheck(rationale: string, answer: string): RationaleCheck {
  const text = rationale.trim();
  if (text === '') return 'missing';
  if (words(text).length < RATIONALE_MIN_WORDS) return 'short';
  const mine = longWords(text);
  const theirs = new Set(longWords(answer));
  if (mine.length > 0 && mine.filter((w) => theirs.has(w)).length / mine.length > COPY_SHARE) return 'copied';
  return 'ok';
}

export type SealGap = 'tooLarge' | 'hunks' | 'breach' | 'reconcile' | 'short' | 'copied' | 'missing';

/** What still stands between the rep and its seal, in the order the drawer lists it. */
export function sealGaps(rep: Rep, scope: ScopeCheck, face: FaceOff): SealGap[] {
  const gaps: SealGap[] = [];
  if (rep.diff?.tooLarge) gaps.push('tooLarge');
  const hunks = openHunks(rep.diff);
  if (rep.diff && hunks.some((h) => !isJudged(rep.verdicts[hunkKey(rep.diff!.path, h.index)]))) gaps.push('hunks');
  if (scope.breaches.length > 0 && rep.breachRuling.trim() === '') gaps.push('breach');
  if (face.missed.length > 0 && rep.reconcile.trim() === '') gaps.push('reconcile');
  const r = rationaleCheck(rep.rationale, rep.answer);
  if (r !== 'ok') gaps.push(r);
  return gaps;
}

// ---- what the seal stores --------------------------------------------------------------------

/** The five lines a sealed rep stores; the banner and the evaluation panel read them back. */
export function scorecardText(verdict: string, s: Score, missed: readonly string[], rationale: string, reconcile: string): string {
  const a = s.axes;
  return [
    `평결: ${verdict}`,
    `점수 ${s.overall}/100 — 커버리지 ${pct(a.coverage)} · 캐치 ${pct(a.catch)} · 정밀 ${pct(a.precision)} · 말투 ${pct(a.tone)} · 예측 ${pct(a.predict)}`,
    `놓친 차원: ${missed.length > 0 ? missed.join(', ') : '없음'}`,
    `근거: ${rationale.trim()}`,
    `놓침 반성: ${reconcile.trim() === '' ? '(없음)' : reconcile.trim()}`,
  ].join('\n');
}

export interface Judgement {
  scope: ScopeCheck;
  claims: string[];
  findings: Finding[];
  flags: OwnFlag[];
  face: FaceOff;
  prediction: PredictionCheck;
  score: Score;
  gaps: SealGap[];
  hunks: Hunk[];
}

/** Everything the drawer derives from a rep, in one pass. */
export function judge(rep: Rep): Judgement {
  const scope = scopeCheck(rep.files, rep.contract.inScope, rep.contract.outScope);
  const findings = parseFindings(rep.findingsText);
  const flags = ownFlags(rep.verdicts);
  const face = faceOff(findings, flags);
  const prediction = predictionCheck(rep.prediction.riskyFiles, rep.files);
  return {
    scope,
    claims: claimsOf(rep.answer),
    findings,
    flags,
    face,
    prediction,
    score: score({ diff: rep.diff, verdicts: rep.verdicts, face, flags, prediction, files: rep.files }),
    gaps: sealGaps(rep, scope, face),
    hunks: openHunks(rep.diff),
  };
}
