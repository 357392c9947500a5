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

/** The path of a short-status line ("XY path", a rename's new path), or null for the branch line. */
export function statusLinePath(line: string): string | null {
  if (line.startsWith('##') || line.length < 4) return null;
  const rest = line.slice(3).trim();
  const arrow = rest.lastIndexOf(' -> ');
  return arrow >= 0 ? rest.slice(arrow + 4) : rest;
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
