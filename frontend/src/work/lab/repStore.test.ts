import { describe, expect, it } from 'vitest';
import { createRepStore, NO_PANE } from './repStore';

describe('rep store', () => {
  it('keeps one rep per pane: switching away and back restores it; a new pane starts blank', () => {
    const store = createRepStore();
    let notified = 0;
    const off = store.subscribe(() => notified++);
    store.update('p1', (r) => ({ ...r, locked: true, prediction: { ...r.prediction, problem: 'p1 problem' } }));
    store.update('p2', (r) => ({ ...r, rationale: 'p2 text' }));
    expect(store.get('p1')).toMatchObject({ locked: true, prediction: { problem: 'p1 problem' }, rationale: '' });
    expect(store.get('p2')).toMatchObject({ locked: false, rationale: 'p2 text' });
    expect(store.get('p3')).toMatchObject({ locked: false, missionId: null, pulled: false });
    expect(store.get(NO_PANE).locked).toBe(false);
    // the same object while unchanged, so a reader does not re-render for nothing
    expect(store.get('p1')).toBe(store.get('p1'));
    expect(notified).toBe(2);
    off();
    store.update('p1', (r) => r);
    expect(notified).toBe(2);
  });

  it('writes nothing to local storage', () => {
    localStorage.clear();
    createRepStore().update('p1', (r) => ({ ...r, rationale: 'x' }));
    expect(localStorage.length).toBe(0);
  });
});
