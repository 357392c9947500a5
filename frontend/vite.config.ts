/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// JSX goes through esbuild's automatic runtime; no React plugin (no fast refresh needed, and the
// embedded build must not depend on a dev-server feature).
export default defineConfig({
  base: '/',
  // The owner manual compiles in the owner documents that sit beside the front end.
  server: { fs: { allow: ['.', '../docs/owner'] } },
  esbuild: { jsx: 'automatic' },
  // The code editor's worker is a module chunk of its own, served from the program like the rest.
  worker: {
    format: 'es',
    rollupOptions: { output: { entryFileNames: 'assets/[name]-[hash].js', chunkFileNames: 'assets/[name]-[hash].js' } },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Everything is served from the program itself; nothing may be inlined as a data: module
    // script the CSP would refuse.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    // A guard against hangs, generous because the shell tests render the whole app in jsdom.
    testTimeout: 20_000,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
