import { describe, expect, it } from 'vitest';
import backlogText from '../../../docs/owner/backlog.md?raw';
import { OVERLAY_TITLES, OWN_SCREENS } from '../shell/AppShell';
import appShellSource from '../shell/AppShell.tsx?raw';
import launchersSource from '../shell/FloatingLaunchers.tsx?raw';
import startupViewSource from '../startup/StartupView.tsx?raw';
import { CLAIM_BLOCKERS, CONCEPTS, MANUAL_SCREENS, PRODUCT_AREAS } from './content';
import { falseClaims, sectionLines, sentences, unlistedFrames, type ScreenNames } from './truth';

// Mounted, as the shell itself says: an overlay key of its own screens, or a module that one of
// the shell's screens loads.
const SHELL_SOURCES = [appShellSource, launchersSource, startupViewSource];
function mountedByShell(ref: string): boolean {
  const [kind, name] = [ref.slice(0, ref.indexOf(':')), ref.slice(ref.indexOf(':') + 1)];
  if (kind === 'overlay') return OWN_SCREENS.has(name);
  if (kind === 'module') return SHELL_SOURCES.some((src) => src.includes(`import('${name}')`));
  throw new Error(`unknown screen ref ${ref}`);
}

const FRAMED = sectionLines(backlogText, /Standing in a frame/i);
const manualTexts = (): string[] => [
  ...CONCEPTS.flatMap((c) => [c.concept, c.explanation, c.why, c.sees, c.remains]),
  ...PRODUCT_AREAS.flatMap((a) => [a.whatItDoes, a.currentStatus, ...a.testSteps, ...a.remainingGaps, ...a.hostileRisks.map((r) => r.relevance)]),
  ...CLAIM_BLOCKERS,
  ...backlogText.split('\n').filter((l) => !FRAMED.includes(l)),
];

describe('the owner manual and the backlog tell the truth about the screens', () => {
  it('every screen they name is one the shell knows', () => {
    const overlays = new Set(Object.keys(OVERLAY_TITLES));
    for (const s of MANUAL_SCREENS)
      for (const ref of s.refs) {
        if (ref.startsWith('overlay:')) expect(overlays.has(ref.slice(8)), ref).toBe(true);
        else expect(() => mountedByShell(ref), ref).not.toThrow();
      }
  });

  it('no sentence calls a mounted screen a frame, not built or not started', () => {
    expect(falseClaims(manualTexts(), MANUAL_SCREENS, mountedByShell, FRAMED)).toEqual([]);
  });

  it('no concept row of a mounted screen has the status not-started', () => {
    const wrong = CONCEPTS.filter((c) => c.status === 'not-started').flatMap((c) =>
      falseClaims([`${c.concept} is not started.`], MANUAL_SCREENS, mountedByShell).map((x) => x.screen),
    );
    expect(wrong).toEqual([]);
  });

  it('the backlog lists every overlay that is still a frame', () => {
    const frames = Object.keys(OVERLAY_TITLES)
      .filter((k) => !OWN_SCREENS.has(k))
      .map((k) => `overlay:${k}`);
    expect(FRAMED.length).toBeGreaterThan(0);
    expect(unlistedFrames(frames, MANUAL_SCREENS, mountedByShell, FRAMED)).toEqual([]);
  });
});

describe('finding false claims', () => {
  const screens: ScreenNames[] = [
    { refs: ['overlay:factory'], names: ['Screen Factory'] },
    { refs: ['overlay:theme'], names: ['theme'] },
    { refs: ['overlay:lab', 'module:lab'], names: ['Lab'] },
  ];
  const mounted = (ref: string) => ref === 'overlay:factory' || ref === 'module:lab';
  it.each([
    ['The Screen Factory is a frame.', ['Screen Factory']],
    ['Open Engines → More → screen factory and see the frame.', ['Screen Factory']],
    ['The Screen Factory is not built; the theme is a frame.', ['Screen Factory']],
    ['The Lab stays not-started', ['Lab']],
    ['The Screen Factory is built. The theme is a frame.', []],
    ['Laboratory frames are not the Lab screen', ['Lab']],
    ['Label frames', []],
    ['The theme is not built.', []],
  ] as const)('%s', (text, found) => {
    expect(falseClaims([text], screens, mounted).map((c) => c.screen)).toEqual(found);
  });

  it('a line of the framed section is a claim of absence by itself', () => {
    expect(falseClaims([], screens, mounted, ['- The Screen Factory and the theme.']).map((c) => c.screen)).toEqual(['Screen Factory']);
  });

  it('a frame the framed section forgets is reported; one mounted another way is not', () => {
    expect(unlistedFrames(['overlay:theme', 'overlay:lab', 'overlay:nobody'], screens, mounted, ['- The Screen Factory.'])).toEqual(['overlay:theme', 'overlay:nobody']);
    expect(unlistedFrames(['overlay:theme'], screens, mounted, ['- The terminal theme.'])).toEqual([]);
  });

  it('splits sentences at stops and line ends', () => {
    expect(sentences('A frame. B built;\nC: D')).toEqual(['A frame.', 'B built;', 'C:', 'D']);
  });
});
