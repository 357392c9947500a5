import { describe, expect, it } from 'vitest';
import { agentStarted, isTerminalReport, stripControls, stripFocusReports, TypedLine } from './typedLine';

describe('typed-line buffer', () => {
  it('ends lines at CR or LF, trims them and keeps the last command', () => {
    const t = new TypedLine();
    expect(t.feed('  ls -l')).toEqual([]);
    expect(t.feed('\r')).toEqual(['ls -l']);
    expect(t.feed('\r')).toEqual([]);
    expect(t.lastCommand).toBe('ls -l');
  });

  it('handles backspace on an empty line and DEL', () => {
    const t = new TypedLine();
    t.feed('\x7f\b');
    expect(t.buffer).toBe('');
    t.feed('abc\x7f');
    expect(t.buffer).toBe('ab');
  });

  // Keys and the terminal's own replies come as escape sequences: none of their characters is
  // typed text, so the agent start after them is still seen.
  it.each([
    ['device attributes reply from a fresh pane', ['\x1b[>0;276;0ccodex\r']],
    ['arrow keys and Home', ['\x1b[D\x1b[C\x1bOHcodex\r']],
    ['colour report ended by BEL', ['\x1b]11;rgb:0f0f/1717/2a2a\x07codex\r']],
    ['colour report ended by ST', ['\x1b]10;rgb:e2e2/e8e8/f0f0\x1b\\codex\r']],
    ['Alt+b', ['\x1bbcodex\r']],
    ['a sequence split across chunks', ['\x1b[>0;2', '76;0c', 'codex\r']],
  ])('%s', (_name, chunks) => {
    const t = new TypedLine();
    const lines = chunks.flatMap((c) => t.feed(c));
    expect(lines).toEqual(['codex']);
    expect(agentStarted(lines[0]!)).toBe('codex');
  });

  it('keeps only the last 200 characters', () => {
    const t = new TypedLine();
    const [line] = t.feed(`${'x'.repeat(250)} codex --full-auto\r`);
    expect(line!.length).toBe(200);
    expect(agentStarted(line!)).toBeNull();
  });
});

describe('agent start detection', () => {
  it.each([
    ['codex --model o3', 'codex'],
    ['codex', 'codex'],
    ['codexer', null],
    ['agy', 'antigravity'],
    ['antigravity run', 'antigravity'],
    ['claude -c', 'claude'],
    ['echo claude', null],
  ])('%s -> %s', (line, want) => expect(agentStarted(line)).toBe(want));
});

describe('text sent on the user behalf', () => {
  it('drops control characters and turns line breaks into spaces', () => {
    expect(stripControls('fix it\r\nnow\x1b[31m\x03\x7f\u009b')).toBe('fix it now[31m');
  });

  it('drops focus reports from typed chunks', () => {
    expect(stripFocusReports('\x1b[Ia\x1b[Ob')).toBe('ab');
  });
});

describe("the terminal's answers to its program", () => {
  it.each([
    ['\x1b[>0;276;0c', true], // secondary device attributes (xterm.js)
    ['\x1b[?1;2c', true], // primary device attributes
    ['\x1b[12;40R', true], // cursor position
    ['\x1b[?2004;1$y', true], // mode report
    ['\x1b]11;rgb:0d0d/1111/1717\x1b\\', true],
    ['\x1b]10;rgb:e6e6/eded/f3f3\x07', true],
    ['\x1bP>|xterm.js(6.0.0)\x1b\\', true],
    ['\x1b[A', false], // arrow key
    ['\x1b[1;5C', false], // ctrl+right
    ['\x1b[<0;10;5M', false], // mouse press
    ['\x1b[200~x\x1b[201~', false],
    ['\x1b[>0;276;0cecho hi\r', false], // a report with keys behind it is not wholly one
    ['\x1b]11;x\x1b[A\x1b\\', false],
    ['c', false],
    ['', false],
  ])('%j is an answer: %s', (chunk, report) => {
    expect(isTerminalReport(chunk)).toBe(report);
  });
});
