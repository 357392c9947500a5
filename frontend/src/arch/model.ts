// The architecture map's reading of the engine's model: areas (files sharing a component),
// their containers, churn ranks, the feed of changed files, flow steps and editor links.

export interface ArchFile {
  id: string;
  label: string;
  comp: string;
  doc?: string;
  dsrc?: string;
  deg?: number;
  churn?: number;
  nsym?: number;
  cursor?: string;
  changed?: boolean;
  stale?: boolean;
}

export interface ArchComponent {
  id: string;
  container: string;
}

export interface FlowNode {
  id: string;
  label: string;
  layer: string;
  kind?: string;
  note?: string;
}

export interface ArchFlow {
  layers?: string[];
  nodes?: FlowNode[];
  flows?: { name: string; steps: string[] }[];
}

export interface ArchModel {
  root?: string;
  files?: ArchFile[];
  symbols?: unknown[];
  containers?: unknown[];
  components?: ArchComponent[];
  coverage?: number;
  flow?: ArchFlow;
}

export interface Area {
  id: string;
  files: ArchFile[];
  churn: number;
  container: string;
  description: string | null;
}

export interface Container {
  name: string;
  churn: number;
  areas: Area[];
}

const n = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const list = <T>(v: T[] | undefined): T[] => (Array.isArray(v) ? v : []);

// Files from the project's own documents first, then by degree; the first non-empty summary.
export function describe(files: readonly ArchFile[]): string | null {
  const ranked = [...files].sort((a, b) => {
    const docA = a.dsrc === 'doc' ? 0 : 1;
    const docB = b.dsrc === 'doc' ? 0 : 1;
    return docA - docB || n(b.deg) - n(a.deg);
  });
  const hit = ranked.find((f) => typeof f.doc === 'string' && f.doc !== '');
  return hit ? hit.doc! : null;
}

// The areas in the order their first file appears.
export function deriveAreas(model: ArchModel): Area[] {
  const byId = new Map<string, ArchFile[]>();
  for (const f of list(model.files)) {
    if (typeof f?.comp !== 'string') continue;
    const group = byId.get(f.comp);
    if (group) group.push(f);
    else byId.set(f.comp, [f]);
  }
  const components = list(model.components);
  return [...byId].map(([id, files]) => ({
    id,
    files,
    churn: files.reduce((sum, f) => sum + n(f.churn), 0),
    container: components.find((c) => c?.id === id)?.container ?? 'Other',
    description: describe(files),
  }));
}

export const referenceMax = (areas: readonly Area[]): number => Math.max(1, ...areas.map((a) => a.churn));

export const HOT_STRUCTURE = 0.55;
export const HOT_HOTSPOTS = 0.45;

// Compared as a ratio: 0.55 × 100 is 55.000000000000007 in floating point, 55 ÷ 100 is 0.55.
export const isHot = (churn: number, max: number, threshold: number): boolean => churn / max >= threshold;

export const barWidth = (churn: number, max: number): number => Math.round(6 + (churn / max) * 92);

const byChurn = (a: { churn: number }, b: { churn: number }) => b.churn - a.churn;

export function containersOf(areas: readonly Area[]): Container[] {
  const groups = new Map<string, Area[]>();
  for (const a of areas) {
    const g = groups.get(a.container);
    if (g) g.push(a);
    else groups.set(a.container, [a]);
  }
  return [...groups]
    .map(([name, as]) => ({ name, churn: as.reduce((s, a) => s + a.churn, 0), areas: [...as].sort(byChurn) }))
    .sort(byChurn);
}

export const areaFiles = (area: Area): ArchFile[] =>
  [...area.files].sort((a, b) => n(b.churn) - n(a.churn) || n(b.nsym) - n(a.nsym));

export function feedFiles(model: ArchModel): ArchFile[] {
  return list(model.files)
    .filter((f) => f.changed || f.stale)
    .sort((a, b) => (b.changed ? 1 : 0) - (a.changed ? 1 : 0) || n(b.churn) - n(a.churn));
}

export const fileChurn = (f: ArchFile) => n(f.churn);
export const fileSymbols = (f: ArchFile) => n(f.nsym);

// A step "actor: action": the text before the first colon is the actor when it contains "→"
// or the colon stands early (below index 22), and is not empty.
export function stepParts(step: string): { actor: string | null; action: string } {
  const i = step.indexOf(':');
  if (i > 0) {
    const before = step.slice(0, i);
    if (before.includes('→') || i < 22) {
      const actor = before.trim();
      if (actor !== '') return { actor, action: step.slice(i + 1).trim() };
    }
  }
  return { actor: null, action: step };
}

// "cursor://file/{path}:{line}" with a decimal line; the path gets a leading "/".
export function parseCursor(cursor: unknown): { path: string; line: number } | null {
  if (typeof cursor !== 'string' || !cursor.startsWith('cursor://file/')) return null;
  const rest = cursor.slice('cursor://file/'.length);
  const colon = rest.lastIndexOf(':');
  if (colon < 0) return null;
  const digits = rest.slice(colon + 1);
  if (!/^\d+$/.test(digits)) return null;
  const raw = rest.slice(0, colon);
  if (raw === '') return null;
  const line = Math.max(1, Number.parseInt(digits, 10) || 1);
  return { path: raw.startsWith('/') ? raw : `/${raw}`, line };
}

export const FLOW_COLOURS = ['#38bdf8', '#4ade80', '#fbbf24', '#c084fc', '#fb7185'] as const;
export const flowColour = (i: number): string => FLOW_COLOURS[i % FLOW_COLOURS.length]!;

export const needsSetup = (model: ArchModel): boolean => !(typeof model.coverage === 'number' && model.coverage > 0);

export const POLL_MS = 4000;
export const MAX_POLLS = 151;
