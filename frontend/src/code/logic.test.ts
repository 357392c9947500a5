import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { EFFORT_KEY, MODELS_KEY, readEffort, readModels } from './askStore';
import {
  askArgs,
  badgeOf,
  commitHashOf,
  dragHeight,
  dragWidth,
  exchangeCount,
  fnv1aHex,
  fnv1aHexReference,
  historyIcon,
  languageOf,
  OUTSIDE_GRANT,
  rankMatches,
  storedWidth,
  toRelative,
  type Message,
} from './logic';

describe('find ranking', () => {
  it('puts file-name matches first, then shorter paths, then list order', () => {
    const files = ['src/login/form.ts', 'docs/login.md', 'src/app/Login.tsx', 'login/x/y.ts', 'a/login.ts', 'readme.md'];
    expect(rankMatches(files, 'LOGIN')).toEqual(['a/login.ts', 'docs/login.md', 'src/app/Login.tsx', 'login/x/y.ts', 'src/login/form.ts']);
  });

  it('keeps list order among equals, shows at most 200, and nothing for an empty query', () => {
    const many = Array.from({ length: 500 }, (_, i) => `pkg/m${String(i).padStart(3, '0')}.ts`);
    const shown = rankMatches(many, 'pkg/m');
    expect(shown).toHaveLength(200);
    expect(shown.slice(0, 3)).toEqual(['pkg/m000.ts', 'pkg/m001.ts', 'pkg/m002.ts']);
    expect(rankMatches(many, '')).toEqual([]);
    expect(rankMatches(['한글/파일.md', 'x.md'], '파일')).toEqual(['한글/파일.md']);
  });
});

describe('sizes', () => {
  it.each([
    ['a stored width above 320', '700', 1400, 700],
    ['exactly 320', '320', 1400, 1288],
    ['300', '300', 1400, 1288],
    ['not a number', 'wide', 1000, 920],
    ['nothing stored', null, 1001, 921],
  ])('width from storage: %s', (_, stored, windowWidth, width) => {
    expect(storedWidth(stored, windowWidth)).toBe(width);
  });

  it.each([
    [1000, 1400, 400],
    [1300, 1400, 320], // never narrower than 320
    [50, 1400, 1240], // leaves 160 pixels of window on the left
    [-20, 1400, 1240],
  ])('dragging the width handle to x=%i in a %i window gives %i', (x, w, width) => {
    expect(dragWidth(x, w)).toBe(width);
  });

  it.each([
    [300, 100, 1000, 400],
    [300, -500, 1000, 80], // at least 80 pixels
    [300, 900, 1000, 800], // at most 80 % of the window
  ])('a panel of %i dragged %i up in a %i window is %i high', (start, moved, h, height) => {
    expect(dragHeight(start, moved, h)).toBe(height);
  });
});

describe('labels', () => {
  it.each([
    ['a.ts', 'typescript'],
    ['A.TSX', 'typescript'],
    ['x/y.js', 'javascript'],
    ['c.jsx', 'javascript'],
    ['main.rs', 'rust'],
    ['t.py', 'python'],
    ['g.go', 'go'],
    ['package.json', 'json'],
    ['README.md', 'markdown'],
    ['Cargo.toml', 'ini'],
    ['ci.yml', 'yaml'],
    ['ci.yaml', 'yaml'],
    ['s.css', 'css'],
    ['i.html', 'html'],
    ['run.sh', 'shell'],
    ['Makefile', 'plaintext'],
    ['notes.txt', 'plaintext'],
    ['dir.d/file', 'plaintext'],
  ])('%s is %s', (path, language) => {
    expect(languageOf(path)).toBe(language);
  });

  it.each([
    ['decision', '🧭'],
    ['issue', '🐞'],
    ['structure', '🏗'],
    ['change', '📝'],
    ['flow', '🔀'],
    ['metric', '📊'],
    ['identity', '🪪'],
    ['work_item', '✅'],
    ['workitem', '✅'],
    ['learning', '•'],
  ])('history icon of %s', (type, icon) => {
    expect(historyIcon(type)).toBe(icon);
  });

  it.each([
    ['st-1/change/abc123', 'abc123'],
    ['st-1/decision/x', null],
    ['st-1/change/', null],
    ['st/change/a/change/b', 'a/change/b'],
  ])('the commit of %s', (id, hash) => {
    expect(commitHashOf(id)).toBe(hash);
  });

  it.each([
    ['M', 'M', '#d29922'],
    ['A', 'A', '#3fb950'],
    ['D', 'D', '#f85149'],
    ['R', 'R', '#a371f7'],
    ['?', 'U', '#58a6ff'],
    ['C', 'U', '#58a6ff'],
    ['T', 'U', '#58a6ff'],
  ])('status %s shows badge %s', (status, letter, colour) => {
    expect(badgeOf(status)).toEqual({ letter, colour });
  });

  it.each([
    [0, 0],
    [1, 1],
    [2, 1],
    [3, 2],
    [6, 3],
  ])('%i messages count %i exchanges', (n, count) => {
    const msgs: Message[] = Array.from({ length: n }, () => ({ role: 'user', text: 'q' }));
    expect(exchangeCount(msgs)).toBe(count);
  });
});

describe('code_ask arguments', () => {
  const base = { startupId: 'st-1', question: '  why?  ', filePath: 'src/a.ts', model: 'claude-haiku-4-5', effort: 'high' };
  it.each([
    ['claude with an effort', { provider: 'claude' as const }, { model: 'claude-haiku-4-5', effort: 'high', relPath: 'src/a.ts' }],
    ['claude on automatic effort', { provider: 'claude' as const, effort: '' }, { effort: null }],
    ['codex never sends an effort', { provider: 'codex' as const, model: 'o3' }, { model: 'o3', effort: null }],
    ['agy never sends an effort', { provider: 'agy' as const }, { effort: null }],
    ['an empty model is null', { provider: 'claude' as const, model: '' }, { model: null }],
    ['a blank model is null', { provider: 'codex' as const, model: '   ' }, { model: null }],
    ['no file open', { provider: 'claude' as const, filePath: null }, { relPath: null }],
  ])('%s', (_, change, expected) => {
    const args = askArgs({ ...base, ...change });
    expect(args).toMatchObject({ startupId: 'st-1', question: 'why?', provider: change.provider, ...expected });
  });
});

describe('target paths', () => {
  it.each([
    ['/home/u/proj/src/a.ts', '/home/u/proj', { rel: 'src/a.ts' }],
    ['/home/u/proj/src/a.ts', '/home/u/proj/', { rel: 'src/a.ts' }],
    ['/home/u/proj//src/./a.ts', '/home/u/proj', { rel: 'src/a.ts' }],
    ['/home/u/project2/a.ts', '/home/u/proj', { error: OUTSIDE_GRANT }], // a name prefix is not a folder
    ['/home/u/proj', '/home/u/proj', { error: OUTSIDE_GRANT }],
    ['/etc/passwd', '/home/u/proj', { error: OUTSIDE_GRANT }],
    ['/home/u/proj/a.ts', null, { error: OUTSIDE_GRANT }],
    ['src/a.ts', null, { rel: 'src/a.ts' }],
    ['./src/한글.md', '/home/u/proj', { rel: 'src/한글.md' }],
  ])('%s in %s', (path, root, expected) => {
    expect(toRelative(path, root)).toEqual(expected);
  });
});

describe('save hash', () => {
  it('matches the back end for a Korean text and the empty text', () => {
    // values printed by the back end's hashing::fnv1a64_hex
    expect(fnv1aHex('안녕하세요, 코드 서랍 ✓\n')).toBe('4ce28130b1b3e4fd');
    expect(fnv1aHex('')).toBe('cbf29ce484222325');
  });

  it('agrees with the plain 64-bit form on mixed texts', () => {
    const texts = ['a', 'hello world', '\u0000\u00ff', '😀 emoji', 'x'.repeat(1000), '\r\n\ttabs\r\n', '\uFFFD replaced'];
    for (const t of texts) expect(fnv1aHex(t), t).toBe(fnv1aHexReference(t));
  });
});

describe('ask panel storage', () => {
  it.each([
    ['nothing stored', {}, { claude: 'claude-sonnet-4-6', codex: '', agy: '' }],
    ['not JSON', { [MODELS_KEY]: '{oops' }, { claude: 'claude-sonnet-4-6', codex: '', agy: '' }],
    ['an array', { [MODELS_KEY]: '[1]' }, { claude: 'claude-sonnet-4-6', codex: '', agy: '' }],
    ['a member missing or not text', { [MODELS_KEY]: '{"codex":"o3","agy":7}' }, { claude: 'claude-sonnet-4-6', codex: 'o3', agy: '' }],
    ['claude cleared stays empty', { [MODELS_KEY]: '{"claude":"","codex":"","agy":""}' }, { claude: '', codex: '', agy: '' }],
  ])('models: %s', (_, stored, models) => {
    expect(readModels(memoryStore(stored))).toEqual(models);
  });

  it.each([
    [undefined, ''],
    ['high', 'high'],
    ['low', 'low'],
    ['max', ''],
  ])('effort %s reads as %j', (stored, effort) => {
    expect(readEffort(memoryStore(stored === undefined ? {} : { [EFFORT_KEY]: stored }))).toBe(effort);
  });
});
