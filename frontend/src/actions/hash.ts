// Deterministic text hashes and the canonical JSON they run over. Run ids, fingerprints, receipt
// ids and finding ids are all derived here, so the same facts always give the same id.

/**
 * JSON with object keys sorted by code unit and undefined members dropped. A value that contains
 * itself is written as the string "[Circular]" instead of recursing forever.
 */
export function canonicalJson(value: unknown): string {
  return canonical(value, new Set());
}

function canonical(value: unknown, ancestors: Set<object>): string {
  if (value === null) return 'null';
  switch (typeof value) {
    case 'string':
    case 'boolean':
    case 'number':
      return JSON.stringify(value);
    case 'object': {
      if (ancestors.has(value)) return JSON.stringify('[Circular]');
      ancestors.add(value);
      let text: string;
      if (Array.isArray(value)) {
        text = `[${value.map((item) => canonical(item, ancestors)).join(',')}]`;
      } else {
        const record = value as Record<string, unknown>;
        const members = Object.keys(record)
          .sort()
          .filter((key) => record[key] !== undefined)
          .map((key) => `${JSON.stringify(key)}:${canonical(record[key], ancestors)}`);
        text = `{${members.join(',')}}`;
      }
      ancestors.delete(value);
      return text;
    }
    default:
      return JSON.stringify(String(value));
  }
}

const FNV_OFFSET = 2166136261;
const FNV_PRIME = 16777619;

/** Two interleaved 32-bit FNV-1a accumulators over UTF-16 code units, 14 base-36 characters. */
export function stableHash(text: string): string {
  let h1 = FNV_OFFSET;
  let h2 = 73244475;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, FNV_PRIME) >>> 0;
    h2 = (Math.imul(h2 ^ c, FNV_PRIME) ^ (h1 >>> 13)) >>> 0;
  }
  return h1.toString(36).padStart(7, '0') + h2.toString(36).padStart(7, '0');
}

/** Plain 32-bit FNV-1a over UTF-16 code units, base 36 without padding. */
export function shortHash(text: string): string {
  let h = FNV_OFFSET;
  for (let i = 0; i < text.length; i += 1) h = Math.imul(h ^ text.charCodeAt(i), FNV_PRIME) >>> 0;
  return h.toString(36);
}
