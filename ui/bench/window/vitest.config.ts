import { defineConfig } from "vitest/config";

// The window measurements through the Release test host (scripts/bench window
// and app); one file, one browser, nothing in parallel.
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/window/**/*.run.ts"],
    pool: "forks",
    maxWorkers: 1,
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 600_000,
  },
});
