import { defineConfig } from 'vite';

// The editor page's modules in one file: every module the page loads on its own is one more
// file for the browser to fetch or check at each open. Built from dist/, after the main
// window's shared modules have been copied in; the modules themselves stay for the others.
export default defineConfig({
  publicDir: false,
  logLevel: 'warn',
  build: {
    outDir: 'dist/website/js/editor',
    emptyOutDir: false,
    minify: false,
    lib: { entry: 'dist/website/js/editor/main.js', formats: ['es'], fileName: () => 'main.bundle.js' },
  },
});
