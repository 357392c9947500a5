// The six screens every area page can hold by default, registered once when the front end
// starts, in the order the areas receive them.
import { emailSupportWidget } from '../sell/emailSupportWidget';
import { registerWidget } from '../widgets/registry';
import { buildProductWidget, earnMoneyWidget, guardRiskWidget, runOpsWidget, steerBriefWidget } from './inboxWidgets';

export const AREA_SCREEN_WIDGETS = [emailSupportWidget, runOpsWidget, earnMoneyWidget, buildProductWidget, guardRiskWidget, steerBriefWidget] as const;

export function registerAreaScreens(): void {
  for (const def of AREA_SCREEN_WIDGETS) registerWidget(def);
}
