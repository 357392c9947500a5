import { describe, expect, it } from 'vitest';
import { classifyLine, OutputParser } from './outputEvents';

const at = new Date('2026-01-02T03:04:05.000Z');

describe('output line classification', () => {
  it.each([
    ['⏺ Bash(ls -la)', 'tool-call', 'Bash'],
    ['● Read (src/a.ts)', 'tool-call', 'Read'],
    ['Do you want to proceed?', 'prompt', undefined],
    ['allow? [y/n]', 'prompt', undefined],
    ['✻ Thinking… (esc to interrupt)', 'activity', undefined],
    ['* Cooked for 12.5s', 'activity', undefined],
    ['· Herding llamas', 'activity', undefined],
    ['Done in 3s', 'completion', undefined],
    ['✅ all green', 'completion', undefined],
  ])('%s -> %s', (line, type, tool) => {
    const ev = classifyLine(line, at)!;
    expect(ev.type).toBe(type);
    expect(ev.tool).toBe(tool);
    expect(ev.ts).toBe(at.toISOString());
  });

  it.each([
    ['a lowercase tool name is no tool call', '⏺ bash(ls)'],
    ['a long line starting with Done is no completion', `Done ${'x'.repeat(130)}`],
    ['plain output', 'total 48'],
    ['only escapes', '\x1b[2K\x1b[1G'],
  ])('%s', (_, line) => expect(classifyLine(line, at)).toBeNull());

  it('removes escape sequences and cuts the matched line to 200 characters', () => {
    const ev = classifyLine(`\x1b[1m⏺\x1b[0m Edit(${'y'.repeat(300)})`, at)!;
    expect(ev.tool).toBe('Edit');
    expect(ev.matched_line.startsWith('⏺ Edit(')).toBe(true);
    expect(ev.matched_line).toHaveLength(200);
  });
});

describe('output parser', () => {
  it('classifies a line cut by a chunk boundary once, when its line feed arrives', () => {
    const p = new OutputParser();
    expect(p.feed('⏺ Ba', at)).toEqual([]);
    expect(p.feed('sh(ls)', at)).toEqual([]);
    const evs = p.feed('\r\nDone\n', at);
    expect(evs.map((e) => e.type)).toEqual(['tool-call', 'completion']);
    expect(p.feed('', at)).toEqual([]);
  });

  // Each line classified on its own: what the parser must answer, however it gets there.
  const lineByLine = (text: string) =>
    text.split('\n').slice(0, -1).flatMap((l) => classifyLine(l, at) ?? []);

  const lines = [
    '⏺ Bash(ls -la)',
    '  \x1b[1m●\x1b[0m Read (src/a.ts)',
    'Do you want to proceed?',
    'ALLOW? [y/n]',
    '✻ Thi\x1b[1mnking\x1b[0m… (esc to interrupt)', // a keyword cut by an escape
    '* Cooked for 12.5s',
    '· Herding llamas',
    'Done in 3s\r',
    '✅ all green',
    '\x1b[32m✓\x1b[0m tests passed',
    'steady output line 000042 ..........',
    'nothing for you here', // a candidate word, no rule
    'x\x1b[A[Ay', // cleaning leaves what looks like an escape
    '',
  ];
  it.each([
    ['plain lines', lines.filter((l) => !l.includes('\x1b')).join('\n') + '\n'],
    ['lines with escapes', lines.join('\n') + '\n'],
    ['an OSC title that runs over a line feed', `\x1b]0;ti\ntle\x07Done\n${lines.join('\n')}\n`],
    ['an OSC left open on its line', `\x1b]0;Done\nWorking on it\n\x07Finished\n`],
    [
      'every word the rules look for',
      [
        ...['Do you want', 'Approve', 'Confirm?', 'Proceed', 'Continue?', 'Allow'].map((w) => `${w} this`),
        ...['Thinking', 'Working', 'Processing', 'Analyzing', 'Reading', 'Searching', 'Planning', 'Crunching',
          'Pondering', 'Herding', 'Churning', 'Noodling', 'Forging', 'Simmering', 'Cooking', 'Brewing'].map((w) => `· ${w.toUpperCase()}…`),
        ...['Done', 'Completed', 'Finished', 'Successfully', '✓', '✅'].map((w) => `${w} it`),
        ...['●', '⏺', '•', '▸', '▶', '◆'].map((b) => `${b} Write(a.txt)`),
        'Brewed for 3s', 'press ESC TO INTERRUPT',
      ].join('\n') + '\n',
    ],
    ['bulk output around one match', `${'line of output\n'.repeat(500)}Completed\n${'more\n'.repeat(500)}`],
  ])('finds what classifying each line finds, in order, however the text is cut: %s', (_, text) => {
    const want = lineByLine(text);
    expect(want.length).toBeGreaterThan(0);
    const whole = new OutputParser();
    expect([...whole.feed(text, at), ...whole.feed('', at)]).toEqual(want);
    for (const step of [1, 7, 64]) {
      const p = new OutputParser();
      const got = [];
      for (let i = 0; i < text.length; i += step) got.push(...p.feed(text.slice(i, i + step), at));
      expect(got).toEqual(want);
    }
  });
});
