// Founder workflow templates per area and the installs that put a workflow screen into an area:
// the screen spec joins the saved screens and the area's screen list gets an instance of its unit.
import { listWorkflowTemplates, type WorkflowTemplate } from '../actions/workflows';
import { installZoneScreen, scopeIdOf, stampedStore, type ZoneInstance, type ZoneStore } from '../areas/zoneStore';
import { workflowTemplateToScreenSpec, type ScreenSpec } from './screenSpec';
import { addUserScreenSpec, screenSpecLocalStorageAdapter, type ScreenSpecStorageAdapter } from './storage';

export const screenUnitType = (specId: string) => `screen-${specId}`;

const ZONE_TEMPLATE_DOMAINS: Record<string, readonly string[]> = {
  build: ['weekly-report-code', 'ship-infra'],
  run: ['ship-infra'],
  reach: ['marketing-content'],
  sell: ['sell-crm', 'support'],
  earn: ['earn-billing'],
  guard: ['guard-legal-admin'],
  steer: ['weekly-report-code', 'sell-crm', 'earn-billing'],
  lab: [],
};

export function founderOpsTemplatesForZone(zone: string, templates: readonly WorkflowTemplate[] = listWorkflowTemplates()): WorkflowTemplate[] {
  const domains = ZONE_TEMPLATE_DOMAINS[zone] ?? [];
  const first = templates.filter((t) => domains.includes(t.domain));
  return [...first, ...templates.filter((t) => !domains.includes(t.domain))];
}

export function filterFounderOpsTemplates(templates: readonly WorkflowTemplate[], query: string): WorkflowTemplate[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...templates];
  return templates.filter((t) => [t.title, t.domain, t.description, t.sourceKinds.join(' '), t.keywords.join(' ')].join(' ').toLowerCase().includes(q));
}

const SPEC_DOMAIN_ZONE: Record<string, string> = {
  release: 'run',
  revenue: 'earn',
  support: 'sell',
  content: 'reach',
  sales: 'sell',
  legal: 'guard',
  code: 'build',
  ops: 'steer',
};

export function recommendedZoneForScreenSpec(spec: Pick<ScreenSpec, 'domain'>): string {
  return SPEC_DOMAIN_ZONE[String(spec.domain ?? '').toLowerCase()] ?? 'steer';
}

export interface ScreenInstall {
  spec: ScreenSpec;
  instance: ZoneInstance;
  list: ZoneInstance[];
  type: string;
  scopeId: string;
}

export function installScreenSpecInZone(
  startupId: string,
  zone: string,
  spec: ScreenSpec,
  store: ZoneStore = stampedStore(),
  adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter,
): ScreenInstall {
  const saved = addUserScreenSpec(spec, adapter);
  const type = screenUnitType(saved.id);
  const { list, instance } = installZoneScreen(startupId, zone, type, store);
  return { spec: saved, instance, list, type, scopeId: scopeIdOf(startupId, zone, instance.id) };
}

export function installFounderOpsScreen(
  startupId: string,
  zone: string,
  template: WorkflowTemplate,
  store: ZoneStore = stampedStore(),
  adapter: ScreenSpecStorageAdapter = screenSpecLocalStorageAdapter,
): ScreenInstall {
  return installScreenSpecInZone(startupId, zone, workflowTemplateToScreenSpec(template), store, adapter);
}
