// The pages' build: each page is an HTML entry (talk, manager, mobile,
// register) written into the server's static folder (git-ignored), which
// answers them at /talk, /manager, /mobile and /register. Everything they load
// goes to assets/ under a name that carries its content's hash, so browsers
// may keep those files for good and a new build is never mixed with an old one.
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

const here = (p) => fileURLToPath(new URL('./' + p, import.meta.url));

// The built pages without the indentation and attributes Vite leaves in them
// (crossorigin is moot on our own origin): every page load carries them.
const tightHtml = {
  name: 'tight-html',
  transformIndexHtml: {
    order: 'post',
    handler: (html) => html.replace(/ crossorigin/g, '').replace(/>\s+</g, '><').trim() + '\n',
  },
};

export default defineConfig({
  // Every component is written with <script setup>: the Options API's part of
  // the runtime would only add to every page's first load.
  plugins: [vue({ features: { optionsAPI: false } }), tightHtml],
  base: '/static/app/',
  build: {
    outDir: here('../static/app'),
    emptyOutDir: true,
    target: 'es2019',
    // The manifest maps each source to its built name (the page tests load
    // the shared modules below by it).
    manifest: true,
    // As before the hashed names: a page names its entry script and style
    // only, and the browser finds the rest from the script's imports.
    modulePreload: false,
    reportCompressedSize: false,
    // The statistics page's chart library is one chunk of about 550 kB, loaded
    // only when that page is first opened (bench/page_sizes.py prints it).
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      input: {
        talk: here('talk.html'),
        manager: here('manager.html'),
        mobile: here('mobile.html'),
        register: here('register.html'),
        // Shared modules the pages import, kept as entries so that their
        // exports keep their names for the page tests.
        richtext: here('src/shared/richtext.js'),
        robotlinks: here('src/shared/robotlinks.js'),
        conversation: here('src/shared/conversation.js'),
      },
      preserveEntrySignatures: 'exports-only',
      output: {
        entryFileNames: 'assets/[hash].js',
        chunkFileNames: 'assets/[hash].js',
        assetFileNames: 'assets/[hash][extname]',
      },
    },
  },
});
