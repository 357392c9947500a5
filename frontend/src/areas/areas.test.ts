import { describe, expect, it } from 'vitest';
import { lookup } from '../i18n/dictionary';
import { CLUSTERS, DOMAIN_MAP, KO_KEYWORDS, clusterBlurb, clusterCounts, clusterLabel, clusterOf, isConnectorSourced, recommendCluster } from './areas';

describe('areas', () => {
  it('keeps the eight areas, 30 domains and 48 Korean keywords in order', () => {
    expect(CLUSTERS.map((c) => c.key)).toEqual(['build', 'lab', 'run', 'reach', 'sell', 'earn', 'guard', 'steer']);
    expect(DOMAIN_MAP).toHaveLength(30);
    expect(KO_KEYWORDS).toHaveLength(48);
    const en = (k: string) => lookup('en', k);
    for (const c of CLUSTERS) {
      expect(clusterLabel(c.key, en)).toBe(c.label);
      expect(clusterBlurb(c.key, en)).toBe(c.blurb);
    }
    expect(clusterLabel('earn', (k) => lookup('ko', k))).toBe('벌다');
  });

  it.each([
    ['issue with domain "Support" → sell', { node_type: 'issue', domain: 'Support' }, 'sell'],
    ['issue with an unmapped domain → run by type', { node_type: 'issue', domain: 'billing' }, 'run'],
    ['policy → settings', { node_type: 'policy', domain: 'code' }, 'settings'],
    ['no domain, unknown type → build', { node_type: 'memo' }, 'build'],
    ['metric → earn', { node_type: 'metric' }, 'earn'],
    ['a domain that is not text falls back to the type', { node_type: 'change', domain: 42 }, 'lab'],
    ['nothing at all → build', {}, 'build'],
  ])('clusterOf: %s', (_, node, area) => {
    expect(clusterOf(node)).toBe(area);
  });

  it.each([
    ['결제 붙여줘', 'earn'],
    ['deploy is down', null],
    ['배포 장애', 'run'],
    ['help me sell more', 'sell'],
    ['update the pricing page', 'run'], // "ci" inside "pricing" comes first
    ['record this decision', 'run'], // and inside "decision"
    ['   ', null],
    ['LAUNCH the product', 'build'], // "product" precedes "launch" in the map
    ['guard 체크', 'guard'],
  ])('recommendCluster(%j) = %j', (text, area) => {
    expect(recommendCluster(text)).toBe(area);
  });

  it.each([
    [{ evidence: { source: 'gmail' } }, true],
    [{ evidence: { source: 'agent' } }, false],
    [{ evidence: { source: '' } }, false],
    [{ evidence: {} }, false],
    [{}, false],
    [{ evidence: 'not an object' }, false],
    [{ evidence: { source: 7 } }, true],
  ])('isConnectorSourced(%j) = %s', (node, yes) => {
    expect(isConnectorSourced(node)).toBe(yes);
  });

  it('counts every area from zero and keeps policy nodes under settings', () => {
    const counts = clusterCounts([{ node_type: 'issue' }, { node_type: 'policy' }, { domain: 'sales' }, { domain: 'SALES' }, null as never]);
    expect(counts).toEqual({ build: 0, lab: 0, run: 1, reach: 0, sell: 2, earn: 0, guard: 0, steer: 0, settings: 1 });
    expect(clusterCounts([])).not.toHaveProperty('settings');
  });
});
