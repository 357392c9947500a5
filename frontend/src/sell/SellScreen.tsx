// The Sell unit's full screen: the reply desk over the startup's nodes, with a clock for ages.
import { invoke as ipcInvoke } from '../ipc';
import { SellReplyDesk } from './SellReplyDesk';
import { useNow, useStartupNodes, type InvokeFn } from '../widgets/screenData';

export function SellScreen({ startupId, invoke = ipcInvoke as InvokeFn }: { startupId?: string; invoke?: InvokeFn }) {
  const { nodes, error, loaded, reload } = useStartupNodes(startupId, invoke);
  const now = useNow();
  if (!startupId) return null;
  if (error !== null) return <p className="sell-msg bad">{`⚠ ${error}`}</p>;
  if (!loaded) return <p className="w-empty">…</p>;
  return <SellReplyDesk startupId={startupId} nodes={nodes} now={now} onRefresh={reload} invoke={invoke} />;
}

export default SellScreen;
