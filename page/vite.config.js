import { defineConfig } from 'vite';

// The page is served from the bundle through quorvel://app/, so every asset
// path is relative and nothing is fetched from the network.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'safari16',
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    emptyOutDir: true,
  },
  test: {
    include: ['tests/**/*.test.{js,jsx}'],
    environment: 'node',
    // A guard against a hang, not a speed check: CI runs these beside the
    // whole suite, and Vitest's 5 s default fails a sound test on a loaded machine.
    testTimeout: 120000,
  },
});
