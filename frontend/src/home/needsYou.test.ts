import { describe, expect, it } from 'vitest';
import { memoryStore } from '../state/storage';
import { formatDuration } from './duration';
import {
  attentionCompare,
  blockedQueue,
  buildPaneIndex,
  buildPushPayload,
  latestNode,
  recentIssueCount,
  startupSignal,
  type AttentionRank,
  type StatusLookup,
} from './needsYou';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const st = (s: string, name = s) => ({ id: s, name, emoji: '🚀', createdAt: 1 });

function lookupOf(table: Record<string, { state: string; updatedAt: number; lastTool?: string }>): StatusLookup {
  return (id) => (table[id] as never) ?? { state: 'idle', updatedAt: 0 };
}

describe('pane index and queue', () => {
  it('reads every page of the pages record, or the legacy layout, and nothing from a broken record', () => {
    const s = memoryStore({
      'veskel.startups.v1': JSON.stringify([st('a'), st('b'), st('c')]),
      'veskel.pages.a.v1': JSON.stringify({ pages: [{ direction: 'row', first: 'p1', second: 'p2' }, { direction: 'column', first: 'p3', second: 'p4' }], active: 0 }),
      'veskel.layout.b.v1': JSON.stringify('p5'),
      'veskel.pages.c.v1': '{not json',
    });
    const index = buildPaneIndex(s);
    expect(index.map((e) => [e.startup.id, e.paneIds])).toEqual([
      ['a', ['p1', 'p2', 'p3', 'p4']],
      ['b', ['p5']],
      ['c', []],
    ]);
    expect(buildPaneIndex(memoryStore({ 'veskel.startups.v1': 'garbage' }))).toEqual([]);
  });

  it('queues blocked panes heard from, longest wait first, and signals by the first blocked pane', () => {
    const index = [
      { startup: st('a'), paneIds: ['p1', 'p2', 'p3'] },
      { startup: st('b'), paneIds: ['p4', 'p5'] },
    ];
    const status = lookupOf({
      p1: { state: 'blocked', updatedAt: NOW - 5000 },
      p2: { state: 'blocked', updatedAt: NOW - 50000, lastTool: 'Bash' },
      p3: { state: 'blocked', updatedAt: 0 }, // never heard from
      p4: { state: 'blocked', updatedAt: NOW - 20000 },
      p5: { state: 'thinking', updatedAt: NOW - 1 },
    });
    expect(blockedQueue(index, status, NOW).map((e) => [e.paneId, e.waitMs, e.lastTool])).toEqual([
      ['p2', 50000, 'Bash'],
      ['p4', 20000, undefined],
      ['p1', 5000, undefined],
    ]);
    const cases: [string[], string][] = [
      [['p3'], 'none'],
      [['p5'], 'working'],
      [['p5', 'p4'], 'blocked'],
      [['p3', 'p1'], 'blocked'],
      [[], 'none'],
    ];
    for (const [panes, signal] of cases) expect(startupSignal(panes, status), panes.join()).toBe(signal);
    expect(startupSignal(['q'], lookupOf({ q: { state: 'completed', updatedAt: 5 } }))).toBe('quiet');
  });

  it('counts recent issues and finds the latest node despite missing or broken times', () => {
    const nodes = [
      { startup_id: 'a', node_type: 'issue', created_at: '2026-03-09T00:00:00Z', node_id: 'a/1' },
      { startup_id: 'a', node_type: 'issue', created_at: '2026-02-01T00:00:00Z', node_id: 'a/2' },
      { startup_id: 'a', node_type: 'issue', created_at: 'yesterday', node_id: 'a/3' },
      { startup_id: 'a', node_type: 'change', created_at: '2026-03-10T11:00:00Z', node_id: 'a/4' },
      { startup_id: 'a', node_type: 'change', created_at: '2026-03-10T11:00:00Z', node_id: 'a/5' },
      { startup_id: 'b', node_type: 'issue', created_at: '2026-03-10T00:00:00Z', node_id: 'b/1' },
    ];
    expect(recentIssueCount(nodes, 'a', 14, NOW)).toBe(1);
    expect(latestNode(nodes, 'a')?.node_id).toBe('a/4'); // the first of equal times
    expect(latestNode(nodes, 'zzz')).toBeNull();
  });

  it('ranks blocked first, longer waits first, then issues, then the longer quiet', () => {
    const r = (signal: AttentionRank['signal'], longestWaitMs: number, issues: number, daysQuiet: number): AttentionRank => ({ signal, longestWaitMs, issues, daysQuiet });
    const ranks = {
      blocked10m: r('blocked', 600000, 0, 0),
      blocked2m: r('blocked', 120000, 5, 0),
      working9: r('working', 0, 9, 0),
      silent: r('none', 0, 0, 9999),
      quiet: r('quiet', 0, 0, 2),
    };
    const order = (Object.keys(ranks) as (keyof typeof ranks)[]).reverse().sort((a, b) => attentionCompare(ranks[a], ranks[b]));
    expect(order).toEqual(['blocked10m', 'blocked2m', 'working9', 'silent', 'quiet']);
  });
});

describe('push payload', () => {
  it('keeps the key order, reduces records and gives waits as durations', () => {
    const queue = [
      { startupId: 'a', startupName: 'A', emoji: '🚀', paneId: 'pane-xyz-ab12', waitMs: 42000, lastTool: 'Bash' },
      { startupId: 'a', startupName: 'A', emoji: '🚀', paneId: 'pane-xyz-cd34', waitMs: 7000 },
      { startupId: 'b', startupName: 'B', emoji: '🧪', paneId: 'pane-xyz-ef56', waitMs: 1 },
    ];
    const nodes = [
      { node_id: 'a/gmail/1', startup_id: 'a', node_type: 'message', title: 'Invoice', domain: 'sales', created_at: '2026-03-10T00:00:00Z' },
      { node_id: 'a/x', startup_id: 'a', node_type: 'change', title: { not: 'text' }, created_at: 'garbage' },
      { node_id: 'b/y', startup_id: 'b' },
    ];
    const p = buildPushPayload({ id: 'a', name: 'A', emoji: '🚀' }, nodes, queue, 3, 1);
    expect(Object.keys(p)).toEqual(['startupId', 'startupName', 'emoji', 'panes', 'working', 'records', 'needsYou']);
    expect(p.records).toEqual([
      { id: 'a/gmail/1', startupId: 'a', kind: 'message', title: 'Invoice', domain: 'sales', ts: Date.parse('2026-03-10T00:00:00Z') },
      { id: 'a/x', startupId: 'a', kind: 'change', title: '', domain: '', ts: 0 },
    ]);
    expect(p.needsYou).toEqual([
      { id: 'pane-xyz-ab12', startupId: 'a', paneLabel: 'pane ab12', reason: 'Waiting on Bash', waitingSinceMs: 42000 },
      { id: 'pane-xyz-cd34', startupId: 'a', paneLabel: 'pane cd34', reason: 'Waiting for input', waitingSinceMs: 7000 },
    ]);
  });
});

describe('durations', () => {
  it.each([
    [0, '0s'],
    [999, '0s'],
    [42_000, '42s'],
    [59_999, '59s'],
    [60_000, '1m'],
    [3_599_000, '59m'],
    [7_200_000, '2h'],
    [86_399_000, '23h'],
    [86_400_000, '1d'],
    [-5_000, '0s'],
    [NaN, '0s'],
  ])('%d ms reads %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each([
    [42_000, '42초'],
    [60_000, '1분'],
    [7_200_000, '2시간'],
    [86_400_000, '1일'],
  ])('%d ms reads %s in Korean', (ms, text) => {
    expect(formatDuration(ms, 'ko')).toBe(text);
  });
});
