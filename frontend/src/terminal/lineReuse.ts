// A full scrollback reuses its oldest line for each new one, and the terminal then gives that
// line two fresh (nearly always empty) maps of wide characters and extended attributes. The
// line is old by then, so the maps it drops are old garbage: eight panes streaming through a
// full scrollback made the web view run a full collection every two seconds, each one a pause
// a key's echo could wait out. A line whose maps stay empty keeps the ones it has; the fresh
// ones die young. The usual copy (a blank line of the same width, nothing in its maps) is done
// here without them: it was a tenth of the window's script time while eight panes streamed.

interface LineInternals {
  _combined?: object;
  _extendedAttrs?: object;
  _data?: Uint32Array;
  length?: number;
  isWrapped?: boolean;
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
  if (!(own._data instanceof Uint32Array) || typeof own.length !== 'number' || typeof own.isWrapped !== 'boolean') return;
  const copyFrom = proto.copyFrom;
  proto.copyFrom = function (this: LineInternals, line: unknown) {
    const source = line as LineInternals;
    const blank = source._combined && source._extendedAttrs && empty(source._combined) && empty(source._extendedAttrs);
    if (blank && this.length === source.length && this._data && source._data && this._combined && this._extendedAttrs) {
      this._data.set(source._data);
      if (!empty(this._combined)) this._combined = {};
      if (!empty(this._extendedAttrs)) this._extendedAttrs = {};
      this.isWrapped = source.isWrapped;
      return;
    }
    const combined = this._combined;
    const attrs = this._extendedAttrs;
    copyFrom.call(this, line);
    if (combined && this._combined && empty(combined) && empty(this._combined)) this._combined = combined;
    if (attrs && this._extendedAttrs && empty(attrs) && empty(this._extendedAttrs)) this._extendedAttrs = attrs;
  };
  patched.add(proto);
}
