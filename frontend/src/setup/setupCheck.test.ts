import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { markOf, readRows, readyCount, summaryLine, type DepRow } from './setupCheck';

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
