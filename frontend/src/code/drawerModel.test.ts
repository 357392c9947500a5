import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { ACTIVE_KEY, DrawerModel, isEdited, loadedFor } from './drawerModel';
import { fnv1aHex } from './logic';

// A back end of files per startup; every call is recorded, and calls can be held back to
// deliver their answers out of order.
function fakeBackEnd(files: Record<string, Record<string, string>>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: (() => void)[] = [];
  let hold = false;
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    const sid = String(args.startupId);
    const disk = files[sid] ?? {};
    const rel = String(args.relPath ?? '');
    switch (cmd) {
      case 'code_read_file':
        if (!(rel in disk)) throw `cannot resolve path: ${rel}`;
        return { path: rel, text: disk[rel] };
      case 'code_git_diff':
        return { path: rel, original: 'old\n', modified: disk[rel] ?? '', tracked: true };
      case 'code_commit_file_diff':
        return { path: rel, original: `before ${String(args.hash)}`, modified: 'after', tracked: true };
      case 'code_write_file': {
        if (args.baseHash !== undefined && args.baseHash !== fnv1aHex(disk[rel] ?? ''))
          throw 'file changed on disk since it was opened — reload it before saving';
        disk[rel] = String(args.text);
        return null;
      }
      case 'code_detect_commands':
        return [{ label: `test ${sid}`, command: 'npm test' }];
      default:
        return null;
    }
  };
  const invoke = <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    return new Promise<T>((resolve, reject) => {
      const settle = () => {
        try {
          resolve(answer(cmd, args) as T);
        } catch (e) {
          reject(e);
        }
      };
      if (hold) held.push(settle);
      else settle();
    });
  };
  return {
    invoke,
    calls,
    files,
    hold: (on: boolean) => {
      hold = on;
    },
    release: (order: number[]) => {
      const list = held.splice(0);
      for (const i of order) list[i]!();
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setUp(files: Record<string, Record<string, string>>, answers: boolean[] = []) {
  const be = fakeBackEnd(files);
  const asked: string[] = [];
  const model = new DrawerModel({
    invoke: be.invoke,
    storage: memoryStore({ [ACTIVE_KEY]: 'codex' }),
    confirmDiscard: (path) => {
      asked.push(path);
      return answers.shift() ?? false;
    },
  });
  return { be, model, asked };
}

describe('opening files and the unsaved-edit guard', () => {
  it('asks before another file, a mode switch, View and a commit replace edits; cancel changes nothing', async () => {
    const { be, model, asked } = setUp({ s1: { 'a.ts': 'A\n', 'b.ts': 'B\n' } });
    model.setStartup('s1', '/p');
    expect(model.state.provider).toBe('codex');
    model.selectFile('a.ts');
    await flush();
    expect(loadedFor(model.state)).toEqual({ path: 'a.ts', text: 'A\n' });
    model.edit('A edited\n');
    expect(isEdited(model.state)).toBe(true);

    const before = be.calls.length;
    model.selectFile('b.ts');
    model.toggleMode();
    model.view();
    model.openCommit('abc', 'b.ts');
    model.selectChange('b.ts');
    model.openTarget('b.ts', 3);
    expect(asked).toEqual(['a.ts', 'a.ts', 'a.ts', 'a.ts', 'a.ts', 'a.ts']);
    expect(be.calls.length).toBe(before);
    expect(model.state).toMatchObject({ selected: 'a.ts', mode: 'file', edited: 'A edited\n' });

    // typing the same file's target only moves to the line
    model.openTarget('a.ts', 7);
    expect(model.state).toMatchObject({ selected: 'a.ts', line: 7, edited: 'A edited\n' });
    expect(asked).toHaveLength(6);
  });

  it('an edit back to the loaded text is no edit: nothing asks', async () => {
    const { model, asked } = setUp({ s1: { 'a.ts': 'A\n', 'b.ts': 'B\n' } });
    model.setStartup('s1', null);
    model.selectFile('a.ts');
    await flush();
    model.edit('A\n');
    model.selectFile('b.ts');
    await flush();
    expect(asked).toEqual([]);
    expect(loadedFor(model.state)).toEqual({ path: 'b.ts', text: 'B\n' });
  });

  it('a confirmed discard opens the other file; the first answer to arrive last is dropped', async () => {
    const { be, model } = setUp({ s1: { 'a.ts': 'A', 'b.ts': 'B' } }, [true]);
    model.setStartup('s1', null);
    be.hold(true);
    model.selectFile('a.ts');
    model.selectFile('b.ts');
    be.release([1, 0]);
    await flush();
    expect(model.state.file).toEqual({ path: 'b.ts', text: 'B' });
    expect(model.state.selected).toBe('b.ts');
  });

  it('shows a read failure in the view and a commit diff after the history popover', async () => {
    const { model } = setUp({ s1: {} });
    model.setStartup('s1', null);
    model.selectFile('gone.ts');
    await flush();
    expect(model.state.error).toBe('cannot resolve path: gone.ts');
    model.toggleHistory();
    model.openCommit('c0ffee', 'x.ts');
    await flush();
    expect(model.state).toMatchObject({ historyOpen: false, mode: 'diff', selected: 'x.ts', error: null, line: null });
    expect(loadedFor(model.state)).toMatchObject({ original: 'before c0ffee', modified: 'after' });
  });
});

describe('targets', () => {
  it('makes an absolute path inside the granted folder relative and refuses one outside', async () => {
    const { be, model } = setUp({ s1: { 'src/a.ts': 'x' } });
    model.setStartup('s1', '/work/proj');
    model.openTarget('/work/proj/src/a.ts', 12);
    await flush();
    expect(be.calls.find((c) => c.cmd === 'code_read_file')?.args.relPath).toBe('src/a.ts');
    expect(model.state).toMatchObject({ selected: 'src/a.ts', line: 12 });

    model.openTarget('/work/project/a.ts', 1);
    expect(model.state.error).toBe('path is outside the granted project folder');
  });

  it('while editing, a refused target is a notice above the still-live view', async () => {
    const { model } = setUp({ s1: { 'a.ts': 'x' } });
    model.setStartup('s1', '/work/proj');
    model.selectFile('a.ts');
    await flush();
    model.edit('y');
    model.openTarget('/elsewhere/b.ts', 1);
    expect(model.state.error).toBeNull();
    expect(model.state.notice).toEqual({ text: 'path is outside the granted project folder', conflict: false });
    expect(model.state.edited).toBe('y');
  });
});

describe('saving', () => {
  it('sends the loaded text hash, clears the edits on success and keeps them on failure', async () => {
    const files = { s1: { '한글.md': '안녕\n' } };
    const { be, model } = setUp(files);
    model.setStartup('s1', null);
    await model.save(); // nothing open: nothing sent
    model.selectFile('한글.md');
    await flush();
    await model.save(); // not edited: nothing sent
    expect(be.calls.filter((c) => c.cmd === 'code_write_file')).toEqual([]);

    model.edit('안녕하세요\n');
    await model.save();
    const write = be.calls.find((c) => c.cmd === 'code_write_file')!;
    expect(write.args).toEqual({ startupId: 's1', relPath: '한글.md', text: '안녕하세요\n', baseHash: fnv1aHex('안녕\n') });
    expect(model.state).toMatchObject({ edited: null, file: { path: '한글.md', text: '안녕하세요\n' }, notice: null });

    // someone else writes the file; the next save is refused and the edits stay
    files.s1['한글.md'] = 'agent wrote this\n';
    model.edit('my second edit\n');
    await model.save();
    expect(model.state.notice).toEqual({ text: expect.stringContaining('file changed on disk'), conflict: true });
    expect(model.state.edited).toBe('my second edit\n');
    expect(files.s1['한글.md']).toBe('agent wrote this\n');

    // Overwrite saves without the hash
    await model.save(true);
    expect(be.calls.at(-1)!.args).not.toHaveProperty('baseHash');
    expect(files.s1['한글.md']).toBe('my second edit\n');
    expect(model.state).toMatchObject({ notice: null, edited: null });
  });

  it('Reload drops the edits only once confirmed and loads the disk version', async () => {
    const files = { s1: { 'a.ts': 'v1' } };
    const { model, asked } = setUp(files, [false, true]);
    model.setStartup('s1', null);
    model.selectFile('a.ts');
    await flush();
    model.edit('mine');
    files.s1['a.ts'] = 'theirs';
    await model.save();
    model.reloadFile();
    expect(model.state.edited).toBe('mine');
    model.reloadFile();
    await flush();
    expect(asked).toEqual(['a.ts', 'a.ts']);
    expect(model.state).toMatchObject({ edited: null, notice: null, file: { text: 'theirs' } });
    model.edit('again');
    await model.save();
    expect(files.s1['a.ts']).toBe('again');
  });

  it('typing during a save stays as edits on top of the saved text', async () => {
    const { be, model } = setUp({ s1: { 'a.ts': 'v1' } });
    model.setStartup('s1', null);
    model.selectFile('a.ts');
    await flush();
    model.edit('v2');
    be.hold(true);
    const saving = model.save();
    model.edit('v3');
    be.release([0]);
    await saving;
    expect(model.state).toMatchObject({ file: { text: 'v2' }, edited: 'v3' });
    expect(model.baseHash).toBe(fnv1aHex('v2'));
  });
});

describe('the per-startup memory', () => {
  it('restores mode and line, opens the file, then puts back the edits made against the old text', async () => {
    const files = { s1: { 'a.ts': 'one\n' }, s2: { 'b.md': 'two' } };
    const { be, model } = setUp(files);
    model.setStartup('s1', '/p1');
    model.openTarget('a.ts', 4);
    await flush();
    model.edit('one edited\n');
    const order: string[] = [];
    model.subscribe(() => order.push(`${model.state.mode}:${model.state.line}:${model.state.selected}:${model.state.edited}`));

    model.setStartup('s2', '/p2');
    expect(model.state).toMatchObject({ selected: null, file: null, edited: null, mode: 'file', tab: 'files' });
    model.selectChange('b.md');
    await flush();

    order.length = 0;
    model.setStartup('s1', '/p1');
    await flush();
    expect(model.state).toMatchObject({ selected: 'a.ts', mode: 'file', line: 4, edited: 'one edited\n', file: { text: 'one\n' } });
    // mode and line come first, the open (edits cleared) next, the edits last
    const firstWithPath = order.findIndex((o) => o.includes(':a.ts:'));
    expect(order[firstWithPath - 1]).toMatch(/^file:4:/);
    expect(order[firstWithPath]).toBe('file:4:a.ts:null');
    expect(order[firstWithPath + 1]).toBe('file:4:a.ts:one edited\n');

    // the file changed on disk while away: the restored edits are still refused
    files.s1['a.ts'] = 'changed elsewhere\n';
    await model.save();
    expect(model.state.notice?.conflict).toBe(true);
    expect(be.calls.at(-1)!.args.baseHash).toBe(fnv1aHex('one\n'));

    model.setStartup('s2', '/p2');
    await flush();
    expect(model.state).toMatchObject({ selected: 'b.md', mode: 'diff', edited: null });
    expect(model.state.runButtons).toEqual([{ label: 'test s2', command: 'npm test' }]);
  });

  it('drops results of the startup left behind', async () => {
    const { be, model } = setUp({ s1: { 'a.ts': 'A' }, s2: {} });
    model.setStartup('s1', null);
    be.hold(true);
    model.selectFile('a.ts');
    model.setStartup('s2', null);
    be.release([1, 0]);
    await flush();
    expect(model.state).toMatchObject({ startupId: 's2', selected: null, file: null });
  });
});
