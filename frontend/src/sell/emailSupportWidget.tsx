// The Sell area's "email-support" unit: a card with the mails still waiting for a reply, and the
// reply desk as its full screen. Both load the startup's graph nodes themselves; a request
// counter keeps a late older answer from replacing a newer one.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import type { WidgetDefinition } from '../widgets/types';
import { WEmpty, WShell } from '../widgets/kit';
import { cardCounts, type GraphNode } from './sellModel';
import { SellReplyDesk, type InvokeFn } from './SellReplyDesk';

export function useStartupNodes(startupId: string | undefined, invoke: InvokeFn) {
  const [nodes, setNodes] = useState<GraphNode[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const seq = useRef(0);
  const reload = useCallback(() => {
    const mine = ++seq.current;
    if (!startupId) return;
    invoke<unknown>('graph_list').then(
      (list) => {
        if (mine !== seq.current) return;
        const kept = (Array.isArray(list) ? list : []).filter((n): n is GraphNode => !!n && typeof n === 'object' && (n as GraphNode).startup_id === startupId);
        setNodes(kept);
        setError(null);
        setLoaded(true);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        setError(typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
        setLoaded(true);
      },
    );
  }, [startupId, invoke]);
  useEffect(() => {
    reload();
    return () => {
      seq.current += 1;
    };
  }, [reload]);
  return { nodes, error, loaded, reload };
}

function useNow(everyMs = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(timer);
  }, [everyMs]);
  return now;
}

export function SellCard({ startupId, invoke = ipcInvoke as InvokeFn }: { startupId?: string; invoke?: InvokeFn }) {
  const { t } = useText();
  const { nodes, error } = useStartupNodes(startupId, invoke);
  const { total, pending } = cardCounts(nodes);
  return (
    <WShell icon="💼" title={t('sell.title')}>
      {error !== null ? (
        <p className="sell-msg bad">{`⚠ ${error}`}</p>
      ) : total === 0 ? (
        <WEmpty>{t('sell.cardEmpty')}</WEmpty>
      ) : (
        <p className="sell-card-line">{`${t('sell.cardPending')} ${pending} · ${t('sell.cardTotal')} ${total}`}</p>
      )}
    </WShell>
  );
}

export function SellScreen({ startupId, invoke = ipcInvoke as InvokeFn }: { startupId?: string; invoke?: InvokeFn }) {
  const { nodes, error, loaded, reload } = useStartupNodes(startupId, invoke);
  const now = useNow();
  if (!startupId) return null;
  if (error !== null) return <p className="sell-msg bad">{`⚠ ${error}`}</p>;
  if (!loaded) return <p className="w-empty">…</p>;
  return <SellReplyDesk startupId={startupId} nodes={nodes} now={now} onRefresh={reload} invoke={invoke} />;
}

export const emailSupportWidget: WidgetDefinition = {
  type: 'email-support',
  emoji: '💼',
  label: 'Email replies',
  purpose: 'Inbox → classify · draft · 2-step send · memory (Sell)',
  labelKey: 'sell.title',
  render: (ctx) => <SellCard startupId={ctx.startupId} />,
  renderScreen: (ctx) => <SellScreen startupId={ctx.startupId} />,
};
