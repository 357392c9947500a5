// Reads a pane's output line by line for signs of what its agent is doing. Output arrives in
// arbitrary chunks, so the unfinished last line is kept until its line feed comes.

export interface OutputEvent {
  ts: string;
  type: 'tool-call' | 'prompt' | 'activity' | 'completion';
  state: 'tool-call' | 'blocked' | 'thinking' | 'completed';
  matched_line: string;
  tool?: string;
}

// eslint-disable-next-line no-control-regex
const ESCAPES = /\x1b\[[0-9;?]*[a-zA-Z]|\x1b\][^\x07]*(\x07|\x1b\\)|\x1b[@-Z\\-_]/g;
const TOOL = /^[●⏺•▸▶◆]\s*([A-Z][A-Za-z]+)\s*\(/;
const PROMPT = /^(Do you want|Approve|Confirm\??|Proceed\??|Continue\??|Allow\??)/i;
const ACTIVITY = [
  /\besc to interrupt\b/i,
  /^[\W\s]*[A-Z][a-z]+\s+for\s+\d+(\.\d+)?s\b/,
  /^[\W\s]*(Thinking|Working|Processing|Analyzing|Reading|Searching|Planning|Crunching|Pondering|Herding|Churning|Noodling|Forging|Simmering|Cooking|Brewing)\b/i,
];
const COMPLETION = /^(Done|Completed|Finished|Successfully|✓|✅)/i;

// Every rule above needs one of these in the line (a looser test, case aside): the parser looks
// at no other line. Checked against the rules by the tests.
const CANDIDATE =
  /[●⏺•▸▶◆✓✅]|a(?:pprove|llow|nalyzing)|brewing|c(?:on(?:firm|tinue)|runching|hurning|ooking|ompleted)|do(?: you want|ne)|esc to interrupt|f(?:or|inished)|herding|noodling|p(?:ro(?:ceed|cessing)|lanning|ondering)|reading|s(?:earching|immering|uccessfully)|thinking|working/gi;

export function cleanOutputLine(line: string): string {
  return line.replace(ESCAPES, '').trim();
}

export function classifyLine(raw: string, now: Date = new Date()): OutputEvent | null {
  return classifyClean(cleanOutputLine(raw), now);
}

function classifyClean(line: string, now: Date): OutputEvent | null {
  if (line === '') return null;
  // Most lines match nothing; the record is only made for one that does.
  const base = () => ({ ts: now.toISOString(), matched_line: line.slice(0, 200) });
  const tool = TOOL.exec(line);
  if (tool) return { ...base(), type: 'tool-call', state: 'tool-call', tool: tool[1]! };
  if (PROMPT.test(line)) return { ...base(), type: 'prompt', state: 'blocked' };
  if (ACTIVITY.some((r) => r.test(line))) return { ...base(), type: 'activity', state: 'thinking' };
  if (line.length < 120 && COMPLETION.test(line)) return { ...base(), type: 'completion', state: 'completed' };
  return null;
}

export class OutputParser {
  private partial = '';

  // Hands in one batch of output; answers the events of the lines it finished. Every pane's
  // output passes here (a megabyte a second and more with a few streaming), and most lines
  // match nothing: instead of a string per line, the finished text is searched once for the
  // lines that could match, and only those are classified.
  feed(text: string, now: Date = new Date()): OutputEvent[] {
    const all = this.partial + text;
    const last = all.lastIndexOf('\n');
    if (last < 0) {
      this.partial = all;
      return [];
    }
    this.partial = all.slice(last + 1);
    const done = all.slice(0, last);
    const out: OutputEvent[] = [];
    // An OSC sequence may run on past a line feed, and each line is cleaned on its own.
    if (done.includes('\x1b]')) {
      for (const l of done.split('\n')) {
        const ev = classifyLine(l, now);
        if (ev) out.push(ev);
      }
      return out;
    }
    // No other escape spans a line feed: cleaning the whole text cleans each line.
    const clean = done.includes('\x1b') ? done.replace(ESCAPES, '') : done;
    CANDIDATE.lastIndex = 0;
    for (let m = CANDIDATE.exec(clean); m !== null; m = CANDIDATE.exec(clean)) {
      const start = clean.lastIndexOf('\n', m.index) + 1;
      let end = clean.indexOf('\n', m.index);
      if (end < 0) end = clean.length;
      const ev = classifyClean(clean.slice(start, end).trim(), now);
      if (ev) out.push(ev);
      CANDIDATE.lastIndex = end + 1;
    }
    return out;
  }
}
