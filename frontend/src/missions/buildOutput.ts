// What a build or test run leaves in a worktree (Python caches, installed packages, build folders)
// is not a worker's change: it never counts as a changed file or as local changes.

const OUTPUT_FOLDERS = new Set(['__pycache__', 'node_modules', '.pytest_cache', '.mypy_cache']);
const TOP_OUTPUT_FOLDERS = new Set(['build', 'dist', 'target']);

/** A worktree-relative path (git's form, "/" separated, a folder may end in "/"). */
export function isBuildOutputPath(path: string): boolean {
  const clean = path.trim().replace(/^"|"$/g, '').replace(/\\/g, '/').replace(/^\.\//, '');
  const parts = clean.split('/').filter((p) => p.length > 0);
  if (parts.length === 0) return false;
  if (TOP_OUTPUT_FOLDERS.has(parts[0]!)) return true;
  if (parts.some((p) => OUTPUT_FOLDERS.has(p))) return true;
  return /\.py[co]$/i.test(parts[parts.length - 1]!);
}

/** A path as git or a document writes it: trimmed, enclosing quotes off, "/" separated, no leading "./". */
export function normalizePath(raw: string): string {
  let p = raw.trim();
  if (p.length >= 2 && p.startsWith('"') && p.endsWith('"')) p = p.slice(1, -1);
  p = p.replace(/\\/g, '/');
  if (p.startsWith('./')) p = p.slice(2);
  return p.replace(/\/{2,}/g, '/');
}

/** The path a short-status line ("XY path", a rename's new path) names, normalised; null for the branch line. */
export function statusLinePath(line: string): string | null {
  if (line.startsWith('##')) return null;
  let rest = line.slice(3).trim();
  const arrow = rest.lastIndexOf(' -> ');
  if (arrow >= 0) rest = rest.slice(arrow + 4);
  const p = normalizePath(rest);
  return p === '' ? null : p;
}

/** An untracked build leftover: "?? path" whose path is build output. */
export function isUntrackedBuildOutputLine(line: string): boolean {
  const path = statusLinePath(line);
  return path !== null && line.startsWith('??') && isBuildOutputPath(path);
}

/** Dirty once untracked build output is set aside. */
export function hasLocalChanges(worktree: { dirty: boolean; status_lines: readonly string[] }): boolean {
  if (!worktree.dirty) return false;
  return worktree.status_lines.some((line) => statusLinePath(line) !== null && !isUntrackedBuildOutputLine(line));
}
