import { svelte } from "@sveltejs/vite-plugin-svelte";
import { svelteTesting } from "@testing-library/svelte/vite";
import { defineConfig } from "vitest/config";

// The build passes the back end's default relay address (the same CMake setting); tests use the stock one.
const defaultRelay = process.env.NOLVANE_DEFAULT_RELAY || "http://127.0.0.1:8787";

// One entry page, one main module and one style sheet: the shell embeds exactly these.
export default defineConfig({
  plugins: [svelte(), svelteTesting()],
  define: {
    __NOLVANE_DEFAULT_RELAY__: JSON.stringify(defaultRelay),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.ts", "src/**/*.test.ts"],
    setupFiles: ["tests/unit/setup.ts"],
    // generous for a loaded machine; no test measures speed
    testTimeout: 60_000,
    benchmark: { include: ["bench/**/*.bench.ts"] },
  },
});
