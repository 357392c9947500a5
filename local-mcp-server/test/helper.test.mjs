// The graph helper's read answers on a varied graph, compared with answers recorded from an
// earlier build of the helper (test/fixtures/helper-answers.json): a change to how the helper
// reads the store must leave every answer byte for byte as it was, through both the one-shot
// call and the serving helper the server keeps. Then the helper's own command line.
//
// To record the answers again (only when an answer is meant to change):
//   MCP_SERVER_ENTRY=... HELPER_ANSWERS_WRITE=1 node --test test/helper.test.mjs
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { graphFolder, helperBinary, oneShot } from './support.mjs';

const FIXTURE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures/helper-answers.json');
const CHECKOUT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// A small deterministic generator, so the graph is the same on every run.
function rng(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 0x100000000;
  };
}

const WORDS = ['billing', 'Retry', 'invoice', 'deploy', 'Stripe', 'onboarding', 'churn', 'pricing',
  'refund', 'launch', '결제', '배포', 'café', 'API', 'webhook', 'customer', 'mail', 'calendar'];
const DOMAINS = ['ops', 'Sales', 'eng', 'finance', 'legal', 'docs', ''];
const STATUSES = ['open', 'in_progress', 'closed', 'done', 'cancelled', 'blocked', undefined];
const SOURCES = ['gmail', 'git', 'user', 'agent', 'slack', '', undefined];

function time(i) {
  const d = new Date(Date.UTC(2026, 2, 1, 9, 0, 0) + (i % 37) * 3_600_000 + Math.floor(i / 37) * 60_000);
  return d.toISOString().replace('.000Z', 'Z');
}

// Two startups of mixed records: every receipt kind, work items in each status, outside mail,
// long and multi-byte bodies, secrets, equal times, superseded and invalidated nodes,
// proposals pending and resolved, a connected document, a quarantined line and a duplicate.
function variedGraph() {
  const r = rng(20261218);
  const pick = (xs) => xs[Math.floor(r() * xs.length)];
  const phrase = (n) => Array.from({ length: n }, () => pick(WORDS)).join(' ');
  const files = {};
  const edges = {};
  for (const s of ['acme', 'beta']) {
    const nodes = [];
    const edgeList = [];
    const add = (id, type, extra) => {
      const n = {
        schema_version: 1,
        node_id: `${s}/${type}/${id}`,
        startup_id: s,
        node_type: type,
        title: phrase(1 + Math.floor(r() * 4)),
        provenance: pick(['confirmed', 'inferred', 'imported']),
        created_at: time(Math.floor(r() * 200)),
        ...extra,
      };
      const domain = pick(DOMAINS);
      if (domain) n.domain = domain;
      const source = pick(SOURCES);
      if (source !== undefined) n.evidence = { source, detail: phrase(2) };
      nodes.push(n);
      return n;
    };
    for (let i = 0; i < 60; i++) {
      const type = pick(['work_item', 'work_item', 'decision', 'insight', 'mail', 'action', 'artifact', 'change',
        'action_receipt', 'approval', 'proposed_action']);
      const extra = {};
      if (r() < 0.8) extra.body = phrase(3 + Math.floor(r() * 20));
      if (type === 'work_item') {
        const st = pick(STATUSES);
        if (st) extra.status = st;
        if (r() < 0.5) extra.last_action_at = time(Math.floor(r() * 300));
      }
      if (type === 'artifact') extra.artifact_type = pick(['connector_action_result', 'runner_bridge_receipt', 'report']);
      if (type === 'change') extra.action_kind = pick(['send_reply', 'edit_document']);
      if (type === 'proposed_action') extra.action_kind = pick(['send_reply', 'edit_document', 'rule_set']);
      if (r() < 0.1) extra.risk = pick(['low', 'High']);
      add(i, type, extra);
    }
    // A body past the answer's 600 characters, cut inside multi-byte text.
    add('long', 'insight', { body: '가'.repeat(250) + ' billing ' + 'é'.repeat(400) });
    // Secrets the answers must redact.
    add('secret', 'action_receipt', { body: 'billing key sk-live-abcdefghijklmnopqrstuvwx and password: hunter22' });
    // Outside mail about billing.
    add('outside', 'mail', { body: 'Please retry the billing run', evidence: { source: 'gmail', detail: 'inbound' } });
    // Supersession (the older answer leaves the memory) and an explicit invalid_at.
    const old = add('old-plan', 'decision', { title: 'billing plan v1', created_at: time(3) });
    const neu = add('new-plan', 'decision', { title: 'billing plan v2', created_at: time(4) });
    edgeList.push({
      schema_version: 1, edge_id: `${neu.node_id}__supersedes__${old.node_id}`, startup_id: s,
      from: neu.node_id, to: old.node_id, kind: 'supersedes', provenance: 'confirmed', created_at: time(5),
      evidence: { source: 'veskel', detail: 'replaced', occurred_at: time(5) },
    });
    add('gone', 'action_receipt', { title: 'billing receipt withdrawn', invalid_at: time(6) });
    add('empty-invalid', 'approval', { title: 'billing approval', invalid_at: '' });
    // A pending proposal and one resolved by its receipt.
    const p1 = add('p-pending', 'proposed_action', { title: 'Reply about billing', action_kind: 'send_reply' });
    const p2 = add('p-done', 'proposed_action', { title: 'Reply about refund', action_kind: 'send_reply' });
    add('p-done-receipt', 'action_receipt', { title: 'sent', evidence: { source: 'veskel', proposal_id: p2.node_id } });
    void p1;
    // Work-item activity through an edge.
    const wi = add('linked', 'work_item', { title: 'billing retries', status: 'open', created_at: time(1) });
    const act = add('linked-act', 'action', { title: 'retried billing', created_at: time(150) });
    edgeList.push({
      schema_version: 1, edge_id: `${act.node_id}__relates_to__${wi.node_id}`, startup_id: s,
      from: act.node_id, to: wi.node_id, kind: 'relates_to', provenance: 'confirmed', created_at: time(150),
      evidence: { source: 'veskel', detail: 'did it', occurred_at: time(150) },
    });
    const lines = [...nodes];
    lines.splice(7, 0, '{"node_id": "broken'); // quarantined
    lines.push(nodes[10]); // a duplicate id
    files[s] = lines;
    edges[s] = edgeList;
  }
  return graphFolder(files, edges);
}

// The calls compared: every read tool with its filters, limits and refusals.
const CALLS = [
  ['graph.search', { query: 'billing' }],
  ['graph.search', { query: 'billing', limit: 50 }],
  ['graph.search', { query: 'Retry billing', startupId: 'acme', limit: 50 }],
  ['graph.search', { query: 'billing', nodeTypes: ['work_item', 'decision'], limit: 50 }],
  ['graph.search', { query: 'billing', domain: 'sales', limit: 50 }],
  ['graph.search', { query: '결제', limit: 50 }],
  ['graph.search', { query: 'CAFÉ', limit: 20 }],
  ['graph.search', { query: 'plan', startupId: 'beta' }],
  ['graph.search', { query: 'nothing-matches-this' }],
  ['graph.search', { query: 'billing', limit: 0 }],
  ['graph.search', { query: '   ' }],
  ['graph.search', { query: 'billing', nodeTypes: 'work_item' }],
  ['memory.related', { text: 'billing refund' }],
  ['memory.related', { text: 'deploy launch', startupId: 'beta', limit: 20 }],
  ['memory.related', { text: 'billing', limit: 21 }],
  ['plorin.next', { startupId: 'acme' }],
  ['plorin.next', { startupId: 'beta' }],
  ['plorin.next', { startupId: 'nobody' }],
  ['workflow.prepare', { startupId: 'acme', request: 'retry the billing run' }],
  ['workflow.prepare', { startupId: 'beta', request: 'refund webhook' }],
  ['receipt.search', {}],
  ['receipt.search', { limit: 50 }],
  ['receipt.search', { startupId: 'acme', query: 'billing sent', limit: 50 }],
  ['receipt.search', { query: 'RECEIPT', limit: 50 }],
  ['receipt.search', { startupId: 'beta', limit: 3 }],
  ['propose.docedit', { startupId: 'acme', path: '/nowhere/doc.md', newContent: 'x' }],
  ['propose.reply', { startupId: 'nobody', to: 'a@example.com', subject: 's', body: 'b' }],
  ['rule.set', { startupId: '../acme', senderPattern: 'x', targetDomain: 'ops' }],
];

// A serving helper on `dir`: answers each request in turn, as the server asks it.
async function serveAll(dir, calls) {
  const child = spawn(helperBinary(), ['--graph-dir', dir, '--serve'], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '', ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' },
  });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  const closed = new Promise((resolve) => child.on('close', resolve));
  calls.forEach(([tool, args], id) => child.stdin.write(JSON.stringify({ id, tool, args }) + '\n'));
  child.stdin.end();
  const code = await closed;
  assert.equal(code, 0, err);
  const answers = out.trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(answers.length, calls.length);
  return answers.map((a, i) => {
    assert.equal(a.id, i);
    delete a.id;
    return a;
  });
}

const key = ([tool, args]) => `${tool} ${JSON.stringify(args)}`;

describe('the helper answers as recorded', () => {
  const dir = variedGraph();
  after(() => rmSync(dir, { recursive: true, force: true }));

  it('through one call of a one-shot helper each', () => {
    const answers = Object.fromEntries(CALLS.map((c) => [key(c), oneShot(dir, c[0], c[1])]));
    if (process.env.HELPER_ANSWERS_WRITE) writeFileSync(FIXTURE, JSON.stringify(answers, null, 1) + '\n');
    const recorded = JSON.parse(readFileSync(FIXTURE, 'utf8'));
    for (const c of CALLS) assert.deepEqual(answers[key(c)], recorded[key(c)], key(c));
    // The graph is varied enough to mean something: hits, outside marks, refusals.
    const search = recorded[key(CALLS[1])].ok;
    assert.ok(search.count > 10);
    assert.ok(search.nodes.some((n) => n.untrusted === true));
    assert.ok(!JSON.stringify(recorded).includes('hunter22'));
    assert.ok(!JSON.stringify(recorded).includes('old-plan"'), 'the superseded node is answered');
    assert.ok(JSON.stringify(recorded).includes('beta/decision/new-plan"'));
    assert.ok(recorded[key(CALLS[21])].ok.count > 5);
    assert.ok('error' in recorded[key(CALLS[9])]);
  });

  it('through one serving helper, each answer as the one-shot call gave it', async () => {
    const recorded = JSON.parse(readFileSync(FIXTURE, 'utf8'));
    // Twice over: the second round reads the index and the inactive ids kept from the first.
    const answers = await serveAll(dir, [...CALLS, ...CALLS]);
    answers.forEach((a, i) => assert.deepEqual(a, recorded[key(CALLS[i % CALLS.length])], key(CALLS[i % CALLS.length])));
  });
});

// The helper's own command line: --help and --version answer on stdout and exit 0, the version
// the project's own; a call it cannot make exits 2 with its reason on stderr (the usage for a
// malformed one) and nothing on stdout.
describe('the helper command line', () => {
  const dir = graphFolder({});
  after(() => rmSync(dir, { recursive: true, force: true }));
  const [, version] = readFileSync(path.join(CHECKOUT, 'CMakeLists.txt'), 'utf8').match(/^project\(plorin VERSION (\S+)/m);
  const USAGE = 'usage: plorin-graph --graph-dir DIR TOOL (JSON arguments on stdin)\n';
  const cases = [
    { args: ['--help'], status: 0, stdout: (out) => out.startsWith(USAGE) && ['--graph-dir DIR', '--serve', '--version', 'graph.search', 'workflow.prepare'].every((w) => out.includes(w)) },
    { args: ['--version'], status: 0, stdout: (out) => out === `plorin-graph ${version}\n` },
    { args: ['--bogus'], status: 2, stderr: ['plorin-graph: unknown option: --bogus\n' + USAGE] },
    { args: ['--bogus', '--graph-dir', dir, 'graph.search'], status: 2, stderr: ['unknown option: --bogus', USAGE] },
    { args: [], status: 2, stderr: [USAGE] },
    { args: ['--graph-dir', dir], status: 2, stderr: [USAGE] },
    { args: ['--graph-dir', 'relative/graph', 'graph.search'], status: 2, stderr: ['the graph folder must be an existing absolute folder'] },
  ];
  for (const c of cases) {
    it(`plorin-graph ${c.args.join(' ').replace(dir, 'DIR')}`, () => {
      const r = spawnSync(helperBinary(), c.args, {
        input: '{}',
        encoding: 'utf8',
        env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '', ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' },
      });
      assert.equal(r.status, c.status, r.stderr);
      if (c.status === 0) {
        assert.equal(r.stderr, '');
        assert.ok(c.stdout(r.stdout), r.stdout);
      } else {
        assert.equal(r.stdout, '');
        for (const part of c.stderr) assert.ok(r.stderr.includes(part), r.stderr);
      }
    });
  }
});
