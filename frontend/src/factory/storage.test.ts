import { describe, expect, it } from 'vitest';
import type { ScreenSpec } from './screenSpec';
import {
  addUserScreenSpec,
  exportUserScreenSpecBackup,
  formatScreenSpecStorageRecoveryMessage,
  importUserScreenSpecBackup,
  inspectUserScreenSpecStorage,
  loadUserScreenSpecs,
  removeUserScreenSpec,
  USER_SCREEN_SPEC_BACKUP_KEY as LAST_GOOD,
  USER_SCREEN_SPEC_REPLACED_KEY as REPLACED,
  USER_SCREEN_SPEC_STORAGE_KEY as KEY,
  type ScreenSpecStorageAdapter,
} from './storage';

function fakeAdapter(initial: Record<string, string> = {}, fail: { read?: boolean; write?: boolean } = {}) {
  const data = new Map(Object.entries(initial));
  const adapter: ScreenSpecStorageAdapter & { data: Map<string, string> } = {
    data,
    read: (k) => {
      if (fail.read && k === KEY) throw new Error('denied');
      return data.get(k) ?? null;
    },
    write: (k, v) => {
      if (fail.write) throw new Error('quota exceeded');
      data.set(k, v);
    },
    remove: (k) => void data.delete(k),
  };
  return adapter;
}

const spec = (id: string, extra: Partial<ScreenSpec> = {}): ScreenSpec => ({
  id,
  title: `Screen ${id}`,
  emoji: '🧪',
  domain: 'ops',
  risk: 'medium',
  prompt: 'p',
  blocks: [
    { id: 'mem', kind: 'related_memory', title: 'Mem', x: 0, y: 0, w: 3, h: 2 },
    { id: 'r', kind: 'result_artifact', title: 'Receipt', x: 0, y: 2, w: 3, h: 3 },
  ],
  edges: [],
  ...extra,
});
const envelope = (specs: unknown[], schemaVersion: unknown = 'screen-spec-storage.v2') => JSON.stringify({ schemaVersion, savedAt: '2026-01-01T00:00:00.000Z', specs });
const withButton = (id: string, button: Record<string, unknown>) =>
  spec(id, { blocks: [...spec(id).blocks, { id: 'go', kind: 'action_button', title: 'Go', x: 8, y: 0, w: 4, h: 3, ...button } as never] });
const codes = (a: ScreenSpecStorageAdapter) => inspectUserScreenSpecStorage(a).issues.map((i) => i.code);

describe('inspection', () => {
  it.each([
    ['nothing stored', {}, 'empty', []],
    ['a valid envelope', { [KEY]: envelope([spec('a')]) }, 'ready', []],
    ['a legacy list', { [KEY]: JSON.stringify([spec('a'), spec('b')]) }, 'migrated', ['storage_migrated']],
    ['text that is not JSON', { [KEY]: '{oops' }, 'recovery_required', ['corrupt_json']],
    ['corrupt text with a last-good copy', { [KEY]: '{oops', [LAST_GOOD]: envelope([spec('a')]) }, 'recovery_required', ['corrupt_json', 'backup_available']],
    ['a bare number', { [KEY]: '7' }, 'recovery_required', ['invalid_storage_model']],
    ['an older storage version', { [KEY]: envelope([spec('a')], 'screen-spec-storage.v1') }, 'recovery_required', ['unsupported_schema_version']],
    ['no schema version', { [KEY]: JSON.stringify({ specs: [] }) }, 'recovery_required', ['invalid_storage_model']],
    ['specs not a list', { [KEY]: JSON.stringify({ schemaVersion: 'screen-spec-storage.v2', specs: {} }) }, 'recovery_required', ['invalid_storage_model']],
    ['an entry that is not a spec', { [KEY]: envelope([spec('a'), { id: 'x' }]) }, 'recovery_required', ['invalid_screen_spec']],
    ['a stored button without a binding', { [KEY]: envelope([withButton('a', {})]) }, 'recovery_required', ['validation_failed']],
  ])('%s -> %s', (_n, initial, health, issueCodes) => {
    const a = fakeAdapter(initial as Record<string, string>);
    const state = inspectUserScreenSpecStorage(a);
    expect(state.health).toBe(health);
    expect(state.issues.map((i) => i.code)).toEqual(issueCodes);
    expect(state.schemaVersion).toBe('screen-spec-storage.v2');
  });

  it('a failing read needs recovery and names the error', () => {
    const state = inspectUserScreenSpecStorage(fakeAdapter({}, { read: true }));
    expect(state.health).toBe('recovery_required');
    expect(state.issues[0]!.message).toBe('ScreenSpec storage read failed: denied');
  });

  it('keeps the valid part of a partly invalid value, with its position in the message', () => {
    const state = inspectUserScreenSpecStorage(fakeAdapter({ [KEY]: envelope([spec('a'), 'junk']) }));
    expect(state.specs.map((s) => s.id)).toEqual(['a']);
    expect(state.issues[0]!.message).toBe('ScreenSpec entry 2 is not a valid screen spec.');
    expect(state.rawLength).toBeGreaterThan(0);
  });

  it('one bad block or edge rejects the entry', () => {
    for (const bad of [
      spec('a', { blocks: [{ id: 'b', kind: 'nope', title: 'B', x: 0, y: 0, w: 3, h: 2 } as never] }),
      spec('a', { blocks: [{ id: 'b', kind: 'metric', title: 'B', x: 0, y: 0, w: 3, h: '2' } as never] }),
      spec('a', { blocks: [{ id: 'b', kind: 'checklist', title: 'B', x: 0, y: 0, w: 3, h: 2, items: ['ok', 3] } as never] }),
      spec('a', { edges: [{ from: 'mem', to: 'r', kind: 'teleports' } as never] }),
      spec('a', { risk: 'extreme' as never }),
    ])
      expect(codes(fakeAdapter({ [KEY]: envelope([bad]) }))).toEqual(['invalid_screen_spec']);
  });

  it('contract drift of a stored screen warns and keeps it; saving stays allowed', () => {
    const drifted = withButton('a', { actionBinding: 'retired_mock.old_action' });
    const gateless = withButton('b', { actionBinding: 'marketing_command_mock.stage_social_publish' });
    const a = fakeAdapter({ [KEY]: envelope([drifted, gateless]) });
    const state = inspectUserScreenSpecStorage(a);
    expect(state.health).toBe('ready');
    expect(state.specs.map((s) => s.id)).toEqual(['a', 'b']);
    expect(state.issues.map((i) => [i.code, i.severity, i.specId])).toEqual([
      ['contract_drift', 'warning', 'a'],
      ['contract_drift', 'warning', 'b'],
      ['contract_drift', 'warning', 'b'],
    ]);
    expect(state.issues[0]!.message).toBe('Action block "Go" references unknown contract retired_mock.old_action.');
    addUserScreenSpec(spec('c'), a);
    expect(loadUserScreenSpecs(a).map((s) => s.id)).toEqual(['a', 'b', 'c']);
  });

  it('a spec being added is still checked strictly', () => {
    const a = fakeAdapter();
    expect(() => addUserScreenSpec(withButton('x', { actionBinding: 'retired_mock.old_action' }), a)).toThrow('Action block "Go" references unknown contract retired_mock.old_action.');
    expect(a.data.size).toBe(0);
  });
});

describe('writes', () => {
  it('migration writes the envelope and keeps the old list as the last good copy', () => {
    const legacy = JSON.stringify([spec('a'), spec('b')]);
    const a = fakeAdapter({ [KEY]: legacy });
    expect(loadUserScreenSpecs(a).map((s) => s.id)).toEqual(['a', 'b']);
    expect(a.data.get(LAST_GOOD)).toBe(legacy);
    const stored = JSON.parse(a.data.get(KEY)!);
    expect(stored.schemaVersion).toBe('screen-spec-storage.v2');
    expect(stored.specs.map((s: ScreenSpec) => s.id)).toEqual(['a', 'b']);
    expect(inspectUserScreenSpecStorage(a).health).toBe('ready');
  });

  it('adding an existing id replaces it and moves it to the end; the previous value becomes last good', () => {
    const a = fakeAdapter();
    addUserScreenSpec(spec('a'), a);
    addUserScreenSpec(spec('b'), a);
    const before = a.data.get(KEY)!;
    const saved = addUserScreenSpec(spec('a', { title: 'Renamed' }), a);
    expect(saved.schemaVersion).toBe('screen-spec.v2');
    expect(loadUserScreenSpecs(a).map((s) => [s.id, s.title])).toEqual([['b', 'Screen b'], ['a', 'Renamed']]);
    expect(a.data.get(LAST_GOOD)).toBe(before);
    removeUserScreenSpec('b', a);
    expect(loadUserScreenSpecs(a).map((s) => s.id)).toEqual(['a']);
  });

  it('recovery blocks add and remove with the recovery message and writes nothing', () => {
    const a = fakeAdapter({ [KEY]: '{oops', [LAST_GOOD]: envelope([spec('a')]) });
    const state = inspectUserScreenSpecStorage(a);
    const message = formatScreenSpecStorageRecoveryMessage(state);
    expect(message).toMatch(/^ScreenSpec storage needs recovery before saving: ScreenSpec storage JSON is corrupt: /);
    expect(() => addUserScreenSpec(spec('b'), a)).toThrow(message);
    expect(() => removeUserScreenSpec('a', a)).toThrow(message);
    expect(a.data.get(KEY)).toBe('{oops');
    expect(formatScreenSpecStorageRecoveryMessage({ issues: [] })).toBe('ScreenSpec storage needs recovery before saving.');
    expect(formatScreenSpecStorageRecoveryMessage({ issues: [{ code: 'x', severity: 'info', message: 'm' }] })).toBe('ScreenSpec storage needs recovery before saving: no details');
  });

  it('a failing write says so', () => {
    expect(() => addUserScreenSpec(spec('a'), fakeAdapter({}, { write: true }))).toThrow('ScreenSpec storage write failed: quota exceeded');
  });
});

describe('backup and import', () => {
  it('a replace-import during recovery keeps the last good copy and parks the bad text', () => {
    const good = envelope([spec('a')]);
    const a = fakeAdapter({ [KEY]: '{oops', [LAST_GOOD]: good });
    const r = importUserScreenSpecBackup(JSON.stringify(spec('z')), {}, a);
    expect(r).toMatchObject({ importedCount: 1, replaced: true });
    expect(r.state.health).toBe('ready');
    expect(r.state.specs.map((s) => s.id)).toEqual(['z']);
    expect(a.data.get(LAST_GOOD)).toBe(good);
    expect(a.data.get(REPLACED)).toBe('{oops');
  });

  it('merge needs a healthy storage; without merge the import replaces everything', () => {
    const a = fakeAdapter({ [KEY]: '{oops' });
    expect(() => importUserScreenSpecBackup(JSON.stringify([spec('z')]), { merge: true }, a)).toThrow(/^ScreenSpec storage needs recovery before saving/);
    const b = fakeAdapter({ [KEY]: envelope([spec('a'), spec('b')]) });
    importUserScreenSpecBackup(JSON.stringify([spec('b', { title: 'New b' }), spec('c')]), { merge: true }, b);
    expect(loadUserScreenSpecs(b).map((s) => [s.id, s.title])).toEqual([['a', 'Screen a'], ['b', 'New b'], ['c', 'Screen c']]);
    importUserScreenSpecBackup(JSON.stringify(spec('only')), {}, b);
    expect(loadUserScreenSpecs(b).map((s) => s.id)).toEqual(['only']);
  });

  it.each([
    ['not JSON', '{', /^ScreenSpec backup JSON is corrupt: /],
    ['a foreign object', '{"hello":1}', 'ScreenSpec backup must be a backup envelope, storage envelope, spec, or spec array.'],
    ['an unknown storage schema in a backup', JSON.stringify({ schemaVersion: 'screen-spec-backup.v1', storageSchemaVersion: 'x', specs: [] }), 'ScreenSpec backup uses an unsupported storage schema.'],
    ['a backup without specs', JSON.stringify({ schemaVersion: 'screen-spec-backup.v1', storageSchemaVersion: 'screen-spec-storage.v2' }), 'ScreenSpec backup must contain a specs array.'],
    ['an imported spec with a retired contract', JSON.stringify([withButton('a', { actionBinding: 'retired_mock.old_action' })]), 'Action block "Go" references unknown contract retired_mock.old_action.'],
  ])('import rejects %s and writes nothing', (_n, text, error) => {
    const a = fakeAdapter({ [KEY]: envelope([spec('keep')]) });
    expect(() => importUserScreenSpecBackup(text, {}, a)).toThrow(error);
    expect(loadUserScreenSpecs(a).map((s) => s.id)).toEqual(['keep']);
  });

  it('export round-trips; it falls back to the last good copy and refuses when nothing is valid', () => {
    const a = fakeAdapter();
    addUserScreenSpec(spec('a'), a);
    const text = exportUserScreenSpecBackup(a, () => new Date('2026-02-02T00:00:00Z'));
    const backup = JSON.parse(text);
    expect(backup).toMatchObject({ schemaVersion: 'screen-spec-backup.v1', exportedAt: '2026-02-02T00:00:00.000Z', storageSchemaVersion: 'screen-spec-storage.v2' });
    expect(text).toContain('\n  "schemaVersion"');
    const b = fakeAdapter();
    expect(importUserScreenSpecBackup(text, {}, b).state.specs.map((s) => s.id)).toEqual(['a']);

    const fallback = fakeAdapter({ [KEY]: envelope([]), [LAST_GOOD]: envelope([spec('old')]) });
    expect(JSON.parse(exportUserScreenSpecBackup(fallback)).specs.map((s: ScreenSpec) => s.id)).toEqual(['old']);
    const corrupt = fakeAdapter({ [KEY]: '{oops', [LAST_GOOD]: JSON.stringify([spec('legacy')]) });
    expect(JSON.parse(exportUserScreenSpecBackup(corrupt)).specs.map((s: ScreenSpec) => s.id)).toEqual(['legacy']);
    expect(() => exportUserScreenSpecBackup(fakeAdapter())).toThrow('No valid ScreenSpec entries are available for backup export.');
    expect(() => exportUserScreenSpecBackup(fakeAdapter({ [KEY]: envelope([]), [LAST_GOOD]: '{bad' }))).toThrow('No valid ScreenSpec entries are available for backup export.');
  });
});
