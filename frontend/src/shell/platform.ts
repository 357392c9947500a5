// The window-shell calls the shell makes besides commands: the folder dialog, the application
// version and the web view's confirmation boxes.
import { invoke as ipcInvoke } from '../ipc';
import type { Grant } from '../state/store';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const DEFAULT_GRANT_TITLE = 'Grant VeskelAI access to this project folder';

// The picked folder, or null when the user cancelled. The headless shell answers every folder
// dialog with the error "cancelled"; any failure of the dialog counts as a cancel.
export async function pickFolder(title: string, invoke: InvokeFn = ipcInvoke): Promise<string | null> {
  try {
    const picked = await invoke<unknown>('plugin:dialog|open', {
      options: { directory: true, multiple: false, title },
    });
    if (typeof picked === 'string' && picked !== '') return picked;
    if (Array.isArray(picked) && typeof picked[0] === 'string') return picked[0];
    return null;
  } catch {
    return null;
  }
}

export type GrantOutcome = { kind: 'granted'; grant: Grant } | { kind: 'cancelled' } | { kind: 'failed'; error: string };

// The folder dialog, then `grant_project_path` for the picked folder.
export async function grantFolder(
  startupId: string,
  title: string = DEFAULT_GRANT_TITLE,
  invoke: InvokeFn = ipcInvoke,
  now: () => number = Date.now,
): Promise<GrantOutcome> {
  const requestedPath = await pickFolder(title, invoke);
  if (requestedPath === null) return { kind: 'cancelled' };
  return grantPath(startupId, requestedPath, invoke, now);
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
