// The saved workflow screens: one versioned envelope in local storage, a last-good copy beside
// it, export and import of backups. Every read classifies what is stored; saving is refused while
// the value needs recovery so a corrupt or foreign value is never silently overwritten.
//
// Two rules keep recovery from losing text. Only a value that inspects as ready or migrated is
// copied to the last-good key; anything else goes to its own "replaced" slot, so the one write
// allowed during recovery (a replace-import) keeps both the good copy and the bad text. And a
// stored screen whose action contract changed under it (renamed, or made write-capable by an
// update) is kept with a "contract_drift" warning instead of putting the whole catalogue into
// recovery; specs being added or imported are still checked strictly.
import {
  isBlockKind,
  normalizeScreenSpec,
  SCREEN_EDGE_KINDS,
  SCREEN_SPEC_SCHEMA_VERSION,
  validateScreenSpecActionContracts,
  type ScreenSpec,
} from './screenSpec';
import { storage } from '../state/storage';

export const USER_SCREEN_SPEC_STORAGE_KEY = 'veskel.userScreenSpecs.v1';
export const USER_SCREEN_SPEC_BACKUP_KEY = `${USER_SCREEN_SPEC_STORAGE_KEY}.lastGood`;
export const USER_SCREEN_SPEC_REPLACED_KEY = `${USER_SCREEN_SPEC_STORAGE_KEY}.replaced`;
export const USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION = 'screen-spec-storage.v2';
export const SCREEN_SPEC_BACKUP_SCHEMA_VERSION = 'screen-spec-backup.v1';

export interface ScreenSpecStorageAdapter {
  read(key: string): string | null;
  write(key: string, text: string): void;
  remove(key: string): void;
}

function localStore(): Storage | null {
  try {
    return typeof window !== 'undefined' && window.localStorage ? window.localStorage : null;
  } catch {
    return null;
  }
}

// Local storage itself, so a failed write reaches the caller; each change that local storage
// took is then told to the shared wrapper, which keeps the back end's copy of it.
export const screenSpecLocalStorageAdapter: ScreenSpecStorageAdapter = {
  read: (key) => {
    const s = localStore();
    return s ? s.getItem(key) : null;
  },
  write: (key, text) => {
    const s = localStore();
    if (!s) return;
    s.setItem(key, text);
    storage.noteLocalChange(key, text);
  },
  remove: (key) => {
    const s = localStore();
    if (!s) return;
    s.removeItem(key);
    storage.noteLocalChange(key, null);
  },
};

export type ScreenSpecStorageHealth = 'empty' | 'ready' | 'migrated' | 'recovery_required';

export interface ScreenSpecStorageIssue {
  code: string;
  severity: 'error' | 'warning' | 'info';
  message: string;
  specId?: string;
  blockId?: string;
  actionBinding?: string;
}

export interface ScreenSpecStorageState {
  schemaVersion: typeof USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION;
  health: ScreenSpecStorageHealth;
  specs: ScreenSpec[];
  issues: ScreenSpecStorageIssue[];
  backupAvailable: boolean;
  savedAt?: string;
  migratedFrom?: 'legacy-array.v1';
  rawLength?: number;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// The strict shape of one stored or imported spec, before normalisation.
export function parseScreenSpecEntry(value: unknown): ScreenSpec | null {
  if (!isObj(value)) return null;
  const v = value;
  if (![v.id, v.title, v.emoji, v.domain, v.prompt].every(nonEmpty)) return null;
  if (v.risk !== 'low' && v.risk !== 'medium' && v.risk !== 'high') return null;
  if (!Array.isArray(v.blocks)) return null;
  if (v.edges !== undefined && !Array.isArray(v.edges)) return null;
  const blocks = [];
  for (const raw of v.blocks) {
    if (!isObj(raw)) return null;
    if (!nonEmpty(raw.id) || !isBlockKind(raw.kind) || !nonEmpty(raw.title)) return null;
    if (![raw.x, raw.y, raw.w, raw.h].every(finite)) return null;
    const b: Record<string, unknown> = { id: raw.id, kind: raw.kind, title: raw.title, x: raw.x, y: raw.y, w: raw.w, h: raw.h };
    for (const k of ['body', 'dataBinding', 'actionBinding'] as const) if (nonEmpty(raw[k])) b[k] = raw[k];
    if (raw.risk === 'low' || raw.risk === 'medium' || raw.risk === 'high') b.risk = raw.risk;
    if (typeof raw.requiresApproval === 'boolean') b.requiresApproval = raw.requiresApproval;
    if (raw.items !== undefined) {
      if (!Array.isArray(raw.items) || !raw.items.every((i) => typeof i === 'string')) return null;
      b.items = [...raw.items];
    }
    blocks.push(b);
  }
  const edges = [];
  for (const raw of (v.edges as unknown[] | undefined) ?? []) {
    if (!isObj(raw) || !nonEmpty(raw.from) || !nonEmpty(raw.to) || !SCREEN_EDGE_KINDS.includes(raw.kind as never)) return null;
    edges.push({ from: raw.from, to: raw.to, kind: raw.kind });
  }
  const spec: Record<string, unknown> = { id: v.id, title: v.title, emoji: v.emoji, domain: v.domain, risk: v.risk, prompt: v.prompt, blocks, edges };
  if (v.schemaVersion === SCREEN_SPEC_SCHEMA_VERSION) spec.schemaVersion = v.schemaVersion;
  return spec as unknown as ScreenSpec;
}

// Validation codes that depend on the connector catalogue rather than on the screen spec itself.
const DRIFT_CODES = new Set(['action_contract_unknown', 'write_action_missing_approval_boundary', 'approval_action_missing_gate']);

interface Checked {
  specs: ScreenSpec[];
  issues: ScreenSpecStorageIssue[];
}

// stored: entries already saved, whose contract drift warns instead of failing.
export function checkScreenSpecEntries(entries: readonly unknown[], stored = false): Checked {
  const specs: ScreenSpec[] = [];
  const issues: ScreenSpecStorageIssue[] = [];
  entries.forEach((entry, i) => {
    const parsed = parseScreenSpecEntry(entry);
    if (!parsed) {
      issues.push({ code: 'invalid_screen_spec', severity: 'error', message: `ScreenSpec entry ${i + 1} is not a valid screen spec.` });
      return;
    }
    const spec = normalizeScreenSpec(parsed);
    let failed = false;
    for (const issue of validateScreenSpecActionContracts(spec).issues) {
      if (issue.severity !== 'error') continue;
      const drift = stored && DRIFT_CODES.has(issue.code);
      if (!drift) failed = true;
      issues.push({
        code: drift ? 'contract_drift' : 'validation_failed',
        severity: drift ? 'warning' : 'error',
        message: issue.message,
        specId: spec.id,
        ...(issue.blockId ? { blockId: issue.blockId } : {}),
        ...(issue.actionBinding ? { actionBinding: issue.actionBinding } : {}),
      });
    }
    if (!failed) specs.push(spec);
  });
  return { specs, issues };
}

const hasError = (issues: readonly ScreenSpecStorageIssue[]) => issues.some((i) => i.severity === 'error');

interface EnvelopeRead {
  health: ScreenSpecStorageHealth;
  specs: ScreenSpec[];
  issues: ScreenSpecStorageIssue[];
  savedAt?: string;
  migratedFrom?: 'legacy-array.v1';
}

// Steps shared by inspection and import: a legacy list or a versioned envelope.
function readStoredValue(value: unknown, stored: boolean): EnvelopeRead | null {
  if (Array.isArray(value)) {
    const c = checkScreenSpecEntries(value, stored);
    return {
      health: hasError(c.issues) ? 'recovery_required' : 'migrated',
      specs: c.specs,
      issues: [{ code: 'storage_migrated', severity: 'info', message: 'Migrated legacy ScreenSpec array storage into the versioned storage envelope.' }, ...c.issues],
      migratedFrom: 'legacy-array.v1',
    };
  }
  if (!isObj(value)) return null;
  if (value.schemaVersion !== USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION) {
    return {
      health: 'recovery_required',
      specs: [],
      issues: [
        typeof value.schemaVersion === 'string'
          ? { code: 'unsupported_schema_version', severity: 'error', message: `Unsupported ScreenSpec storage schemaVersion ${value.schemaVersion}.` }
          : { code: 'invalid_storage_model', severity: 'error', message: 'ScreenSpec storage is missing schemaVersion.' },
      ],
    };
  }
  if (!Array.isArray(value.specs))
    return { health: 'recovery_required', specs: [], issues: [{ code: 'invalid_storage_model', severity: 'error', message: 'ScreenSpec storage model must contain a specs array.' }] };
  const c = checkScreenSpecEntries(value.specs, stored);
  return { health: hasError(c.issues) ? 'recovery_required' : 'ready', specs: c.specs, issues: c.issues, ...(typeof value.savedAt === 'string' ? { savedAt: value.savedAt } : {}) };
}

function inspectText(text: string | null, backupAvailable: boolean): ScreenSpecStorageState {
  const base = { schemaVersion: USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION, backupAvailable } as const;
  const backupIssue: ScreenSpecStorageIssue = { code: 'backup_available', severity: 'info', message: 'A previous ScreenSpec backup is available for recovery.' };
  if (text === null) return { ...base, health: 'empty', specs: [], issues: [] };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    const issues: ScreenSpecStorageIssue[] = [{ code: 'corrupt_json', severity: 'error', message: `ScreenSpec storage JSON is corrupt: ${errText(e)}` }];
    if (backupAvailable) issues.push(backupIssue);
    return { ...base, health: 'recovery_required', specs: [], issues, rawLength: text.length };
  }
  const read = readStoredValue(value, true) ?? {
    health: 'recovery_required' as const,
    specs: [],
    issues: [{ code: 'invalid_storage_model', severity: 'error' as const, message: 'ScreenSpec storage must be a versioned object or legacy spec array.' }],
  };
  const issues = [...read.issues];
  if (backupAvailable && read.health === 'recovery_required') issues.push(backupIssue);
  return {
    ...base,
    health: read.health,
    specs: read.specs,
    issues,
    rawLength: text.length,
    ...(read.savedAt ? { savedAt: read.savedAt } : {}),
    ...(read.migratedFrom ? { migratedFrom: read.migratedFrom } : {}),
  };
}

function backupExists(adapter: ScreenSpecStorageAdapter): boolean {
  try {
    return adapter.read(USER_SCREEN_SPEC_BACKUP_KEY) !== null;
  } catch {
    return false;
  }
}

export function inspectUserScreenSpecStorage(adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter): ScreenSpecStorageState {
  const backupAvailable = backupExists(adapter);
  let text: string | null;
  try {
    text = adapter.read(USER_SCREEN_SPEC_STORAGE_KEY);
  } catch (e) {
    const issues: ScreenSpecStorageIssue[] = [{ code: 'storage_read_failed', severity: 'error', message: `ScreenSpec storage read failed: ${errText(e)}` }];
    if (backupAvailable) issues.push({ code: 'backup_available', severity: 'info', message: 'A previous ScreenSpec backup is available for recovery.' });
    return { schemaVersion: USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION, health: 'recovery_required', specs: [], issues, backupAvailable };
  }
  return inspectText(text, backupAvailable);
}

const joinedErrors = (issues: readonly ScreenSpecStorageIssue[]) => {
  const text = issues.filter((i) => i.severity === 'error').map((i) => i.message).join(' ');
  return text === '' ? 'no details' : text;
};

export function formatScreenSpecStorageRecoveryMessage(state: Pick<ScreenSpecStorageState, 'issues'>): string {
  if (state.issues.length === 0) return 'ScreenSpec storage needs recovery before saving.';
  return `ScreenSpec storage needs recovery before saving: ${joinedErrors(state.issues)}`;
}

export function writeUserScreenSpecs(specs: readonly ScreenSpec[], adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter, now: () => Date = () => new Date()): void {
  // Specs reach this list only after their own strict check; what was stored before may drift.
  const checked = checkScreenSpecEntries(specs, true);
  if (hasError(checked.issues)) throw new Error(joinedErrors(checked.issues));
  const envelope = { schemaVersion: USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION, savedAt: now().toISOString(), specs: checked.specs };
  let previous: string | null = null;
  try {
    previous = adapter.read(USER_SCREEN_SPEC_STORAGE_KEY);
  } catch {
    previous = null;
  }
  try {
    if (previous !== null) {
      const health = inspectText(previous, false).health;
      adapter.write(health === 'ready' || health === 'migrated' ? USER_SCREEN_SPEC_BACKUP_KEY : USER_SCREEN_SPEC_REPLACED_KEY, previous);
    }
    adapter.write(USER_SCREEN_SPEC_STORAGE_KEY, JSON.stringify(envelope));
  } catch (e) {
    throw new Error(`ScreenSpec storage write failed: ${errText(e)}`);
  }
}

export function loadUserScreenSpecs(adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter): ScreenSpec[] {
  const state = inspectUserScreenSpecStorage(adapter);
  if (state.health === 'migrated') {
    try {
      writeUserScreenSpecs(state.specs, adapter);
    } catch {
      // still readable as the legacy list
    }
  }
  return state.specs;
}

function guarded(adapter: ScreenSpecStorageAdapter): ScreenSpecStorageState {
  const state = inspectUserScreenSpecStorage(adapter);
  if (state.health === 'recovery_required') throw new Error(formatScreenSpecStorageRecoveryMessage(state));
  return state;
}

export function addUserScreenSpec(spec: ScreenSpec, adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter): ScreenSpec {
  const state = guarded(adapter);
  const normal = normalizeScreenSpec(spec);
  const strict = checkScreenSpecEntries([normal]);
  if (hasError(strict.issues)) throw new Error(joinedErrors(strict.issues));
  writeUserScreenSpecs([...state.specs.filter((s) => s.id !== normal.id), normal], adapter);
  return normal;
}

export function removeUserScreenSpec(id: string, adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter): void {
  const state = guarded(adapter);
  writeUserScreenSpecs(state.specs.filter((s) => s.id !== id), adapter);
}

export function parseScreenSpecBackup(value: unknown): Checked {
  if (isObj(value) && value.schemaVersion === SCREEN_SPEC_BACKUP_SCHEMA_VERSION) {
    if (value.storageSchemaVersion !== USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION)
      return { specs: [], issues: [{ code: 'invalid_backup_schema', severity: 'error', message: 'ScreenSpec backup uses an unsupported storage schema.' }] };
    if (!Array.isArray(value.specs))
      return { specs: [], issues: [{ code: 'invalid_backup_schema', severity: 'error', message: 'ScreenSpec backup must contain a specs array.' }] };
    return checkScreenSpecEntries(value.specs);
  }
  if (Array.isArray(value)) return checkScreenSpecEntries(value);
  if (isObj(value) && 'schemaVersion' in value && 'specs' in value) {
    const read = readStoredValue(value, false);
    if (read && read.health !== 'recovery_required') return { specs: read.specs, issues: read.issues.filter((i) => i.severity !== 'info') };
  }
  if (parseScreenSpecEntry(value)) return checkScreenSpecEntries([value]);
  return { specs: [], issues: [{ code: 'invalid_backup_schema', severity: 'error', message: 'ScreenSpec backup must be a backup envelope, storage envelope, spec, or spec array.' }] };
}

export function exportUserScreenSpecBackup(adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter, now: () => Date = () => new Date()): string {
  const state = inspectUserScreenSpecStorage(adapter);
  let backup: Checked = { specs: [], issues: [] };
  let raw: string | null = null;
  try {
    raw = adapter.read(USER_SCREEN_SPEC_BACKUP_KEY);
  } catch {
    raw = null;
  }
  if (raw !== null) {
    try {
      backup = parseScreenSpecBackup(JSON.parse(raw));
    } catch (e) {
      backup = { specs: [], issues: [{ code: 'invalid_backup_json', severity: 'error', message: `ScreenSpec backup JSON is corrupt: ${errText(e)}` }] };
    }
  }
  const fromCurrent = state.specs.length > 0;
  const specs = fromCurrent ? state.specs : backup.specs;
  if (specs.length === 0) throw new Error('No valid ScreenSpec entries are available for backup export.');
  const issues = fromCurrent ? [] : backup.issues;
  if (hasError(issues)) throw new Error(joinedErrors(issues));
  return JSON.stringify(
    { schemaVersion: SCREEN_SPEC_BACKUP_SCHEMA_VERSION, exportedAt: now().toISOString(), storageSchemaVersion: USER_SCREEN_SPEC_STORAGE_SCHEMA_VERSION, specs },
    null,
    2,
  );
}

export interface ImportResult {
  importedCount: number;
  replaced: boolean;
  state: ScreenSpecStorageState;
}

export function importUserScreenSpecBackup(text: string, options: { merge?: boolean } = {}, adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter): ImportResult {
  const merge = options.merge === true;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new Error(`ScreenSpec backup JSON is corrupt: ${errText(e)}`);
  }
  const parsed = parseScreenSpecBackup(value);
  if (hasError(parsed.issues)) throw new Error(joinedErrors(parsed.issues));
  const state = inspectUserScreenSpecStorage(adapter);
  if (merge && state.health === 'recovery_required') throw new Error(formatScreenSpecStorageRecoveryMessage(state));
  let list: ScreenSpec[] = merge ? [...state.specs] : [];
  for (const spec of parsed.specs) list = [...list.filter((s) => s.id !== spec.id), spec];
  writeUserScreenSpecs(list, adapter);
  return { importedCount: parsed.specs.length, replaced: !merge, state: inspectUserScreenSpecStorage(adapter) };
}
