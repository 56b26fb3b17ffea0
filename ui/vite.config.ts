// The page's build: hashed files under /assets/ that the program's build compresses and embeds.
// No inline module preload polyfill: the webviews we serve support module preloads natively,
// and an inline script would need its own policy hash.
import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2021",
    modulePreload: { polyfill: false },
    // Nothing is inlined but the sounds (ringtone, invite and message), which play from data
    // addresses, and the full logo: the card that says the program went away draws it when
    // nothing can be fetched.
    assetsInlineLimit: (file: string) => file.endsWith(".wav") || file.endsWith("/Full.png"),
    sourcemap: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        // The one style sheet is named after the entry, like its script.
        assetFileNames: (asset) =>
          asset.name === "style.css" ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});
