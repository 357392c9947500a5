// Dated copies of the two notebooks in the application folder: one written at every start when
// either notebook has entries, and a restore that merges the newest copy back without ever
// removing or changing an entry the notebook has.
import { lookup, type TextKey } from '../i18n/dictionary';
import { invoke as ipcInvoke } from '../ipc';
import { storage as defaultStorage, readJson, writeJson, type KeyValueStore } from '../state/storage';

export const PHRASES_KEY = 'tv.myPhrases.v1';
export const TERMS_KEY = 'tv.myTerms.v1';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Item = Record<string, unknown>;

const str = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function readList(s: KeyValueStore, key: string): Item[] {
  const v = readJson(s, key);
  return Array.isArray(v) ? (v as Item[]) : [];
}

// Current items first, untouched; then backup items whose id and ko+en pair are both new to the
// current list (backup items are not compared with each other).
export function mergePhrases<T extends Item>(current: readonly T[], backup: readonly unknown[]): T[] {
  const ids = new Set(current.map((p) => str(p.id)));
  const pairs = new Set(current.map((p) => str(p.ko) + str(p.en)));
  const added = backup.filter(
    (b): b is T => typeof b === 'object' && b !== null && !ids.has(str((b as Item).id)) && !pairs.has(str((b as Item).ko) + str((b as Item).en)),
  );
  return [...current, ...added];
}

export function mergeTerms<T extends Item>(current: readonly T[], backup: readonly unknown[]): T[] {
  const ids = new Set(current.map((p) => str(p.id)));
  const names = new Set(current.map((p) => str(p.term).toLowerCase()));
  const added = backup.filter(
    (b): b is T => typeof b === 'object' && b !== null && !ids.has(str((b as Item).id)) && !names.has(str((b as Item).term).toLowerCase()),
  );
  return [...current, ...added];
}

// What a restore did; the screens turn it into a status line in the current language, so the
// line follows a language switch made after the restore.
export type RestoreOutcome =
  | { kind: 'restored'; phrases: number; terms: number; exportedAt: string }
  | { kind: 'missing'; error: string }
  | { kind: 'unreadable' }
  | { kind: 'unwritable' };

const english = (key: TextKey) => lookup('en', key);

export function restoreStatus(o: RestoreOutcome, t: (key: TextKey) => string = english): string {
  switch (o.kind) {
    case 'restored':
      return `${t('notebook.restoredPrefix')}${o.phrases}${t('notebook.restoredPhrases')}${o.terms}${t('notebook.restoredTerms')}${o.exportedAt}${t('notebook.restoredSuffix')}`;
    case 'missing':
      return `${t('notebook.noBackupPrefix')}${o.error}${t('notebook.noBackupSuffix')}`;
    case 'unreadable':
      return t('notebook.backupUnreadable');
    case 'unwritable':
      return t('notebook.storesUnwritable');
  }
}

export function createUserBackup(deps: { invoke?: InvokeFn; store?: KeyValueStore; now?: () => Date } = {}) {
  const invoke = deps.invoke ?? ipcInvoke;
  const store = deps.store ?? defaultStorage;
  const now = deps.now ?? (() => new Date());

  // Merges the newest backup into both notebooks; never removes or changes an entry.
  async function restore(): Promise<RestoreOutcome> {
    let text: unknown;
    try {
      text = await invoke<unknown>('user_backup_latest');
    } catch (e) {
      return { kind: 'missing', error: errorText(e) };
    }
    let backup: unknown;
    try {
      backup = JSON.parse(String(text));
    } catch {
      return { kind: 'unreadable' };
    }
    const b = typeof backup === 'object' && backup !== null ? (backup as Item) : {};
    const curPhrases = readList(store, PHRASES_KEY);
    const curTerms = readList(store, TERMS_KEY);
    const phrases = mergePhrases(curPhrases, Array.isArray(b.myPhrases) ? b.myPhrases : []);
    const terms = mergeTerms(curTerms, Array.isArray(b.myTerms) ? b.myTerms : []);
    if (!writeJson(store, PHRASES_KEY, phrases) || !writeJson(store, TERMS_KEY, terms)) return { kind: 'unwritable' };
    return {
      kind: 'restored',
      phrases: phrases.length - curPhrases.length,
      terms: terms.length - curTerms.length,
      exportedAt: typeof b.exported_at === 'string' ? b.exported_at : '?',
    };
  }

  return {
    restore,

    async backupNow(): Promise<void> {
      try {
        const myPhrases = readList(store, PHRASES_KEY);
        const myTerms = readList(store, TERMS_KEY);
        // an empty backup would push older, fuller ones out of the ten kept
        if (myPhrases.length === 0 && myTerms.length === 0) return;
        const payload = JSON.stringify({ version: 1, exported_at: now().toISOString(), myPhrases, myTerms });
        await invoke('user_backup_write', { payload });
      } catch {
        // a failed backup is silent
      }
    },

    // The restore with its English status line.
    async restoreLatest(): Promise<string> {
      return restoreStatus(await restore());
    },
  };
}

export const userBackup = createUserBackup();
export const { backupNow, restoreLatest } = userBackup;
