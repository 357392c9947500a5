import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import type { InvokeFn } from '../summary/summaryState';
import { MyPhrases } from './Notebooks';
import { PHRASES_KEY } from './notebookStore';

afterEach(cleanup);

describe('My phrases', () => {
  it('sends the story lines with a correction, and only the newest answer lands in the form', async () => {
    const store = memoryStore({
      [PHRASES_KEY]: JSON.stringify([
        { id: '1', ko: '가', en: 'first draft', ai: 'First line.' },
        { id: '2', ko: '나', en: 'second draft' },
      ]),
    });
    const pending: { args: Record<string, unknown>; resolve: (v: unknown) => void }[] = [];
    const invoke = ((_cmd: string, args: Record<string, unknown>) => new Promise((resolve) => pending.push({ args, resolve }))) as unknown as InvokeFn;
    render(<MyPhrases invoke={invoke} onClose={() => {}} store={store} />);
    fireEvent.change(screen.getByPlaceholderText('한국어 (Korean)'), { target: { value: '다' } });
    fireEvent.change(screen.getByPlaceholderText('My English draft'), { target: { value: 'third' } });
    expect(screen.getByText(/📖 2 prior lines from 'Uncategorized'/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '✨ Correct' }));
    fireEvent.click(screen.getByRole('button', { name: '✨ correcting…' }));
    expect(pending.map((p) => p.args.story)).toEqual(['First line.\nsecond draft', 'First line.\nsecond draft']);
    // a chunk that is not in the line is not drawn but is kept; one without a pattern stores none
    await act(async () => pending[1]!.resolve({ line: 'Second answer.', chunks: [{ chunk: 'push back', kind: 'phrasal verb', note: '미루다' }] }));
    await act(async () => pending[0]!.resolve({ line: 'First answer.', chunks: [] }));
    expect(screen.getByText('Second answer.')).toBeTruthy();
    expect(screen.queryByText('First answer.')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: '+ Save' }));
    const saved = JSON.parse(store.get(PHRASES_KEY)!);
    expect(saved).toHaveLength(3);
    expect(saved[2]).toMatchObject({ ko: '다', en: 'third', ai: 'Second answer.', storyId: 'default' });
    expect(saved[2].ctx).toBeUndefined();
    expect(saved[2].chunks).toEqual([{ chunk: 'push back', kind: 'phrasal verb', note: '미루다' }]);
  });

  it('counts prior lines by entry, though a corrected line may hold a line feed', () => {
    const store = memoryStore({ [PHRASES_KEY]: JSON.stringify([{ id: '1', ko: '가', en: 'x', ai: 'Hello.\nHow are you?' }]) });
    render(<MyPhrases invoke={(() => new Promise(() => {})) as unknown as InvokeFn} onClose={() => {}} store={store} />);
    expect(screen.getByText(/📖 1 prior line from 'Uncategorized'/)).toBeTruthy();
  });

  it('a re-correction lands in the list as it stands, also when the store refuses writes', async () => {
    const base = memoryStore({ [PHRASES_KEY]: JSON.stringify([{ id: '1', ko: '가', en: 'old draft' }]) });
    const store = { ...base, set: () => false };
    let answer: (v: unknown) => void = () => {};
    const invoke = (() => new Promise((resolve) => (answer = resolve))) as unknown as InvokeFn;
    render(<MyPhrases invoke={invoke} onClose={() => {}} store={store} />);
    fireEvent.change(screen.getByPlaceholderText('My English draft'), { target: { value: 'kept in memory' } });
    fireEvent.click(screen.getByRole('button', { name: '+ Save' }));
    // newest first: the old entry is the second row
    fireEvent.click(screen.getAllByTitle('Re-correct with my Claude')[1]!);
    expect(screen.getByRole('button', { name: '…' })).toBeTruthy();
    await act(async () => answer({ line: ' The old line. ', chunks: [] }));
    expect(screen.getByText('kept in memory')).toBeTruthy();
    expect(screen.getByText('The old line.')).toBeTruthy();
  });
});
