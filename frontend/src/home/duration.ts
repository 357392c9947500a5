// Time since a moment, as the home and startup views show it: whole seconds rounded down, never
// negative, in the largest unit that fits (42s, 5m, 2h, 3d).
const UNITS = { en: ['s', 'm', 'h', 'd'], ko: ['초', '분', '시간', '일'] } as const;

export function formatDuration(ms: number, lang: 'en' | 'ko' = 'en'): string {
  const [sec, min, hour, day] = UNITS[lang] ?? UNITS.en;
  const s = Number.isFinite(ms) ? Math.max(0, Math.floor(ms / 1000)) : 0;
  if (s < 60) return `${s}${sec}`;
  if (s < 3600) return `${Math.floor(s / 60)}${min}`;
  if (s < 86400) return `${Math.floor(s / 3600)}${hour}`;
  return `${Math.floor(s / 86400)}${day}`;
}

// A graph time (RFC 3339 text) in milliseconds; 0 when it is missing or does not parse.
export function timeMs(v: unknown): number {
  if (typeof v !== 'string' || v === '') return 0;
  const t = Date.parse(v);
  return Number.isFinite(t) ? t : 0;
}
