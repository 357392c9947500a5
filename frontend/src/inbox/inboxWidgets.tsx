// The five area inbox screens as units of the widget registry. The screens' code is fetched the
// first time one of them shows, so registering them at start costs the entry module little.
import { lazy, Suspense } from 'react';
import type { WidgetContext, WidgetDefinition } from '../widgets/types';
import { INBOX_SCREENS, RUN_SCREEN, inboxKeys, type InboxDescription } from './inboxModel';

const screens = () => import('./InboxScreens');
const ConnectorInboxCard = lazy(() => screens().then((m) => ({ default: m.ConnectorInboxCard })));
const ConnectorInboxScreen = lazy(() => screens().then((m) => ({ default: m.ConnectorInboxScreen })));
const RunCard = lazy(() => screens().then((m) => ({ default: m.RunCard })));
const RunScreen = lazy(() => screens().then((m) => ({ default: m.RunScreen })));

const inboxDefinition = (d: InboxDescription): WidgetDefinition => ({
  type: d.type,
  emoji: d.emoji,
  label: d.label,
  purpose: d.blurb,
  labelKey: inboxKeys(d).label,
  purposeKey: inboxKeys(d).blurb,
  render: (ctx: WidgetContext) => (
    <Suspense fallback={null}>
      <ConnectorInboxCard d={d} startupId={ctx.startupId} />
    </Suspense>
  ),
  renderScreen: (ctx: WidgetContext) => (
    <Suspense fallback={null}>
      <ConnectorInboxScreen key={ctx.startupId} d={d} startupId={ctx.startupId} />
    </Suspense>
  ),
});

const byType = (type: string) => INBOX_SCREENS.find((d) => d.type === type)!;

export const runOpsWidget: WidgetDefinition = {
  type: RUN_SCREEN.type,
  emoji: RUN_SCREEN.emoji,
  label: RUN_SCREEN.label,
  purpose: RUN_SCREEN.purpose,
  labelKey: RUN_SCREEN.labelKey,
  purposeKey: RUN_SCREEN.purposeKey,
  render: (ctx) => (
    <Suspense fallback={null}>
      <RunCard startupId={ctx.startupId} />
    </Suspense>
  ),
  // keyed by the startup: a new startup is a new screen with its own tried workflows
  renderScreen: (ctx) => (
    <Suspense fallback={null}>
      <RunScreen key={ctx.startupId} startupId={ctx.startupId} />
    </Suspense>
  ),
};
export const earnMoneyWidget = inboxDefinition(byType('earn-money'));
export const buildProductWidget = inboxDefinition(byType('build-product'));
export const guardRiskWidget = inboxDefinition(byType('guard-risk'));
export const steerBriefWidget = inboxDefinition(byType('steer-brief'));
