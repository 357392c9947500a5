// Which password opens the owner tools: the build's digest when the build carries one, else the
// one the owner set on this machine (the back end keeps only its digest), else none yet, and
// the dialog offers to set it. The password itself never leaves the page: only its digest.
import { ENGINE_DIGEST, sha256Hex } from '../state/engine';

export type InvokeFn = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export type UnlockSource =
  | { kind: 'build'; digest: string }
  | { kind: 'machine'; digest: string }
  | { kind: 'unset' }
  | { kind: 'failed'; error: string };

const isDigest = (d: string): boolean => /^[0-9a-f]{64}$/.test(d);

export async function unlockSource(invoke: InvokeFn, buildDigest: string = ENGINE_DIGEST): Promise<UnlockSource> {
  if (isDigest(buildDigest)) return { kind: 'build', digest: buildDigest };
  try {
    const answer = await invoke<{ digest?: unknown }>('owner_digest_get');
    const digest = typeof answer?.digest === 'string' ? answer.digest : '';
    return isDigest(digest) ? { kind: 'machine', digest } : { kind: 'unset' };
  } catch (e) {
    return { kind: 'failed', error: String(e) };
  }
}

export type NewPasswordProblem = 'empty' | 'mismatch' | null;

// A new password must be typed twice alike; it is taken exactly as typed, blanks included.
export function newPasswordProblem(password: string, repeat: string): NewPasswordProblem {
  if (password === '') return 'empty';
  return password === repeat ? null : 'mismatch';
}

// Stores the digest of `password` on this machine; `current` is the password in force, when
// one is set. Answers the back end's error ("Wrong password" for a wrong current one).
export async function setMachinePassword(
  invoke: InvokeFn,
  password: string,
  current?: string,
): Promise<{ ok: true } | { ok: false; error: string }> {
  try {
    const digest = await sha256Hex(password);
    const args: Record<string, unknown> = { digest };
    if (current !== undefined) args.currentDigest = await sha256Hex(current);
    await invoke('owner_digest_set', args);
    return { ok: true };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}
