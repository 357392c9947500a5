// Quality gates that read reports adversarially: the result-document guardrail for a worker's
// markdown report, the placeholder scanner, the action guardrail for one connector result and
// the action-result critic. They only turn wording into findings; none of them can approve or
// execute anything, and none reads a file or calls the back end.

import { lookup, type Lang } from '../i18n/dictionary';
import { canonicalJson, shortHash, stableHash } from './hash';

export { shortHash } from './hash';
import { clockIso, isPlainObject } from './model';
import type { ActionResult, ApprovalState, Clock } from './types';
import { APPROVAL_STATES } from './types';
import { CLAIM_PATTERN, HEDGE_PATTERN, isUnhedgedClaim, sentencesOf, splitSentences, wholeWords } from './wording';

/**
 * The words that depend on the repository's languages. The defaults cover the usual languages of
 * a startup's repositories (TypeScript/JavaScript, Python, Go, Rust, C/C++, Java/Kotlin, Swift).
 */
export interface GuardrailLanguageSettings {
  /** Language and framework names counted as code nouns. */
  codeNouns: string[];
  /** Source file extensions, without the dot. */
  sourceExtensions: string[];
  /** Commands whose start marks a behaviour test run, lower case. */
  nativeTestCommands: string[];
  /** To-do and unimplemented macros or functions; a call is the name, optional blanks and "(". */
  todoMacros: string[];
  /** How a thrown error starts ("throw new", "raise", …). */
  thrownErrorForms: string[];
  /** Folders whose files are product code, with the trailing "/". */
  productFolders: string[];
}

export const DEFAULT_GUARDRAIL_LANGUAGE_SETTINGS: Readonly<GuardrailLanguageSettings> = Object.freeze({
  codeNouns: [
    'typescript', 'javascript', 'node', 'nodejs', 'react', 'python', 'django', 'fastapi', 'golang', 'rust', 'cargo',
    'c++', 'cpp', 'java', 'kotlin', 'android', 'swift', 'swiftui', 'ios', 'tauri', 'electron',
  ],
  sourceExtensions: [
    'ts', 'tsx', 'js', 'jsx', 'mjs', 'cjs', 'mts', 'cts', 'py', 'go', 'rs', 'c', 'h', 'cc', 'cpp', 'cxx', 'hpp', 'hh',
    'java', 'kt', 'kts', 'swift', 'm', 'mm',
  ],
  nativeTestCommands: [
    'cargo test', 'go test', 'pytest', 'python -m pytest', 'python3 -m pytest', 'python -m unittest', 'python3 -m unittest',
    'vitest', 'npx vitest', 'jest', 'npx jest', 'ctest', 'swift test', 'xcodebuild test', 'gradle test', './gradlew test',
    'mvn test',
  ],
  todoMacros: ['todo!', 'unimplemented!', 'TODO', 'NotImplementedError', 'UnsupportedOperationException'],
  thrownErrorForms: ['throw new', 'throw', 'raise', 'panic!', 'panic', 'fatalError'],
  productFolders: ['apps/', 'packages/', 'landing/'],
});

export type GuardrailCategory =
  | 'fake_completion' | 'missing_evidence' | 'weak_tests' | 'unsafe_command' | 'underimplementation'
  | 'unsupported_claim' | 'scope_drift' | 'prompt_literalism' | 'mock_claimed_as_real' | 'external_action_without_approval';

export interface GuardrailFinding {
  id: string;
  category: GuardrailCategory;
  severity: 'error' | 'warning';
  source: { kind: 'result_doc' | 'placeholder_scan' | 'action_sdk'; path?: string; line?: number; requirement: string };
  evidence: string[];
  blocking: boolean;
  required_fix: string;
}

export type PlaceholderClassification =
  | 'allowed_test_fixture' | 'documented_future_gap' | 'forbidden_product_placeholder' | 'suspicious_claim';

export interface PlaceholderSignal {
  id: string;
  classification: PlaceholderClassification;
  source: { kind: 'placeholder_scan'; path?: string; line: number };
  signal: string;
  evidence: string;
  reason: string;
  blocking: boolean;
}

export interface GuardrailReport {
  id: string;
  status: 'passed' | 'needs-review' | 'blocked';
  findings: GuardrailFinding[];
  placeholderSignals: PlaceholderSignal[];
  summary: string;
}

// ---- shared helpers -------------------------------------------------------------------------

interface Line {
  text: string;
  line: number;
}

/** The lines outside fenced code blocks, numbered over the whole text from 1. */
function linesOutsideFences(text: string): Line[] {
  const out: Line[] = [];
  let fenced = false;
  text.split(/\r?\n/).forEach((raw, index) => {
    if (/^\s*```/.test(raw)) {
      fenced = !fenced;
      return;
    }
    if (!fenced) out.push({ text: raw, line: index + 1 });
  });
  return out;
}

function cleanEvidence(items: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const item of items) {
    if (typeof item !== 'string') continue;
    const trimmed = item.trim();
    if (trimmed !== '' && !out.includes(trimmed)) out.push(trimmed);
  }
  return out;
}

function makeFinding(
  category: GuardrailCategory,
  severity: 'error' | 'warning',
  blocking: boolean,
  source: GuardrailFinding['source'],
  evidence: readonly unknown[],
  requiredFix: string,
): GuardrailFinding {
  const items = cleanEvidence(evidence);
  const hashText = [category, source.path ?? '', source.line === undefined ? '' : String(source.line), items.join('|')].join(':');
  return { id: `${category}_${shortHash(hashText)}`, category, severity, source, evidence: items, blocking, required_fix: requiredFix };
}

function buildReport(id: string, findings: readonly GuardrailFinding[], placeholderSignals: PlaceholderSignal[]): GuardrailReport {
  const seen = new Set<string>();
  const unique = findings.filter((finding) => {
    const key = finding.id.toLowerCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const blocking = unique.filter((finding) => finding.blocking).length;
  const status = blocking > 0 ? 'blocked' : unique.length > 0 ? 'needs-review' : 'passed';
  const summary = status === 'passed' ? 'Verification guardrail passed.' : `${status}: ${unique.length} finding(s), ${blocking} blocking.`;
  return { id, status, findings: unique, placeholderSignals, summary };
}

export function normalizeGuardrailPath(path: string): string {
  return path.replace(/\\/g, '/').trim().replace(/^\.\//, '').replace(/\/{2,}/g, '/');
}

function normalizedFiles(files: readonly unknown[] | undefined): string[] {
  const out: string[] = [];
  for (const file of files ?? []) {
    if (typeof file !== 'string') continue;
    const path = normalizeGuardrailPath(file);
    if (path !== '' && !out.includes(path)) out.push(path);
  }
  return out;
}

const TEST_SEGMENTS = new Set(['tests', 'test', '__tests__', 'fixtures', 'fixture', '__fixtures__']);
const FIXTURE_SEGMENTS = new Set(['fixtures', 'fixture', '__fixtures__']);
const EXTRA_CODE_EXTENSIONS = ['sql', 'css', 'html', 'toml', 'yml', 'yaml', 'json'];

function extensionOf(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

function isTestPath(path: string, settings: GuardrailLanguageSettings): boolean {
  const segments = path.split('/');
  if (segments.some((segment) => TEST_SEGMENTS.has(segment.toLowerCase()))) return true;
  const name = (segments[segments.length - 1] ?? '').toLowerCase();
  const extensions = new Set(settings.sourceExtensions.map((ext) => ext.toLowerCase()));
  const match = /\.(?:test|spec)\.([a-z0-9]+)$/.exec(name);
  return match !== null && extensions.has(match[1] ?? '');
}

function isDocPath(path: string): boolean {
  const lower = path.toLowerCase();
  return /(?:^|\/)docs\//.test(lower) || lower === 'readme.md' || lower.endsWith('/readme.md') || lower.endsWith('.md');
}

function isCodeFile(path: string, settings: GuardrailLanguageSettings): boolean {
  const ext = extensionOf(path);
  const known = settings.sourceExtensions.some((candidate) => candidate.toLowerCase() === ext) || EXTRA_CODE_EXTENSIONS.includes(ext);
  return ext !== '' && known && !isDocPath(path) && !isTestPath(path, settings);
}

function isProductPath(path: string, settings: GuardrailLanguageSettings): boolean {
  const underProduct = settings.productFolders.some((folder) => folder !== '' && path.startsWith(folder));
  const underFixtures = path.split('/').slice(0, -1).some((segment) => FIXTURE_SEGMENTS.has(segment.toLowerCase()));
  return underProduct && !isTestPath(path, settings) && !underFixtures && !isDocPath(path);
}

function isBehaviourTestCommand(command: string, settings: GuardrailLanguageSettings): boolean {
  const lower = command.trim().toLowerCase();
  if (/(?<![a-z0-9_])test(?![a-z0-9_])/.test(lower)) return true;
  if (settings.nativeTestCommands.some((native) => native.trim() !== '' && lower.startsWith(native.trim().toLowerCase()))) return true;
  return lower.endsWith('verify-local.sh') || lower.includes('/verify-local.sh');
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Whether a changed file falls under an ownership pattern ("*" spans folders). */
export function matchesFilePattern(file: string, pattern: string): boolean {
  const path = normalizeGuardrailPath(file);
  const normalized = normalizeGuardrailPath(pattern);
  if (normalized === '') return false;
  if (normalized.includes('*')) {
    const glob = normalized.split('*').map(escapeRegExp).join('.*');
    return new RegExp(`^${glob}$`).test(path);
  }
  return path === normalized || path.startsWith(`${normalized}/`) || path.endsWith(`/${normalized}`);
}

// ---- placeholder scanner --------------------------------------------------------------------

export type ScanContext = 'test' | 'fixture' | 'doc' | 'result_doc' | 'product';

export interface ScanDocument {
  path?: string;
  text: string;
  context: ScanContext;
}

const PLACEHOLDER_WORDS = wholeWords([
  'TODO', 'FIXME', 'stub', 'fake', 'mock', 'placeholder', 'dummy', 'hardcoded', 'sample data', 'not implemented', 'coming soon',
]);
const FUTURE_GAP_WORDS = wholeWords(['gap', 'future', 'follow-up', 'followup', 'roadmap', 'deferred', 'not shipped', 'not implemented yet']);
const PRODUCT_PLACEHOLDER_WORDS = wholeWords(['not implemented', 'coming soon', 'placeholder', 'dummy', 'stub']);

interface LanguagePatterns {
  macroCall: RegExp;
  thrownPlaceholder: RegExp;
}

const patternCache = new WeakMap<GuardrailLanguageSettings, LanguagePatterns>();

function languagePatterns(settings: GuardrailLanguageSettings): LanguagePatterns {
  const cached = patternCache.get(settings);
  if (cached) return cached;
  const macros = settings.todoMacros.filter((name) => name.trim() !== '').map((name) => escapeRegExp(name.trim()));
  const forms = settings.thrownErrorForms
    .filter((form) => form.trim() !== '')
    .map((form) => form.trim().split(/\s+/).map(escapeRegExp).join('\\s+'))
    .sort((a, b) => b.length - a.length);
  const patterns: LanguagePatterns = {
    macroCall: macros.length > 0 ? new RegExp(`(?<![A-Za-z0-9_])(?:${macros.join('|')})\\s*\\(`) : /(?!)/,
    thrownPlaceholder:
      forms.length > 0
        ? new RegExp(`(?<![A-Za-z0-9_])(?:${forms.join('|')})(?![A-Za-z0-9_]).*?(?<![A-Za-z0-9_])(?:TODO|FIXME|stub|not\\s+implemented)(?![A-Za-z0-9_])`, 'i')
        : /(?!)/,
  };
  patternCache.set(settings, patterns);
  return patterns;
}

const SIGNAL_REASONS: Record<PlaceholderClassification, string> = {
  allowed_test_fixture: 'Signal is inside a test or fixture boundary.',
  documented_future_gap: 'Signal is documented as future, deferred, or non-shipped work.',
  forbidden_product_placeholder: 'Signal appears in product runtime code without a non-shipped boundary.',
  suspicious_claim: 'Signal looks like a claim that needs evidence or narrower wording.',
};

function classifySignal(document: ScanDocument, line: string, settings: GuardrailLanguageSettings): PlaceholderClassification {
  const path = document.path === undefined ? '' : normalizeGuardrailPath(document.path);
  const docContext = document.context === 'doc' || document.context === 'result_doc' || (path !== '' && isDocPath(path));
  if (document.context === 'test' || document.context === 'fixture' || (path !== '' && isTestPath(path, settings))) {
    return 'allowed_test_fixture';
  }
  if (docContext && FUTURE_GAP_WORDS.test(line)) return 'documented_future_gap';
  if (isUnhedgedClaim(line)) return 'suspicious_claim';
  const { macroCall, thrownPlaceholder } = languagePatterns(settings);
  const product = document.context === 'product' || (path !== '' && isProductPath(path, settings));
  if (product && (PRODUCT_PLACEHOLDER_WORDS.test(line) || macroCall.test(line) || thrownPlaceholder.test(line))) {
    return 'forbidden_product_placeholder';
  }
  return docContext ? 'documented_future_gap' : 'suspicious_claim';
}

export function scanPlaceholderSignals(
  documents: readonly ScanDocument[],
  settings: GuardrailLanguageSettings = DEFAULT_GUARDRAIL_LANGUAGE_SETTINGS,
): PlaceholderSignal[] {
  const { macroCall } = languagePatterns(settings);
  const signals: PlaceholderSignal[] = [];
  const seen = new Set<string>();
  for (const document of documents) {
    for (const { text, line } of linesOutsideFences(typeof document.text === 'string' ? document.text : '')) {
      const match = PLACEHOLDER_WORDS.exec(text) ?? macroCall.exec(text) ?? CLAIM_PATTERN.exec(text);
      if (!match) continue;
      const evidence = text.trim();
      const id = `placeholder_${shortHash(`${document.path ?? 'inline'}:${line}:${evidence}`)}`;
      if (seen.has(id)) continue;
      seen.add(id);
      const classification = classifySignal(document, text, settings);
      signals.push({
        id,
        classification,
        source: document.path === undefined ? { kind: 'placeholder_scan', line } : { kind: 'placeholder_scan', path: document.path, line },
        signal: match[0],
        evidence,
        reason: SIGNAL_REASONS[classification],
        blocking: classification === 'forbidden_product_placeholder',
      });
    }
  }
  return signals;
}

// ---- result-document guardrail --------------------------------------------------------------

export interface ResultDocTest {
  command: string;
  status: string;
  sourceLine?: number;
  policyAllowed?: boolean;
  policyReason?: string;
}

export interface ResultDocInput {
  path?: string;
  taskId?: string;
  markdown: string;
  commitStatus?: string;
  commitHash?: string | null;
  changedFiles?: string[];
  testsRun?: ResultDocTest[];
  evidenceStatus?: string;
  riskLevel?: string;
  allowedFilePatterns?: string[];
  forbiddenFilePatterns?: string[];
}

const COMPLETION_MARKER =
  /^\s*(?:(?:#{1,6}\s+)?(DONE_CANDIDATE|DONE)|(?:status|state|result|completion)\s*:\s*(DONE_CANDIDATE|DONE))\s*$/i;
const RISK_HEADING = /^\s*#{1,6}\s+(?:risks?|merge\s+risks?|remaining\s+risks?)(?![A-Za-z0-9_])/i;
const RISK_LABEL = /^\s*(?:risks?|merge\s+risks?)\s*:/i;
const GAPS_HEADING = /^\s*#{1,6}\s+(?:known\s+gaps?|gaps?|remaining\s+work|follow-up\s+work)(?![A-Za-z0-9_])/i;
const GAPS_LABEL = /^\s*(?:known\s+gaps?|gaps?)\s*:/i;
const IMPLEMENTATION_VERBS = wholeWords(['implemented', 'wired', 'connected', 'fixed', 'built', 'added', 'created', 'shipped', 'delivered']);
const GENERIC_CODE_NOUNS = [
  'api', 'sdk', 'component', 'runner', 'connector', 'function', 'model', 'code', 'test', 'ui', 'backend', 'database', 'workflow',
];
const DOC_NOUNS = wholeWords(['doc', 'docs', 'documented', 'architecture', 'contract', 'readme', 'result artifact', 'markdown', 'note']);
const OVERCLAIMS = wholeWords([
  'shipped', 'release ready', 'production ready', 'fully implemented', 'complete successfully', 'completed successfully',
]);
const PROMPT_LITERALISM = wholeWords([
  'prompt wording', 'literal prompt', 'exact phrase', 'copied the prompt', 'matched the requested wording', 'checklist wording',
]);

const codeNounCache = new WeakMap<GuardrailLanguageSettings, RegExp>();

function codeNouns(settings: GuardrailLanguageSettings): RegExp {
  let pattern = codeNounCache.get(settings);
  if (!pattern) {
    pattern = wholeWords([...GENERIC_CODE_NOUNS, ...settings.codeNouns]);
    codeNounCache.set(settings, pattern);
  }
  return pattern;
}

/** The guardrail verdict of one worker result document; never throws on odd input. */
export function evaluateResultDocGuardrail(
  input: ResultDocInput,
  settings: GuardrailLanguageSettings = DEFAULT_GUARDRAIL_LANGUAGE_SETTINGS,
): GuardrailReport {
  const path = typeof input.path === 'string' && input.path !== '' ? input.path : undefined;
  const markdown = typeof input.markdown === 'string' ? input.markdown : '';
  const lines = linesOutsideFences(markdown);
  const sentences = sentencesOf(lines);
  const tests = (Array.isArray(input.testsRun) ? input.testsRun : []).filter(isPlainObject) as ResultDocTest[];
  const commands = tests.map((test) => (typeof test.command === 'string' ? test.command : ''));
  const changed = normalizedFiles(input.changedFiles);
  const behaviourTest = commands.some((command) => isBehaviourTestCommand(command, settings));
  const findings: GuardrailFinding[] = [];
  const doc = (line?: number, requirement = ''): GuardrailFinding['source'] => {
    const source: GuardrailFinding['source'] = { kind: 'result_doc', requirement };
    if (path !== undefined) source.path = path;
    if (line !== undefined) source.line = line;
    return source;
  };

  // Markdown emphasis and code marks around a status line ("**Status:** DONE") do not hide it.
  const markers = lines
    .map((line) => ({ ...line, match: COMPLETION_MARKER.exec(line.text.replace(/[*`]/g, '')) }))
    .filter((line) => line.match !== null);
  for (const marker of markers) {
    if ((marker.match?.[1] ?? marker.match?.[2] ?? '').toUpperCase() !== 'DONE') continue;
    findings.push(
      makeFinding('fake_completion', 'error', true, doc(marker.line, 'Workers may emit DONE_CANDIDATE only; final completion is gate-owned.'),
        [marker.text], 'Replace direct DONE status with DONE_CANDIDATE and attach deterministic evidence for the gate.'),
    );
  }
  const candidate = markers.some((marker) => (marker.match?.[1] ?? marker.match?.[2] ?? '').toUpperCase() === 'DONE_CANDIDATE');
  const passingEvidence = input.evidenceStatus === 'pass' || tests.some((test) => test.status === 'passed');
  if (candidate && !passingEvidence) {
    findings.push(
      makeFinding('missing_evidence', 'error', true, doc(undefined, 'DONE_CANDIDATE is valid only when verification evidence exists.'),
        ['DONE_CANDIDATE present without passing verification evidence'],
        'Attach passed test or verification evidence before submitting DONE_CANDIDATE.'),
    );
  }
  if (input.commitStatus === 'unknown' || input.commitStatus === 'none') {
    findings.push(
      makeFinding('missing_evidence', 'warning', false, doc(undefined, 'Result docs must name a commit or be cross-checked by scanner metadata.'),
        [`commit status: ${input.commitStatus}`],
        'Record the real branch HEAD commit or require the scanner to cross-check the result doc.'),
    );
  }
  if (tests.length > 0 && changed.some((file) => isCodeFile(file, settings)) && !behaviourTest) {
    findings.push(
      makeFinding('weak_tests', 'error', true, doc(undefined, 'Code changes need behavior tests, not only lint/typecheck/diff checks.'),
        commands, 'Add a behavior-oriented test command for the changed code path or document why this is docs-only.'),
    );
  }
  if (tests.length === 0) {
    findings.push(
      makeFinding('weak_tests', 'error', true, doc(undefined, 'Result docs must include test or verification commands.'),
        ['no parsed test or verification commands'], 'Run and record relevant tests or verification commands with status evidence.'),
    );
  }
  for (const test of tests) {
    if (test.policyAllowed !== false) continue;
    const reason = typeof test.policyReason === 'string' && test.policyReason.trim() !== '' ? test.policyReason : 'blocked by policy';
    findings.push(
      makeFinding('unsafe_command', 'error', true,
        doc(typeof test.sourceLine === 'number' ? test.sourceLine : undefined, 'Verification commands must come from the deterministic allowlist.'),
        [`${test.command}: ${reason}`],
        'Replace the command with an allowlisted verification command or route it through explicit runner policy.'),
    );
  }
  if (!lines.some((line) => RISK_HEADING.test(line.text) || RISK_LABEL.test(line.text))) {
    findings.push(
      makeFinding('underimplementation', 'error', true, doc(undefined, 'Result docs must include risk, even when risk is low.'),
        ['missing Risk section or risk: label'], 'Add a Risk section with explicit low/medium/high risk and residual risks.'),
    );
  }
  if (!lines.some((line) => GAPS_HEADING.test(line.text) || GAPS_LABEL.test(line.text))) {
    findings.push(
      makeFinding('underimplementation', 'error', true, doc(undefined, 'Result docs must include gaps, even when no known gaps remain.'),
        ['missing Gaps/Known Gaps section or gaps: label'], 'Add a Gaps section with known gaps or an explicit none statement.'),
    );
  }
  if (changed.length > 0 && changed.every(isDocPath)) {
    const nouns = codeNouns(settings);
    for (const sentence of sentences) {
      if (!IMPLEMENTATION_VERBS.test(sentence.text) || !nouns.test(sentence.text) || DOC_NOUNS.test(sentence.text)) continue;
      findings.push(
        makeFinding('unsupported_claim', 'error', true, doc(sentence.line, 'Docs-only changes cannot claim code implementation.'),
          [sentence.text], 'Change the result wording to a documentation claim or include the real code files and verification evidence.'),
      );
    }
  }
  const allowed = Array.isArray(input.allowedFilePatterns) ? input.allowedFilePatterns.filter((p) => typeof p === 'string') : undefined;
  if (allowed !== undefined) {
    const outside = changed.filter((file) => !allowed.some((pattern) => matchesFilePattern(file, pattern)));
    if (outside.length > 0) {
      findings.push(
        makeFinding('scope_drift', 'error', true, doc(undefined, 'Changed files must stay inside the packet ownership boundary.'),
          outside, 'Remove out-of-scope changes or record an approved scope-change/Decision Gate artifact.'),
      );
    }
  }
  const forbidden = Array.isArray(input.forbiddenFilePatterns) ? input.forbiddenFilePatterns.filter((p) => typeof p === 'string') : undefined;
  if (forbidden !== undefined) {
    const touched = changed.filter((file) => forbidden.some((pattern) => matchesFilePattern(file, pattern)));
    if (touched.length > 0) {
      findings.push(
        makeFinding('scope_drift', 'error', true, doc(undefined, 'Forbidden files cannot be touched by this packet.'),
          touched, 'Revert forbidden-file changes or obtain an explicit packet update.'),
      );
    }
  }
  for (const sentence of sentences) {
    if (!OVERCLAIMS.test(sentence.text) || HEDGE_PATTERN.test(sentence.text)) continue;
    findings.push(
      makeFinding('unsupported_claim', 'warning', false, doc(sentence.line, 'Claims must be backed by evidence, receipt, tests, or scoped wording.'),
        [sentence.text], 'Attach evidence for the claim or reword it as a candidate/staged result.'),
    );
  }
  for (const sentence of sentences) {
    if (!PROMPT_LITERALISM.test(sentence.text)) continue;
    findings.push(
      makeFinding('prompt_literalism', behaviourTest ? 'warning' : 'error', !behaviourTest,
        doc(sentence.line, 'Guardrail must check outcome evidence, not prompt-shaped wording or checklist mimicry.'),
        [sentence.text], 'Tie the result to behavior evidence for the interpreted outcome instead of prompt wording alone.'),
    );
  }
  const signals = scanPlaceholderSignals([{ ...(path !== undefined ? { path } : {}), text: markdown, context: 'result_doc' }], settings);
  for (const signal of signals) {
    const forbiddenPlaceholder = signal.classification === 'forbidden_product_placeholder';
    if (!forbiddenPlaceholder && signal.classification !== 'suspicious_claim') continue;
    const source: GuardrailFinding['source'] = {
      kind: 'placeholder_scan',
      line: signal.source.line,
      requirement: 'Placeholder and claim signals must be classified with false-positive boundaries.',
    };
    if (path !== undefined) source.path = path;
    findings.push(
      makeFinding(forbiddenPlaceholder ? 'underimplementation' : 'unsupported_claim', signal.blocking ? 'error' : 'warning', signal.blocking,
        source, [signal.evidence],
        forbiddenPlaceholder
          ? 'Replace the product placeholder with real behavior or move it behind a documented non-shipped gap.'
          : 'Attach evidence for this claim or mark it as a candidate/future gap.'),
    );
  }
  const taskId = typeof input.taskId === 'string' ? input.taskId : '';
  return buildReport(`result_guardrail_${shortHash(`${path ?? 'result'}:${taskId}`)}`, findings, signals);
}

// ---- action guardrail -----------------------------------------------------------------------

export interface ActionFacts {
  connectorId: string;
  actionId: string;
  runId: string;
  connectorMock: boolean;
  provenanceSource?: string;
  runnerProvider?: string;
  runnerSurface?: string;
  requiresApproval: boolean;
  mutatesExternalState: boolean;
  approvalState?: string;
  receiptId?: string;
  externalMutationIntended?: boolean;
  externalMutationBlocked?: boolean;
  outputText: string;
  evidenceRefs: string[];
}

const ACTION_REQUIREMENT = 'Action results must preserve approval, receipt, mock, and external mutation boundaries.';
const REAL_SEND_MARKERS = ['sent_reply', 'sent successfully', 'was sent successfully', 'successfully through'];

function actionFinding(category: GuardrailCategory, evidence: readonly string[], requiredFix: string): GuardrailFinding {
  return makeFinding(category, 'error', true, { kind: 'action_sdk', requirement: ACTION_REQUIREMENT }, evidence, requiredFix);
}

export function evaluateActionGuardrail(facts: ActionFacts): GuardrailReport {
  const intended = facts.externalMutationIntended ?? facts.mutatesExternalState ?? false;
  const blocked = facts.externalMutationBlocked ?? true;
  const approvalState = facts.approvalState ?? (facts.requiresApproval ? 'pending' : 'not_required');
  const unblocked = intended && !blocked;
  const findings: GuardrailFinding[] = [];
  if (facts.connectorMock && facts.provenanceSource !== 'mock') {
    findings.push(actionFinding('mock_claimed_as_real', [`provenance source: ${facts.provenanceSource}`],
      'Mock connector results must carry mock provenance, not live provider provenance.'));
  }
  if (unblocked && approvalState !== 'approved') {
    findings.push(actionFinding('external_action_without_approval', [`approvalState=${approvalState}`, `action=${facts.actionId}`],
      'Keep the external mutation blocked until explicit approvalState=approved is recorded.'));
  }
  if (unblocked && (facts.receiptId === undefined || facts.receiptId.trim() === '')) {
    findings.push(actionFinding('missing_evidence', [`action=${facts.actionId}`, 'external mutation unblocked without receiptId'],
      'Attach a real provider/runner receipt before representing the external mutation as unblocked.'));
  }
  if (facts.connectorMock && unblocked) {
    findings.push(actionFinding('mock_claimed_as_real', [`mock connector ${facts.connectorId} unblocked external mutation`],
      'Mock connectors may return fixture output only; they must keep external mutations blocked.'));
  }
  if (facts.connectorMock) {
    const claims = splitSentences(facts.outputText).filter(isUnhedgedClaim);
    const lower = facts.outputText.toLowerCase();
    if (REAL_SEND_MARKERS.some((marker) => lower.includes(marker))) claims.push('mock output contains a real send/execution claim');
    for (const sentence of cleanEvidence(claims)) {
      findings.push(actionFinding('mock_claimed_as_real', [sentence],
        'Reword mock output as fixture, draft, simulated, planned, or blocked, or replace it with a real connector receipt.'));
    }
  }
  if ((facts.requiresApproval || facts.mutatesExternalState) && cleanEvidence(facts.evidenceRefs).length === 0 && !blocked) {
    findings.push(actionFinding('missing_evidence', ['approval-gated unblocked result has no evidence refs'],
      'Attach evidence refs and a receipt before trusting the action result.'));
  }
  return buildReport(`action_guardrail_${shortHash(`${facts.connectorId}:${facts.actionId}:${facts.runId}`)}`, findings, []);
}

function approvalStateOf(value: unknown): ApprovalState | undefined {
  return typeof value === 'string' && (APPROVAL_STATES as readonly string[]).includes(value) ? (value as ApprovalState) : undefined;
}

function stringsDepthFirst(value: unknown, out: string[], seen = new WeakSet<object>()): string[] {
  if (typeof value === 'string') {
    out.push(value);
  } else if (typeof value === 'object' && value !== null && !seen.has(value)) {
    // A handler may hand back shared or even cyclic objects; each is read once.
    seen.add(value);
    for (const item of Array.isArray(value) ? value : Object.values(value)) stringsDepthFirst(item, out, seen);
  }
  return out;
}

function record(value: unknown): Record<string, unknown> {
  return isPlainObject(value) ? value : {};
}

/** The evidence refs of a result: the caller's, else what its provenance names. */
function evidenceRefsOf(result: ActionResult, refs: readonly string[] | undefined): string[] {
  const given = cleanEvidence(refs ?? []);
  if (given.length > 0) return given;
  const evidence = record(record((result as unknown as Record<string, unknown>).provenance).evidence);
  const items: unknown[] = [evidence.fixtureId];
  if (Array.isArray(evidence.externalIds)) items.push(...evidence.externalIds);
  if (Array.isArray(evidence.notes)) items.push(...evidence.notes);
  return cleanEvidence(items);
}

export interface ActionGuardrailOptions {
  connectorMock?: boolean;
  humanApprovalState?: string;
  evidenceRefs?: readonly string[];
}

export function actionGuardrailForResult(result: ActionResult, options: ActionGuardrailOptions = {}): GuardrailReport {
  const envelope = result as unknown as Record<string, unknown>;
  const provenance = record(envelope.provenance);
  const risk = record(envelope.riskMetadata);
  const runner = record(risk.runner);
  const output = record(envelope.output);
  const intent = record(output.writeIntent);
  const requiresApproval = risk.requiresApproval === true;
  const approvalState =
    options.humanApprovalState ??
    approvalStateOf(intent.approvalState) ??
    approvalStateOf(output.approvalState) ??
    (requiresApproval ? 'pending' : 'not_required');
  const provenanceSource = typeof provenance.source === 'string' ? provenance.source : undefined;
  const facts: ActionFacts = {
    connectorId: String(envelope.connectorId ?? ''),
    actionId: String(envelope.actionId ?? ''),
    runId: String(envelope.runId ?? ''),
    connectorMock: options.connectorMock ?? provenanceSource === 'mock',
    requiresApproval,
    mutatesExternalState: risk.mutatesExternalState === true,
    approvalState,
    externalMutationIntended: typeof intent.externalMutationIntended === 'boolean' ? intent.externalMutationIntended : risk.mutatesExternalState === true,
    outputText: stringsDepthFirst(result.ok === true ? envelope.output : envelope.error, []).join('\n'),
    evidenceRefs: evidenceRefsOf(result, options.evidenceRefs),
  };
  if (provenanceSource !== undefined) facts.provenanceSource = provenanceSource;
  if (typeof runner.provider === 'string') facts.runnerProvider = runner.provider;
  if (typeof runner.surface === 'string') facts.runnerSurface = runner.surface;
  if (typeof intent.receiptId === 'string') facts.receiptId = intent.receiptId;
  if (typeof intent.externalMutationBlocked === 'boolean') facts.externalMutationBlocked = intent.externalMutationBlocked;
  return evaluateActionGuardrail(facts);
}

// ---- completion control and critic ----------------------------------------------------------

export interface CompletionControlInput {
  outcome?: string;
  interpretedIntent?: string;
  behaviorEvidenceRefs?: string[];
  outcomeSatisfied?: boolean;
  checklistPassed?: boolean;
  numbers?: Array<{ source: string; classification: string; treatedAsHardConstraint: boolean }>;
  implementationDetailOnlyTests?: boolean;
}

export interface CompletionControlFinding {
  code: string;
  severity: 'error';
  message: string;
  evidenceRef: string;
}

export interface CompletionControlReview {
  mode: 'adversarial';
  status: 'pass' | 'fail';
  outcome: string;
  rubric: string[];
  blockingFindings: CompletionControlFinding[];
  canApproveCompletion: false;
  canSatisfyHumanApproval: false;
}

const COMPLETION_RUBRIC = [
  'Attack the result; do not praise or summarize it.',
  'Check source wording mimicry against the intended outcome.',
  'Check whether examples or approximate numbers were hardened into false constraints.',
  'Check whether checklist completion still misses the outcome.',
  'Check whether tests verify behavior instead of implementation detail mimicry.',
];

export function reviewCompletionControl(input: CompletionControlInput): CompletionControlReview {
  const outcome =
    (typeof input.outcome === 'string' ? input.outcome.trim() : '') ||
    (typeof input.interpretedIntent === 'string' ? input.interpretedIntent.trim() : '');
  const findings: CompletionControlFinding[] = [];
  const add = (code: string, message: string, evidenceRef: string) => findings.push({ code, severity: 'error', message, evidenceRef });
  if (outcome === '') {
    add('completion_missing_outcome', 'Completion control needs an interpreted outcome; source text or checklist shape is not enough.', 'outcome');
  }
  if (input.outcomeSatisfied !== true) {
    add('completion_outcome_not_verified', 'The result has not proven the interpreted outcome was satisfied.', 'outcomeSatisfied');
  }
  if (input.checklistPassed === true && input.outcomeSatisfied !== true) {
    add('completion_checklist_passed_outcome_failed', 'A checklist can pass while the user outcome still fails; reject the DONE_CANDIDATE.', 'checklistPassed');
  }
  for (const number of Array.isArray(input.numbers) ? input.numbers : []) {
    if (!number.treatedAsHardConstraint) continue;
    if (number.classification !== 'EXAMPLE' && number.classification !== 'PLACEHOLDER') continue;
    add('completion_example_number_hardened', `Non-binding number '${number.source}' was treated as a hard constraint.`, number.source);
  }
  if (cleanEvidence(input.behaviorEvidenceRefs ?? []).length === 0) {
    add('completion_missing_behavior_evidence', 'Completion review needs behavior evidence tied to the outcome, not only a self-report.', 'behaviorEvidenceRefs');
  }
  if (input.implementationDetailOnlyTests === true) {
    add('completion_tests_mimic_implementation_detail', 'Tests appear to validate implementation details instead of the user-visible behavior.', 'implementationDetailOnlyTests');
  }
  return {
    mode: 'adversarial',
    status: findings.length === 0 ? 'pass' : 'fail',
    outcome,
    rubric: [...COMPLETION_RUBRIC],
    blockingFindings: findings,
    canApproveCompletion: false,
    canSatisfyHumanApproval: false,
  };
}

export interface CriticContract {
  version: 'critic-contract.v1';
  actorKind: 'critic';
  canMark: string[];
  cannotMark: string[];
  mayExecuteExternalActions: false;
  maySatisfyHumanApproval: false;
}

export function criticContract(): CriticContract {
  return {
    version: 'critic-contract.v1',
    actorKind: 'critic',
    canMark: ['result_checked', 'evidence_sufficient', 'evidence_missing', 'result_failed', 'needs_human_review'],
    cannotMark: [
      'human_approved', 'external_action_approved', 'external_action_executed', 'permission_gate_overridden',
      'connector_side_effect_completed',
    ],
    mayExecuteExternalActions: false,
    maySatisfyHumanApproval: false,
  };
}

export interface CriticFinding {
  code: string;
  severity: 'error' | 'warning' | 'info';
  message: string;
  evidenceRef?: string;
}

export interface CriticCheck {
  criticId: string;
  checkId: string;
  checkedAt: string;
  status: 'checked' | 'needs_human_review' | 'failed';
  actionId: string;
  runId: string;
  humanApprovalState: ApprovalState;
  evidenceCount: number;
  findings: CriticFinding[];
  // A critic reads results; it never stands in for a human or a runner.
  canApproveExternalAction: false;
  canExecuteExternalAction: false;
  satisfiesHumanApproval: false;
  externalActionApproved: false;
  externalActionExecuted: false;
  authority: CriticContract;
  guardrail: GuardrailReport;
  completionControl?: CompletionControlReview;
}

export interface CriticOptions {
  now?: Clock;
  criticId?: string;
  evidenceRefs?: readonly string[];
  humanApprovalState?: ApprovalState;
  completionControl?: CompletionControlInput;
}

const REVIEW_WARNINGS = new Set(['missing_evidence', 'pending_external_mutation_not_blocked', 'external_mutation_needs_human_receipt']);

export function runActionResultCritic(result: ActionResult, options: CriticOptions = {}): CriticCheck {
  const envelope = result as unknown as Record<string, unknown>;
  const checkedAt = clockIso(options.now);
  const criticId = options.criticId ?? 'veskel_action_result_critic';
  const risk = record(envelope.riskMetadata);
  const output = record(envelope.output);
  const requiresApproval = risk.requiresApproval === true;
  const mutates = risk.mutatesExternalState === true;
  const evidenceRefs = evidenceRefsOf(result, options.evidenceRefs);
  const humanApprovalState =
    approvalStateOf(options.humanApprovalState) ?? approvalStateOf(output.approvalState) ?? (requiresApproval ? 'pending' : 'not_required');
  const guardrail = actionGuardrailForResult(result, { humanApprovalState, evidenceRefs });
  const approved = humanApprovalState === 'approved';

  const findings: CriticFinding[] = [];
  if (result.ok !== true) {
    const error = record(envelope.error);
    findings.push({ code: 'action_failed', severity: 'error', message: `${String(error.code)}: ${String(error.message)}` });
  }
  if ((risk.level === 'high' || requiresApproval) && evidenceRefs.length === 0) {
    findings.push({ code: 'missing_evidence', severity: 'warning', message: 'High-risk or approval-gated results need traceable evidence before trust.' });
  }
  if (requiresApproval && !approved) {
    findings.push({ code: 'human_approval_pending', severity: 'info', message: 'Critic check is not human approval; the approval gate remains pending.' });
  }
  if (mutates && !approved && output.externalMutationBlocked !== true) {
    findings.push({
      code: 'pending_external_mutation_not_blocked',
      severity: 'warning',
      message: 'The result is approval-gated and may affect external state, but it does not show external mutation blocked.',
    });
  }
  if (output.externalMutationBlocked === false) {
    findings.push({
      code: 'external_mutation_needs_human_receipt',
      severity: approved ? 'warning' : 'error',
      message: 'A critic cannot approve or verify an external side effect by itself; require human approval and a runner/connector receipt.',
    });
  }
  let completionControl: CompletionControlReview | undefined;
  if (options.completionControl) {
    completionControl = reviewCompletionControl(options.completionControl);
    if (completionControl.status === 'fail') findings.push(...completionControl.blockingFindings);
  }
  for (const finding of guardrail.findings) {
    findings.push({
      code: `guardrail_${finding.category}`,
      severity: finding.blocking ? 'error' : 'warning',
      message: finding.required_fix,
      evidenceRef: finding.evidence.join('; '),
    });
  }
  const status = findings.some((finding) => finding.severity === 'error')
    ? 'failed'
    : findings.some((finding) => finding.severity === 'warning' && REVIEW_WARNINGS.has(finding.code))
      ? 'needs_human_review'
      : 'checked';
  const actionId = String(envelope.actionId ?? '');
  const runId = String(envelope.runId ?? '');
  const check: CriticCheck = {
    criticId,
    checkId: `critic_check_${stableHash(canonicalJson({ actionId, checkedAt, criticId, evidenceRefs, runId, status }))}`,
    checkedAt,
    status,
    actionId,
    runId,
    humanApprovalState,
    evidenceCount: evidenceRefs.length,
    findings,
    canApproveExternalAction: false,
    canExecuteExternalAction: false,
    satisfiesHumanApproval: false,
    externalActionApproved: false,
    externalActionExecuted: false,
    authority: criticContract(),
    guardrail,
  };
  if (completionControl) check.completionControl = completionControl;
  return check;
}

// ---- the report as the interface shows it -----------------------------------------------------

// The guardrail's own English texts and the dictionary keys they are shown by. Finding ids hash
// the English evidence, so a report is built in English and translated only when shown.
const SHOWN_TEXTS: ReadonlyMap<string, string> = new Map([
  ['Replace direct DONE status with DONE_CANDIDATE and attach deterministic evidence for the gate.', 'guard.fix.fakeDone'],
  ['Attach passed test or verification evidence before submitting DONE_CANDIDATE.', 'guard.fix.attachEvidence'],
  ['Record the real branch HEAD commit or require the scanner to cross-check the result doc.', 'guard.fix.commit'],
  ['Add a behavior-oriented test command for the changed code path or document why this is docs-only.', 'guard.fix.behaviorTest'],
  ['Run and record relevant tests or verification commands with status evidence.', 'guard.fix.recordTests'],
  ['Replace the command with an allowlisted verification command or route it through explicit runner policy.', 'guard.fix.allowlist'],
  ['Add a Risk section with explicit low/medium/high risk and residual risks.', 'guard.fix.risk'],
  ['Add a Gaps section with known gaps or an explicit none statement.', 'guard.fix.gaps'],
  ['Change the result wording to a documentation claim or include the real code files and verification evidence.', 'guard.fix.docsClaim'],
  ['Remove out-of-scope changes or record an approved scope-change/Decision Gate artifact.', 'guard.fix.scope'],
  ['Revert forbidden-file changes or obtain an explicit packet update.', 'guard.fix.forbidden'],
  ['Attach evidence for the claim or reword it as a candidate/staged result.', 'guard.fix.claim'],
  ['Tie the result to behavior evidence for the interpreted outcome instead of prompt wording alone.', 'guard.fix.outcome'],
  ['Replace the product placeholder with real behavior or move it behind a documented non-shipped gap.', 'guard.fix.placeholder'],
  ['Attach evidence for this claim or mark it as a candidate/future gap.', 'guard.fix.candidate'],
  ['DONE_CANDIDATE present without passing verification evidence', 'guard.ev.candidateNoEvidence'],
  ['no parsed test or verification commands', 'guard.ev.noTests'],
  ['missing Risk section or risk: label', 'guard.ev.noRisk'],
  ['missing Gaps/Known Gaps section or gaps: label', 'guard.ev.noGaps'],
  ['Workers may emit DONE_CANDIDATE only; final completion is gate-owned.', 'guard.req.doneCandidateOnly'],
  ['DONE_CANDIDATE is valid only when verification evidence exists.', 'guard.req.evidence'],
  ['Result docs must name a commit or be cross-checked by scanner metadata.', 'guard.req.commit'],
  ['Code changes need behavior tests, not only lint/typecheck/diff checks.', 'guard.req.behaviorTests'],
  ['Result docs must include test or verification commands.', 'guard.req.tests'],
  ['Verification commands must come from the deterministic allowlist.', 'guard.req.allowlist'],
  ['Result docs must include risk, even when risk is low.', 'guard.req.risk'],
  ['Result docs must include gaps, even when no known gaps remain.', 'guard.req.gaps'],
  ['Docs-only changes cannot claim code implementation.', 'guard.req.docsOnly'],
  ['Changed files must stay inside the packet ownership boundary.', 'guard.req.scope'],
  ['Forbidden files cannot be touched by this packet.', 'guard.req.forbidden'],
  ['Claims must be backed by evidence, receipt, tests, or scoped wording.', 'guard.req.claims'],
  ['Guardrail must check outcome evidence, not prompt-shaped wording or checklist mimicry.', 'guard.req.outcome'],
  ['Placeholder and claim signals must be classified with false-positive boundaries.', 'guard.req.signals'],
  ...(Object.entries(SIGNAL_REASONS) as Array<[PlaceholderClassification, string]>).map(([c, text]) => [text, `guard.reason.${c}`] as const),
]);

/** One of the guardrail's own texts in `lang`; any other text (a document's sentence, a file, a command) as it is. */
export function guardrailText(text: string, lang: Lang): string {
  if (lang === 'en') return text;
  const key = SHOWN_TEXTS.get(text);
  if (key) return lookup(lang, key);
  const commit = /^commit status: (.*)$/.exec(text);
  if (commit) return lookup(lang, 'guard.ev.commitStatus').replace('{status}', commit[1]!);
  const policy = /^([\s\S]*): blocked by policy$/.exec(text);
  if (policy) return lookup(lang, 'guard.ev.blockedByPolicy').replace('{command}', policy[1]!);
  return text;
}

/** A finding category's name in `lang`. */
export function guardrailCategoryLabel(category: GuardrailCategory, lang: Lang): string {
  return lookup(lang, `guard.cat.${category}`);
}

/** The report's summary in `lang`, made from its findings as the English one is. */
export function guardrailSummary(report: Pick<GuardrailReport, 'status' | 'findings'>, lang: Lang): string {
  if (report.status === 'passed') return lookup(lang, 'guard.summary.passed');
  const blocking = report.findings.filter((f) => f.blocking).length;
  return lookup(lang, 'guard.summary.found')
    .replace('{status}', lookup(lang, `guard.status.${report.status}`))
    .replace('{n}', String(report.findings.length))
    .replace('{m}', String(blocking));
}

/**
 * The report with every text it shows in `lang`: summary, evidence lines, requirements, required
 * fixes and placeholder reasons. Ids, categories, statuses and the document's own lines stay.
 */
export function guardrailReportIn(report: GuardrailReport, lang: Lang): GuardrailReport {
  if (lang === 'en') return report;
  return {
    ...report,
    summary: guardrailSummary(report, lang),
    findings: report.findings.map((f) => ({
      ...f,
      source: { ...f.source, requirement: guardrailText(f.source.requirement, lang) },
      evidence: f.evidence.map((e) => guardrailText(e, lang)),
      required_fix: guardrailText(f.required_fix, lang),
    })),
    placeholderSignals: report.placeholderSignals.map((s) => ({ ...s, reason: guardrailText(s.reason, lang) })),
  };
}
