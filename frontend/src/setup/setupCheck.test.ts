import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { canFetch, embeddingBusy, embeddingLine, markOf, readEmbedding, readRows, readyCount, signInLine, summaryLine, type DepRow } from './setupCheck';

const en = (k: string) => lookup('en', k);
const ko = (k: string) => lookup('ko', k);

const row = (key: string, ok: boolean, severity: string): DepRow => ({
  key,
  label: key,
  ok,
  severity,
  detail: '',
  fix_hint: '',
  install_cmd: '',
  help_url: '',
});

describe('setup check', () => {
  it.each([
    [[row('tmux', true, 'required'), row('node', false, 'recommended')], 'Core requirements are in place. Anything below with ! is optional polish.'],
    [[row('tmux', false, 'required'), row('claude', true, 'required')], '1 required item missing — install it below and re-check.'],
    [[row('tmux', false, 'required'), row('claude', false, 'required')], '2 required items missing — install them below and re-check.'],
    // Claude Code there but signed out: a sign-in is what is missing
    [[row('tmux', true, 'required'), { ...row('claude', false, 'required'), signed_in: false }], "1 required item can't answer yet — sign in below and re-check."],
    [[row('tmux', false, 'required'), { ...row('claude', false, 'required'), signed_in: false }], '2 required items missing — install them below and re-check.'],
  ])('summary line %#', (rows, want) => {
    expect(summaryLine(rows, en)).toBe(want);
    expect(summaryLine(rows, ko)).not.toBe(want);
  });

  it.each([
    [true, 'required', '✓', '#22c55e'],
    [true, 'optional', '✓', '#22c55e'],
    [false, 'required', '✗', '#ef4444'],
    [false, 'recommended', '!', '#f59e0b'],
    [false, 'optional', '·', '#8b949e'],
    [false, 'whatever', '·', '#8b949e'],
  ])('mark of ok=%s %s', (ok, severity, symbol, colour) => {
    expect(markOf({ ok, severity })).toEqual({ symbol, colour });
  });

  it.each([
    [{ signed_in: true, sign_in: 'status' }, '✓ Signed in: it can answer (its own status command says so).'],
    [{ signed_in: true, sign_in: 'credentials' }, '✓ Signed in: its credentials file is there.'],
    [{ signed_in: true, sign_in: 'api_key' }, '✓ Can answer with the API key set in the environment.'],
    [{ signed_in: false, sign_in: 'none' }, '✗ Not signed in: it cannot answer yet.'],
    [{ signed_in: false, sign_in: 'status' }, '✗ Not signed in: it cannot answer yet.'],
    [{ signed_in: null, sign_in: '' }, null],
    [{}, null],
  ])('the sign-in line of %j', (r, want) => {
    const key = signInLine(r);
    expect(key === null ? null : en(key)).toBe(want);
    if (key !== null) expect(ko(key)).not.toBe(want);
  });

  it('reads the agent rows\' sign-in, and nothing where the row has none', () => {
    const [claude, codex, tmux] = readRows([
      { key: 'claude', ok: false, signed_in: false, sign_in: 'status' },
      { key: 'codex', ok: false, signed_in: null, sign_in: '' },
      { key: 'tmux', ok: true },
    ]);
    expect([claude!.signed_in, claude!.sign_in, codex!.signed_in, tmux!.signed_in, tmux!.sign_in]).toEqual([false, 'status', null, null, '']);
  });

  it('reads only rows with a key, and counts the ready ones', () => {
    const rows = readRows([{ key: 'tmux', ok: true, severity: 'required' }, null, { label: 'no key' }, { key: 'node', ok: 'yes' }]);
    expect(rows.map((r) => [r.key, r.ok, r.install_cmd])).toEqual([
      ['tmux', true, ''],
      ['node', false, ''],
    ]);
    expect(readyCount(rows)).toBe(1);
    expect(readRows({ rows: [] })).toEqual([]);
  });
});

describe('the embedding model under the AI-brain row', () => {
  const status = (embedding: Record<string, unknown>) => readEmbedding({ online: false, model_loaded: false, embedding });
  it.each([
    [{ state: 'absent', on_disk: false }, 'Embedding model not on this machine yet: memory recall answers from keywords.', true, false],
    [{ state: 'absent', on_disk: true }, 'Embedding model on disk; it loads on the first memory question.', false, false],
    [
      { state: 'fetching', file: 'model.onnx', received_bytes: 104_857_600, total_bytes: 419_430_400 },
      'Downloading the embedding model (model.onnx): 100.0 of 400.0 MB (25%).',
      false,
      true,
    ],
    [{ state: 'fetching', file: 'model.onnx', received_bytes: 1_048_576, total_bytes: 0 }, 'Downloading the embedding model (model.onnx): 1.0 MB so far.', false, true],
    [{ state: 'failed', error: 'offline', retry_in_ms: 1 }, 'Download failed: offline. Next try in 1 s; memory recall answers from keywords meanwhile.', true, false],
    // the back-off over: the next try waits for the next request, so no count down to 0 s
    [{ state: 'failed', error: 'offline', retry_in_ms: 0 }, 'Download failed: offline. It is tried again the next time memory recall runs; meanwhile recall answers from keywords.', true, false],
    [{ state: 'ready', backfilling: true, backfilled: 7 }, 'Embedding model ready; computing vectors for stored memories (7 so far).', false, true],
    [{ state: 'ready' }, 'Embedding model ready: memory recall is semantic.', false, false],
  ])('%j', (embedding, line, fetchable, busy) => {
    const s = status(embedding);
    expect(s).not.toBeNull();
    expect(embeddingLine(s!, en)).toBe(line);
    expect(embeddingLine(s!, ko)).not.toBe(line);
    expect(canFetch(s)).toBe(fetchable);
    expect(embeddingBusy(s)).toBe(busy);
  });

  it('reads nothing from an answer without a well-formed status', () => {
    for (const answer of [null, 'x', { online: true }, { embedding: { state: 'downloading' } }, { embedding: 3 }])
      expect(readEmbedding(answer)).toBeNull();
    expect(canFetch(null)).toBe(false);
    // negative or non-numeric counts read as 0
    expect(readEmbedding({ embedding: { state: 'fetching', received_bytes: -5, total_bytes: 'a' } })).toMatchObject({ receivedBytes: 0, totalBytes: 0 });
  });
});
