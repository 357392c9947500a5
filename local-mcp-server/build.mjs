// Bundles the server into one CommonJS file that needs nothing but node:
//   node build.mjs [OUT_DIR]   (default: dist) writes OUT_DIR/src/index.js
// A package.json beside it keeps node from reading the file as an ES module under a parent
// package that says "type": "module".
//
// Code the SDK carries for what this server never does is replaced by stubs that throw, so node
// neither loads nor compiles it (measured: bench/README.md, local MCP server):
// - the Ajv provider (Ajv, its formats and URI parser): the server passes its own validator;
// - Zod 3 and its JSON Schema converter: the tools' schemas are Zod 4, the one the protocol's own
//   types use, and the SDK takes its Zod 3 paths only for Zod 3 schemas (`ZodOptional` only to
//   look for completable prompt arguments; this server has no prompts).
import { build } from 'esbuild';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const unused = (what) => `throw new Error('${what} is not bundled')`;
const STUBS = [
  [/validation\/ajv-provider\.js$/, `export class AjvJsonSchemaValidator { constructor() { ${unused('the Ajv validator')}; } }`],
  [/^zod$/, 'export class ZodOptional {}'],
  [/^zod\/v3$/, `export function object() { ${unused('Zod 3')}; }`],
  [/^zod-to-json-schema$/, `export function zodToJsonSchema() { ${unused('the Zod 3 JSON Schema converter')}; }`],
];

const out = path.resolve(process.argv[2] ?? 'dist');
await build({
  entryPoints: ['src/index.ts'],
  outfile: path.join(out, 'src/index.js'),
  bundle: true,
  platform: 'node',
  target: 'node20',
  format: 'cjs',
  legalComments: 'linked',
  logLevel: 'warning',
  plugins: [
    {
      name: 'unused-sdk-paths',
      setup(b) {
        const fromSdk = (args) => args.importer.includes(`${path.sep}@modelcontextprotocol${path.sep}sdk${path.sep}`);
        for (const [filter] of STUBS)
          b.onResolve({ filter }, (args) => (fromSdk(args) ? { path: String(filter), namespace: 'stub' } : undefined));
        b.onLoad({ filter: /.*/, namespace: 'stub' }, (args) => ({
          contents: STUBS.find(([filter]) => String(filter) === args.path)[1],
          loader: 'js',
        }));
      },
    },
  ],
});
mkdirSync(out, { recursive: true });
writeFileSync(path.join(out, 'package.json'), '{ "type": "commonjs" }\n');
