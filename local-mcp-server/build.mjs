// Bundles the server into one CommonJS file that needs nothing but node:
//   node build.mjs [OUT_DIR]   (default: dist) writes OUT_DIR/src/index.js
// A package.json beside it keeps node from reading the file as an ES module under a parent
// package that says "type": "module".
//
// The SDK's Ajv provider (Ajv, its formats and URI parser: a third of the bundle) is replaced by a
// stub: the server passes its own validator, so the provider is never constructed, and leaving it
// out keeps node from loading and compiling it (measured: bench/README.md, local MCP server).
import { build } from 'esbuild';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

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
      name: 'no-ajv',
      setup(b) {
        b.onResolve({ filter: /validation\/ajv-provider\.js$/ }, () => ({ path: 'ajv-provider', namespace: 'no-ajv' }));
        b.onLoad({ filter: /.*/, namespace: 'no-ajv' }, () => ({
          contents:
            "export class AjvJsonSchemaValidator { constructor() { throw new Error('the Ajv validator is not bundled'); } }",
          loader: 'js',
        }));
      },
    },
  ],
});
mkdirSync(out, { recursive: true });
writeFileSync(path.join(out, 'package.json'), '{ "type": "commonjs" }\n');
