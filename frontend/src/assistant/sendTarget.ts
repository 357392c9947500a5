// Which pane the assistant's "send to agent" types into: the focused pane when the current page
// holds it, else the page's first pane; none without a page or a pane.
export function agentTarget(pagePanes: readonly string[] | null, focused: string | null): string | null {
  if (pagePanes === null || pagePanes.length === 0) return null;
  return focused !== null && pagePanes.includes(focused) ? focused : pagePanes[0]!;
}
