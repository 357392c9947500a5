// The update flow: once per start, ask the updater for a newer version, ask the user, install it
// and restart. Every failure ends in one console warning; the running version carries on.
// On Linux the package manager installs the verified package with the user's own password;
// when it cannot (another copy of the program, the prompt dismissed), the back end keeps the
// package and answers the command to run, which the user is shown instead of a restart.
import { invoke as ipcInvoke } from '../ipc';

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string | null;
  rawJson?: unknown;
}

// The answer of "plugin:updater|download_and_install" when the package is kept, not installed.
export interface KeptUpdate {
  installed: false;
  package: string;
  command: string;
  reason?: string;
}

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface UpdaterDeps {
  invoke: Invoke;
  warn: (...args: unknown[]) => void;
}

export const UPDATE_TITLE = 'Plorin update';
export const UPDATE_BUTTON = 'Update';
export const LATER_BUTTON = 'Later';

export function keptMessage(version: string, command: string): string {
  return `Plorin ${version} is downloaded and its signature is verified. To install it, run in a terminal:\n\n${command}`;
}

function isKept(answer: unknown): answer is KeptUpdate {
  return (
    typeof answer === 'object' &&
    answer !== null &&
    (answer as KeptUpdate).installed === false &&
    typeof (answer as KeptUpdate).command === 'string'
  );
}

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
    const done = await deps.invoke<KeptUpdate | null>('plugin:updater|download_and_install', {
      onEvent: newChannel(),
      rid: update.rid,
    });
    if (isKept(done)) {
      // Not installed, so the running version stays: say how to install it, do not restart.
      await deps.invoke<string>('plugin:dialog|message', {
        message: keptMessage(update.version, done.command),
        title: UPDATE_TITLE,
        kind: 'info',
      });
      return;
    }
    await deps.invoke<null>('plugin:process|restart', {});
  } catch (e) {
    deps.warn('[updater] check failed:', e);
  }
}
