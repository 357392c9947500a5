// What the shell hands the Factory when a startup is active: the agent brief goes to the
// startup's "workitems" area agent, and installs land in the area recommended for each screen.
import type { WorkflowTemplate } from '../actions/workflows';
import { dispatchToZoneDetailed, type ZoneDeps } from '../terminal/send';
import { installScreenSpecInZone, recommendedZoneForScreenSpec } from './install';
import { workflowTemplateToScreenSpec, type ScreenSpec } from './screenSpec';

export interface OpenScreenRequest {
  startupId: string;
  zone: string;
  type: string;
  scopeId: string;
}

export interface InstalledScreenInfo {
  zone: string;
  scopeId: string;
  screenTitle: string;
}

const NO_STARTUP = 'No active startup selected';

export async function runFactoryAgent(startupId: string | null, prompt: string, deps: ZoneDeps = {}): Promise<{ delivered: boolean; reason?: string }> {
  if (!startupId) throw new Error(NO_STARTUP);
  const r = await dispatchToZoneDetailed(startupId, 'workitems', prompt, undefined, deps);
  return r.reason === undefined ? { delivered: r.delivered } : { delivered: r.delivered, reason: r.reason };
}

// Installs one spec and asks for it to be opened.
export function installDraftForStartup(startupId: string | null, spec: ScreenSpec, open: (req: OpenScreenRequest) => void): InstalledScreenInfo {
  if (!startupId) throw new Error(NO_STARTUP);
  const zone = recommendedZoneForScreenSpec(spec);
  const r = installScreenSpecInZone(startupId, zone, spec);
  open({ startupId, zone, type: r.type, scopeId: r.scopeId });
  return { zone, scopeId: r.scopeId, screenTitle: r.spec.title };
}

export function installPackForStartup(
  startupId: string | null,
  templates: readonly WorkflowTemplate[],
  open: (req: OpenScreenRequest) => void,
): { count: number; zones: string[]; first: InstalledScreenInfo | null } {
  if (!startupId) throw new Error(NO_STARTUP);
  const zones: string[] = [];
  let first: (InstalledScreenInfo & { type: string }) | null = null;
  let count = 0;
  for (const template of templates) {
    const spec = workflowTemplateToScreenSpec(template);
    const zone = recommendedZoneForScreenSpec(spec);
    const r = installScreenSpecInZone(startupId, zone, spec);
    count += 1;
    if (!zones.includes(zone)) zones.push(zone);
    first ??= { zone, scopeId: r.scopeId, screenTitle: r.spec.title, type: r.type };
  }
  if (first) open({ startupId, zone: first.zone, type: first.type, scopeId: first.scopeId });
  return { count, zones, first: first ? { zone: first.zone, scopeId: first.scopeId, screenTitle: first.screenTitle } : null };
}
