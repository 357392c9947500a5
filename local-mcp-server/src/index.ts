// The local MCP server the agents are given: read-only tools over the founder's operating memory
// and write tools that only file proposals for the founder's approval. MCP over stdio only: stdout
// carries protocol messages and nothing else; diagnostics go to stderr and never carry a tool's
// arguments (bodies may hold secrets). It opens no socket; every call is answered by `plorin-graph`, one
// helper process kept for the server's life.
//
// Started as the agents' configuration says: node, this script, TOLVANE_LOCAL_MCP_MODE=jsonl and
// TOLVANE_LOCAL_MCP_GRAPH_DIR=<the graph folder>.
import { existsSync, statSync } from 'node:fs';
import path from 'node:path';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import type { jsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/types.js';

import { GraphHelper, helperPath } from './helper.js';
import { TOOLS } from './tools.js';

const VERSION = '0.1.0';

// Anything a dependency prints through console.log would corrupt the protocol stream.
console.log = (...args: unknown[]) => console.error(...args);
console.info = console.error;

const noSchemaValidator: jsonSchemaValidator = {
  getValidator() {
    throw new Error('this server validates no JSON Schema');
  },
};

function fail(line: string): never {
  process.stderr.write(`plorin local MCP server: ${line}\n`);
  process.exit(1);
}

function config(): { graphDir: string } {
  const mode = process.env.TOLVANE_LOCAL_MCP_MODE;
  if (mode !== 'jsonl') fail(`unsupported mode ${JSON.stringify(mode ?? '')} (only "jsonl")`);
  const graphDir = process.env.TOLVANE_LOCAL_MCP_GRAPH_DIR ?? '';
  let isDir = false;
  try {
    isDir = path.isAbsolute(graphDir) && statSync(graphDir).isDirectory();
  } catch {
    isDir = false;
  }
  if (!isDir) fail(`TOLVANE_LOCAL_MCP_GRAPH_DIR is not an existing absolute folder: ${JSON.stringify(graphDir)}`);
  return { graphDir };
}

async function main(): Promise<void> {
  const { graphDir } = config();
  const helper = helperPath(__dirname);
  if (!existsSync(helper)) process.stderr.write(`plorin local MCP server: no graph helper at ${helper}\n`);
  // PLORIN_MCP_HELPER_IDLE_MS shortens the idle time-out for tests and measurements.
  const idle = Number(process.env.PLORIN_MCP_HELPER_IDLE_MS);
  const graph = new GraphHelper(helper, graphDir, undefined, Number.isInteger(idle) && idle > 0 ? idle : undefined);
  // Read and index the graph while the client is still initialising.
  graph.warm();
  // A signal ends the server through its exit handlers, which end the helper first.
  for (const [signal, code] of [['SIGTERM', 143], ['SIGINT', 130], ['SIGHUP', 129]] as const)
    process.once(signal, () => process.exit(code));

  // The SDK validates JSON Schema only for elicitation, which this server never asks for; its
  // default validator would build an Ajv instance at start for nothing (see build.mjs).
  const server = new McpServer({ name: 'veskel', version: VERSION }, { jsonSchemaValidator: noSchemaValidator });
  for (const tool of TOOLS) {
    server.registerTool(
      tool.name,
      {
        description: tool.description,
        inputSchema: tool.input,
        annotations: { readOnlyHint: tool.readOnly, destructiveHint: false, openWorldHint: false },
      },
      async (args: unknown) => {
        const answer = await graph.call(tool.name, args);
        if (!answer.ok) {
          process.stderr.write(`plorin local MCP server: ${tool.name} failed\n`);
          return { isError: true, content: [{ type: 'text' as const, text: answer.error }] };
        }
        return { content: [{ type: 'text' as const, text: JSON.stringify(answer.value, null, 2) }] };
      },
    );
  }
  const transport = new StdioServerTransport();
  transport.onclose = () => process.exit(0);
  await server.connect(transport);
}

main().catch((e: unknown) => fail(e instanceof Error ? e.message : String(e)));
