// The connection screen's source table and the rules for the id it stores.

export type SourceKindKey = 'gmail' | 'github' | 'vercel' | 'sentry' | 'stripe' | 'linear' | 'slack' | 'calendar' | 'sheets' | 'instagram';

export interface SourceRow {
  kind: SourceKindKey;
  ready: boolean;
  // dictionary keys: sources.connect.<kind>.label/.hint/.idLabel/.idPlaceholder/.secretLabel/.secretHint/.guide1…
  hasId: boolean;
  hasSecret: boolean;
  guideSteps: number;
  googleSignIn: boolean;
}

export const SOURCES: ReadonlyArray<SourceRow> = [
  { kind: 'gmail', ready: true, hasId: true, hasSecret: true, guideSteps: 3, googleSignIn: false },
  { kind: 'github', ready: true, hasId: true, hasSecret: true, guideSteps: 3, googleSignIn: false },
  { kind: 'vercel', ready: true, hasId: true, hasSecret: true, guideSteps: 3, googleSignIn: false },
  { kind: 'sentry', ready: true, hasId: true, hasSecret: true, guideSteps: 3, googleSignIn: false },
  { kind: 'stripe', ready: true, hasId: true, hasSecret: true, guideSteps: 3, googleSignIn: false },
  { kind: 'linear', ready: true, hasId: true, hasSecret: true, guideSteps: 3, googleSignIn: false },
  { kind: 'slack', ready: true, hasId: true, hasSecret: true, guideSteps: 3, googleSignIn: false },
  { kind: 'calendar', ready: true, hasId: true, hasSecret: false, guideSteps: 2, googleSignIn: true },
  { kind: 'sheets', ready: true, hasId: true, hasSecret: false, guideSteps: 3, googleSignIn: true },
  { kind: 'instagram', ready: false, hasId: false, hasSecret: false, guideSteps: 0, googleSignIn: false },
];

// The vault name a typed secret is stored under; kinds without one use the connection's id.
const VAULT_NAMES: Readonly<Partial<Record<string, string>>> = {
  github: 'GITHUB_TOKEN',
  vercel: 'VERCEL_TOKEN',
  sentry: 'SENTRY_AUTH_TOKEN',
  stripe: 'STRIPE_API_KEY',
  linear: 'LINEAR_API_KEY',
  slack: 'SLACK_BOT_TOKEN',
  gmail: 'GMAIL_APP_PASSWORD',
  imap: 'GMAIL_APP_PASSWORD',
};

export function vaultName(kind: string, id: string): string {
  return VAULT_NAMES[kind] ?? id;
}

// The line of ~/.secrets/api-keys.env that gives a credential, as the screen tells it.
export const credentialLine = (name: string): string => `${name}=…`;

// The answer of `connector_credential`: whether the program finds the kind's credential now,
// and the name it looks under. Anything else counts as not found.
export function asCredential(answer: unknown): { found: boolean; name: string | null } {
  if (answer === null || typeof answer !== 'object') return { found: false, name: null };
  const { found, name } = answer as Record<string, unknown>;
  return { found: found === true, name: typeof name === 'string' && name !== '' ? name : null };
}

// The count of a sync's answer: a whole number of nodes appended, else 0.
export function asSyncAdded(answer: unknown): number {
  const added = answer !== null && typeof answer === 'object' ? (answer as Record<string, unknown>).added : undefined;
  return typeof added === 'number' && Number.isInteger(added) && added >= 0 ? added : 0;
}

// owner/name from whatever the user pasted: a web address, the git@ form, a ".git" ending.
export function normaliseGithubId(raw: string): string {
  return raw
    .trim()
    .replace(/^(?:https?:\/\/github\.com\/|git@github\.com:)/i, '')
    .replace(/\.git$/i, '')
    .replace(/\/$/, '');
}

export function connectionId(kind: string, raw: string): string {
  return kind === 'github' ? normaliseGithubId(raw) : raw.trim();
}

export interface Connection {
  kind: string;
  id: string;
  company: string;
}

export function asConnections(answer: unknown): Connection[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((c): c is Record<string, unknown> => c !== null && typeof c === 'object')
    .map((c) => ({ kind: String(c.kind ?? ''), id: String(c.id ?? ''), company: String(c.company ?? '') }));
}
