// Whether the owner manual and the backlog still tell the truth about the screens: a sentence
// that calls a screen a frame, "not built" or "not started" is false once the shell mounts that
// screen. Which screens are mounted is the caller's to say (the shell's own tables); this module
// only finds the sentences.

// One screen the manual talks about: the ways the shell can mount it (an overlay key, a module it
// loads), any one of which counts, and the names the texts use for it.
export interface ScreenNames {
  refs: readonly string[];
  names: readonly string[];
}

export interface FalseClaim {
  screen: string;
  sentence: string;
}

export const isMounted = (screen: ScreenNames, mounted: (ref: string) => boolean): boolean => screen.refs.some(mounted);

const NOT_THERE = /\bframes?\b|not built|not[- ]started/i;

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const names = (screen: ScreenNames) => new RegExp(`(^|[^\\p{L}])(${screen.names.map(escape).join('|')})(?![\\p{L}])`, 'iu');

// Sentences of a text: split at full stops, semicolons, colons and line ends.
export function sentences(text: string): string[] {
  return text
    .split(/(?<=[.;:!?])\s+|\n+/)
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// Every sentence of `texts` that names a mounted screen as missing. `framed` texts are claims of
// absence as a whole (the lines of the backlog's "standing in a frame" section).
export function falseClaims(
  texts: readonly string[],
  screens: readonly ScreenNames[],
  mounted: (ref: string) => boolean,
  framed: readonly string[] = [],
): FalseClaim[] {
  const out: FalseClaim[] = [];
  const check = (sentence: string, absent: boolean) => {
    if (!absent) return;
    for (const s of screens) if (isMounted(s, mounted) && names(s).test(sentence)) out.push({ screen: s.names[0]!, sentence });
  };
  for (const t of texts) for (const s of sentences(t)) check(s, NOT_THERE.test(s));
  for (const t of framed) for (const s of sentences(t)) check(s, true);
  return out;
}

// The refs (overlay keys the shell still shows a frame for) that no `framed` line names: either
// no screen entry knows them or their names are missing from the lines. A screen mounted some
// other way (a module the shell loads) is no frame.
export function unlistedFrames(
  framedRefs: readonly string[],
  screens: readonly ScreenNames[],
  mounted: (ref: string) => boolean,
  framed: readonly string[],
): string[] {
  const text = framed.join('\n');
  return framedRefs.filter((ref) => {
    const s = screens.find((x) => x.refs.includes(ref));
    if (s && isMounted(s, mounted)) return false;
    return !s || !names(s).test(text);
  });
}

// The lines of one "## " section of a Markdown text whose heading matches `heading`.
export function sectionLines(markdown: string, heading: RegExp): string[] {
  const out: string[] = [];
  let inside = false;
  for (const line of markdown.split('\n')) {
    if (line.startsWith('## ')) {
      inside = heading.test(line);
      continue;
    }
    if (inside && line.trim() !== '') out.push(line);
  }
  return out;
}
