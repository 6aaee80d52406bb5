// The embed script: one classic script, no imports, no globals but `Velinor`.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

export default defineConfig({
  build: {
    outDir: fileURLToPath(new URL('../static/app', import.meta.url)),
    emptyOutDir: false,
    target: 'es2017',
    reportCompressedSize: false,
    lib: {
      entry: fileURLToPath(new URL('./src/embed/embed.js', import.meta.url)),
      formats: ['iife'],
      name: 'VelinorEmbed',
      fileName: () => 'embed.js',
    },
  },
});
