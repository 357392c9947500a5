// The window-shell calls the shell makes besides commands: the folder dialog, the application
// version and the web view's confirmation boxes.
import { invoke as ipcInvoke } from '../ipc';
import type { Grant } from '../state/store';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type FolderPick = { kind: 'picked'; path: string } | { kind: 'cancelled' } | { kind: 'unsupported' };

// What the folder dialog answered. A shell without one (the headless shell) answers the error
// "unsupported"; any other failure counts as a cancel.
export async function pickFolderOutcome(title: string, invoke: InvokeFn = ipcInvoke): Promise<FolderPick> {
  try {
    const picked = await invoke<unknown>('plugin:dialog|open', {
      options: { directory: true, multiple: false, title },
    });
    if (typeof picked === 'string' && picked !== '') return { kind: 'picked', path: picked };
    if (Array.isArray(picked) && typeof picked[0] === 'string') return { kind: 'picked', path: picked[0] };
    return { kind: 'cancelled' };
  } catch (e) {
    return String(e) === 'unsupported' ? { kind: 'unsupported' } : { kind: 'cancelled' };
  }
}

// The picked folder, or null when the user cancelled or there is no folder dialog.
export async function pickFolder(title: string, invoke: InvokeFn = ipcInvoke): Promise<string | null> {
  const picked = await pickFolderOutcome(title, invoke);
  return picked.kind === 'picked' ? picked.path : null;
}

export type GrantOutcome = { kind: 'granted'; grant: Grant } | { kind: 'cancelled' } | { kind: 'failed'; error: string };

// Asks for a folder's path as text, showing why the last one was refused; null: cancelled.
export type AskPath = (title: string, problem: string | null) => Promise<string | null>;

// The folder dialog under `title` (a dictionary text, in the page's language), then
// `grant_project_path` for the picked folder. Without a folder dialog, `askPath` (when given)
// asks for the path instead, again after every refusal until the back end takes one or the user
// cancels; without it that counts as a cancel.
export async function grantFolder(
  startupId: string,
  title: string,
  invoke: InvokeFn = ipcInvoke,
  now: () => number = Date.now,
  askPath?: AskPath,
): Promise<GrantOutcome> {
  const picked = await pickFolderOutcome(title, invoke);
  const grant = (requestedPath: string) => grantPath(startupId, requestedPath, invoke, now);
  if (picked.kind === 'picked') return grant(picked.path);
  if (picked.kind === 'cancelled' || !askPath) return { kind: 'cancelled' };
  let problem: string | null = null;
  for (;;) {
    const typed = await askPath(title, problem);
    if (typed === null) return { kind: 'cancelled' };
    const outcome = await grant(typed.trim());
    if (outcome.kind !== 'failed') return outcome;
    problem = outcome.error;
  }
}

/** Grants a folder the user named in the page (no dialog): the back end checks it as any grant. */
export async function grantPath(
  startupId: string,
  requestedPath: string,
  invoke: InvokeFn = ipcInvoke,
  now: () => number = Date.now,
): Promise<GrantOutcome> {
  try {
    const canonicalPath = await invoke<string>('grant_project_path', { startupId, requestedPath });
    return { kind: 'granted', grant: { requestedPath, canonicalPath: String(canonicalPath), grantedAt: now() } };
  } catch (e) {
    return { kind: 'failed', error: String(e) };
  }
}

export async function appVersion(invoke: InvokeFn = ipcInvoke): Promise<string | null> {
  try {
    const v = await invoke<unknown>('plugin:app|version');
    return typeof v === 'string' && v !== '' ? v : null;
  } catch {
    return null;
  }
}

export function confirmBox(text: string): boolean {
  try {
    return window.confirm(text);
  } catch {
    return false;
  }
}

export function alertBox(text: string): void {
  try {
    window.alert(text);
  } catch {
    // no dialog available: nothing else to show it with
  }
}
