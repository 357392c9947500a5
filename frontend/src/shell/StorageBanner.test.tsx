import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { TextProvider } from '../i18n/TextProvider';
import type { PageStateMirror, PageStateNotice } from '../state/pageState';
import { createGuardedStorage, memoryStore } from '../state/storage';
import { StorageBanner } from './StorageBanner';

// A mirror whose notices the test sets, as failures of the back end's copy would.
function fakeMirror() {
  let notices: PageStateNotice[] = [];
  const listeners = new Set<() => void>();
  const mirror: PageStateMirror = {
    start: async () => {},
    notices: () => notices,
    onNotice: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    flushOnHide: () => {},
    idle: async () => {},
  };
  const set = (next: PageStateNotice[]) =>
    act(() => {
      notices = next;
      for (const l of listeners) l();
    });
  return { mirror, set };
}

function show(lang: 'en' | 'ko', mirror: PageStateMirror) {
  const store = memoryStore({ 'veskel.lang': lang });
  const local = createGuardedStorage(() => ({ getItem: () => null, setItem: () => {}, removeItem: () => {}, key: () => null, length: 0 }));
  render(
    <TextProvider store={store}>
      <StorageBanner store={local} mirror={mirror} />
    </TextProvider>,
  );
}

afterEach(cleanup);

describe('the storage banner', () => {
  it('says in the interface language that the saved copy was damaged, unreachable or not written', () => {
    const f = fakeMirror();
    show('en', f.mirror);
    expect(screen.queryByRole('alert')).toBeNull();
    f.set([
      { kind: 'damaged', file: '/data/VeskelAI/page-state.json.damaged-17' },
      { kind: 'writeFailed', error: 'page state lock could not be written at /x: Read-only file system' },
    ]);
    const alerts = screen.getAllByRole('alert');
    expect(alerts.map((a) => a.getAttribute('data-page-state'))).toEqual(['damaged', 'writeFailed']);
    expect(alerts[0]!.textContent).toContain('damaged and has been kept aside as /data/VeskelAI/page-state.json.damaged-17');
    expect(alerts[1]!.textContent).toContain('could not be saved (page state lock could not be written at /x: Read-only file system)');
    // Dismissing one leaves the other.
    fireEvent.click(alerts[0]!.querySelector('button')!);
    expect(screen.getAllByRole('alert').map((a) => a.getAttribute('data-page-state'))).toEqual(['writeFailed']);
    // A new failure after a success shows again.
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).toBeNull();
    f.set([]);
    f.set([{ kind: 'writeFailed', error: 'disk full' }]);
    expect(screen.getByRole('alert').textContent).toContain('(disk full)');
  });

  it('speaks Korean when the interface does', () => {
    const f = fakeMirror();
    show('ko', f.mirror);
    f.set([{ kind: 'unreachable', error: 'back end unreachable: Failed to fetch' }]);
    expect(screen.getByRole('alert').textContent).toContain('프로그램에서 저장된 작업 공간을 불러오지 못했어요');
    expect(screen.getByRole('button', { name: '닫기' })).toBeTruthy();
  });
});
