// Pane and page operations of the work view, as pure steps: each takes the active startup's
// pages and the focused pane and answers the new pages, the new focus and the panes to destroy
// (the caller ends their terminals). "No change" is answered as the same values.
import {
  addPage,
  closePage as closePageAt,
  currentPage,
  leaves,
  removeLeaf,
  replaceActivePage,
  replaceLeaf,
  switchPage as switchPageTo,
  type Direction,
  type PagedLayout,
} from './layout';

export interface WorkState {
  pages: PagedLayout | null;
  focused: string | null;
}

export interface WorkStep extends WorkState {
  destroyed: string[];
}

const unchanged = (s: WorkState): WorkStep => ({ ...s, destroyed: [] });

function withActivePage(pages: PagedLayout | null, page: string): PagedLayout {
  return pages ? replaceActivePage(pages, page) : { pages: [page], active: 0 };
}

export function split(s: WorkState, direction: Direction, newPane: () => string): WorkStep {
  const tree = currentPage(s.pages);
  const onPage = tree === null ? [] : leaves(tree);
  const target =
    s.focused !== null && onPage.includes(s.focused) ? s.focused : typeof tree === 'string' ? tree : null;
  const fresh = newPane();
  if (tree === null || target === null) {
    return { pages: withActivePage(s.pages, fresh), focused: fresh, destroyed: [] };
  }
  const next = replaceLeaf(tree, target, { direction, first: target, second: fresh });
  return { pages: replaceActivePage(s.pages!, next), focused: fresh, destroyed: [] };
}

export function closeFocused(s: WorkState, newPane: () => string): WorkStep {
  const tree = currentPage(s.pages);
  if (tree === null || s.focused === null || !leaves(tree).includes(s.focused)) return unchanged(s);
  const rest = removeLeaf(tree, s.focused);
  const remaining = leaves(rest);
  if (remaining.length === 0) {
    const fresh = newPane();
    return { pages: replaceActivePage(s.pages!, fresh), focused: fresh, destroyed: [s.focused] };
  }
  return { pages: replaceActivePage(s.pages!, rest), focused: remaining[0]!, destroyed: [s.focused] };
}

// A page without a layout (an empty legacy record) is reset too: it gets its one pane.
export function resetPage(s: WorkState, hasActiveStartup: boolean, newPane: () => string): WorkStep {
  if (s.pages === null || !hasActiveStartup) return unchanged(s);
  const fresh = newPane();
  return { pages: replaceActivePage(s.pages, fresh), focused: fresh, destroyed: leaves(currentPage(s.pages)) };
}

export function addPageStep(s: WorkState, newPane: () => string): WorkStep {
  const fresh = newPane();
  const pages = s.pages ? addPage(s.pages, fresh) : { pages: [fresh], active: 0 };
  return { pages, focused: fresh, destroyed: [] };
}

export function closePageStep(s: WorkState, n: number): WorkStep {
  if (!s.pages) return unchanged(s);
  const next = closePageAt(s.pages, n);
  if (next === s.pages) return unchanged(s);
  return { pages: next, focused: null, destroyed: leaves(s.pages.pages[n] ?? null) };
}

export function switchPageStep(s: WorkState, n: number): WorkStep {
  if (!s.pages) return unchanged(s);
  return { pages: switchPageTo(s.pages, n), focused: null, destroyed: [] };
}

// The focus rule that follows every step: nothing focused and panes on the page -> the first.
export function settleFocus(s: WorkState): string | null {
  if (s.focused !== null) return s.focused;
  return leaves(currentPage(s.pages))[0] ?? null;
}
