// The update flow: once per start, ask the updater for a newer version, ask the user, install it
// and restart. Every failure ends in one console warning; the running version carries on.
import { invoke as ipcInvoke } from '../ipc';

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string | null;
  rawJson?: unknown;
}

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface UpdaterDeps {
  invoke: Invoke;
  warn: (...args: unknown[]) => void;
}

export const UPDATE_TITLE = 'Plorin update';
export const UPDATE_BUTTON = 'Update';
export const LATER_BUTTON = 'Later';

export function updateMessage(version: string, body?: string | null): string {
  const question = `A new version ${version} is available. Update now?`;
  return body ? `${question}\n\n${body}` : question;
}

let channels = 0;
// Download progress is not shown: the channel has no handler on either side.
function newChannel(): string {
  channels += 1;
  return `__CHANNEL__:${channels}`;
}

export async function checkForUpdate(
  deps: UpdaterDeps = { invoke: ipcInvoke, warn: (...a) => console.warn(...a) },
): Promise<void> {
  try {
    const update = await deps.invoke<UpdateHandle | null>('plugin:updater|check', {});
    if (!update) return;
    const answer = await deps.invoke<string>('plugin:dialog|message', {
      message: updateMessage(update.version, update.body),
      title: UPDATE_TITLE,
      kind: 'info',
      buttons: { OkCancelCustom: [UPDATE_BUTTON, LATER_BUTTON] },
    });
    if (answer !== UPDATE_BUTTON) return;
    await deps.invoke<null>('plugin:updater|download_and_install', {
      onEvent: newChannel(),
      rid: update.rid,
    });
    await deps.invoke<null>('plugin:process|restart', {});
  } catch (e) {
    deps.warn('[updater] check failed:', e);
  }
}
