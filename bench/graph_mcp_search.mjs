// graph.search through the local MCP server, timed from the official MCP SDK client (the one the
// server itself depends on): starts the server as the agents' configuration does, waits for its
// helper to answer once, then times CALLS calls of graph.search and prints one JSON line:
// {"ms": [...], "server_pid": N, "results": N}. The caller reads the helper's memory while the
// server still runs (it stays up until a line arrives on stdin).
//
//   node graph_mcp_search.mjs <server index.js> <graph dir> <query> [calls]
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [entry, graphDir, query, callsArg] = process.argv.slice(2);
const calls = Number(callsArg ?? 7);
// The SDK the server is built with: <build>/share/plorin/local-mcp-server/dist/src/index.js sits
// beside no node_modules, so it is taken from the source tree's install.
const sdkRoot = process.env.PLORIN_MCP_SDK_DIR;
const sdk = (p) => import(pathToFileURL(path.join(sdkRoot, 'dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const transport = new StdioClientTransport({
  command: process.execPath,
  args: ['--lite-mode', '--no-expose-wasm', entry],
  env: {
    PATH: process.env.PATH ?? '',
    TOLVANE_LOCAL_MCP_GRAPH_DIR: graphDir,
    TOLVANE_LOCAL_MCP_MODE: 'jsonl',
  },
  stderr: 'inherit',
});
const client = new Client({ name: 'plorin-graph-bench', version: '1' });
await client.connect(transport);

const call = () =>
  client.callTool({ name: 'graph.search', arguments: { query } }, undefined, { timeout: 600000 });
const first = await call();  // the helper's cold read
const text = first.content?.[0]?.text ?? '';
let results = -1;
try {
  results = JSON.parse(text).count ?? -1;
} catch {
  results = -1;
}
const ms = [];
for (let i = 0; i < calls; i++) {
  const t0 = process.hrtime.bigint();
  await call();
  ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
process.stdout.write(JSON.stringify({ ms, server_pid: transport.pid, results }) + '\n');
// Held until the caller has read the helper's memory.
process.stdin.once('data', async () => {
  await client.close();
  process.exit(0);
});
