// What a page keeps when its write of a key was refused because another page wrote the key first
// (see pageState.ts). By default the stored value is taken and this page's change dropped; the
// shell's lists and its selections would then lose a user's action, so:
// - the startup and entity lists are merged record by record (by id): each side's additions,
//   removals and changed fields are kept, and where both changed the same field this page's
//   change wins;
// - the active startup and entity, and the language, keep this page's choice (the user's latest
//   click in this page).
import { LANG_KEY } from '../i18n/dictionary';
import type { Resolver, ResolverRule } from './pageState';
import { KEYS } from './store';

type Rec = Record<string, unknown> & { id: string };

const isRec = (v: unknown): v is Rec =>
  typeof v === 'object' && v !== null && !Array.isArray(v) && typeof (v as { id?: unknown }).id === 'string';

function parseList(text: string | null): Rec[] | null {
  if (text === null) return [];
  try {
    const v = JSON.parse(text) as unknown;
    return Array.isArray(v) && v.every(isRec) ? v : null;
  } catch {
    return null;
  }
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// One record both sides hold: every field this page changed from the base is this page's,
// every other field the stored one's.
function mergeRecord(base: Rec | undefined, mine: Rec, theirs: Rec): Rec {
  if (!base) return same(mine, theirs) ? theirs : mine;
  const out: Record<string, unknown> = { ...theirs };
  for (const field of new Set([...Object.keys(mine), ...Object.keys(base)])) {
    if (same(mine[field], base[field])) continue;
    if (field in mine) out[field] = mine[field];
    else delete out[field];
  }
  return out as Rec;
}

const order = (list: Rec[], only: Set<string>) => list.map((r) => r.id).filter((id) => only.has(id));

// A three-way merge of two lists of records keyed by id. The order is the stored one, unless
// only this page reordered the records both hold; records only this page added go after the
// record they follow in this page's list.
export function mergeRecordLists(base: Rec[], mine: Rec[], theirs: Rec[]): Rec[] {
  const byId = (l: Rec[]) => new Map(l.map((r) => [r.id, r]));
  const b = byId(base);
  const m = byId(mine);
  const t = byId(theirs);
  const kept = new Map<string, Rec>();
  for (const [id, tr] of t) {
    const mr = m.get(id);
    const br = b.get(id);
    if (mr) kept.set(id, mergeRecord(br, mr, tr));
    // removed here: gone unless the other page changed it meanwhile (a change is never lost)
    else if (!br || !same(br, tr)) kept.set(id, tr);
  }
  for (const [id, mr] of m) {
    if (t.has(id)) continue;
    const br = b.get(id);
    // added here, or changed here while the other page removed it
    if (!br || !same(br, mr)) kept.set(id, mr);
  }

  const shared = new Set([...m.keys()].filter((id) => t.has(id) && b.has(id)));
  const theirsMoved = !same(order(theirs, shared), order(base, shared));
  const mineMoved = !same(order(mine, shared), order(base, shared));
  const skeleton = (mineMoved && !theirsMoved ? mine : theirs).map((r) => r.id).filter((id) => kept.has(id));
  const out = [...skeleton];
  const placed = new Set(out);
  // The rest (records of the other list) after the record they follow there.
  for (const list of [mine, theirs]) {
    let after: string | null = null;
    for (const r of list) {
      if (!placed.has(r.id) && kept.has(r.id)) {
        const at = after === null ? 0 : out.indexOf(after) + 1;
        out.splice(at, 0, r.id);
        placed.add(r.id);
      }
      if (placed.has(r.id)) after = r.id;
    }
  }
  return out.map((id) => kept.get(id)!);
}

export const mergeById: Resolver = (mine, theirs, base) => {
  const m = parseList(mine);
  const t = parseList(theirs);
  // Something that is not a list of records is not merged: the stored value stands.
  if (m === null || t === null || mine === null) return theirs;
  const merged = mergeRecordLists(parseList(base) ?? [], m, t);
  const text = JSON.stringify(merged);
  return theirs !== null && same(merged, t) ? theirs : text;
};

export const keepMine: Resolver = (mine) => mine;

export const SHELL_RESOLVERS: readonly ResolverRule[] = [
  { match: (k) => k === KEYS.startups || k === KEYS.entities, resolve: mergeById },
  { match: (k) => k === KEYS.activeStartup || k === KEYS.activeEntity || k === LANG_KEY, resolve: keepMine },
];
