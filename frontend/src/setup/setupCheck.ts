// The setup check's reading of the preflight rows: the summary line, the readiness count and
// each row's mark.

export interface DepRow {
  key: string;
  label: string;
  ok: boolean;
  severity: string;
  detail: string;
  fix_hint: string;
  install_cmd: string;
  help_url: string;
  /** Agent rows: whether the program can answer (signed in); null when it is missing or the row is
   * not an agent's. */
  signed_in?: boolean | null;
  /** How that was found: "status", "credentials", "api_key" or "none". */
  sign_in?: string;
}

type T = (key: string) => string;

const fillIn = (text: string, values: Record<string, string | number>) =>
  text.replace(/\{(\w+)\}/g, (hole, name: string) => (name in values ? String(values[name]) : hole));

// Only well-formed rows are shown; the back end always sends all eight members.
export function readRows(answer: unknown): DepRow[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null && typeof (r as { key?: unknown }).key === 'string')
    .map((r) => ({
      key: String(r.key),
      label: typeof r.label === 'string' ? r.label : String(r.key),
      ok: r.ok === true,
      severity: typeof r.severity === 'string' ? r.severity : '',
      detail: typeof r.detail === 'string' ? r.detail : '',
      fix_hint: typeof r.fix_hint === 'string' ? r.fix_hint : '',
      install_cmd: typeof r.install_cmd === 'string' ? r.install_cmd : '',
      help_url: typeof r.help_url === 'string' ? r.help_url : '',
      signed_in: typeof r.signed_in === 'boolean' ? r.signed_in : null,
      sign_in: typeof r.sign_in === 'string' ? r.sign_in : '',
    }));
}

// A row in the interface language: Korean mode reads the back end's English through the table.
export function rowInLanguage(row: DepRow, lang: 'en' | 'ko', table: Readonly<Record<string, string>>): DepRow {
  if (lang === 'en') return row;
  const say = (text: string) => table[text] ?? text;
  return { ...row, label: say(row.label), severity: say(row.severity), detail: say(row.detail), fix_hint: say(row.fix_hint) };
}

export const readyCount = (rows: readonly DepRow[]): number => rows.filter((r) => r.ok).length;

export const missingRequired = (rows: readonly DepRow[]): number =>
  rows.filter((r) => r.severity === 'required' && !r.ok).length;

// A required agent that is there but not signed in: what is missing is a sign-in, not an install.
const signedOut = (r: DepRow) => r.severity === 'required' && !r.ok && r.signed_in === false;

export function summaryLine(rows: readonly DepRow[], t: T): string {
  const n = missingRequired(rows);
  if (n === 0) return t('setup.allGood');
  if (rows.filter(signedOut).length === n) return fillIn(t(n === 1 ? 'setup.signInOne' : 'setup.signInMany'), { n });
  return fillIn(t(n === 1 ? 'setup.missingOne' : 'setup.missingMany'), { n });
}

// The line under an agent's row saying whether it can answer; none for other rows and for a
// missing program.
export function signInLine(row: Pick<DepRow, 'signed_in' | 'sign_in'>): string | null {
  if (row.signed_in === null || row.signed_in === undefined) return null;
  if (!row.signed_in) return 'setup.signedOut';
  if (row.sign_in === 'credentials') return 'setup.signedIn.credentials';
  if (row.sign_in === 'api_key') return 'setup.signedIn.apiKey';
  return 'setup.signedIn.status';
}

export interface Mark {
  symbol: string;
  colour: string;
}

export function markOf(row: Pick<DepRow, 'ok' | 'severity'>): Mark {
  if (row.ok) return { symbol: '✓', colour: '#22c55e' };
  if (row.severity === 'required') return { symbol: '✗', colour: '#ef4444' };
  if (row.severity === 'recommended') return { symbol: '!', colour: '#f59e0b' };
  return { symbol: '·', colour: '#8b949e' };
}

// Links the dialog opens outside the window: web pages only.
export const isWebLink = (url: string): boolean => /^https?:\/\//i.test(url);

// The pane id of one install run: the back end takes only "install-" + letters, digits and "-".
export function installPaneId(key: string, random: () => number = Math.random): string {
  const safe = key.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'tool';
  return `install-${safe}-${Math.floor(random() * 36 ** 6).toString(36)}`;
}

// Whether a pane's output carries its closing line: the install command has ended.
export const paneClosed = (data: string, id: string): boolean => data.includes(`[pane ${id} closed]`);

// After the command ended and the rows were probed again: was the tool installed? Only the
// re-check says so, never the command's own output.
export function installVerdict(rows: readonly DepRow[] | null, key: string): 'installed' | 'missing' | null {
  if (rows === null) return null;
  const row = rows.find((r) => r.key === key);
  return row?.ok ? 'installed' : 'missing';
}

// The embedding model's arrival, as ai_brain_status reports it under `embedding`.
export interface EmbeddingStatus {
  state: 'absent' | 'fetching' | 'failed' | 'ready';
  attempts: number;
  error: string;
  retryInMs: number;
  file: string;
  receivedBytes: number;
  totalBytes: number;
  backfilling: boolean;
  backfilled: number;
  onDisk: boolean;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

export function readEmbedding(answer: unknown): EmbeddingStatus | null {
  const e = answer && typeof answer === 'object' ? (answer as { embedding?: unknown }).embedding : undefined;
  if (!e || typeof e !== 'object') return null;
  const r = e as Record<string, unknown>;
  const state = r.state;
  if (state !== 'absent' && state !== 'fetching' && state !== 'failed' && state !== 'ready') return null;
  return {
    state,
    attempts: num(r.attempts),
    error: typeof r.error === 'string' ? r.error : '',
    retryInMs: num(r.retry_in_ms),
    file: typeof r.file === 'string' ? r.file : '',
    receivedBytes: num(r.received_bytes),
    totalBytes: num(r.total_bytes),
    backfilling: r.backfilling === true,
    backfilled: num(r.backfilled),
    onDisk: r.on_disk === true,
  };
}

const mb = (bytes: number) => (bytes / (1024 * 1024)).toFixed(1);

// The row's line about the model: where its arrival stands, with the transfer's progress.
export function embeddingLine(s: EmbeddingStatus, t: T): string {
  switch (s.state) {
    case 'ready':
      return s.backfilling ? fillIn(t('recall.model.fill'), { done: s.backfilled }) : t('recall.model.ready');
    case 'fetching':
      if (s.totalBytes > 0)
        return fillIn(t('recall.model.fetching'), {
          file: s.file,
          received: mb(s.receivedBytes),
          total: mb(s.totalBytes),
          percent: Math.min(100, Math.floor((s.receivedBytes * 100) / s.totalBytes)),
        });
      return fillIn(t('recall.model.fetchingSize'), { file: s.file, received: mb(s.receivedBytes) });
    case 'failed':
      // The wait over, the next try comes with the next request for the model, not on a timer.
      if (s.retryInMs <= 0) return fillIn(t('recall.model.failedDue'), { error: s.error });
      return fillIn(t('recall.model.failed'), { error: s.error, seconds: Math.ceil(s.retryInMs / 1000) });
    default:
      return s.onDisk ? t('recall.model.onDisk') : t('recall.model.absent');
  }
}

// Whether the dialog keeps asking: while a transfer or the vector fill runs.
export const embeddingBusy = (s: EmbeddingStatus | null): boolean =>
  s !== null && (s.state === 'fetching' || s.backfilling);

// The "download now" button: when the model is neither there nor on its way.
export const canFetch = (s: EmbeddingStatus | null): boolean =>
  s !== null && !s.onDisk && (s.state === 'absent' || s.state === 'failed');
