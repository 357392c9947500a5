// Every endless CSS animation of the front end stops when the user asks for less motion: one
// running animation keeps the page drawing a frame every 1/60 s for as long as it shows.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

interface Rule {
  media: string | null;
  selectors: string[];
  body: string;
}

// The style rules of a stylesheet with the @media condition each sits in (one level deep, as
// the front end writes them).
function styleRules(css: string): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const rules: Rule[] = [];
  const walk = (chunk: string, media: string | null) => {
    let at = 0;
    while (at < chunk.length) {
      const open = chunk.indexOf('{', at);
      if (open < 0) break;
      const head = chunk.slice(at, open).trim();
      let depth = 1;
      let end = open + 1;
      for (; end < chunk.length && depth > 0; end += 1) {
        if (chunk[end] === '{') depth += 1;
        else if (chunk[end] === '}') depth -= 1;
      }
      const inner = chunk.slice(open + 1, end - 1);
      if (head.startsWith('@media')) walk(inner, head.slice('@media'.length).trim());
      else if (!head.startsWith('@')) rules.push({ media, selectors: head.split(',').map((s) => s.trim().replace(/\s+/g, ' ')), body: inner });
      at = end;
    }
  };
  walk(text, null);
  return rules;
}

const REDUCED = /prefers-reduced-motion:\s*reduce/;
const endless = (body: string) => /(^|;)\s*animation(-iteration-count)?\s*:[^;]*\binfinite\b/.test(body);
const stopped = (body: string) => /(^|;)\s*animation(-name)?\s*:\s*none\b/.test(body);

// Selectors with an endless animation that no reduced-motion rule stops.
function unstoppedAnimations(css: string): string[] {
  const rules = styleRules(css);
  const stops = new Set(rules.filter((r) => r.media && REDUCED.test(r.media) && stopped(r.body)).flatMap((r) => r.selectors));
  return rules.filter((r) => !(r.media && REDUCED.test(r.media)) && endless(r.body)).flatMap((r) => r.selectors).filter((s) => !stops.has(s));
}

function stylesheets(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return stylesheets(full);
    return e.name.endsWith('.css') ? [full] : [];
  });
}

describe('endless animations under reduced motion', () => {
  it('finds what a stylesheet leaves running', () => {
    const cases: [string, string[]][] = [
      ['.a { animation: spin 1s linear infinite; }', ['.a']],
      ['.a, .b { animation: spin 1s infinite; } @media (prefers-reduced-motion: reduce) { .a { animation: none; } }', ['.b']],
      ['.a { animation-name: spin; animation-iteration-count: infinite; } @media (prefers-reduced-motion: reduce) { .a { animation-name: none; } }', []],
      // stopped only for a wide window, or not stopped at all, is still running
      ['.a { animation: spin 1s infinite; } @media (max-width: 800px) { .a { animation: none; } }', ['.a']],
      ['.a { animation: spin 1s infinite; } @media (prefers-reduced-motion: reduce) { .a { opacity: 1; } }', ['.a']],
      // one-shot animations and keyframes are no concern
      ['.a { animation: slide 160ms ease-out; } @keyframes slide { from { opacity: 0; } }', []],
      ['/* .a { animation: spin 1s infinite; } */ .b { color: red; }', []],
    ];
    for (const [css, left] of cases) expect(unstoppedAnimations(css), css).toEqual(left);
  });

  it('every stylesheet of the front end stops its endless animations', () => {
    const src = path.dirname(new URL(import.meta.url).pathname);
    const files = stylesheets(src);
    expect(files.length).toBeGreaterThan(0);
    const left = files.flatMap((f) => unstoppedAnimations(readFileSync(f, 'utf8')).map((s) => `${path.relative(src, f)}: ${s}`));
    expect(left).toEqual([]);
  });
});
