// The remote access dialog's pure side: reading the back end's answers, keeping the token out
// of sight until asked for, and naming a remote task.

export interface RemoteStatus {
  running: boolean;
  token: string | null;
  tailscale_ip: string | null;
  local_url: string | null;
  remote_url: string | null;
  binary_missing: boolean;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function parseStatus(v: unknown): RemoteStatus {
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  return {
    running: o.running === true,
    token: text(o.token),
    tailscale_ip: text(o.tailscale_ip),
    local_url: text(o.local_url),
    remote_url: text(o.remote_url),
    binary_missing: o.binary_missing === true,
  };
}

// The address as shown while the token is hidden: every copy of the token blotted out.
export function maskToken(url: string, token: string | null): string {
  if (!token) return url;
  return url.split(token).join('•'.repeat(Math.min(token.length, 8)));
}

export function entitySlug(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, '-')
    .replace(/^-+|-+$/g, '');
}

// A task id is also the folder of the task's worktree and the tail of its branch name: letters
// and digits only, the time first so ids sort by start.
export function newTaskId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 6; i += 1) tail += Math.floor(random() * 36).toString(36);
  return `${now.toString(36)}${tail}`;
}

export interface RemoteTaskReport {
  branch: string;
  committed: boolean;
  pushed: boolean;
  pr_url: string;
  push_note: string;
  summary: string;
  output_excerpt: string;
}

export function parseReport(v: unknown): RemoteTaskReport {
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  const s = (x: unknown) => (typeof x === 'string' ? x : '');
  return {
    branch: s(o.branch),
    committed: o.committed === true,
    pushed: o.pushed === true,
    // Shown as a link only when it is one.
    pr_url: /^https:\/\/\S+$/.test(s(o.pr_url)) ? s(o.pr_url) : '',
    push_note: s(o.push_note),
    summary: s(o.summary),
    output_excerpt: s(o.output_excerpt),
  };
}

export const errorText = (e: unknown): string => (e instanceof Error ? e.message : String(e));
