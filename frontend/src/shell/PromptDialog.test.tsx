import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { grantFolder, pickFolder, type AskPath, type InvokeFn } from './platform';
import { usePathPrompt } from './PromptDialog';

afterEach(cleanup);

// A back end whose folder dialog answers `dialog` and whose grant takes only `grantable`.
function backEnd(dialog: () => unknown, grantable: string) {
  const granted: string[] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd === 'plugin:dialog|open') return dialog();
    if (cmd === 'grant_project_path') {
      if (args.requestedPath !== grantable) throw `path does not exist: ${String(args.requestedPath)}`;
      granted.push(String(args.requestedPath));
      return `/canonical${grantable}`;
    }
    throw `unknown ${cmd}`;
  }) as InvokeFn;
  return { invoke, granted };
}

const answers = (...typed: (string | null)[]) => {
  const asked: (string | null)[] = [];
  const ask: AskPath = async (_title, problem) => {
    asked.push(problem);
    return typed.shift() ?? null;
  };
  return { ask, asked };
};

const picked = (): unknown => '/w/app';
const nothing = (): unknown => null;
const failing = (error: string) => (): unknown => {
  throw error;
};

describe('granting a folder', () => {
  it.each([
    ['a picked folder is granted without asking', picked, [], 'granted', []],
    ['a cancelled dialog asks nothing', nothing, ['/w/app'], 'cancelled', []],
    ['a failing dialog counts as a cancel', failing('no portal'), ['/w/app'], 'cancelled', []],
    ['no dialog: the typed path is granted', failing('unsupported'), ['  /w/app '], 'granted', [null]],
    ['no dialog: asked again with the refusal, until one is taken', failing('unsupported'), ['/nope', '/w/app'], 'granted', [null, 'path does not exist: /nope']],
    ['no dialog: cancelling the question grants nothing', failing('unsupported'), ['/nope', null], 'cancelled', [null, 'path does not exist: /nope']],
  ] as const)('%s', async (_name, dialog, typed, kind, problems) => {
    const b = backEnd(dialog, '/w/app');
    const a = answers(...typed);
    const outcome = await grantFolder('s1', 'Pick', b.invoke, () => 7, a.ask);
    expect(outcome.kind).toBe(kind);
    expect(a.asked).toEqual(problems);
    if (outcome.kind === 'granted') expect(outcome.grant).toEqual({ requestedPath: '/w/app', canonicalPath: '/canonical/w/app', grantedAt: 7 });
    expect(b.granted).toEqual(kind === 'granted' ? ['/w/app'] : []);
  });

  it('without a way to ask, no dialog is a cancel, and pickFolder answers nothing', async () => {
    const b = backEnd(failing('unsupported'), '/w/app');
    expect((await grantFolder('s1', 'Pick', b.invoke)).kind).toBe('cancelled');
    expect(await pickFolder('Pick', b.invoke)).toBeNull();
  });
});

describe('the path prompt', () => {
  function Host({ onAnswer }: { onAnswer: (a: string | null) => void }) {
    const p = usePathPrompt();
    return (
      <>
        <button type="button" onClick={() => void p.ask('Pick the folder', 'path does not exist: /x').then(onAnswer)}>
          ask
        </button>
        {p.element}
      </>
    );
  }

  it('shows the refusal, answers the typed text once, and null on cancel', async () => {
    const got: (string | null)[] = [];
    render(<Host onAnswer={(a) => got.push(a)} />);
    fireEvent.click(screen.getByRole('button', { name: 'ask' }));
    const dialog = await screen.findByRole('dialog', { name: /Pick the folder/ });
    expect(dialog.textContent).toContain('⚠ path does not exist: /x');
    fireEvent.change(screen.getByLabelText('/path/to/the/project'), { target: { value: '/w/app' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'OK' })));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'ask' }));
    await screen.findByRole('dialog');
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })));
    expect(got).toEqual(['/w/app', null]);
  });
});
