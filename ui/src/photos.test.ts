// @vitest-environment node
import { describe, expect, it } from "vitest";

import { kPhotoCharacters, kPhotoEntries, PhotoCache } from "./photos.svelte";

describe("PhotoCache", () => {
  it("holds at most 40 entries, the least recently used going first", () => {
    const cache = new PhotoCache();
    for (let i = 0; i < kPhotoEntries; i++) cache.put(`r/m${i}/0`, "data:x");
    cache.mark_used("r/m0/0");
    cache.put("r/new/0", "data:y");
    expect(cache.size).toBe(kPhotoEntries);
    // m0 was used after m1, so m1 went
    expect(cache.has("r/m0/0")).toBe(true);
    expect(cache.has("r/m1/0")).toBe(false);
    expect(cache.keys().at(-1)).toBe("r/new/0");
    expect(cache.total).toBe(kPhotoEntries * 6);
  });

  it("holds at most 50,331,648 characters", () => {
    const rows: { name: string; sizes: number[]; kept: number[] }[] = [
      { name: "exactly the limit stays", sizes: [kPhotoCharacters / 2, kPhotoCharacters / 2], kept: [0, 1] },
      { name: "one more evicts the oldest", sizes: [kPhotoCharacters / 2, kPhotoCharacters / 2, 1], kept: [1, 2] },
      { name: "a picture over the limit alone does not stay", sizes: [10, kPhotoCharacters + 1], kept: [] },
    ];
    for (const row of rows) {
      const cache = new PhotoCache();
      row.sizes.forEach((n, i) => cache.put(`k${i}`, "x".repeat(n)));
      expect(cache.keys(), row.name).toEqual(row.kept.map((i) => `k${i}`));
      expect(cache.total, row.name).toBe(row.kept.reduce((sum, i) => sum + row.sizes[i], 0));
    }
  });

  it("keeps the use order and the total when entries are dropped", () => {
    const cache = new PhotoCache();
    for (const key of ["r/a/0", "r/b/0", "r/a/1", "r/c/0"]) cache.put(key, key);
    cache.mark_used("r/a/0");
    cache.retain((key) => !key.startsWith("r/b/"));
    expect(cache.keys()).toEqual(["r/a/1", "r/c/0", "r/a/0"]);
    expect(cache.total).toBe(15);
  });
});
