/// <reference types="vitest/config" />
import { availableParallelism } from 'node:os';
import { defineConfig } from 'vite';

// Module tests that use the DOM (storage, events, elements); the other module tests run in plain
// Node. A module test that needs the DOM fails in Node with "... is not defined": list it here.
const domModuleTests = [
  'src/arch/setupAgent.test.ts',
  'src/areas/zoneStore.test.ts',
  'src/backup/userBackup.test.ts',
  'src/factory/factoryHelpers.test.ts',
  'src/ipc.test.ts',
  'src/missions/cleanup/cleanupPlan.test.ts',
  'src/missions/gates/gates.test.ts',
  'src/missions/guide/guidance.test.ts',
  'src/missions/koreanTexts.test.ts',
  'src/missions/panelModel.test.ts',
  'src/missions/panelStore.test.ts',
  'src/missions/records.test.ts',
  'src/missions/records/drafts.test.ts',
  'src/missions/verification/checklist.test.ts',
  'src/notebooks/notebookStore.test.ts',
  'src/notifications/notifyStore.test.ts',
  'src/owner/truth.test.ts',
  'src/panes/terminalRegistry.test.ts',
  'src/shortcuts/shortcuts.test.ts',
  'src/state/engine.test.ts',
  'src/terminal/registry.test.ts',
  'src/terminal/send.test.ts',
  'src/updater/updater.test.ts',
  'src/work/lab/repStore.test.ts',
];

// DOM tests that need jsdom: happy-dom falls short of a browser where they look.
const jsdomTests = [
  // DOMPurify does not sanitize in happy-dom (a javascript: link stays, a paragraph is dropped):
  // the rendered agent markdown is what these check.
  'src/agent/agentScreens.test.tsx',
  'src/agent/ConversationLog.test.tsx',
  // happy-dom names a button inside a <label> after that label, though the label belongs to the
  // input before it; the test finds the button by its own name.
  'src/startup/StartupView.test.tsx',
];

// The DOM tests run each file in a fresh VM context of a long-lived worker, so the DOM library
// loads once a worker instead of once a file (its own set-up costs more than most files' tests).
// Workers are processes, recycled when they outgrow their memory share. The sandbox loads
// CommonJS itself and cannot require an ES module from it, as react-mosaic-component does: that
// package is bundled first.
const domPool = {
  pool: 'vmForks' as const,
  deps: { optimizer: { web: { enabled: true, include: ['react-mosaic-component'] } } },
};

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
    // A guard against hangs, generous because the shell tests render the whole app in a test DOM.
    testTimeout: 20_000,
    // Vitest keeps one core free by default, which on a two-core machine halves the run.
    maxWorkers: availableParallelism(),
    minWorkers: 1,
    // Pure modules run in plain Node, each file in a fresh process. The DOM tests run in
    // happy-dom, whose DOM is quicker than jsdom's; the few that need jsdom's fidelity run there.
    projects: [
      {
        extends: true,
        test: {
          name: 'dom',
          environment: 'happy-dom',
          setupFiles: ['src/testing/happyDomSetup.ts'],
          include: ['src/**/*.test.tsx', ...domModuleTests],
          exclude: jsdomTests,
          ...domPool,
        },
      },
      {
        extends: true,
        test: { name: 'jsdom', environment: 'jsdom', include: jsdomTests, ...domPool },
      },
      {
        extends: true,
        test: { name: 'node', environment: 'node', include: ['src/**/*.test.ts'], exclude: domModuleTests },
      },
    ],
  },
});
