// Stands in for the Sell reply desk until it is built: a card naming the screen.
import type { WidgetDefinition } from '../widgets/types';

export const emailSupportWidget: WidgetDefinition = {
  type: 'email-support',
  emoji: '📧',
  label: 'Sell — Email support',
  purpose: 'Customer mail, reply drafts and sends.',
  render: () => <div className="w-shell">📧 The Sell screen</div>,
  renderScreen: () => <div className="w-shell">📧 The Sell screen</div>,
};
