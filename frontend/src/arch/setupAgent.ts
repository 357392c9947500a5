// What the shell hands the architecture map as `onSetupViaAgent`: the set-up prompt goes to the
// active startup's "arch-setup" area agent, and once it was pasted one more return is sent to
// that pane a moment later, so a prompt the agent's input box only collected gets submitted.
import { invoke as ipcInvoke } from '../ipc';
import { dispatchToZoneDetailed, type ZoneDeps } from '../terminal/send';

export const SETUP_ZONE = 'arch-setup';
export const SETUP_WAIT_MS = 60_000;
export const SUBMIT_DELAY_MS = 1300;

export interface SetupAnswer {
  delivered: boolean;
  reason?: string;
}

export async function setupViaAgent(startupId: string | null | undefined, prompt: string, deps: ZoneDeps = {}): Promise<SetupAnswer> {
  if (!startupId) return { delivered: false, reason: 'no_startup' };
  const r = await dispatchToZoneDetailed(startupId, SETUP_ZONE, prompt, SETUP_WAIT_MS, deps);
  if (r.delivered && r.paneId !== null) {
    const paneId = r.paneId;
    const wait = deps.wait ?? ((ms: number) => new Promise<void>((done) => setTimeout(done, ms)));
    const invoke = deps.invoke ?? ipcInvoke;
    // not awaited: the map shows "delivered" now and starts polling
    void wait(SUBMIT_DELAY_MS)
      .then(() => invoke('pty_write', { id: paneId, input: '\r' }))
      .catch(() => {});
  }
  return r.reason === undefined ? { delivered: r.delivered } : { delivered: r.delivered, reason: r.reason };
}
