// The Sell area's "email-support" unit: a card with the mails still waiting for a reply, and the
// reply desk as its full screen (loaded on first opening). Both load the startup's nodes
// themselves.
import { lazy, Suspense } from 'react';
import { useText } from '../i18n/TextProvider';
import { invoke as ipcInvoke } from '../ipc';
import type { WidgetDefinition } from '../widgets/types';
import { WEmpty, WShell } from '../widgets/kit';
import { cardCounts } from './sellModel';
import { useStartupNodes, type InvokeFn } from '../widgets/screenData';
import './sell.css';

const SellScreen = lazy(() => import('./SellScreen'));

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

export const emailSupportWidget: WidgetDefinition = {
  type: 'email-support',
  emoji: '💼',
  label: 'Email replies',
  purpose: 'Inbox → classify · draft · 2-step send · memory (Sell)',
  labelKey: 'sell.title',
  render: (ctx) => <SellCard startupId={ctx.startupId} />,
  renderScreen: (ctx) => (
    <Suspense fallback={<p className="w-empty">…</p>}>
      <SellScreen startupId={ctx.startupId} />
    </Suspense>
  ),
};
