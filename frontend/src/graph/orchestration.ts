// Where the orchestration view's panes and cards come from: the leaves of every page of a
// startup's pages record, and the last summary card of a pane's transcript.
import { paneMessages } from '../agent/SessionFlow';
import { messageCard, type Json } from '../agent/format';
import type { SessionStatusStore } from '../sessions/sessionStatus';
import type { InvokeFn } from '../shell/platform';
import { leaves } from '../state/layout';
import { readPages } from '../state/store';
import type { KeyValueStore } from '../state/storage';

export interface StartupPane {
  paneId: string;
  page: number;
}

// Every pane once, in page order; a pane on two pages keeps its first.
export function startupPanes(startupId: string, s?: KeyValueStore): StartupPane[] {
  const layout = s ? readPages(startupId, s) : readPages(startupId);
  const out: StartupPane[] = [];
  const seen = new Set<string>();
  (layout?.pages ?? []).forEach((page, i) => {
    for (const id of leaves(page)) {
      if (seen.has(id)) continue;
      seen.add(id);
      out.push({ paneId: id, page: i });
    }
  });
  return out;
}

export async function latestCard(invoke: InvokeFn, status: SessionStatusStore, paneId: string): Promise<Json | null> {
  const messages = await paneMessages(invoke, status, paneId);
  for (let i = messages.length - 1; i >= 0; i--) {
    const c = messageCard(messages[i]!);
    if (c) return c;
  }
  return null;
}

export type PaneCard = { kind: 'card'; card: Json } | { kind: 'none' } | { kind: 'notStarted' };

// The latest card, or what the row says instead. A pane never opened (or ended since) has no
// session for its screen to be read from: that is its state, not a failure to show.
export async function paneCard(invoke: InvokeFn, status: SessionStatusStore, paneId: string): Promise<PaneCard> {
  try {
    const card = await latestCard(invoke, status, paneId);
    return card ? { kind: 'card', card } : { kind: 'none' };
  } catch (e) {
    const live = await invoke<unknown>('list_pane_sessions').catch(() => null);
    const isLive = (r: unknown) => typeof r === 'object' && r !== null && (r as { pane_id?: unknown }).pane_id === paneId;
    if (Array.isArray(live) && !live.some(isLive)) return { kind: 'notStarted' };
    throw e;
  }
}
