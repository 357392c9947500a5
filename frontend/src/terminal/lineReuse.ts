// A full scrollback reuses its oldest line for each new one, and the terminal then gives that
// line two fresh (nearly always empty) maps of wide characters and extended attributes. The
// line is old by then, so the maps it drops are old garbage: eight panes streaming through a
// full scrollback made the web view run a full collection every two seconds, each one a pause
// a key's echo could wait out. A line whose maps stay empty keeps the ones it has; the fresh
// ones die young.

interface LineInternals {
  _combined?: object;
  _extendedAttrs?: object;
  copyFrom(line: unknown): void;
}

const patched = new WeakSet<object>();

const empty = (o: object): boolean => {
  for (const _ in o) return false;
  return true;
};

// `line`: one of the terminal's buffer lines. Does nothing to a line that is not shaped as
// expected (another version of the terminal).
export function keepEmptyLineMaps(line: unknown): void {
  const proto = line && typeof line === 'object' ? (Object.getPrototypeOf(line) as Partial<LineInternals>) : null;
  if (!proto || patched.has(proto) || typeof proto.copyFrom !== 'function') return;
  const own = line as LineInternals;
  if (typeof own._combined !== 'object' || typeof own._extendedAttrs !== 'object') return;
  const copyFrom = proto.copyFrom;
  proto.copyFrom = function (this: LineInternals, source: unknown) {
    const combined = this._combined;
    const attrs = this._extendedAttrs;
    copyFrom.call(this, source);
    if (combined && this._combined && empty(combined) && empty(this._combined)) this._combined = combined;
    if (attrs && this._extendedAttrs && empty(attrs) && empty(this._extendedAttrs)) this._extendedAttrs = attrs;
  };
  patched.add(proto);
}
