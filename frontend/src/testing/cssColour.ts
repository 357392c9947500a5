// A colour read back from an element's style, in the form a browser gives it: "rgb(r, g, b)".
// Not every test DOM converts a "#rrggbb" (or "#rgb") that was set; both name the same colour.
export function rgb(value: string | null | undefined): string | null | undefined {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value ?? '');
  if (!m) return value;
  const hex = m[1]!.length === 3 ? [...m[1]!].map((c) => c + c).join('') : m[1]!;
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgb(${r}, ${g}, ${b})`;
}
