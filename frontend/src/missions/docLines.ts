// The line structure of a Markdown result document: fences, headings, sections and their items.
// Every pattern is anchored or bounded so that reading stays linear in the length of a line.

export interface DocLine {
  text: string;
  /** 1-based line number in the whole document. */
  number: number;
  fenced: boolean;
  /** Whether this line opens or closes a fence. */
  fence: boolean;
}

const FENCE = /^\s{0,3}(?:```|~~~)/;
const HEADING = /^\s{0,3}(#{1,6})[ \t]+(\S.*)$/;
const INLINE_LABEL =
  /^\s*(changed files?|files?|tests? run|test results|tests?|verification commands?|verification run|verification|commands run|known gaps?|gaps?|merge risks?|risks?)[ \t]*:(.*)$/i;
const BULLET = /^\s*(?:[-*]|\d+\.)\s+(.*)$/;

export function docLines(text: string): DocLine[] {
  const out: DocLine[] = [];
  let fenced = false;
  const raw = text.split(/\r?\n/);
  for (let i = 0; i < raw.length; i += 1) {
    const line = raw[i] as string;
    if (FENCE.test(line)) {
      out.push({ text: line, number: i + 1, fenced: true, fence: true });
      fenced = !fenced;
    } else {
      out.push({ text: line, number: i + 1, fenced, fence: false });
    }
  }
  return out;
}

export function outsideFences(lines: readonly DocLine[]): DocLine[] {
  return lines.filter((line) => !line.fenced);
}

/** A heading line outside fences: its level and title text, or null. */
export function headingOf(line: DocLine): { level: number; title: string } | null {
  if (line.fenced) return null;
  const m = HEADING.exec(line.text);
  if (!m) return null;
  return { level: (m[1] as string).length, title: m[2] as string };
}

/** Leading and trailing "#" removed, trimmed, lower case. */
export function normalizeHeading(title: string): string {
  return title.replace(/^#+/, '').replace(/#+$/, '').trim().toLowerCase();
}

export interface Section {
  /** Normalised heading, or the inline label in lower case. */
  heading: string;
  inline: boolean;
  /** The body: the lines after the heading (for an inline section, the text after the colon first). */
  lines: DocLine[];
}

/** Sections in document order: each heading opens one, and so does an inline label line ("Files: …"). */
export function sectionsOf(lines: readonly DocLine[]): Section[] {
  const out: Section[] = [];
  let current: Section | null = null;
  for (const line of lines) {
    const heading = headingOf(line);
    if (heading) {
      current = { heading: normalizeHeading(heading.title), inline: false, lines: [] };
      out.push(current);
      continue;
    }
    if (!line.fenced) {
      const inline = INLINE_LABEL.exec(line.text);
      if (inline) {
        current = {
          heading: (inline[1] as string).toLowerCase().replace(/\s+/g, ' '),
          inline: true,
          lines: [{ ...line, text: inline[2] as string }],
        };
        out.push(current);
        continue;
      }
    }
    if (current) current.lines.push(line);
  }
  return out;
}

/** Markdown links reduced to their text (bounded by the next bracket or parenthesis). */
export function reduceLinks(text: string): string {
  return text.replace(/\[([^[\]]*)\]\(([^()]*)\)/g, '$1');
}

/** An item's text as the readers compare it: links reduced, *, _ and ` removed, blanks collapsed. */
export function cleanItem(text: string): string {
  return reduceLinks(text).replace(/[*_`]/g, '').replace(/\s+/g, ' ').trim();
}

export function bulletText(line: DocLine): string | null {
  if (line.fenced) return null;
  const m = BULLET.exec(line.text);
  return m ? (m[1] as string) : null;
}

// The worker's closing status line ("DONE_CANDIDATE", "Status: BLOCKED_REQUEST"), which often
// follows the last section: it is no item of that section.
const STATUS_LINE = /^\s*(?:(?:status|state|result|completion)\s*:\s*)?(?:done|done_candidate|blocked_request)\s*$/i;

/** The raw items of a section: its bullets without the marker, else its non-empty lines (not "result:" or status lines). */
export function rawItems(section: Section): string[] {
  const bullets: string[] = [];
  for (const line of section.lines) {
    const text = bulletText(line);
    if (text !== null) bullets.push(text);
  }
  if (bullets.length > 0) return bullets;
  return section.lines
    .filter((line) => !line.fenced && line.text.trim() !== '' && !/^\s*result:/i.test(line.text))
    .filter((line) => !STATUS_LINE.test(line.text.replace(/[*`]/g, '')))
    .map((line) => line.text);
}

export function sectionItems(section: Section): string[] {
  return rawItems(section).map(cleanItem).filter((item) => item !== '');
}
