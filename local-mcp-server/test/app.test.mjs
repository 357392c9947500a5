// End to end: the real `plorin --headless` on a temporary HOME registers the server in the
// agents' configuration; the server started exactly as that configuration says reads what the
// application wrote, and the proposals it files show through the application's own commands.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { invokeCommand, startPlorin } from '../../tests/e2e/harness.mjs';
import { NODE_OPTIONS, call, connect, serverEntry } from './support.mjs';

async function ok(app, cmd, args) {
  const r = await invokeCommand(app, cmd, args);
  assert.ok('ok' in r, `${cmd}: ${JSON.stringify(r)}`);
  return r.ok;
}

// The start-up writes the agents' configuration on its blocking pool, after it answers.
async function settled(file) {
  for (let waited = 0; !existsSync(file); waited += 100) {
    assert.ok(waited < 30_000, `${file} was not written`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return readFileSync(file, 'utf8');
}

describe('with the application', () => {
  let app;
  let config;
  let session;
  before(async () => {
    // The start-up prefers this to the (empty) resource folder the harness gives the program.
    process.env.VESKEL_MCP_INDEX = serverEntry();
    app = await startPlorin();
    config = JSON.parse(await settled(path.join(app.appDir, 'bin/veskel-mcp.json')));
    const veskel = config.mcpServers.veskel;
    session = await connect({
      command: veskel.command,
      args: veskel.args,
      env: { ...veskel.env, PATH: process.env.PATH, HOME: app.home },
    });
  });
  after(async () => {
    await session?.close();
    await app?.stop();
  });

  it('is registered for both agents with the graph folder of the application', async () => {
    const veskel = config.mcpServers.veskel;
    assert.deepEqual(veskel.args, [...NODE_OPTIONS, serverEntry()]);
    assert.deepEqual(veskel.env, {
      TOLVANE_LOCAL_MCP_GRAPH_DIR: path.join(app.appDir, 'graph'),
      TOLVANE_LOCAL_MCP_MODE: 'jsonl',
    });
    const codex = await settled(path.join(app.home, '.codex/config.toml'));
    assert.ok(codex.includes('[mcp_servers.veskel]'));
    const args = [...NODE_OPTIONS, serverEntry()].map((a) => JSON.stringify(a)).join(', ');
    assert.ok(codex.includes(`args = [${args}]`), codex);
    assert.ok(codex.includes('startup_timeout_sec = 20'));
  });

  it("finds a node the application added, and files proposals the application lists and approves", async () => {
    const added = await ok(app, 'memory_add_node', {
      node: { startup_id: 'acme', node_type: 'decision', title: 'Pricing page goes live in April', body: 'Agreed with Dana.' },
    });
    const nodeId = added.split(' ')[0];
    const found = await call(session.client, 'graph.search', { query: 'pricing', startupId: 'acme' });
    assert.deepEqual(found.ok.nodes.map((n) => n.node_id), [nodeId]);

    const reply = await call(session.client, 'propose.reply', {
      startupId: 'acme',
      to: 'dana@customer.example',
      subject: 'Pricing',
      body: 'Live in April.',
    });
    const rule = await call(session.client, 'rule.set', {
      startupId: 'acme',
      senderPattern: '@customer.example',
      targetDomain: 'support',
    });
    const pending = await ok(app, 'list_proposals', { startupId: 'acme' });
    const pendingIds = pending.map((p) => p.node_id);
    assert.ok(pendingIds.includes(reply.ok.proposal_id), JSON.stringify(pendingIds));
    assert.ok(pendingIds.includes(rule.ok.proposal_id));
    // Nothing happened before the founder's approval.
    assert.deepEqual(await ok(app, 'list_rules', {}), []);

    const approved = await ok(app, 'approve_proposal', { startupId: 'acme', proposalId: rule.ok.proposal_id });
    assert.equal(approved.executed, true);
    const rules = await ok(app, 'list_rules', {});
    assert.equal(rules.length, 1);
    assert.equal(rules[0].match_value, '@customer.example');
    assert.equal(rules[0].target_domain, 'support');
    assert.equal(rules[0].startup_id, 'acme');
    const left = (await ok(app, 'list_proposals', { startupId: 'acme' })).map((p) => p.node_id);
    assert.deepEqual(left, [reply.ok.proposal_id]);

    // The approval receipt is what receipt.search answers.
    const receipts = await call(session.client, 'receipt.search', { startupId: 'acme', query: 'rule_set' });
    assert.equal(receipts.ok.nodes.length, 1);
    assert.equal(receipts.ok.nodes[0].node_type, 'action_receipt');
  });
});
