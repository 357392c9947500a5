// The weekly activity pulse, fetched fresh on every call (no cache, no retry); the pulse screen,
// the portfolio home and the area pages share it.
import { invoke as ipcInvoke } from '../ipc';
import type { PulseResult } from './pulse';

export type { PulseResult, PulseStartup, PulseDay } from './pulse';

export function fetchUsagePulse(
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T> = ipcInvoke,
): Promise<PulseResult> {
  return invoke<PulseResult>('usage_pulse');
}
