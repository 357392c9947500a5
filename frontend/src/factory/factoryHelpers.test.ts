import { describe, expect, it } from 'vitest';
import { listWorkflowTemplates } from '../actions/workflows';
import type { WidgetDefinition } from '../widgets/types';
import { factoryAgentHandoffStatus, factoryRequestRoutingSummary, featuredFactoryWorkflowTemplates, filterFactoryCatalogUnits } from './Factory';
import { installPackForStartup, installDraftForStartup, runFactoryAgent } from './shellCallbacks';
import { addUserScreenSpec, inspectUserScreenSpecStorage, type ScreenSpecStorageAdapter } from './storage';
import { workflowTemplateToScreenSpec } from './screenSpec';

const unit = (type: string, label: string, purpose: string, screen: boolean): WidgetDefinition => ({
  type, emoji: '•', label, purpose, render: () => null, ...(screen ? { renderScreen: () => null } : {}),
});
const units = [
  unit('checklist', 'Checklist', 'Track what needs doing', false),
  unit('money-out', 'Money Out', 'Record spending', true),
  unit('spec-abc', 'My agent unit', 'Refund helper', true),
  unit('screen-refund-review', 'Refund review', 'revenue workflow · high risk', true),
];

describe('catalogue filter', () => {
  it.each([
    ['', 'all', ['checklist', 'money-out', 'spec-abc', 'screen-refund-review']],
    ['', 'screen', ['money-out', 'spec-abc', 'screen-refund-review']],
    ['', 'mine', ['spec-abc', 'screen-refund-review']],
    ['  REFUND ', 'all', ['spec-abc', 'screen-refund-review']],
    ['refund', 'mine', ['spec-abc', 'screen-refund-review']],
    ['spending', 'mine', []],
    ['money-out', 'screen', ['money-out']],
  ] as const)('%j with %s', (q, f, types) => {
    expect(filterFactoryCatalogUnits(units, q, f).map((u) => u.type)).toEqual(types);
  });
});

describe('routing and hand-off texts', () => {
  it('routes an empty request, a miss and a hit', () => {
    expect(factoryRequestRoutingSummary('  ')).toMatchObject({ label: 'No request yet', matches: [] });
    expect(factoryRequestRoutingSummary('zzqx')).toMatchObject({ label: 'No catalog match' });
    const hit = factoryRequestRoutingSummary('refund a duplicate chargeback');
    expect(hit.label).toBe('Best match: Refund review');
    expect(hit.matches.length).toBeLessThanOrEqual(3);
    expect(hit.detail).toMatch(/^score \d+ · terms: refund, duplicate, chargeback · local catalog routing$/);
    // a tie keeps naming the top-ranked template though the draft falls back to a family
    expect(factoryRequestRoutingSummary('인스타 홍보').label).toMatch(/^Best match: /);
  });

  it.each([
    [{ delivered: true }, 'Acme', 'Agent brief sent to Acme workitems agent.'],
    [{ delivered: true }, undefined, 'Agent brief sent to active startup workitems agent.'],
    [{ delivered: false, reason: 'no_grant' }, 'Acme', 'Agent brief was not delivered: no_grant'],
    [{ delivered: false }, 'Acme', 'Agent brief was not delivered.'],
  ])('%j', (result, name, text) => {
    expect(factoryAgentHandoffStatus(result, name)).toBe(text);
  });

  it('features the five founder-ops templates in order', () => {
    expect(featuredFactoryWorkflowTemplates().map((t) => t.id)).toEqual(['refund-review', 'invoice-reissue', 'instagram-content-planner', 'gdpr-delete-request', 'expense-review']);
  });
});

describe('shell installs', () => {
  const memAdapter = (): ScreenSpecStorageAdapter => {
    const data = new Map<string, string>();
    return { read: (k) => data.get(k) ?? null, write: (k, v) => void data.set(k, v), remove: (k) => void data.delete(k) };
  };

  it('the pack lands in each recommended area and opens the first; distinct zones in order', () => {
    localStorage.clear();
    const opened: unknown[] = [];
    const templates = listWorkflowTemplates();
    const r = installPackForStartup('acme', templates, (req) => opened.push(req));
    expect(r.count).toBe(templates.length);
    expect(new Set(r.zones).size).toBe(r.zones.length);
    expect(r.first?.screenTitle).toBe(templates[0]!.title);
    expect(opened).toEqual([{ startupId: 'acme', zone: r.first!.zone, type: `screen-${templates[0]!.id}`, scopeId: r.first!.scopeId }]);
    expect(inspectUserScreenSpecStorage().specs).toHaveLength(templates.length);
  });

  it('a draft goes to the area of its domain; without a startup nothing happens', async () => {
    localStorage.clear();
    const opened: { zone: string }[] = [];
    const refund = workflowTemplateToScreenSpec(listWorkflowTemplates().find((t) => t.id === 'refund-review')!);
    expect(installDraftForStartup('acme', refund, (req) => opened.push(req))).toMatchObject({ zone: 'earn', screenTitle: 'Refund review' });
    expect(opened.map((o) => o.zone)).toEqual(['earn']);
    expect(() => installDraftForStartup(null, refund, () => {})).toThrow('No active startup selected');
    expect(() => installPackForStartup(null, [], () => {})).toThrow('No active startup selected');
    await expect(runFactoryAgent(null, 'x')).rejects.toThrow('No active startup selected');
  });

  it('saving the whole pack twice leaves one screen per template', () => {
    const a = memAdapter();
    for (let i = 0; i < 2; i += 1) for (const t of listWorkflowTemplates()) addUserScreenSpec(workflowTemplateToScreenSpec(t), a);
    expect(inspectUserScreenSpecStorage(a).specs).toHaveLength(19);
  });
});
