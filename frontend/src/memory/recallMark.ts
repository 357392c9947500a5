// Whether a recall answer came from keyword matching (the embedding model not loaded), and the
// one-time notice of what semantic recall needs, as the back end marks them.
export interface RecallMark {
  keyword: boolean;
  notice: string | null;
}

export function recallMark(answer: unknown): RecallMark {
  const o = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return {
    keyword: o.recall === 'keyword',
    notice: typeof o.notice === 'string' && o.notice.trim() !== '' ? o.notice : null,
  };
}

// A conflict scan is keyword-made when any of its clusters says so.
export const keywordScan = (clusters: unknown): boolean =>
  Array.isArray(clusters) && clusters.some((c) => recallMark(c).keyword);

// Whether memory recall runs on keywords right now: the embedding model is not ready. A reply
// draft answers plain text, so its screen asks this once the draft is in.
export async function recallOnKeywords(invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>): Promise<boolean> {
  try {
    const status = await invoke<{ embedding?: { state?: unknown } } | null>('ai_brain_status');
    const state = status?.embedding?.state;
    return typeof state === 'string' && state !== 'ready';
  } catch {
    return false;
  }
}
