// The terminal asks to redraw its selection at every scrolled line, selection or not, and its
// DOM renderer answers each ask by drawing all of the terminal's rows again, in a frame of its
// own beside the terminal's own redraw. A pane streaming in the background thus drew its rows
// twice a frame and kept the page drawing frame after frame, outside the output's pacing. With
// no selection to show and none shown, there is nothing to redraw: such an ask is dropped.

interface SelectionInternals {
  hasSelection: boolean;
  refresh(isLinuxMouseSelection?: boolean): void;
  onRequestRedraw(listener: (e: { start?: unknown; end?: unknown }) => void): unknown;
}

// Does nothing to a terminal that is not shaped as expected (another version of the library).
export function skipIdleSelectionRedraws(term: unknown): void {
  const svc = (term as { _core?: { _selectionService?: Partial<SelectionInternals> } } | null)?._core?._selectionService;
  if (!svc || typeof svc.refresh !== 'function' || typeof svc.onRequestRedraw !== 'function' || typeof svc.hasSelection !== 'boolean') return;
  const selection = svc as SelectionInternals;
  // The last redraw showed a selection (a cleared one is still on screen until redrawn).
  let shown = false;
  selection.onRequestRedraw((e) => {
    shown = e.start !== undefined && e.end !== undefined;
  });
  const refresh = selection.refresh.bind(selection);
  selection.refresh = (isLinuxMouseSelection?: boolean) => {
    if (!selection.hasSelection && !shown) return;
    refresh(isLinuxMouseSelection);
  };
}
