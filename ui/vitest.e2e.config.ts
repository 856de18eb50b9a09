import { defineConfig } from "vitest/config";

// The browser tests through the test host (ctest's ui_e2e); at most two at once.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.test.ts"],
    pool: "forks",
    maxWorkers: 2,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
