// The latest of each step of an opening of the graph overlay, as user-timing marks the
// benchmark reads; one entry per name, so the marks never pile up over a long session.
export function mark(name: string): void {
  try {
    performance.clearMarks(name);
    performance.mark(name);
  } catch {
    // no user timing: nothing to measure
  }
}
