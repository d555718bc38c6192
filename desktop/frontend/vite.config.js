import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// `vite build` writes the shipped page tree to dist/; `vite build --mode preview` writes a
// preview of the page with its sample substitute to dist-preview/, never into dist/.
export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [vue()],
  build: {
    outDir: mode === 'preview' ? 'dist-preview' : 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The icon stays a file of its own: the same picture the window and the tray show.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    rolldownOptions: {
      // developer.html: a second page on the workspace API, not served by the studio.
      input: mode === 'preview' ? undefined : { main: 'index.html', developer: 'developer.html' },
      output: {
        codeSplitting: {
          // CodeMirror only for developer.html; the published code both pages import (Vue, the
          // icon component and the icons both show) in one shared chunk. An icon only one page
          // shows stays in that page's own chunk.
          groups: [
            { name: 'codemirror', test: /[\\/]node_modules[\\/](@codemirror|codemirror|@lezer|style-mod|w3c-keyname|crelt)[\\/]/, priority: 2 },
            { name: 'shared', test: /[\\/]node_modules[\\/]/, priority: 1, minShareCount: 2 },
          ],
        },
      },
    },
  },
  logLevel: 'warn',
}));
