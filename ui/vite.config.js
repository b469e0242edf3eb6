import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The shell embeds the build output under fixed names and pins the script's digest in its
// content-security policy, so the file names must not carry content hashes.
export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  base: '/',
  // Svelte's client runtime is needed in the DOM tests as well as in the browser build.
  resolve: mode === 'test' ? { conditions: ['browser'] } : {},
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/main-DEMLqOGZ.js',
        chunkFileNames: 'assets/main-DEMLqOGZ.js',
        assetFileNames: (info) =>
          info.name && info.name.endsWith('.css') ? 'assets/main-BAECDhvm.css' : 'assets/[name][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
  },
}));
