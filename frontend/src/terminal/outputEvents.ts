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

export function cleanOutputLine(line: string): string {
  return line.replace(ESCAPES, '').trim();
}

export function classifyLine(raw: string, now: Date = new Date()): OutputEvent | null {
  const line = cleanOutputLine(raw);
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

  // Hands in one batch of output; answers the events of the lines it finished.
  feed(text: string, now: Date = new Date()): OutputEvent[] {
    const all = this.partial + text;
    const lines = all.split('\n');
    this.partial = lines.pop() ?? '';
    const out: OutputEvent[] = [];
    for (const l of lines) {
      const ev = classifyLine(l, now);
      if (ev) out.push(ev);
    }
    return out;
  }
}
