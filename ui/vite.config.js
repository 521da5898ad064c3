import { resolve } from 'node:path';
import { defineConfig } from 'vite';

const pages = ['index', 'float', 'preview', 'review', 'pick'];

export default defineConfig({
  // Relative asset paths: the pages are served under /ui/ by the loopback
  // bridge and from the page table by the desktop shell.
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rollupOptions: { input: Object.fromEntries(pages.map((page) => [page, resolve(import.meta.dirname, `${page}.html`)])) },
  },
  test: {
    include: ['test/unit/**/*.test.{js,jsx}'],
    environment: 'node',
  },
});
