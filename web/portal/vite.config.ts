/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/portal/',
  // Nothing outside assets/ may land in the embedded tree.
  publicDir: false,
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // The logo must be a hashed file of its own, not a data: URL.
    assetsInlineLimit: 0,
    target: 'es2020',
  },
  test: { environment: 'node', include: ['src/**/*.test.ts'] },
});
