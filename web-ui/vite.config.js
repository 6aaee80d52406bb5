// The pages' build: one entry per page, written with fixed names into the
// server's static folder (git-ignored), so the committed templates in views/
// can load them without a manifest.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

const src = (p) => fileURLToPath(new URL('./src/' + p, import.meta.url));

export default defineConfig({
  plugins: [vue()],
  base: '/static/app/',
  build: {
    outDir: fileURLToPath(new URL('../static/app', import.meta.url)),
    emptyOutDir: true,
    target: 'es2019',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        talk: src('talk/main.js'),
        'talk-style': src('talk/talk.css'),
        'workbench-style': src('workbench/workbench.css'),
        manager: src('workbench/manager.js'),
        mobile: src('workbench/mobile.js'),
        register: src('register/main.js'),
        richtext: src('shared/richtext.js'),
        robotlinks: src('shared/robotlinks.js'),
        messagelog: src('shared/messagelog.js'),
      },
      preserveEntrySignatures: 'exports-only',
      output: {
        entryFileNames: '[name].js',
        chunkFileNames: 'chunks/[name]-[hash].js',
        assetFileNames: '[name][extname]',
      },
    },
  },
});
