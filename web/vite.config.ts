import { defineConfig } from "vite";

// One script and one style sheet under assets/, next to index.html and the icons in
// public/. The output is committed and embedded into the program, so it must come out
// byte for byte the same on every machine: no source maps, no build-time stamps.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2020",
    cssCodeSplit: false,
    sourcemap: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: { manualChunks: undefined, inlineDynamicImports: true },
    },
  },
});
