// Bundles the server into one CommonJS file that needs nothing but node:
//   node build.mjs [OUT_DIR]   (default: dist) writes OUT_DIR/src/index.js
// A package.json beside it keeps node from reading the file as an ES module under a parent
// package that says "type": "module".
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
});
mkdirSync(out, { recursive: true });
writeFileSync(path.join(out, 'package.json'), '{ "type": "commonjs" }\n');
