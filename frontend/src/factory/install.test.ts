import { describe, expect, it } from 'vitest';
import { listWorkflowTemplates } from '../actions/workflows';
import { listZoneScreens, type ZoneStore } from '../areas/zoneStore';
import { filterFounderOpsTemplates, founderOpsTemplatesForZone, installFounderOpsScreen, installScreenSpecInZone, recommendedZoneForScreenSpec } from './install';
import { createDraftScreenSpec } from './screenSpec';
import { inspectUserScreenSpecStorage, USER_SCREEN_SPEC_STORAGE_KEY, type ScreenSpecStorageAdapter } from './storage';

const memStore = (): ZoneStore & { data: Map<string, string> } => {
  const data = new Map<string, string>();
  return { data, get: (k) => data.get(k) ?? null, set: (k, v) => void data.set(k, v) };
};
const memAdapter = (initial: Record<string, string> = {}): ScreenSpecStorageAdapter => {
  const data = new Map(Object.entries(initial));
  return { read: (k) => data.get(k) ?? null, write: (k, v) => void data.set(k, v), remove: (k) => void data.delete(k) };
};
const all = listWorkflowTemplates();

describe('founder-ops templates per area', () => {
  it.each([
    ['build', ['weekly-report-code', 'ship-infra']],
    ['steer', ['weekly-report-code', 'sell-crm', 'earn-billing']],
    ['sell', ['sell-crm', 'support']],
    ['lab', []],
    ['nowhere', []],
  ])('%s lists its domains first, then every other template, each in catalogue order', (zone, domains) => {
    const list = founderOpsTemplatesForZone(zone);
    expect(list).toHaveLength(all.length);
    const head = all.filter((t) => domains.includes(t.domain));
    expect(list.slice(0, head.length)).toEqual(head);
    expect(list.slice(head.length)).toEqual(all.filter((t) => !domains.includes(t.domain)));
  });

  it('filters over title, domain, description, sources and keywords; a blank query copies', () => {
    const list = founderOpsTemplatesForZone('earn');
    const copy = filterFounderOpsTemplates(list, '   ');
    expect(copy).toEqual(list);
    expect(copy).not.toBe(list);
    expect(filterFounderOpsTemplates(list, 'REFUND').map((t) => t.id)).toContain('refund-review');
    expect(filterFounderOpsTemplates(list, 'payment-processor').every((t) => t.sourceKinds.includes('payment-processor'))).toBe(true);
    expect(filterFounderOpsTemplates(list, '환불').map((t) => t.id)).toContain('refund-review');
    expect(filterFounderOpsTemplates(list, 'zzzz-nothing')).toEqual([]);
  });

  it.each([
    ['release', 'run'], ['Revenue', 'earn'], ['support', 'sell'], ['content', 'reach'], ['sales', 'sell'],
    ['legal', 'guard'], ['code', 'build'], ['ops', 'steer'], ['earn-billing', 'steer'], ['', 'steer'],
  ])('a screen of domain %j goes to %s', (domain, zone) => {
    expect(recommendedZoneForScreenSpec({ domain })).toBe(zone);
  });
});

describe('installs', () => {
  it('saves the screen spec, adds a screen instance to the area and answers its scope', () => {
    const store = memStore();
    const adapter = memAdapter();
    const tpl = all.find((t) => t.id === 'refund-review')!;
    const r = installFounderOpsScreen('acme', 'earn', tpl, store, adapter);
    expect(r.type).toBe('screen-refund-review');
    expect(r.scopeId).toBe(`acme.earn.${r.instance.id}`);
    expect(listZoneScreens('acme', 'earn', store)).toEqual([{ id: r.instance.id, type: 'screen-refund-review' }]);
    expect(inspectUserScreenSpecStorage(adapter).specs.map((s) => s.id)).toEqual(['refund-review']);
    // installing again replaces the saved spec and adds a second instance
    const again = installScreenSpecInZone('acme', 'earn', r.spec, store, adapter);
    expect(again.list).toHaveLength(2);
    expect(inspectUserScreenSpecStorage(adapter).specs).toHaveLength(1);
  });

  it('a storage that needs recovery refuses the install and leaves the area alone', () => {
    const store = memStore();
    const adapter = memAdapter({ [USER_SCREEN_SPEC_STORAGE_KEY]: 'not json' });
    expect(() => installScreenSpecInZone('acme', 'steer', createDraftScreenSpec('Sort the shared mailbox'), store, adapter)).toThrow(/^ScreenSpec storage needs recovery before saving/);
    expect(listZoneScreens('acme', 'steer', store)).toEqual([]);
  });

  it('a draft with contract errors is refused', () => {
    const adapter = memAdapter();
    expect(() => installScreenSpecInZone('acme', 'earn', createDraftScreenSpec('결제 알림 정리'), memStore(), adapter)).toThrow('references unknown contract billing.apply_after_approval');
  });
});
