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
      output: {
        codeSplitting: {
          // The published libraries (Vue and the icons) in one shared chunk.
          groups: [{ name: 'shared', test: /[\\/]node_modules[\\/]/ }],
        },
      },
    },
  },
  logLevel: 'warn',
}));
