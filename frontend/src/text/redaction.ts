// Masks credentials in text before a screen shows or copies it.

export const REDACTED = '[REDACTED]';

const RULES: ReadonlyArray<readonly [RegExp, string]> = [
  // Authorization: Bearer <value>
  [/(Authorization[ \t]*:[ \t]*Bearer[ \t]+)[^\s,;]+/gi, `$1${REDACTED}`],
  // Bearer sk-…
  [/(Bearer[ \t]+)sk-[A-Za-z0-9_-]{8,}/g, `$1${REDACTED}`],
  // Anthropic API keys
  [/\bsk-ant-[A-Za-z0-9_-]{8,}/g, REDACTED],
  // GitHub classic personal access tokens
  [/\bghp_[A-Za-z0-9_]{8,}/g, REDACTED],
  // name=value / name: "value" for secret-looking names; the name, separator and quote stay. A
  // quoted name ("password": "…", as JSON writes it) counts too. The name starts where its run of
  // name characters starts, so a long run is tried once, not from every position inside it.
  [
    /((?<![A-Za-z0-9_.-])[A-Za-z0-9_.-]*(?:api[_-]?key|access[_-]?token|refresh[_-]?token|client[_-]?secret|token|password|passwd|secret)["']?[ \t]*[:=][ \t]*["']?)[^\s"',;]+/gi,
    `$1${REDACTED}`,
  ],
];

export function redact(text: string): string {
  let out = text;
  for (const [pattern, replacement] of RULES) out = out.replace(pattern, replacement);
  return out;
}
