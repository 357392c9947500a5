// The keyboard side of a pane: what the user types is passed on, and the finished lines are
// read for an agent being started.
import type { Provider } from '../sessions/sessionStatus';

const LINE_LIMIT = 200;

// Focus reports the emulator produces when the window gains or loses focus.
export function stripFocusReports(chunk: string): string {
  return chunk.replace(/\x1b\[[IO]/g, '');
}

// Wholly one answer of the terminal to its program, not a key: device attributes (CSI ? … c,
// CSI > … c), a cursor position (CSI row ; col R), a mode report (CSI … $ y), or an OSC or DCS
// string (colours, version). The shell's pane writer tells them apart by the same rules.
const REPORT = /^(?:\x1b\[[?>][\d;]*c|\x1b\[\d+;\d+R|\x1b\[\??[\d;]*\$y|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1bP[^\x07\x1b]*\x1b\\)$/;
export const isTerminalReport = (chunk: string): boolean => REPORT.test(chunk);

// Where an escape sequence in the keyboard stream stands. Keys such as the arrows and the
// terminal's own replies (device attributes, colour reports) arrive as escape sequences; they
// are skipped whole, so their printable tail never lands in the typed line.
type Escape = 'none' | 'esc' | 'csi' | 'ss3' | 'string' | 'string-esc';

export class TypedLine {
  buffer = '';
  lastCommand: string | null = null;
  private escape: Escape = 'none';

  // Feeds one typed chunk; answers the finished, non-empty lines in order.
  feed(chunk: string): string[] {
    const done: string[] = [];
    for (const ch of chunk) {
      if (this.skip(ch)) continue;
      if (ch === '\r' || ch === '\n') {
        const line = this.buffer.trim();
        this.buffer = '';
        if (line !== '') {
          this.lastCommand = line;
          done.push(line);
        }
      } else if (ch === '\x7f' || ch === '\b') {
        this.buffer = this.buffer.slice(0, -1);
      } else if (ch >= ' ') {
        this.buffer = (this.buffer + ch).slice(-LINE_LIMIT);
      }
    }
    return done;
  }

  // True when `ch` belongs to an escape sequence (its ESC included).
  private skip(ch: string): boolean {
    switch (this.escape) {
      case 'none':
        if (ch !== '\x1b') return false;
        this.escape = 'esc';
        return true;
      case 'esc':
        // ESC [ control sequence; ESC O one key; ESC ] P _ ^ X a string up to its terminator;
        // anything else ends a two-character sequence (Alt+key).
        this.escape = ch === '[' ? 'csi' : ch === 'O' ? 'ss3' : ']P_^X'.includes(ch) ? 'string' : 'none';
        return true;
      case 'csi':
        if (ch >= '@' && ch <= '~') this.escape = 'none';
        return true;
      case 'ss3':
        this.escape = 'none';
        return true;
      case 'string':
        if (ch === '\x07') this.escape = 'none';
        else if (ch === '\x1b') this.escape = 'string-esc';
        return true;
      case 'string-esc':
        this.escape = ch === '\\' ? 'none' : 'string';
        return true;
    }
  }
}

export function agentStarted(line: string): Provider | null {
  const m = /^(\S+)(?:\s|$)/.exec(line);
  switch (m?.[1]) {
    case 'agy':
    case 'antigravity':
      return 'antigravity';
    case 'codex':
      return 'codex';
    case 'claude':
      return 'claude';
    default:
      return null;
  }
}

// Text another screen types into a pane on the user's behalf: its control characters (C0, DEL
// and C1) are removed so it cannot smuggle keys or escape sequences; line breaks and tabs become
// one space so words do not run together. The caller adds its own return or line feed after.
export function stripControls(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/[\t\r\n]+/g, ' ').replace(/[\x00-\x1f\x7f-\x9f]/g, '');
}

export const KNOWN_AGENTS: readonly string[] = ['claude', 'codex', 'gemini', 'antigravity'];
export const isKnownAgent = (p: unknown): p is string => typeof p === 'string' && KNOWN_AGENTS.includes(p);
